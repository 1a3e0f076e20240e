"""What the program's tests share: running the programs and reading what they
say (the summary's counts), the files they leave, and the start-up code that
makes a worker's module misbehave on purpose (a sitecustomize module)."""
import errno
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import cv2
import numpy as np

import mirelkast
from conftest import obj

EXPORT = os.environ.get('MIRELKAST_EXPORT')
CLI = os.environ.get('MIRELKAST_CLI')


def native(data):
    """A child's output as the native str: bytes under Python 3 decoded as
    the file system's names are, so any byte survives."""
    return data if isinstance(data, str) else data.decode(sys.getfilesystemencoding(), 'surrogateescape')


def run(command, **kwargs):
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = child.communicate()
    return child.returncode, native(out), native(err)


def export(*args, **kwargs):
    return run([EXPORT] + list(args), **kwargs)


def export_bbox_in_a_child(root, out):
    """What export_bbox writes and prints, run the way a user's script would."""
    code = 'import sys, mirelkast\nsys.argv = ["script", sys.argv[1], sys.argv[2]]\nmirelkast.export_bbox(sys.argv[1])\n'
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelkast.__file__))
    return run([sys.executable, '-c', code, root, out], env=env)


def files_under(top):
    """{relative path: bytes} of every file under top, but the record that
    mirelkast-export keeps beside its crops (for --resume)."""
    found = {}
    for dirpath, _, names in os.walk(top):
        for name in names:
            path = os.path.join(dirpath, name)
            if path == os.path.join(top, '.mirelkast-export-record'):
                continue
            with open(path, 'rb') as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


def progress(ds, entry, boxes):
    listing = os.listdir(ds.images)
    return '%d/%d %s %d bbox' % (listing.index(entry) + 1, len(listing), entry.ljust(40), boxes)


def in_listing_order(ds, lines_by_entry):
    """The expected standard output: each entry's lines, in listing order."""
    return ''.join(''.join(line + '\n' for line in lines_by_entry.get(entry, []))
                   for entry in os.listdir(ds.images))


SUMMARY_HEAD = re.compile(r'mirelkast-export: (?:(interrupted|terminated|output lost|no space left on OUT): )?'
                          r'(\d+) pictures? listed'
                          r'(?:, (\d+) other files? in JPEGImages passed over)?$')
SUMMARY_PICTURES = re.compile(r'  (\d+) exported, (\d+) skipped, (\d+) failed(?:, (\d+) not finished)?'
                              r'(?:, (\d+) not started)?$')
SUMMARY_BOXES = re.compile(r'  (\d+) box(?:es)?: (\d+) crops? written, (\d+) labels? refused, '
                           r'(\d+) writes? given up$')
SUMMARY_BAD_BOXES = re.compile(r'  (\d+) bad box(?:es)? skipped, ')
SUMMARY_TIME = re.compile(r'  \d+\.\d\d s, \d+\.\d pictures/s$')


def summary_block(err):
    """The summary's lines (the last lines of stderr, from its first), and
    the lines before it."""
    lines = err.splitlines()
    starts = [i for i, line in enumerate(lines) if SUMMARY_HEAD.match(line)]
    assert starts, err
    return lines[starts[-1]:], lines[:starts[-1]]


def summary(err):
    """The counts of the summary, and its named lines ('head: text', the
    wrapped lines joined) under 'named'."""
    lines = summary_block(err)[0]
    assert all(len(line) <= 80 for line in lines), lines
    assert SUMMARY_TIME.match(lines[-1]), lines
    head = SUMMARY_HEAD.match(lines[0]).groups()
    pictures = [m for m in map(SUMMARY_PICTURES.match, lines) if m]
    boxes = [m for m in map(SUMMARY_BOXES.match, lines) if m]
    assert len(pictures) == len(boxes) == 1, lines
    pictures, boxes = pictures[0], boxes[0]
    values = dict(zip(('stopped', 'listed', 'other'), head))
    values.update(zip(('exported', 'skipped', 'failed', 'not_finished', 'not_started'), pictures.groups()))
    values.update(zip(('boxes', 'crops', 'refused', 'given_up'), boxes.groups()))
    bad = [m for m in map(SUMMARY_BAD_BOXES.match, lines) if m]
    if bad:
        values['bad_boxes'] = bad[0].group(1)
    counts = dict((k, v if k == 'stopped' else int(v or 0)) for k, v in values.items())
    named = []
    for line in lines[1:-1]:
        if SUMMARY_PICTURES.match(line) or SUMMARY_BOXES.match(line) or SUMMARY_BAD_BOXES.match(line):
            continue
        if line.startswith('    '):
            named[-1] += ' ' + line.strip()
        else:
            named.append(line.strip())
    counts['named'] = named
    return counts


def plain(counts):
    """The counts of a summary without its named lines."""
    return dict((k, v) for k, v in counts.items() if k != 'named')


def counted(listed, exported=0, skipped=0, failed=0, not_finished=0, not_started=0, boxes=0, crops=0,
            refused=0, given_up=0, other=0, stopped=None):
    return dict(stopped=stopped, listed=listed, other=other, exported=exported, skipped=skipped, failed=failed,
                not_finished=not_finished, not_started=not_started, boxes=boxes, crops=crops, refused=refused,
                given_up=given_up)


