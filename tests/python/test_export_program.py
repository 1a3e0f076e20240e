"""mirelkast-export: the same crops and lines as export_bbox, from a pool of
worker processes, going on after a failing picture."""
import errno
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import cv2
import numpy as np
import pytest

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


def files(top):
    """{relative path: bytes} of every file under top."""
    found = {}
    for dirpath, _, names in os.walk(top):
        for name in names:
            path = os.path.join(dirpath, name)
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


SUMMARY = re.compile(r'mirelkast-export: (interrupted: )?(\d+) pictures listed: (\d+) exported, (\d+) skipped, '
                     r'(\d+) failed(?:, (\d+) not done)?; (\d+) boxes: (\d+) crops written, (\d+) refused or '
                     r'given up; \d+\.\d\d s, \d+\.\d pictures/s$')


def summary(err):
    """The counts of the summary line, which is the last line of stderr."""
    match = SUMMARY.match(err.splitlines()[-1])
    assert match, err
    names = ('interrupted', 'listed', 'exported', 'skipped', 'failed', 'not_done', 'boxes', 'crops', 'refused')
    values = dict(zip(names, match.groups()))
    values['interrupted'] = bool(values['interrupted'])
    return dict((k, v if k == 'interrupted' else int(v or 0)) for k, v in values.items())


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


@pytest.mark.parametrize('options', [['--jobs', '1'], ['--jobs', '4'], ['--jobs', '4', '--quiet']])
def test_crops_and_standard_output_are_those_of_export_bbox(mixed, tmp_root, options):
    ds = mixed
    reference = os.path.join(tmp_root, 'reference')
    rc, expected_out, err = export_bbox_in_a_child(ds.root, reference)
    assert (rc, err) == (0, '')
    rc, cli_out, err = run([CLI, ds.root, os.path.join(tmp_root, 'cli')])
    assert (rc, cli_out) == (0, expected_out)

    rc, out, err = export(ds.root, ds.out, *options)
    assert rc == 0
    assert out == ('' if '--quiet' in options else expected_out)
    assert len(err.splitlines()) == 1
    assert summary(err) == dict(interrupted=False, listed=8, exported=6, skipped=2, failed=0, not_done=0,
                                boxes=10, crops=9, refused=1)
    written = files(ds.out)
    assert written == files(reference)
    assert len(written) == 9


def test_without_out_the_crops_go_under_the_dataset(mixed, tmp_root):
    reference = os.path.join(tmp_root, 'reference')
    export_bbox_in_a_child(mixed.root, reference)
    assert export(mixed.root, '--jobs', '2')[0] == 0
    assert files(os.path.join(mixed.root, 'bbox')) == files(reference)


def test_the_output_root_is_made_before_the_missing_picture_directory_is_listed(tmp_root):
    root = os.path.join(tmp_root, 'no', 'dataset')
    rc, out, err = export(root)
    assert (rc, out) == (1, '')
    assert err == 'mirelkast-export: %s\n' % host_error(os.listdir, os.path.join(root, 'JPEGImages'))
    assert err.endswith(": [Errno 2] No such file or directory: '%s'\n" % os.path.join(root, 'JPEGImages'))
    assert os.listdir(root) == ['bbox']


def host_error(function, *args):
    """The line the host's traceback module gives for the error of function(*args)."""
    try:
        function(*args)
    except Exception:
        kind, value = sys.exc_info()[:2]
        return traceback.format_exception_only(kind, value)[-1].strip()
    raise AssertionError('%s%r did not fail' % (function.__name__, args))


@pytest.mark.parametrize('args, rc, text', [
    (['--help'], 0, 'usage: mirelkast-export '),
    ([], 2, 'mirelkast-export: error: '),  # Python 2 and 3 word the missing DATASET apart
    (['d', '--jobs', '0'], 2, "error: argument --jobs/-j: must be a whole number of at least 1: '0'"),
    (['d', 'o', 'extra'], 2, 'error: unrecognized arguments: extra'),
])
def test_the_command_line(tmp_root, args, rc, text):
    got_rc, out, err = export(*args, cwd=tmp_root)
    assert got_rc == rc
    assert text in ' '.join((out if rc == 0 else err).split())  # argparse wraps the usage
    assert os.listdir(tmp_root) == []


