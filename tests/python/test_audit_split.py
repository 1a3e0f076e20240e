"""mirelkast-export --split RATIOS --audit keeps every near-duplicate group
in one split: the crops are moved into their group's split once all are
embedded, the moves kept in the record so that an export killed among them
and resumed ends as one never stopped. With --split imagesets the leaks are
reported, not mended. The dataset and the model are test_audit's: picture
p6 is p1 saved again, so each of p1's four crops has its twin in p6."""
import csv
import io
import json
import os
import random
import re

import pytest

import test_audit as audited
from helpers import customised, files_under
from test_export_manifest import PASSING

EXPORT = audited.EXPORT
RATIOS = 'train=0.5,test=0.5'
# The files compared are the crops, the manifest, the findings and the
# store of embeddings: all but the page.
NOT_COMPARED = ('report.html',)

needs_python3 = audited.needs_python3


def seed_parting(first, second):
    """The first seed under which the ratios put the two pictures in
    different splits."""
    from mirelkast_export import crops
    ratios = crops.split_ratios(RATIOS)
    return next(seed for seed in range(100)
                if crops.split_by_hash(first, ratios, seed) != crops.split_by_hash(second, ratios, seed))


def split_export(voc, out, *extra, **kwargs):
    seed = seed_parting('p1', 'p6')
    command = [EXPORT, voc, out, '--jobs', '1', '--split', RATIOS, '--seed', str(seed),
               '--manifest', out + '.csv'] + list(extra)
    if kwargs.get('env'):
        import subprocess
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=kwargs['env'])
        out_text, err = child.communicate()
        return child.returncode, out_text.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')
    return audited.run(command)


def manifest_rows(path):
    with io.open(path, encoding='utf-8', newline='') as f:
        return list(csv.DictReader(f))


def assert_same_outcome(out, reference, also_not=()):
    """Both split exports left the same: every file of OUT but the record
    and those not compared, and the manifest."""
    found, expected = [dict((path, data) for path, data in files_under(top).items()
                            if path not in NOT_COMPARED + also_not) for top in (out, reference)]
    assert sorted(found) == sorted(expected)
    assert [path for path in found if found[path] != expected[path]] == []
    with open(out + '.csv', 'rb') as f, open(reference + '.csv', 'rb') as g:
        assert f.read() == g.read()


@needs_python3
def test_each_duplicate_group_ends_in_one_split_with_its_files_and_rows(tmp_root):
    voc = audited.shapes_dataset(tmp_root)
    plain, out = os.path.join(tmp_root, 'plain'), os.path.join(tmp_root, 'out')
    assert split_export(voc, plain)[0] == 0
    status, _, err = split_export(voc, out, '--report', *audited.AUDIT)
    assert status == 0, err
    rows, document = audited.read_audit(out)
    mending = document['split_mending']
    assert document['counts']['groups_spanning_splits'] == 0
    assert (document['counts']['groups_mended'], mending['pictures_moved'], mending['crops_moved']) == (4, 1, 4)
    assert '  split: 4 leaking groups mended, 1 picture moved (4 crops)' in err
    shares = mending['shares']
    assert '  split shares: train %.1f%%, test %.1f%% (asked 50%%, 50%%)' % (100 * shares['train'],
                                                                          100 * shares['test']) in err
    # Here one group of two pictures is a third of the crops: the ratios
    # cannot be kept, and the summary says so.
    assert mending['ratios_kept'] is False and '  split: the groups are too large for the ratios' in err
    # Each group's crops in one split, in that split's folder; the rest as
    # the seeded split put them.
    for group in document['duplicate_groups']:
        assert group['splits'] == [group['crops'][0].split('/')[0]] and not group['spans_splits']
        assert sorted(os.path.basename(c)[:2] for c in group['crops']) == ['p1', 'p6']
    before, after = files_under(plain), files_under(out)
    crops_before, crops_after = [dict((path, data) for path, data in found.items()
                                      if path.count(os.sep) == 2 and not path.startswith('.mirelkast-view-'))
                                 for found in (before, after)]
    # The same crops, byte for byte; only one picture's four changed folder.
    by_name = lambda found: dict((os.path.basename(p), d) for p, d in found.items())
    assert by_name(crops_before) == by_name(crops_after) and len(crops_after) == 25
    changed = sorted(os.path.basename(p) for p in set(crops_after) - set(crops_before))
    assert len(changed) == 4 and len(set(name[:2] for name in changed)) == 1
    # The page links each moved crop where it is now.
    with io.open(os.path.join(out, 'report.html'), encoding='utf-8') as f:
        page = f.read()
    for path in set(crops_after) ^ set(crops_before):
        assert ('"%s"' % path.replace(os.sep, '/') in page) == (path in crops_after), path
    for row in rows:
        assert os.path.isfile(os.path.join(out, row['crop'])) and row['split'] == row['crop'].split('/')[0]
    # No folder emptied by the moves is left behind (a class of no crops).
    for dirpath, dirnames, filenames in os.walk(out):
        assert dirnames or filenames, dirpath
    # The manifest names each crop where it is, with its final split.
    written = [r for r in manifest_rows(out + '.csv') if r['status'] == 'written']
    assert sorted(r['crop'] for r in written) == sorted(p.replace(os.sep, '/') for p in crops_after)
    assert all(r['split'] == r['crop'].split('/')[0] for r in written)
    splits = dict((r['picture'], r['split']) for r in manifest_rows(out + '.csv'))
    assert splits['p1.jpg'] == splits['p6.jpg']
    # A second audit of OUT finds no leak, and moves nothing.
    status, printed, err = audited.audit_in_a_child(out)
    assert status == 0, err
    assert audited.read_audit(out)[1]['counts']['groups_spanning_splits'] == 0
    assert files_under(out).keys() == after.keys()


