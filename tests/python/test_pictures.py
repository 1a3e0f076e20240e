"""Picture bombs: a file declaring a picture too large (more than
178,956,970 pixels), or a Huffman-coded JPEG file too small for the picture
its frame header declares, is handled as one that does not decode, without
decoding it; every legitimate picture, however large or compressible, still
exports, and a file that cannot be opened or read keeps the codec's own
answer."""
import errno
import json
import os
import struct
import subprocess
import sys
import zlib

import cv2
import numpy as np
import pytest

import mirelkast
from conftest import Recorder, obj, position_picture


def jpeg(pixels, *params):
    ok, data = cv2.imencode('.jpg', pixels, list(params))
    assert ok
    return data.tobytes()


def segments(data):
    """(marker, offset, length) of the marker segments up to the first scan
    header, for a file as the codec writes it."""
    found, at = [], 2
    while at < len(data):
        marker, length = struct.unpack('>BH', data[at + 1:at + 4])
        found.append((marker, at, length))
        if marker == 0xDA:
            break
        at += 2 + length
    return found


def frame_offset(data):
    return [at for marker, at, _ in segments(data) if marker in (0xC0, 0xC2)][0]


def bomb(data, width=30000, height=30000):
    """`data` with its frame header declaring width x height, cut right after
    the scan header: a few hundred bytes that decode to a grey picture of
    that size (2.7 GB and 13 s for the default)."""
    at = frame_offset(data)
    data = data[:at + 5] + struct.pack('>HH', height, width) + data[at + 9:]
    _, scan, length = segments(data)[-1]
    return data[:scan + 2 + length]


def small_jpeg(progressive=0):
    return jpeg(position_picture(48, 64), cv2.IMWRITE_JPEG_PROGRESSIVE, progressive)


def arithmetic(data, marker):
    """`data` with its frame header's code turned into `marker` (SOF9: C9,
    SOF10: CA): what an arithmetic-coded file's header looks like."""
    at = frame_offset(data)
    return data[:at + 1] + struct.pack('>B', marker) + data[at + 2:]


def png_chunk(kind, payload):
    return struct.pack('>I', len(payload)) + kind + payload + struct.pack('>I', zlib.crc32(kind + payload) & 0xffffffff)


def png_bomb(width=22000, height=22000):
    """A PNG declaring width x height RGB, with the first rows of its zeros:
    the codec takes 1.4 GB for it before it finds the data short."""
    rows = zlib.compress(b'\0' * (1 + 3 * width) * 16, 9)
    return b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) + \
        png_chunk(b'IDAT', rows)


def gif_bomb():
    """A GIF whose logical screen and only picture are 65535 x 65535."""
    return b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0, 0, 0) + \
        b',' + struct.pack('<HHHHB', 0, 0, 65535, 65535, 0) + b'\x02\x02\x44\x01\x00;'


def webp_bomb(kind):
    """A WebP header whose lossless picture is 16384 x 16384, or whose
    extended canvas is 20000 x 20000."""
    if kind == b'VP8L':
        payload = b'\x2f' + struct.pack('<I', 16383 | 16383 << 14) + b'\0' * 16
    else:
        payload = b'\0' * 4 + struct.pack('<I', 19999)[:3] + struct.pack('<I', 19999)[:3]
    chunk = kind + struct.pack('<I', len(payload)) + payload
    return b'RIFF' + struct.pack('<I', 4 + len(chunk)) + b'WEBP' + chunk


BOMBS = [
    ('baseline', lambda: bomb(small_jpeg(0))),
    ('progressive', lambda: bomb(small_jpeg(1))),
    ('arithmetic (SOF9)', lambda: arithmetic(bomb(small_jpeg(0)), 0xC9)),
    ('arithmetic progressive (SOF10)', lambda: arithmetic(bomb(small_jpeg(1)), 0xCA)),
    ('PNG named .jpg', png_bomb),
    ('GIF named .jpg', gif_bomb),
    ('lossless WebP named .jpg', lambda: webp_bomb(b'VP8L')),
    ('extended WebP named .jpg', lambda: webp_bomb(b'VP8X')),
]


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


