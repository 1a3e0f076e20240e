"""mirelkast-export --resume: after an export into OUT stopped, whatever
stopped it, only what is left is done, and the crops and the manifest end as
those of an export that never stopped."""
import errno
import io
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import obj
from mirelkast_export import record, wire
from helpers import HOOKED_READER, customised, export, files_under, group_alive, interruptible_group, logged, wait_for
from helpers import summary as plain_summary
from helpers import summary_block
from test_export_manifest import PASSING

RECORD = '.mirelkast-export-record'
EXPORT = os.environ.get('MIRELKAST_EXPORT')
RESUMED = re.compile(r'  resumed: (\d+) done before, (\d+) gone from the dataset$')


# Notes every picture read in TEST_LOG.
WATCHED_READER = HOOKED_READER + '''
    def hook(name):
        pass
'''


def crops(top):
    """{relative path: bytes} of every file under top but the record."""
    assert os.path.isfile(os.path.join(top, RECORD)) or not os.path.isdir(top)
    return files_under(top)


def summary(err):
    """The counts of the summary, a resumed run's too."""
    return plain_summary(err)


def resumed(err):
    """(done before, gone) of the summary of a resumed run."""
    matches = [m for m in map(RESUMED.match, err.splitlines()) if m]
    assert len(matches) == 1, err
    return int(matches[0].group(1)), int(matches[0].group(2))


def a_dataset(ds, count, seed):
    """`count` small pictures of 1 to 5 boxes over three labels, one picture
    without annotation, one that does not decode and one whose box fails:
    each outcome a resumed run must reproduce."""
    rs = random.Random(seed)
    for i in range(count):
        name = 'p%02d' % i
        ds.picture(name, rows=48, cols=64, lossless=False)
        boxes = []
        for _ in range(rs.randint(1, 5)):
            x, y = rs.randint(0, 40), rs.randint(0, 30)
            boxes.append(obj(rs.choice(['dog', 'cat', 'cow']), (x, y, x + rs.randint(4, 24), y + rs.randint(4, 18))))
        ds.annotate(name, *boxes)
    ds.picture('unannotated')
    with open(os.path.join(ds.images, 'broken.jpg'), 'wb') as f:
        f.write(b'not a picture')
    ds.annotate('broken', obj('dog', (0, 0, 10, 10)))
    ds.picture('wide')
    ds.annotate('wide', obj('dog', (0, 0, 10, 10)), obj('cat', (0, 0, 'wide', 10)))
    return ds


def reference(ds, tmp_root, *options, **kwargs):
    """The crops and manifest of an export that is never stopped, and its status."""
    out, path = os.path.join(tmp_root, 'reference'), os.path.join(tmp_root, 'reference.csv')
    shutil.rmtree(out, ignore_errors=True)
    rc, _, err = export(ds.root, out, '--manifest', path, *options, **kwargs)
    assert rc == 1 and summary(err)['failed'] == 1, err  # the picture 'wide'
    with open(path, 'rb') as f:
        return crops(out), f.read(), rc


def finished_like(ds, tmp_root, expected, *options, **kwargs):
    """Resumes the export into ds.out (exports afresh when it stopped before
    its record was made), then compares it with the reference."""
    path = os.path.join(tmp_root, 'resumed.csv')
    rc, out, err = export(ds.root, ds.out, '--resume', '--manifest', path, *options, **kwargs)
    if rc == 2:
        # Stopped before the record's header was in place: nothing to resume.
        assert 'no export to resume in ' in err and len(err.splitlines()) == 1, err
        assert not os.path.exists(os.path.join(ds.out, RECORD)) or os.path.getsize(os.path.join(ds.out, RECORD)) == 0
        rc, out, err = export(ds.root, ds.out, '--manifest', path, *options, **kwargs)
    tree, manifest, status = expected
    assert rc == status, err
    assert crops(ds.out) == tree
    with open(path, 'rb') as f:
        assert f.read() == manifest
    return err


def test_a_finished_export_resumed_decodes_nothing_and_gives_the_same_manifest(ds, tmp_root):
    a_dataset(ds, 12, seed=1)
    expected = reference(ds, tmp_root)
    log = os.path.join(tmp_root, 'log')
    env = customised(tmp_root, WATCHED_READER, TEST_LOG=log)
    assert export(ds.root, ds.out, '--quiet', env=env)[0] == 1
    # The record is one plain file: a reader of class folders finds the labels only.
    assert sorted(os.listdir(ds.out)) == [RECORD, 'cat', 'cow', 'dog']
    assert os.path.isfile(os.path.join(ds.out, RECORD))
    os.remove(log)
    rc, out, err = export(ds.root, ds.out, '--resume', '--manifest', os.path.join(tmp_root, 'resumed.csv'),
                          '--jobs', '3', env=env)
    assert not os.path.exists(log)  # no picture was decoded
    # Nothing is printed for the pictures done before, nor their failure again;
    # the summary counts them, and the status is that of the export.
    assert (rc, out) == (1, '') and summary_block(err)[1] == [], err
    counts = summary(err)
    assert (counts['listed'], counts['exported'], counts['skipped'], counts['failed']) == (15, 12, 2, 1)
    assert resumed(err) == (15, 0)
    assert finished_like(ds, tmp_root, expected)


