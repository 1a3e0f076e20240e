"""mirelkast-export's options for what the module's exact rules reject:
--coordinates round|expand makes whole numbers of fractional coordinates,
--skip-bad-boxes passes over a box whose crop would be empty. Both work
through the module's own reader and codec; without them the export is the
module's."""
import os
import shutil
import subprocess
import xml.etree.ElementTree

import cv2
import pytest

import mirelkast
from conftest import Dataset, obj
from mirelkast_export import options, picture, rules
from mirelkast_export.options import EXACT, EXPAND, ROUND, Options
from mirelkast_export.picture import BoxRecord
from mirelkast_export.counts import count
from helpers import CLI, EXPORT, export, files_under, native, run, summary, summary_block

# A coordinate text; what round makes of it; what expand makes of it as a
# minimum and as a maximum. None: the text stays as written, and cut's int()
# decides (it takes the integers, and refuses the rest).
COORDINATE_TEXTS = [
    ('123.5312', 124, 123, 124),
    ('0.0', 0, 0, 0),
    ('300.0', 300, 300, 300),
    (' 12.5 ', 12, 12, 13),         # halves to even, under 2.7 too
    ('13.5', 14, 13, 14),
    ('-2.5', 0, 0, 0),               # before the first column: its edge, not counted from the far edge
    ('-0.4', 0, 0, 0),
    ('-0.0', 0, 0, 0),
    ('.5', 0, 0, 1),
    ('+7.', 7, 7, 7),
    ('3.235669267707083', 3, 3, 4),  # VoTT's 15 decimals
    ('2.50000000000000000001', 3, 2, 3),  # exact on the digits: as a float it would be 2.5
    ('229.99999999999999999', 230, 229, 230),
    ('\t48.000\n', 48, 48, 48),
    ('48', None, None, None),        # int() takes it as it is
    (' -7 ', None, None, None),
    ('', None, None, None),
    ('abc', None, None, None),
    ('nan', None, None, None),
    ('inf', None, None, None),
    ('-inf', None, None, None),
    ('1e2', None, None, None),
    ('1.5e2', None, None, None),
    ('.', None, None, None),
    ('1.2.3', None, None, None),
    ('1 2.5', None, None, None),
    ('0x1A', None, None, None),
    ('1/2', None, None, None),
    (u'\u0661\u0662.5', None, None, None),  # Arabic-Indic digits, which Python 3's float() takes
]


def _texts(tree):
    return [tuple(bndbox.find(tag).text for tag in rules.COORDINATES)
            for _, _, bndbox in rules.numbered_boxes(tree)]


@pytest.mark.parametrize('mode', [EXACT, ROUND, EXPAND])
def test_what_each_mode_makes_of_a_coordinate_text(ds, mode):
    # Each text as all four coordinates of one box: xmin and ymin are
    # minimums, xmax and ymax maximums.
    ds.annotate('p', *[obj('dog', (text,) * 4) for text, _, _, _ in COORDINATE_TEXTS])
    adjusting = options.Adjusting(Options(mode, False), xml.etree.ElementTree, cv2)
    tree = adjusting.reader.parse(os.path.join(ds.annotations, 'p.xml'))
    expected = []
    for text, rounded, floor, ceiling in COORDINATE_TEXTS:
        made = {EXACT: (None, None), ROUND: (rounded, rounded), EXPAND: (floor, ceiling)}[mode]
        # An element with no characters has the text None.
        low, high = [(text or None) if value is None else str(value) for value in made]
        expected.append((low, low, high, high))
    assert _texts(tree) == expected
    changed = set(number for number, row in enumerate(COORDINATE_TEXTS, 1) if row[1] is not None)
    assert set(adjusting.as_written) == (set() if mode == EXACT else changed)
    for number in adjusting.as_written:
        assert adjusting.as_written[number] == ('dog', (COORDINATE_TEXTS[number - 1][0],) * 4)


def test_a_missing_coordinate_or_an_empty_one_is_left_to_cut(ds):
    ds.write_annotation('p', '<annotation><object><name>dog</name><bndbox><xmin>1.5</xmin>'
                             '<ymin/><xmax>9.5</xmax></bndbox></object></annotation>')
    adjusting = options.Adjusting(Options(ROUND, True), xml.etree.ElementTree, cv2)
    tree = adjusting.reader.parse(os.path.join(ds.annotations, 'p.xml'))
    bndbox = tree.find('object').find('bndbox')
    assert [bndbox.find(tag) is None or bndbox.find(tag).text for tag in rules.COORDINATES] == \
        ['2', None, '10', True]
    assert adjusting.skipped == set()


