# -*- coding: utf-8 -*-
"""mirelkast-export --manifest FILE: a CSV row per box of every annotation
read, in listing order, whatever the number of workers."""
import csv
import io
import os
import shutil
import sys

import pytest

from conftest import PY3, obj
from mirelkast_export import manifest, picture
from mirelkast_export.picture import BoxRecord, PictureRecord
from helpers import customised, export, summary, summary_block

HEADER = ('picture,box,label,xmin,ymin,xmax,ymax,used_xmin,used_ymin,used_xmax,used_ymax,crop,width,height,status,detail,'
          'split,label_used,difficult,truncated,picture_width,picture_height,grown_xmin,grown_ymin,grown_xmax,grown_ymax')
# The columns of the crops options, empty when none is given.
NO_CROPS = [''] * 10


def native(text):
    """A str of the test as the manifest reader gives it: UTF-8 bytes under Python 2."""
    return text if PY3 or isinstance(text, bytes) else text.encode('utf-8')


def read_with_csv(path):
    """The file through Python's own csv reader, as a user of the manifest reads it."""
    if PY3:
        with io.open(path, newline='', encoding='utf-8') as f:
            return list(csv.reader(f))
    with open(path, 'rb') as f:
        return list(csv.reader(f))


def box_row(entry, box, label, coords, crop='', size=('', ''), status='written', detail=''):
    coords = [str(c) for c in coords]
    used = [str(int(c)) for c in coords]
    return [entry, str(box), label] + coords + used + [crop, str(size[0]), str(size[1]), status, detail] + NO_CROPS


def picture_row(entry, status):
    return [entry] + [''] * 13 + [status, ''] + NO_CROPS


def in_listing_order(ds, rows_by_entry):
    return [row for entry in os.listdir(ds.images) for row in rows_by_entry.get(entry, [])]


# Every picture of the mixed dataset: its rows.
MIXED_ROWS = {
    'street.jpg': [box_row('street.jpg', 1, 'car', (5, 5, 60, 40), 'car/street_1_car.jpg', (55, 35)),
                   box_row('street.jpg', 2, 'person', (50, 10, 90, 55), 'person/street_2_person.jpg', (40, 45)),
                   box_row('street.jpg', 3, 'car', (0, 0, 30, 30), 'car/street_3_car.jpg', (30, 30))],
    'park.jpg': [box_row('park.jpg', 1, 'dog', (10, 10, 70, 50), 'dog/park_1_dog.jpg', (60, 40))],
    'refused.jpg': [box_row('refused.jpg', 1, '..', (0, 0, 20, 20), status='refused label',
                            detail='the label is no single folder name'),
                    box_row('refused.jpg', 2, 'bird', (20, 20, 60, 50), 'bird/refused_2_bird.jpg', (40, 30))],
    'empty.jpg': [picture_row('empty.jpg', 'no boxes')],
    'kitchen.jpg': [box_row('kitchen.jpg', 1, 'bottle', (1, 1, 11, 41), 'bottle/kitchen_1_bottle.jpg', (10, 40)),
                    box_row('kitchen.jpg', 2, 'chair', (30, 5, 95, 58), 'chair/kitchen_2_chair.jpg', (65, 53))],
    'yard.jpg': [box_row('yard.jpg', 1, 'dog', (0, 0, 100, 60), 'dog/yard_1_dog.jpg', (100, 60)),
                 box_row('yard.jpg', 2, 'cat', (40, 20, 45, 25), 'cat/yard_2_cat.jpg', (5, 5))],
    'unannotated.jpg': [picture_row('unannotated.jpg', 'missing annotation')],
    'broken.jpg': [picture_row('broken.jpg', 'undecodable picture')],
}


def counts_of(rows):
    """The summary's figures, counted from manifest rows."""
    by_picture = {}
    for row in rows:
        by_picture.setdefault(row[0], []).append(row)
    counts = dict(listed=len(by_picture), exported=0, skipped=0, failed=0, boxes=0, crops=0, refused=0)
    for picture_rows in by_picture.values():
        statuses = [row[14] for row in picture_rows]
        counts['crops'] += statuses.count('written')
        if statuses[-1].startswith('error: '):
            counts['failed'] += 1
        elif statuses[-1] in ('missing annotation', 'undecodable picture'):
            counts['skipped'] += 1
        else:
            counts['exported'] += 1
            boxes = [row for row in picture_rows if row[1]]
            counts['boxes'] += len(boxes)
            counts['refused'] += len([row for row in boxes if row[14] != 'written'])
    return counts


