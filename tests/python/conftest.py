"""Fixtures for the module's tests: small VOC datasets made in temporary
folders, with pictures whose pixels encode their own position. The tests run
under Python 2.7 and Python 3 alike, each against its own build."""
import os
import shutil
import sys
import tempfile

# No BLAS thread pool (numpy's OpenBLAS, and OpenCV 5's own) spinning beside
# the tests, nor beside the programs they start: nothing calls BLAS. Set
# before numpy is first imported, and kept when the user set it.
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import cv2
import numpy as np
import pytest

import mirelkast

# The export program's package, importable as pip installs it; the program
# itself runs the copy compiled into it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, 'cli'))

PY3 = sys.version_info[0] >= 3

# The record mirelkast-export keeps in the output root.
RECORD_NAME = '.mirelkast-export-record'


def pytest_addoption(parser):
    parser.addoption('--group', help="only the tests marked group(GROUP): a test file that names its GROUPS is "
                                     "run as a ctest entry per group")


def pytest_configure(config):
    config.addinivalue_line('markers', 'group(name): the group, of its file\'s GROUPS, whose ctest entry runs it')


def pytest_collection_modifyitems(config, items):
    """In a file that names its GROUPS, every test must be marked with one of
    them, or no ctest entry would ever run it: such a test fails the run,
    named. With --group, the others are deselected."""
    wanted = config.getoption('--group')
    unmarked, chosen, passed_over = [], [], []
    for item in items:
        groups = getattr(item.module, 'GROUPS', None)
        if groups is None:
            chosen.append(item)
            continue
        marker = item.get_closest_marker('group')
        if marker is None or not marker.args or marker.args[0] not in groups:
            unmarked.append(item.nodeid)
        elif wanted is None or marker.args[0] == wanted:
            chosen.append(item)
        else:
            passed_over.append(item)
    if unmarked:
        raise pytest.UsageError('marked with none of its file\'s GROUPS, so no ctest entry runs it (add '
                                '@pytest.mark.group(NAME)): ' + ', '.join(unmarked))
    if passed_over:
        config.hook.pytest_deselected(items=passed_over)
        items[:] = chosen


def python2_only(why):
    """Marks a test of what only Python 2 has; `why` says what Python 3 does instead."""
    return pytest.mark.skipif(PY3, reason='Python 2 only: ' + why)


def position_picture(rows, cols):
    """Smooth gradients: a crop's content shows where it was cut from."""
    y, x = np.mgrid[0:rows, 0:cols]
    return np.dstack([y * 2 % 256, x * 2 % 256, (x + y) % 256]).astype(np.uint8)


def obj(label, box, extra=''):
    """One <object>; box is (xmin, ymin, xmax, ymax) as texts or numbers, or
    None for an object without <bndbox>; label None leaves out <name>."""
    name = '' if label is None else '<name>%s</name>' % label
    if box is None:
        return '<object>%s%s</object>' % (name, extra)
    coords = ''.join('<%s>%s</%s>' % (tag, value, tag)
                     for tag, value in zip(('xmin', 'ymin', 'xmax', 'ymax'), box))
    return '<object>%s<pose>Unspecified</pose><truncated>0</truncated>' \
           '<bndbox>%s</bndbox>%s</object>' % (name, coords, extra)


def annotation(*objects):
    return '<?xml version="1.0"?>\n<annotation><folder>JPEGImages</folder>' \
           '<size><width>0</width><height>0</height><depth>3</depth></size>%s</annotation>\n' \
           % ''.join(objects)


