"""The audit's numpy networks against the models' own libraries: on the
stored fixture of crops (tests/python/audit_fixture, made with
tools/audit_reference.py), at the input size and preprocessing the audit
uses, each embedding equals the reference within cosine 0.9999. The
weights come from the Hugging Face hub by name, as the audit fetches them."""
import glob
import json
import os

import pytest

from conftest import PY3

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'audit_fixture')
with open(os.path.join(FIXTURE, 'reference.json')) as _f:
    REFERENCE = json.load(_f)


@pytest.mark.skipif(not PY3, reason='the audit runs under Python 3 only')
@pytest.mark.parametrize('repo', sorted(REFERENCE['models']))
def test_the_embeddings_equal_the_model_librarys(repo):
    import cv2
    import numpy as np
    from mirelkast_export import audit, audit_model
    entry = REFERENCE['models'][repo]
    paths = sorted(glob.glob(os.path.join(FIXTURE, 'crop-*.png')))
    assert [os.path.basename(p) for p in paths] == REFERENCE['crops']
    model = audit_model.load(audit.model_folder(repo))
    assert model.size == entry['size']  # the reference is at the audit's own size
    ours = audit_model.embed(model, [cv2.imread(p) for p in paths], batch=audit.BATCH)
    reference = np.load(os.path.join(FIXTURE, entry['file']), allow_pickle=False)
    reference /= np.linalg.norm(reference, axis=1, keepdims=True)
    cosines = (ours * reference).sum(axis=1)
    assert cosines.min() >= 0.9999, dict(zip(REFERENCE['crops'], cosines))