# Runs in a child, so that a bomb that got through fails on its memory limit
# there instead of taking the machine: cuts the bomb three times (the best of
# them counts, as the machine is shared), then exports the whole dataset.
CHILD = r'''
import gc, json, os, resource, sys
import cv2
import mirelkast

def status_kb(field):
    with open('/proc/self/status') as f:
        return [int(l.split()[1]) for l in f if l.startswith(field + ':')][0]

limit = status_kb('VmSize') * 1024 + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
root, out, report = sys.argv[1:4]
sys.argv = ['child']

class CountingCv2(object):
    imreads = 0
    def __getattr__(self, name):
        return getattr(cv2, name)
    def imread(self, *args):
        CountingCv2.imreads += 1
        return cv2.imread(*args)

mirelkast.cv2 = CountingCv2()
mirelkast.cut(root, 'ok', out)  # first-call costs out of the measure
CountingCv2.imreads = 0
runs = []
for _ in range(3):
    gc.collect()
    rss = status_kb('VmRSS')
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')  # the peak restarts from here
    result = mirelkast.cut(root, 'bomb', out)
    runs.append(((status_kb('VmHWM') - rss) * 1024, result))
imreads = CountingCv2.imreads
sys.stdout.flush()
mirelkast.export_bbox(root)
with open(report, 'w') as f:
    json.dump({'runs': runs, 'imreads': imreads}, f)
'''


