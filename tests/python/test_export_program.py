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


SUMMARY_HEAD = re.compile(r'mirelkast-export: (?:(interrupted|terminated|output lost|no space left on OUT): )?(\d+) pictures? listed'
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
    counts = summary(err)
    assert summary_block(err)[1] == []
    assert plain(counts) == counted(listed=8, other=1, exported=6, skipped=2, boxes=10, crops=9, refused=1)
    assert counts['named'] == [
        'other files: .txt 1',
        'crops per label (7 labels): car 2, dog 2, bird 1, bottle 1, cat 1, chair 1, person 1',
        'skipped, no annotation: unannotated.jpg',
        'skipped, picture does not decode: broken.jpg',
        "label refused: refused.jpg box 1 ('..')"]
    # Byte for byte the crops of the serial program and of export_bbox.
    written = files(ds.out)
    assert written == files(reference) == files(os.path.join(tmp_root, 'cli'))
    assert len(written) == 9


def test_a_crop_whose_name_is_as_long_as_a_name_can_be_is_written(ds, tmp_root):
    """Its temporary name must fit where it fits: 255 bytes."""
    label = 'l' * (255 - len('p_1_.jpg'))
    ds.picture('p')
    ds.annotate('p', obj(label, (0, 0, 10, 10)))
    reference = os.path.join(tmp_root, 'reference')
    assert export_bbox_in_a_child(ds.root, reference)[0] == 0
    rc, out, err = export(ds.root, ds.out, '--jobs', '1')
    assert rc == 0, err
    assert files(ds.out) == files(reference)
    assert len(files(ds.out)) == 1


@pytest.mark.parametrize('jobs', ['1', '2'])
def test_an_empty_crop_fails_with_the_codecs_own_error(ds, jobs):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 5, 20)))
    rc, out, err = export(ds.root, ds.out, '--jobs', jobs)
    expected = host_error(cv2.imwrite, os.path.join(ds.out, 'cat', 'p_2_cat.jpg'),
                          np.zeros((15, 0, 3), np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 100])
    assert 'imwrite' in expected
    assert rc == 1
    assert summary_block(err)[1] == ['1/1 p.jpg failed: ' + expected]
    assert sorted(files(ds.out)) == [os.path.join('dog', 'p_1_dog.jpg')]


def test_without_out_the_crops_go_under_the_dataset(mixed, tmp_root):
    reference = os.path.join(tmp_root, 'reference')
    export_bbox_in_a_child(mixed.root, reference)
    assert export(mixed.root, '--jobs', '2')[0] == 0
    assert files(os.path.join(mixed.root, 'bbox')) == files(reference)


@pytest.mark.parametrize('layout, line', [
    ([], "no dataset at '{root}': no such folder"),
    (['Annotations'], "no JPEGImages folder in '{root}': not a Pascal VOC dataset"),
    (['jpegimages', 'Annotations'], "no JPEGImages folder in '{root}': not a Pascal VOC dataset "
                                    "(it holds 'jpegimages': folder names are case-sensitive)"),
])
def test_a_folder_without_pictures_is_refused_with_one_line_and_nothing_made(tmp_root, layout, line):
    root = os.path.join(tmp_root, 'no', 'dataset')
    for folder in layout:
        os.makedirs(os.path.join(root, folder))
    before = sorted(os.walk(tmp_root))
    rc, out, err = export(root)
    assert (rc, out, err) == (2, '', 'mirelkast-export: %s\n' % line.format(root=root))
    assert sorted(os.walk(tmp_root)) == before


