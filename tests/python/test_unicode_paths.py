# -*- coding: utf-8 -*-
"""Non-ASCII picture names and labels under byte-string and unicode paths:
the same crops under the same bytes on disk, and console lines that print,
whichever kind of string each path is. Under Python 3 paths are str, the one
kind there is, and the same names and lines hold."""
import os
import subprocess
import sys
import time

import cv2
import pytest

import mirelkast
from conftest import PY3, Recorder, annotation, obj, python2_only

CAT = u'猫'
FS = sys.getfilesystemencoding()
TEXT = str if PY3 else unicode  # noqa: F821 (Python 2's unicode)
# How each kind of path string is made from the native one (str).
KINDS = {'bytes': lambda path: path, 'unicode': lambda path: path.decode(FS), 'str': lambda path: path}
PY3_ONLY_KIND = 'Python 3 paths are str: nothing to convert'


def b(text):
    """A name as the native string: bytes in the file system's encoding under Python 2."""
    return text if PY3 else text.encode(FS)


@pytest.fixture
def voc(ds):
    """猫001: a 猫 and a dog; plain: a 猫; ñoxml: no annotation; ñbroken: a
    picture that does not decode."""
    for name, labels in [(u'猫001', [CAT, u'dog']), (u'plain', [CAT])]:
        ds.picture(b(name))
        ds.write_annotation(b(name), annotation(*[obj(label, (0, 0, 10, 10)) for label in labels]).encode('utf-8'))
    ds.picture(b(u'ñoxml'))
    ds.annotate(b(u'ñbroken'), obj('dog', (0, 0, 10, 10)))
    with open(os.path.join(ds.images, b(u'ñbroken.jpg')), 'wb') as f:
        f.write(b'not a picture')
    return ds


CROPS = sorted(b(p) for p in [u'猫/猫001_1_猫.jpg', u'dog/猫001_2_dog.jpg', u'猫/plain_1_猫.jpg'])


class WriterFailingOnce(object):
    """cv2 whose first imwrite reports failure."""

    def __init__(self):
        self.failed = False

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imwrite(self, *args):
        if not self.failed:
            self.failed = True
            return False
        return cv2.imwrite(*args)


class Stream(object):
    """A captured standard output: keeps every write as it came."""
    softspace = 0

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)

    def text(self):
        return u''.join(as_text(w) for w in self.writes)


def as_text(path):
    return path if isinstance(path, TEXT) else path.decode(FS)


# The listing export_bbox is given (in the kind of string of the folder it
# lists), so that numbering and order are known.
LISTING = [u'猫001.jpg', u'ñoxml.jpg', u'plain.jpg', u'ñbroken.jpg']


def listed(path):
    return [name if isinstance(path, TEXT) else name.encode(FS) for name in LISTING]


def fixed_listing():
    return Recorder(os, listdir=listed)


# export_bbox's lines under the root {root} and the output root {out}: the
# first write fails once, so its retry lines come first. A name given as
# bytes (a byte-string root under Python 2) is padded to 40 bytes, a name
# given as text to 40 characters: {pad} is 猫001.jpg's padding.
LINES = [
    u're-try writing {out}/猫/猫001_1_猫.jpg',
    u'(0, 0, 10, 10)',
    u'(10, 10, 3)',
    u'1/4 猫001.jpg{pad} 2 bbox',
    u'xml not found: {root}/Annotations/ñoxml.xml',
    u'3/4 plain.jpg                                1 bbox',
    u'fail to load jpg: {root}/JPEGImages/ñbroken.jpg',
]
PADDING = {'bytes': u' ' * 30, 'unicode': u' ' * 32, 'str': u' ' * 32}


def expected_lines(ds, in_kind):
    return [line.format(root=as_text(ds.root), out=as_text(ds.out), pad=PADDING[in_kind]) for line in LINES]