def customised(tmp_root, code, **variables):
    """An environment whose programs run `code` at start-up, as a
    sitecustomize module does; in a worker it can rebind the module's names."""
    folder = os.path.join(tmp_root, 'site')
    os.mkdir(folder)
    with open(os.path.join(folder, 'sitecustomize.py'), 'w') as f:
        f.write(textwrap.dedent(code))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([folder] + [p for p in [os.environ.get('PYTHONPATH')] if p]))
    env.update(variables)
    return env


# Rebinds the module's codec to one that runs the test's hook for every
# picture it reads, then reads it.
HOOKED_READER = '''
    import os, signal, sys, time
    import mirelkast

    class Codec(object):
        def __init__(self, real):
            self.real = real
        def __getattr__(self, name):
            return getattr(self.real, name)
        def imread(self, path):
            name = os.path.basename(path)
            with open(os.environ['TEST_LOG'], 'a') as log:
                log.write('%d %s\\n' % (os.getpid(), name))
            hook(name)
            return self.real.imread(path)

    mirelkast.cv2 = Codec(mirelkast.cv2)
'''


# Every process of the export notes its id and its parent's as it starts,
# or as it is forked (a worker forked from the program).
NOTED_START = '''
    import os
    def note_start():
        with open(os.environ['TEST_STARTS'], 'a') as starts:
            starts.write('%d %d\\n' % (os.getpid(), os.getppid()))
    note_start()
    if hasattr(os, 'register_at_fork'):
        os.register_at_fork(after_in_child=note_start)
'''


def logged(path):
    with open(path) as f:
        return [line.split() for line in f]


def wait_for(condition, seconds=60):  # the bound only catches a hang
    deadline = time.time() + seconds
    while not condition():
        assert time.time() < deadline
        time.sleep(0.01)


def interruptible_group():
    """In the child before exec: a process group of its own, as a terminal
    gives a command, and Ctrl-C's default action even where the test runs
    in the background (where the shell has it ignored)."""
    os.setpgrp()
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except OSError as error:
        assert error.errno == errno.ESRCH
        return False
    return True


# Holds one crop's encoding, in whichever process comes to its third crop
# first: it notes TEST_WRITING and waits for TEST_GO. The write itself is
# OpenCV's: the program's writer only asks this codec for the bytes.
HELD_WRITE = '''
    import os, time
    import mirelkast

    class Codec(object):
        encoded = 0
        def __init__(self, real):
            self.real = real
        def __getattr__(self, name):
            return getattr(self.real, name)
        def imencode(self, ext, image, params):
            Codec.encoded += 1
            if Codec.encoded == 3:
                try:
                    fd = os.open(os.environ['TEST_WRITING'] + '.new', os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                except OSError:
                    pass
                else:
                    os.write(fd, str(os.getpid()).encode('ascii'))
                    os.close(fd)
                    os.rename(os.environ['TEST_WRITING'] + '.new', os.environ['TEST_WRITING'])
                    deadline = time.time() + 60
                    while not os.path.exists(os.environ['TEST_GO']) and time.time() < deadline:
                        time.sleep(0.01)
            return self.real.imencode(ext, image, params)

    mirelkast.cv2 = Codec(mirelkast.cv2)
'''


def held_export(ds, tmp_root, jobs, pictures=12, boxes=40, stdout=subprocess.PIPE, options=()):
    """Starts an export (with `options`) of pictures whose crops take a
    while, in a process group of its own; returns (child, reference crops,
    go) once a crop's write is held, and go() lets it through."""
    pixels = np.random.RandomState(5).randint(0, 256, (300, 400, 3)).astype(np.uint8)
    for i in range(pictures):
        cv2.imwrite(os.path.join(ds.images, 'p%02d.jpg' % i), pixels)
        ds.annotate('p%02d' % i, *[obj('box%d' % (b % 3), (b, b, 400 - b, 300 - b)) for b in range(boxes)])
    reference = os.path.join(tmp_root, 'reference')
    assert export_bbox_in_a_child(ds.root, reference)[0] == 0
    writing, go = os.path.join(tmp_root, 'writing'), os.path.join(tmp_root, 'go')
    env = customised(tmp_root, HELD_WRITE, TEST_WRITING=writing, TEST_GO=go)
    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', jobs] + list(options), stdout=stdout,
                             stderr=subprocess.PIPE, env=env, preexec_fn=interruptible_group)
    wait_for(lambda: os.path.exists(writing) or child.poll() is not None, 60)
    assert child.poll() is None
    with open(writing) as f:
        writer = int(f.read())
    return child, files_under(reference), writer, lambda: open(go, 'w').close()


def input_closed(pid, parent):
    """Whether the parent no longer holds the pipe on the process's input."""
    def links(process):
        folder = '/proc/%d/fd' % process
        found = set()
        for fd in os.listdir(folder):
            try:
                found.add(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass
        return found
    source = os.readlink('/proc/%d/fd/0' % pid)
    return lambda: source not in links(parent)


def assert_whole_and_counted(ds, reference, counts):
    """Every file on disk is a whole crop, byte for byte the one export_bbox
    writes, and the summary counts exactly them."""
    written = files_under(ds.out)
    assert [path for path in written if written[path] != reference.get(path)] == []
    assert counts['crops'] == len(written)
    return written