@pytest.mark.parametrize('jobs', ['1', '4'])
def test_one_row_per_box_in_listing_order_and_the_summary_agrees(mixed, tmp_root, jobs):
    path = os.path.join(tmp_root, 'manifest.csv')
    rc, out, err = export(mixed.root, mixed.out, '--jobs', jobs, '--quiet', '--manifest', path)
    assert rc == 0, err
    with open(path, 'rb') as f:
        data = f.read()
    assert data.startswith(HEADER.encode('ascii') + b'\r\n')
    rows = read_with_csv(path)
    assert rows[1:] == in_listing_order(mixed, MIXED_ROWS)
    assert manifest.read_manifest(path) == rows[1:]
    got = summary(err)
    assert dict((k, got[k]) for k in counts_of(rows[1:])) == counts_of(rows[1:])
    assert sorted(os.listdir(tmp_root)) == ['manifest.csv', 'out', 'voc']  # no partial file left


# The start of a stand-in bound into the module: Passing(real, name=...)
# passes everything to the real service but the names given.
PASSING = '''
    import mirelkast

    class Passing(object):
        def __init__(self, real, **names):
            self.real = real
            self.__dict__.update(names)
        def __getattr__(self, name):
            return getattr(self.real, name)
'''

# Writes fail for every crop of label 'cat', with no pause between attempts.
FAILING_CAT_WRITER = PASSING + '''
    real = mirelkast.cv2
    mirelkast.cv2 = Passing(real, imwrite=lambda path, image, params: '/cat/' not in path and real.imwrite(path, image, params))
    mirelkast.time = Passing(mirelkast.time, sleep=lambda seconds: None)
'''


@pytest.mark.parametrize('jobs', ['1', '3'])
def test_a_given_up_write_and_a_failed_picture(ds, tmp_root, jobs):
    ds.picture('a')
    ds.annotate('a', obj('dog', (0, 0, 10, 20)), obj('cat', (5, 5, 25, 15)))
    ds.picture('b')
    ds.annotate('b', obj('dog', (0, 0, 10, 10)), obj('..', (1, 1, 5, 5)), obj('dog', (0, 0, 5, 5)),
                obj('cow', (0, 0, 'wide', 9)), obj('dog', (0, 0, 5, 5)))
    ds.picture('c')
    ds.write_annotation('c', '<annotation><object>')
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--jobs', jobs, '--manifest', path,
                          env=customised(tmp_root, FAILING_CAT_WRITER))
    assert rc == 1, err
    parse_error = [line for line in err.splitlines() if 'c.jpg failed: ' in line][0].split(' failed: ', 1)[1]
    rows = manifest.read_manifest(path)
    assert rows == in_listing_order(ds, {
        'a.jpg': [box_row('a.jpg', 1, 'dog', (0, 0, 10, 20), 'dog/a_1_dog.jpg', (10, 20)),
                  box_row('a.jpg', 2, 'cat', (5, 5, 25, 15), status='given up',
                          detail='3 write attempts failed: cat/a_2_cat.jpg')],
        # The rows of the boxes it reached, then its error.
        'b.jpg': [box_row('b.jpg', 1, 'dog', (0, 0, 10, 10), 'dog/b_1_dog.jpg', (10, 10)),
                  box_row('b.jpg', 2, '..', (1, 1, 5, 5), status='refused label',
                          detail='the label is no single folder name'),
                  box_row('b.jpg', 3, 'dog', (0, 0, 5, 5), 'dog/b_3_dog.jpg', (5, 5)),
                  picture_row('b.jpg', "error: ValueError: invalid literal for int() with base 10: 'wide'")],
        'c.jpg': [picture_row('c.jpg', 'error: ' + parse_error)],
    })
    got = summary(err)
    assert dict((k, got[k]) for k in counts_of(rows)) == counts_of(rows)


# Labels and names that need quoting, or are no ASCII.
AWKWARD_LABELS = [u'a,b', u'say "hi"', u'two\nlines', u'caf\u00e9', u'\u72ac', u' padded ']
AWKWARD_NAMES = [u'x,y', u'q"uote', u'li\nne', u'\u00e9t\u00e9', u'\u732b']


def file_name(text):
    return text if PY3 else text.encode(sys.getfilesystemencoding() or 'utf-8')


def test_awkward_labels_and_names_round_trip_through_the_csv_reader(ds, tmp_root):
    for name, label in zip(AWKWARD_NAMES, AWKWARD_LABELS):
        name = file_name(name)
        ds.picture(name)
        ds.write_annotation(name, u'<annotation>%s</annotation>' % obj(label, (0, 0, 8, 6)))
    path = os.path.join(tmp_root, 'awkward.csv')
    rc, out, err = export(ds.root, ds.out, '--jobs', '2', '--manifest', path)
    assert rc == 0, err
    rows = read_with_csv(path)[1:]
    expected = dict((file_name(name) + '.jpg',
                     (native(label), native(label) + '/' + file_name(name) + '_1_' + native(label) + '.jpg'))
                    for name, label in zip(AWKWARD_NAMES, AWKWARD_LABELS))
    assert [row[0] for row in rows] == os.listdir(ds.images)
    for row in rows:
        label, crop = expected[row[0]]
        assert (row[2], row[11], row[14]) == (label, crop, 'written')
        assert os.path.isfile(os.path.join(ds.out, crop))
    assert manifest.read_manifest(path) == rows


