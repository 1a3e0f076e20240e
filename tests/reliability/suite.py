#!/usr/bin/env python
"""Reliability suite of mirelkast: hostile inputs, leaks, races, interrupts,
entity and picture bombs, and memory errors.

    python suite.py --module-dir DIR --cli PATH [--quick] [--cases N]
                    [--seconds S] [--seed K] [--jobs J] [--checks NAMES]
                    [--valgrind]

Every risky call runs in a watched child process (this same file started
with --worker), so a crash or a hang of the module is seen and counted
instead of ending the suite. The fuzz checks spread their cases over one
child per core; each case is made from the seed and its own number alone,
so a run is the same cases whatever the number of cores. One summary line
is printed per check and the exit status is non-zero when any check fails.
Failing cases print what is needed to replay them: the annotation text (and
picture) or the call. The case a crashed child was running is run again
alone in a fresh child, and the report says whether it crashed there too.

Runs under CPython 2.7 and Python 3 alike, each against its own build; the
cases a seed gives differ between the two (their random generators seed
differently), never between runs of one.
"""
from __future__ import print_function

import argparse
import copy
import gc
import itertools
import json
import os
import pickle
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import xml.etree.ElementTree as ET
from multiprocessing import cpu_count
from xml.parsers import expat

try:
    from Queue import Queue, Empty
except ImportError:  # Python 3
    from queue import Queue, Empty

PY3 = sys.version_info[0] >= 3
if PY3:
    unicode = str
    long = int
    xrange = range

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SANDBOX_MARK = '@SANDBOX@'  # replaced in annotation texts by the case's sandbox path
SANDBOX_BYTES = b'@SANDBOX@'  # the mark as it stands in a serialised annotation
PICTURE_ROWS, PICTURE_COLS = 48, 64
HANG_SECONDS = 60  # only a hang takes this long, however busy the machine
CASE_TIMEOUT = HANG_SECONDS  # without progress, a child counts as hung
MAX_REPORTED = 5     # reproducers printed per check


# ---------------------------------------------------------------------------
# Fixtures shared by parent and workers