# Annotations in the shapes that annotation tools write, and the integers
# that round and expand make of their coordinates, worked out by hand.
def cvat(boxes):
    """CVAT's Pascal VOC: an empty <depth />, more <name> elements below each
    object (only the first direct child is the label)."""
    objects = ''.join(
        '<object>\n  <name>%s</name>\n  <occluded>0</occluded>\n  <pose>Unspecified</pose>\n  <bndbox>\n'
        '    <xmin>%s</xmin>\n    <ymin>%s</ymin>\n    <xmax>%s</xmax>\n    <ymax>%s</ymax>\n  </bndbox>\n'
        '  <attributes>\n    <attribute>\n      <name>track_id</name>\n      <value>0</value>\n'
        '    </attribute>\n  </attributes>\n</object>\n' % ((label,) + coords) for label, coords in boxes)
    return '<annotation>\n  <folder>frame</folder>\n  <size>\n    <width>300</width>\n    <height>200</height>\n' \
           '    <depth />\n  </size>\n%s</annotation>' % objects


def vott(boxes):
    """VoTT's Pascal VOC: a verified root, objects run together on one line."""
    objects = '</object><object>'.join(
        '\n    <name>%s</name>\n    <bndbox>\n        <xmin>%s</xmin>\n        <ymin>%s</ymin>\n'
        '        <xmax>%s</xmax>\n        <ymax>%s</ymax>\n    </bndbox>\n' % ((label,) + coords)
        for label, coords in boxes)
    return '<annotation verified="yes">\n    <folder>Annotation</folder>\n    <object>%s</object>\n' \
           '</annotation>' % objects


def labelimg(boxes):
    """labelImg: tabs, integer coordinates, labels as typed (spaces too)."""
    objects = ''.join(
        '\t<object>\n\t\t<name>%s</name>\n\t\t<pose>Unspecified</pose>\n\t\t<bndbox>\n\t\t\t<xmin>%s</xmin>\n'
        '\t\t\t<ymin>%s</ymin>\n\t\t\t<xmax>%s</xmax>\n\t\t\t<ymax>%s</ymax>\n\t\t</bndbox>\n\t</object>\n'
        % ((label,) + tuple(coords)) for label, coords in boxes)
    return '<annotation>\n\t<folder>JPEGImages</folder>\n%s</annotation>' % objects


# picture: (writer, [(label, coordinate texts, as round makes them, as expand makes them)])
FRACTIONAL = {
    '000404': (cvat, [
        ('Battery', ('87.0531', '92.7222', '99.7468', '139.9666'), (87, 93, 100, 140), (87, 92, 100, 140)),
        ('Label', ('0.0', '0.0', '300.0', '12.5'), (0, 0, 300, 12), (0, 0, 300, 13))]),
    'cat_000006': (vott, [
        ('cat', ('0', '3.235669267707083', '229.83662214885956', '167.12513130252103'),
         (0, 3, 230, 167), (0, 3, 230, 168)),
        ('cat', ('150.5', '0.2869897959183674', '300', '199.5'), (150, 0, 300, 200), (150, 0, 300, 200)),
        ('cat', ('10.5', '20.5', '11.5', '21.5'), (10, 20, 12, 22), (10, 20, 12, 22)),
        ('cat', ('-0.3', '50.5', '40.2', '80'), (0, 50, 40, 80), (0, 50, 41, 80))]),
    '001': (labelimg, [('screw hole', ('196', '41', '203', '46'), (196, 41, 203, 46), (196, 41, 203, 46)),
                       ('toy', ('35', '15', '276', '109'), (35, 15, 276, 109), (35, 15, 276, 109))]),
}


def fractional_dataset(root, integers=None):
    """FRACTIONAL as written, or with the integers of mode `integers`."""
    ds = Dataset(root)
    column = {None: 1, ROUND: 2, EXPAND: 3}[integers]
    for name, (writer, boxes) in sorted(FRACTIONAL.items()):
        ds.picture(name, rows=200, cols=300, lossless=False)
        ds.write_annotation(name, writer([(box[0], tuple(str(c) for c in box[column])) for box in boxes]))
    return ds


