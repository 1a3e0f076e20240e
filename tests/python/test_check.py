"""The dataset check (mirelkast-export DATASET --check): what it predicts for
every box is what the module's `cut` then does to that box, on fixtures of
the shapes real datasets have; every kind of finding on a small fixture; the
exit status, the JSON file, and that it writes nothing."""
import base64
import io
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import zlib

import cv2
import numpy as np
import pytest

import mirelkast
from conftest import annotation, obj, position_picture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cli'))
from mirelkast_export import check, check_header  # noqa: E402
from mirelkast_export.check_header import exif_block, flat_jpeg  # noqa: E402
from mirelkast_export import options, picture  # noqa: E402

EXPORT = os.environ.get('MIRELKAST_EXPORT')


# ------------------------------------------------------------ fixtures

def jpeg_bytes(rows, cols, exif=None):
    ok, data = cv2.imencode('.jpg', position_picture(rows, cols))
    assert ok
    data = data.tobytes()
    if exif is not None:
        payload = b'Exif\x00\x00' + exif
        data = data[:2] + b'\xff\xe1' + struct.pack('>H', len(payload) + 2) + payload + data[2:]
    return data


def png_with_exif(rows, cols, orientation):
    ok, data = cv2.imencode('.png', position_picture(rows, cols))
    data = data.tobytes()
    block = exif_block(orientation)
    chunk = struct.pack('>I', len(block)) + b'eXIf' + block + struct.pack('>I', zlib.crc32(b'eXIf' + block) & 0xFFFFFFFF)
    return data[:33] + chunk + data[33:]


def gif_bytes(cols, rows):
    """A GIF of the given logical size holding one pixel."""
    return (b'GIF89a' + struct.pack('<HH', cols, rows) + b'\x80\x00\x00\xff\xff\xff\x00\x00\x00,' +
            struct.pack('<HHHH', 0, 0, 1, 1) + b'\x00\x02\x02D\x01\x00;')


def bomb_bytes():
    """A JPEG of a few hundred bytes that declares 30000 x 30000 pixels."""
    return flat_jpeg(8, 8)[:-2].replace(struct.pack('>HH', 8, 8), struct.pack('>HH', 30000, 30000), 1) + b'\xff\xd9'


def put(ds, entry, data):
    with open(os.path.join(ds.images, entry), 'wb') as f:
        f.write(data)


def cvat_annotation(width, height, boxes):
    """CVAT's layout: fractional coordinates, an empty <depth />, and more
    <name> elements below each object (its attributes)."""
    objects = ''.join(
        '  <object>\n  <name>%s</name>\n  <occluded>0</occluded>\n  <bndbox>\n    <xmin>%s</xmin>\n'
        '    <ymin>%s</ymin>\n    <xmax>%s</xmax>\n    <ymax>%s</ymax>\n  </bndbox>\n  <attributes>\n'
        '    <attribute>\n      <name>track_id</name>\n      <value>0</value>\n    </attribute>\n'
        '  </attributes>\n</object>\n' % ((label,) + tuple(box)) for label, box in boxes)
    return ('<annotation>\n  <folder>frame</folder>\n  <size>\n    <width>%d</width>\n    <height>%d</height>\n'
            '    <depth />\n  </size>\n%s</annotation>' % (width, height, objects))


def vott_annotation(width, height, boxes):
    """VoTT's layout: no declaration, a verified root, objects run together."""
    objects = ''.join(
        '<object>\n    <name>%s</name>\n    <bndbox>\n        <xmin>%s</xmin>\n        <ymin>%s</ymin>\n'
        '        <xmax>%s</xmax>\n        <ymax>%s</ymax>\n    </bndbox>\n</object>' % ((label,) + tuple(box))
        for label, box in boxes)
    return ('<annotation verified="yes">\n    <folder>Annotation</folder>\n    <size>\n        <width>%d</width>\n'
            '        <height>%d</height>\n        <depth>3</depth>\n    </size>\n    %s\n</annotation>'
            % (width, height, objects))


def labelimg_annotation(width, height, boxes):
    """labelImg's layout: tabs, a Windows path, integer coordinates."""
    objects = ''.join(
        '\t<object>\n\t\t<name>%s</name>\n\t\t<pose>Unspecified</pose>\n\t\t<truncated>0</truncated>\n'
        '\t\t<bndbox>\n\t\t\t<xmin>%s</xmin>\n\t\t\t<ymin>%s</ymin>\n\t\t\t<xmax>%s</xmax>\n'
        '\t\t\t<ymax>%s</ymax>\n\t\t</bndbox>\n\t</object>\n' % ((label,) + tuple(box)) for label, box in boxes)
    return ('<annotation>\n\t<folder>JPEGImages</folder>\n\t<path>D:\\JPEGImages\\x.jpg</path>\n\t<size>\n'
            '\t\t<width>%d</width>\n\t\t<height>%d</height>\n\t\t<depth>3</depth>\n\t</size>\n%s</annotation>'
            % (width, height, objects))