def picture_bytes(form='baseline'):
    """A small picture whose pixels vary with position: a baseline,
    progressive or grey-scale JPEG, or a PNG."""
    import cv2
    import numpy as np
    y, x = np.mgrid[0:PICTURE_ROWS, 0:PICTURE_COLS]
    pixels = np.dstack([y * 5 % 256, x * 4 % 256, (x + y) * 3 % 256]).astype(np.uint8)
    ok, data = {'baseline': lambda: cv2.imencode('.jpg', pixels),
                'progressive': lambda: cv2.imencode('.jpg', pixels, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
                'grey-scale': lambda: cv2.imencode('.jpg', pixels[:, :, 0]),
                'png': lambda: cv2.imencode('.png', pixels)}[form]()
    assert ok
    return data.tobytes()


def as_bytes(text):
    """Bytes as they are; a text in UTF-8 (the sandbox paths are ASCII)."""
    return text if isinstance(text, bytes) else text.encode('utf-8')


def as_text(data):
    """A child's output as the native str, whatever bytes it holds."""
    return data if isinstance(data, str) else data.decode('utf-8', 'replace')


def byte(value):
    """One byte, 0 to 255, as a byte string."""
    return bytes(bytearray([value]))


def exc_clear():
    """Drops the handled exception, whose traceback holds the frames' objects
    (Python 3 does this itself at the end of the except clause)."""
    if not PY3:
        sys.exc_clear()


def write_file(path, data):
    with open(path, 'wb') as f:
        f.write(as_bytes(data))


def plain_annotation(boxes, doctype=''):
    """A minimal annotation; boxes are (label, xmin, ymin, xmax, ymax)."""
    objects = ''.join(
        '<object><name>%s</name><bndbox><xmin>%s</xmin><ymin>%s</ymin>'
        '<xmax>%s</xmax><ymax>%s</ymax></bndbox></object>' % box for box in boxes)
    return '<?xml version="1.0"?>\n%s<annotation><folder>JPEGImages</folder>%s</annotation>\n' % (
        doctype, objects)


THREE_BOXES = [('cat', 2, 3, 30, 40), ('dog', 10, 0, 64, 20), ('cat', 0, 0, 5, 5)]


def make_dataset(root, pictures):
    """A VOC dataset under root: pictures maps name -> (jpg bytes, xml bytes);
    None leaves the file out."""
    for sub in ('JPEGImages', 'Annotations'):
        os.makedirs(os.path.join(root, sub))
    for name, (jpg, xml) in pictures.items():
        if jpg is not None:
            write_file(os.path.join(root, 'JPEGImages', name + '.jpg'), jpg)
        if xml is not None:
            write_file(os.path.join(root, 'Annotations', name + '.xml'), xml)


def standard_dataset(root, jpg):
    """The pictures the call and leak checks use, one per outcome."""
    make_dataset(root, {
        'img': (jpg, plain_annotation(THREE_BOXES)),
        'broken': (b'this is not a picture', plain_annotation(THREE_BOXES)),
        'bad': (jpg, plain_annotation([('cat', 'x1', 0, 5, 5)])),
        'ent': (jpg, plain_annotation(THREE_BOXES, '<!DOCTYPE annotation [<!ENTITY e "cat">]>\n')),
        'nosuch': (jpg, None),
    })


def snapshot(root):
    """Every path below root; directories end with a separator."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        found.update(os.path.join(dirpath, d) + os.sep for d in dirnames)
        found.update(os.path.join(dirpath, f) for f in filenames)
    return found


def remove_paths(paths):
    for p in sorted(paths, key=len, reverse=True):
        try:
            os.rmdir(p) if p.endswith(os.sep) else os.remove(p)
        except OSError:
            pass


def malloc_trim():
    """glibc's malloc_trim, or a no-op elsewhere."""
    try:
        import ctypes
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return lambda pad: 0


TRIM = []  # malloc_trim, looked up once so that measuring makes no objects


def rss_bytes():
    """Resident memory, after handing malloc's free pages back to the system
    so that what is measured is what is still in use."""
    if not TRIM:
        TRIM.append(malloc_trim())
    gc.collect()
    TRIM[0](0)
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


def status_kb(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


class NullWriter(object):
    """Takes the module's console lines during loops."""
    softspace = 0

    def write(self, text):
        pass

    def flush(self):
        pass


def message_of(error):
    """An exception's text as unicode, whatever it holds."""
    try:
        text = str(error)
    except Exception:
        try:
            text = unicode(error).encode('utf-8')
        except Exception:
            text = '<unprintable %s>' % type(error).__name__
    return text if isinstance(text, unicode) else text.decode('utf-8', 'replace')


def attempt(fn, args, kwargs):
    """Runs one call; returns a JSON-able outcome. Exceptions are outcomes."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as e:
        frames = [entry[2] for entry in traceback.extract_tb(sys.exc_info()[2])]
        exc_clear()
        kind = type(e).__name__ if type(e).__module__ in ('exceptions', 'builtins') else '%s.%s' % (
            type(e).__module__, type(e).__name__)
        return {'exc': kind, 'msg': message_of(e)[:1000], 'frames': frames}
    return {'result': result if isinstance(result, (int, long, type(None))) else repr(result)[:100],
            'type': type(result).__name__}


def faults_of(outcome, function, want):
    """What is wrong with an outcome: a C-level error surfacing, an error
    without the function's traceback entry, or a result of the wrong kind.
    `want` is the type expected of a result ('int' for cut, 'NoneType')."""
    found = []
    if 'exc' in outcome:
        if outcome['exc'] == 'SystemError' or 'unexpected C++ exception' in outcome['msg']:
            found.append('%s raised %s: %s' % (function, outcome['exc'], outcome['msg']))
        if function not in outcome['frames']:
            found.append('%s error without its traceback entry: %s' % (function, outcome['exc']))
    elif outcome['type'] not in ((want, 'long') if want == 'int' else (want,)):
        found.append('%s returned %s %s' % (function, outcome['type'], outcome['result']))
    return found


def under(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def escapes_of(new_paths, roots):
    """New paths that are neither below an output root nor a directory on
    the way to one (the makers make missing parents)."""
    bad = []
    for p in new_paths:
        if any(under(p.rstrip(os.sep), r) for r in roots):
            continue
        if p.endswith(os.sep) and any(under(r, p.rstrip(os.sep)) for r in roots):
            continue
        bad.append(p)
    return sorted(bad)


CROP_NAME = re.compile(r'img_(\d+)_(.*)\.jpg\Z', re.S)


def strays_of(new_paths, root):
    """Paths below the output root not of the form <label>/img_<n>_<label>.jpg."""
    bad = []
    for p in new_paths:
        if not under(p.rstrip(os.sep), root) or p.rstrip(os.sep) == root:
            continue
        parts = os.path.relpath(p.rstrip(os.sep), root).split(os.sep)
        if p.endswith(os.sep):
            ok = len(parts) == 1
        else:
            m = CROP_NAME.match(parts[-1])
            ok = len(parts) == 2 and m is not None and m.group(2) == parts[0]
        if not ok:
            bad.append(p)
    return sorted(bad)


# ---------------------------------------------------------------------------
# Annotations as the labelling tools write them, and their mutations

LABELS = ['cat', 'dog', 'person', 'screw hole', 'TC']
HOSTILE_LABELS = [
    '.', '..', '...', '. ', './cat', '../cat', '../../cat', 'a/b', '/abs', '/', SANDBOX_MARK + '/escaped',
    SANDBOX_MARK, '..\\up', 'C:', 'C:\\x', 'C:x', 'c:/x', '\\\\server\\share', 'a' * 300, u'\xe9' * 300,
    u'\u72d7', u'Ch\xe2t \xfcber', u'\u0441\u043e\u0431\u0430\u043a\u0430', u'\U0001f431', u'\u202ecat',
    ' cat ', '\n\t\tdog\n\t', 'a\x00b', '\x00', '', ' ', '~', '$HOME', '*', '?', 'CON', 'nul', 'a:b',
    '-rf', 'cat\r', u'\u2215slash', u'\uff0e\uff0e', '{}', '{0}_%s', 'img_1_cat.jpg',
]
TEXTS = [
    '', ' ', '\t\n  ', '+12', '-12', '-0', '0', '48', '64', '65', '-1', '-64', '-1000', '99999', ' 17 ',
    '12.5', '12.0', '.5', '1e3', str(10 ** 30), '-' + str(10 ** 30), '0x1f', '017', '1_000', '1,5',
    'nan', 'inf', 'abc', u'\u0661\u0662', u'\uff11\uff12', u'\xe9', u'\u00b2', '12\x0034', '\x00',
    '2147483648', '-9223372036854775809', '+', '-', '--1',
]
TAGS = ['object', 'bndbox', 'name', 'xmin', 'ymin', 'xmax', 'ymax', 'Object', 'bnd_box', 'group', 'part']


def sub(parent, tag, text=None):
    e = ET.SubElement(parent, tag)
    e.text = text
    return e


def random_box(rng):
    x1, x2 = sorted(rng.sample(range(PICTURE_COLS + 1), 2))
    y1, y2 = sorted(rng.sample(range(PICTURE_ROWS + 1), 2))
    return x1, y1, x2, y2


def tool_annotation(rng):
    """The tree of one annotation as labelImg, CVAT or VoTT writes it, with
    its serialisation settings."""
    tool = rng.choice(['labelimg', 'cvat', 'vott'])
    floats = tool != 'labelimg' and rng.random() < 0.3  # CVAT and VoTT write fractional corners
    root = ET.Element('annotation')
    if tool == 'vott':
        root.set('verified', 'yes')
    sub(root, 'folder', {'labelimg': 'JPEGImages', 'cvat': 'frame', 'vott': 'Annotation'}[tool])
    sub(root, 'filename', 'img.jpg')
    if tool != 'cvat':
        sub(root, 'path', 'C:\\Users\\me\\data\\JPEGImages\\img.jpg' if tool == 'labelimg'
            else 'export/Annotations/img.jpg')
    source = sub(root, 'source')
    sub(source, 'database', 'Unknown')
    if tool == 'cvat':
        sub(source, 'annotation', 'Unknown')
        sub(source, 'image', 'Unknown')
    size = sub(root, 'size')
    sub(size, 'width', str(PICTURE_COLS))
    sub(size, 'height', str(PICTURE_ROWS))
    sub(size, 'depth', None if tool == 'cvat' else '3')
    sub(root, 'segmented', '0')
    for _ in range(rng.randint(0, 4)):
        obj = sub(root, 'object')
        sub(obj, 'name', rng.choice(LABELS))
        if tool == 'cvat':
            sub(obj, 'occluded', '0')
        sub(obj, 'pose', 'Unspecified')
        sub(obj, 'truncated', '0')
        sub(obj, 'difficult', '0')
        box = sub(obj, 'bndbox')
        for tag, value in zip(('xmin', 'ymin', 'xmax', 'ymax'), random_box(rng)):
            sub(box, tag, '%.4f' % (value + rng.random()) if floats else str(value))
        if tool == 'cvat':
            attrs = sub(obj, 'attributes')
            for name, value in (('track_id', '0'), ('keyframe', 'False')):
                a = sub(attrs, 'attribute')
                sub(a, 'name', name)
                sub(a, 'value', value)
    indent = {'labelimg': '\t', 'cvat': '  ', 'vott': '    '}[tool]
    declaration = {'labelimg': '', 'cvat': '<?xml version="1.0" encoding="utf-8"?>\n',
                   'vott': '<?xml version="1.0" ?>\n'}[tool]
    return root, indent, declaration


def indent_tree(e, unit, level=0):
    pad = '\n' + unit * level
    if len(e):
        if not e.text or not e.text.strip():
            e.text = pad + unit
        for child in e:
            indent_tree(child, unit, level + 1)
            if not child.tail or not child.tail.strip():
                child.tail = pad + unit
        e[-1].tail = pad


def parent_map(root):
    return dict((c, p) for p in root.iter() for c in p)


def mutate_tree(rng, root):
    """One structural or textual change; returns its description."""
    parents = parent_map(root)
    nodes = list(root.iter())[1:]  # document order: the map's order varies with addresses
    if not nodes:
        sub(root, 'object')
        return 'add object'
    weighted = [n for n in nodes if n.tag in ('object', 'bndbox', 'name', 'xmin', 'ymin', 'xmax', 'ymax')]
    e = rng.choice(weighted or nodes)
    parent = parents[e]
    op = rng.choice(['drop', 'duplicate', 'reorder', 'nest', 'move', 'text', 'text', 'label', 'label',
                     'label', 'rename', 'hollow', 'attribute', 'add'])
    if op == 'drop':
        parent.remove(e)
    elif op == 'duplicate':
        parent.insert(list(parent).index(e), copy.deepcopy(e))
    elif op == 'reorder':
        target = parent if len(parent) > 1 else e
        children = list(target)
        rng.shuffle(children)
        target[:] = children
    elif op == 'nest':
        wrapper = ET.Element(rng.choice(TAGS))
        parent.insert(list(parent).index(e), wrapper)
        parent.remove(e)
        wrapper.append(e)
    elif op == 'move':
        inside = set(e.iter())
        others = [n for n in nodes + [root] if n not in inside]
        parent.remove(e)
        rng.choice(others or [root]).append(e)
    elif op == 'text':
        e.text = rng.choice(TEXTS)
    elif op == 'label':
        names = [n for n in nodes if n.tag == 'name'] or [e]
        rng.choice(names).text = rng.choice(HOSTILE_LABELS)
    elif op == 'rename':
        e.tag = rng.choice(TAGS)
    elif op == 'hollow':
        e.text = None
        e[:] = []
    elif op == 'attribute':
        e.set(rng.choice(['verified', 'x', 'name']), rng.choice(TEXTS + HOSTILE_LABELS[:10]))
    else:
        obj = sub(rng.choice([root, e]), 'object')
        sub(obj, 'name', rng.choice(LABELS + HOSTILE_LABELS))
        box = sub(obj, 'bndbox')
        for tag, value in zip(('xmin', 'ymin', 'xmax', 'ymax'), random_box(rng)):
            sub(box, tag, str(value))
    return op


SNIPPETS = [b'<', b'>', b'&', b'&amp;', b'&lt;', b'&#0;', b'&#x41;', b'&bogus;', b'</object>', b'<object>',
            b'<![CDATA[', b']]>', b'<!--', b'-->', b'<?pi x?>', b'\xef\xbb\xbf', b'\xff\xfe', b'\x00', b'"', b"'",
            b'<name>..</name>', b'\xc3', b'\xe9']


def mutate_bytes(rng, data):
    """One change to the serialised text."""
    op = rng.choice(['truncate', 'insert', 'insert', 'snippet', 'replace', 'splice', 'deep'])
    pos = rng.randint(0, len(data))
    if op == 'deep':  # the objects nested thousands of levels down
        depth = rng.choice([100, 1000, 10000])
        start, end = data.find(b'<object>'), data.rfind(b'</annotation>')
        if 0 <= start < end:
            return data[:start] + b'<g>' * depth + data[start:end] + b'</g>' * depth + data[end:], op
        op = 'splice'
    if op == 'truncate':
        return data[:pos], op
    if op == 'insert':
        return data[:pos] + b''.join(byte(rng.randint(0, 255)) for _ in range(rng.randint(1, 8))) + data[pos:], op
    if op == 'snippet':
        return data[:pos] + rng.choice(SNIPPETS) + data[pos:], op
    if op == 'replace' and data:
        pos = min(pos, len(data) - 1)
        return data[:pos] + byte(rng.randint(0, 255)) + data[pos + 1:], op
    end = rng.randint(pos, len(data))
    return data[:pos] + data[pos:end] * 2 + data[end:], 'splice'


def mutated_annotation(seed, index):
    """Case `index` of the run seeded `seed`: (xml bytes, list of changes)."""
    rng = random.Random('%d/annotation/%d' % (seed, index))
    root, unit, declaration = tool_annotation(rng)
    changes = [mutate_tree(rng, root) for _ in range(rng.randint(1, 4))]
    indent_tree(root, unit)
    data = as_bytes(declaration) + ET.tostring(root, encoding='utf-8') + b'\n'
    if rng.random() < 0.35:
        for _ in range(rng.randint(1, 3)):
            data, op = mutate_bytes(rng, data)
            changes.append(op)
    return data, changes


class EntityDeclared(Exception):
    pass


def declares_entity(data):
    """Whether the text declares an entity as expat reads it, for the oracle:
    the module refuses such an annotation whichever reader is bound.
    Declarations only come before the root element, so where the text stops
    being well-formed later on the answer is still the module's; where it
    stops before, there is no document either way. A pass of its own, as
    Python 3's C parser exposes no expat parser to hook."""
    parser = expat.ParserCreate()

    def refuse(*args):
        raise EntityDeclared()
    parser.EntityDeclHandler = refuse
    try:
        parser.Parse(data, True)
    except EntityDeclared:
        exc_clear()
        return True
    except expat.ExpatError:
        exc_clear()
    return False


def expected_count(data):
    """The number of direct `object` children with a `bndbox`, or None when
    the text is not a document or declares an entity."""
    if declares_entity(data):
        return None
    try:
        root = ET.fromstring(data)
    except Exception:
        exc_clear()
        return None
    return sum(1 for o in root.findall('object') if o.find('bndbox') is not None)


# ---------------------------------------------------------------------------
# Pictures, their bombs, and what each must give

# The picture-bomb rule's numbers, from the one place that holds them for
# Python (rules.py; tests/data/picture_declared.txt pins them in the module):
# a picture declaring at most ALWAYS_DECODED_PIXELS is decoded, whatever its
# file; above that, one declaring more than MAX_PIXELS is refused undecoded,
# however coded, and a Huffman-coded JPEG file declaring more than
# MAX_PIXELS_PER_BYTE per byte, which it cannot hold.
sys.path.append(os.path.join(REPO, 'cli'))
from mirelkast_export.rules import MAX_PIXELS, NEVER_REFUSED as ALWAYS_DECODED_PIXELS  # noqa: E402
from mirelkast_export.rules import PIXELS_PER_BYTE as MAX_PIXELS_PER_BYTE  # noqa: E402
PICTURE_SHARE = 0.25        # of the mutated annotations that come with a mutated picture
PICTURE_FORMS = ('baseline', 'progressive', 'grey-scale', 'png')
SIDES = [0, 1, 2, 8, 47, 48, 63, 64, 65, 255, 256, 1000, 1023, 1024, 4096, 16384, 30000, 65535]
INSERTS = [b'junk', b'\x00\x00', b'\xff\xff\xff', b'\xff\x00', b'\xff\xd0', b'\xff\x01', b'\xff\xfe\x00\x00',
           b'\xff\xe5\x00\x01', b'\xff\xd8', b'\xff\xd9', b'\xff\xc4\x00\x02', b'\xff\xc8\x00\x02',
           b'\xff\xcc\x00\x02']
FRAME_CODES = set(range(0xC0, 0xD0)) - set([0xC4, 0xC8, 0xCC])


def declared_frame(data):
    """(width, height, Huffman-coded) as the file declares it, or None: the
    reference for what the module must read. For a JPEG (FF D8 FF) its first
    frame header, found as the decoder finds it (bytes before a marker, fill
    bytes and stuffed zeros passed over); for a PNG its IHDR chunk, a GIF its
    logical screen, a WebP its first chunk."""
    if data[:8] == b'\x89PNG\r\n\x1a\n' and data[12:16] == b'IHDR' and len(data) >= 24:
        return struct.unpack('>II', data[16:24]) + (False,)
    if data[:6] in (b'GIF87a', b'GIF89a') and len(data) >= 10:
        return struct.unpack('<HH', data[6:10]) + (False,)
    if data[:4] == b'RIFF' and data[8:12] == b'WEBP':
        kind, body = data[12:16], data[20:30]
        if kind == b'VP8 ' and len(body) == 10 and body[3:6] == b'\x9d\x01\x2a':
            width, height = struct.unpack('<HH', body[6:10])
            return width & 0x3FFF, height & 0x3FFF, False
        if kind == b'VP8L' and len(body) >= 5 and body[:1] == b'\x2f':
            bits = struct.unpack('<I', body[1:5])[0]
            return (bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1, False
        if kind == b'VP8X' and len(body) == 10:
            return (struct.unpack('<I', body[4:7] + b'\0')[0] + 1, struct.unpack('<I', body[7:10] + b'\0')[0] + 1,
                    False)
        return None
    if data[:3] != b'\xff\xd8\xff':
        return None
    octets = bytearray(data)
    at = 2
    while True:
        at = data.find(b'\xff', at)
        if at < 0:
            return None
        while at < len(data) and octets[at] == 0xFF:
            at += 1
        if at >= len(data):
            return None
        code = octets[at]
        at += 1
        if code == 0 or code == 0x01 or 0xD0 <= code <= 0xD7:
            continue
        if code in (0xD8, 0xD9) or at + 2 > len(data):
            return None
        if code in FRAME_CODES:
            if at + 7 > len(data):
                return None
            height, width = struct.unpack('>HH', data[at + 3:at + 7])
            return width, height, code < 0xC8
        at += max(struct.unpack('>H', data[at:at + 2])[0], 2)
        if at > len(data):
            return None


def is_bomb(data):
    frame = declared_frame(data)
    if frame is None or frame[0] * frame[1] <= ALWAYS_DECODED_PIXELS:
        return False
    pixels = frame[0] * frame[1]
    return pixels > MAX_PIXELS or (frame[2] and pixels > MAX_PIXELS_PER_BYTE * len(data))


def decoded_pixels(data):
    """At most what a picture that is not a bomb can decode to."""
    frame = declared_frame(data)
    return frame[0] * frame[1] if frame else MAX_PIXELS_PER_BYTE * len(data)


def jpeg_segments(data):
    """(offset, code, length) of the marker segments of a well-formed JPEG
    up to its first scan header, as far as they can be followed."""
    found, at = [], 2
    while at + 4 <= len(data) and data[at:at + 1] == b'\xff':
        code, length = struct.unpack('>BH', data[at + 1:at + 4])
        found.append((at, code, length))
        if code == 0xDA or length < 2:
            break
        at += 2 + length
    return found


def set_frame_size(data, width, height):
    frames = [at for at, code, _ in jpeg_segments(data) if code in FRAME_CODES]
    if not frames:
        return data, False
    at = frames[0]
    return data[:at + 5] + struct.pack('>HH', height, width) + data[at + 9:], True


def side(rng):
    return rng.choice(SIDES) if rng.random() < 0.7 else rng.randint(0, 65535)


def segment(code, size, rng):
    """A marker segment of `size` payload bytes."""
    payload = b'Exif\0\0II*\0' if code == 0xE1 else b''
    payload += b''.join(byte(rng.randint(0, 255)) for _ in range(8))
    payload = (payload * (size // len(payload) + 1))[:size]
    return b'\xff' + byte(code) + struct.pack('>H', size + 2) + payload


def mutate_picture(rng, data):
    """One change to a JPEG: its frame header, its segments or its length."""
    segs = jpeg_segments(data)
    header_end = segs[-1][0] + 2 + segs[-1][2] if segs else len(data)
    op = rng.choice(['declare', 'declare', 'tiny bomb', 'bound', 'truncate', 'truncate', 'marker', 'insert',
                     'insert', 'segment', 'length', 'byte'])
    if op == 'declare':
        data, done = set_frame_size(data, side(rng), side(rng))
        if done:
            return data, op
    elif op == 'tiny bomb':  # a huge size, the scan data cut after its header
        n = rng.choice([16384, 30000, 65535])
        data, done = set_frame_size(data, n, rng.choice([n, 30000]))
        scans = [(at, length) for at, code, length in jpeg_segments(data) if code == 0xDA]
        if done and scans:
            return data[:scans[0][0] + 2 + scans[0][1]], op
    elif op == 'bound':  # just below, at, or just above the bound
        k = rng.choice([1, 2, 4, 8, 16])
        data, done = set_frame_size(data, MAX_PIXELS_PER_BYTE * k,
                                    max(0, min(65535, len(data) // k + rng.choice([-1, 0, 1]))))
        if done:
            return data, op
    elif op == 'marker':
        frames = [at for at, code, _ in segs if code in FRAME_CODES]
        if frames:
            return data[:frames[0] + 1] + byte(rng.randint(0xC0, 0xCF)) + data[frames[0] + 2:], op
    elif op in ('insert', 'segment'):
        at = rng.choice([at for at, _, _ in segs] or [2])
        if op == 'insert':
            extra = rng.choice(INSERTS) * rng.randint(1, 3)
        else:
            extra = segment(rng.choice([0xE0, 0xE1, 0xEF, 0xFE]), rng.randint(0, 4000), rng)
        return data[:at] + extra + data[at:], op
    elif op == 'length' and segs:
        at = rng.choice(segs)[0]
        length = struct.unpack('>H', data[at + 2:at + 4])[0]
        new = rng.choice([0, 1, 2, 3, length - 1, length + 1, rng.randint(0, 65535)]) % 65536
        return data[:at + 2] + struct.pack('>H', new) + data[at + 4:], op
    elif op == 'byte' and header_end > 0:
        at = rng.randrange(header_end)
        return data[:at] + byte(rng.randint(0, 255)) + data[at + 1:], op
    if rng.random() < 0.5:
        return data[:rng.randint(0, header_end)], 'truncate'
    return data[:rng.randint(0, len(data))], 'truncate'


def mutated_picture(seed, index, forms):
    """The picture of case `index` of the run seeded `seed`: (bytes, list of
    changes), or (None, []) for the standard picture."""
    rng = random.Random('%d/picture/%d' % (seed, index))
    if rng.random() >= PICTURE_SHARE:
        return None, []
    form = rng.choice(PICTURE_FORMS)
    data, changes = forms[form], [form]
    if form == 'png':  # still the codec's affair
        if rng.random() < 0.5:
            data = data[:rng.randint(0, len(data))]
            changes.append('truncate')
        return data, changes
    for _ in range(rng.randint(1, 3)):
        data, op = mutate_picture(rng, data)
        changes.append(op)
    return data, changes


def picture_forms():
    return dict((form, picture_bytes(form)) for form in PICTURE_FORMS)


# ---------------------------------------------------------------------------
# Malformed calls

class StrRaises(object):
    def __str__(self):
        raise ArithmeticError('__str__ raised')
    __repr__ = __unicode__ = __str__


class AddRaises(object):
    def __add__(self, other):
        raise ArithmeticError('__add__ raised')
    __radd__ = __add__


class StrAddRaises(str):
    def __add__(self, other):
        raise ArithmeticError('str __add__ raised')


class StrAddGivesInt(str):
    def __add__(self, other):
        return 5


class StrRaisingStr(str):
    def __str__(self):
        raise ArithmeticError('str __str__ raised')


class UnicodeEqRaises(unicode):
    def __eq__(self, other):
        raise ArithmeticError('__eq__ raised')
    __hash__ = unicode.__hash__


class KeywordThatEmptiesItsDict(unicode):
    """Its first comparison empties the keyword dict it is in, leaving the
    dict's iteration holding the only pointer to it."""
    def __eq__(self, other):
        if HOLDER:
            HOLDER.pop().clear()
        return unicode.__eq__(self, other)
    __hash__ = unicode.__hash__


HOLDER = []  # the dict a KeywordThatEmptiesItsDict empties


class Sandbox(object):
    """Paths of the call check's fixture, for the argument makers."""
    voc = out = None


def other_kind(text):
    """A path as the other kind of string than the native str: unicode under
    2.7 (decoded from UTF-8), bytes under 3 (in the file system's encoding)."""
    if PY3:
        return os.fsencode(text)
    return text if isinstance(text, unicode) else text.decode('utf-8')


# The u_ paths are of the other kind of string: unicode under 2.7, bytes under 3.
ARGUMENTS = {
    'voc': lambda s: s.voc, 'u_voc': lambda s: other_kind(s.voc), 'out': lambda s: s.out,
    'u_out': lambda s: other_kind(s.out) + other_kind(u'_\xe9'), 'rel_out': lambda s: 'rel_out',
    'img': lambda s: 'img', 'u_img': lambda s: other_kind('img'), 'broken': lambda s: 'broken', 'bad': lambda s: 'bad',
    'ent': lambda s: 'ent', 'nosuch': lambda s: 'nosuch', 'updir_name': lambda s: '../Annotations/img',
    'empty': lambda s: '', 'none': lambda s: None, 'zero': lambda s: 0, 'minus': lambda s: -1,
    'huge': lambda s: 10 ** 30, 'float': lambda s: 1.5, 'nan': lambda s: float('nan'), 'true': lambda s: True,
    'u_nonascii': lambda s: u'd\xe9j\xe0 \u72d7', 'nul': lambda s: 'a\x00b', 'u_nul': lambda s: u'a\x00b',
    'long_name': lambda s: 'x' * 5000, 'long_path': lambda s: '/'.join(['seg'] * 1500),
    'str_raises': lambda s: StrRaises(), 'add_raises': lambda s: AddRaises(),
    'str_add_raises': lambda s: StrAddRaises('img'), 'str_add_int': lambda s: StrAddGivesInt('img'),
    'str_raising_str': lambda s: StrRaisingStr('img'), 'list': lambda s: [s.voc], 'tuple': lambda s: ('img',),
    'dict': lambda s: {}, 'bytearray': lambda s: bytearray(b'img'), 'object': lambda s: object(),
    'bytes_8bit': lambda s: b'caf\xe9',
}
GOOD_ARGUMENTS = {'in_dir': ['voc', 'u_voc'], 'name': ['img', 'u_img', 'broken', 'bad', 'ent', 'nosuch'],
                  'out_dir': ['out', 'rel_out', 'u_out']}
KEYWORDS = {
    'in_dir': lambda: 'in_dir', 'name': lambda: 'name', 'out_dir': lambda: 'out_dir', 'u_in_dir': lambda: u'in_dir',
    'u_name': lambda: u'name', 'u_out_dir': lambda: u'out_dir', 'unknown': lambda: 'colour',
    'u_unknown': lambda: u'f\xe4rbe', 'int': lambda: 1, 'none': lambda: None, 'tuple': lambda: (1, 2),
    'empty': lambda: '', 'long': lambda: 'k' * 300, 'eq_raises': lambda: UnicodeEqRaises(u'in_dirx'),
    'empties_dict': lambda: KeywordThatEmptiesItsDict(u'\u0444' * 40),
}
PARAMS = {'cut': ('in_dir', 'name', 'out_dir'), 'export_bbox': ('in_dir',)}


def random_call(seed, index):
    """(function, positional tokens, keyword token pairs or None)."""
    rng = random.Random('%d/call/%d' % (seed, index))
    fn = rng.choice(sorted(PARAMS))
    params = PARAMS[fn]
    shape = rng.random()

    def value_for(param):
        if param in GOOD_ARGUMENTS and rng.random() < 0.5:
            return rng.choice(GOOD_ARGUMENTS[param])
        return rng.choice(sorted(ARGUMENTS))
    if shape < 0.3:
        return fn, [value_for(p) for p in params], None
    if shape < 0.45:
        keys = list(params)
        rng.shuffle(keys)
        return fn, [], [(rng.choice([k, 'u_' + k]), value_for(k)) for k in keys]
    n = rng.randint(0, len(params) + 2)
    args = [value_for(params[i] if i < len(params) else None) for i in range(n)]
    keys = [rng.choice(sorted(KEYWORDS)) for _ in range(rng.randint(0, 3))]
    return fn, args, [(k, value_for(k.replace('u_', ''))) for k in keys] if keys or rng.random() < 0.5 else None


def describe_call(call):
    fn, args, kw = call
    parts = list(args) + ['**{%s}' % ', '.join('%s: %s' % pair for pair in dict(kw).items())] \
        if kw is not None else list(args)
    return 'mirelkast.%s(%s)' % (fn, ', '.join(parts))


def build_call(call, sandbox):
    fn, args, kw = call
    values = tuple(ARGUMENTS[a](sandbox) for a in args)
    if kw is None:
        return values, None
    d = {}
    for key, value in dict(kw).items():  # one of each: two keys whose comparison raises cannot share a dict
        d[KEYWORDS[key]()] = ARGUMENTS[value](sandbox)
    del HOLDER[:]
    HOLDER.append(d)
    return values, d


def reference_binding(fn, args, kw):
    """The bound arguments CPython gives a Python function of the same
    parameters, or None when it refuses the call."""
    def cut(in_dir, name, out_dir):
        return {'in_dir': in_dir, 'name': name, 'out_dir': out_dir}

    def export_bbox(in_dir):
        return {'in_dir': in_dir}
    try:
        return {'cut': cut, 'export_bbox': export_bbox}[fn](*args, **(kw if kw is not None else {}))
    except TypeError:
        exc_clear()
        return None
    except Exception:  # a key whose comparison raises
        exc_clear()
        return None


def keyword_texts(call):
    texts = set()
    for key, _ in call[2] or ():
        k = KEYWORDS[key]()
        if isinstance(k, unicode):
            k = k.encode('utf-8')
        if isinstance(k, bytes):
            texts.update([k, k[:200]])
    return texts


NAMED_KEYWORD = re.compile(r"keyword argument '(.*)'\Z", re.S)


def path_text(value):
    """The file-system path of a string argument, as the native str, or None."""
    if PY3 and isinstance(value, bytes):
        value = os.fsdecode(value)
    elif not PY3 and isinstance(value, unicode):
        value = value.encode('utf-8')
    if not isinstance(value, str) or '\x00' in value:
        return None
    return os.path.abspath(value)


# ---------------------------------------------------------------------------
# Worker side: each function runs in a child process started by the parent

class Progress(object):
    """The child's report channel: a copy of its original standard output.
    File descriptor 1 itself goes to /dev/null, so nothing the module or a
    library prints can mix into the reports."""

    def __init__(self):
        self.out = os.fdopen(os.dup(1), 'w')
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
        sys.stdout = NullWriter()

    def start(self, index):
        self.out.write('S %d\n' % index)
        self.out.flush()

    def done(self, index, outcome):
        self.out.write('R %d %s\n' % (index, json.dumps(outcome)))
        self.out.flush()

    def finish(self):
        self.out.write('E\n')
        self.out.flush()


class PeakMeter(object):
    """Growth of the peak resident memory from start() to growth(), on Linux
    (where the peak can be restarted); the growth of the current one elsewhere."""
    resettable = os.path.exists('/proc/self/clear_refs')

    def start(self, collect=True):
        if collect:  # a steadier baseline, at a few milliseconds a time
            gc.collect()
        self.rss = status_kb('VmRSS')
        if self.resettable:
            with open('/proc/self/clear_refs', 'w') as f:
                f.write('5')  # restarts the peak-RSS count from now

    def growth(self):
        return (status_kb('VmHWM' if self.resettable else 'VmRSS') - self.rss) * 1024


def limit_address_space(extra):
    """A picture bomb that got through must fail on memory in this child,
    not take the machine: the address space may grow by `extra` bytes.
    Only the cases may spend them, so the child must hold no thread but its
    own: a thread started before the cap (a library's pool, made at import)
    may map its memory only when it first runs, on a busy machine after the
    cap, and find the room taken (see child_env)."""
    import resource
    if status_kb('Threads') > 1:
        raise RuntimeError('%d threads before the address space is capped: a library started a pool '
                           '(OPENBLAS_NUM_THREADS not 1?)' % status_kb('Threads'))
    resource.setrlimit(resource.RLIMIT_AS, (status_kb('VmSize') * 1024 + extra,
                                            resource.getrlimit(resource.RLIMIT_AS)[1]))


def warm_up(mirelkast, root, picture):
    """One cut before the measures: the codec's threads and the
    interpreter's caches are made here, not inside a measured call."""
    voc = os.path.join(root, 'warm-up')
    make_dataset(voc, {'img': (picture, plain_annotation(THREE_BOXES))})
    mirelkast.cut(voc, 'img', os.path.join(voc, 'out'))
    shutil.rmtree(voc)


def picture_verdict(data, path):
    """What the picture at `path` (holding `data`) must give: 'bomb' (refused
    without decoding), else the codec's own answer, 'decodes' or 'fails'."""
    import cv2
    if is_bomb(data):
        return 'bomb'
    try:
        return 'fails' if cv2.imread(path) is None else 'decodes'
    except cv2.error as e:  # out of memory, most likely: more pixels than the file can hold got through
        exc_clear()
        return 'codec error: %s' % message_of(e)[:200]


def picture_faults(data, verdict, cut, growth, crops, annotation):
    """What is wrong with the outcome of a case with a mutated picture: the
    cut's result, the crops of cut and export together, and the growth of
    the peak memory during the cut, which parses `annotation` too when the
    picture decodes."""
    found = []
    if verdict.startswith('codec error'):
        found.append('the codec failed on a %d-byte picture the module let through: %s' % (len(data), verdict))
    elif verdict != 'decodes' and cut.get('result') != -1:
        found.append('cut gave %s for a picture that %s' % (cut.get('exc', cut.get('result')),
                                                            'is a bomb' if verdict == 'bomb' else 'does not decode'))
    if verdict == 'bomb' and crops:
        found.append('%d crops written from a bomb' % crops)
    # A picture that is not a bomb decodes to at most the pixels it declares
    # (1024 n for a file of n bytes that declares nothing); its decoding needs
    # about 6 bytes each at most (coefficients and pixels).
    # A picture that decodes is followed by the annotation's parse: a deeply
    # nested one keeps an element per 3-byte tag, about 140 bytes per byte of
    # text under Python 2's reader.
    decoded = 0 if verdict == 'bomb' else max(decoded_pixels(data), MAX_PIXELS_PER_BYTE * len(data))
    bound = 10 * 2 ** 20 + 8 * decoded
    if verdict == 'decodes':
        bound += 256 * len(annotation)
    if growth > bound:
        found.append('cut of a %d-byte picture (%s) grew the peak memory by %d KB (bound %d KB)' % (
            len(data), verdict, growth // 1024, bound // 1024))
    return found


def work_annotations(job, progress):
    import mirelkast
    seed, sandbox = job['seed'], job['sandbox']
    warm_up(mirelkast, sandbox, job['picture'])
    limit_address_space(768 << 20)
    meter = PeakMeter()
    for index, _ in job['cases']:
        progress.start(index)
        xml = mutated_annotation(seed, index)[0]
        picture = mutated_picture(seed, index, job['forms'])[0]
        case = os.path.join(sandbox, 'case')
        voc, out_cut, out_export = [os.path.join(case, d) for d in ('voc', 'out_cut', 'out_export')]
        data = xml.replace(SANDBOX_BYTES, as_bytes(sandbox))
        make_dataset(voc, {'img': (job['picture'] if picture is None else picture, data)})
        before = snapshot(sandbox)
        if picture is not None:
            meter.start(collect=False)
        cut = attempt(mirelkast.cut, (voc, 'img', out_cut), {})
        growth = meter.growth() if picture is not None else 0
        sys.argv = ['suite', voc, out_export]
        export = attempt(mirelkast.export_bbox, (voc,), {})
        sys.argv = ['suite']
        new = snapshot(sandbox) - before
        crops = sum(1 for p in new if p.endswith('.jpg'))
        faults = faults_of(cut, 'mirelkast.cut', 'int') + faults_of(export, 'mirelkast.export_bbox', 'NoneType')
        verdict = None
        if picture is not None:
            verdict = picture_verdict(picture, os.path.join(voc, 'JPEGImages', 'img.jpg'))
            faults += picture_faults(picture, verdict, cut, growth, crops, data)
        if verdict in (None, 'decodes') and 'result' in cut and isinstance(cut['result'], (int, long)):
            want = expected_count(data)
            if cut['result'] != want:
                faults.append('cut returned %r, the annotation has %r boxes' % (cut['result'], want))
        outcome = {'cut': cut.get('exc', 'result'), 'export': export.get('exc', 'result'), 'faults': faults,
                   'crops': crops, 'picture': verdict,
                   'escapes': [repr(p) for p in escapes_of(new, [out_cut, out_export])],
                   'strays': [repr(p) for p in strays_of(new, out_cut) + strays_of(new, out_export)]}
        remove_paths(new)
        shutil.rmtree(case, ignore_errors=True)
        progress.done(index, outcome)


def work_calls(job, progress):
    import mirelkast
    sandbox = Sandbox()
    root = job['sandbox']
    sandbox.voc, sandbox.out = os.path.join(root, 'voc'), os.path.join(root, 'out')
    standard_dataset(sandbox.voc, job['picture'])
    cwd = os.path.join(root, 'cwd')
    os.mkdir(cwd)
    os.chdir(cwd)  # relative paths land in the sandbox
    sys.argv = ['suite']
    for index, _ in job['cases']:
        progress.start(index)
        call = random_call(job['seed'], index)
        fn = call[0]
        bound = reference_binding(fn, *build_call(call, sandbox))
        args, kw = build_call(call, sandbox)
        before = snapshot(root)
        outcome = attempt(getattr(mirelkast, fn), args, kw if kw is not None else {})
        del args, kw
        new = snapshot(root) - before
        faults = faults_of(outcome, 'mirelkast.' + fn, 'int' if fn == 'cut' else 'NoneType')
        roots = []
        if bound is None:
            if 'exc' not in outcome:
                faults.append('accepted a call CPython refuses')
        elif fn == 'cut' and path_text(bound['out_dir']):
            roots = [path_text(bound['out_dir'])]
        elif fn == 'export_bbox' and path_text(bound['in_dir']):
            roots = [os.path.join(path_text(bound['in_dir']), 'bbox')]
        if outcome.get('exc') == 'TypeError':
            named = NAMED_KEYWORD.search(outcome['msg'])
            if named and named.group(1).encode('utf-8') not in keyword_texts(call):
                faults.append('TypeError names a keyword the call did not pass: %s' % outcome['msg'])
        remove_paths(new)
        progress.done(index, {'outcome': outcome.get('exc', 'result'), 'faults': faults,
                              'escapes': [repr(p) for p in escapes_of(new, roots)]})


def work_leaks(job, progress):
    import mirelkast
    root = job['sandbox']
    voc, out = os.path.join(root, 'voc'), os.path.join(root, 'out')
    standard_dataset(voc, job['picture'])
    sys.argv = ['suite']
    modules = ('os', 'cv2', 'np', 'ElementTree', 'time', 'sys')

    def loop(args, n):
        for _ in xrange(n):
            try:
                mirelkast.cut(*args)
            except Exception:
                pass
        exc_clear()

    def measure(args, n):
        """Growth of memory, live objects and reference counts over n calls;
        the first of up to three blocks that stays in bounds (a leak grows
        in every block, allocator noise does not)."""
        bound = job['bytes_per_call'] * n
        for _ in range(3):
            refs = [sys.getrefcount(a) for a in args] + [sys.getrefcount(getattr(mirelkast, m)) for m in modules]
            rss = rss_bytes()
            objects = len(gc.get_objects())  # rss_bytes has just collected
            loop(args, n)
            gc.collect()
            objects = len(gc.get_objects()) - objects
            grown = {'rss': rss_bytes() - rss, 'objects': objects, 'refs0': refs, 'bound': bound,
                     'refs': [sys.getrefcount(a) for a in args] +
                             [sys.getrefcount(getattr(mirelkast, m)) for m in modules]}
            if grown['rss'] < bound and grown['objects'] <= 0 and grown['refs'] == refs:
                break
        return grown

    kinds = [('ok', (voc, 'img', out), job['ok_calls']),
             ('missing annotation', (voc, 'nosuch', out), job['fail_calls']),
             ('undecodable picture', (voc, 'broken', out), job['fail_calls']),
             ('bad coordinate', (voc, 'bad', out), job['fail_calls']),
             ('binding error', (voc, 'img'), job['fail_calls']),
             ('entity declaration', (voc, 'ent', out), job['fail_calls'])]
    for index, (kind, args, n) in enumerate(kinds):
        progress.start(index)
        loop(args, max(500, n // 5))  # warm-up: caches, allocator pools, the crop files
        names = ['argument %d' % i for i in range(len(args))] + ['mirelkast.' + m for m in modules]
        progress.done(index, dict(measure(args, n), kind=kind, calls=n, names=names))


def work_bombs(job, progress):
    import resource
    import mirelkast
    # A bomb that got through must fail on memory here, not take the machine.
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    root = job['sandbox']
    voc, out = os.path.join(root, 'voc'), os.path.join(root, 'out')
    make_dataset(voc, {'img': (job['picture'], None)})
    write_file(os.path.join(root, 'secret.txt'), b'secret')
    for index, (name, data, expect) in job['cases']:
        progress.start(index)
        write_file(os.path.join(voc, 'Annotations', 'img.xml'), data.replace(SANDBOX_BYTES, as_bytes(root)))
        outcome = measured_cut(mirelkast, (voc, 'img', out), 3)
        shutil.rmtree(out, ignore_errors=True)
        progress.done(index, outcome)


def measured_cut(mirelkast, args, runs):
    """The outcome of cut(*args), with the least memory growth of `runs`
    calls (what else the process allocates meanwhile only adds to one)."""
    meter, growths = PeakMeter(), []
    for _ in range(runs):
        meter.start()
        outcome = attempt(mirelkast.cut, args, {})
        growths.append(meter.growth())
    outcome.update(growth=min(growths))
    return outcome


def work_pictures(job, progress):
    import cv2
    import mirelkast
    root = job['sandbox']
    warm_up(mirelkast, root, job['picture'])
    limit_address_space(1 << 30)
    voc, out = os.path.join(root, 'voc'), os.path.join(root, 'out')
    make_dataset(voc, {'img': (None, plain_annotation([('dog', 0, 0, 10, 20)]))})
    for index, (name, data, expect) in job['cases']:
        progress.start(index)
        write_file(os.path.join(voc, 'JPEGImages', 'img.jpg'), data)
        outcome = measured_cut(mirelkast, (voc, 'img', out), 3 if expect == 'refused' else 1)
        outcome['crops'] = [list(getattr(cv2.imread(c), 'shape', ())) for c in crop_files(out)]
        shutil.rmtree(out, ignore_errors=True)
        progress.done(index, outcome)


def work_race(job, _):
    """One racer: waits at the barrier, then cuts its share of the pictures."""
    import mirelkast
    os.close(job['barrier_write'])
    sys.argv = ['suite']
    out = sys.stdout
    sys.stdout = NullWriter()
    out.write('ready\n')
    out.flush()
    if job['barrier_read'] >= 0:
        os.read(job['barrier_read'], 1)  # returns at once for every racer when the parent closes its end
    failures = []
    for name in job['names']:
        outcome = attempt(mirelkast.cut, (job['voc'], name, job['out']), {})
        if outcome.get('result') != job['boxes']:
            failures.append('%s: %s' % (name, outcome))
    out.write(json.dumps(failures) + '\n')
    out.flush()


def work_export(job, _):
    """Exports a dataset; an interrupt ends it with the usual traceback."""
    import mirelkast
    sys.argv = ['suite', job['voc'], job['out']]
    mirelkast.export_bbox(job['voc'])


def work_pause(job, _):
    """Cuts a picture whose second box can never be written, so the call
    pauses between attempts; the first box's write is real. Each pause is
    drawn out to a minute, so that an interrupt however late on a busy
    machine still comes inside the first."""
    import cv2
    import mirelkast

    class LongPauses(object):
        def __getattr__(self, name):
            return getattr(time, name)

        def sleep(self, seconds):
            time.sleep(HANG_SECONDS * seconds)

    class FirstWriteOnly(object):
        def __init__(self):
            self.writes = 0

        def __getattr__(self, name):
            return getattr(cv2, name)

        def imwrite(self, *args):
            self.writes += 1
            return cv2.imwrite(*args) if self.writes == 1 else False
    sys.argv = ['suite']
    mirelkast.cv2, mirelkast.time = FirstWriteOnly(), LongPauses()
    try:
        mirelkast.cut(job['voc'], 'img', job['out'])
    finally:
        mirelkast.cv2, mirelkast.time = cv2, time


def work_valgrind_driver(job, _):
    """A few calls of every kind, for memcheck to watch."""
    import mirelkast
    root = job['sandbox']
    voc, out = os.path.join(root, 'voc'), os.path.join(root, 'out')
    standard_dataset(voc, job['picture'])
    sys.argv = ['suite']
    sys.stdout = NullWriter()
    calls = [('cut', (voc, n, out), {}) for n in ('img', 'nosuch', 'broken', 'bad', 'ent')]
    calls += [('cut', (voc, 'img'), {}), ('cut', (voc,), {'name': 'img', 'out_dir': out}),
              ('cut', (voc, 'img', out, 1), {}), ('cut', (), {'in_dir': voc, 'name': 'img', 'colour': 1}),
              ('cut', (voc, 'img', out), {'name': 1}), ('cut', (voc, StrAddRaises('img'), out), {}),
              ('cut', (StrRaises(), 'img', out), {}), ('export_bbox', (voc,), {}),
              ('export_bbox', (voc,), {1: 2}), ('export_bbox', (voc,), {UnicodeEqRaises(u'in_dir'): 1})]
    for _ in range(3):
        for fn, args, kw in calls:
            attempt(getattr(mirelkast, fn), args, kw)
        # A long keyword, so its text lives in malloc's blocks, not pymalloc's.
        kw = {KeywordThatEmptiesItsDict(u'\u0444' * 2000): 1}
        HOLDER[:] = [kw]
        attempt(mirelkast.export_bbox, (voc,), kw)
        del kw
    del mirelkast  # the module objects below must be able to go
    reinitialise_during_calls(voc, out)


def load_extension(name, path):
    """Loads the extension module at `path` as `name`, running its init."""
    if not PY3:
        import imp
        return imp.load_dynamic(name, path)
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


class ReinitialisingOs(object):
    """os whose first path.join imports the module afresh: its old module
    object is dropped and init runs again while the call is under way."""

    def __init__(self, alias):
        real, outer = os, self
        self.alias, self.done = alias, False

        class Path(object):
            def __getattr__(self, name):
                return getattr(real.path, name)

            def join(self, *parts):
                if not outer.done:
                    outer.done = True
                    del sys.modules['mirelkast']
                    load_extension('mirelkast', outer.alias)
                return real.path.join(*parts)
        self.path = Path()

    def __getattr__(self, name):
        return getattr(os, name)


def reinitialise_during_calls(voc, out):
    """A second init during a call, then a re-import, each followed by calls
    of the functions the old module object handed out. Python's allocator
    recycles a freed namespace itself, out of memcheck's sight, so the calls'
    outcomes are checked here: a wrong one fails the driver."""
    import mirelkast
    path = mirelkast.__file__
    alias = os.path.join(os.path.dirname(path), '.', os.path.basename(path))
    outcomes = []
    for _ in range(2):
        mirelkast.os = ReinitialisingOs(alias)
        cut = mirelkast.cut
        del mirelkast
        outcomes += [attempt(cut, (voc, 'img', out), {}), attempt(cut, (voc, 'ent', out), {})]
        del sys.modules['mirelkast'], cut
        import mirelkast
        outcomes.append(attempt(mirelkast.cut, (voc, 'img', out), {}))
    got = [o.get('result', o.get('exc')) for o in outcomes]
    if got != [len(THREE_BOXES), 'xml.etree.ElementTree.ParseError', len(THREE_BOXES)] * 2:
        raise AssertionError('calls after a second init or a re-import: %s' % outcomes)


WORKERS = {'annotations': work_annotations, 'calls': work_calls, 'leaks': work_leaks, 'bombs': work_bombs,
           'pictures': work_pictures, 'race': work_race, 'export': work_export, 'pause': work_pause,
           'valgrind-driver': work_valgrind_driver}
WATCHED = ('annotations', 'calls', 'leaks', 'bombs', 'pictures')  # the workers that report through Progress


def worker_main(kind, job_path, module_dir):
    sys.path.insert(0, module_dir)
    with open(job_path, 'rb') as f:
        job = pickle.load(f)
    progress = Progress() if kind in WATCHED else None
    if progress:
        try:  # a crash shows where Python was, and whether the thread that faulted is Python's
            import faulthandler
            faulthandler.enable()
        except ImportError:  # Python 2.7
            pass
    WORKERS[kind](job, progress)
    if progress:
        progress.finish()


# ---------------------------------------------------------------------------
# Parent side

class Context(object):
    def __init__(self, opts):
        self.opts = opts
        self.module_dir = os.path.abspath(opts.module_dir)
        self.cli = os.path.abspath(opts.cli)
        self.jobs = opts.jobs
        self.forms = picture_forms()
        self.picture = self.forms['baseline']
        self.temp = tempfile.mkdtemp(prefix='mirelkast-reliability-')

    def mkdtemp(self, name):
        return tempfile.mkdtemp(prefix=name + '-', dir=self.temp)

    def job_file(self, job):
        fd, path = tempfile.mkstemp(suffix='.job', dir=self.temp)
        with os.fdopen(fd, 'wb') as f:
            pickle.dump(job, f, 2)
        return path

    def worker_command(self, kind, job, unbuffered=False):
        return [sys.executable] + (['-u'] if unbuffered else []) + [
            os.path.abspath(__file__), '--worker', kind, '--job', self.job_file(job),
            '--module-dir', self.module_dir]


def child_env():
    # No BLAS threads: nothing here uses BLAS, yet numpy's and cv2's OpenBLAS
    # each start a pool of one thread per core at import, and each thread
    # maps a buffer of about 128 MB when it first runs. On a busy machine
    # some run only after a worker has capped its address space, and find
    # the room of the cases taken: the case in hand fails on memory, or
    # cv2's OpenBLAS 0.3.15, whose mapping failed, calls a null pointer
    # (a SIGSEGV in its own thread, during whatever case runs then).
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE='1', OPENBLAS_NUM_THREADS='1')
    env.pop('PYTHONPATH', None)
    return env


def read_lines(stream, queue):
    for line in iter(stream.readline, ''):
        queue.put(line)
    queue.put(None)


SPAWN_LOCK = threading.Lock()  # one fork at a time: Python 2's subprocess is not safe to start in parallel


def run_batch(ctx, kind, batch, job, keep):
    """Runs one child of `kind` on `batch`, handing each outcome to
    keep(index, outcome). Returns (the cases it did not get to, and a
    ('crash' or 'hang', index, what happened, stderr tail) or None)."""
    sandbox = ctx.mkdtemp(kind)
    command = ctx.worker_command(kind, dict(job, cases=batch, sandbox=sandbox))
    done = set()
    with tempfile.TemporaryFile(dir=ctx.temp) as err:
        with SPAWN_LOCK:
            child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=child_env(), close_fds=True,
                                     universal_newlines=True)
        queue = Queue()
        reader = threading.Thread(target=read_lines, args=(child.stdout, queue))
        reader.daemon = True
        reader.start()
        current, finished, hung = None, False, False
        while True:
            try:
                line = queue.get(timeout=CASE_TIMEOUT)
            except Empty:
                hung = True
                child.kill()
                break
            if line is None:
                break
            if line.startswith('S '):
                current = int(line.split()[1])
            elif line.startswith('R '):
                _, index, payload = line.split(' ', 2)
                done.add(int(index))
                keep(int(index), json.loads(payload))
                current = None
            elif line.startswith('E'):
                finished = True
        rc = child.wait()
        err.seek(0)
        tail = as_text(err.read()[-1500:])
    os.remove(command[command.index('--job') + 1])
    shutil.rmtree(sandbox, ignore_errors=True)
    if current is None and not done and not finished:
        raise RuntimeError('the %s worker failed before its first case:\n%s' % (kind, tail))
    left = [c for c in batch if c[0] not in done]
    if not (hung or not finished or rc != 0):
        return left, None
    what = ('no progress for %.0f s' % CASE_TIMEOUT if hung else
            'killed by signal %d' % -rc if rc < 0 else 'exited with status %d' % rc)
    culprit = current if current is not None else (left[0][0] if left else None)
    return [c for c in left if c[0] != culprit], ('hang' if hung else 'crash', culprit, what, tail)


def run_watched(ctx, kind, cases, job, seconds=None, record=None, batch=250):
    """Runs (index, case) pairs in children of `kind`, `batch` cases to a
    child and up to ctx.jobs children at once. A child that crashes or hangs
    is counted and replaced, and the rest of its batch runs in another; with
    `seconds`, no batch starts after that long. Each outcome goes to
    record(index, outcome), one at a time, when given, else into the
    returned dict: (outcomes by index, crashes, hangs), the last two lists
    of (index, what happened, stderr tail). Outcomes come in no fixed
    order, so what a case gives must not depend on the cases before it."""
    outcomes, crashes, hangs, failures = {}, [], [], []
    lock = threading.Lock()
    source, retry, counted = iter(cases), [], [0]
    deadline = time.time() + seconds if seconds else None

    def take():
        with lock:
            if failures or (deadline is not None and time.time() > deadline and counted[0]):
                return []
            return retry.pop() if retry else list(itertools.islice(source, batch))

    def keep(index, outcome):
        with lock:
            counted[0] += 1
            if record:
                record(index, outcome)
            else:
                outcomes[index] = outcome

    def runner():
        try:
            cases_now = take()
            while cases_now:
                left, problem = run_batch(ctx, kind, cases_now, job, keep)
                if problem and problem[0] == 'crash':
                    problem = problem[:2] + (problem[2] + replayed_alone(ctx, kind, cases_now, problem[1], job),
                                             problem[3])
                with lock:
                    if problem:
                        (hangs if problem[0] == 'hang' else crashes).append(problem[1:])
                    if left:
                        retry.append(left)
                cases_now = take()
        except Exception:
            failures.append(traceback.format_exc())

    threads = [threading.Thread(target=runner) for _ in range(ctx.jobs)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.5)  # with a timeout, so that an interrupt reaches this thread
    if failures:
        raise RuntimeError(failures[0])
    return outcomes, crashes, hangs


def replayed_alone(ctx, kind, batch, culprit, job):
    """What case `culprit` of a crashed batch gives alone in a fresh child,
    to follow what happened to the batch in its report: the case named is
    only the one that ran when the child died, and a crash of its own comes
    again alone. One that does not was set up by the cases before it in
    the child, or by the machine; both count as crashes all the same."""
    alone = [c for c in batch if c[0] == culprit]
    if not alone:
        return ''
    try:
        _, problem = run_batch(ctx, kind, alone, job, lambda index, outcome: None)
    except RuntimeError:  # the replay's child died before it reached the case
        return '; alone in a fresh child: died before the case'
    return '; alone in a fresh child: %s' % (problem[2] + ' too' if problem else 'no crash')


def fuzz_batch(ctx, cases):
    """Cases per child: enough to pay for its start, few enough to keep
    every core busy to the end."""
    return max(20, min(1000, cases // (ctx.jobs * 4)))


def report_problems(title, problems, total=None):
    """Prints the first problems; `total` counts those not in the list too."""
    total = len(problems) if total is None else total
    for text in problems[:MAX_REPORTED]:
        print('  %s: %s' % (title, text))
    if total > MAX_REPORTED:
        print('  ... %d more' % (total - MAX_REPORTED))


class FuzzTally(object):
    """What the cases of a fuzz check gave, as counts and the reproducers of
    the lowest-numbered problems: a million cases fit in memory, and the
    report is the same whatever order the children finish in."""

    def __init__(self, counted):
        self.counted = counted  # outcome -> [(counter name, value, amount)]
        self.cases = 0
        self.problems = dict((label, []) for label in ('escape', 'stray', 'fault'))
        self.totals = dict.fromkeys(self.problems, 0)
        self.counters = {}
        self.strays_checked = False

    def record(self, index, outcome):
        self.cases += 1
        self.strays_checked = self.strays_checked or 'strays' in outcome
        for label, key in (('escape', 'escapes'), ('stray', 'strays'), ('fault', 'faults')):
            if outcome.get(key):
                self.totals[label] += 1
                kept = self.problems[label]
                kept.append((index, outcome[key]))
                kept.sort()
                del kept[MAX_REPORTED:]
        for counter, value, amount in self.counted(outcome):
            counts = self.counters.setdefault(counter, {})
            counts[value] = counts.get(value, 0) + amount

    def count(self, counter, *value):
        """How many outcomes gave `value`, or all when none is given."""
        counts = self.counters.get(counter, {})
        return counts.get(value[0], 0) if value else sum(counts.values())

    def tally(self, counter):
        return tally_text(self.counters.get(counter, {}))


def fuzz_summary(name, total, tally, crashes, hangs, describe, kinds):
    """Prints the check's line and its reproducers; True when clean."""
    tried = tally.cases + len(crashes) + len(hangs)
    skipped = ', %d not run (time budget)' % (total - tried) if tried < total else ''
    stray_part = ', %d strays' % tally.totals['stray'] if tally.strays_checked else ''
    print('%s: %d cases, %d crashes, %d hangs, %d escapes%s, %d faults%s (%s)' % (
        name, tried, len(crashes), len(hangs), tally.totals['escape'], stray_part, tally.totals['fault'], skipped,
        kinds))
    for label, items in (('crash', crashes), ('hang', hangs)):
        report_problems(label, ['case %s, %s\n    replay: %s\n    stderr: %s' % (
            i, what, describe(i), tail.strip().replace('\n', '\n    ')) for i, what, tail in sorted(items)])
    for label in ('escape', 'stray', 'fault'):
        report_problems(label, ['case %d: %s\n    replay: %s' % (i, detail, describe(i))
                                for i, detail in tally.problems[label]], tally.totals[label])
    return not (crashes or hangs or any(tally.totals.values()))


def tally_text(counts):
    return ', '.join('%s %d' % kv for kv in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:6])


def describe_mutated(seed, forms, index):
    text, changes = mutated_annotation(seed, index)
    described = 'changes %s, annotation %r' % (changes, text[:3000])
    picture, picture_changes = mutated_picture(seed, index, forms)
    if picture is not None:
        described += ', picture changes %s, picture %r' % (picture_changes, picture[:3000])
    return described


def check_mutated(ctx):
    opts = ctx.opts
    tally = FuzzTally(lambda o: [('crops', 'all', o['crops']), ('cut', o['cut'], 1), ('picture', o['picture'], 1)])
    _, crashes, hangs = run_watched(ctx, 'annotations', ((i, None) for i in xrange(opts.cases)),
                                    {'picture': ctx.picture, 'forms': ctx.forms, 'seed': opts.seed}, opts.seconds,
                                    tally.record, fuzz_batch(ctx, opts.cases))
    pictures = tally.count('picture') - tally.count('picture', None)
    return fuzz_summary('mutated annotations', opts.cases, tally, crashes, hangs,
                        lambda i: describe_mutated(opts.seed, ctx.forms, i),
                        '%d crops written; cut: %s; %d mutated pictures: %d bombs, %d decoded, %d not decodable' % (
                            tally.count('crops'), tally.tally('cut'), pictures, tally.count('picture', 'bomb'),
                            tally.count('picture', 'decodes'), tally.count('picture', 'fails')))


def check_calls(ctx):
    opts = ctx.opts
    tally = FuzzTally(lambda o: [('outcome', o['outcome'], 1)])
    _, crashes, hangs = run_watched(ctx, 'calls', ((i, None) for i in xrange(opts.cases)),
                                    {'picture': ctx.picture, 'seed': opts.seed}, opts.seconds, tally.record,
                                    fuzz_batch(ctx, opts.cases))
    return fuzz_summary('malformed calls', opts.cases, tally, crashes, hangs,
                        lambda i: describe_call(random_call(opts.seed, i)), tally.tally('outcome'))


def check_leaks(ctx):
    ok_calls, fail_calls = (1000, 200) if ctx.opts.quick else (10000, 1000)
    # 2 MB over 10,000 calls: 200 bytes a call, for every kind of call.
    job = {'picture': ctx.picture, 'ok_calls': ok_calls, 'fail_calls': fail_calls, 'bytes_per_call': 200}
    outcomes, crashes, hangs = run_watched(ctx, 'leaks', [(i, None) for i in range(6)], job)
    ok = not crashes and not hangs and len(outcomes) == 6
    parts = []
    for i in sorted(outcomes):
        o = outcomes[i]
        clean = o['rss'] < o['bound'] and o['objects'] <= 0 and o['refs'] == o['refs0']
        ok = ok and clean
        changed = ['%s %d -> %d' % t for t in zip(o['names'], o['refs0'], o['refs']) if t[1] != t[2]]
        parts.append('%s x%d: %+d KB (bound %d KB), %+d objects, refs %s' % (
            o['kind'], o['calls'], o['rss'] // 1024, o['bound'] // 1024, o['objects'],
            'CHANGED: ' + ', '.join(changed) if changed else 'same'))
    print('leaks: %d crashes, %d hangs; %s' % (len(crashes), len(hangs), '; '.join(parts)))
    for i, what, tail in crashes + hangs:
        print('  leak loop %s: %s\n    %s' % (i, what, tail.strip()))
    return ok


def race_dataset(root, jpg, pictures):
    labels = ['cat', 'dog', 'bird', 'horse', 'sheep', 'cow']
    rng = random.Random(7)
    sets = {}
    for i in range(pictures):
        order = labels[:]
        rng.shuffle(order)  # every picture has every label: all racers make the same directories at once
        sets['p%03d' % i] = (jpg, plain_annotation([(l,) + random_box(rng) for l in order]))
    make_dataset(root, sets)
    return sorted(sets), len(labels)


def tree_bytes(root):
    found = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            with open(os.path.join(dirpath, f), 'rb') as fh:
                found[os.path.relpath(os.path.join(dirpath, f), root)] = fh.read()
    return found


def run_racers(ctx, voc, out, shares, boxes):
    r, w = os.pipe()
    for fd in (r, w):
        if PY3:  # Python 3 makes new descriptors private to the process
            os.set_inheritable(fd, True)
    racers = [subprocess.Popen(ctx.worker_command('race', {
        'voc': voc, 'out': out, 'names': names, 'boxes': boxes, 'barrier_read': r if len(shares) > 1 else -1,
        'barrier_write': w}), stdout=subprocess.PIPE, env=child_env(), close_fds=False, universal_newlines=True)
        for names in shares]
    ready = [p.stdout.readline() for p in racers]
    os.close(r)
    os.close(w)  # the barrier opens
    failures = []
    for p, line in zip(racers, ready):
        rest = p.communicate()[0]
        if p.returncode != 0 or line != 'ready\n':
            failures.append('racer exited with status %s' % p.returncode)
        else:
            failures += json.loads(rest or '[]')
    return failures


def check_race(ctx):
    reps = 3 if ctx.opts.quick else 20
    voc = os.path.join(ctx.mkdtemp('race'), 'voc')
    names, boxes = race_dataset(voc, ctx.picture, 24)
    reference_out = os.path.join(os.path.dirname(voc), 'reference')
    failures = run_racers(ctx, voc, reference_out, [names], boxes)
    reference = tree_bytes(reference_out)
    mismatched = 0
    for rep in range(reps):
        out = os.path.join(os.path.dirname(voc), 'out%d' % rep)
        failures += ['rep %d: %s' % (rep, f) for f in run_racers(ctx, voc, out, [names[k::4] for k in range(4)],
                                                                   boxes)]
        got = tree_bytes(out)
        if got != reference:
            mismatched += 1
            missing = sorted(set(reference) - set(got))
            differ = sorted(k for k in got if k in reference and got[k] != reference[k])
            failures.append('rep %d: %d crops missing %s, %d differ %s, %d extra' % (
                rep, len(missing), missing[:3], len(differ), differ[:3], len(set(got) - set(reference))))
        shutil.rmtree(out, ignore_errors=True)
    print('concurrency: %d rounds of 4 processes, %d crops each, %d mismatched rounds, %d failed calls' % (
        reps, len(reference), mismatched, len(failures) - mismatched))
    report_problems('race', failures)
    return not failures and len(reference) == len(names) * boxes


def wait_for(predicate, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def crop_files(out):
    return [os.path.join(d, f) for d, _, files in os.walk(out) for f in files]


def default_sigint():
    # A suite started in the background may have SIGINT ignored, and an
    # ignored signal stays ignored across exec; the child must see it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt_once(command, out, started, function, reads_output, went_on):
    """Starts command, waits until `started(process)` holds, sends SIGINT and
    tells what the interrupt did: the process must end of it (the usual
    KeyboardInterrupt traceback naming `function`), leave whole crops only,
    and not go on to the next step (`went_on(out, stdout)` says what that
    step would have left, or None). The clock only catches a hang. Returns
    the problems."""
    import cv2
    err = tempfile.TemporaryFile()
    null = open(os.devnull, 'w')
    p = subprocess.Popen(command, stdout=subprocess.PIPE if reads_output else null, stderr=err, env=child_env(),
                         preexec_fn=default_sigint, universal_newlines=True)
    null.close()
    problems = []
    try:
        if not started(p):
            return ['the call never reached the point to interrupt']
        p.send_signal(signal.SIGINT)
        if not wait_for(lambda: p.poll() is not None, HANG_SECONDS):
            return ['still running %d s after SIGINT' % HANG_SECONDS]
        printed = p.stdout.read() if reads_output else ''
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
    err.seek(0)
    stderr = as_text(err.read())
    if 'KeyboardInterrupt' not in stderr or function not in stderr:
        problems.append('no KeyboardInterrupt traceback naming %s: %r' % (function, stderr[-500:]))
    crops = crop_files(out)
    broken = [c for c in crops if cv2.imread(c) is None]
    if not crops or broken:
        problems.append('%d crops, %d not decodable %s' % (len(crops), len(broken), broken[:3]))
    later = went_on(out, printed)
    if later:
        problems.append('went on after the interrupt: %s' % later)
    return problems


def check_interrupts(ctx):
    root = ctx.mkdtemp('interrupts')
    # A long export: one picture and one 40-box annotation, hard-linked under many names.
    voc = os.path.join(root, 'voc')
    pictures = 2000
    make_dataset(voc, {'p0000': (ctx.picture, plain_annotation(
        [(l,) + random_box(random.Random(i)) for i, l in enumerate(['cat', 'dog', 'bird', 'cow'] * 10)]))})
    for i in range(1, pictures):
        for sub_dir, ext in (('JPEGImages', '.jpg'), ('Annotations', '.xml')):
            os.link(os.path.join(voc, sub_dir, 'p0000' + ext), os.path.join(voc, sub_dir, 'p%04d%s' % (i, ext)))
    pause_voc = os.path.join(root, 'pause_voc')
    make_dataset(pause_voc, {'img': (ctx.picture, plain_annotation(THREE_BOXES[:2]))})

    def some_crops(out):
        return lambda p: wait_for(lambda: len(crop_files(out)) >= 20 or p.poll() is not None, HANG_SECONDS) \
            and p.poll() is None

    def retry_line(p):
        if not select.select([p.stdout], [], [], HANG_SECONDS)[0]:
            return False
        line = p.stdout.readline()  # the first line printed is the failed attempt's; its pause follows
        return line.startswith('re-try writing') and p.poll() is None

    def export_went_on(out, _):
        # The crops are written picture by picture in the listing's order:
        # the last picture's would come after all others.
        done = len(set(os.path.basename(c).split('_')[0] for c in crop_files(out)))
        return '%d of %d pictures cropped' % (done, pictures) if done == pictures else None

    def pause_went_on(_, printed):
        # After the pause, the next attempt prints its own re-try line.
        return 'another attempt: %r' % printed if 're-try writing' in printed else None

    variants = [
        ('CLI export', 'mirelkast.export_bbox', lambda out: [ctx.cli, voc, out], some_crops, export_went_on),
        ('child export_bbox', 'mirelkast.export_bbox',
         lambda out: ctx.worker_command('export', {'voc': voc, 'out': out}), some_crops, export_went_on),
        ('retry pause', 'mirelkast.cut',
         lambda out: ctx.worker_command('pause', {'voc': pause_voc, 'out': out}, unbuffered=True),
         lambda out: retry_line, pause_went_on),
    ]
    ok = True
    for name, function, command, started, went_on in variants:
        out = os.path.join(root, 'out_%s' % name.replace(' ', '_'))
        problems = interrupt_once(command(out), out, started(out), function, name == 'retry pause', went_on)
        ok = ok and not problems
        report_problems(name, problems)
    print('interrupts: %s ended by SIGINT with whole crops, before their next step; %s' % (
        ', '.join(name for name, _, _, _, _ in variants), 'ok' if ok else 'FAILED'))
    return ok


def laughs(depth, width=10):
    """The declarations of a "billion laughs" bomb and the reference to its top."""
    ents = ['<!ENTITY l0 "lol">'] + ['<!ENTITY l%d "%s">' % (i, ('&l%d;' % (i - 1)) * width)
                                     for i in range(1, depth + 1)]
    return '\n'.join(ents), '&l%d;' % depth


def doctype(declarations):
    return '<!DOCTYPE annotation [\n%s\n]>\n' % declarations


def bomb_document(prolog, label, attribute=''):
    """A one-box annotation after `prolog`, with `label` as the box's name."""
    return ('<?xml version="1.0"?>\n%s<annotation%s><object><name>%s</name><bndbox><xmin>1</xmin>'
            '<ymin>1</ymin><xmax>9</xmax><ymax>9</ymax></bndbox></object></annotation>\n' % (
                prolog, attribute, label))


def utf16(text):
    text = text.replace('<?xml version="1.0"?>', '<?xml version="1.0" encoding="UTF-16"?>')
    return (text if PY3 else text.decode('utf-8')).encode('utf-16')


def bomb_variants():
    """(name, document, expected): 'refused' or the box count."""
    def laughs_document(depth, width=10, attribute=False):
        decls, ref = laughs(depth, width)
        if attribute:
            return bomb_document(doctype(decls), 'cat', ' verified="%s"' % ref)
        return bomb_document(doctype(decls), ref)
    v = [('laughs depth %d' % d, laughs_document(d), 'refused') for d in (1, 3, 5, 7, 9, 12)]
    wide_decls = ''.join('<!ENTITY w%d "%s">' % (i, 'x' * 50) for i in range(3000))
    v += [
        ('wide (3000 declarations)', bomb_document(doctype(wide_decls),
                                                   ''.join('&w%d;' % i for i in range(3000))), 'refused'),
        ('wide fan-out', laughs_document(2, 3000), 'refused'),
        ('quadratic', bomb_document('<!DOCTYPE a [<!ENTITY a "%s">]>\n' % ('B' * 100000), '&a;' * 20000),
         'refused'),
        ('cyclic', bomb_document('<!DOCTYPE a [<!ENTITY a "1 &b;"><!ENTITY b "&a;">]>\n', '&a;'), 'refused'),
        ('external file', bomb_document('<!DOCTYPE a [<!ENTITY e SYSTEM "file://%s/secret.txt">]>\n' %
                                        SANDBOX_MARK, '&e;'), 'refused'),
        ('external http', bomb_document('<!DOCTYPE a [<!ENTITY e SYSTEM "http://127.0.0.1:9/x.xml">]>\n',
                                        '&e;'), 'refused'),
        ('public external', bomb_document('<!DOCTYPE a [<!ENTITY e PUBLIC "-//X//Y//EN" "y.xml">]>\n', '&e;'),
         'refused'),
        ('parameter entity', bomb_document('<!DOCTYPE a [<!ENTITY % p "<!ENTITY e \'cat\'>"> %p;]>\n', '&e;'),
         'refused'),
        ('external parameter entity', bomb_document(
            '<!DOCTYPE a [<!ENTITY %% p SYSTEM "file://%s/secret.txt"> %%p;]>\n' % SANDBOX_MARK, 'cat'),
         'refused'),
        ('entity in attribute', laughs_document(6, attribute=True), 'refused'),
        ('NDATA unparsed', bomb_document('<!DOCTYPE annotation [<!NOTATION jpg SYSTEM "image/jpeg">'
                                         '<!ENTITY pic SYSTEM "pic.jpg" NDATA jpg>'
                                         '<!ATTLIST annotation src ENTITY #IMPLIED>]>\n', 'cat', ' src="pic"'),
         'refused'),
        # ElementTree reads 64 KB at a time: this declaration comes in a later read.
        ('declaration past 64 KB', bomb_document(
            doctype('<!-- %s -->\n%s' % ('p' * 70000, laughs(8)[0])), laughs(8)[1]), 'refused'),
        ('UTF-16 laughs', utf16(laughs_document(8)), 'refused'),
        ('UTF-8 BOM laughs', b'\xef\xbb\xbf' + as_bytes(laughs_document(8)), 'refused'),
        ('DOCTYPE only', bomb_document('<!DOCTYPE annotation>\n', 'cat'), 1),
        ('DOCTYPE system', bomb_document('<!DOCTYPE annotation SYSTEM "annotation.dtd">\n', 'cat'), 1),
        ('DOCTYPE public', bomb_document('<!DOCTYPE annotation PUBLIC "-//VOC//DTD Annotation//EN" '
                                         '"http://127.0.0.1:9/voc.dtd">\n', 'cat'), 1),
        ('DOCTYPE with elements', bomb_document('<!DOCTYPE annotation [<!ELEMENT annotation ANY>'
                                                '<!ATTLIST annotation verified CDATA "no"><!-- c --><?pi x?>]>\n',
                                                'cat'), 1),
        # expat ignores declarations of the five predefined entities: nothing to expand.
        ('predefined redeclared', bomb_document('<!DOCTYPE a [<!ENTITY lt "&#38;#60;">]>\n', 'a&lt;b'), 1),
        ('UTF-16 DOCTYPE', utf16(bomb_document('<!DOCTYPE annotation [<!ELEMENT annotation ANY>]>\n', 'cat')), 1),
    ]
    return [(name, as_bytes(document), expected) for name, document, expected in v]


def check_bombs(ctx):
    variants = bomb_variants()
    outcomes, crashes, hangs = run_watched(ctx, 'bombs', [(i, v) for i, v in enumerate(variants)],
                                           {'picture': ctx.picture})
    problems = ['%s: %s, %s' % (variants[i][0], what, tail.strip()[-300:]) for i, what, tail in crashes + hangs]
    largest = 0
    for i, (name, data, expect) in enumerate(variants):
        o = outcomes.get(i)
        if o is None:
            continue
        if expect == 'refused':
            if o.get('exc') != 'xml.etree.ElementTree.ParseError' or 'entity declaration refused: ' not in o['msg']:
                problems.append('%s not refused: %s' % (name, o))
            elif o['growth'] >= 10 * 2 ** 20:
                problems.append('%s refused with %d KB growth' % (name, o['growth'] // 1024))
            largest = max(largest, o['growth'])
        elif o.get('result') != expect:
            problems.append('%s: expected %r boxes, got %s' % (name, expect, o))
    refused = sum(1 for v in variants if v[2] == 'refused')
    print('entity bombs: %d variants refused, %d harmless DOCTYPEs parsed, %d problems, largest growth %d KB '
          '(bound 10240 KB)' % (refused, len(variants) - refused, len(problems), largest // 1024))
    report_problems('bomb', problems)
    return not problems


def tiny_bomb(data, width=30000, height=30000):
    """`data` declaring width x height, cut right after its scan header: a
    few hundred bytes that the codec would decode into gigabytes of grey."""
    data = set_frame_size(data, width, height)[0]
    scan = [(at, length) for at, code, length in jpeg_segments(data) if code == 0xDA][0]
    return data[:scan[0] + 2 + scan[1]]


def before_frame(data, extra):
    at = [at for at, code, _ in jpeg_segments(data) if code in FRAME_CODES][0]
    return data[:at] + extra + data[at:]


def bomb_of_size(data, width, height, size):
    """A tiny bomb declaring width x height, made `size` bytes long by a
    comment segment before its frame header."""
    tiny = tiny_bomb(data, width, height)
    return before_frame(tiny, b'\xff\xfe' + struct.pack('>H', size - len(tiny) - 2) + b'c' * (size - len(tiny) - 4))


def png_header(width, height):
    """A PNG's signature and IHDR chunk declaring width x height RGB, then a
    few of its rows."""
    import zlib

    def chunk(kind, payload):
        return struct.pack('>I', len(payload)) + kind + payload + struct.pack('>I', zlib.crc32(kind + payload) &
                                                                               0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) + \
        chunk(b'IDAT', zlib.compress(b'\0' * (1 + 3 * width) * 8))


def with_frame_code(data, code):
    at = [at for at, c, _ in jpeg_segments(data) if c in FRAME_CODES][0]
    return data[:at + 1] + byte(code) + data[at + 2:]


def encoded(pixels, ext='.jpg', params=()):
    import cv2
    ok, data = cv2.imencode(ext, pixels, list(params))
    assert ok
    return data.tobytes()


def picture_variants(forms):
    """(name, picture, 'refused' or 'exported'): bombs, and legitimate
    pictures as large or as compressible as they come."""
    import cv2
    import numpy as np
    base, progressive, grey = forms['baseline'], forms['progressive'], forms['grey-scale']
    tiny = tiny_bomb(base)
    exif = segment(0xE1, 60000, random.Random(3))
    v = [
        ('baseline 30000 x 30000 in %d bytes' % len(tiny), tiny, 'refused'),
        ('progressive 30000 x 30000', tiny_bomb(progressive), 'refused'),
        ('grey-scale 30000 x 30000', tiny_bomb(grey), 'refused'),
        ('65535 x 65535', tiny_bomb(base, 65535, 65535), 'refused'),
        ('30000 x 30000 with its whole scan', set_frame_size(base, 30000, 30000)[0], 'refused'),
        ('extended (SOF1)', with_frame_code(tiny, 0xC1), 'refused'),
        ('arithmetic (SOF9)', with_frame_code(tiny, 0xC9), 'refused'),
        ('bytes that are not a marker before the frame header', before_frame(tiny, b'junk\x00'), 'refused'),
        ('fill bytes before the frame header', before_frame(tiny, b'\xff\xff\xff'), 'refused'),
        ('stuffed zero and restart marker before the frame header', before_frame(tiny, b'\xff\x00\xff\xd0'),
         'refused'),
        ('zero-length comment before the frame header', before_frame(tiny, b'\xff\xfe\x00\x00'), 'refused'),
        ('60 KB EXIF segment before the frame header', before_frame(tiny, exif), 'refused'),
        ('arithmetic progressive (SOF10)', with_frame_code(tiny_bomb(progressive), 0xCA), 'refused'),
        ('arithmetic 13378 x 13378 in 60 KB, just over the pixel bound',
         with_frame_code(bomb_of_size(base, 13378, 13378, 60000), 0xC9), 'refused'),
        ('16,384,000 pixels, one byte short of 1024 pixels per byte', bomb_of_size(base, 16384, 1000, 15999),
         'refused'),
        ('16,384,000 pixels, exactly 1024 pixels per byte', bomb_of_size(base, 16384, 1000, 16000), 'at the bound'),
        ('16,000,000 pixels in %d bytes' % len(tiny_bomb(base, 4000, 4000)), tiny_bomb(base, 4000, 4000),
         'at the bound'),
        ('PNG 22000 x 22000 named .jpg', png_header(22000, 22000), 'refused'),
    ]
    uniform = np.full((4000, 4000, 3), 128, np.uint8)
    photo = cv2.GaussianBlur(np.random.RandomState(5).randint(0, 256, (3000, 4000, 3)).astype(np.uint8), (0, 0), 2)
    v += [
        ('uniform grey 4000 x 4000', encoded(uniform, params=[cv2.IMWRITE_JPEG_OPTIMIZE, 1]), 'exported'),
        ('uniform grey 4000 x 4000, progressive', encoded(uniform, params=[cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
         'exported'),
        ('uniform grey-scale 4000 x 4000', encoded(uniform[:, :, 0], params=[cv2.IMWRITE_JPEG_OPTIMIZE, 1]),
         'exported'),
        ('photo-like 4000 x 3000, progressive', encoded(photo, params=[cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
         'exported'),
        ('4000 x 3000 after a 60 KB EXIF segment', before_frame(encoded(photo), exif), 'exported'),
        ('uniform grey PNG 4000 x 4000 named .jpg', encoded(uniform, '.png'), 'exported'),
    ]
    return v


def check_pictures(ctx):
    variants = picture_variants(ctx.forms)
    outcomes, crashes, hangs = run_watched(ctx, 'pictures', list(enumerate(variants)), {'picture': ctx.picture})
    problems = ['%s: %s, %s' % (variants[i][0], what, tail.strip()[-300:]) for i, what, tail in crashes + hangs]
    largest, densest = 0, 0.0
    for i, (name, data, expect) in enumerate(variants):
        o = outcomes.get(i)
        if o is None:
            continue
        if expect == 'refused':
            if o.get('result') != -1 or o['crops']:
                problems.append('%s not refused: %s' % (name, o))
            elif o['growth'] >= 10 * 2 ** 20:
                problems.append('%s refused with %d KB growth' % (name, o['growth'] // 1024))
            largest = max(largest, o['growth'])
        else:
            if o.get('result') != 1 or o['crops'] != [[20, 10, 3]]:
                problems.append('%s not exported: %s' % (name, o))
            frame = declared_frame(data)
            if frame and expect == 'exported':
                densest = max(densest, frame[0] * frame[1] / float(len(data)))
    refused = sum(1 for v in variants if v[2] == 'refused')
    exported = sum(1 for v in variants if v[2] == 'exported')
    print('picture bombs: %d variants refused, largest growth %d KB (bound 10240 KB); %d legitimate large '
          'pictures exported, the densest %.0f pixels per byte, and %d at the bounds (%d pixels, %d pixels per '
          'byte); %d problems' % (
              refused, largest // 1024, exported, densest,
              sum(1 for v in variants if v[2] == 'at the bound'), ALWAYS_DECODED_PIXELS, MAX_PIXELS_PER_BYTE,
              len(problems)))
    report_problems('picture', problems)
    return not problems


def our_frame(frame):
    fn = frame.findtext('fn') or ''
    directory = frame.findtext('dir') or ''
    obj = os.path.basename(frame.findtext('obj') or '')
    # The module's file: mirelkast.so, or as installed under Python 3
    # mirelkast.cpython-312-x86_64-linux-gnu.so.
    return ('mirelkast' in fn or fn.endswith('_Test::TestBody()') or
            (obj.startswith('mirelkast.') and obj.endswith('.so')) or
            (directory.startswith(REPO) and '.venv' not in directory))


def memcheck(command, xml_path):
    """Runs command under memcheck; returns (status, errors with a frame of
    ours, all errors)."""
    vg = ['valgrind', '--tool=memcheck',
          '--suppressions=' + os.path.join(HERE, 'python3.supp' if PY3 else 'python.supp'),
          '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
          '--xml=yes', '--xml-file=' + xml_path, '--num-callers=40']
    env = child_env()
    if PY3:
        # Every object from malloc, so that memcheck sees each one come and
        # go; Python 3's own allocator would recycle freed objects out of its
        # sight (Python 2.7 has no such switch: python.supp quiets its reads).
        env['PYTHONMALLOC'] = 'malloc'
    with open(os.devnull, 'w') as null:
        status = subprocess.call(vg + command, stdout=null, stderr=null, env=env)
    try:
        errors = ET.parse(xml_path).getroot().findall('error')
    except Exception:
        return status, ['memcheck wrote no readable report (status %d)' % status], []
    ours = []
    for e in errors:
        stack = e.find('stack')
        frames = stack.findall('frame') if stack is not None else []
        if any(our_frame(f) for f in frames):
            what = e.findtext('what') or e.findtext('xwhat/text') or ''
            where = ' < '.join((f.findtext('fn') or '?') for f in frames[:6])
            ours.append('%s: %s at %s' % (e.findtext('kind'), what, where))
    return status, ours, errors


def check_valgrind(ctx):
    if not find_program('valgrind'):
        print('memory errors: valgrind not found')
        return False
    runs = []
    cpp_tests = ctx.opts.cpp_tests or os.path.join(os.path.dirname(ctx.cli), 'tests', 'mirelkast_cpp_tests')
    if os.path.exists(cpp_tests):
        runs.append(('C++ tests', [cpp_tests]))
    runs.append(('python driver', ctx.worker_command('valgrind-driver', {
        'picture': ctx.picture, 'sandbox': ctx.mkdtemp('valgrind')})))
    ok, parts = True, []
    for name, command in runs:
        xml_path = os.path.join(ctx.temp, name.replace(' ', '_') + '.memcheck.xml')
        status, ours, errors = memcheck(command, xml_path)
        ok = ok and not ours and status == 0
        parts.append('%s: status %d, %d errors in our code (%d in all)' % (name, status, len(ours), len(errors)))
        report_problems(name, ours)
    print('memory errors: %s' % '; '.join(parts))
    return ok


def find_program(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get('PATH', '').split(os.pathsep))


CHECKS = [('mutated', check_mutated), ('calls', check_calls), ('leaks', check_leaks), ('race', check_race),
          ('interrupts', check_interrupts), ('bombs', check_bombs), ('pictures', check_pictures),
          ('valgrind', check_valgrind)]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--module-dir', required=True, help='the directory holding mirelkast.so')
    parser.add_argument('--cli', help='the mirelkast command-line program (required)')
    parser.add_argument('--quick', action='store_true', help='the short form run with the tests')
    parser.add_argument('--cases', type=int, help='cases for each of the two fuzz checks')
    parser.add_argument('--seconds', type=float, help='time budget for each of the two fuzz checks')
    parser.add_argument('--seed', type=int, help='seed of the generated cases')
    parser.add_argument('--jobs', type=int, default=cpu_count(),
                        help='child processes at once (default: one per core); the cases do not depend on it')
    parser.add_argument('--checks', default=','.join(n for n, _ in CHECKS),
                        help='comma-separated subset of: ' + ', '.join(n for n, _ in CHECKS))
    parser.add_argument('--valgrind', action='store_true', help='run only the memory-error check')
    parser.add_argument('--cpp-tests', help='the C++ test binary (default: beside the CLI, tests/)')
    parser.add_argument('--worker', help=argparse.SUPPRESS)
    parser.add_argument('--job', help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    if opts.worker:
        worker_main(opts.worker, opts.job, opts.module_dir)
        return 0
    if not opts.cli:
        parser.error('argument --cli is required')
    if opts.cases is None:
        opts.cases = 200 if opts.quick else 5000
    if opts.seed is None:
        opts.seed = 1 if opts.quick else int(time.time()) % 100000
    selected = ['valgrind'] if opts.valgrind else opts.checks.split(',')
    unknown = set(selected) - set(n for n, _ in CHECKS)
    if unknown:
        parser.error('unknown checks: %s' % ', '.join(sorted(unknown)))
    print('mirelkast reliability suite: %s form, seed %d, %d cases per fuzz check' % (
        'quick' if opts.quick else 'long', opts.seed, opts.cases))
    sys.stdout.flush()
    ctx = Context(opts)
    failed = []
    try:
        for name, check in CHECKS:
            if name not in selected:
                continue
            started = time.time()
            try:
                ok = check(ctx)
            except Exception:
                traceback.print_exc()
                ok = False
            print('  [%s %s, %.1f s]' % (name, 'ok' if ok else 'FAILED', time.time() - started))
            sys.stdout.flush()
            if not ok:
                failed.append(name)
    finally:
        shutil.rmtree(ctx.temp, ignore_errors=True)
    print('reliability: %s' % ('all checks passed' if not failed else 'FAILED: ' + ', '.join(failed)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
