"""Every file the program writes goes through here: one way to put a new
version of a file in place (`write_atomically`, by way of a partial file
renamed over the target with `replace`), one way to make a file under a name
that does not exist yet (`write_new`, a file with no name linked into place
when whole), one way to move a file within OUT (`move`, one rename), one
quiet removal (`remove`, `remove_empty_folder`), one folder maker
(`make_dirs`).

A path the user names for an output (--manifest FILE, --json FILE) may be no
regular file: `follow=True` honours what it is. A device, a FIFO, a socket
or a descriptor link (/proc/self/fd/N, /dev/fd/N, /dev/stdout) is written
through directly, as a shell's `>` would: renaming a file over it would turn
/dev/null into a CSV file, or leave standard output empty. A symbolic link to
a file has the file it names replaced, and the link stays. The program's own
files in OUT (the crops, the record, the page) are replaced where they stand,
a link included, so that nothing planted in OUT makes the export write
outside it.

Written for Python 2.7 and 3 alike.
"""
import errno
import io
import os
import re
import stat
import sys

from mirelkast_export import compat
from mirelkast_export.compat import PY3

try:
    import _mirelkast_codec as _native  # built into the program (cli/codec_module.cpp)
except ImportError:
    _native = None

_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, 'O_BINARY', 0)
# A link to one of a process's open descriptors, reached by any name: its
# target is no path to rename over (a pipe, a terminal, a file opened by
# the caller with its own mode and offset).
_DESCRIPTOR_LINK = re.compile(r'^/(?:proc/(self|thread-self|\d+)(/task/\d+)?|dev)/fd/(\d+)$')
# How many links a path may pass through, as the system allows.
_MOST_LINKS = 40


def make_dirs(path):
    """os.makedirs, accepting a directory that another process made between
    the caller's existence test and this call, as the module does."""
    try:
        os.makedirs(path)
    except OSError:
        if not os.path.isdir(path):
            raise


def remove(path):
    """Removes a file of the program's own (a temporary one, a journal, what
    a kill left); whether it was removed. One gone meanwhile, or not ours to
    remove, stays."""
    try:
        os.remove(path)
        return True
    except EnvironmentError:
        return False


def move(source, target):
    """Moves the file `source` to `target` in one rename (within one file
    system: OUT), making target's folder; a file at `target` is replaced.
    With no `source` (moved already, so that a move made again after a kill
    does nothing, or lost) nothing is done. Whether it moved."""
    if not os.path.lexists(source):
        return False
    make_dirs(os.path.dirname(target))
    replace(source, target)
    return True


def remove_empty_folder(path):
    """Removes the folder `path` when it is empty; whether it was removed."""
    try:
        os.rmdir(path)
        return True
    except EnvironmentError:
        return False


def replace(source, target):
    """Renames source over target, also where target exists: Windows'
    rename refuses that, and Python 2 has no os.replace (there the system's
    MoveFileEx does it in one step, so the target is never missing)."""
    if PY3:
        os.replace(source, target)
    elif os.name == 'nt':
        import ctypes
        move_replace_existing, move_write_through = 0x1, 0x8
        names = [p if isinstance(p, compat.TEXT) else p.decode('mbcs') for p in (source, target)]
        if not ctypes.windll.kernel32.MoveFileExW(names[0], names[1], move_replace_existing | move_write_through):
            raise ctypes.WinError()
    else:
        os.rename(source, target)


def partial_path(path):
    """The file a new version of `path` is written to before it takes its
    place: fixed, so that one left by a killed run is written over by the
    next, and hidden (a leading dot)."""
    folder, name = os.path.split(path)
    dot, suffix = ('.', '.partial') if not isinstance(name, bytes) else (b'.', b'.partial')
    return os.path.join(folder, (name[:0] if name.startswith(dot) else dot) + name + suffix)


def write_new(path, data):
    """Writes the bytes `data` as the file `path`, a name that does not
    exist yet, with no moment at which a part of it stands under that name
    and nothing left by any stop: a file with no name in its folder
    (O_TMPFILE), linked under the name once whole (linkat), in the program's
    C++, as Python 2 has neither. True when done; False when it cannot be
    done so (the name exists, which a link cannot replace; no unnamed files
    on this file system or system; not in the program): nothing was made,
    and write_atomically does it. OSError when the write fails, leaving
    nothing."""
    if _native is None:
        return False
    if not isinstance(path, bytes):
        try:
            path = path.encode(sys.getfilesystemencoding(), 'surrogateescape' if PY3 else 'strict')
        except UnicodeError:
            return False
    return _native.write_new(path, data)