def shapes_dataset(ds):
    """Pictures and annotations of the shapes of the real datasets, and
    every way a box or a picture can go wrong."""
    ds.picture('cvat', 60, 60, lossless=False)
    ds.write_annotation('cvat', cvat_annotation(60, 60, [('Battery', ('8.0531', '9.7', '19.74', '39.96')),
                                                         ('Pliers', ('0.0', '0.0', '60.0', '60.0'))]))
    ds.picture('cvat_ints', 60, 60, lossless=False)  # the same layout, whole numbers
    ds.write_annotation('cvat_ints', cvat_annotation(60, 60, [('Battery', (8, 9, 19, 39)), ('Pliers', (0, 0, 60, 60))]))
    ds.picture('vott', 50, 50, lossless=False)
    ds.write_annotation('vott', vott_annotation(50, 50, [('cat', ('0', '3.5', '50', '44.2')), ('cat', (1, 2, 3, 4))]))
    ds.picture('vott_ints', 50, 50, lossless=False)
    ds.write_annotation('vott_ints', vott_annotation(50, 50, [('cat', (0, 3, 50, 44)), ('cat', (20, 2, 30, 4))]))
    ds.picture('space', 48, 64, lossless=False)
    ds.write_annotation('space', labelimg_annotation(64, 48, [('toy', (3, 21, 47, 40)), ('screw hole', (19, 24, 24, 29)),
                                                              ('screw hole', (22, 31, 27, 36))]))
    ds.picture('railway', 40, 70, lossless=False)  # boxes on the edges, from 1 as labelImg clamps them
    ds.write_annotation('railway', labelimg_annotation(70, 40, [('TC', (1, 1, 70, 40)), ('GFJ', (50, 20, 70, 40)),
                                                                ('DX', (1, 5, 9, 12))]))
    ds.picture('edges', 30, 40, lossless=False)
    ds.annotate('edges', obj('wrap', (-10, 0, 40, 30)), obj('past', (30, 20, 500, 90)), obj('far', (-100, -5, 20, -1)),
                obj('..', (5, 5, 5, 5)), obj('a/b', (0, 0, 10, 10)), obj('kept', (2, 2, 12, 12)), '<object/>',
                obj('zero', (7, 3, 7, 20)), obj('after', (0, 0, 5, 5)))
    ds.picture('inverted', 30, 40, lossless=False)
    ds.annotate('inverted', obj('ok', (0, 0, 10, 10)), obj('bad', (20, 5, 10, 15)))
    ds.picture('outside', 30, 40, lossless=False)
    ds.annotate('outside', obj('ok', (0, 0, 10, 10)), obj('bad', (45, 5, 60, 15)))
    ds.picture('no_name', 30, 40, lossless=False)
    ds.annotate('no_name', obj('ok', (0, 0, 10, 10)), obj(None, (0, 0, 10, 10)))
    ds.picture('empty_name', 30, 40, lossless=False)
    ds.annotate('empty_name', obj('', (0, 0, 10, 10)), obj('ok', (0, 0, 10, 10)))
    ds.picture('missing_coordinate', 30, 40, lossless=False)
    ds.write_annotation('missing_coordinate', annotation(
        obj('ok', (0, 0, 10, 10)), '<object><name>dog</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>5</xmax>'
        '</bndbox></object>'))
    ds.picture('empty_coordinate', 30, 40, lossless=False)
    ds.annotate('empty_coordinate', obj('dog', ('', 1, 5, 5)))
    ds.picture('blanks', 30, 40, lossless=False)
    ds.annotate('blanks', obj(' dog ', (' 3 ', '+2', '12 ', '\n9\n')))
    put(ds, 'turned.jpg', jpeg_bytes(40, 100, exif_block(6)))  # stored 100 x 40, decoded 40 x 100
    ds.annotate('turned', obj('dog', (30, 10, 90, 30)), obj('cat', (0, 0, 20, 20)))
    put(ds, 'turned_png.jpg', png_with_exif(40, 100, 8))
    ds.annotate('turned_png', obj('dog', (30, 10, 90, 30)))
    put(ds, 'half.jpg', flat_jpeg(80, 60, exif=exif_block(3)))  # half a turn keeps the size
    ds.annotate('half', obj('dog', (5, 5, 25, 15)))
    put(ds, 'grey.jpg', cv2.imencode('.jpg', position_picture(30, 40)[:, :, 0])[1].tobytes())
    ds.annotate('grey', obj('dog', (0, 0, 10, 10)))
    put(ds, 'cmyk.jpg', flat_jpeg(40, 30, components=4, adobe_transform=0))
    ds.annotate('cmyk', obj('dog', (0, 0, 10, 10)))
    put(ds, 'twelve.jpg', flat_jpeg(40, 30, components=1, precision=12, frame_marker=0xC1))
    ds.annotate('twelve', obj('dog', (0, 0, 10, 10)))
    ds.picture('png', 30, 40)  # PNG bytes under .jpg
    ds.annotate('png', obj('dog', (0, 0, 10, 10)))
    put(ds, 'gif.jpg', gif_bytes(40, 30))
    ds.annotate('gif', obj('dog', (0, 0, 10, 10)))
    put(ds, 'truncated.jpg', jpeg_bytes(200, 40)[:1500])
    ds.annotate('truncated', obj('top', (0, 0, 10, 5)), obj('bottom', (0, 150, 10, 190)))
    put(ds, 'bomb.jpg', bomb_bytes())
    ds.annotate('bomb', obj('dog', (0, 0, 10, 10)))
    # The same behind bytes that are no marker, fill bytes and a stuffed zero,
    # which the walk to the frame header passes over as the decoder does.
    head, rest = bomb_bytes()[:2], bomb_bytes()[2:]
    put(ds, 'hidden_bomb.jpg', head + b'\xff\x00\x12\xff\x00\x34\xff\xff' + rest)
    ds.annotate('hidden_bomb', obj('dog', (0, 0, 10, 10)))
    put(ds, 'junk.jpg', b'not a picture at all')
    ds.annotate('junk', obj('dog', (0, 0, 10, 10)))
    put(ds, 'no_signature.jpg', b'\xff\xd8\x00' + b'\x00' * 100)
    ds.annotate('no_signature', obj('dog', (0, 0, 10, 10)))
    ds.picture('unannotated', lossless=False)
    ds.picture('entity', 30, 40, lossless=False)
    ds.write_annotation('entity', '<?xml version="1.0"?>\n<!DOCTYPE a [<!ENTITY e "dog">]>\n'
                                  '<annotation><object><name>&e;</name><bndbox><xmin>0</xmin><ymin>0</ymin>'
                                  '<xmax>5</xmax><ymax>5</ymax></bndbox></object></annotation>')
    ds.picture('broken_xml', 30, 40, lossless=False)
    ds.write_annotation('broken_xml', '<annotation><object>')
    ds.picture('no_boxes', 30, 40, lossless=False)
    ds.annotate('no_boxes', obj('dog', None))
    return ds


def crops_on_disk(ds, name):
    """{box number: (rows, cols)} of the crops of picture `name` under the
    output root."""
    crops = {}
    for relative in ds.written():
        folder, file_name = os.path.split(relative)
        prefix = name + '_'
        if file_name.startswith(prefix) and file_name.endswith('_%s.jpg' % folder):
            number = file_name[len(prefix):-len('_%s.jpg' % folder)]
            if number.isdigit():
                crops[int(number)] = ds.crop(relative).shape[:2]
    return crops


# The check's outcome of a picture and of a box, and the export's record of it.
PICTURE_STATUS = {check.NO_ANNOTATION: picture.MISSING_ANNOTATION, check.NOT_LOADED: picture.UNDECODABLE_PICTURE,
                  check.FAILED: picture.FAILED, check.DONE: picture.EXPORTED}
BOX_STATUS = {check.WRITTEN: picture.WRITTEN, check.REFUSED: picture.REFUSED_LABEL, check.GIVEN_UP: picture.GIVEN_UP,
              check.NOT_REACHED: picture.NOT_REACHED, check.SKIPPED: picture.BAD_BOX_SKIPPED}


def ending_boxes(plan):
    return [box.box for box in plan.boxes if box.outcome == check.ENDS]