def test_changed_new_and_gone_pictures(ds, tmp_root):
    a_dataset(ds, 10, seed=2)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    listing = sorted(os.listdir(ds.images))
    changed_annotation, touched_picture, gone = 'p01', 'p02', 'p03'
    ds.annotate(changed_annotation, obj('cow', (1, 2, 30, 40)))
    later = time.time() + 5
    os.utime(os.path.join(ds.images, touched_picture + '.jpg'), (later, later))  # same bytes, another time
    gone_crops = dict((p, b) for p, b in crops(ds.out).items() if os.path.basename(p).startswith(gone + '_'))
    os.remove(os.path.join(ds.images, gone + '.jpg'))
    ds.picture('new')
    ds.annotate('new', obj('dog', (3, 3, 13, 23)))
    expected_tree, expected_manifest, _ = reference(ds, tmp_root)

    log = os.path.join(tmp_root, 'log')
    env = customised(tmp_root, WATCHED_READER, TEST_LOG=log)
    rc, out, err = export(ds.root, ds.out, '--resume', '--manifest', os.path.join(tmp_root, 'm.csv'), env=env)
    assert rc == 1, err
    again = sorted(['new.jpg', touched_picture + '.jpg', changed_annotation + '.jpg'])
    assert sorted(name for _, name in logged(log)) == again
    assert sorted(line.split()[1] for line in out.splitlines()) == again  # only their lines
    assert resumed(err) == (len(listing) - 3, 1)
    # The gone picture's crops are kept; the crops the changed annotation no
    # longer has too (crops are never removed).
    tree = crops(ds.out)
    assert dict((p, tree[p]) for p in expected_tree) == expected_tree
    assert set(tree) - set(expected_tree) >= set(gone_crops)
    assert all(os.path.basename(p).startswith((gone + '_', changed_annotation + '_')) for p in set(tree) - set(expected_tree))
    with open(os.path.join(tmp_root, 'm.csv'), 'rb') as f:
        assert f.read() == expected_manifest
    # Resumed once more, the finished export is taken over whole from the
    # record's index: nothing decoded, the same counts, the gone picture too.
    os.remove(log)
    rc, out, again_err = export(ds.root, ds.out, '--resume', '--manifest', os.path.join(tmp_root, 'm2.csv'), env=env)
    assert (rc, out) == (1, '') and not os.path.exists(log), again_err
    assert resumed(again_err) == (len(listing), 1)

    def counted(text):  # the summary but for its line on the resume
        found = summary(text)
        found['named'] = [line for line in found['named'] if not line.startswith('resumed: ')]
        return found
    assert counted(again_err) == counted(err)
    with open(os.path.join(tmp_root, 'm2.csv'), 'rb') as f:
        assert f.read() == expected_manifest


def record_entries(out):
    """(entry, the offset where it ends) of the record's header and of each
    picture's entry (a record.Entry), without the index that ends it."""
    with open(os.path.join(out, RECORD), 'rb') as f:
        found = list(wire.frames(f.read()))
    return [(wire.from_plain(found[0][0]), found[0][1])] + [
        (record.restored(data), end) for data, end in found[1:] if not data.startswith(b'["index')]


@pytest.mark.parametrize('damage', ['torn last entry', 'garbage after the last entry', 'a crop removed',
                                    'a crop cut short'])
def test_a_damaged_record_or_crop_is_done_again(ds, tmp_root, damage):
    a_dataset(ds, 8, seed=3)
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    path = os.path.join(ds.out, RECORD)
    entries = record_entries(ds.out)
    # The pictures finish in no fixed order: the last entry may be that of
    # a picture without annotation, which is done again without a read.
    last = entries[-1][0].name
    torn_read = 1 if os.path.exists(os.path.join(ds.annotations, last + '.xml')) else 0
    crop = sorted(p for p in crops(ds.out) if p.startswith('dog'))[0]
    if damage == 'torn last entry':
        with io.open(path, 'r+b') as f:
            f.truncate(entries[-1][1] - 3)
    elif damage == 'garbage after the last entry':
        with open(path, 'ab') as f:
            f.write(b'\x10\x00\x00\x00\xff\xff\xff\xff' + b'x' * 7)
    elif damage == 'a crop removed':
        os.remove(os.path.join(ds.out, crop))
    else:
        with io.open(os.path.join(ds.out, crop), 'r+b') as f:
            f.truncate(100)
    log = os.path.join(tmp_root, 'log')
    env = customised(tmp_root, WATCHED_READER, TEST_LOG=log)
    finished_like(ds, tmp_root, expected, '--jobs', '2', env=env)
    again = len(logged(log)) if os.path.exists(log) else 0
    assert again == {'torn last entry': torn_read, 'garbage after the last entry': 0}.get(damage, 1)
    if damage == 'a crop cut short' or damage == 'a crop removed':
        assert logged(log)[0][1] == os.path.basename(crop).split('_')[0] + '.jpg'
    # The record was mended: a further resume decodes nothing.
    if os.path.exists(log):
        os.remove(log)
    finished_like(ds, tmp_root, expected, env=env)
    assert not os.path.exists(log)


