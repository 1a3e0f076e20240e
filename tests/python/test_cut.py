"""cut: one picture's boxes into the per-label tree."""
import ntpath
import os
import time
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np
import pytest

import mirelkast
from conftest import Recorder, obj


def join_error():
    """What the host's path joiner raises for a label without text: the
    exception type differs between Python 2 and 3."""
    try:
        os.path.join('out', None)
    except Exception as error:
        return type(error)


def close_to(crop, pixels):
    """A quality-100 JPEG of `pixels`, decoded, is within a few levels of it."""
    return crop is not None and crop.shape == pixels.shape and \
        np.abs(crop.astype(int) - pixels.astype(int)).mean() < 2


def test_boxes_are_numbered_in_document_order_across_labels(ds):
    pixels = ds.picture('000005')
    ds.write_annotation('000005', '<annotation>%s</annotation>' % ''.join([
        obj('dog', (10, 5, 40, 25)),
        obj('bird', None),                                 # no bndbox: no number
        obj('cat', (0, 0, 30, 60)),
        '<part>%s</part>' % obj('fish', (0, 0, 5, 5)),     # not a direct child: not read
        obj('dog', (60, 30, 100, 60), extra=obj('inner', (1, 1, 2, 2))),
    ]))
    assert ds.cut('000005') == 3
    assert ds.written() == ['cat/000005_2_cat.jpg', 'dog/000005_1_dog.jpg', 'dog/000005_3_dog.jpg']
    assert close_to(ds.crop('dog/000005_1_dog.jpg'), pixels[5:25, 10:40])
    assert close_to(ds.crop('cat/000005_2_cat.jpg'), pixels[0:60, 0:30])
    assert close_to(ds.crop('dog/000005_3_dog.jpg'), pixels[30:60, 60:100])


def test_a_dotted_base_name_and_the_output_root_made_on_first_use(ds):
    ds.picture('a.b')
    ds.annotate('a.b', obj('dog', (0, 0, 10, 10)))
    assert not os.path.exists(ds.out)
    assert ds.cut('a.b') == 1
    assert ds.written() == ['dog/a.b_1_dog.jpg']


@pytest.mark.parametrize('box, rows, cols', [
    ((-10, 0, 100, 60), slice(0, 60), slice(90, 100)),    # negative start counts from the end
    ((0, -20, 500, 60), slice(40, 60), slice(0, 100)),    # end past the edge is the edge
    ((-500, 10, 20, 900), slice(10, 60), slice(0, 20)),   # still below 0 after wrapping: 0
    ((' 48 ', '+5', '\t60\n', '25'), slice(5, 25), slice(48, 60)),  # int() accepts blanks and a sign
])
def test_coordinates_are_slice_bounds_by_the_host_rules(ds, box, rows, cols):
    pixels = ds.picture('p', rows=60, cols=100)
    ds.annotate('p', obj('dog', box))
    assert ds.cut('p') == 1
    assert close_to(ds.crop('dog/p_1_dog.jpg'), pixels[rows, cols])


def test_an_empty_crop_goes_to_the_writer_and_its_error_ends_the_call(ds):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('cat', (50, 0, 50, 10)), obj('owl', (0, 0, 5, 5)))
    with pytest.raises(cv2.error):  # the codec refuses empty pictures
        ds.cut('p')
    assert ds.written() == ['dog/p_1_dog.jpg']  # made before the error, kept


@pytest.mark.parametrize('second, error', [
    (obj('cat', ('48.0', 0, 60, 10)), ValueError),     # fractional
    (obj('cat', ('12.5', 0, 60, 10)), ValueError),
    (obj('cat', ('', 0, 60, 10)), TypeError),           # empty text is None
    (obj('cat', ('4 8', 0, 60, 10)), ValueError),
    (obj('cat', (0, 0, 'ten', 10)), ValueError),
    ('<object><name>cat</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>9</xmax></bndbox></object>',
     AttributeError),                                   # no ymax
    (obj(None, (0, 0, 10, 10)), AttributeError),        # no name
    ('<object><name/><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>9</xmax><ymax>9</ymax></bndbox></object>',
     join_error()),                                     # a name without text cannot be joined
])
def test_a_bad_box_ends_the_call_and_earlier_crops_stay(ds, second, error):
    ds.picture('p')
    ds.write_annotation('p', '<annotation>%s%s%s</annotation>' % (
        obj('dog', (0, 0, 10, 10)), second, obj('owl', (0, 0, 10, 10))))
    with pytest.raises(error):
        ds.cut('p')
    assert ds.written() == ['dog/p_1_dog.jpg']


