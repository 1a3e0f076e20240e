"""mirelkast-export's options that make crops ready to train on: the
pictures taken (--extensions, --orientation), the labels cleaned, boxes
filtered, pictures split. Each acts through the services the module's cut
looks up by name; each is predicted by --check, written in the manifest,
counted in the summary and kept by --resume."""
import csv
import io
import os
import struct

import cv2
import pytest

from conftest import PY3, RECORD_NAME, obj, position_picture
from mirelkast_export import crops, manifest
from mirelkast_export.check_header import exif_block
from helpers import export, summary_block


def put(ds, entry, data):
    with open(os.path.join(ds.images, entry), 'wb') as f:
        f.write(data)


def encoded(ext, rows=60, cols=100):
    ok, data = cv2.imencode(ext, position_picture(rows, cols))
    assert ok
    return data.tobytes()


def jpeg_with_exif(rows, cols, orientation):
    data = encoded('.jpg', rows, cols)
    payload = b'Exif\x00\x00' + exif_block(orientation)
    return data[:2] + b'\xff\xe1' + struct.pack('>H', len(payload) + 2) + payload + data[2:]


def rows_by_box(path):
    """{(picture, box): {column: cell}} of a manifest file."""
    with io.open(path, 'rb') as f:
        data = f.read().decode('utf-8')
    rows = list(csv.DictReader(io.StringIO(data) if PY3 else io.BytesIO(data.encode('utf-8'))))
    return dict(((row['picture'], row['box']), row) for row in rows)


def written(ds):
    return [path.replace(os.sep, '/') for path in ds.written()]


def summary_text(err):
    return '\n'.join(summary_block(err)[0])


def test_extensions_take_other_pictures_and_fail_two_of_one_name(ds, tmp_root):
    put(ds, 'a.jpg', encoded('.jpg'))
    put(ds, 'b.png', encoded('.png'))
    put(ds, 'c.JPG', encoded('.jpg'))
    put(ds, 'd.jpg', encoded('.jpg'))
    put(ds, 'd.png', encoded('.png'))
    for name in 'abcd':
        ds.annotate(name, obj('dog', (10, 10, 40, 30)))
    # Without the option: only a.jpg and d.jpg, and the summary names the
    # annotated pictures passed over, with the option that takes them in.
    rc, out, err = export(ds.root, ds.out, '--jobs', '2')
    assert rc == 0, err
    assert written(ds) == ['dog/a_1_dog.jpg', 'dog/d_1_dog.jpg']
    assert 'annotated, not exported for their extension (--extensions .jpg,.JPG,.png):' in summary_text(err)
    assert 'b.png, c.JPG' in summary_text(err)

    out2 = os.path.join(tmp_root, 'out2')
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, out2, '--jobs', '2', '--extensions', '.jpg,.png,.JPG', '--manifest', path)
    assert rc == 1, err  # the two pictures of one name fail
    found = sorted(os.path.relpath(os.path.join(d, f), out2).replace(os.sep, '/')
                   for d, _, fs in os.walk(out2) for f in fs if f != RECORD_NAME)
    assert found == ['dog/a_1_dog.jpg', 'dog/b_1_dog.jpg', 'dog/c_1_dog.jpg']
    rows = rows_by_box(path)
    assert rows[('b.png', '1')]['crop'] == 'dog/b_1_dog.jpg'
    assert rows[('b.png', '1')]['picture_width'] == '100'
    for entry in ('d.jpg', 'd.png'):
        assert 'SameBaseName' in rows[(entry, '')]['status'] and 'rename one' in rows[(entry, '')]['status']
    assert '3 exported, 0 skipped, 2 failed' in err

    # The check with the same option predicts it.
    rc, out, err = export(ds.root, '--check', '--extensions', '.jpg,.png,.JPG')
    assert 'pictures-share-a-name' in out and 'extension-passed-over' not in out
    rc, out, err = export(ds.root, '--check')
    assert '(--extensions .jpg,.png takes it in)' in out