# Kills the program with SIGKILL as it writes the crop named TEST_KILL_AT.
KILL_AT_CROP = PASSING + '''
    import os, signal

    def imwrite(path, *args):
        if os.path.basename(path) == os.environ['TEST_KILL_AT']:
            os.kill(os.getpid(), signal.SIGKILL)
        return real.imwrite(path, *args)

    real = mirelkast.cv2
    mirelkast.cv2 = Passing(real, imwrite=imwrite)
'''


@needs_python3
@pytest.mark.parametrize('how', ['--jobs 3', 'killed, resumed on --jobs 3'])
def test_the_embeddings_and_findings_are_the_same_whatever_the_jobs_and_a_kill(tmp_root, how):
    """Each crop's embedding is the same whichever worker embeds it, with
    whatever crops: one export on --jobs 1 and another on three workers,
    or killed half-way and resumed, hold the same store and findings."""
    voc = audited.shapes_dataset(tmp_root)
    reference, out = os.path.join(tmp_root, 'reference'), os.path.join(tmp_root, 'out')
    status, _, err = split_export(voc, reference, *audited.AUDIT)
    assert status == 0, err
    if how == '--jobs 3':
        status, _, err = split_export(voc, out, '--jobs', '3', *audited.AUDIT)
    else:
        env = customised(tmp_root, KILL_AT_CROP, TEST_KILL_AT='p5_1_cone.jpg')
        assert split_export(voc, out, *audited.AUDIT, env=env)[0] == -9
        status, _, err = split_export(voc, out, '--resume', '--jobs', '3', *audited.AUDIT)
        # Four pictures were done, but those with a crop the kill left
        # unembedded are cut again, their crops embedded as they are cut:
        # none from its file.
        done = int(re.search(r'resumed: (\d+) done before', err).group(1))
        assert done < 4 and '64x96 px, 0 embedded now)' in err, err
    assert status == 0, err
    assert_same_outcome(out, reference)


# Kills the program with SIGKILL at the move of a crop into another split
# (a rename that keeps the file's name) named by TEST_KILL_AT: 'N' before
# the Nth is made, 'N+' just after it.
KILL_AT_MOVE = '''
    import os, signal
    real, moves = os.replace, []
    at = os.environ['TEST_KILL_AT']
    def replace(source, target):
        if os.path.basename(source) != os.path.basename(target):
            return real(source, target)
        moves.append(source)
        if at == str(len(moves)):
            os.kill(os.getpid(), signal.SIGKILL)
        real(source, target)
        if at == '%d+' % len(moves):
            os.kill(os.getpid(), signal.SIGKILL)
    os.replace = replace
'''


