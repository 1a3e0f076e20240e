"""mirelkast-export's record of a picture: what `cut` did, read from the
module's own services observed during the call (the tree it parsed, the
writes it made) and from its lines."""
import os
import pickle
import sys
import time
import xml.etree.ElementTree

import cv2
import pytest

import mirelkast
from conftest import Recorder, obj
from mirelkast_export import picture
from mirelkast_export import record as record_module
from mirelkast_export import wire
from mirelkast_export.picture import BoxRecord, PictureRecord
from mirelkast_export.counts import count


def record_of(ds, name):
    return picture.run_picture(mirelkast, ds.root, ds.out, name)


def size(ds, crop):
    """The size on disk of a crop, which its record holds as written."""
    return os.path.getsize(os.path.join(ds.out, crop))


def test_written_and_refused_boxes_with_their_texts_as_written(ds):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 20)), obj('..', (5, 5, 30, 30)), obj('tree', None),
                obj('cat', (' 40', '10 ', '70', '50')))
    record = record_of(ds, 'p')
    assert record[:5] == ('p', picture.EXPORTED, 3, None, [])
    assert record.boxes == [
        BoxRecord(1, 'dog', ('0', '0', '10', '20'), 'dog/p_1_dog.jpg', 10, 20, picture.WRITTEN, 1,
                  (0, 0, 10, 20), size(ds, 'dog/p_1_dog.jpg')),
        BoxRecord(2, '..', ('5', '5', '30', '30'), '', None, None, picture.REFUSED_LABEL, 0, (5, 5, 30, 30)),
        BoxRecord(3, 'cat', (' 40', '10 ', '70', '50'), 'cat/p_3_cat.jpg', 30, 40, picture.WRITTEN, 1,
                  (40, 10, 70, 50), size(ds, 'cat/p_3_cat.jpg')),
    ]
    assert ds.written() == [os.path.join('cat', 'p_3_cat.jpg'), os.path.join('dog', 'p_1_dog.jpg')]
    # The stand-ins are gone after the call.
    assert mirelkast.cv2 is cv2 and mirelkast.ElementTree is xml.etree.ElementTree


def test_a_write_given_up_after_every_attempt(ds, monkeypatch):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 20)), obj('cat', (10, 10, 40, 30)))
    failing = Recorder(cv2, imwrite=lambda path, image, params: 'cat' not in path)
    pauses = Recorder(time, sleep=lambda seconds: None)
    monkeypatch.setattr(mirelkast, 'cv2', failing)
    monkeypatch.setattr(mirelkast, 'time', pauses)
    record = record_of(ds, 'p')
    assert record.status == picture.EXPORTED and record.result == 2
    assert record.boxes == [
        BoxRecord(1, 'dog', ('0', '0', '10', '20'), 'dog/p_1_dog.jpg', 10, 20, picture.WRITTEN, 1,
                  (0, 0, 10, 20)),
        BoxRecord(2, 'cat', ('10', '10', '40', '30'), 'cat/p_2_cat.jpg', None, None, picture.GIVEN_UP, 3,
                  (10, 10, 40, 30)),
    ]
    assert failing.count('imwrite') == 4 and pauses.count('sleep') == 3
    # The retry lines are the picture's lines, as cut printed them.
    assert ''.join(record.lines).count('re-try writing ') == 3
    assert mirelkast.cv2 is failing
    assert count([record])[:7] == (1, 1, 0, 0, 2, 1, 1)


def test_the_two_pictures_cut_skips_are_told_apart_by_its_line(ds):
    ds.picture('unannotated')
    with open(os.path.join(ds.images, 'broken.jpg'), 'wb') as f:
        f.write(b'not a picture')
    ds.annotate('broken', obj('dog', (0, 0, 10, 10)))
    missing, broken = record_of(ds, 'unannotated'), record_of(ds, 'broken')
    assert missing == PictureRecord('unannotated', picture.MISSING_ANNOTATION, -1, None, [
        'xml not found: ' + os.path.join(ds.annotations, 'unannotated.xml'), '\n'], [])
    assert broken == PictureRecord('broken', picture.UNDECODABLE_PICTURE, -1, None, [
        'fail to load jpg: ' + os.path.join(ds.images, 'broken.jpg'), '\n'], [])
    assert ds.written() == []
    assert count([missing, broken])[:7] == (2, 0, 2, 0, 0, 0, 0)


