"""mirelkast-export: the same crops and lines as export_bbox, from a pool of
worker processes, going on after a failing picture."""
import os
import re
import signal
import subprocess
import sys
import time
import traceback

import cv2
import numpy as np
import pytest

from conftest import obj
from helpers import (CLI, EXPORT, HELD_WRITE, HOOKED_READER, NOTED_START, SUMMARY_TIME, assert_whole_and_counted,
                     counted, customised, export, export_bbox_in_a_child, files_under, group_alive, held_export,
                     in_listing_order, input_closed, logged, native, plain, progress, run, summary, summary_block,
                     wait_for)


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
    written = files_under(ds.out)
    assert written == files_under(reference) == files_under(os.path.join(tmp_root, 'cli'))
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
    assert files_under(ds.out) == files_under(reference)
    assert len(files_under(ds.out)) == 1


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
    assert sorted(files_under(ds.out)) == [os.path.join('dog', 'p_1_dog.jpg')]


def test_without_out_the_crops_go_under_the_dataset(mixed, tmp_root):
    reference = os.path.join(tmp_root, 'reference')
    export_bbox_in_a_child(mixed.root, reference)
    assert export(mixed.root, '--jobs', '2')[0] == 0
    assert files_under(os.path.join(mixed.root, 'bbox')) == files_under(reference)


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
    assert sorted(files_under(ds.out)) == sorted(
        [os.path.join('dog', '%s_1_dog.jpg' % n) for n in names] +
        [os.path.join('cat', '%s_2_cat.jpg' % n) for n in names if n != bad])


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
    assert sorted(files_under(ds.out)) == sorted(os.path.join('dog', e[:-4] + '_1_dog.jpg')
                                           for e in listing if e not in doomed)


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
    written = files_under(ds.out)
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
    written = files_under(ds.out)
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