def write_atomically(path, write, durable=False, text=False, partial=None, follow=False):
    """Puts a new version of the file `path` in place at once: a reader sees
    the old one or the new one, never a part, and a failure or a stop leaves
    the old one and no partial file.

    `write` is the data (bytes, written with the descriptor alone: a crop
    takes no file object) or a function called with the open stream: a
    binary one, or with `text` the native str's (UTF-8 with surrogate
    escapes under Python 3, bytes under Python 2). `durable`: the data is on
    the disk before the rename (what a crash must not lose). `partial`: the
    name to write first (by default partial_path(path)). `follow`: `path`
    is one the user named, taken for what it is (see the module's text)."""
    if follow:
        kind, target = _target(path)
        if kind != _FILE:
            _write_through(kind, target, write, text)
            return
        path = target
    partial = partial or partial_path(path)
    try:
        if isinstance(write, bytes):
            _write_data(partial, write, durable)
        else:
            with _open(partial, text) as stream:
                write(stream)
                if durable:
                    stream.flush()
                    os.fsync(stream.fileno())
        replace(partial, path)
    except BaseException:
        remove(partial)
        raise


def unwritable(path):
    """Why write_atomically(path, ..., follow=True) cannot succeed, found
    before any work (a folder that is not there, a name that is no file):
    one phrase, or None when it can go ahead as far as can be told now."""
    if not path:
        return 'an empty file name'
    try:
        kind, target = _target(path)
    except EnvironmentError as error:
        return os.strerror(error.errno) if error.errno else str(error)
    if kind != _FILE:
        return None  # a device, a FIFO, a descriptor: written through
    if os.path.isdir(target):
        return 'is a folder'
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        if os.path.exists(folder):
            return "'%s' is no folder" % folder
        return "there is no folder '%s' to write it into" % folder
    if not os.access(folder, os.W_OK | os.X_OK):
        return "the folder '%s' cannot be written" % folder
    return None


def _open(path, text, mode='w'):
    if not text:
        return io.open(path, mode + 'b')
    if PY3:
        return io.open(path, mode, newline='', encoding='utf-8', errors='surrogateescape')
    return open(path, mode + 'b')


def _write_data(path, data, durable):
    # The descriptor alone: a file object would ask whether it is a
    # terminal and where it stands, two more calls to the system a crop.
    fd = os.open(path, _NEW_FILE, 0o666)
    try:
        while data:
            data = data[os.write(fd, data):]
        if durable:
            os.fsync(fd)
    finally:
        os.close(fd)


def _write_through(kind, target, write, text):
    """Writes into what the user's path names, as it stands: a device or a
    FIFO opened by its path, a descriptor of this process through a copy of
    it, so that the data lands where that descriptor stands (after what the
    program wrote to it already)."""
    if kind == _DESCRIPTOR:
        for stream in (sys.stdout, sys.stderr):  # what the program wrote there comes first
            try:
                stream.flush()
            except (AttributeError, ValueError, EnvironmentError):
                pass
        fd = os.dup(target)
        if not PY3:
            stream = os.fdopen(fd, 'wb')
        elif text:
            stream = io.open(fd, 'w', newline='', encoding='utf-8', errors='surrogateescape')
        else:
            stream = io.open(fd, 'wb')
    else:
        stream = _open(target, text)
    with stream:
        if isinstance(write, bytes):
            stream.write(write)
        else:
            write(stream)


_FILE, _DEVICE, _DESCRIPTOR = 'file', 'device', 'descriptor'


def _target(path):
    """What a new version of the user's `path` goes to: (_FILE, the regular
    file, existing or not, at the end of its chain of symbolic links, which
    is replaced), (_DEVICE, path) for anything else that is no folder (a
    device, a FIFO, a socket, another process's descriptor), written
    through, or (_DESCRIPTOR, number) for a descriptor of this process. A
    folder is a _FILE: the rename over it fails, naming it."""
    current = path
    for _ in range(_MOST_LINKS):
        for form in (os.path.abspath(current), _resolved_folder(current)):
            match = _DESCRIPTOR_LINK.match(compat.native_path(form))
            if match:
                own = match.group(1) in (None, 'self', 'thread-self', str(os.getpid()))
                return (_DESCRIPTOR, int(match.group(3))) if own else (_DEVICE, path)
        try:
            mode = os.lstat(current).st_mode
        except EnvironmentError:
            return _FILE, current  # nothing there yet (or not to be seen): the rename makes it or says why
        if stat.S_ISLNK(mode):
            current = os.path.join(os.path.dirname(current), os.readlink(current))
            continue
        if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
            return _FILE, current
        return _DEVICE, path
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _resolved_folder(path):
    """path with its folder's links resolved (/dev/fd/1 is /proc/self/fd/1)."""
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(os.path.realpath(folder), name)

