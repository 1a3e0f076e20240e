"""The audit's networks against the models' own libraries: on the stored
fixture of crops (tests/python/audit_fixture, made with
tools/audit_reference.py), at the input size and preprocessing the audit
uses, each embedding equals the reference within cosine 0.9999; and a
crop's embedding is the same, bit for bit, alone or in any batch. The
weights come from the Hugging Face hub by name, as the audit fetches them."""
import glob
import json
import os

import pytest

from conftest import PY3

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'audit_fixture')
with open(os.path.join(FIXTURE, 'reference.json')) as _f:
    REFERENCE = json.load(_f)


needs_python3 = pytest.mark.skipif(not PY3, reason='the audit runs under Python 3 only')


def fixture_crops():
    import cv2
    paths = sorted(glob.glob(os.path.join(FIXTURE, 'crop-*.png')))
    assert [os.path.basename(p) for p in paths] == REFERENCE['crops']
    return [cv2.imread(p) for p in paths]


@needs_python3
@pytest.mark.parametrize('repo', sorted(REFERENCE['models']))
def test_the_embeddings_equal_the_model_librarys(repo):
    import numpy as np
    from mirelkast_export import audit, audit_model
    entry = REFERENCE['models'][repo]
    model = audit_model.load(audit.model_folder(repo))
    assert audit_model.size_text(model.size) == entry['size']  # the reference is at the audit's own size
    ours = audit_model.embed(model, fixture_crops(), batch=audit.BATCH)
    reference = np.load(os.path.join(FIXTURE, entry['file']), allow_pickle=False)
    reference /= np.linalg.norm(reference, axis=1, keepdims=True)
    cosines = (ours * reference).sum(axis=1)
    assert cosines.min() >= 0.9999, dict(zip(REFERENCE['crops'], cosines))


@needs_python3
@pytest.mark.parametrize('repo', sorted(REFERENCE['models']))
def test_a_crops_embedding_is_the_same_alone_and_in_any_place_of_any_batch(repo):
    # What lets the workers batch crops as they come, the last batch short:
    # --jobs N and --resume then give the same vectors as --jobs 1.
    import random
    import numpy as np
    from mirelkast_export import audit, audit_model
    crops = fixture_crops()
    model = audit_model.load(audit.model_folder(repo))
    alone = audit_model.embed(model, crops, batch=1)
    assert (audit_model.embed(model, crops, batch=len(crops)) == alone).all()
    for seed in range(3):
        order = list(range(len(crops)))
        random.Random(seed).shuffle(order)
        batches, found = audit.Batches(model), {}
        for i in order:  # thirteen crops, one tall: a batch full, the last of each shape short
            found.update((key, vector) for key, _, _, vector in batches.add(i, 0, 0, crops[i]))
        found.update((key, vector) for key, _, _, vector in batches.rest())
        assert (np.array([found[i] for i in range(len(crops))]) == alone).all(), order


@needs_python3
def test_the_kept_copy_of_a_converted_model_is_made_once_and_gives_the_same_embeddings(tmp_root, monkeypatch):
    import numpy as np
    from mirelkast_export import audit, audit_model
    crops = fixture_crops()
    folder = audit.model_folder('timm/resnet18.a1_in1k')
    kept = os.path.join(tmp_root, 'kept')
    monkeypatch.setenv(audit_model.KEPT_VARIABLE, kept)
    made = audit_model.embed(audit_model.load(folder), crops, batch=audit.BATCH)
    copies = sorted(os.listdir(kept))
    assert [os.path.splitext(name)[1] for name in copies] == ['.onnx', '.weights']
    inodes = [os.stat(os.path.join(kept, name)).st_ino for name in copies]
    # Read again as it is; written again when damaged; and with no folder
    # to keep it in, the model runs from the graph in memory.
    assert (audit_model.embed(audit_model.load(folder), crops, batch=audit.BATCH) == made).all()
    assert [os.stat(os.path.join(kept, name)).st_ino for name in copies] == inodes
    with open(os.path.join(kept, copies[0]), 'wb') as f:
        f.write(b'\x08')
    assert (audit_model.embed(audit_model.load(folder), crops, batch=audit.BATCH) == made).all()
    assert sorted(os.listdir(kept)) == copies and os.path.getsize(os.path.join(kept, copies[0])) > 1
    with open(os.path.join(tmp_root, 'a-file'), 'w'):
        pass
    monkeypatch.setenv(audit_model.KEPT_VARIABLE, os.path.join(tmp_root, 'a-file', 'kept'))
    assert (audit_model.embed(audit_model.load(folder), crops, batch=audit.BATCH) == made).all()