@pytest.mark.parametrize('given', [[], ['--orientation', 'exif'], ['--orientation', 'stored']])
def test_orientation(ds, tmp_root, given):
    # Stored 100 x 60, turned a quarter by its EXIF orientation (6) to 60 x 100;
    # the box fits only the picture as stored.
    put(ds, 'turned.jpg', jpeg_with_exif(60, 100, 6))
    ds.annotate('turned', obj('dog', (50, 10, 90, 40)))
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--jobs', '1', '--manifest', path, *given)
    assert rc == 0, err
    crop = ds.crop('dog/turned_1_dog.jpg')
    hint = 'turned.jpg: EXIF orientation 6: its boxes fit only the picture as stored (100 x 60), not as turned: ' \
           '--orientation stored'
    if given[-1:] == ['stored']:
        assert crop.shape[:2] == (30, 40)
        assert rows_by_box(path)[('turned.jpg', '1')]['picture_width'] == '100'
        assert 'orientation' not in summary_text(err)
        rc, check, _ = export(ds.root, '--check', *given)
        assert 'EXIF orientation 6' in check and '--orientation stored crops from the picture as stored' in check
    else:
        assert crop.shape[:2] == (30, 10)  # clamped to the turned picture's 60 columns
        assert hint in ' '.join(line.strip() for line in summary_block(err)[0])
        rc, check, _ = export(ds.root, '--check', *given)
        assert 'export it with --orientation stored' in check


LABELS = u'label,use\ndog,dog\nDog,dog\ncat,feline\nbird,\n'


@pytest.mark.parametrize('given, expected', [
    # label as written: (status, label used); crops as written
    ([], {'dog ': ('written', ''), 'Dog': ('written', ''), 'cat': ('written', ''), 'bird': ('written', ''),
          'emu': ('written', '')}),
    (['--strip-labels'], {'dog ': ('written', 'dog'), 'Dog': ('written', 'Dog'), 'emu': ('written', 'emu')}),
    (['--lower-labels'], {'dog ': ('written', 'dog '), 'Dog': ('written', 'dog')}),
    (['--labels', 'FILE'], {'dog ': ('written', 'dog '), 'Dog': ('written', 'dog'), 'cat': ('written', 'feline'),
                            'bird': ('label dropped', ''), 'emu': ('written', 'emu')}),
    (['--labels', 'FILE', '--strip-labels', '--only-listed-labels'],
     {'dog ': ('written', 'dog'), 'Dog': ('written', 'dog'), 'cat': ('written', 'feline'),
      'bird': ('label dropped', ''), 'emu': ('label dropped', '')}),
])
def test_labels(ds, tmp_root, given, expected):
    labels = os.path.join(tmp_root, 'labels.csv')
    with io.open(labels, 'w', encoding='utf-8') as f:
        f.write(LABELS)
    given = [labels if word == 'FILE' else word for word in given]
    ds.picture('p')
    order = ['dog ', 'Dog', 'cat', 'bird', 'emu']
    ds.annotate('p', *[obj(label, (i, i, 20 + i, 20 + i)) for i, label in enumerate(order)])
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--manifest', path, *given)
    assert rc == 0, err
    rows = rows_by_box(path)
    for number, label in enumerate(order, 1):
        row = rows[('p.jpg', str(number))]
        assert row['label'] == label  # as written, always
        if label in expected:
            status, used = expected[label]
            assert (row['status'], row['label_used']) == (status, used), row
            if status == 'written':
                folder = used or label
                assert row['crop'] == '%s/p_%d_%s.jpg' % (folder, number, folder)
                assert os.path.exists(os.path.join(ds.out, row['crop']))
    dropped = sum(1 for status, _ in expected.values() if status == 'label dropped')
    if dropped:
        assert '%d box%s passed over for their dropped labels' % (dropped, 'es' if dropped > 1 else '') in err
        rc, check, _ = export(ds.root, '--check', *given)
        assert 'the labels options drop %d box' % dropped in check


def test_filters_keep_numbers_and_count_once(ds, tmp_root):
    ds.picture('p')
    ds.annotate('p', obj('a', (0, 0, 30, 30)),
                obj('b', (0, 0, 30, 30), '<difficult>1</difficult>'),
                obj('c', (0, 0, 4, 30)),
                '<object><name>d</name><truncated>1</truncated><bndbox><xmin>0</xmin><ymin>0</ymin>'
                '<xmax>30</xmax><ymax>30</ymax></bndbox></object>',
                obj('e', (5, 5, 40, 40)))
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--manifest', path, '--min-size', '5', '--skip-difficult',
                          '--skip-truncated')
    assert rc == 0, err
    assert written(ds) == ['a/p_1_a.jpg', 'e/p_5_e.jpg']  # the fifth box keeps its number
    rows = rows_by_box(path)
    assert [rows[('p.jpg', str(n))]['status'] for n in range(1, 6)] == \
        ['written', 'filtered', 'filtered', 'filtered', 'written']
    assert rows[('p.jpg', '3')]['detail'] == 'shorter side 4 < --min-size 5'
    assert (rows[('p.jpg', '2')]['difficult'], rows[('p.jpg', '4')]['truncated']) == ('1', '1')
    assert '3 boxes filtered: 1 difficult, 1 smaller than --min-size, 1 truncated' in err
    assert 'p.jpg                                    5 bbox' in out  # cut's own line, every box counted
    rc, check, _ = export(ds.root, '--check', '--min-size', '5', '--skip-difficult', '--skip-truncated')
    assert 'the filters pass over 3 boxes' in check