def assert_exported_as_planned(ds, result, adjust=None):
    """Each picture through cut as mirelkast-export runs it (with the
    options' stand-ins when `adjust` is given), and its record and crops
    against the check's plan, box by box."""
    plans = dict((plan.name, plan) for plan in result.pictures)
    assert sorted(plans) == sorted(entry[:-4] for entry in os.listdir(ds.images) if entry.endswith('.jpg'))
    for name, plan in sorted(plans.items()):
        record = picture.run_picture(mirelkast, ds.root, ds.out, name, adjust)
        where = '%s: %r %r %r' % (name, plan.boxes, record, plan.findings)
        assert record.status == PICTURE_STATUS[plan.status], where
        if plan.status == check.DONE:
            assert record.result == len(plan.boxes), where
        ends = ending_boxes(plan)
        if plan.status in (check.DONE, check.FAILED):
            # The box whose error ended the picture wrote nothing, whatever
            # the record calls it; every other box has the predicted status.
            assert [b.status for b in record.boxes if b.box in ends and
                    b.status in (picture.WRITTEN, picture.REFUSED_LABEL)] == [], where
            assert [(b.box, b.status) for b in record.boxes if b.box not in ends] == \
                [(b.box, BOX_STATUS[b.outcome]) for b in plan.boxes if b.outcome != check.ENDS], where
        written = dict((box.box, (box.rows, box.cols)) for box in plan.boxes if box.outcome == check.WRITTEN)
        assert crops_on_disk(ds, name) == written, where
        assert len(ends) == (1 if plan.status == check.FAILED and plan.boxes else 0), where
        assert set(box.outcome for box in plan.boxes if ends and box.box > ends[0]) <= set([check.NOT_REACHED]), where


@pytest.mark.parametrize('decode', [False, True])
def test_every_box_gets_the_outcome_the_check_predicts(ds, decode):
    shapes_dataset(ds)
    result = check.check_dataset(ds.root, jobs=1, decode=decode)
    assert not os.path.exists(ds.out)
    assert_exported_as_planned(ds, result)


# Every choice of the options that go beyond the module's exact rules.
OPTION_CHOICES = [options.Options(mode, skip) for mode in options.COORDINATE_MODES for skip in (False, True)
                  if (mode, skip) != (options.EXACT, False)]


def options_dataset(ds):
    """Fractional coordinates of every shape the options treat, with bad
    boxes before and after them, on pictures the codec turns or not."""
    shapes_dataset(ds)
    ds.picture('fractions', 30, 40, lossless=False)
    ds.annotate('fractions', obj('half', ('0.5', '1.5', '10.5', '2.5')), obj('down', ('-0.3', '3', '39.99', '29.01')),
                obj('flat', ('7.2', '3', '7.4', '20')), obj('after', (0, 0, 5, 5)), obj('words', ('1e1', 0, 5, 5)),
                obj('not_reached', (0, 0, 5, 5)))
    ds.picture('bad_first', 30, 40, lossless=False)
    ds.annotate('bad_first', obj('gone', (45, 5, 60, 15)), obj('inverted', (20, 5, 10, 15)),
                obj('..', (5, 5, 5, 5)), obj('long' * 70, (3, 3, 3, 9)), obj('kept', (1, 1, 9, 9)))
    put(ds, 'turned_bad.jpg', jpeg_bytes(40, 100, exif_block(6)))  # the export crops 40 x 100
    ds.annotate('turned_bad', obj('first', (0, 0, 5, 5)), obj('past_turned', (50, 10, 90, 30)),
                obj('middle', (2, 2, 8, 8)), obj('inside', ('0.5', 0, 20, '20.5')), obj('fails', (1, 1, 'x', 4)))


@pytest.mark.parametrize('chosen', OPTION_CHOICES, ids=['%s%s' % (c.coordinates, '-skip' if c.skip_bad_boxes else '')
                                                        for c in OPTION_CHOICES])
def test_the_check_predicts_the_export_with_its_options(ds, chosen):
    """--coordinates and --skip-bad-boxes: what the check predicts is what
    the export with the same options does, box by box."""
    options_dataset(ds)
    result = check.check_dataset(ds.root, chosen=chosen)
    assert_exported_as_planned(ds, result, options.adjustments(chosen))
    found = set((f.picture, f.box, f.kind) for f in result.findings)
    converting = chosen.coordinates != options.EXACT
    assert (('cvat.jpg', 1, 'coordinate-converted') in found) == converting
    assert (('cvat.jpg', 1, 'coordinate-unconvertible') in found) != converting
    assert ('fractions.jpg', 5, 'coordinate-unconvertible') in found or not converting
    skipped = [(f.picture, f.box) for f in result.findings if f.kind == 'box-skipped']
    if chosen.skip_bad_boxes:
        assert ('bad_first.jpg', 1) in skipped and ('bad_first.jpg', 2) in skipped
        assert ('bad_first.jpg', 4) in skipped  # the label's length matters no more: no folder is made
        assert ('edges.jpg', 7) in skipped
    else:
        assert skipped == []


def test_a_converted_coordinate_says_what_it_is_made(ds):
    ds.picture('p', 30, 40, lossless=False)
    ds.annotate('p', obj('dog', ('0.5', '1.5', '10.49', '20')))
    found = {}
    for mode in (options.ROUND, options.EXPAND):
        result = check.check_dataset(ds.root, chosen=options.Options(mode, False))
        assert kinds(result, 'p.jpg') == [('coordinate-converted', 1, check.NOTE)]
        found[mode] = detail(result, 'p.jpg', 'coordinate-converted')
        assert check.run_check(ds.root, out=io.StringIO(), err=io.StringIO(),
                               chosen=options.Options(mode, False)) == 0
    assert found[options.ROUND] == ("xmin '0.5' is made 0, ymin '1.5' is made 2, xmax '10.49' is made 10 "
                                    "(--coordinates round)")
    assert found[options.EXPAND] == ("xmin '0.5' is made 0, ymin '1.5' is made 1, xmax '10.49' is made 11 "
                                     "(--coordinates expand)")


# ------------------------------------------------------------ the picture-bomb rule at its bounds

def declaring(data, cols, rows):
    """A small JPEG of 8 x 8 pixels whose frame header declares cols x rows."""
    return data.replace(struct.pack('>HH', 8, 8), struct.pack('>HH', rows, cols), 1)


def huffman_truncated(cols, rows, size):
    """A Huffman-coded JPEG declaring cols x rows, cut to `size` bytes (the
    codec fills what is missing with grey)."""
    return flat_jpeg(cols, rows)[:size]


def png_declaring(cols, rows):
    """A small PNG whose IHDR declares cols x rows (its checksum left
    wrong: the module refuses such a picture before the codec reads it)."""
    data = cv2.imencode('.png', np.zeros((4, 4, 3), np.uint8))[1].tobytes()
    return data[:16] + struct.pack('>II', cols, rows) + data[24:]


def webp_canvas(cols, rows):
    """The start of an extended WebP file declaring a canvas of cols x rows,
    and no picture data."""
    chunk = b'VP8X' + struct.pack('<I', 10) + b'\x00' * 4 + struct.pack('<I', cols - 1)[:3] + \
        struct.pack('<I', rows - 1)[:3]
    return b'RIFF' + struct.pack('<I', 4 + len(chunk)) + b'WEBP' + chunk