def test_a_coordinate_error_ends_the_call_even_for_a_refused_label(ds):
    ds.picture('p')
    ds.annotate('p', obj('..', (0, 0, 'x', 10)))
    with pytest.raises(ValueError):
        ds.cut('p')


@pytest.mark.parametrize('label', ['.', '..', 'a%sb' % os.sep, '%setc' % os.sep, '..%s..' % os.sep])
def test_a_label_that_is_not_one_path_component_writes_nothing_but_keeps_its_number(ds, tmp_root, label):
    ds.picture('p')
    ds.annotate('p', obj(label, (0, 0, 10, 10)), obj('dog', (0, 0, 10, 10)))
    assert ds.cut('p') == 2
    assert ds.written() == ['dog/p_2_dog.jpg']
    assert sorted(os.listdir(tmp_root)) == ['out', 'voc']  # nothing beside the output root
    assert os.listdir(ds.out) == ['dog']


class WindowsOs(object):
    """os as Windows answers what the label check asks (the separators, and
    the drive of a path, from ntpath); everything else is this system's own,
    so that the crops land in real folders."""
    sep, altsep = ntpath.sep, ntpath.altsep

    class path(object):
        splitdrive = staticmethod(ntpath.splitdrive)

        def __getattr__(self, name):
            return getattr(os.path, name)
    path = path()

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize('label', ['C:dog', 'C:', 'a/b', 'a\\b', '\\\\server\\share', '\\\\?\\C:\\x', '/etc'])
def test_a_label_that_is_not_one_path_component_on_windows_is_refused(ds, tmp_root, monkeypatch, label):
    monkeypatch.setattr(mirelkast, 'os', WindowsOs())
    ds.picture('p')
    ds.annotate('p', obj(label, (0, 0, 10, 10)), obj('dog', (0, 0, 10, 10)))
    assert ds.cut('p') == 2
    assert ds.written() == ['dog/p_2_dog.jpg']
    assert sorted(os.listdir(tmp_root)) == ['out', 'voc']
    assert os.listdir(ds.out) == ['dog']


@pytest.mark.skipif(os.name == 'nt', reason='Windows refuses these labels itself')
def test_without_the_stand_in_such_labels_are_one_component_on_posix(ds):
    """The labels above are refused by Windows' rules, not by the module's own."""
    ds.picture('p')
    ds.annotate('p', obj('C:dog', (0, 0, 10, 10)), obj('a\\b', (0, 0, 10, 10)))
    assert ds.cut('p') == 2
    assert ds.written() == sorted(['C:dog/p_1_C:dog.jpg', 'a\\b/p_2_a\\b.jpg'])


def test_a_label_is_used_exactly_as_stored(ds):
    ds.picture('p')
    ds.annotate('p', obj('\n\t\tdog \n', (0, 0, 10, 10)), obj('screw hole', (0, 0, 10, 10)))
    assert ds.cut('p') == 2
    assert ds.written() == ['\n\t\tdog \n/p_1_\n\t\tdog \n.jpg', 'screw hole/p_2_screw hole.jpg']


def test_a_missing_annotation_is_reported_without_decoding_the_picture(ds, monkeypatch, capsys):
    ds.picture('p')
    reader = Recorder(cv2, imread=cv2.imread)
    monkeypatch.setattr(mirelkast, 'cv2', reader)
    assert ds.cut('p') == -1
    assert capsys.readouterr().out == 'xml not found: %s\n' % os.path.join(ds.root, 'Annotations', 'p.xml')
    assert reader.calls == []


@pytest.mark.parametrize('picture', [None, b'not a picture'])
def test_a_picture_that_does_not_decode_is_reported_and_the_annotation_not_parsed(ds, capsys, picture):
    ds.write_annotation('p', '<annotation><unclosed>')  # parsing it would raise
    if picture is not None:
        with open(os.path.join(ds.images, 'p.jpg'), 'wb') as f:
            f.write(picture)
    assert ds.cut('p') == -1
    assert capsys.readouterr().out == 'fail to load jpg: %s\n' % os.path.join(ds.root, 'JPEGImages', 'p.jpg')
    assert not os.path.exists(ds.out)


@pytest.mark.parametrize('text', [
    '<annotation/>',
    '<annotation>%s%s</annotation>' % (obj('dog', None), obj('cat', None)),
])
def test_no_boxes_returns_0_and_writes_nothing_but_the_picture_is_decoded(ds, monkeypatch, capsys, text):
    ds.picture('p')
    ds.write_annotation('p', text)
    reader = Recorder(cv2, imread=cv2.imread)
    monkeypatch.setattr(mirelkast, 'cv2', reader)
    assert ds.cut('p') == 0
    assert reader.count('imread') == 1
    assert not os.path.exists(ds.out)
    assert capsys.readouterr().out == ''