def split_dataset(ds, names, labels=('cat', 'dog')):
    for i, name in enumerate(names):
        ds.picture(name, 20, 20)
        ds.annotate(name, obj(labels[i % len(labels)], (0, 0, 10, 10)))


def crops_under(out):
    return sorted(os.path.relpath(os.path.join(d, f), out).replace(os.sep, '/')
                  for d, _, fs in os.walk(out) for f in fs if f != RECORD_NAME)


def test_split_by_ratios_depends_on_the_name_seed_and_ratios_only(ds, tmp_root):
    names = ['p%03d' % i for i in range(60)]
    split_dataset(ds, names)
    ratios = 'train=0.6,val=0.2,test=0.2'
    runs = {}
    for jobs in ('1', '4'):
        out = os.path.join(tmp_root, 'out' + jobs)
        rc, _, err = export(ds.root, out, '--jobs', jobs, '--split', ratios, '--seed', '7', '--quiet')
        assert rc == 0, err
        runs[jobs] = crops_under(out)
    assert runs['1'] == runs['4']
    by_split = dict((path.split('/')[2], path.split('/')[0]) for path in runs['1'])
    assert set(by_split.values()) == set(['train', 'val', 'test'])
    assert all(crops.split_by_hash(crop.split('_')[0], crops.split_ratios(ratios), 7) == split
               for crop, split in by_split.items())
    # Pictures added move none; another seed moves some.
    split_dataset(ds, ['q%03d' % i for i in range(20)])
    out = os.path.join(tmp_root, 'more')
    assert export(ds.root, out, '--split', ratios, '--seed', '7', '--quiet')[0] == 0
    assert set(runs['1']) <= set(crops_under(out))
    out = os.path.join(tmp_root, 'other')
    assert export(ds.root, out, '--split', ratios, '--seed', '8', '--quiet')[0] == 0
    assert set(runs['1']) != set(crops_under(out)) & set(runs['1'])
    rc, check, _ = export(ds.root, '--check', '--split', ratios, '--seed', '7')
    assert 'pictures per split: ' in check


def write_list(ds, split, names):
    folder = os.path.join(ds.root, 'ImageSets', 'Main')
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(os.path.join(folder, split + '.txt'), 'w') as f:
        f.write(''.join(name + '\n' for name in names))


def test_split_from_imagesets(ds, tmp_root):
    split_dataset(ds, ['a', 'b', 'c', 'd', 'e'])
    write_list(ds, 'train', ['a', 'b', 'x'])
    write_list(ds, 'val', ['c', 'b'])
    write_list(ds, 'test', ['d'])
    rc, out, err = export(ds.root, ds.out, '--split', 'imagesets')
    assert rc == 0, err
    assert written(ds) == ['test/dog/d_1_dog.jpg', 'train/cat/a_1_cat.jpg', 'train/dog/b_1_dog.jpg',
                           'val/cat/c_1_cat.jpg']
    text = summary_text(err)
    assert 'in no split list, not exported: e.jpg' in text
    assert 'named in two split lists (the first of train, val, test taken): b (train+val)' in text
    assert 'crops per split: test 1, train 2, val 1' in text
    # What a killed export left in a split's label folder goes at the next start.
    left = os.path.join(ds.out, 'train', 'cat', '.mirelkast-1-1.part')
    open(left, 'w').close()
    assert export(ds.root, ds.out, '--split', 'imagesets', '--quiet')[0] == 0
    assert not os.path.exists(left)
    rc, check, _ = export(ds.root, '--check', '--split', 'imagesets')
    assert 'named in train.txt and val.txt: the export takes it into train' in check
    assert 'e.jpg: in no split list' in check and '1 name in the lists match no picture: x' in check
    # trainval, when there is neither train nor val
    for split in ('train', 'val'):
        os.remove(os.path.join(ds.root, 'ImageSets', 'Main', split + '.txt'))
    write_list(ds, 'trainval', ['a', 'b', 'c'])
    out = os.path.join(tmp_root, 'tv')
    assert export(ds.root, out, '--split', 'imagesets', '--quiet')[0] == 0
    assert sorted(crops_under(out)) == ['test/dog/d_1_dog.jpg', 'trainval/cat/a_1_cat.jpg',
                                        'trainval/cat/c_1_cat.jpg', 'trainval/dog/b_1_dog.jpg']