@needs_python3
@pytest.mark.parametrize('kill_at', ['1', '3', '4+'])
def test_a_kill_among_the_moves_then_resume_ends_as_an_export_never_stopped(tmp_root, kill_at):
    voc = audited.shapes_dataset(tmp_root)
    reference, out = os.path.join(tmp_root, 'reference'), os.path.join(tmp_root, 'out')
    status, _, expected = split_export(voc, reference, *audited.AUDIT)
    assert status == 0, expected
    env = customised(tmp_root, KILL_AT_MOVE, TEST_KILL_AT=kill_at)
    status, _, err = split_export(voc, out, *audited.AUDIT, env=env)
    assert status == -9, err
    assert not os.path.exists(os.path.join(out, 'audit.json'))  # killed before the findings
    status, _, err = split_export(voc, out, '--resume', *audited.AUDIT)
    assert status == 0, err
    # The record had every picture done, its crops where they were going:
    # none is cut again.
    assert '  resumed: 6 done before, 0 gone from the dataset' in err
    assert '25 crops, 24 compared' in err
    assert_same_outcome(out, reference)
    # The summary counts the pictures done before by their crops' final
    # splits and labels, as the export never stopped does.
    counted = lambda text: [line for line in text.splitlines() if line.startswith('  crops per ')]
    assert counted(err) == counted(expected) and len(counted(err)) == 2
    # Resumed again, nothing moves and nothing changes.
    status, _, err = split_export(voc, out, '--resume', *audited.AUDIT)
    assert status == 0, err
    assert_same_outcome(out, reference)


@needs_python3
def test_a_moved_picture_changed_since_is_cut_again_in_its_seeded_split_and_left_nowhere_else(tmp_root):
    from mirelkast_export import crops
    voc = audited.shapes_dataset(tmp_root)
    out, fresh = os.path.join(tmp_root, 'out'), os.path.join(tmp_root, 'fresh')
    assert split_export(voc, out, *audited.AUDIT)[0] == 0
    seed, ratios = seed_parting('p1', 'p6'), crops.split_ratios(RATIOS)
    moved = [r['picture'] for r in manifest_rows(out + '.csv')
             if r['split'] != crops.split_by_hash(r['picture'][:-4], ratios, seed)]
    assert len(set(moved)) == 1
    # The moved picture changes (its colours inverted): no longer a copy
    # of its twin, it belongs in its seeded split again.
    path = os.path.join(voc, 'JPEGImages', moved[0])
    audited.cv2.imwrite(path, 255 - audited.cv2.imread(path))
    status, _, err = split_export(voc, out, '--resume', *audited.AUDIT)
    assert status == 0, err
    assert split_export(voc, fresh, *audited.AUDIT)[0] == 0
    # The store keeps the old crops' embeddings beside the new.
    assert_same_outcome(out, fresh, also_not=('audit-embeddings.json', 'audit-embeddings.npy'))


# The first box of p1 and of p6 cannot be written (given up after its
# attempts, with no pause between them): neither picture has an entry in
# the record, and the one moved takes its other three crops along.
FIRST_BOXES_GIVEN_UP = PASSING + '''
    real = mirelkast.cv2
    mirelkast.cv2 = Passing(real, imwrite=lambda path, image, params: not ('p1_1_' in path or 'p6_1_' in path)
                            and real.imwrite(path, image, params))
    mirelkast.time = Passing(mirelkast.time, sleep=lambda seconds: None)
'''