def arithmetic_jpeg(tmp_root, cols, rows):
    """A uniform JPEG, arithmetic-coded by cjpeg: a few hundred bytes for
    millions of pixels."""
    try:
        from shutil import which
    except ImportError:  # Python 2
        from distutils.spawn import find_executable as which
    cjpeg = which('cjpeg')
    if cjpeg is None:
        pytest.skip('no cjpeg (libjpeg-turbo-progs) to make an arithmetic-coded JPEG')
    source = os.path.join(tmp_root, 'flat.ppm')
    with open(source, 'wb') as f:
        f.write(b'P6 %d %d 255\n' % (cols, rows))
        f.write(b'\x80' * (3 * cols * rows))
    data = subprocess.check_output([cjpeg, '-arithmetic', source])
    os.remove(source)
    assert data[:3] == b'\xff\xd8\xff' and b'\xff\xc9' in data
    return data


ABOVE = (4001, 4000)  # 16,004,000 pixels: above the bound under which nothing is refused
AT_CAP = (ABOVE[0] * ABOVE[1] + check_header.PIXELS_PER_BYTE - 1) // check_header.PIXELS_PER_BYTE

BOMB_BOUNDS = [
    # name, the picture's bytes (from tmp_root), refused as a picture bomb
    ('never_refused', lambda tmp: huffman_truncated(4000, 4000, 1000), False),
    ('huffman_at_cap', lambda tmp: huffman_truncated(ABOVE[0], ABOVE[1], AT_CAP), False),
    ('huffman_below_cap', lambda tmp: huffman_truncated(ABOVE[0], ABOVE[1], AT_CAP - 1), True),
    ('arithmetic', lambda tmp: arithmetic_jpeg(tmp, *ABOVE), False),
    ('arithmetic_over_max', lambda tmp: declaring(flat_jpeg(8, 8, frame_marker=0xC9), 13400, 13400), True),
    ('png_over_max', lambda tmp: png_declaring(20000, 10000), True),
    ('gif_over_max', lambda tmp: gif_bytes(65535, 65535), True),
    ('webp_over_max', lambda tmp: webp_canvas(16384, 16384), True),
    ('webp_under_never', lambda tmp: webp_canvas(4000, 4000), False),
    ('no_jpeg_signature', lambda tmp: b'\xff\xd8\x00' + bomb_bytes()[2:], False),
]


@pytest.mark.parametrize('name, make, refused', BOMB_BOUNDS, ids=[case[0] for case in BOMB_BOUNDS])
def test_the_picture_bomb_rule_at_its_bounds(ds, tmp_root, name, make, refused):
    """What the check predicts of a picture at a bound of the module's rule
    is what cut then does: refused unread, or decoded and cropped."""
    put(ds, name + '.jpg', make(tmp_root))
    ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    result = check.check_dataset(ds.root)
    assert ('picture-bomb' in [f.kind for f in result.findings]) == refused, result.findings
    assert_exported_as_planned(ds, result)
    if name in ('never_refused', 'huffman_at_cap', 'arithmetic'):
        assert crops_on_disk(ds, name) == {1: (10, 10)}


def test_the_frame_header_is_looked_for_in_the_first_16_mib(tmp_root):
    """A bomb's frame header that ends at the limit is judged; one a byte
    past it is not (the codec then gives its own answer)."""
    bomb = bomb_bytes()
    frame = bomb.index(b'\xff\xc0')
    for past, refused in ((0, True), (1, False)):
        # Segments that no one reads, to put the frame header's size where wanted.
        filler = check_header.SCAN_LIMIT - (frame + 9) + past
        segments = b''
        while filler:
            take = min(filler, 65535 + 2)
            if filler - take in (1, 2, 3):
                take -= 4
            segments += b'\xff\xe2' + struct.pack('>H', take - 2) + b'\x00' * (take - 4)
            filler -= take
        path = os.path.join(tmp_root, 'far.jpg')
        with open(path, 'wb') as f:
            f.write(bomb[:2] + segments + bomb[2:])
        header = check_header.read_header(path)
        assert header.frame_end == check_header.SCAN_LIMIT + past
        assert check_header.refused_as_bomb(header) == refused


def in_order(found):
    return sorted(found, key=lambda item: (item[0], -1 if item[1] is None else item[1], item[2]))


def kinds(result, entry):
    """(kind, box, severity) of every finding about the picture."""
    return in_order((f.kind, f.box, f.severity) for f in result.findings if f.picture == entry)


def test_each_kind_on_its_fixture(ds):
    shapes_dataset(ds)
    result = check.check_dataset(ds.root)
    S, L, D, N = check.STOPS, check.LOSES, check.DAMAGES, check.NOTE
    coordinate = 'coordinate-unconvertible'
    expected = {
        'cvat.jpg': [(coordinate, 1, S), (coordinate, 2, S)],
        'cvat_ints.jpg': [],
        'vott.jpg': [(coordinate, 1, S)],
        'vott_ints.jpg': [],
        'space.jpg': [],
        'railway.jpg': [],
        'edges.jpg': [('box-empty', 7, S), ('box-outside', 1, D), ('box-outside', 2, N), ('box-outside', 3, D),
                      ('label-refused', 4, L), ('label-refused', 5, L)],
        'inverted.jpg': [('box-empty', 2, S)],
        'outside.jpg': [('box-empty', 2, S)],
        'no_name.jpg': [('label-missing', 2, S)],
        'empty_name.jpg': [('label-missing', 1, S)],
        'missing_coordinate.jpg': [(coordinate, 2, S)],
        'empty_coordinate.jpg': [(coordinate, 1, S)],
        'blanks.jpg': [],
        'turned.jpg': [('box-outside', 1, N), ('exif-orientation', None, D)],
        'half.jpg': [('exif-orientation', None, D)],
        'grey.jpg': [('jpeg-colour', None, N)],
        'cmyk.jpg': [('jpeg-colour', None, N)],
        'twelve.jpg': [('picture-undecodable', None, L)],
        'png.jpg': [('not-jpeg', None, N)],
        'truncated.jpg': [('picture-truncated', None, D)],
        'bomb.jpg': [('picture-bomb', None, L)],
        'hidden_bomb.jpg': [('picture-bomb', None, L)],
        'junk.jpg': [('picture-undecodable', None, L)],
        'no_signature.jpg': [('picture-undecodable', None, L)],
        'unannotated.jpg': [('picture-without-annotation', None, N)],
        'entity.jpg': [('entity-declaration', None, S)],
        'broken_xml.jpg': [('annotation-unreadable', None, S)],
        'no_boxes.jpg': [],
    }
    if cv2.imdecode(np.frombuffer(png_with_exif(2, 4, 6), np.uint8), cv2.IMREAD_COLOR).shape[:2] == (4, 2):
        expected['turned_png.jpg'] = [('box-outside', 1, N), ('exif-orientation', None, D), ('not-jpeg', None, N)]
    else:  # a codec that does not turn a PNG by its EXIF orientation
        expected['turned_png.jpg'] = [('exif-orientation', None, N), ('not-jpeg', None, N)]
    if cv2.imdecode(np.frombuffer(gif_bytes(4, 2), np.uint8), cv2.IMREAD_COLOR) is None:
        expected['gif.jpg'] = [('picture-undecodable', None, L)]
    else:
        expected['gif.jpg'] = [('not-jpeg', None, N)]
    for entry, found in sorted(expected.items()):
        assert kinds(result, entry) == in_order(found), entry