def test_the_used_coordinates_are_the_records_own_when_it_has_them():
    plain = BoxRecord(1, 'dog', (' 7', '+8', '9 ', '10'), 'dog/p_1_dog.jpg', 2, 2, picture.WRITTEN, 1, None)
    record = PictureRecord('p', picture.EXPORTED, 2, None, [], [plain, plain._replace(used=(1, 2, 3, 4))])
    rows = manifest.rows_of([record])
    assert [row[7:11] for row in rows] == [['7', '8', '9', '10'], ['1', '2', '3', '4']]
    assert [row[3:7] for row in rows] == [[' 7', '+8', '9 ', '10']] * 2


def test_the_manifest_replaces_an_old_one_at_once_and_a_missing_folder_is_refused_first(mixed, tmp_root):
    path = os.path.join(tmp_root, 'm.csv')
    with open(path, 'w') as f:
        f.write('old')
    assert export(mixed.root, mixed.out, '--manifest', path, '--quiet')[0] == 0
    assert manifest.read_manifest(path) == in_listing_order(mixed, MIXED_ROWS)
    shutil.rmtree(mixed.out)
    missing = os.path.join(tmp_root, 'no', 'm.csv')
    rc, out, err = export(mixed.root, mixed.out, '--manifest', missing, '--quiet')
    # Refused before the first picture, in one line naming the path as given.
    assert (rc, out) == (2, '')
    assert err == "mirelkast-export: error: --manifest '%s': there is no folder '%s' to write it into\n" % (
        missing, os.path.dirname(missing))
    assert sorted(os.listdir(tmp_root)) == ['m.csv', 'voc']


def test_the_lines_kept_of_each_picture_read_back_as_the_file_does(mixed, tmp_root):
    """The page of an export is made from the manifest lines the program
    kept: they read back to the file's rows."""
    path = os.path.join(tmp_root, 'm.csv')
    assert export(mixed.root, mixed.out, '--manifest', path, '--quiet')[0] == 0
    with open(path, 'rb') as f:
        lines = f.read().decode('utf-8').split('\r\n', 1)[1]
    if not PY3:
        lines = lines.encode('utf-8')
    assert manifest.rows_of_text([lines]) == manifest.read_manifest(path) == in_listing_order(mixed, MIXED_ROWS)


@pytest.mark.parametrize('jobs', ['1', '2'])
def test_coordinates_past_64_bits_reach_the_manifest_the_record_and_the_report(ds, tmp_root, jobs):
    """Whole numbers of any size are what cut accepts (under 2.7 a long from
    2**63 on): the crops are the serial program's, and the values are in
    the manifest, the record (a resumed run copies its rows) and the page."""
    from helpers import export_bbox_in_a_child, files_under
    huge, larger, negative = 2 ** 63, 2 ** 64 + 5, -2 ** 70
    ds.picture('a')
    ds.annotate('a', obj('dog', (0, 0, huge, 30)), obj('cat', (negative, 0, 20, larger)),
                obj('..', (0, 0, huge, 10)))
    ds.picture('b')
    ds.annotate('b', obj('dog', (1, 1, 5, 5)))
    serial = os.path.join(tmp_root, 'serial')
    assert export_bbox_in_a_child(ds.root, serial)[0] == 0
    path, again = os.path.join(tmp_root, 'm.csv'), os.path.join(tmp_root, 'again.csv')
    rc, out, err = export(ds.root, ds.out, '--manifest', path, '--report', '--jobs', jobs)
    assert rc == 0, err
    made = files_under(ds.out)
    views = [name for name in made if name.startswith('.mirelkast-view-')]  # the page's, one a picture
    assert len(views) == 2
    assert made == dict(files_under(serial), **dict((name, made[name]) for name in ['report.html'] + views))
    rows = manifest.read_manifest(path)
    assert [row[3:11] for row in rows if row[0] == 'a.jpg'] == [
        [native(str(v)) for v in (0, 0, huge, 30) * 2],
        [native(str(v)) for v in (negative, 0, 20, larger) * 2],
        [native(str(v)) for v in (0, 0, huge, 10) * 2]]
    assert str(huge) in io.open(os.path.join(ds.out, 'report.html'), encoding='utf-8').read()
    rc, out, err = export(ds.root, ds.out, '--manifest', again, '--resume', '--jobs', jobs)
    assert rc == 0 and 'resumed: 2 done before, 0 gone' in err, err
    with open(path, 'rb') as first, open(again, 'rb') as second:
        assert first.read() == second.read()