def json_entries_record(out, stop_after):
    """Rewrites the record in `out` as the releases before wrote it (format
    3: every entry one JSON array, with its sources and manifest lines), of
    its first `stop_after` pictures, as an export stopped there leaves it."""
    entries = record_entries(out)
    header = dict(entries[0][0], format=3)
    with open(os.path.join(out, RECORD), 'wb') as f:
        f.write(wire.frame(wire.plain(header)))
        for found, _ in entries[1:1 + stop_after]:
            r = found.record
            f.write(wire.frame(wire.plain([found.name, found.sources, r.status, r.result, r.error, r.environmental,
                                           r.boxes, found.text])))


def test_a_record_of_the_release_before_is_resumed_and_rewritten(ds, tmp_root):
    a_dataset(ds, 8, seed=15)
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    kept = [found.name for found, _ in record_entries(ds.out)[1:6]]
    json_entries_record(ds.out, 5)
    log = os.path.join(tmp_root, 'log')
    env = customised(tmp_root, WATCHED_READER, TEST_LOG=log)
    err = finished_like(ds, tmp_root, expected, '--quiet', env=env)
    # The five pictures of the record are taken over; the others are done
    # (the one without annotation is never decoded).
    assert resumed(err) == (5, 0), err
    assert sorted(name for _, name in logged(log)) == sorted(
        entry for entry in os.listdir(ds.images) if entry[:-4] not in kept + ['unannotated'])
    # Rewritten in this release's form, with its index: taken over whole.
    assert record_entries(ds.out)[0][0]['format'] == record.FORMAT
    os.remove(log)
    err = finished_like(ds, tmp_root, expected, '--quiet', env=env)
    assert resumed(err) == (11, 0) and not os.path.exists(log)


def _damaged_index(out, how):
    """The record in `out`, its index damaged `how`; each stays a frame of
    good checksum, but for the torn tail."""
    path = os.path.join(out, RECORD)
    with open(path, 'rb') as f:
        data = f.read()
    found = list(wire.frames(data))
    (index, index_end), (tail, _) = found[-2:]
    at = found[-3][1]
    if how == 'an entry changed under it':
        middle = found[3][1] - 5  # in the manifest lines of an entry
        data = data[:middle] + (b'X' if data[middle:middle + 1] != b'X' else b'Y') + data[middle + 1:]
    elif how == 'a crop size it holds':
        # The index ends with each picture's text span (16 bytes), after
        # the crops' sizes (8 bytes each): the last size made another.
        sizes_end = len(index) - 16 * (len(found) - 3)
        index = index[:sizes_end - 8] + struct.pack('<q', 12345) + index[sizes_end:]
        data = data[:at] + wire.frame(index) + data[index_end:]
    elif how == 'where it begins':
        value = wire.from_plain(tail)
        data = data[:index_end] + wire.frame(wire.plain([value[0], '%016d' % (at - 1), value[2]]))
    else:  # the tail torn
        data = data[:-3]
    with open(path, 'wb') as f:
        f.write(data)


@pytest.mark.parametrize('how', ['an entry changed under it', 'a crop size it holds', 'where it begins',
                                 'the tail torn'])
def test_an_index_that_does_not_hold_sends_the_resume_to_the_entries(ds, tmp_root, how):
    """The index is taken only when it holds for the record and the files:
    otherwise the entries are read, and the resumed export still ends as one
    never stopped, with a new index."""
    a_dataset(ds, 6, seed=16)
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    _damaged_index(ds.out, how)
    finished_like(ds, tmp_root, expected, '--quiet')
    log = os.path.join(tmp_root, 'log')
    env = customised(tmp_root, WATCHED_READER, TEST_LOG=log)
    err = finished_like(ds, tmp_root, expected, '--quiet', env=env)
    assert resumed(err) == (9, 0) and not os.path.exists(log)