@needs_python3
@pytest.mark.parametrize('changed', [False, True])
def test_a_moved_picture_with_a_write_given_up_is_cut_again_and_left_nowhere_else(tmp_root, changed):
    from mirelkast_export import crops
    voc = audited.shapes_dataset(tmp_root)
    out, fresh = os.path.join(tmp_root, 'out'), os.path.join(tmp_root, 'fresh')
    env = customised(tmp_root, FIRST_BOXES_GIVEN_UP)
    status, _, err = split_export(voc, out, *audited.AUDIT, env=env)
    assert status == 1 and 'write given up: p6.jpg box 1' in err, err
    seed, ratios = seed_parting('p1', 'p6'), crops.split_ratios(RATIOS)
    moved = [r['picture'] for r in manifest_rows(out + '.csv') if r['status'] == 'written' and
             r['split'] != crops.split_by_hash(r['picture'][:-4], ratios, seed)]
    assert len(moved) == 3 and len(set(moved)) == 1  # its three crops written
    if changed:  # no longer a copy of its twin: it belongs in its seeded split again
        path = os.path.join(voc, 'JPEGImages', moved[0])
        audited.cv2.imwrite(path, 255 - audited.cv2.imread(path))
    status, _, err = split_export(voc, out, '--resume', *audited.AUDIT)
    assert status == 0, err
    assert '  resumed: 4 done before, 0 gone from the dataset' in err
    assert split_export(voc, fresh, *audited.AUDIT)[0] == 0
    # Every crop once, in its final split, as the manifest says.
    assert_same_outcome(out, fresh, also_not=('audit-embeddings.json', 'audit-embeddings.npy'))


@needs_python3
def test_the_leaks_of_the_datasets_own_lists_are_reported_not_mended(tmp_root):
    voc = audited.shapes_dataset(tmp_root)
    lists = os.path.join(voc, 'ImageSets', 'Main')
    os.makedirs(lists)
    for split, names in (('train', 'p1 p2 p3 p4'), ('test', 'p5 p6')):
        with open(os.path.join(lists, split + '.txt'), 'w') as f:
            f.write('\n'.join(names.split()) + '\n')
    out = os.path.join(tmp_root, 'out')
    status, _, err = audited.run([EXPORT, voc, out, '--jobs', '2', '--split', 'imagesets'] + audited.AUDIT)
    assert status == 0, err
    _, document = audited.read_audit(out)
    assert document['counts']['groups_spanning_splits'] == 4 and 'split_mending' not in document
    assert all(group['splits'] == ['test', 'train'] for group in document['duplicate_groups'])
    assert ', 4 across splits' in err and '  split:' not in err
    assert os.path.isfile(os.path.join(out, 'train', 'box', 'p1_1_box.jpg'))
    assert os.path.isfile(os.path.join(out, 'test', 'box', 'p6_1_box.jpg'))


def _pictures(spec):
    """[(name, seeded split, crops)] of 'a:train:2 b:test:1 ...'."""
    return [(name, split, int(count)) for name, split, count in (part.split(':') for part in spec.split())]


HALVES = (('train', 0.5), ('test', 0.5))
THIRDS = (('train', 0.6), ('val', 0.2), ('test', 0.2))


@pytest.mark.parametrize('pictures, groups, ratios, splits, kept', [
    # Two pictures of one group, seeded apart: the smaller part moves to the
    # larger, which has room for both.
    ('a:train:3 b:test:1 c:test:3 d:test:2 e:train:1', [['a', 'b']], HALVES,
     'a:train b:train c:test d:test e:train', True),
    # Video-like: one component holds most crops; it goes whole to one split
    # and the ratios cannot be kept, which the Mending says.
    ('a:train:3 b:test:3 c:train:2 d:test:1 e:test:1', [['a', 'b'], ['b', 'c']], HALVES,
     'a:train b:train c:train d:test e:test', False),
    # A group within one picture moves nothing; a component whose seeded
    # split is full goes where the most room is (the shares no further off
    # than seeded, where train held 80%).
    ('a:train:4 b:train:3 c:val:1 d:test:1 e:train:1', [['a', 'a'], ['b', 'c']], THIRDS,
     'a:train b:val c:val d:test e:train', True),
])
def test_components_are_placed_largest_first_where_their_split_has_room(pictures, groups, ratios, splits, kept):
    from mirelkast_export import split_mend
    pictures = _pictures(pictures)
    found = split_mend.mend(pictures, groups, ratios)
    assert found.splits == dict(part.split(':') for part in splits.split())
    assert found.kept is kept
    assert sum(found.shares.values()) == pytest.approx(1)
    # The outcome depends on the groups, not on the order they come in.
    shuffled = [list(reversed(group)) for group in reversed(groups)]
    assert split_mend.mend(pictures, shuffled, ratios).splits == found.splits
    random.Random(1).shuffle(shuffled)
    assert split_mend.mend(pictures, shuffled, ratios) == found