@pytest.mark.parametrize('jobs', ['1', '3'])
def test_a_failing_picture_is_reported_and_the_others_are_exported(ds, jobs):
    names = ['p%d' % i for i in range(7)]
    for name in names:
        ds.picture(name)
        ds.annotate(name, obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 20, 20)))
    bad = os.listdir(ds.images)[3][:-4]  # in the middle of the listing
    ds.annotate(bad, obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 'wide', 20)))

    rc, out, err = export(ds.root, ds.out, '--jobs', jobs)
    assert rc == 1
    assert out == in_listing_order(ds, dict(
        (name + '.jpg', [progress(ds, name + '.jpg', 2)]) for name in names if name != bad))
    assert err.splitlines()[:-1] == [
        "4/7 %s.jpg failed: ValueError: invalid literal for int() with base 10: 'wide'" % bad]
    assert summary(err) == dict(interrupted=False, listed=7, exported=6, skipped=0, failed=1, not_done=0,
                                boxes=12, crops=13, refused=0)
    # The crop written before the error stays, as with cut.
    assert sorted(files(ds.out)) == sorted(
        [os.path.join('dog', '%s_1_dog.jpg' % n) for n in names] +
        [os.path.join('cat', '%s_2_cat.jpg' % n) for n in names if n != bad])


def customised(tmp_root, code, **variables):
    """An environment whose programs run `code` at start-up, as a
    sitecustomize module does; in a worker it can rebind the module's names."""
    folder = os.path.join(tmp_root, 'site')
    os.mkdir(folder)
    with open(os.path.join(folder, 'sitecustomize.py'), 'w') as f:
        f.write(textwrap.dedent(code))
    env = dict(os.environ, PYTHONPATH=folder)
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


# Every process of the export notes its id and its parent's as it starts.
NOTED_START = '''
    import os
    with open(os.environ['TEST_STARTS'], 'a') as starts:
        starts.write('%d %d\\n' % (os.getpid(), os.getppid()))
'''


def logged(path):
    with open(path) as f:
        return [line.split() for line in f]


def test_output_order_holds_when_workers_finish_out_of_order(ds, tmp_root):
    names = ['p%d' % i for i in range(10)]
    for name in names:
        ds.picture(name)
        ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    first = os.listdir(ds.images)[0]
    log = os.path.join(tmp_root, 'log')
    # The first picture is held until the other workers have read 8 of the
    # other 9 (one may wait behind it in its own worker): they finish first.
    env = customised(tmp_root, HOOKED_READER + '''
    def hook(name):
        if name != os.environ['TEST_SLOW']:
            return
        deadline = time.time() + 60  # only against a hang
        while time.time() < deadline:
            with open(os.environ['TEST_LOG']) as log:
                if sum(1 for line in log if line.split()[1] != name) >= 8:
                    break
            time.sleep(0.01)
        with open(os.environ['TEST_LOG'], 'a') as log:
            log.write('%d released\\n' % os.getpid())
    ''', TEST_LOG=log, TEST_SLOW=first)

    rc, out, err = export(ds.root, ds.out, '--jobs', '4', env=env)
    assert rc == 0, err
    events = [entry[1] for entry in logged(log)]
    assert len([e for e in events[:events.index('released')] if e != first]) >= 8
    assert out == in_listing_order(ds, dict((n + '.jpg', [progress(ds, n + '.jpg', 1)]) for n in names))