@pytest.mark.parametrize('mode', [ROUND, EXPAND])
@pytest.mark.parametrize('jobs', ['1', '3'])
def test_fractional_coordinates_give_the_crops_of_the_integer_annotation(tmp_root, mode, jobs):
    ds = fractional_dataset(os.path.join(tmp_root, 'fractional'))
    reference = fractional_dataset(os.path.join(tmp_root, 'integer'), integers=mode)
    shutil.rmtree(reference.images)
    shutil.copytree(ds.images, reference.images)  # the same picture files, byte for byte
    rc, expected_out, err = run([CLI, reference.root, reference.out])
    assert (rc, err) == (0, '')
    rc, out, err = export(ds.root, ds.out, '--coordinates', mode, '--jobs', jobs)
    assert rc == 0 and out == expected_out
    counts = summary(err)
    assert [counts[k] for k in ('listed', 'exported', 'skipped', 'failed', 'boxes', 'crops', 'refused', 'given_up')] \
        == [3, 3, 0, 0, 8, 8, 0, 0]
    written = files_under(ds.out)
    assert written == files_under(reference.out) and len(written) == 8


def test_by_default_fractional_coordinates_fail_as_in_the_module(tmp_root):
    ds = fractional_dataset(tmp_root)
    for args in [(), ('--coordinates', 'exact')]:
        rc, out, err = export(ds.root, ds.out, *args)
        listing = os.listdir(ds.images)
        assert (rc, out) == (1, '%d/3 %-40s 2 bbox\n' % (listing.index('001.jpg') + 1, '001.jpg'))
        failures = sorted([
            (listing.index('000404.jpg'), "000404.jpg failed: ValueError: invalid literal for int() with base 10: "
                                          "'87.0531'"),
            (listing.index('cat_000006.jpg'), "cat_000006.jpg failed: ValueError: invalid literal for int() with "
                                              "base 10: '3.235669267707083'")])
        # (The second run also warns of the crops the first left in OUT.)
        lines = [line for line in err.splitlines() if not line.startswith('mirelkast-export: warning: ')]
        assert lines[:2] == ['%d/3 %s' % (i + 1, line) for i, line in failures]
        assert sorted(files_under(ds.out)) == [os.path.join('screw hole', '001_1_screw hole.jpg'),
                                         os.path.join('toy', '001_2_toy.jpg')]


@pytest.mark.parametrize('args', [[], ['--coordinates', 'exact'], ['--coordinates', 'round', '--skip-bad-boxes'],
                                  ['--coordinates', 'expand', '--skip-bad-boxes', '--jobs', '2']])
def test_on_what_the_exact_rules_take_every_option_gives_the_modules_export(tmp_root, args):
    ds = Dataset(os.path.join(tmp_root, 'voc'))
    for name, boxes in [('001', [('toy', (35, 15, 76, 59)), ('screw hole', (' 40 ', '10', '+47', '17'))]),
                        ('002', [('screw hole', (0, 0, 100, 60)), ('..', (5, 5, 5, 5)), ('toy', (90, 50, 500, 500))]),
                        ('003', [])]:
        ds.picture(name, lossless=False)
        ds.write_annotation(name, labelimg(boxes))
    reference = os.path.join(tmp_root, 'reference')
    rc, expected_out, err = run([CLI, ds.root, reference])
    assert (rc, err) == (0, '')
    rc, out, err = export(ds.root, ds.out, *args)
    assert (rc, out, summary_block(err)[1]) == (0, expected_out, [])
    assert files_under(ds.out) == files_under(reference)


def size_on_disk(ds, crop):
    return os.path.getsize(os.path.join(ds.out, crop))