def tree_state(top):
    """Every path under top with its bytes and modification time."""
    state = {}
    for dirpath, dirs, names in os.walk(top):
        for name in dirs + names:
            path = os.path.join(dirpath, name)
            content = None if os.path.isdir(path) else open(path, 'rb').read()
            state[os.path.relpath(path, top)] = (content, os.stat(path).st_mtime)
    return state


def header_with(ds, **changes):
    def write(out):
        header = record.header_of(ds.root, {})
        header.update(changes)
        os.makedirs(out)
        record.Writer(out, header).close()
    return write


@pytest.mark.parametrize('case, make, message', [
    ('no OUT', None, 'no export to resume in {out}: it holds no record ' + RECORD),
    ('no record', lambda ds, out: os.makedirs(os.path.join(out, 'dog')),
     'no export to resume in {out}: it holds no record ' + RECORD),
    ('unreadable', lambda ds, out: os.makedirs(out) or open(os.path.join(out, RECORD), 'wb').write(b'\x01\x02'),
     'no export to resume in {out}: its record ' + RECORD + ' is unreadable'),
    ('another dataset', lambda ds, out: header_with(ds, dataset='/elsewhere/voc')(out),
     '{out} was exported from another dataset: /elsewhere/voc'),
    ('other options', lambda ds, out: header_with(ds, options=[('coordinates', 'round')])(out),
     "{out} was exported with other options: coordinates='round'; differs: --coordinates, --skip-bad-boxes "
     "(give the same, or export again without --resume)"),
    ('another version', lambda ds, out: header_with(ds, format=1)(out),
     '{out} was exported by another version of the program: export it again without --resume'),
    ('another Python', lambda ds, out: header_with(ds, python=5 - sys.version_info[0])(out),
     '{out} was exported by the program under Python %d: resume it with that one' % (5 - sys.version_info[0])),
])
def test_resume_refused_in_one_line_with_nothing_written(ds, tmp_root, case, make, message):
    a_dataset(ds, 2, seed=4)
    out = os.path.join(tmp_root, 'out')
    if make:
        make(ds, out)
    before = tree_state(tmp_root)
    rc, stdout, err = export(ds.root, out, '--resume', '--manifest', os.path.join(tmp_root, 'm.csv'))
    assert (rc, stdout) == (2, '')
    assert err == 'mirelkast-export: --resume: %s\n' % message.format(out=out)
    assert tree_state(tmp_root) == before


@pytest.mark.parametrize('changed', ['a picture', 'an annotation'])
def test_another_dataset_into_the_same_out_is_refused(ds, tmp_root, changed):
    """A dataset at another path is another one unless every picture the
    record holds is there as it was: here a copy of it (times kept) with one
    file touched."""
    a_dataset(ds, 2, seed=5)
    assert export(ds.root, ds.out)[0] == 1
    other = os.path.join(tmp_root, 'other')
    shutil.copytree(ds.root, other)
    touched = os.path.join(other, 'JPEGImages', 'p00.jpg') if changed == 'a picture' else \
        os.path.join(other, 'Annotations', 'p01.xml')
    os.utime(touched, (1234567890, 1234567890))
    before = tree_state(ds.out)
    rc, out, err = export(other, ds.out, '--resume')
    assert rc == 2
    assert err == 'mirelkast-export: --resume: %s was exported from another dataset: %s\n' % (
        ds.out, os.path.realpath(ds.root))
    assert tree_state(ds.out) == before


def test_a_dataset_moved_or_renamed_is_resumed_and_said_where_it_was(ds, tmp_root):
    a_dataset(ds, 10, seed=10)
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    # As an export stopped after 6 pictures leaves it.
    with io.open(os.path.join(ds.out, RECORD), 'r+b') as f:
        f.truncate(record_entries(ds.out)[6][1])
    old = ds.root
    ds.root = os.path.join(tmp_root, 'moved', 'voc-renamed')
    os.makedirs(os.path.dirname(ds.root))
    os.rename(old, ds.root)
    err = finished_like(ds, tmp_root, expected, '--quiet')
    assert resumed(err) == (6, 0)
    assert ('mirelkast-export: --resume: the dataset was exported from %s: moved or renamed since, with the '
            'same pictures and annotations' % os.path.realpath(old)) in err.splitlines(), err
    # And again, once finished: every picture done before.
    rc, _, err = export(ds.root, ds.out, '--resume', '--quiet')
    assert rc == 1 and resumed(err) == (13, 0), err


# The first write of every crop of label 'cat' fails, the next one
# succeeds (as on a disk that was full for a moment), with no pause.
CAT_WRITTEN_AT_THE_SECOND_ATTEMPT = PASSING + '''
    real, tried = mirelkast.cv2, set()
    def imwrite(path, image, params):
        if '/cat/' in path and path not in tried:
            tried.add(path)
            return False
        return real.imwrite(path, image, params)
    mirelkast.cv2 = Passing(real, imwrite=imwrite)
    mirelkast.time = Passing(mirelkast.time, sleep=lambda seconds: None)
'''