class Dataset(object):
    """A VOC dataset under a temporary root, with its output root beside."""

    def __init__(self, root):
        self.root = os.path.join(root, 'voc')
        self.out = os.path.join(root, 'out')
        self.images = os.path.join(self.root, 'JPEGImages')
        self.annotations = os.path.join(self.root, 'Annotations')
        os.makedirs(self.images)
        os.makedirs(self.annotations)

    def picture(self, name, rows=60, cols=100, lossless=True):
        """Writes JPEGImages/<name>.jpg. Lossless pictures are PNG data under
        the .jpg name (the reader goes by content), so crops can be compared
        with the exact pixels; returns the pixels."""
        pixels = position_picture(rows, cols)
        path = os.path.join(self.images, name + '.jpg')
        ok, data = cv2.imencode('.png' if lossless else '.jpg', pixels)
        assert ok
        with open(path, 'wb') as f:
            f.write(data.tobytes())
        return pixels

    def annotate(self, name, *objects):
        self.write_annotation(name, annotation(*objects))

    def write_annotation(self, name, text):
        """Writes Annotations/<name>.xml: bytes as they are, a text in UTF-8."""
        if not isinstance(text, bytes):
            text = text.encode('utf-8')
        with open(os.path.join(self.annotations, name + '.xml'), 'wb') as f:
            f.write(text)

    def cut(self, name):
        return mirelkast.cut(self.root, name, self.out)

    def written(self, top=None):
        """Every file under the output root (or `top`), relative, sorted; but
        the record mirelkast-export keeps beside its crops (for --resume)."""
        top = top or self.out
        found = []
        for dirpath, _, files in os.walk(top):
            found += [os.path.relpath(os.path.join(dirpath, f), top) for f in files]
        return sorted(f for f in found if f != RECORD_NAME)

    def crop(self, relative):
        return cv2.imread(os.path.join(self.out, relative))


@pytest.fixture
def tmp_root():
    root = tempfile.mkdtemp(prefix='mirelkast-test-')
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def ds(tmp_root):
    return Dataset(tmp_root)


@pytest.fixture
def short_argv(monkeypatch):
    """export_bbox takes its output root from sys.argv[2] when the process has
    one; pytest's own command line has several items."""
    monkeypatch.setattr(sys, 'argv', ['prog'])


def peak_memory_kb():
    """The process's peak resident memory so far, in KB; 0 where the system
    does not tell (Windows has no resource module)."""
    try:
        import resource
    except ImportError:
        return 0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class Recorder(object):
    """Stands in for a host module: records calls to the names it wraps and
    passes everything else to the real module."""

    def __init__(self, real, **overrides):
        self._real = real
        self.calls = []
        for name, fake in overrides.items():
            setattr(self, name, self._recording(name, fake))

    def _recording(self, name, fake):
        def call(*args):
            self.calls.append((name,) + args)
            return fake(*args)
        return call

    def __getattr__(self, name):
        return getattr(self._real, name)

    def count(self, name):
        return sum(1 for c in self.calls if c[0] == name)


@pytest.fixture
def mixed(ds):
    """Several labels, a picture without annotation, one that does not
    decode, a refused label, one without boxes and an entry that is no
    picture, which the numbering counts."""
    for name, objects in [
            ('street', [obj('car', (5, 5, 60, 40)), obj('person', (50, 10, 90, 55)), obj('car', (0, 0, 30, 30))]),
            ('park', [obj('dog', (10, 10, 70, 50))]),
            ('refused', [obj('..', (0, 0, 20, 20)), obj('bird', (20, 20, 60, 50))]),
            ('empty', []),
            ('kitchen', [obj('bottle', (1, 1, 11, 41)), obj('chair', (30, 5, 95, 58))]),
            ('yard', [obj('dog', (0, 0, 100, 60)), obj('cat', (40, 20, 45, 25))])]:
        ds.picture(name, lossless=False)
        ds.annotate(name, *objects)
    ds.picture('unannotated', lossless=False)
    with open(os.path.join(ds.images, 'broken.jpg'), 'wb') as f:
        f.write(b'not a picture')
    ds.annotate('broken', obj('dog', (0, 0, 10, 10)))
    open(os.path.join(ds.images, 'notes.txt'), 'w').close()
    return ds