def test_a_killed_worker_fails_its_picture_and_is_replaced(ds, tmp_root):
    names = ['p%d' % i for i in range(8)]
    for name in names:
        ds.picture(name)
        ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    listing = os.listdir(ds.images)
    doomed = [listing[2], listing[5]]
    log = os.path.join(tmp_root, 'log')
    starts = os.path.join(tmp_root, 'starts')
    env = customised(tmp_root, NOTED_START + HOOKED_READER + '''
    def hook(name):
        if name in os.environ['TEST_DOOMED'].split():
            os.kill(os.getpid(), signal.SIGKILL)
    ''', TEST_LOG=log, TEST_STARTS=starts, TEST_DOOMED=' '.join(doomed))

    rc, out, err = export(ds.root, ds.out, '--jobs', '2', env=env)
    assert rc == 1
    assert out == in_listing_order(ds, dict(
        (entry, [progress(ds, entry, 1)]) for entry in listing if entry not in doomed))
    assert err.splitlines()[:-1] == [
        '%d/8 %s failed: the worker process was killed by signal 9 (SIGKILL)' % (listing.index(e) + 1, e)
        for e in doomed]
    assert summary(err)['exported'] == 6 and summary(err)['failed'] == 2
    # The killed workers were replaced: a third worker started. (Whether it
    # got a picture is up to the scheduling: the survivor may take them all.)
    processes = logged(starts)
    program = set(pid for pid, _ in processes) & set(parent for _, parent in processes)
    assert len([pid for pid, parent in processes if parent in program]) >= 3
    assert sorted(files(ds.out)) == sorted(os.path.join('dog', e[:-4] + '_1_dog.jpg')
                                           for e in listing if e not in doomed)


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


@pytest.mark.parametrize('jobs, target', [('4', 'group'), ('4', 'program'), ('1', 'group')])
def test_ctrl_c_stops_every_worker_and_leaves_whole_crops(ds, tmp_root, jobs, target):
    """A terminal's Ctrl-C signals the whole process group; a SIGINT sent to
    the program alone must reach the workers through it."""
    pixels = np.random.RandomState(5).randint(0, 256, (300, 400, 3)).astype(np.uint8)
    for i in range(12):
        cv2.imwrite(os.path.join(ds.images, 'p%02d.jpg' % i), pixels)
        ds.annotate('p%02d' % i, *[obj('box%d' % (b % 3), (b, b, 400 - b, 300 - b)) for b in range(40)])
    reference = os.path.join(tmp_root, 'reference')
    assert export_bbox_in_a_child(ds.root, reference)[0] == 0
    log = os.path.join(tmp_root, 'log')
    readers = int(jobs)  # the workers, or the program itself
    # Each reader holds its first picture until every reader has one: on a
    # busy machine the first workers could otherwise end the export before
    # the last has started.
    env = customised(tmp_root, HOOKED_READER + '''
    def hook(name):
        deadline = time.time() + 60  # only against a hang
        while time.time() < deadline:
            with open(os.environ['TEST_LOG']) as log:
                if len(set(line.split()[0] for line in log)) >= int(os.environ['TEST_READERS']):
                    return
            time.sleep(0.01)
    ''', TEST_LOG=log, TEST_READERS=str(readers))

    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', jobs], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, preexec_fn=interruptible_group)
    wait_for(lambda: os.path.exists(log) and len(set(pid for pid, _ in logged(log))) >= readers)
    # In the middle of writing crops: the first are out, most are still to
    # come. (A fixed pause overshoots on a fast codec: 12 pictures take 4
    # workers well under half a second there.)
    wait_for(lambda: any(names for _, _, names in os.walk(ds.out)))
    if target == 'group':
        os.killpg(child.pid, signal.SIGINT)
    else:
        os.kill(child.pid, signal.SIGINT)
    err = native(child.communicate()[1])
    assert child.returncode == 130, err
    wait_for(lambda: not group_alive(child.pid))  # no worker left behind
    counts = summary(err)
    assert counts['interrupted'] and counts['not_done'] > 0
    written = files(ds.out)
    assert written and len(written) < len(files(reference))
    expected = files(reference)
    assert [path for path in written if written[path] != expected[path]] == []  # no partial crop