@pytest.mark.skipif(not os.path.exists('/proc/self/clear_refs'), reason='peak memory is read from /proc')
@pytest.mark.parametrize('make', [m for _, m in BOMBS], ids=[n for n, _ in BOMBS])
def test_a_bomb_is_refused_at_once_and_the_export_goes_on(ds, tmp_root, make):
    data = make()
    assert len(data) < 4096
    write(os.path.join(ds.images, 'bomb.jpg'), data)
    ds.picture('ok')
    for name in ('bomb', 'ok'):
        ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    report = os.path.join(tmp_root, 'report.json')
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(mirelkast.__file__)))
    child = subprocess.Popen([sys.executable, '-c', CHILD, ds.root, ds.out, report], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    out, err = child.communicate()
    assert child.returncode == 0, err
    with open(report) as f:
        measured = json.load(f)

    assert [result for _, result in measured['runs']] == [-1] * 3
    assert measured['imreads'] == 0  # not decoded at all
    assert min(growth for growth, _ in measured['runs']) < 10 * 2 ** 20
    bomb_line = 'fail to load jpg: %s' % os.path.join(ds.images, 'bomb.jpg')
    lines = out.splitlines()
    assert lines[:3] == [bomb_line] * 3
    # The export: the bomb's line, and the other picture's crop and progress line.
    assert bomb_line in lines[3:] and any(l.startswith(('1/2 ok.jpg', '2/2 ok.jpg')) for l in lines[3:])
    assert ds.written(os.path.join(ds.root, 'bbox')) == ['dog/ok_1_dog.jpg']


def with_exif(data, size=60000):
    """`data` with an APP1 (EXIF) segment of `size` bytes after the start of
    image: a little-endian TIFF header and an empty directory, padded."""
    payload = b'Exif\0\0' + b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', 0) + struct.pack('<I', 0)
    payload += b'\0' * (size - 2 - len(payload))
    return data[:2] + b'\xff\xe1' + struct.pack('>H', size) + payload + data[2:]


def png(pixels):
    ok, data = cv2.imencode('.png', pixels)
    assert ok
    return data.tobytes()


def webp(pixels, quality):
    ok, data = cv2.imencode('.webp', pixels, [cv2.IMWRITE_WEBP_QUALITY, quality])
    assert ok
    return data.tobytes()


def grey(channels=3):
    return np.full((4000, 4000, channels), 128, np.uint8)


def big_grey():
    """5000 x 4000 uniform grey, Huffman-coded: 20 million pixels, more than
    the pixel count up to which a file's size never matters, in about 80 KB
    (255 pixels per byte, under the bound of 1,024)."""
    return jpeg(np.full((4000, 5000, 3), 128, np.uint8), cv2.IMWRITE_JPEG_OPTIMIZE, 1)


LEGITIMATE = [
    # The most compressible pictures there are: 170 and 255 pixels per byte.
    ('uniform grey 4000 x 4000', lambda: jpeg(grey(), cv2.IMWRITE_JPEG_OPTIMIZE, 1)),
    ('uniform grey 5000 x 4000', big_grey),
    ('uniform grey-scale 4000 x 4000', lambda: jpeg(grey(1), cv2.IMWRITE_JPEG_OPTIMIZE, 1)),
    ('progressive uniform grey 4000 x 4000', lambda: jpeg(grey(), cv2.IMWRITE_JPEG_PROGRESSIVE, 1)),
    ('progressive', lambda: jpeg(position_picture(600, 800), cv2.IMWRITE_JPEG_PROGRESSIVE, 1)),
    ('grey-scale', lambda: jpeg(position_picture(600, 800)[:, :, 0])),
    ('60 KB EXIF segment before the frame header', lambda: with_exif(jpeg(position_picture(600, 800)))),
    ('PNG named .jpg', lambda: png(grey())),
    ('lossless WebP named .jpg', lambda: webp(position_picture(600, 800), 101)),
    ('lossy WebP named .jpg', lambda: webp(position_picture(600, 800), 80)),
]


@pytest.mark.parametrize('make', [m for _, m in LEGITIMATE], ids=[n for n, _ in LEGITIMATE])
def test_legitimate_pictures_still_export(ds, make):
    write(os.path.join(ds.images, 'p.jpg'), make())
    ds.annotate('p', obj('dog', (0, 0, 10, 20)))
    assert ds.cut('p') == 1
    assert ds.crop('dog/p_1_dog.jpg').shape == (20, 10, 3)


class FileProxy(object):
    """A real file whose reads are counted and whose close is recorded."""

    def __init__(self, f, log):
        self._f, self._log = f, log

    def read(self, n=-1):
        data = self._f.read(n)
        self._log['read'] += len(data)
        return data

    def close(self):
        self._log['closed'] = True
        self._f.close()


def test_the_file_is_opened_by_the_rebindable_open_and_read_only_as_far_as_the_frame_header(ds, monkeypatch):
    data = jpeg(np.random.RandomState(1).randint(0, 256, (1000, 1000, 3)).astype(np.uint8))
    write(os.path.join(ds.images, 'p.jpg'), data)
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    log = {'read': 0, 'closed': False, 'opened': []}
    picture = os.path.join(ds.images, 'p.jpg')
    annotation = os.path.join(ds.annotations, 'p.xml')

    def recording_open(path, mode='r'):
        log['opened'].append((path, mode))
        # Only the picture's reads are counted. Where the bound reader has no
        # expat parser of its own (Python 3's default), the module also opens
        # the annotation, to read its prolog once before the reader parses it.
        return FileProxy(open(path, mode), log) if path == picture else open(path, mode)
    monkeypatch.setattr(mirelkast, 'open', recording_open, raising=False)
    assert ds.cut('p') == 1
    assert [opened for opened in log['opened'] if opened[0] == picture] == [(picture, 'rb')]
    assert set(path for path, _ in log['opened']) <= set([picture, annotation])
    assert log['read'] <= frame_offset(data) + 9 < len(data) // 100  # marker, length, precision, height, width
    assert log['closed']


def on_path(program):
    return any(os.access(os.path.join(folder, program), os.X_OK)
               for folder in os.environ.get('PATH', '').split(os.pathsep) if folder)


def cjpeg_arithmetic(tmp_root, pixels):
    """`pixels` (rows x columns grey levels, or x 3 in BGR) in an
    arithmetic-coded JPEG file made by cjpeg."""
    source = os.path.join(tmp_root, 'source.pnm')
    with open(source, 'wb') as f:
        f.write(('P%d\n%d %d\n255\n' % (5 if pixels.ndim == 2 else 6, pixels.shape[1], pixels.shape[0]))
                .encode('ascii'))
        f.write(np.ascontiguousarray(pixels if pixels.ndim == 2 else pixels[:, :, ::-1]).tobytes())
    return subprocess.check_output(['cjpeg', '-arithmetic', source])


def white_slide_with_a_red_box():
    slide = np.full((3000, 4000, 3), 255, np.uint8)
    slide[1000:2000, 1500:2500] = (0, 0, 255)
    return slide


@pytest.mark.skipif(not on_path('cjpeg'), reason='cjpeg (libjpeg-turbo-progs) makes the arithmetic-coded '
                                                           'pictures; it is not installed')
@pytest.mark.parametrize('make, size, box, colour', [
    (lambda: np.full((2000, 2000), 128, np.uint8), 130, (0, 0, 10, 20), (128, 128, 128)),
    (white_slide_with_a_red_box, 8000, (1600, 1100, 1700, 1300), (0, 0, 255)),
], ids=['uniform grey 2000 x 2000', 'white 4000 x 3000 with a red box'])
def test_a_decodable_arithmetic_coded_picture_exports(ds, tmp_root, make, size, box, colour):
    """Arithmetic coding packs far more than 1,024 pixels into a byte (125
    bytes for the grey, about 4 KB for the slide): no floor of Huffman
    coding's to hold it to."""
    pixels = make()
    data = cjpeg_arithmetic(tmp_root, pixels)
    assert len(data) < size and pixels.shape[0] * pixels.shape[1] > 1024 * len(data)
    write(os.path.join(ds.images, 'p.jpg'), data)
    ds.annotate('p', obj('dog', box))
    assert ds.cut('p') == 1
    crop = ds.crop('dog/p_1_dog.jpg')
    assert crop.shape == (box[3] - box[1], box[2] - box[0], 3)
    assert np.abs(crop.astype(int) - colour).max() <= 2


class ListedOs(object):
    """An `os` offering exactly the services the module is documented to ask
    of it, and nothing else."""
    sep, altsep = os.sep, os.altsep
    makedirs = staticmethod(os.makedirs)
    listdir = staticmethod(os.listdir)

    class path(object):
        join = staticmethod(os.path.join)
        exists = staticmethod(os.path.exists)
        splitext = staticmethod(os.path.splitext)
        splitdrive = staticmethod(os.path.splitdrive)


class ShortFile(FileProxy):
    """A real file that ends, for its reader, after `limit` bytes."""

    def __init__(self, f, log, limit):
        FileProxy.__init__(self, f, log)
        self._left = limit

    def read(self, n=-1):
        data = FileProxy.read(self, min(n, self._left))
        self._left -= len(data)
        return data


@pytest.mark.parametrize('seen_bytes, result', [(None, 1), (19532, 1), (19531, -1)])
def test_the_file_size_comes_from_the_file_the_check_opened(ds, monkeypatch, capsys, seen_bytes, result):
    """20,000,000 Huffman-coded pixels need a file of 19,532 bytes; the file
    is read on as far as that and no further, and `os` is asked nothing beyond
    its listed services."""
    data = big_grey()
    path = os.path.join(ds.images, 'p.jpg')
    write(path, data)
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    log = {'read': 0, 'closed': False}

    def short_open(name, mode='r'):
        if name != path:
            return open(name, mode)
        return ShortFile(open(name, mode), log, len(data) if seen_bytes is None else seen_bytes)
    monkeypatch.setattr(mirelkast, 'open', short_open, raising=False)
    monkeypatch.setattr(mirelkast, 'os', ListedOs)
    reader = Recorder(cv2, imread=cv2.imread)
    monkeypatch.setattr(mirelkast, 'cv2', reader)
    assert ds.cut('p') == result
    assert log['read'] <= 19532 < len(data) and log['closed']
    assert reader.count('imread') == (1 if result == 1 else 0)
    assert capsys.readouterr().out == ('' if result == 1 else 'fail to load jpg: %s\n' % path)


def test_an_export_asks_os_nothing_beyond_its_listed_services(ds, monkeypatch, capsys, short_argv):
    write(os.path.join(ds.images, 'big.jpg'), big_grey())
    write(os.path.join(ds.images, 'bomb.jpg'), bomb(small_jpeg()))
    ds.picture('small')
    for name in ('big', 'bomb', 'small'):
        ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'os', ListedOs)
    mirelkast.export_bbox(ds.root)
    assert ds.written(os.path.join(ds.root, 'bbox')) == ['dog/big_1_dog.jpg', 'dog/small_1_dog.jpg']
    assert 'fail to load jpg: %s' % os.path.join(ds.images, 'bomb.jpg') in capsys.readouterr().out.splitlines()


