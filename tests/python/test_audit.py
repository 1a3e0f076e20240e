"""mirelkast-export --audit and python -m mirelkast_export.audit: a small
dataset of drawn shapes with a planted near-copy (a picture saved again
at a lower quality) and a planted mislabel (a cone labelled ball), audited with a
real model fetched from the Hugging Face hub (the smallest one the audit
runs, resnet18), and the audit's files read back."""
import csv
import io
import json
import os
import random
import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import PY3, annotation, obj

EXPORT = os.environ.get('MIRELKAST_EXPORT')
MODEL = 'timm/resnet18.a1_in1k'
# Drawn shapes are alike: distinct crops of one shape come to 0.94 with
# this model, the planted copies to 0.956 and above.
AUDIT = ['--audit', '--audit-model', MODEL, '--audit-threshold', '0.95']
CLI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, 'cli')
needs_python3 = pytest.mark.skipif(not PY3, reason='the audit runs under Python 3 only')


def run(command):
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def draw(shape, colour, size, rng):
    """A square tile with one shape on a background of its own: stripes of
    a random direction, spacing and colour."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    angle, spacing = rng.uniform(0, np.pi), rng.uniform(4, 16)
    wave = (np.sin((x * np.cos(angle) + y * np.sin(angle)) * 2 * np.pi / spacing) + 1) / 2
    low, high = [np.array([rng.randint(0, 255) for _ in range(3)], np.float32) for _ in range(2)]
    tile = (low + wave[:, :, None] * (high - low)).astype(np.uint8)
    m = size // 8
    if shape == 'ball':
        cv2.circle(tile, (size // 2, size // 2), size // 2 - m, colour, -1)
    elif shape == 'box':
        cv2.rectangle(tile, (m, m + size // 8), (size - m, size - m), colour, -1)
    else:
        points = np.array([[size // 2, m], [m, size - m], [size - m, size - m]], np.int32)
        cv2.fillPoly(tile, [points], colour)
    return tile


# The mislabelled box: picture p3's third object, a cone written as ball.
MISLABELLED = 'ball/p3_3_ball.jpg'


def shapes_dataset(root):
    """Six pictures of four shapes each (ball, box, cone in turn, in random
    colours and sizes, on striped backgrounds), one box under 32 pixels,
    picture p6 a copy of p1 saved at a lower JPEG quality, one cone
    labelled ball. Returns the dataset's root."""
    rng = random.Random(7)
    voc = os.path.join(root, 'voc')
    os.makedirs(os.path.join(voc, 'JPEGImages'))
    os.makedirs(os.path.join(voc, 'Annotations'))
    shapes = ['ball', 'box', 'cone']
    pictures = {}
    for n in range(1, 6):
        picture = np.full((160, 400, 3), 230, np.uint8)
        objects = []
        for k in range(4):
            shape = shapes[(n + k) % 3]
            size = rng.randint(64, 90)
            colour = tuple(rng.randint(0, 160) for _ in range(3))
            x, y = 10 + k * 96, 10 + rng.randint(0, 160 - size - 20)
            picture[y:y + size, x:x + size] = draw(shape, colour, size, rng)
            label = 'ball' if (n, k) == (3, 2) else shape
            objects.append(obj(label, (x, y, x + size, y + size)))
        if n == 5:
            objects.append(obj('box', (300, 140, 320, 158)))  # 20 x 18: too small to judge
        pictures['p%d' % n] = (picture, objects)
    assert shapes[(3 + 2) % 3] == 'cone'
    picture, objects = pictures['p1']
    pictures['p6'] = (picture, objects)
    for name, (picture, objects) in pictures.items():
        quality = 80 if name == 'p6' else 95
        cv2.imwrite(os.path.join(voc, 'JPEGImages', name + '.jpg'), picture, [cv2.IMWRITE_JPEG_QUALITY, quality])
        with open(os.path.join(voc, 'Annotations', name + '.xml'), 'w') as f:
            f.write(annotation(*objects))
    return voc


def read_audit(out):
    with io.open(os.path.join(out, 'audit.csv'), encoding='utf-8', newline='') as f:
        rows = list(csv.DictReader(f))
    with io.open(os.path.join(out, 'audit.json'), encoding='utf-8') as f:
        document = json.load(f)
    return rows, document


def crop_files(out):
    """{crop: bytes} of the label folders."""
    found = {}
    for label in os.listdir(out):
        if os.path.isdir(os.path.join(out, label)):
            for name in os.listdir(os.path.join(out, label)):
                with open(os.path.join(out, label, name), 'rb') as f:
                    found[label + '/' + name] = f.read()
    return found