def pickled_to_run(path):
    """Pickled data that, unpickled, creates the file `path`."""
    import pickle

    class Planted(object):
        def __reduce__(self):
            return (open, (path, 'w'))
    return pickle.dumps(Planted(), 2)


def test_a_planted_pickle_in_out_runs_nothing(ds, tmp_root):
    """A record or journal put in OUT by someone else is data read without
    running code: a pickled one (the format before) is refused by name,
    unread."""
    from mirelkast_export import pool
    a_dataset(ds, 2, seed=11)
    made = os.path.join(tmp_root, 'made-by-the-pickle')
    os.makedirs(ds.out)
    with open(os.path.join(ds.out, RECORD), 'wb') as f:
        f.write(wire.frame(pickled_to_run(made)))
    before = tree_state(ds.out)
    rc, stdout, err = export(ds.root, ds.out, '--resume')
    assert (rc, stdout) == (2, '')
    assert err == ('mirelkast-export: --resume: %s was exported by an earlier version of the program, whose '
                   'record %s is not read: export it again without --resume\n' % (ds.out, RECORD))
    assert not os.path.exists(made) and tree_state(ds.out) == before
    # A journal of writes: its entries are taken up to the first that is no plain data.
    journal = os.path.join(tmp_root, 'journal')
    write = [os.path.join(ds.out, 'dog', 'p00_1_dog.jpg'), 10, 10, True, False, 631, None]
    with open(journal, 'wb') as f:
        f.write(wire.frame(wire.plain(('p00', write))) + wire.frame(pickled_to_run(made)) +
                wire.frame(wire.plain(('p00', write))))
    assert pool.journal_writes(journal, 'p00') == [write]
    assert not os.path.exists(made)


@pytest.mark.parametrize('entry', [b'[1, 2]', b'{"name": "p00"}', b'["p00", 1, 2, 3, 4, 5, 6, 7]', b'\xff\xfe', b'[[[[]]]]'])
def test_a_record_entry_of_another_kind_ends_the_record_there(ds, tmp_root, entry):
    """Plain data that is no entry of the program's is read as the end of
    the record, as a torn entry is: what follows it is done again."""
    a_dataset(ds, 4, seed=12)
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet')[0] == 1
    entries = record_entries(ds.out)
    path = os.path.join(ds.out, RECORD)
    with io.open(path, 'rb') as f:
        data = f.read()
    with io.open(path, 'wb') as f:
        f.write(data[:entries[2][1]] + wire.frame(entry) + data[entries[2][1]:])
    err = finished_like(ds, tmp_root, expected, '--quiet')
    assert resumed(err) == (2, 0)


@pytest.mark.parametrize('writer', ['given up', 'written at the second attempt'])
def test_a_failed_write_is_done_again(ds, tmp_root, writer):
    """A write given up (a full disk, most often), or one that succeeded
    only at a later attempt, is no outcome of the picture: a resumed run
    writes it again, and its manifest row is that of an export that met no
    failure."""
    from test_export_manifest import FAILING_CAT_WRITER
    a_dataset(ds, 8, seed=6)
    expected = reference(ds, tmp_root)
    if writer == 'given up':
        rc, out, err = export(ds.root, ds.out, '--quiet', env=customised(tmp_root, FAILING_CAT_WRITER))
        assert summary(err)['given_up'] > 0 and not any(p.startswith('cat') for p in crops(ds.out))
    else:
        first = os.path.join(tmp_root, 'first.csv')
        rc, out, err = export(ds.root, ds.out, '--quiet', '--manifest', first,
                              env=customised(tmp_root, CAT_WRITTEN_AT_THE_SECOND_ATTEMPT))
        assert crops(ds.out) == expected[0], err
        with open(first, 'rb') as f:
            assert b'written at attempt 2' in f.read()
    finished_like(ds, tmp_root, expected)


# A picture's read is slowed a little, so that the moments drawn fall among
# the pictures' work as well as into the start and the end.
SLOW_READER = HOOKED_READER + '''
    def hook(name):
        time.sleep(0.02)
'''


def _workers(log, program):
    return [int(pid) for pid, _ in logged(log) if int(pid) != program] if os.path.exists(log) else []