def test_a_class_folder_reader_finds_the_manifest_counts(ds, tmp_root, monkeypatch):
    monkeypatch.setenv('HF_DATASETS_OFFLINE', '1')  # everything it reads is here
    monkeypatch.setenv('HF_HOME', os.path.join(tmp_root, 'hf'))
    datasets = pytest.importorskip('datasets')  # pinned for Python 3 only
    split_dataset(ds, ['p%02d' % i for i in range(30)], labels=('cat', 'dog', 'emu'))
    path = os.path.join(tmp_root, 'm.csv')
    rc, _, err = export(ds.root, ds.out, '--split', 'train=0.5,val=0.3,test=0.2', '--manifest', path, '--quiet')
    assert rc == 0, err
    expected = {}
    for row in manifest.read_manifest(path):
        row = dict(zip(manifest.COLUMNS, row))
        if row['status'] == 'written':
            key = (row['split'], row['crop'].split('/')[1])
            expected[key] = expected.get(key, 0) + 1
    loaded = datasets.load_dataset('imagefolder', data_dir=ds.out, cache_dir=os.path.join(tmp_root, 'cache'))
    found = {}
    for split in loaded:
        names = loaded[split].features['label'].names
        folder = {'validation': 'val'}.get(split, split)  # the loader's name for the folder val
        for label in loaded[split]['label']:
            found[(folder, names[label])] = found.get((folder, names[label]), 0) + 1
    assert found == expected


LABELS_FILE = object()


@pytest.mark.parametrize('first, second, named', [
    (['--extensions', '.jpg,.png'], ['--extensions', '.jpg'], '--extensions'),
    (['--orientation', 'stored'], [], '--orientation'),
    ([], ['--orientation', 'exif', '--extensions', '.jpg', '--format', 'jpg', '--min-size', '2'], '--min-size'),
    (['--min-size', '3'], ['--min-size', '4'], '--min-size'),
    (['--skip-difficult'], [], '--skip-difficult'),
    (['--pad', '5%'], ['--pad', '5'], '--pad'),
    (['--format', 'png'], [], '--format'),
    (['--split', 'train=0.5,val=0.5'], ['--split', 'train=0.5,val=0.5', '--seed', '1'], '--seed'),
    (['--labels', LABELS_FILE], ['--labels', LABELS_FILE], "--labels (the file's contents)"),
    (['--split', 'imagesets'], ['--split', 'imagesets'], "--split imagesets (the lists' contents)"),
])
def test_resume_with_other_values_is_refused_by_name(ds, tmp_root, first, second, named):
    split_dataset(ds, ['a', 'b'])
    write_list(ds, 'train', ['a', 'b'])
    labels = os.path.join(tmp_root, 'labels.csv')
    with open(labels, 'w') as f:
        f.write('cat,feline\n')
    first = [labels if word is LABELS_FILE else word for word in first]
    second = [labels if word is LABELS_FILE else word for word in second]
    assert export(ds.root, ds.out, '--quiet', *first)[0] == 0
    assert export(ds.root, ds.out, '--quiet', '--resume', *first)[0] == 0  # the same: carried on
    with open(labels, 'w') as f:
        f.write('cat,kitten\n')
    write_list(ds, 'train', ['a'])
    rc, out, err = export(ds.root, ds.out, '--quiet', '--resume', *second)
    assert rc == 2, err
    assert 'differs: ' + named in err