def audit_in_a_child(out, *args):
    return run([sys.executable, '-c', 'import sys; sys.path.insert(0, sys.argv.pop(1)); '
                'from mirelkast_export.audit import main; sys.exit(main(sys.argv[1:]))', CLI_DIR, out,
                '--jobs', '2'] + AUDIT[1:] + list(args))


@needs_python3
def test_the_audit_finds_the_planted_copy_and_mislabel_and_changes_no_crop(tmp_root):
    voc = shapes_dataset(tmp_root)
    plain, audited = os.path.join(tmp_root, 'plain'), os.path.join(tmp_root, 'audited')
    assert run([EXPORT, voc, plain, '--jobs', '2'])[0] == 0
    status, out, err = run([EXPORT, voc, audited, '--jobs', '3', '--audit-top', '0.1'] + AUDIT)
    assert status == 0, err
    # The crops and lines are those of the export without the audit.
    assert crop_files(audited) == crop_files(plain)
    assert out == run([EXPORT, voc, plain, '--jobs', '2'])[1]
    rows, document = read_audit(audited)
    assert set(rows[0]) == set(['kind', 'crop', 'label', 'score', 'suggested_label', 'group', 'split'])
    kinds = dict((kind, [r for r in rows if r['kind'] == kind]) for kind in ('duplicate', 'suspect', 'too-small'))
    assert len(kinds['duplicate']) + len(kinds['suspect']) + len(kinds['too-small']) == len(rows)
    # Each crop of p1 in one group with its twin of p6, and no other crop.
    group_of = dict((r['crop'], r['group']) for r in kinds['duplicate'])
    for number in range(1, 5):
        label = ['ball', 'box', 'cone'][(1 + number - 1) % 3]
        first, copy = '%s/p1_%d_%s.jpg' % (label, number, label), '%s/p6_%d_%s.jpg' % (label, number, label)
        assert group_of[first] == group_of[copy]
    assert sorted(group_of) == sorted(c for c in crop_files(audited) if c.split('/')[1][:2] in ('p1', 'p6'))
    # The cone labelled ball is the first suspect, and the label suggested is cone's.
    suspect = kinds['suspect'][0]
    assert (suspect['crop'], suspect['label'], suspect['suggested_label']) == (MISLABELLED, 'ball', 'cone')
    assert [r['crop'] for r in kinds['too-small']] == ['box/p5_5_box.jpg']
    # The page's document says the same, with three neighbours per suspect.
    counts = document['counts']
    assert (counts['crops'], counts['compared'], counts['too_small']) == (25, 24, 1)
    assert counts['duplicate_crops'] == len(kinds['duplicate']) == 8
    assert counts['duplicate_groups'] == 4 == len(document['duplicate_groups'])
    assert counts['suspects'] == len(kinds['suspect']) == 3
    assert document['suspects'][0]['crop'] == MISLABELLED and len(document['suspects'][0]['neighbours']) == 3
    assert document['model']['name'] == MODEL
    assert document['too_small'] == [{'crop': 'box/p5_5_box.jpg', 'label': 'box', 'width': 20, 'height': 18}]
    # One summary line per kind, with the counts.
    assert '  duplicate: 4 groups, 8 crops' in err
    assert '  suspect: 3 crops (the top 10%)' in err
    assert '  too-small: 1 crop under 32 px' in err
    # Every crop embedded in the workers; their pieces folded into the store.
    assert '(%s, 64x96 px, 0 embedded now)' % MODEL in err
    assert not [n for n in os.listdir(audited) if n.startswith('.mirelkast-audit-')]