def stop_at_random(ds, env, rs, how, jobs, resume, duration):
    """One export (a resumed one when `resume`) stopped `how` at a random
    moment; returns once every process of it has ended."""
    log = env['TEST_LOG']
    if os.path.exists(log):
        os.remove(log)
    command = [EXPORT, ds.root, ds.out, '--jobs', str(jobs), '--quiet'] + (['--resume'] if resume else [])
    with open(os.devnull, 'wb') as null:
        child = subprocess.Popen(command, stdout=null, stderr=null, env=env, preexec_fn=interruptible_group)
    time.sleep(rs.uniform(0, duration))
    if how == 'ctrl-c':
        os.killpg(child.pid, signal.SIGINT)
    elif how == 'sigterm':
        child.send_signal(signal.SIGTERM)
    elif how == 'kill-main':
        child.kill()
    else:  # kill-worker
        wait_for(lambda: child.poll() is not None or _workers(log, child.pid))
        workers = _workers(log, child.pid)
        if workers:
            try:
                os.kill(rs.choice(workers), signal.SIGKILL)
            except OSError:
                pass  # it had ended
    child.wait()
    if how == 'kill-main' and rs.random() < 0.5:
        try:
            os.killpg(child.pid, signal.SIGKILL)  # its workers too, wherever they are
        except OSError:
            pass
    wait_for(lambda: not group_alive(child.pid))


@pytest.mark.parametrize('how', ['ctrl-c', 'sigterm', 'kill-main', 'kill-worker'])
def test_stopped_at_random_moments_then_resumed_ends_as_an_export_never_stopped(ds, tmp_root, how):
    a_dataset(ds, 24, seed=7)
    env = customised(tmp_root, SLOW_READER, TEST_LOG=os.path.join(tmp_root, 'log'))
    started = time.time()
    expected = reference(ds, tmp_root, '--jobs', '3', env=env)
    duration = time.time() - started
    rs = random.Random('%s %s' % (how, sys.version_info[0]))
    for round in range(4):
        shutil.rmtree(ds.out, ignore_errors=True)
        jobs = 3 if how == 'kill-worker' else rs.choice([1, 3])
        stop_at_random(ds, env, rs, how, jobs, False, duration)
        # Sometimes the resumed run is stopped too.
        while rs.random() < 0.4:
            if not os.path.exists(os.path.join(ds.out, RECORD)):
                break
            stop_at_random(ds, env, rs, how, jobs, True, duration)
        finished_like(ds, tmp_root, expected, '--jobs', str(rs.choice([1, 3])))


def mounted_tmpfs(path, size):
    return subprocess.call(['mount', '-t', 'tmpfs', '-o', 'size=%s' % size, 'tmpfs', path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE) == 0


NO_SPACE_LINE = 'mirelkast-export: no space left on OUT: make room and run again with --resume'

# A writer that fails as a full disk makes it fail, for the first crop of
# label 'cow' and every crop after it.
FULL_DISK_AT_COW = PASSING + '''
    import errno
    real, full = mirelkast.cv2, []
    def imwrite(path, image, params):
        if '/cow/' in path or full:
            full.append(path)
            raise OSError(errno.ENOSPC, 'No space left on device', path)
        return real.imwrite(path, image, params)
    mirelkast.cv2 = Passing(real, imwrite=imwrite)
'''


@pytest.mark.parametrize('jobs', ['1', '3'])
def test_a_full_disk_stops_the_export_after_the_pictures_in_flight(ds, tmp_root, jobs):
    a_dataset(ds, 8, seed=13)
    expected = reference(ds, tmp_root)
    rc, out, err = export(ds.root, ds.out, '--quiet', '--jobs', jobs, env=customised(tmp_root, FULL_DISK_AT_COW))
    counts = summary(err)
    assert rc == 1 and counts['stopped'] == 'no space left on OUT' and counts['failed'] >= 1, err
    assert counts['not_started'] > 0 and NO_SPACE_LINE in err.splitlines(), err
    finished_like(ds, tmp_root, expected)


@pytest.mark.skipif(not sys.platform.startswith('linux'), reason='a small file system is made with a tmpfs mount')
def test_a_full_file_system_then_resumed_after_space_is_freed(ds, tmp_root):
    a_dataset(ds, 24, seed=8)
    expected = reference(ds, tmp_root)
    small = os.path.join(tmp_root, 'small')
    os.mkdir(small)
    if os.geteuid() != 0 or not mounted_tmpfs(small, '48k'):
        pytest.skip('no small file system: mounting a tmpfs takes root (and a system that lets it mount)')
    try:
        # Cut's pauses between write attempts are left out.
        env = customised(tmp_root, '''
            import mirelkast
            class Quick(object):
                def __getattr__(self, name):
                    return getattr(time, name)
                def sleep(self, seconds):
                    pass
            import time
            mirelkast.time = Quick()
        ''')
        ds.out = os.path.join(small, 'out')
        rc, out, err = export(ds.root, ds.out, '--quiet', '--jobs', '2', env=env)
        counts = summary(err)
        # Once a write is given up for the full disk, the export stops as
        # after Ctrl-C: the pictures in flight end, no other starts.
        assert rc == 1 and counts['given_up'] > 0 and counts['not_started'] > 0, err
        assert counts['stopped'] == 'no space left on OUT', err
        assert NO_SPACE_LINE in err.splitlines(), err
        assert crops(ds.out) != expected[0]
        subprocess.check_call(['mount', '-o', 'remount,size=8m', small])
        finished_like(ds, tmp_root, expected, env=env)
    finally:
        subprocess.call(['umount', small])


class LooksLikeTheSystems(ValueError):
    """A failure of the picture's own whose text reads like the system's."""


class OfTheCallersReader(EnvironmentError):
    """A failure of the system's under a name that is no built-in one."""


@pytest.mark.parametrize('raised, finished', [
    (ValueError("invalid literal for int() with base 10: 'wide'"), True),
    (ElementTree.ParseError('no element found: line 1, column 0'), True),
    (AttributeError("'NoneType' object has no attribute 'text'"), True),
    (LooksLikeTheSystems("OSError: [Errno 28] No space left on device"), True),
    (OSError(errno.ENOSPC, 'No space left on device'), False),
    (IOError(errno.EIO, 'Input/output error'), False),
    (OSError(errno.EACCES, 'Permission denied'), False),
    (OfTheCallersReader(errno.ESTALE, 'Stale file handle'), False),
    (MemoryError(), False),
])
def test_which_failures_are_the_pictures_own_outcome(ds, monkeypatch, raised, finished):
    """A failure on the system is done again by a resumed run; one of the
    picture's own is its outcome. The record says which, from what was
    raised, whatever its text; it keeps that through the record file."""
    import mirelkast
    from conftest import Recorder
    from mirelkast_export import picture

    def parse(*args):
        raise raised
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'ElementTree', Recorder(ElementTree, parse=parse))
    failed = picture.run_picture(mirelkast, ds.root, ds.out, 'p')
    assert failed.status == picture.FAILED and failed.environmental is not finished
    assert record.is_finished(failed) is finished
    data = record.entry(ds.out, failed, ((1, 2), None), '')
    assert (data is not None) is finished
    if data is not None:
        (value, _), = wire.frames(data)
        assert record.restored(value).record == failed._replace(lines=[])
    # A worker that died: never the picture's outcome.
    assert not record.is_finished(picture.failed_record('p', 'the worker process exited with status 3'))