@pytest.mark.parametrize('given, message', [
    (['--extensions', 'jpg'], '--extensions takes extensions with their dot'),
    (['--split', 'train=0.5,val=0.2'], '--split: the ratios add up to 0.7, not 1'),
    (['--split', 'imagesets'], '--split imagesets: no list ImageSets/Main/'),
    (['--seed', '3'], '--seed goes with --split ratios'),
    (['--only-listed-labels'], '--only-listed-labels goes with --labels FILE'),
    (['--labels', '/nonexistent/labels.csv'], '--labels /nonexistent/labels.csv: '),
    (['--min-size', '0'], '--min-size takes a whole number of pixels of at least 1'),
    (['--pad', '-3'], '--pad takes pixels or a percentage'),
    (['--resize', '0x5'], '--resize takes a size S'),
    (['--format', 'png', '--quality', '90'], '--quality goes with --format jpg or webp'),
    (['--quality', '101'], '--quality takes 1 to 100'),
])
def test_values_that_cannot_be_used_are_refused_before_anything_is_made(ds, given, message):
    split_dataset(ds, ['a'])
    for check in ([], ['--check']):
        rc, out, err = export(ds.root, ds.out, *(given + check))
        assert rc == 2 and message in err, err
        assert not os.path.exists(ds.out)


@pytest.mark.parametrize('pad, square, box, expected', [
    # picture 100 x 60 (cols x rows)
    ('5', False, (10, 10, 30, 20), (5, 5, 35, 25)),
    ('10%', False, (10, 10, 30, 20), (8, 9, 32, 21)),         # 10% of 20 and of 10, halves up
    ('5', False, (2, 2, 98, 58), (0, 0, 100, 60)),            # held to the picture
    (None, True, (10, 10, 30, 20), (10, 5, 30, 25)),          # the shorter side grown, centred
    (None, True, (10, 0, 30, 6), (10, 0, 30, 20)),            # shifted inward at the top edge
    (None, True, (90, 10, 100, 40), (70, 10, 100, 40)),       # and at the right edge
    (None, True, (0, 0, 100, 10), (0, 0, 100, 60)),           # the picture is shorter: clamped only there
    ('5', True, (10, 10, 30, 20), (5, 0, 35, 30)),            # pad, then square
    ('5', False, (30, 10, 20, 20), None),                     # not inside the picture: cut's own rules
])
def test_grown_box(pad, square, box, expected):
    chosen = crops.chosen(_Args(pad=pad, square=square), '.')
    from mirelkast_export.options import Options
    assert crops.grown(Options('exact', False, **chosen), box, (60, 100)) == expected


class _Args(object):
    def __init__(self, **given):
        self.__dict__.update(given)


@pytest.mark.parametrize('given, ext', [
    (['--pad', '5', '--square', '--resize', '24x16', '--format', 'png'], 'png'),
    (['--format', 'webp', '--quality', '80'], 'webp'),
    (['--quality', '50', '--resize', '20'], 'jpg'),
])
def test_geometry_and_format(ds, tmp_root, given, ext):
    pixels = ds.picture('p', 60, 100)
    ds.annotate('p', obj('dog', (10, 10, 30, 20)))
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--manifest', path, *given)
    assert rc == 0, err
    assert written(ds) == ['dog/p_1_dog.' + ext]
    crop = ds.crop('dog/p_1_dog.' + ext)
    row = rows_by_box(path)[('p.jpg', '1')]
    assert (row['width'], row['height']) == tuple(str(n) for n in crop.shape[1::-1])
    if ext == 'png':  # lossless: the grown box's pixels, resized by area interpolation
        assert [row[c] for c in ('grown_xmin', 'grown_ymin', 'grown_xmax', 'grown_ymax')] == ['5', '0', '35', '30']
        expected = cv2.resize(pixels[0:30, 5:35], (24, 16), interpolation=cv2.INTER_AREA)
        assert (crop == expected).all()
        assert '1 crop grown by --pad or --square' in err and 'crops per format: png 1' in err
    elif ext == 'webp':
        with open(os.path.join(ds.out, 'dog', 'p_1_dog.webp'), 'rb') as f:
            assert f.read(12)[8:] == b'WEBP'
    else:
        assert crop.shape[:2] == (20, 20)
    rc, check, _ = export(ds.root, '--check', *given)
    assert 'crop-geometry' in check


def test_a_mapped_label_on_a_bad_box_is_still_skipped_as_a_bad_box(ds, tmp_root):
    ds.picture('p')
    ds.annotate('p', obj('dog ', (10, 10, 10, 30)), obj('dog ', (0, 0, 20, 20)))
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--strip-labels', '--skip-bad-boxes', '--manifest', path)
    assert rc == 0, err
    assert written(ds) == ['dog/p_2_dog.jpg']
    assert rows_by_box(path)[('p.jpg', '1')]['status'] == 'bad box skipped'