@needs_python3
def test_a_second_audit_and_a_resume_embed_only_the_new_crops(tmp_root):
    voc = shapes_dataset(tmp_root)
    os.rename(os.path.join(voc, 'Annotations', 'p5.xml'), os.path.join(tmp_root, 'p5.xml'))
    out = os.path.join(tmp_root, 'out')
    assert run([EXPORT, voc, out, '--jobs', '2'] + AUDIT)[0] == 0
    rows, document = read_audit(out)
    store = [os.stat(os.path.join(out, name)) for name in ('audit-embeddings.npy', 'audit-embeddings.json')]
    status, printed, err = audit_in_a_child(out)
    assert status == 0, err
    assert '0 embedded now' in printed
    assert read_audit(out) == (rows, document)
    # Nothing new: the store is left as it was, not written again.
    assert [os.stat(os.path.join(out, name)).st_ino for name in ('audit-embeddings.npy', 'audit-embeddings.json')] \
        == [was.st_ino for was in store]
    # p5 comes back: the resumed export embeds its five crops in its workers.
    os.rename(os.path.join(tmp_root, 'p5.xml'), os.path.join(voc, 'Annotations', 'p5.xml'))
    status, _, err = run([EXPORT, voc, out, '--jobs', '2', '--resume'] + AUDIT)
    assert status == 0, err
    assert '25 crops, 24 compared' in err and '0 embedded now' in err
    with open(os.path.join(out, 'audit-embeddings.json')) as f:
        assert len(json.load(f)['rows']) == 25
    # Without the store, the audit decodes and embeds every crop itself,
    # and finds the same: the copies and the mislabel.
    os.remove(os.path.join(out, 'audit-embeddings.json'))
    status, printed, err = audit_in_a_child(out, '--audit-top', '0.1')
    assert status == 0, err
    assert '25 crops, 24 compared (%s, 64x96 px, 25 embedded now)' % MODEL in printed
    rows, document = read_audit(out)
    assert document['suspects'][0]['crop'] == MISLABELLED
    assert document['counts']['duplicate_groups'] == 4
    # Another input is another store: none of its vectors are taken.
    status, printed, err = audit_in_a_child(out, '--audit-size', '88')
    assert status == 0 and '(%s, 88 px, 25 embedded now)' % MODEL in printed, err
    with open(os.path.join(out, 'audit-embeddings.json')) as f:
        assert json.load(f)['model']['size'] == 88


@pytest.mark.parametrize('args, expected', [
    (['--check', '--audit'], '--audit goes with an export, not with --check'),
    (['--audit', '--scheduler', 'tcp://127.0.0.1:1'], 'does not run on a cluster' if PY3 else 'needs Python 3'),
    (['--audit', '--audit-model', 'mirelkast-tests/no-such-model'],
     'could not be fetched: not on the hub' if PY3 else 'not available under Python 2.7'),
    (['--audit', '--audit-top', '0'], 'must be a number above 0, at most 1'),
    (['--audit', '--audit-model', 'facebook/dinov2-small', '--audit-size', '100'],
     'give a multiple of 14, such as 98' if PY3 else 'not available under Python 2.7'),
    (['--audit', '--audit-size', '96x64'], 'by aspect the short side, then the long, such as 64x96'),
    (['--audit', '--audit-size', '64x'], "such as 64x96: '64x'"),
    (['--audit', '--audit-model', 'facebook/dinov2-small', '--audit-size', '56x70'],
     'takes a square input' if PY3 else 'not available under Python 2.7'),
    (['--audit', '--audit-model', 'BROKEN'],
     "the model could not be loaded (KeyError: 'embeddings" if PY3 else 'not available under Python 2.7'),
])
def test_an_audit_that_cannot_run_is_refused_before_any_crop(tmp_root, args, expected):
    voc = shapes_dataset(tmp_root)
    out = os.path.join(tmp_root, 'out')
    if 'BROKEN' in args:  # a DINOv2 folder whose weights file holds no tensor
        broken = os.path.join(tmp_root, 'broken')
        os.makedirs(broken)
        with open(os.path.join(broken, 'config.json'), 'w') as f:
            json.dump({'model_type': 'dinov2', 'patch_size': 14, 'hidden_size': 384, 'num_attention_heads': 6}, f)
        with open(os.path.join(broken, 'model.safetensors'), 'wb') as f:
            f.write(b'\x02\0\0\0\0\0\0\0{}')
        args = [broken if a == 'BROKEN' else a for a in args]
    status, _, err = run([EXPORT, voc, out] + args)
    assert status == 2 and expected in err, err
    assert not os.path.exists(os.path.join(out, 'ball'))


@needs_python3
@pytest.mark.parametrize('block', [1, 3, 512])
def test_the_blocked_neighbour_search_is_that_of_all_pairs(block):
    from mirelkast_export import audit_find
    rng = np.random.RandomState(3)
    vectors = rng.randn(40, 8).astype(np.float32)
    vectors[20:25] = vectors[3] + 0.05 * rng.randn(5, 8)  # one group of six
    vectors[30] = vectors[31] + 0.01                        # and one of two
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    indices, similarities, groups = audit_find.neighbours(vectors, 0.95, k=4, block=block)
    scores = vectors.dot(vectors.T)
    np.fill_diagonal(scores, -np.inf)
    assert (indices == np.argsort(-scores, axis=1, kind='stable')[:, :4]).all()
    assert np.allclose(similarities, np.sort(scores, axis=1)[:, ::-1][:, :4])
    assert sorted(sorted(g) for g in groups) == [[3, 20, 21, 22, 23, 24], [30, 31]]
    # On threads, block by block: the same, bit for bit, groups in the same
    # order; a stop asked for ends it.
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(4) as pool:
        threaded = audit_find.neighbours(vectors, 0.95, k=4, block=block, pool=pool)
        assert (threaded[0] == indices).all() and (threaded[1] == similarities).all() and threaded[2] == groups
        with pytest.raises(audit_find.Stopped):
            audit_find.neighbours(vectors, 0.95, k=4, block=block, pool=pool, stopping=lambda: True)