@pytest.mark.parametrize('args', [[], ['--resume']])
def test_what_a_killed_write_left_is_removed_before_the_export(ds, tmp_root, args):
    """A write cut short by kill -9 leaves its temporary file (never a file
    under a crop's name), a kill of every process a worker's journal of
    writes; the next export, resumed or not, removes them and nothing else."""
    a_dataset(ds, 4, seed=9)
    expected = reference(ds, tmp_root)
    export(ds.root, ds.out, '--quiet')
    folder = os.path.join(ds.out, sorted(n for n in os.listdir(ds.out) if n != RECORD)[0])
    left = [os.path.join(folder, '.mirelkast-4242-7.part'), os.path.join(ds.out, '.mirelkast-4242-2.writes')]
    others = [os.path.join(folder, 'notes.part'), os.path.join(ds.out, 'notes.writes')]
    for path in left + others:
        open(path, 'w').close()
    export(ds.root, ds.out, '--quiet', *args)
    assert [os.path.exists(p) for p in left + others] == [False, False, True, True]
    for path in others:
        os.remove(path)
    assert crops(ds.out) == expected[0]
    assert sorted(n for n in os.listdir(ds.out) if not os.path.isdir(os.path.join(ds.out, n))) == [RECORD]


def test_names_and_labels_of_any_bytes_are_resumed_as_they_were(ds, tmp_root):
    """The record keeps every name as the bytes it is: a picture name of
    UTF-8, one of bytes that are no UTF-8 (Latin-1), labels beyond ASCII."""
    from conftest import annotation
    a_dataset(ds, 3, seed=14)
    fs = sys.getfilesystemencoding()
    for name, label in [(u'\u732b001'.encode('utf-8'), u'\u732b'), (b'caf\xe9', u'caf\xe9'), (b'pl\xe4in', u'dog')]:
        ds.picture('tmp')
        images, annotations = (os.path.join(folder, '').encode(fs) for folder in (ds.images, ds.annotations))
        os.rename(os.path.join(ds.images, 'tmp.jpg'), images + name + b'.jpg')
        with open(annotations + name + b'.xml', 'wb') as f:
            f.write(annotation(obj(label, (0, 0, 10, 10)), obj('dog', (2, 2, 9, 9))).encode('utf-8'))
    expected = reference(ds, tmp_root)
    assert export(ds.root, ds.out, '--quiet', '--jobs', '2')[0] == 1
    with io.open(os.path.join(ds.out, RECORD), 'r+b') as f:
        f.truncate(record_entries(ds.out)[4][1])  # as an export stopped after 4 pictures leaves it
    err = finished_like(ds, tmp_root, expected, '--quiet')
    assert resumed(err) == (4, 0)
    rc, _, err = export(ds.root, ds.out, '--resume', '--quiet')
    assert rc == 1 and resumed(err) == (9, 0), err


