"""The one way the program writes a file: a new version renamed into place,
and what a path the user names (--manifest, --json) really is: a device, a
FIFO or a descriptor is written through, a link has its file replaced."""
import json
import os
import stat
import threading

import pytest

from conftest import PY3, obj
from mirelkast_export import files
from helpers import export, run, EXPORT


def test_a_new_version_takes_the_place_of_the_old_at_once(tmp_root):
    path = os.path.join(tmp_root, 'f.txt')
    files.write_atomically(path, b'old')

    def failing(stream):
        stream.write(b'half')
        raise KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        files.write_atomically(path, failing, durable=True)
    assert os.listdir(tmp_root) == ['f.txt'] and open(path, 'rb').read() == b'old'
    native = u'new\u00e9' if PY3 else u'new\u00e9'.encode('utf-8')  # the native str, whatever it holds
    files.write_atomically(path, lambda stream: stream.write(native), text=True, durable=True)
    assert os.listdir(tmp_root) == ['f.txt'] and open(path, 'rb').read() == u'new\u00e9'.encode('utf-8')


def test_the_programs_own_file_replaces_a_link_standing_at_its_name(tmp_root):
    outside = os.path.join(tmp_root, 'outside.txt')
    with open(outside, 'wb') as f:
        f.write(b'untouched')
    link = os.path.join(tmp_root, 'report.html')
    os.symlink(outside, link)
    files.write_atomically(link, b'page')
    assert not os.path.islink(link) and open(link, 'rb').read() == b'page'
    assert open(outside, 'rb').read() == b'untouched'


def a_device(tmp_root):
    """A character device like the system's /dev/null (1, 3), made in the
    temporary folder where the system allows it; else None."""
    path = os.path.join(tmp_root, 'null')
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except (AttributeError, EnvironmentError):
        return None
    return path


class Fifo(object):
    """A FIFO with a reader in a thread, which keeps what comes through."""

    def __init__(self, tmp_root):
        self.path = os.path.join(tmp_root, 'fifo')
        os.mkfifo(self.path)
        self.got = []
        self.thread = threading.Thread(target=self._read)
        self.thread.daemon = True
        self.thread.start()

    def _read(self):
        with open(self.path, 'rb') as f:
            self.got.append(f.read())

    def data(self):
        self.thread.join(60)
        return self.got[0] if self.got else None


def test_a_path_the_user_names_is_taken_for_what_it_is(tmp_root):
    device = a_device(tmp_root)
    if device is not None:
        files.write_atomically(device, b'rows', follow=True)
        assert stat.S_ISCHR(os.stat(device).st_mode)
    fifo = Fifo(tmp_root)
    files.write_atomically(fifo.path, lambda stream: stream.write('rows\n'), text=True, follow=True)
    assert fifo.data() == b'rows\n' and stat.S_ISFIFO(os.stat(fifo.path).st_mode)
    # A chain of links, the last one relative: the file at its end is replaced.
    os.mkdir(os.path.join(tmp_root, 'sub'))
    real = os.path.join(tmp_root, 'sub', 'real.csv')
    os.symlink('real.csv', os.path.join(tmp_root, 'sub', 'near'))
    link = os.path.join(tmp_root, 'far')
    os.symlink(os.path.join('sub', 'near'), link)
    for data in (b'first', b'second'):
        files.write_atomically(link, data, follow=True)
        assert os.path.islink(link) and open(real, 'rb').read() == data
    assert sorted(os.listdir(os.path.join(tmp_root, 'sub'))) == ['near', 'real.csv']
    # A descriptor, by each of its names: the data goes where it stands.
    for name in ('/proc/self/fd/%d', '/dev/fd/%d', '/proc/%d/fd/%%d' % os.getpid()):
        reading, writing = os.pipe()
        try:
            files.write_atomically(name % writing, b'piped', follow=True)
        finally:
            os.close(writing)
        assert os.read(reading, 100) == b'piped'
        os.close(reading)


def test_the_programs_outputs_on_a_device_a_fifo_a_link_and_standard_output(ds, tmp_root):
    ds.picture('a', lossless=False)
    ds.annotate('a', obj('dog', (0, 0, 5, 5)))
    device = a_device(tmp_root)
    # The temporary device first: only when it stays one is the system's own tried.
    for path in ([device, '/dev/null'] if device is not None else []):
        rc, out, err = export(ds.root, ds.out, '--manifest', path, '--quiet')
        assert rc == 0, err
        assert stat.S_ISCHR(os.stat(path).st_mode) and os.stat(path).st_rdev == os.makedev(1, 3)
    fifo = Fifo(tmp_root)
    assert export(ds.root, ds.out, '--manifest', fifo.path, '--quiet')[0] == 0
    assert fifo.data().startswith(b'picture,box,label,') and stat.S_ISFIFO(os.stat(fifo.path).st_mode)
    real = os.path.join(tmp_root, 'real.csv')
    os.symlink(real, os.path.join(tmp_root, 'link.csv'))
    assert export(ds.root, ds.out, '--manifest', os.path.join(tmp_root, 'link.csv'), '--quiet')[0] == 0
    assert os.path.islink(os.path.join(tmp_root, 'link.csv')) and open(real, 'rb').read().startswith(b'picture,')
    # The findings on standard output, then the check's lines after them.
    rc, out, err = run([EXPORT, ds.root, '--check', '--json', '/proc/self/fd/1'])
    assert rc == 0, err
    findings, end = json.JSONDecoder().raw_decode(out)
    assert findings == [] and out[end:].lstrip('\n').startswith('mirelkast-export: check of ')