@pytest.mark.parametrize('objects, error, boxes', [
    # The first box is written, the second raises before its write.
    ([obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 'wide', 20)), obj('cow', (0, 0, 5, 5))],
     "ValueError: invalid literal for int() with base 10: 'wide'",
     [BoxRecord(1, 'dog', ('0', '0', '10', '10'), 'dog/p_1_dog.jpg', 10, 10, picture.WRITTEN, 1, (0, 0, 10, 10),
                'on disk'),
      BoxRecord(2, 'cat', ('5', '5', 'wide', '20'), '', None, None, picture.NOT_REACHED, 0, None),
      BoxRecord(3, 'cow', ('0', '0', '5', '5'), '', None, None, picture.NOT_REACHED, 0, None)]),
    # A box without <name> and <ymax>: both None in the record; cut fails
    # on the missing element.
    (['<object><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>4</xmax></bndbox></object>'],
     "AttributeError: 'NoneType' object has no attribute 'text'",
     [BoxRecord(1, None, ('1', '1', '4', None), '', None, None, picture.NOT_REACHED, 0, None)]),
])
def test_an_error_fails_the_picture_and_keeps_what_was_written(ds, objects, error, boxes):
    ds.picture('p')
    ds.annotate('p', *objects)
    record = record_of(ds, 'p')
    assert record[:5] == ('p', picture.FAILED, None, error, [])
    assert record.boxes == [box._replace(size=size(ds, box.crop)) if box.size == 'on disk' else box for box in boxes]
    written = sum(1 for box in boxes if box.status == picture.WRITTEN)
    assert count([record])[:7] == (1, 0, 0, 1, 0, written, 0)


def test_a_write_that_raised_ended_the_picture_and_was_not_given_up(ds):
    """The codec's empty-crop error raises from imwrite: the picture fails
    at that box, which is 'not reached' with its one attempt, never a write
    given up (the summary's list and the resume record tell those apart)."""
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('flat', (7, 3, 7, 20)), obj('cow', (0, 0, 5, 5)))
    record = record_of(ds, 'p')
    assert record.status == picture.FAILED and '!_img.empty()' in record.error
    assert record.boxes == [
        BoxRecord(1, 'dog', ('0', '0', '10', '10'), 'dog/p_1_dog.jpg', 10, 10, picture.WRITTEN, 1, (0, 0, 10, 10),
                  size(ds, 'dog/p_1_dog.jpg')),
        BoxRecord(2, 'flat', ('7', '3', '7', '20'), 'flat/p_2_flat.jpg', None, None, picture.NOT_REACHED, 1, None),
        BoxRecord(3, 'cow', ('0', '0', '5', '5'), '', None, None, picture.NOT_REACHED, 0, None)]
    counts = count([record])
    assert counts.failed == 1 and counts.given_up == [] and counts[:7] == (1, 0, 0, 1, 0, 1, 0)
    # The picture's outcome, which doing it again repeats: a resumed run
    # takes it as done.
    assert record_module.is_finished(record)
    # The same when the worker died after reporting the write: the record
    # is made from the writes it reported.
    died = picture.failed_record('p', 'the worker ended', ds.out, [
        (os.path.join(ds.out, 'flat', 'p_2_flat.jpg'), 0, 17, False, True)])
    assert [(box.box, box.status, box.attempts) for box in died.boxes] == [(2, picture.NOT_REACHED, 1)]


def test_records_cross_the_wire_as_they_are(ds):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 20)))
    record = record_of(ds, 'p')
    again = pickle.loads(pickle.dumps(record, 2))
    assert again == record and type(again) is PictureRecord and type(again.boxes[0]) is BoxRecord
    assert picture.failed_record('q', 'the worker process exited with status 3') == PictureRecord(
        'q', picture.FAILED, None, 'the worker process exited with status 3', [], [], environmental=True)


# Values of a record and a journal, of each kind either interpreter holds.
PLAIN_VALUES = [
    None, True, 0, -1, 2 ** 63, -2 ** 70, 1767219345.123456, '', 'p00',
    b'caf\xc3\xa9', b'\xff\xfe not UTF-8', u'caf\xe9', u'\u732b', [], [1, [2, [3, None]]],
    {'format': 3, 'box_fields': ['box', 'label']}, {'\x00': 'a dict like a tag, with more', 'x': 1},
]
if sys.version_info[0] >= 3:
    PLAIN_VALUES.append(os.fsdecode(b'\xff name that is no UTF-8'))  # surrogates


@pytest.mark.parametrize('value', PLAIN_VALUES)
def test_plain_values_read_back_as_they_were(value):
    data = wire.plain(value)
    again = wire.from_plain(data)
    assert again == value and type(again) is type(value)
    assert isinstance(data, bytes) and data.decode('ascii')


@pytest.mark.parametrize('data', [b'', b'x', b'[1, 2', b'[1] [2]', b'{"\\u0000": 5}', b'"\\u732b\\udcff"' if
                                  sys.version_info[0] < 3 else b'{"\\u0000": "\\u732b"}', b'\xff', b'[' * 100000,
                                  b'\x80\x02c__builtin__\nopen\n.'])
def test_what_is_no_plain_value_is_refused(data):
    with pytest.raises(ValueError):
        wire.from_plain(data)


def test_a_tuple_reads_back_as_a_list():
    assert wire.from_plain(wire.plain(('p', (1, 2), [3]))) == ['p', [1, 2], [3]]