# Runs in the program: the built-in module's stat of many paths at once
# against os.stat of each, into TEST_LOG as JSON.
STATED_AT_ONCE = '''
    import json, os, sys
    import _mirelkast_codec as native

    def one(path):
        try:
            found = os.stat(path)
        except (OSError, ValueError, TypeError):  # a NUL in the path: ValueError (3), TypeError (2)
            return None
        if sys.version_info[0] < 3:
            return [found.st_size, int(found.st_mtime)]
        return [found.st_size, found.st_mtime_ns]

    with open(os.environ['TEST_PATHS'], 'rb') as f:
        paths = [path.decode('utf-8', 'surrogateescape') if sys.version_info[0] >= 3 and not path.startswith(b'b:')
                 else path[2:] if path.startswith(b'b:') else path for path in f.read().split(b'\\n')]
    for threads in (1, 7):
        found = native.stat_files(paths, threads)
        if sys.version_info[0] < 3:  # Python 2 has whole seconds only
            found = [None if status is None else [status[0], status[1] // 10 ** 9] for status in found]
        else:
            found = [None if status is None else list(status) for status in found]
        with open(os.environ['TEST_LOG'], 'a') as f:
            f.write(json.dumps([found == [one(path) for path in paths], len(found), found.count(None)]) + '\\n')
    # The same of a folder's names joined, packed (size -1 for none), with
    # and without the time.
    import struct
    folder = os.environ['TEST_FOLDER'].encode('ascii') + b'/'
    names = sorted(os.listdir(folder)) + [b'missing.jpg']
    expected = [one(folder + name) or [-1, 0] for name in names]
    for threads in (1, 7):
        packed = native.stat_joined(folder, b'\\0'.join(names), b'', threads, 1)
        found = [list(struct.unpack_from('<qq', packed, 16 * i)) for i in range(len(names))]
        if sys.version_info[0] < 3:
            found = [[size, mtime // 10 ** 9] for size, mtime in found]
        sizes = native.stat_joined(folder, b'\\0'.join(names), b'', threads, 0)
        with open(os.environ['TEST_LOG'], 'a') as f:
            f.write(json.dumps(['joined', found == expected and len(packed) == 16 * len(names),
                                list(struct.unpack('<%dq' % len(names), sizes)) == [e[0] for e in expected],
                                len(names), [e[0] for e in expected].count(-1)]) + '\\n')
'''


def test_many_files_stated_at_once_as_os_stat_states_each(tmp_root):
    folder = os.path.join(tmp_root, 'many')
    os.mkdir(folder)
    paths = []
    for k in range(6000):  # enough for every thread to take some
        path = os.path.join(folder, '%d.jpg' % k)
        with open(path, 'wb') as f:
            f.write(b'x' * (k % 97))
        paths.append(path.encode('ascii'))
    odd = os.path.join(folder.encode('ascii'), b'caf\xe9-\xff.jpg')  # no UTF-8: a name of any bytes
    with open(odd, 'wb') as f:
        f.write(b'12345')
    os.symlink(paths[5], os.path.join(folder, 'link'))
    os.symlink(os.path.join(folder, 'nowhere'), os.path.join(folder, 'dangling'))
    paths += [odd, b'b:' + odd, (folder + '/link').encode('ascii'), (folder + '/dangling').encode('ascii'),
              (folder + '/missing.jpg').encode('ascii'), folder.encode('ascii'), paths[3] + b'/below',
              b'', paths[7] + b'\x00tail']
    with open(os.path.join(tmp_root, 'paths'), 'wb') as f:
        f.write(b'\n'.join(paths))
    log = os.path.join(tmp_root, 'stat.log')
    env = customised(tmp_root, STATED_AT_ONCE, TEST_PATHS=os.path.join(tmp_root, 'paths'), TEST_LOG=log,
                     TEST_FOLDER=folder)
    subprocess.check_call([EXPORT, '--version'], env=env, stdout=subprocess.PIPE)
    with open(log) as f:
        outcomes = [json.loads(line) for line in f]
    # Each the same as os.stat's, on one thread and on seven; None for the
    # dangling link, the missing file, a path below a file, '' and a NUL.
    assert outcomes[:2] == [[True, len(paths), 5]] * 2
    # Stated from their folder: 6000 files, the odd name, two links, one missing.
    assert outcomes[2:] == [['joined', True, True, 6004, 2]] * 2