def detail(result, entry, kind):
    found = [f.detail for f in result.findings if f.picture == entry and f.kind == kind]
    assert len(found) == 1, (entry, kind, result.findings)
    return found[0]


def test_the_exif_finding_says_where_the_boxes_and_the_size_fit(ds):
    stored = jpeg_bytes(40, 100, exif_block(6, big_endian=False))  # stored 100 x 40, the export crops 40 x 100
    for name, boxes, size in [('drawn_unturned', [(50, 10, 90, 30)], (100, 40)),
                              ('drawn_turned', [(5, 50, 35, 90)], (40, 100)),
                              ('either', [(0, 0, 20, 20)], None)]:
        put(ds, name + '.jpg', stored)
        ds.write_annotation(name, labelimg_annotation(size[0], size[1], [('dog', b) for b in boxes]) if size else
                            annotation(*[obj('dog', b) for b in boxes]).replace('<width>0</width>', ''))
    result = check.check_dataset(ds.root)
    unturned = detail(result, 'drawn_unturned.jpg', 'exif-orientation')
    assert 'from 100 x 40 as stored to 40 x 100' in unturned
    assert 'the boxes do not fit the turned picture and fit the unturned one' in unturned
    assert "<size> (100 x 40) is the unturned picture's" in unturned
    assert 'probably drawn on the unturned picture' in unturned
    turned = detail(result, 'drawn_turned.jpg', 'exif-orientation')
    assert 'the boxes fit the turned picture and do not fit the unturned one' in turned
    assert 'the crops are right' in turned
    assert [f.severity for f in result.findings if f.picture == 'drawn_turned.jpg'] == [check.NOTE]
    assert 'nothing tells on which picture' in detail(result, 'either.jpg', 'exif-orientation')


def test_size_mismatch(ds):
    ds.picture('small', 30, 40, lossless=False)
    ds.write_annotation('small', labelimg_annotation(80, 60, [('dog', (0, 0, 10, 10))]))
    ds.picture('zero', 30, 40, lossless=False)
    ds.annotate('zero', obj('dog', (0, 0, 10, 10)))  # <size> 0 x 0: says nothing
    result = check.check_dataset(ds.root)
    assert kinds(result, 'small.jpg') == [('size-mismatch', None, check.DAMAGES)]
    assert '<size> says 80 x 60, the picture is 40 x 30' in detail(result, 'small.jpg', 'size-mismatch')
    assert kinds(result, 'zero.jpg') == []


def test_the_listing_and_the_folders(ds):
    jpeg = jpeg_bytes(20, 20)
    for entry in ('upper.JPG', 'long.jpeg', '.jpg', 'kept.jpg'):
        put(ds, entry, jpeg)
    for name in ('upper', 'kept', 'lonely'):
        ds.annotate(name, obj('dog', (0, 0, 5, 5)))
    open(os.path.join(ds.images, 'notes.txt'), 'w').close()
    result = check.check_dataset(ds.root)
    assert kinds(result, 'upper.JPG') == [('extension-passed-over', None, check.LOSES)]
    assert "its extension is '.JPG', not .jpg exactly; its annotation upper.xml is not exported" in \
        detail(result, 'upper.JPG', 'extension-passed-over')
    assert kinds(result, 'long.jpeg') == [('extension-passed-over', None, check.NOTE)]
    assert kinds(result, '.jpg') == [('extension-passed-over', None, check.NOTE)]
    assert kinds(result, 'lonely.xml') == [('annotation-without-picture', None, check.NOTE)]
    assert kinds(result, 'notes.txt') == [] and kinds(result, 'kept.jpg') == []
    assert result.listed == 5 and [p.entry for p in result.pictures] == ['kept.jpg']


def test_a_dataset_whose_annotations_folder_has_another_case(ds):
    ds.picture('a', lossless=False)
    ds.annotate('a', obj('dog', (0, 0, 5, 5)))
    os.rename(ds.annotations, os.path.join(ds.root, 'annotations'))
    result = check.check_dataset(ds.root)
    if os.path.isdir(ds.annotations):
        pytest.skip('a case-insensitive file system finds Annotations anyway')
    assert [(f.kind, f.severity) for f in result.findings] == [('annotations-folder-missing', check.LOSES)]
    assert 'but there is annotations' in result.findings[0].detail


def test_labels_and_crop_names_that_one_folder_or_file_would_take(ds):
    for name, label in [('A', 'Dog'), ('a', 'dog'), ('b', u'caf\u00e9'), ('c', u'cafe\u0301'), ('d', 'DOG')]:
        ds.picture(name, lossless=False)
        ds.annotate(name, obj(label, (0, 0, 5, 5)))
    result = check.check_dataset(ds.root)
    case = [f for f in result.findings if f.kind == 'labels-differ-by-case']
    assert len(case) == 1 and "'DOG' (1 box: d.jpg), 'Dog' (1 box: A.jpg), 'dog' (1 box: a.jpg) differ only by " \
        "case" in case[0].detail and '--lower-labels makes them one' in case[0].detail
    normal = [f for f in result.findings if f.kind == 'labels-differ-by-normalisation']
    assert len(normal) == 1
    assert not [f for f in result.findings if f.kind == 'labels-differ-by-blanks']
    # Dog/A_1_Dog.jpg and dog/a_1_dog.jpg; DOG/d_1_DOG.jpg has a name of its own.
    collisions = [(f.picture, f.box) for f in result.findings if f.kind == 'crop-name-collision']
    assert collisions in ([('A.jpg', 1)], [('a.jpg', 1)])


def test_labels_that_differ_by_blanks_are_named_with_their_pictures_and_the_fix(ds):
    for i, label in enumerate(['dog', 'dog ', 'dog ', 'dog ', 'dog ', ' Dog']):
        ds.picture('p%d' % i, lossless=False)
        ds.annotate('p%d' % i, obj(label, (0, 0, 5, 5)))
    blanks = [f for f in check.check_dataset(ds.root).findings if f.kind == 'labels-differ-by-blanks']
    assert len(blanks) == 1 and blanks[0].severity == check.DAMAGES
    detail = blanks[0].detail
    assert "the labels ' Dog' (1 box: p5.jpg), 'dog' (1 box: p0.jpg), 'dog ' (4 boxes: " in detail
    assert detail.count('.jpg') == 5 and ', ...) differ only by the blanks around them' in detail  # 3 of the 4
    assert '--strip-labels makes them one' in detail
    assert not check.check_dataset(ds.root, chosen=options.Options(
        'exact', False, strip_labels=True, lower_labels=True)).findings


@pytest.mark.parametrize('decode', [False, True])
def test_the_workers_find_what_one_process_finds(ds, decode):
    shapes_dataset(ds)
    one = check.check_dataset(ds.root, jobs=1, decode=decode)
    many = check.check_dataset(ds.root, jobs=4, decode=decode)
    assert [f.as_dict() for f in many.findings] == [f.as_dict() for f in one.findings]
    assert [(p.entry, p.status, repr(p.boxes)) for p in many.pictures] == \
        [(p.entry, p.status, repr(p.boxes)) for p in one.pictures]