def test_records_keep_the_coordinates_as_written_and_as_used(tmp_root):
    ds = fractional_dataset(tmp_root)
    adjust = options.adjustments(Options(ROUND, False))
    record = picture.run_picture(mirelkast, ds.root, ds.out, '000404', adjust)
    assert record.status == picture.EXPORTED and record.result == 2
    assert record.boxes == [
        BoxRecord(1, 'Battery', ('87.0531', '92.7222', '99.7468', '139.9666'), 'Battery/000404_1_Battery.jpg',
                  13, 47, picture.WRITTEN, 1, (87, 93, 100, 140), size_on_disk(ds, 'Battery/000404_1_Battery.jpg')),
        BoxRecord(2, 'Label', ('0.0', '0.0', '300.0', '12.5'), 'Label/000404_2_Label.jpg',
                  300, 12, picture.WRITTEN, 1, (0, 0, 300, 12), size_on_disk(ds, 'Label/000404_2_Label.jpg'))]
    assert mirelkast.cv2 is cv2 and mirelkast.ElementTree is xml.etree.ElementTree
    # The default binds nothing.
    assert options.adjustments(options.DEFAULT) is None and options.adjustments(None) is None


# The picture is 100 columns by 60 rows. Each row: a box, and whether its
# crop is empty by the host's slice rules.
BOXES = [
    ((10, 10, 40, 30), False),
    ((50, 10, 50, 30), True),      # zero width
    ((10, 30, 40, 30), True),      # zero height
    ((40, 10, 10, 30), True),      # inverted
    ((150, 10, 200, 30), True),    # wholly to the right
    ((10, 60, 40, 90), True),      # wholly below
    ((-10, 10, 50, 30), True),     # -10 is column 90, after 50
    ((-10, 10, 100, 30), False),   # columns 90 to 99
    ((80, 10, 500, 30), False),    # 500 is held to 100
    ((-500, -500, 5, 5), False),   # held to 0
    ((0, 0, -100, 30), True),      # -100 is column 0
]


def test_slice_extent_follows_the_hosts_slices():
    import numpy as np
    rows = np.arange(60)
    cols = np.arange(100)
    for (x1, y1, x2, y2), empty in BOXES:
        width, height = rules.slice_extent(x1, x2, 100), rules.slice_extent(y1, y2, 60)
        assert (width, height) == (len(cols[x1:x2]), len(rows[y1:y2]))
        assert (width == 0 or height == 0) == empty


@pytest.fixture
def bad_boxes(tmp_root):
    """A picture with every box of BOXES, labelled so that the label 'ghost'
    is only on bad boxes; labels with spaces; and, for reference, the same
    annotation with each bad box's label one that cut refuses."""
    def make(root, refused):
        ds = Dataset(os.path.join(tmp_root, root))
        labels = []
        for number, (box, empty) in enumerate(BOXES, 1):
            labels.append(('..' if refused else 'ghost') if empty else ('screw hole' if number % 2 else 'toy'))
        ds.picture('001', lossless=False)
        ds.write_annotation('001', labelimg(list(zip(labels, [b for b, _ in BOXES]))))
        ds.picture('002', lossless=False)
        ds.write_annotation('002', labelimg([('toy', (0, 0, 100, 60))]))
        return ds
    return make('voc', False), make('reference', True)


@pytest.mark.parametrize('args', [['--jobs', '1'], ['--jobs', '2', '--quiet']])
def test_bad_boxes_are_passed_over_and_the_others_written(bad_boxes, args):
    ds, reference = bad_boxes
    shutil.rmtree(reference.images)
    shutil.copytree(ds.images, reference.images)
    rc, expected_out, err = run([CLI, reference.root, reference.out])
    assert (rc, err) == (0, '')
    rc, out, err = export(ds.root, ds.out, '--skip-bad-boxes', *args)
    assert rc == 0
    # No retry lines; the progress line counts every box. The lines of the
    # skipped boxes are on standard error, --quiet or not.
    assert out == ('' if '--quiet' in args else expected_out)
    position = os.listdir(ds.images).index('001.jpg') + 1
    skipped = [(number, box) for number, (box, empty) in enumerate(BOXES, 1) if empty]
    assert summary_block(err)[1] == ['%d/2 001.jpg: box %d skipped, its crop would be empty: (%d, %d, %d, %d)'
                                     % ((position, number) + box) for number, box in skipped]
    counts = summary(err)
    assert [counts[k] for k in ('listed', 'exported', 'skipped', 'failed', 'boxes', 'crops', 'refused', 'given_up',
                                'bad_boxes')] == [2, 2, 0, 0, 12, 5, 0, 0, 7]
    written = files_under(ds.out)
    assert written == files_under(reference.out) and len(written) == 5
    assert sorted(os.listdir(ds.out)) == ['.mirelkast-export-record', 'screw hole', 'toy']  # no empty 'ghost'