# A child process with standard output on a pipe: a file without an encoding.
CHILD = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
import mirelkast, test_unicode_paths as t
in_dir, out = [p.decode(t.FS) if kind == 'unicode' else p for p, kind in zip(sys.argv[2::2], sys.argv[3::2])]
sys.argv = ['prog', in_dir, out]
mirelkast.cv2, mirelkast.os = t.WriterFailingOnce(), t.fixed_listing()
mirelkast.time = t.Recorder(time, sleep=lambda seconds: None)
mirelkast.export_bbox(in_dir)
'''

ROWS = [('str', 'str')] if PY3 else [('bytes', 'bytes'), ('unicode', 'unicode'), ('unicode', 'bytes'),
                                      ('bytes', 'unicode')]


@pytest.mark.parametrize('in_kind, out_kind', ROWS, ids=['%s root, %s output root' % r for r in ROWS])
@pytest.mark.parametrize('stream', ['pipe', 'captured'])
def test_every_kind_of_path_exports_the_same_crops_and_prints_its_lines(
        voc, monkeypatch, in_kind, out_kind, stream):
    kind = KINDS
    if stream == 'pipe':
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(mirelkast.__file__),
                                                           os.path.dirname(__file__)]))
        child = subprocess.Popen([sys.executable, '-c', CHILD, os.path.dirname(__file__),
                                  voc.root, in_kind, voc.out, out_kind],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = child.communicate()
        assert (child.returncode, err) == (0, b'')
        text = out.decode(FS)
    else:
        captured = Stream()
        monkeypatch.setattr(sys, 'stdout', captured)
        monkeypatch.setattr(sys, 'argv', ['prog', 'x', kind[out_kind](voc.out)])
        monkeypatch.setattr(mirelkast, 'cv2', WriterFailingOnce())
        monkeypatch.setattr(mirelkast, 'os', fixed_listing())
        monkeypatch.setattr(mirelkast, 'time', Recorder(time, sleep=lambda seconds: None))
        mirelkast.export_bbox(kind[in_kind](voc.root))
        monkeypatch.undo()
        text = captured.text()
    assert voc.written() == CROPS
    assert text.splitlines() == expected_lines(voc, in_kind)


@python2_only(PY3_ONLY_KIND)
def test_a_unicode_non_ascii_name_under_unicode_roots_is_cut(voc):
    assert mirelkast.cut(voc.root.decode(FS), u'猫001', voc.out.decode(FS)) == 2
    assert voc.written() == sorted(b(p) for p in [u'猫/猫001_1_猫.jpg', u'dog/猫001_2_dog.jpg'])


@python2_only(PY3_ONLY_KIND)
def test_a_non_ascii_label_joins_a_unicode_output_root(voc):
    assert mirelkast.cut(voc.root, 'plain', voc.out.decode(FS)) == 1
    assert voc.written() == [b(u'猫/plain_1_猫.jpg')]


@python2_only(PY3_ONLY_KIND)
def test_a_console_line_with_a_non_ascii_unicode_path_prints(voc, monkeypatch):
    captured = Stream()
    monkeypatch.setattr(sys, 'stdout', captured)
    assert mirelkast.cut(voc.root.decode(FS), u'ñoxml', voc.out) == -1
    monkeypatch.undo()
    assert captured.writes == [u'xml not found: %s' % os.path.join(voc.annotations.decode(FS), u'ñoxml.xml'), '\n']


def test_a_name_that_is_not_valid_utf8_is_cut(ds):
    """Such a name comes from the host as bytes under Python 2 and as str with
    surrogate escapes under Python 3, which the codec could not take (it
    crashed): the crops are written under the very same bytes."""
    raw = b'caf\xe9'  # Latin-1: no UTF-8
    name = os.fsdecode(raw) if PY3 else raw
    ds.picture(name)
    ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    code = 'import sys, mirelkast; print(mirelkast.cut(*sys.argv[1:]))'
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelkast.__file__))
    child = subprocess.Popen([sys.executable, '-c', code, ds.root, name, ds.out], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert (child.returncode, out) == (0, b'1\n'), err
    top = os.fsencode(ds.out) if PY3 else ds.out
    assert [os.path.join(d, f)[len(top) + 1:] for d, _, fs in os.walk(top) for f in fs] == [b'dog/caf\xe9_1_dog.jpg']