def test_malformed_xml_is_the_readers_error(ds):
    ds.picture('p')
    ds.write_annotation('p', '<annotation><object></annotation>')
    with pytest.raises(ElementTree.ParseError):
        ds.cut('p')


def test_one_decode_one_parse_and_crops_that_are_views_written_at_quality_100(ds, monkeypatch):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 50, 30)), obj('dog', (20, 10, 90, 50)))
    decoded = []
    codec = Recorder(cv2, imread=lambda path: decoded.append(cv2.imread(path)) or decoded[-1],
                     imwrite=cv2.imwrite)
    parser = Recorder(ElementTree, parse=ElementTree.parse)
    monkeypatch.setattr(mirelkast, 'cv2', codec)
    monkeypatch.setattr(mirelkast, 'ElementTree', parser)
    assert ds.cut('p') == 3
    assert codec.count('imread') == 1 and parser.count('parse') == 1
    writes = [c for c in codec.calls if c[0] == 'imwrite']
    assert len(writes) == 3
    for _, path, crop, params in writes:
        assert path.endswith('.jpg')
        assert np.may_share_memory(crop, decoded[0])  # a view: no pixel copied
        assert params == [cv2.IMWRITE_JPEG_QUALITY, 100] and all(type(p) is int for p in params)


def failing_writer(failures):
    """An imwrite that reports failure `failures` times, then writes."""
    left = [failures]

    def imwrite(path, image, params):
        if left[0] > 0:
            left[0] -= 1
            return False
        return cv2.imwrite(path, image, params)
    return imwrite


@pytest.fixture
def pauses(monkeypatch):
    """time.sleep recorded instead of slept."""
    clock = Recorder(time, sleep=lambda seconds: None)
    monkeypatch.setattr(mirelkast, 'time', clock)
    return clock


def retry_lines(path, box, shape):
    return ['re-try writing ' + path, '(%d, %d, %d, %d)' % box, '(%d, %d, 3)' % shape]


def test_a_write_that_fails_once_is_retried_after_one_pause(ds, monkeypatch, capsys, pauses):
    ds.picture('p')
    ds.annotate('p', obj('dog', (10, 5, 40, 25)))
    monkeypatch.setattr(mirelkast, 'cv2', Recorder(cv2, imwrite=failing_writer(1)))
    assert ds.cut('p') == 1
    path = os.path.join(ds.out, 'dog', 'p_1_dog.jpg')
    assert capsys.readouterr().out.splitlines() == retry_lines(path, (10, 5, 40, 25), (20, 30))
    assert pauses.calls == [('sleep', 1)]
    assert ds.written() == ['dog/p_1_dog.jpg']


def test_a_write_that_always_fails_is_given_up_after_three_attempts(ds, monkeypatch, capsys, pauses):
    ds.picture('p')
    ds.annotate('p', obj('dog', (10, 5, 40, 25)), obj('cat', (-5, 0, 100, 8)))
    writer = Recorder(cv2, imwrite=lambda *a: False)
    monkeypatch.setattr(mirelkast, 'cv2', writer)
    assert ds.cut('p') == 2
    dog = retry_lines(os.path.join(ds.out, 'dog', 'p_1_dog.jpg'), (10, 5, 40, 25), (20, 30))
    cat = retry_lines(os.path.join(ds.out, 'cat', 'p_2_cat.jpg'), (-5, 0, 100, 8), (8, 5))
    assert capsys.readouterr().out.splitlines() == dog * 3 + cat * 3
    assert pauses.calls == [('sleep', 1)] * 6
    assert writer.count('imwrite') == 6
    assert ds.written() == []
    assert sorted(os.listdir(ds.out)) == ['cat', 'dog']


def test_the_retry_pauses_really_wait(ds, monkeypatch, capsys):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'cv2', Recorder(cv2, imwrite=failing_writer(2)))
    start = time.time()
    assert ds.cut('p') == 1
    assert time.time() - start >= 1.9  # two failed attempts, two one-second pauses
    assert ds.written() == ['dog/p_1_dog.jpg']


def test_a_plain_file_in_place_of_the_label_directory_makes_the_writes_fail(ds, capsys, pauses):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    os.makedirs(ds.out)
    open(os.path.join(ds.out, 'dog'), 'w').close()
    assert ds.cut('p') == 1
    assert len(capsys.readouterr().out.splitlines()) == 9
    assert len(pauses.calls) == 3