def test_the_line_of_a_skipped_box_comes_after_its_pictures_lines(ds):
    for name in ('a', 'b', 'c'):
        ds.picture(name)
    listing = os.listdir(ds.images)
    bad = listing[0]  # its line then has the lines of others after it
    for entry in listing:
        ds.annotate(entry[:-4], obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 5 if entry == bad else 9, 9)))
    # Both streams in one pipe, as on a terminal.
    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--skip-bad-boxes', '--jobs', '2'],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = native(child.communicate()[0])
    assert child.returncode == 0
    lines = out.splitlines()
    expected = []
    for position, entry in enumerate(listing, 1):
        expected.append('%d/3 %-40s 2 bbox' % (position, entry))
        if entry == bad:
            expected.append('%d/3 %s: box 2 skipped, its crop would be empty: (5, 5, 5, 9)' % (position, entry))
    assert summary_block(out)[1] == expected


def test_without_the_option_a_bad_box_fails_its_picture(bad_boxes):
    ds, _ = bad_boxes
    rc, out, err = export(ds.root, ds.out, '--jobs', '1')
    assert rc == 1
    assert '001.jpg failed: ' in err and '!_img.empty()' in err  # the codec's own error
    assert sorted(files_under(ds.out)) == [os.path.join('screw hole', '001_1_screw hole.jpg'),
                                     os.path.join('toy', '002_1_toy.jpg')]
    assert os.listdir(os.path.join(ds.out, 'ghost')) == []  # the module made its folder before the write


def test_the_record_of_a_skipped_box(ds):
    ds.picture('p')
    ds.annotate('p', obj('dog', ('10.5', '0', '10.4', '20')), obj('cat', (0, 0, 10, 10)))
    record = picture.run_picture(mirelkast, ds.root, ds.out, 'p', options.adjustments(Options(ROUND, True)))
    assert record.status == picture.EXPORTED and record.result == 2 and record.lines == []
    assert record.boxes == [
        BoxRecord(1, 'dog', ('10.5', '0', '10.4', '20'), '', None, None, picture.BAD_BOX_SKIPPED, 0,
                  (10, 0, 10, 20)),
        BoxRecord(2, 'cat', ('0', '0', '10', '10'), 'cat/p_2_cat.jpg', 10, 10, picture.WRITTEN, 1, (0, 0, 10, 10),
                  size_on_disk(ds, 'cat/p_2_cat.jpg'))]
    assert count([record]).bad_boxes_skipped == 1 and count([record]).refused_or_given_up == 0
    assert ds.written() == [os.path.join('cat', 'p_2_cat.jpg')]


# Annotations that cut fails on, each with a box whose crop would be empty
# beside the fault: the picture ends as it does without the options.
FAULTS = [
    # A coordinate that is no number, in a box that is empty in the other axis.
    [obj('dog', (0, 0, 10, 10)), obj('cat', (50, 'abc', 50, 20))],
    [obj('dog', (0, 0, 10, 10)), obj('cat', ('nan', 0, 10, 10)), obj('cow', (5, 5, 5, 5))],
    # A missing coordinate.
    ['<object><name>cat</name><bndbox><xmin>5</xmin><ymin>5</ymin><xmax>5</xmax></bndbox></object>'],
    # No <name>, and a <name> without text.
    [obj('dog', (0, 0, 10, 10)), obj(None, (5, 5, 5, 9))],
    [obj('', (5, 5, 5, 9))],
    # Not XML.
    ['<object>'],
]


@pytest.mark.parametrize('objects', FAULTS)
@pytest.mark.parametrize('mode', [EXACT, ROUND, EXPAND])
def test_what_cut_fails_on_fails_the_picture_as_without_the_options(tmp_root, objects, mode):
    def outcome(root, chosen):
        ds = Dataset(os.path.join(tmp_root, root))
        ds.picture('p')
        ds.annotate('p', *objects)
        record = picture.run_picture(mirelkast, ds.root, ds.out, 'p', options.adjustments(chosen))
        return record.status, record.error, record.lines, ds.written(), \
            sorted(os.listdir(ds.out)) if os.path.isdir(ds.out) else None
    without = outcome('without', options.DEFAULT)
    assert without[0] == picture.FAILED
    assert outcome('with', Options(mode, True)) == without