def plain_pictures(ds, count):
    for i in range(count):
        ds.picture('p%02d' % i, lossless=False)
        ds.annotate('p%02d' % i, obj('dog', (0, 0, 5, 5)))


def failing_on(monkeypatch, name, failure):
    """Checking picture `name` calls failure() instead (in the workers too:
    they are forked)."""
    real = check.PictureCheck.run

    def run(self):
        if self.name == name:
            failure()
        return real(self)
    monkeypatch.setattr(check.PictureCheck, 'run', run)


@pytest.mark.skipif(not hasattr(os, 'fork'), reason='the workers are forked')
def test_a_worker_that_dies_blames_its_picture_and_the_others_are_checked(ds, monkeypatch):
    plain_pictures(ds, 12)
    failing_on(monkeypatch, 'p05', lambda: os._exit(9))
    result = check.check_dataset(ds.root, jobs=3)
    assert [(f.picture, f.kind) for f in result.findings] == [('p05.jpg', 'picture-undecodable')]
    assert sorted(p.entry for p in result.pictures if p.status == check.DONE) == \
        ['p%02d.jpg' % i for i in range(12) if i != 5]


def raise_key_error():
    raise KeyError('a fault of the check')


@pytest.mark.skipif(not hasattr(os, 'fork'), reason='the workers are forked')
def test_a_fault_of_the_check_in_a_worker_is_no_finding_about_the_picture(ds, monkeypatch):
    plain_pictures(ds, 6)
    failing_on(monkeypatch, 'p03', raise_key_error)
    with pytest.raises(RuntimeError) as raised:
        check.check_dataset(ds.root, jobs=2)
    assert 'checking p03.jpg failed in a worker process' in str(raised.value)
    assert "KeyError: 'a fault of the check'" in str(raised.value)


def test_decode_finds_the_boxes_in_the_grey_fill(ds):
    put(ds, 'truncated.jpg', jpeg_bytes(200, 40)[:1500])
    ds.annotate('truncated', obj('top', (0, 0, 10, 5)), obj('bottom', (0, 150, 10, 190)))
    result = check.check_dataset(ds.root, decode=True)
    assert kinds(result, 'truncated.jpg') == [('picture-truncated', None, check.DAMAGES),
                                              ('picture-truncated', 2, check.DAMAGES)]


def test_the_header_decides_nothing_that_decoding_contradicts(ds):
    """With --decode the codec's answer wins over the header's."""
    put(ds, 'data_after_end.jpg', jpeg_bytes(20, 20) + b'\x01' * 10000)  # a writer's trailer after the picture
    ds.annotate('data_after_end', obj('dog', (0, 0, 5, 5)))
    for decode in (False, True):
        result = check.check_dataset(ds.root, decode=decode)
        assert kinds(result, 'data_after_end.jpg') == ([('picture-truncated', None, check.DAMAGES)]
                                                       if not decode else [])


# ------------------------------------------------------------ run_check

def tree(top):
    found = []
    for dirpath, dirnames, files in os.walk(top):
        found += [os.path.join(dirpath, n) for n in dirnames + files]
    return sorted(found)


def test_run_check_prints_groups_counts_and_the_exit_status(ds, tmp_root):
    ds.picture('good', lossless=False)
    ds.annotate('good', obj('dog', (0, 0, 5, 5)))
    before = tree(tmp_root)
    out, err = io.StringIO(), io.StringIO()
    assert check.run_check(ds.root, out=out, err=err) == 0
    assert out.getvalue().splitlines()[-1] == '  nothing would stop the export or damage its crops'
    ds.picture('floats', lossless=False)
    ds.annotate('floats', obj('dog', ('0.5', 0, 5, 5)), obj('dog', (0, 0, '7.0', 5)))
    ds.picture('lonely', lossless=False)
    report = os.path.join(tmp_root, 'findings.json')
    out = io.StringIO()
    assert check.run_check(ds.root, json_path=report, out=out, err=err) == 1
    lines = out.getvalue().splitlines()
    assert lines[0] == 'picture-without-annotation: 1 (note)'
    assert lines[1].startswith('  lonely.jpg: no annotation Annotations/lonely.xml')
    assert lines[2].startswith('  to mend: add its annotation')
    assert lines[3] == 'coordinate-unconvertible: 2 (ends the picture with an error (the serial program stops there))'
    assert lines[4].startswith("  floats.jpg box 1: xmin '0.5' is not a whole number")
    assert lines[4].endswith('; the picture ends here, and the serial program stops')
    assert lines[5].startswith("  floats.jpg box 2: xmax '7.0' is not a whole number")
    assert lines[5].endswith(' (not reached: box 1 ends the picture)')
    assert lines[6].startswith('  to mend: --coordinates round')
    assert [line.split() for line in lines[-3:-1]] == [['picture-without-annotation', '1', '(1', 'note)'],
                                                       ['coordinate-unconvertible', '2', '(2', 'stops)']]
    assert lines[-1] == '  2 findings would stop the export, lose crops or damage them'
    with open(report) as f:
        findings = json.load(f)
    assert [(f['kind'], f['picture'], f['box'], f['severity']) for f in findings] == [
        ('picture-without-annotation', 'lonely.jpg', None, 'note'),
        ('coordinate-unconvertible', 'floats.jpg', 1, 'stops'), ('coordinate-unconvertible', 'floats.jpg', 2, 'stops')]
    assert all(isinstance(f['detail'], type(u'')) for f in findings)
    assert tree(tmp_root) == sorted(before + [os.path.join(ds.images, 'floats.jpg'),
                                              os.path.join(ds.images, 'lonely.jpg'),
                                              os.path.join(ds.annotations, 'floats.xml'), report])
    assert err.getvalue() == ''


def test_run_check_without_a_picture_folder(tmp_root):
    os.makedirs(os.path.join(tmp_root, 'voc', 'jpegimages'))
    out, err = io.StringIO(), io.StringIO()
    assert check.run_check(os.path.join(tmp_root, 'voc'), out=out, err=err) == 2
    assert out.getvalue() == ''
    if not os.path.isdir(os.path.join(tmp_root, 'voc', 'JPEGImages')):
        assert err.getvalue().startswith('mirelkast-export: no picture folder ')
        assert err.getvalue().endswith(', but there is jpegimages: the export looks for JPEGImages exactly\n')
    assert os.listdir(os.path.join(tmp_root, 'voc')) == ['jpegimages']


# ------------------------------------------------------------ the program

def run(command, **kwargs):
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = child.communicate()
    return child.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


