"""The export's own codec (--codec libjpeg, the default) against OpenCV's
path (--codec opencv) on a zoo of pictures made here: every chroma sampling,
progressive, restart markers, optimised tables, grey, other qualities, EXIF
turns, truncated and damaged files, and what only OpenCV reads, each with
boxes on every edge, negative, oversized and empty ones. The crops, lines
and manifests must be the same bytes, and the region decode must have been
the one used wherever it may be."""
import os
import re
import struct
import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import annotation, obj
from helpers import EXPORT, customised, export, files_under as files


def which(command):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        if os.access(os.path.join(folder, command), os.X_OK):
            return os.path.join(folder, command)
    return None


pytestmark = [pytest.mark.skipif(not EXPORT, reason='needs MIRELKAST_EXPORT, the program'),
              pytest.mark.skipif(which('cjpeg') is None, reason='no cjpeg (libjpeg-turbo-progs) to make the zoo')]

SAMPLINGS = ['1x1', '2x1', '1x2', '2x2', '4x1', '4x2']


def scene(rows, cols, seed):
    """Detail, edges and colour everywhere, so that a wrong row, column or
    chroma sample changes the crop."""
    rng = np.random.RandomState(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    base = np.dstack([(x * 3 + y) % 256, (y * 5) % 256, ((x - y) * 7) % 256]).astype(np.int32)
    noise = rng.randint(-40, 40, size=(rows, cols, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def cjpeg(pixels, *flags):
    """The JPEG that libjpeg-turbo's cjpeg makes of BGR (or grey) pixels."""
    if pixels.ndim == 2:
        header, data = b'P5\n%d %d\n255\n' % (pixels.shape[1], pixels.shape[0]), pixels.tobytes()
    else:
        header, data = b'P6\n%d %d\n255\n' % (pixels.shape[1], pixels.shape[0]), pixels[:, :, ::-1].tobytes()
    child = subprocess.Popen(['cjpeg'] + list(flags), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = child.communicate(header + data)
    assert child.returncode == 0
    return out


def with_exif(jpeg, orientation):
    """The picture with an EXIF block holding one orientation tag."""
    tiff = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', 1) + \
        struct.pack('<HHIHH', 0x0112, 3, 1, orientation, 0) + struct.pack('<I', 0)
    block = b'Exif\x00\x00' + tiff + b'\x00' * orientation  # a size of its own
    return jpeg[:2] + b'\xff\xe1' + struct.pack('>H', len(block) + 2) + block + jpeg[2:]


def boxes_for(rows, cols):
    """Boxes on every edge and corner, negative and oversized bounds, two
    bands far apart (rows skipped between), then one empty box last (cut
    fails the picture on it, after writing the others)."""
    return [
        (0, 0, cols, rows),
        (0, 0, 5, 4),
        (cols - 7, rows - 3, cols, rows),
        (0, rows - 1, cols, rows),
        (cols - 1, 0, cols, rows),
        (-9, -6, -1, -2),
        (cols // 3, -5, cols + 40, rows + 1000),
        (cols // 4, rows // 8, cols // 2, rows // 5),
        (cols // 5 + 1, rows * 3 // 4, cols * 2 // 3, rows - 2),
        (17, 3, 18, 4),
    ]


def top_boxes(rows, cols):
    """Boxes in the top rows only: the decode stops below them."""
    return [(1, 0, cols - 2, rows // 6), (cols // 2, 2, cols // 2 + 9, rows // 5)]


class Zoo(object):
    def __init__(self, root):
        self.root = os.path.join(root, 'zoo')
        os.makedirs(os.path.join(self.root, 'JPEGImages'))
        os.makedirs(os.path.join(self.root, 'Annotations'))
        self.sizes = {}  # name: file size, by which the codec's calls are told apart

    def add(self, name, data, boxes, empty_last=True):
        with open(os.path.join(self.root, 'JPEGImages', name + '.jpg'), 'wb') as f:
            f.write(data)
        objects = [obj('a' if i % 2 else 'b', box) for i, box in enumerate(boxes)]
        if empty_last:
            objects.append(obj('b', (9, 9, 9, 20)))
        with open(os.path.join(self.root, 'Annotations', name + '.xml'), 'w') as f:
            f.write(annotation(*objects))
        self.sizes[name] = len(data)


def make_zoo(root):
    zoo = Zoo(root)
    seed = 0
    shapes = [(61, 83), (128, 96), (150, 203), (33, 17), (97, 255)]
    for sampling in SAMPLINGS:
        for kind, flags in [('base', []), ('prog', ['-progressive']), ('opt', ['-optimize']),
                            ('rst', ['-restart', '1']), ('rstb', ['-restart', '3B', '-quality', '80'])]:
            seed += 1
            rows, cols = shapes[seed % len(shapes)]
            rows, cols = rows + seed, cols + 2 * seed  # a size of its own
            pixels = scene(rows, cols, seed)
            zoo.add('%s_%s' % (sampling, kind), cjpeg(pixels, '-sample', sampling, *flags), boxes_for(rows, cols))
    pixels = scene(140, 190, 99)
    zoo.add('grey', cjpeg(pixels[:, :, 0], '-grayscale'), boxes_for(140, 190))
    zoo.add('grey_prog', cjpeg(pixels[:, :, 1], '-grayscale', '-progressive'), boxes_for(140, 190))
    zoo.add('q50', cjpeg(pixels, '-quality', '50'), boxes_for(140, 190))
    zoo.add('opencv', cv2.imencode('.jpg', pixels)[1].tobytes(), boxes_for(140, 190))
    zoo.add('fast_dct', cjpeg(pixels, '-dct', 'fast'), boxes_for(140, 190))
    # Bounds past any index, which numpy's slicing takes on OpenCV's own picture.
    huge = 10 ** 20
    zoo.add('huge', cjpeg(pixels, '-quality', '85'), [(5, 5, 30, 40), (0, 0, huge, 7), (-huge, 3, 20, huge)])
    # Only OpenCV says what these decode to.
    zoo.add('arith', cjpeg(pixels, '-arithmetic'), boxes_for(140, 190))
    zoo.add('rgb', cjpeg(pixels, '-rgb'), boxes_for(140, 190))
    zoo.add('png', cv2.imencode('.png', pixels)[1].tobytes(), boxes_for(140, 190))
    zoo.add('garbage', b'\xff\xd8\xff' + b'\x00' * 300, [(0, 0, 3, 3)])
    tall = scene(300, 120, 7)
    base = cjpeg(tall, '-sample', '2x2')
    for orientation in range(1, 9):
        zoo.add('exif%d' % orientation, with_exif(base, orientation), boxes_for(300, 120))
    # Truncated: the boxes above the cut, across it, and below it.
    for percent in (30, 60, 90, 99):
        cut = base[:len(base) * percent // 100]
        zoo.add('cut%d' % percent, cut, boxes_for(300, 120))
        zoo.add('cut%d_top' % percent, cut + b'\x00' * (1 + percent % 7), top_boxes(300, 120), empty_last=False)
    progressive = cjpeg(tall, '-progressive')
    zoo.add('cut_prog', progressive[:len(progressive) * 2 // 3], top_boxes(300, 120), empty_last=False)
    # Damaged entropy data: bytes changed in the middle, a restart marker lost.
    damaged = bytearray(base)
    for at in range(len(base) // 2, len(base) // 2 + 40, 7):
        damaged[at] ^= 0x5A
    zoo.add('damaged', bytes(damaged), boxes_for(300, 120))
    zoo.add('damaged_top', bytes(damaged) + b'\x01', top_boxes(300, 120), empty_last=False)
    restarts = cjpeg(tall, '-restart', '1', '-sample', '2x1')
    marker = restarts.find(b'\xff\xd3', len(restarts) // 2)
    zoo.add('lost_restart', restarts[:marker] + restarts[marker + 2:], boxes_for(300, 120))
    return zoo


# Logs every call of the built-in codec module in each worker: the size of
# the bytes opened and whether the region decode gave pixels.
LOGGING_CODEC = '''
    import os
    import _mirelkast_codec as native

    opened = {}
    real_open, real_region = native.open, native.region

    def log(text):
        with open(os.environ['TEST_CODEC_LOG'], 'a') as f:
            f.write(text + '\\n')

    def logged_open(data):
        result = real_open(data)
        if result is not None:
            opened[id(result[0])] = len(data)
        log('open %d %s' % (len(data), result is not None))
        return result

    def logged_region(decoder, *args):
        result = real_region(decoder, *args)
        log('region %d %s' % (opened.get(id(decoder), -1), result is not None))
        return result

    native.open, native.region = logged_open, logged_region
'''


def calls(log):
    """{file size: set of (call, gave something)} from the codec's log."""
    found = {}
    with open(log) as f:
        for line in f:
            call, size, done = line.split()
            found.setdefault(int(size), set()).add((call, done == 'True'))
    return found


# A damaged picture's note in a manifest row's detail.
_DAMAGE = re.compile(b'damaged picture: [^,;"\r\n]*(?:; )?')


def outcome(zoo, out, *options, **kwargs):
    code, stdout, stderr = export(zoo.root, out, '--manifest', out + '.csv', *options, **kwargs)
    with open(out + '.csv', 'rb') as f:
        manifest = f.read()
    lines = [line for line in stdout.splitlines() if not line.strip().endswith('pictures/s')]
    return code, lines, manifest, files(out)


def views_apart(found):
    """The files of an export as (crops and the rest, {view name: bytes}),
    without the page."""
    crops, views = {}, {}
    for name, data in found.items():
        if name.startswith('.mirelkast-view-'):
            views[name] = data
        elif name != 'report.html':
            crops[name] = data
    return crops, views


@pytest.mark.parametrize('options', [['--jobs', '3'], ['--jobs', '1', '--coordinates', 'round', '--skip-bad-boxes'],
                                     ['--jobs', '3', '--report']],
                         ids=['pool', 'one-job-options', 'pool-report'])
def test_the_crops_are_those_of_opencvs_path_on_the_zoo(tmp_root, options):
    zoo = make_zoo(tmp_root)
    log = os.path.join(tmp_root, 'codec.log')
    env = customised(tmp_root, LOGGING_CODEC, TEST_CODEC_LOG=log)
    ours = outcome(zoo, os.path.join(tmp_root, 'ours'), *options, env=env)
    theirs = outcome(zoo, os.path.join(tmp_root, 'theirs'), '--codec', 'opencv', *options)
    # The empty boxes fail their pictures, unless passed over.
    assert ours[0] == theirs[0] == (0 if '--skip-bad-boxes' in options else 1)
    assert ours[1] == theirs[1]
    # The same rows, but for the damage each path finds (the library's
    # warnings here, only a missing end marker on OpenCV's): what OpenCV's
    # path finds damaged is found here too.
    assert _DAMAGE.sub(b'', ours[2]) == _DAMAGE.sub(b'', theirs[2])
    damaged = [set(tuple(line.split(b',', 2)[:2]) for line in manifest.splitlines()
                   if _DAMAGE.search(line)) for manifest in (ours[2], theirs[2])]
    assert damaged[1] and damaged[1] <= damaged[0]
    # With the views: the same crops, and the same view of each picture
    # OpenCV reads, whichever decode it came from (the region decode's
    # pictures decoded whole, once: their region calls were logged below).
    (our_crops, our_views), (their_crops, their_views) = views_apart(ours[3]), views_apart(theirs[3])
    assert sorted(our_views) == sorted(their_views)
    assert len(our_views) == (len(zoo.sizes) - 1 if '--report' in options else 0)  # none of garbage
    assert [name for name in our_views if our_views[name] != their_views[name]] == []
    assert sorted(our_crops) == sorted(their_crops)
    different = [name for name in their_crops if our_crops[name] != their_crops[name]]
    assert different == []
    assert len(their_crops) > 400

    seen = calls(log)
    by_name = dict((name, seen.get(size, set())) for name, size in zoo.sizes.items())
    assert sorted(set(zoo.sizes.values())) == sorted(zoo.sizes.values())
    # Decoded by region wherever OpenCV's output is known to be the library's.
    old_opencv = cv2.__version__ == '4.1.2'
    region = [name for name in zoo.sizes if ('region', True) in by_name[name]]
    expected = ['%s_%s' % (s, k) for s in SAMPLINGS for k in ('base', 'prog', 'opt', 'rst', 'rstb')
                if not (s == '1x2' and old_opencv)]
    expected += ['grey', 'grey_prog', 'q50', 'opencv', 'fast_dct', 'exif1']
    assert sorted(set(expected) - set(region)) == []
    # OpenCV's own decode wherever it might differ: damage anywhere, also
    # below the boxes (an older libjpeg-turbo decodes some damaged data
    # otherwise, with no warning before the end of the data).
    others = ['arith', 'rgb', 'png', 'garbage', 'cut_prog', 'damaged', 'damaged_top', 'lost_restart']
    others += ['exif%d' % o for o in range(2, 9)] + ['cut%d%s' % (p, t) for p in (30, 60, 90, 99) for t in ('', '_top')]
    assert [name for name in others if ('region', True) in by_name[name]] == []


def test_the_serial_programs_crops_are_the_exports(tmp_root):
    """The exact program's crops, on the pictures it gets through (it stops
    at a picture's first failure, so each has its own dataset)."""
    cli = os.environ.get('MIRELKAST_CLI')
    zoo = Zoo(tmp_root)
    pixels = scene(181, 243, 5)
    for sampling in SAMPLINGS:
        zoo.add('p' + sampling, cjpeg(pixels, '-sample', sampling, '-progressive'), boxes_for(181, 243)[:-1],
                empty_last=False)
    serial_out = os.path.join(tmp_root, 'serial')
    child = subprocess.Popen([cli, zoo.root, serial_out], stdout=subprocess.PIPE)
    child.communicate()
    assert child.returncode == 0
    code, _, _ = export(zoo.root, os.path.join(tmp_root, 'ours'))
    assert code == 0
    assert files(os.path.join(tmp_root, 'ours')) == files(serial_out)


# Logs what each crop write of the workers did: linked whole into place
# (True) or left to the temporary name and rename (False).
LOGGING_WRITER = '''
    import os
    import _mirelkast_codec as native

    real_write_new = native.write_new

    def logged_write_new(path, data):
        done = real_write_new(path, data)
        with open(os.environ['TEST_WRITE_LOG'], 'a') as f:
            f.write('%s %s\\n' % (os.path.basename(path).decode('ascii'), done))
        return done

    native.write_new = logged_write_new
'''


@pytest.mark.parametrize('codec', ['libjpeg', 'opencv'])
def test_a_new_crop_is_linked_into_place_and_an_existing_one_replaced(tmp_root, codec):
    zoo = Zoo(tmp_root)
    pixels = scene(90, 140, 3)
    for k in range(4):
        zoo.add('p%d' % k, cjpeg(pixels[:, k:], '-sample', '2x2'), boxes_for(90, 140 - k)[:-1], empty_last=False)
    out = os.path.join(tmp_root, 'out')
    log = os.path.join(tmp_root, 'writes.log')
    env = customised(tmp_root, LOGGING_WRITER, TEST_WRITE_LOG=log)
    assert export(zoo.root, out, '--codec', codec, '--jobs', '2', env=env)[0] == 0
    first = files(out)
    with open(log) as f:
        fresh = [line.split() for line in f]
    os.remove(log)
    assert sorted(name for name, _ in fresh) == sorted(os.path.basename(path) for path in first)
    assert set(done for _, done in fresh) == set(['True'])
    # Every name exists now: a link cannot replace it, so each crop is
    # written under a temporary name and renamed over it, as before.
    for path in first:
        with open(os.path.join(out, path), 'wb') as f:
            f.write(b'old')
    assert export(zoo.root, out, '--codec', codec, '--jobs', '2', env=env)[0] == 0
    with open(log) as f:
        again = [line.split() for line in f]
    assert len(again) == len(fresh) and set(done for _, done in again) == set(['False'])
    assert files(out) == first