def test_a_file_the_codec_rejects_at_its_start_is_read_no_further(ds, monkeypatch, capsys):
    """2 GiB that start FF D8 00: no JPEG file for the codec, which looks no
    further either."""
    path = os.path.join(ds.images, 'p.jpg')
    with open(path, 'wb') as f:
        f.write(b'\xff\xd8\x00')
        f.truncate(2 << 30)  # sparse: zeros that take no room
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    log = {'read': 0, 'closed': False}
    monkeypatch.setattr(mirelkast, 'open', lambda name, mode='r': FileProxy(open(name, mode), log), raising=False)
    want = codec_answer(path)
    capsys.readouterr()
    assert ds.cut('p') == want == -1
    assert log['read'] <= 16 and log['closed']
    assert capsys.readouterr().out == 'fail to load jpg: %s\n' % path


def codec_answer(path):
    return -1 if cv2.imread(path) is None else 1


def test_a_picture_that_cannot_be_opened_keeps_the_codecs_answer(ds, capsys):
    ds.annotate('missing', obj('dog', (0, 0, 10, 10)))
    os.mkdir(os.path.join(ds.images, 'folder.jpg'))
    ds.annotate('folder', obj('dog', (0, 0, 10, 10)))
    # Refused to a user; the superuser reads it, and so does the codec then.
    locked = os.path.join(ds.images, 'locked.jpg')
    write(locked, small_jpeg())
    os.chmod(locked, 0)
    ds.annotate('locked', obj('dog', (0, 0, 10, 10)))
    for name in ('missing', 'folder', 'locked'):
        path = os.path.join(ds.images, name + '.jpg')
        want = codec_answer(path)
        capsys.readouterr()
        assert (name, ds.cut(name)) == (name, want)
        assert capsys.readouterr().out == ('fail to load jpg: %s\n' % path if want == -1 else '')