@needs_python3
def test_the_findings_are_the_same_on_any_number_of_threads():
    from mirelkast_export import audit
    rng = np.random.RandomState(5)
    n = 1100  # three blocks
    vectors = rng.randn(n, 16).astype(np.float32)
    vectors[100:110] = vectors[7] + 0.1 * rng.randn(10, 16)
    vectors[900:905] = vectors[600] + 0.1 * rng.randn(5, 16)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    labels = [('a', 'b', 'c')[i % 3] for i in range(n)]
    sizes = [(20, 50) if i % 50 == 0 else (64, 64) for i in range(n)]
    found = [audit.findings(vectors, labels, sizes, 0.9, 0.1, threads=threads) for threads in (1, 3, 8)]
    assert found[0].groups and found[0].too_small
    assert found[1] == found[0] and found[2] == found[0]


@needs_python3
def test_a_piece_torn_by_a_kill_keeps_its_whole_records(tmp_root, monkeypatch):
    from mirelkast_export import audit_store
    model = {'name': 'm', 'size': 8, 'dim': 3}
    piece = audit_store.Piece(tmp_root, model)
    crop = os.path.join(tmp_root, 'label', 'a.jpg')
    os.mkdir(os.path.dirname(crop))
    with open(crop, 'wb') as f:
        f.write(b'crop bytes')
    monkeypatch.chdir(os.path.dirname(tmp_root))  # OUT given relative: the crop's name is the same
    assert piece.key_of_file(os.path.join(os.path.basename(tmp_root), 'label', 'a.jpg')) == \
        audit_store.key_of_file(crop)
    piece.add('ab' * 32, 40, 50, [1, 2, 3])
    piece.add('cd' * 32, 60, 70, [4, 5, 6])
    whole = os.path.getsize(piece.path)
    piece.key_of_file(crop)
    for torn in (whole + 9, whole + 1):  # a name, then a kind, cut short
        with open(piece.path, 'r+b') as f:
            f.truncate(torn)
        names = {}
        entries = audit_store.load(tmp_root, model, names)
        assert sorted(entries) == ['ab' * 32, 'cd' * 32] and list(names) == ['label/a.jpg']
    # A crop named in a piece is keyed by its name while the file is as it
    # was noted; once written again (a new file renamed over it, as a crop
    # is), from its bytes.
    noted = ('ef' * 32, names['label/a.jpg'][1])
    assert audit_store.key_known(crop, noted) == 'ef' * 32
    with open(crop + '.new', 'wb') as f:
        f.write(b'crop BYTES')
    os.replace(crop + '.new', crop)
    assert audit_store.key_known(crop, noted) == audit_store.key_of_file(crop) != names['label/a.jpg'][0]
    assert entries['cd' * 32][:2] == (60, 70) and list(entries['cd' * 32][2]) == [4, 5, 6]
    assert audit_store.load(tmp_root, dict(model, size=9)) == {}  # another model's: not these
    audit_store.save(tmp_root, model, entries)
    assert not os.path.exists(piece.path)
    assert sorted(audit_store.load(tmp_root, model)) == sorted(entries)


@needs_python3
def test_a_model_in_the_hubs_cache_is_found_without_the_hubs_client():
    # In a child, so that nothing imported here counts; the folder is the
    # one the hub's own client names for the cached files.
    from huggingface_hub import hf_hub_download, try_to_load_from_cache
    for name in ('config.json', 'model.safetensors'):
        hf_hub_download(MODEL, name)  # in the cache, whichever test runs first
    status, out, err = run([sys.executable, '-c', 'import sys; sys.path.insert(0, sys.argv[1]); '
                            'from mirelkast_export import audit; folder = audit.model_folder(sys.argv[2]); '
                            'print(folder); print("huggingface_hub.file_download" in sys.modules)', CLI_DIR, MODEL])
    assert status == 0, err
    folder, client_imported = out.split()
    assert folder == os.path.dirname(try_to_load_from_cache(MODEL, 'model.safetensors'))
    assert client_imported == 'False'
