"""Makes the audit's reference fixture: a few crops, and their embeddings as
the models' own libraries compute them, which the audit's networks (run by
OpenCV's dnn) must equal (tests/python/test_audit_reference.py: cosine >= 0.9999).

    tools/audit_reference.py [--crops-only]

The crops (tests/python/audit_fixture/crop-*.png, lossless so that every
reader sees the same pixels) are the boxes of the shipped sample dataset,
plus the whole of one picture, a picture mirrored, a tall strip of it and
a crop under 32 pixels: different sizes, both ways of resizing, wide, tall
and square crops (both shapes of an input by aspect). Each model gets the
very input the audit gives it (audit_model.prepare, at the audit's default
size for the family, each input shape a batch of its own); the network
alone is the library's:
  facebook/dinov2-small   transformers' Dinov2Model, its pooled output
  timm/resnet18.a1_in1k   timm's resnet18, forward_features then the global
                          average pool (num_classes=0)

The libraries are no dependency of the project (torch is gigabytes): run
this once, in an environment of its own outside the repository, e.g.

    python3.12 -m venv /work/audit-ref/venv
    /work/audit-ref/venv/bin/pip install torch transformers timm huggingface_hub opencv-python-headless
    /work/audit-ref/venv/bin/python tools/audit_reference.py

The weights come from the Hugging Face hub by name (HF_HUB_* honoured).
"""
import glob
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'cli'))
from mirelkast_export import audit_model  # noqa: E402

FIXTURE = os.path.join(ROOT, 'tests', 'python', 'audit_fixture')
MODELS = ['facebook/dinov2-small', 'timm/resnet18.a1_in1k']


def make_crops():
    os.makedirs(FIXTURE, exist_ok=True)
    crops = []
    for xml in sorted(glob.glob(os.path.join(ROOT, 'sample', 'Annotations', '*.xml'))):
        name = os.path.splitext(os.path.basename(xml))[0]
        image = cv2.imread(os.path.join(ROOT, 'sample', 'JPEGImages', name + '.jpg'))
        for number, obj in enumerate(ElementTree.parse(xml).findall('object'), 1):
            box = [int(obj.find('bndbox').find(t).text) for t in ('xmin', 'ymin', 'xmax', 'ymax')]
            crops.append(('%s_%d' % (name, number), image[box[1]:box[3], box[0]:box[2]]))
        if name == '000001':
            crops.append(('whole', image))
            crops.append(('mirrored', image[:, ::-1]))
            crops.append(('tiny', image[100:112, 40:60]))
            crops.append(('tall', image[:, 130:190]))
    # Only the crops not there yet: the fixture's crops stay the very bytes
    # their references were made of.
    for name, crop in crops:
        path = os.path.join(FIXTURE, 'crop-%s.png' % name)
        if not os.path.exists(path):
            cv2.imwrite(path, crop)


def fixture_crops():
    paths = sorted(glob.glob(os.path.join(FIXTURE, 'crop-*.png')))
    return [os.path.basename(p) for p in paths], [cv2.imread(p) for p in paths]


def reference(repo, batch):
    import torch
    from huggingface_hub import hf_hub_download
    folder = os.path.dirname(hf_hub_download(repo, audit_model.CONFIG_FILE))
    hf_hub_download(repo, audit_model.WEIGHTS_FILE)
    torch.set_grad_enabled(False)
    if repo.startswith('timm/'):
        import timm
        model = timm.create_model('hf-hub:' + repo, pretrained=True, num_classes=0).eval()
        out = model(torch.from_numpy(batch))
    else:
        from transformers import Dinov2Model
        model = Dinov2Model.from_pretrained(folder).eval()
        out = model(pixel_values=torch.from_numpy(batch)).pooler_output
    return out.numpy().astype(np.float32)


def by_shape(repo, images, size):
    """The references of the crops at input `size`, a batch of each input
    shape (by aspect: wide and tall crops), in the crops' order."""
    out = [None] * len(images)
    for members in audit_model.by_input_shape(images, size).values():
        for i, vector in zip(members, reference(repo, audit_model.prepare([images[i] for i in members], size))):
            out[i] = vector
    return np.array(out, np.float32)


def main():
    make_crops()
    if '--crops-only' in sys.argv:
        return
    names, images = fixture_crops()
    index = {'crops': names, 'models': {}}
    for repo in MODELS:
        from huggingface_hub import hf_hub_download
        with open(hf_hub_download(repo, audit_model.CONFIG_FILE)) as stream:
            family = audit_model.family_of(json.load(stream)).family
        size = audit_model.DEFAULT_SIZE[family]
        vectors = by_shape(repo, images, size)
        file_name = 'reference-%s-%s.npy' % (family, audit_model.size_text(size))
        np.save(os.path.join(FIXTURE, file_name), vectors, allow_pickle=False)
        index['models'][repo] = {'file': file_name, 'size': audit_model.size_text(size), 'dim': int(vectors.shape[1])}
        print('%s: %d crops at %s px -> %s' % (repo, len(names), audit_model.size_text(size), file_name))
    with open(os.path.join(FIXTURE, 'reference.json'), 'w') as stream:
        json.dump(index, stream, indent=1, sort_keys=True)
        stream.write('\n')


if __name__ == '__main__':
    main()