@pytest.mark.parametrize('jobs', ['1', '3'])
def test_the_program_checks_and_writes_nothing(ds, tmp_root, jobs):
    shapes_dataset(ds)
    before = tree(tmp_root)
    report = os.path.join(tmp_root, 'f.json')
    rc, out, err = run([EXPORT, ds.root, ds.out, '--check', '--json', report, '--jobs', jobs])
    assert (rc, err) == (1, '')
    assert tree(tmp_root) == sorted(before + [report])
    with open(report) as f:
        from_program = json.load(f)
    here = check.check_dataset(ds.root)
    assert from_program == json.loads(json.dumps([f.as_dict() for f in here.findings]))
    assert out.splitlines()[-1] == '  %d findings would stop the export, lose crops or damage them' % len(here.harmful())


def test_the_program_when_its_outputs_cannot_be_written(ds, tmp_root):
    ds.picture('good', lossless=False)
    ds.annotate('good', obj('dog', (0, 0, 5, 5)))
    missing = os.path.join(tmp_root, 'no', 'f.json')
    rc, out, err = run([EXPORT, ds.root, '--check', '--json', missing])
    assert rc == 1 and out.endswith('  nothing would stop the export or damage its crops\n')
    assert err.startswith('mirelkast-export: cannot write %s: ' % missing) and 'no such folder' in err
    if os.path.exists('/dev/full'):
        with open('/dev/full', 'w') as full:
            child = subprocess.Popen([EXPORT, ds.root, '--check'], stdout=full, stderr=subprocess.PIPE)
            err = child.communicate()[1]
        assert child.returncode == 1 and err.startswith(b'mirelkast-export: standard output lost: ')


def test_the_program_writes_the_findings_on_a_report_page(ds, tmp_root):
    """--check --report OUT: OUT/report.html holds every finding of the
    check with the same options, and nothing else is written."""
    options_dataset(ds)
    out = os.path.join(tmp_root, 'pages')
    before = tree(tmp_root)
    rc, printed, err = run([EXPORT, ds.root, out, '--check', '--report', '--coordinates', 'round',
                            '--skip-bad-boxes', '--jobs', '2'])
    page = os.path.join(out, 'report.html')
    assert (rc, err) == (1, '')
    assert tree(tmp_root) == sorted(before + [out, page])
    assert printed.splitlines()[-1] == 'mirelkast-export: report: %s' % page
    with io.open(page, encoding='utf-8') as f:
        html = f.read()
    here = check.check_dataset(ds.root, chosen=options.Options(options.ROUND, True))
    assert '<strong data-count="findings">%d</strong>' % len(here.findings) in html
    assert '<strong data-count="harmful">%d</strong>' % len(here.harmful()) in html
    more = json.loads(re.search(r'<script type="application/json" id="more">(.*?)</script>', html).group(1))
    assert sorted(f[3] for f in more['findings']) == sorted(f.detail for f in here.findings)
    assert [f[0] for f in more['findings']].count('box-skipped') == \
        sum(1 for f in here.findings if f.kind == 'box-skipped')
    assert set(['coordinate-unconvertible', 'coordinate-converted']) <= set(f[0] for f in more['findings'])


def test_report_with_check_needs_out(ds, tmp_root):
    ds.picture('good', lossless=False)
    ds.annotate('good', obj('dog', (0, 0, 5, 5)))
    before = tree(tmp_root)
    rc, out, err = run([EXPORT, ds.root, '--check', '--report'], cwd=tmp_root)
    assert rc == 2 and out == ''
    assert err.splitlines()[-1] == ('mirelkast-export: error: --check --report needs OUT, the folder to write '
                                    'report.html into: the check writes nothing under DATASET')
    assert tree(tmp_root) == before


@pytest.mark.parametrize('args', [['--json', 'x.json'], ['--decode']])
def test_the_check_options_go_with_check(ds, tmp_root, args):
    rc, out, err = run([EXPORT, ds.root] + args, cwd=tmp_root)
    assert rc == 2 and 'goes with --check' in err
    assert os.listdir(tmp_root) == ['voc']