def raising(error, after=0):
    """An `open` whose file fails with `error` on the read after `after`
    good ones, or `open` itself failing when `after` is None."""
    log = {'closed': False}

    def fake_open(path, mode='r'):
        if after is None:
            raise error
        f = open(path, mode)
        reads = [0]

        class Failing(object):
            def read(self, n):
                reads[0] += 1
                if reads[0] > after:
                    raise error
                return f.read(n)

            def close(self):
                log['closed'] = True
                f.close()
        return Failing()
    return fake_open, log


@pytest.mark.parametrize('error, after', [
    (IOError(errno.EACCES, 'Permission denied'), None),
    (OSError(errno.EIO, 'Input/output error'), None),
    (IOError(errno.EIO, 'Input/output error'), 0),
    (OSError(errno.EIO, 'Input/output error'), 2),
])
def test_an_open_or_read_that_fails_in_the_environment_leaves_the_picture_to_the_codec(ds, monkeypatch, error,
                                                                                       after):
    write(os.path.join(ds.images, 'p.jpg'), small_jpeg())
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    fake_open, log = raising(error, after)
    monkeypatch.setattr(mirelkast, 'open', fake_open, raising=False)
    assert ds.cut('p') == 1
    assert log['closed'] or after is None


@pytest.mark.parametrize('error, after', [
    (KeyboardInterrupt(), None),
    (KeyboardInterrupt(), 1),
    (TypeError('not a path'), None),
    (MemoryError(), 0),
])
def test_any_other_error_of_the_file_functions_propagates(ds, monkeypatch, error, after):
    write(os.path.join(ds.images, 'p.jpg'), small_jpeg())
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    fake_open, log = raising(error, after)
    monkeypatch.setattr(mirelkast, 'open', fake_open, raising=False)
    with pytest.raises(type(error)):
        ds.cut('p')
    assert log['closed'] or after is None  # closed before the error goes on
    assert not os.path.exists(ds.out)