def test_what_the_layout_passes_over_is_said_before_the_export(ds):
    """Pictures named .JPG or .jpeg are no pictures of the dataset, and an
    annotation folder of another case is none: the export says so first."""
    for name, ext in [('a', '.JPG'), ('b', '.JPG'), ('c', '.jpeg')]:
        ds.picture(name)
        os.rename(os.path.join(ds.images, name + '.jpg'), os.path.join(ds.images, name + ext))
    os.rename(ds.annotations, os.path.join(ds.root, 'annotations'))
    rc, out, err = export(ds.root, ds.out)
    assert (rc, out) == (0, '')
    assert summary_block(err)[1] == [
        'mirelkast-export: warning: JPEGImages holds no .jpg file but 2 .JPG, 1 .jpeg: only .jpg is '
        'exported (rename them)',
        "mirelkast-export: warning: no Annotations folder in '%s' (it holds 'annotations': folder names are "
        "case-sensitive): every picture is skipped for its missing annotation" % ds.root]
    assert plain(summary(err)) == counted(listed=0, other=3)
    assert summary(err)['named'] == ['other files: .JPG 2, .jpeg 1']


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
    (['d', '--scheduler', 'a', '--scheduler-file', 'f'], 2,
     'error: argument --scheduler-file: not allowed with argument --scheduler'),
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
    assert summary_block(err)[1] == [
        "4/7 %s.jpg failed: ValueError: invalid literal for int() with base 10: 'wide'" % bad]
    assert plain(summary(err)) == counted(listed=7, exported=6, failed=1, boxes=12, crops=13)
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
    assert summary_block(err)[1] == [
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


def test_a_picture_waits_in_a_worker_only_while_none_is_idle(ds, tmp_root):
    """Four pictures on four workers: one each, whichever worker is ready first."""
    for i in range(4):
        ds.picture('p%d' % i)
        ds.annotate('p%d' % i, obj('dog', (0, 0, 10, 10)))
    log = os.path.join(tmp_root, 'log')
    # Each picture is held until four are being read (or 20 s have passed):
    # a worker holding two would keep its second from being read.
    env = customised(tmp_root, HOOKED_READER + '''
    def hook(name):
        deadline = time.time() + 20
        while time.time() < deadline:
            with open(os.environ['TEST_LOG']) as log:
                if len(log.readlines()) >= 4:
                    break
            time.sleep(0.01)
    ''', TEST_LOG=log)
    rc, out, err = export(ds.root, ds.out, '--jobs', '4', env=env)
    assert rc == 0, err
    readers = logged(log)
    assert sorted(name for _, name in readers) == sorted(os.listdir(ds.images))
    assert len(set(pid for pid, _ in readers)) == 4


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
    return child, files(reference), writer, lambda: open(go, 'w').close()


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
    written = files(ds.out)
    assert [path for path in written if written[path] != reference.get(path)] == []
    assert counts['crops'] == len(written)
    return written


@pytest.mark.parametrize('jobs, target, signals', [
    ('4', 'group', ['SIGINT']), ('4', 'program', ['SIGINT']), ('1', 'group', ['SIGINT']),
    ('4', 'program', ['SIGTERM']), ('1', 'program', ['SIGTERM']),
    ('4', 'group', ['SIGINT', 'SIGINT']), ('1', 'group', ['SIGINT', 'SIGINT']),
    ('4', 'program', ['SIGTERM', 'SIGINT'])])
def test_ctrl_c_stops_every_worker_and_leaves_whole_crops(ds, tmp_root, jobs, target, signals):
    """A terminal's Ctrl-C signals the whole process group; a SIGINT or
    SIGTERM sent to the program alone stops the workers through it. The
    first signal lets the pictures in flight finish; a second stops before
    the next write. The program then ends by the first signal."""
    child, reference, writer, go = held_export(ds, tmp_root, jobs)
    if len(signals) == 2 and writer != child.pid:
        cut_off = input_closed(writer, child.pid)
    for number, name in enumerate(signals):
        if number:
            time.sleep(0.3)  # two signals at once would be one
        (os.killpg if target == 'group' else os.kill)(child.pid, getattr(signal, name))
    if len(signals) == 2 and writer != child.pid:
        wait_for(cut_off, 60)  # the program has told the worker to stop at once
    go()
    err = native(child.communicate()[1])

    assert child.returncode == -getattr(signal, signals[0]), err
    # Every worker was reaped before the program ended.
    assert not group_alive(child.pid)
    counts = summary(err)
    assert counts['stopped'] == ('interrupted' if signals[0] == 'SIGINT' else 'terminated')
    assert counts['not_started'] > 0
    written = assert_whole_and_counted(ds, reference, counts)
    held = [name for name in counts['named'] if name.startswith('not finished: ')]
    if len(signals) == 1:
        assert counts['not_finished'] == 0 and held == []
        assert len(written) % 40 == 0  # whole pictures only
    else:
        # Each picture in flight stopped before a write; the held write was
        # finished and the next one not begun.
        assert len(held) == 1
        unfinished = held[0][len('not finished: '):].split(', ')
        assert len(unfinished) == counts['not_finished'] >= 1
        crops_of = dict((entry, len([path for path in written if os.path.basename(path).startswith(entry[:-4] + '_')]))
                        for entry in unfinished)
        assert 3 in crops_of.values() and max(crops_of.values()) < 40


def test_workers_end_by_themselves_when_the_program_is_killed(ds, tmp_root):
    """kill -9 of the program: each worker stops before its next write, and
    no crop is left half written."""
    child, reference, writer, go = held_export(ds, tmp_root, '4')
    assert writer != child.pid
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    go()
    wait_for(lambda: not group_alive(child.pid), 60)
    written = files(ds.out)
    assert written and [path for path in written if written[path] != reference.get(path)] == []


def test_a_worker_killed_in_a_write_leaves_no_crop_under_its_name(ds, tmp_root):
    """kill -9 of the worker whose write is held: what it was writing is no
    crop; its picture fails, the others are exported whole."""
    child, reference, writer, go = held_export(ds, tmp_root, '2', pictures=4, boxes=10)
    os.kill(writer, signal.SIGKILL)
    go()
    err = native(child.communicate()[1])
    assert child.returncode == 1
    counts = summary(err)
    assert (counts['failed'], counts['exported']) == (1, 3)
    written = files(ds.out)
    crops = dict((path, data) for path, data in written.items() if path.endswith('.jpg'))
    assert [path for path in crops if crops[path] != reference.get(path)] == []
    assert len(crops) == 32  # three whole pictures, two crops of the killed one
    assert counts['crops'] == 32  # counted from the writes the worker reported before it died


def screen(data, columns=80):
    """The rows a terminal of `columns` shows after `data`: text, carriage
    returns, line feeds, wrapping at the last column, and the cursor-up and
    erase-line sequences a progress bar uses."""
    rows, row, col, wrap = [[]], 0, 0, False
    for token in re.findall(r'\x1b\[(\d*)([A-Za-z])|(\r|\n)|([^\x1b\r\n])', data):
        count, command, control, char = token
        if command == 'A':
            row = max(row - int(count or 1), 0)
        elif command == 'K':
            del rows[row][col:]
        elif control == '\r':
            col, wrap = 0, False
        elif control == '\n':
            row, wrap = row + 1, False
        elif char:
            if wrap:
                row, col, wrap = row + 1, 0, False
            while len(rows) <= row:
                rows.append([])
            line = rows[row]
            line.extend(' ' * (col + 1 - len(line)))
            line[col] = char
            col += 1
            if col == columns:
                col, wrap = columns - 1, True
        while len(rows) <= row:
            rows.append([])
    return [''.join(line).rstrip() for line in rows]


@pytest.mark.parametrize('jobs', ['1', '3'])
def test_after_ctrl_c_on_a_terminal_the_bar_is_gone(ds, tmp_root, jobs):
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 80, 0, 0))

    def terminal_of_its_own():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    pixels = np.random.RandomState(5).randint(0, 256, (300, 400, 3)).astype(np.uint8)
    for i in range(12):
        cv2.imwrite(os.path.join(ds.images, 'p%02d.jpg' % i), pixels)
        ds.annotate('p%02d' % i, *[obj('box%d' % (b % 3), (b, b, 400 - b, 300 - b)) for b in range(40)])
    writing, go = os.path.join(tmp_root, 'writing'), os.path.join(tmp_root, 'go')
    env = customised(tmp_root, HELD_WRITE, TEST_WRITING=writing, TEST_GO=go)
    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', jobs, '--quiet'], stdin=slave,
                             stdout=subprocess.PIPE, stderr=slave, env=env, preexec_fn=terminal_of_its_own)
    os.close(slave)
    shown = []

    def read_some():
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last holder closed it
            return False
        shown.append(chunk)
        return bool(chunk)

    wait_for(lambda: os.path.exists(writing), 60)
    wait_for(lambda: read_some() and b'pic' in b''.join(shown), 60)  # the bar is drawn
    os.write(master, b'\x03')  # Ctrl-C, as typed: the terminal echoes ^C
    open(go, 'w').close()
    while read_some():
        pass
    child.wait()
    os.close(master)
    assert child.returncode == -signal.SIGINT
    rows = [row for row in screen(b''.join(shown).decode('utf-8', 'replace')) if row]
    assert rows[0].startswith('mirelkast-export: interrupted: 12 pictures listed'), rows
    assert SUMMARY_TIME.match(rows[-1]), rows
    assert all(len(row) <= 80 for row in rows)


def test_a_third_ctrl_c_kills_the_workers(ds, tmp_root):
    """The write held stays unwritten: its worker is killed before it opens
    the file. Every process is gone, every crop on disk whole."""
    child, reference, writer, go = held_export(ds, tmp_root, '4')
    cut_off = input_closed(writer, child.pid)
    for number in range(3):
        if number:
            time.sleep(0.3)  # two signals at once would be one
        os.killpg(child.pid, signal.SIGINT)
        if number == 1:
            wait_for(cut_off, 60)
    err = native(child.communicate()[1])
    go()
    assert child.returncode == -signal.SIGINT, err
    assert not group_alive(child.pid)
    counts = summary(err)
    assert counts['failed'] >= 1
    assert 'the worker process was killed by signal 9 (SIGKILL)' in err
    assert_whole_and_counted(ds, reference, counts)