@pytest.mark.skipif(not os.path.isdir('/proc/self'), reason='finds the processes left in /proc')
@pytest.mark.parametrize('number, words', [(signal.SIGINT, b'interrupted'), (signal.SIGTERM, b'terminated')])
def test_a_signal_ends_the_check_and_its_workers_by_that_signal(ds, number, words):
    """So that a shell loop running the check stops too."""
    put(ds, 'p000.jpg', jpeg_bytes(4000, 4000))  # some 50 ms to decode, a hundred times
    for i in range(100):
        if i:
            os.link(os.path.join(ds.images, 'p000.jpg'), os.path.join(ds.images, 'p%03d.jpg' % i))
        ds.annotate('p%03d' % i, obj('dog', (0, 0, 5, 5)))
    child = subprocess.Popen([EXPORT, ds.root, '--check', '--decode', '--jobs', '2'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    while len(processes_naming(ds.root)) < 3 and time.time() < deadline:  # the check and its two workers
        time.sleep(0.01)
    child.send_signal(number)
    deadline = time.time() + 60
    while child.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if child.poll() is None:  # say so rather than wait without end
        child.kill()
        pytest.fail('the check still runs 60 s after the signal')
    out, err = child.communicate()
    assert child.returncode == -number, err
    assert err.splitlines()[-1] == b'mirelkast-export: check ' + words and out == b''
    deadline = time.time() + 10
    while time.time() < deadline and processes_naming(ds.root):
        time.sleep(0.05)
    assert processes_naming(ds.root) == []


def processes_naming(text):
    found = []
    for pid in os.listdir('/proc'):
        try:
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                if text.encode('utf-8') in f.read():
                    found.append(pid)
        except (IOError, OSError):
            pass
    return found


# ------------------------------------------------------------ odd files: the check never dies of one

# A JPEG 2000 file of 32 x 32 pixels (made by OpenCV 5.1's OpenJPEG writer):
# OpenCV 4.1, under Python 2.7 here, has the reader but keeps it disabled, and
# raises when asked about it.
JP2 = base64.b64decode(
    'AAAADGpQICANCocKAAAAFGZ0eXBqcDIgAAAAAGpwMiAAAAAtanAyaAAAABZpaGRyAAAAIAAAACAAAwcHAAAAAAAPY29scgEAAAAA'
    'ABAAAACzanAyY/9P/1EALwAAAAAAIAAAACAAAAAAAAAAAAAAACAAAAAgAAAAAAAAAAAAAwcBAQcBAQcBAf9SAAwAAAABAAUEBAAB'
    '/1wAE0BASEhQSEhQSEhQSEhQSEhQ/2QAJQABQ3JlYXRlZCBieSBPcGVuSlBFRyB2ZXJzaW9uIDIuNS40/5AACgAAAAAALAAB/5PH'
    '0ggGv8fSCAa/x9IIBr+AgICAgICAgICAgICAgID/2Q==')


def encoded_annotation(encoding, written_as=None):
    text = annotation(obj(u'\u72d7', (0, 0, 5, 5))).replace('<?xml version="1.0"?>',
                                                              '<?xml version="1.0" encoding="%s"?>' % encoding)
    return text.encode(written_as or encoding)


def huge_bmp(cols, rows, height):
    """A BMP of cols x rows pixels whose header declares `height` rows."""
    ok, data = cv2.imencode('.bmp', position_picture(rows, cols))
    data = data.tobytes()
    return data[:22] + struct.pack('<i', height) + data[26:]


def odd_files_dataset(ds):
    """Annotations in encodings the reader does not take, pictures the codec
    raises on, and formats whose size and orientation the check must read
    itself to predict the crops (boxes inside, clamped, and empty)."""
    for encoding in ('gbk', 'gb2312', 'big5', 'shift_jis', 'euc-kr', 'utf-32'):
        name = 'enc_' + encoding.replace('-', '_')
        put(ds, name + '.jpg', jpeg_bytes(20, 20))
        ds.write_annotation(name, encoded_annotation(encoding))
    put(ds, 'enc_unknown.jpg', jpeg_bytes(20, 20))
    ds.write_annotation('enc_unknown', encoded_annotation('x-no-such-encoding', 'utf-8'))
    put(ds, 'huge_bmp.jpg', huge_bmp(30, 20, 2000000000))
    put(ds, 'jpeg2000.jpg', JP2)
    boxes = (obj('dog', (2, 2, 10, 10)), obj('dog', (0, 0, 50, 50)), obj('dog', (40, 0, 50, 5)))
    pictures = {'tiff': check_header.flat_tiff(30, 20), 'tiff_turned': check_header.flat_tiff(30, 20, 6),
                'ppm': cv2.imencode('.ppm', position_picture(20, 30))[1].tobytes(),
                'pgm': b'P5\n# a comment\n30 20\n255\n' + b'\x80' * 600,
                'pam': b'P7\nWIDTH 30\nHEIGHT 20\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n' + b'\x80' * 1800,
                'ppm_short': b'P6\n30 20\n255\n' + b'\x80' * 1790,
                'webp_turned': check_header.webp_with_exif(cv2.imencode('.webp', position_picture(20, 30))[1]
                                                            .tobytes(), 30, 20, 6)}
    for name, data in pictures.items():
        put(ds, name + '.jpg', data)
        ds.annotate(name, *boxes)
    for name in ('huge_bmp', 'jpeg2000'):
        ds.annotate(name, obj('dog', (0, 0, 5, 5)))


@pytest.mark.parametrize('decode', [False, True])
def test_odd_files_are_findings_and_the_check_predicts_what_the_export_does(ds, decode):
    odd_files_dataset(ds)
    result = check.check_dataset(ds.root, jobs=1, decode=decode)
    assert_exported_as_planned(ds, result)
    for name in ('gbk', 'gb2312', 'big5', 'shift_jis', 'euc_kr', 'utf_32', 'unknown'):
        assert kinds(result, 'enc_%s.jpg' % name) == [('annotation-unreadable', None, check.STOPS)]
    assert 'LookupError: unknown encoding: x-no-such-encoding' in detail(result, 'enc_unknown.jpg',
                                                                         'annotation-unreadable')
    assert kinds(result, 'huge_bmp.jpg')[0] == ('picture-undecodable', None, check.STOPS)
    assert kinds(result, 'ppm_short.jpg') == [('picture-undecodable', None, check.LOSES)]
    for name in ('tiff', 'ppm', 'pgm', 'pam'):
        assert (name, [b.outcome for b in [p for p in result.pictures if p.name == name][0].boxes]) == \
            (name, [check.WRITTEN, check.WRITTEN, check.ENDS])
    assert check.run_check(ds.root, decode=decode, out=io.StringIO(), err=io.StringIO()) == 1


def test_the_check_is_the_same_in_its_workers_on_odd_files(ds):
    odd_files_dataset(ds)
    one = check.check_dataset(ds.root, jobs=1)
    assert [repr(f) for f in check.check_dataset(ds.root, jobs=3).findings] == [repr(f) for f in one.findings]


# ------------------------------------------------------------ the lines

def test_the_lines_group_repeats_and_say_what_mends_each_kind(ds):
    ds.picture('p', lossless=False)
    ds.annotate('p', *[obj('dog', ('%d.5' % i, 0, 30, 30)) for i in range(8)])
    ds.picture('lonely', lossless=False)
    for i in range(7):
        ds.picture('floats%d' % i, lossless=False)
        ds.annotate('floats%d' % i, obj('dog', ('0.5', 0, 30, 30)))
    out = io.StringIO()
    assert check.run_check(ds.root, out=out, err=io.StringIO()) == 1
    lines = out.getvalue().splitlines()
    at = lines.index('coordinate-unconvertible: 15 (ends the picture with an error (the serial program stops there))')
    assert [line.split(':')[0] for line in lines[at + 1:at + 6]] == [
        '  floats0.jpg box 1', '  floats1.jpg box 1', '  floats2.jpg box 1', '  floats3.jpg box 1',
        '  floats4.jpg box 1']
    assert lines[at + 6] == '  ... and 10 more of this kind (--json FILE or --report lists every one)'
    assert lines[at + 7] == ('  to mend: --coordinates round (or expand) makes fractional coordinates such as 123.5 '
                             'whole numbers; other texts need the annotation mended')
    assert lines[1:3] == ['  lonely.jpg: no annotation Annotations/lonely.xml: the export prints "xml not found" '
                          'and passes over the picture',
                          '  to mend: add its annotation as Annotations/NAME.xml, or leave it: the export passes '
                          'over it']
    assert lines[-1] == '  15 findings would stop the export, lose crops or damage them'
    out = io.StringIO()
    ds2 = os.path.join(os.path.dirname(ds.root), 'one')
    os.makedirs(os.path.join(ds2, 'JPEGImages'))
    os.makedirs(os.path.join(ds2, 'Annotations'))
    with open(os.path.join(ds2, 'JPEGImages', 'a.jpg'), 'wb') as f:
        f.write(jpeg_bytes(20, 20))
    with open(os.path.join(ds2, 'Annotations', 'a.xml'), 'w') as f:
        f.write(annotation(obj('dog', ('0.5', 0, 5, 5))))
    assert check.run_check(ds2, out=out, err=io.StringIO()) == 1
    lines = out.getvalue().splitlines()
    assert '  to mend: --coordinates round (or expand) makes' in out.getvalue()
    assert lines[-3:] == ['mirelkast-export: check of %s: 1 entry listed, 1 picture, 1 box' % ds2,
                          '  coordinate-unconvertible            1  (1 stops)',
                          '  1 finding would stop the export, lose crops or damage them']


def test_with_coordinates_given_the_lines_say_the_texts_need_mending(ds):
    ds.picture('p', lossless=False)
    ds.annotate('p', obj('dog', ('abc', 0, 30, 30)))
    out = io.StringIO()
    assert check.run_check(ds.root, out=out, err=io.StringIO(), chosen=options.Options(options.ROUND, False)) == 1
    assert '  to mend: --coordinates round takes decimal numbers only: mend these texts in the annotation' in \
        out.getvalue().splitlines()
