"""Benchmark of the audit (--audit): what it finds and what it costs.

1. quality: the crops of a real dataset (default the full railway set)
   with planted errors: 5% of the comparable crops given another label at
   random, and near-copies of 100 crops added beside them (re-encoded at
   JPEG quality 70, rescaled to 60%, brightened by 40, shifted by a twentieth of
   a side, mirrored: 20 of each). For each model and input size: the share
   of planted mislabels among the flagged top 5%, the share of near-copies
   in their twin's duplicate group, the groups and their crops, and the
   CPU milliseconds per crop of the embedding (one thread, each of --jobs
   processes embedding its share in the batches of the export's workers).
2. speed: the export on --jobs N (default 15) with and without --audit
   (the default model and size), in alternating rounds: wall seconds, and
   the audit's added time as a multiple of the export's own.

It prints numbers and judges none.

    .venv/py3/bin/python bench/audit_bench.py [--dataset ../shared/datasets/railway_full]
        [--only quality|speed] [--models facebook/dinov2-small,timm/resnet18.a1_in1k]
        [--sizes dinov2=70,84,112;resnet=96,128] [--export build-py3/mirelkast-export] [--rounds 3]
        [--seed 1]
"""
from __future__ import print_function

import argparse
import glob
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

# One thread per process, as the export's workers: set before numpy loads
# its BLAS, which otherwise starts a thread per core in each process.
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
import cv2  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'cli'))
from mirelkast_export import audit, audit_find, audit_model, audit_store  # noqa: E402

TOP = 0.05
COPIES = 100


def dataset_crops(dataset):
    """(label, BGR crop) of every box of the dataset, as cut slices them."""
    crops = []
    for xml in sorted(glob.glob(os.path.join(dataset, 'Annotations', '*.xml'))):
        name = os.path.splitext(os.path.basename(xml))[0]
        image = cv2.imread(os.path.join(dataset, 'JPEGImages', name + '.jpg'))
        if image is None:
            continue
        for obj in ElementTree.parse(xml).findall('object'):
            box = obj.find('bndbox')
            if box is None:
                continue
            x1, y1, x2, y2 = [int(float(box.find(t).text)) for t in ('xmin', 'ymin', 'xmax', 'ymax')]
            crop = image[y1:y2, x1:x2]
            if crop.size:
                crops.append((obj.find('name').text, np.ascontiguousarray(crop)))
    return crops


def _copy(crop, kind, rng):
    h, w = crop.shape[:2]
    if kind == 'reencoded':
        return cv2.imdecode(cv2.imencode('.jpg', crop, [cv2.IMWRITE_JPEG_QUALITY, 70])[1], cv2.IMREAD_COLOR)
    if kind == 'rescaled':
        return cv2.resize(crop, (max(1, int(w * 0.6)), max(1, int(h * 0.6))), interpolation=cv2.INTER_AREA)
    if kind == 'brightened':
        return cv2.add(crop, np.full_like(crop, 40))
    if kind == 'shifted':
        dx, dy = max(1, w // 20), max(1, h // 20)
        return crop[dy:, dx:]
    return np.ascontiguousarray(crop[:, ::-1])


def planted(crops, seed=1):
    """(labels, images, mislabelled indices, twin pairs) of the crops with
    the planted errors."""
    rng = random.Random(seed)
    labels = [label for label, _ in crops]
    images = [image for _, image in crops]
    comparable = [i for i, image in enumerate(images) if min(image.shape[:2]) >= audit_find.MIN_SIDE]
    names = sorted(set(labels))
    # Twins from crops large enough that their copies stay comparable.
    large = [i for i in comparable if min(images[i].shape[:2]) >= 64]
    twins = []
    kinds = ['reencoded', 'rescaled', 'brightened', 'shifted', 'mirrored']
    for n, i in enumerate(rng.sample(large, min(COPIES, len(large)))):
        images.append(_copy(images[i], kinds[n % len(kinds)], rng))
        labels.append(labels[i])
        twins.append((i, len(images) - 1, kinds[n % len(kinds)]))
    copies = set(b for _, b, _ in twins)
    originals = set(a for a, _, _ in twins)
    candidates = [i for i in comparable if i not in originals and i not in copies]
    wrong = rng.sample(candidates, int(round(0.05 * len(comparable))))
    for i in wrong:
        labels[i] = rng.choice([name for name in names if name != labels[i]])
    return labels, images, wrong, twins


_worker_model = None


def _embed_chunk(job):
    """The vectors of a worker's share of the crops, embedded as the
    export's workers do (audit.Slots: each crop in the place of its batch
    its key gives), and the CPU seconds that took."""
    global _worker_model
    folder, size, images = job
    if _worker_model is None or _worker_model[0] != (folder, size):
        _worker_model = ((folder, size), audit_model.load(folder, size))
    model = _worker_model[1]
    start = time.process_time()
    slots, found = audit.Slots(model), {}
    keys = [audit_store.key_of(image.tobytes() + str(i).encode()) for i, image in enumerate(images)]
    for key, image in zip(keys, images):
        found.update((entry[0], entry[3]) for entry in slots.add(key, image.shape[1], image.shape[0], image))
    found.update((entry[0], entry[3]) for entry in slots.rest())
    return np.array([found[key] for key in keys]), time.process_time() - start


def embed_all(folder, size, images, jobs):
    """Each of `jobs` processes embeds its share, as the export's workers."""
    share = -(-len(images) // jobs)
    chunks = [images[i:i + share] for i in range(0, len(images), share)]
    with multiprocessing.get_context('fork').Pool(jobs) as pool:
        results = pool.map(_embed_chunk, [(folder, size, chunk) for chunk in chunks])
    return np.concatenate([v for v, _ in results]), sum(t for _, t in results) / len(images) * 1000


def quality(args):
    crops = dataset_crops(args.dataset)
    labels, images, wrong, twins = planted(crops, args.seed)
    sizes = [(image.shape[1], image.shape[0]) for image in images]
    print('quality: %s: %d crops, %d labels; planted %d mislabels, %d near-copies' % (
        args.dataset, len(crops), len(set(labels)), len(wrong), len(twins)))
    families = dict(part.split('=') for part in args.sizes.split(';'))
    for repo in args.models.split(','):
        folder = audit.model_folder(repo)
        family = audit_model.load(folder).family
        for size in [int(s) for s in families[family].split(',')]:
            vectors, ms = embed_all(folder, size, images, args.jobs)
            threshold = audit.DEFAULT_THRESHOLD.get(family, 0.9)
            findings = audit.findings(vectors, labels, sizes, threshold, TOP)
            flagged = set(row['index'] for row in findings.suspects if row['flagged'])
            group_of = dict((i, g) for g, members in enumerate(findings.groups) for i in members)
            caught = sum(1 for i in wrong if i in flagged)
            together = sum(1 for a, b, _ in twins if a in group_of and group_of.get(a) == group_of.get(b))
            by_kind = {}
            for a, b, kind in twins:
                by_kind.setdefault(kind, [0, 0])
                by_kind[kind][1] += 1
                by_kind[kind][0] += a in group_of and group_of.get(a) == group_of.get(b)
            in_groups = sum(len(g) for g in findings.groups)
            print('  %-24s %4d px: mislabels in top 5%% %5.1f%%; copies with their twin %5.1f%% (%s); '
                  '%d groups, %d crops at >= %.2f; %.1f CPU-ms a crop' % (
                      repo, size, 100.0 * caught / len(wrong), 100.0 * together / len(twins),
                      ' '.join('%s %d/%d' % (k, v[0], v[1]) for k, v in sorted(by_kind.items())),
                      len(findings.groups), in_groups, threshold, ms))
            sys.stdout.flush()


def speed(args):
    export = os.path.abspath(args.export)
    work = tempfile.mkdtemp(prefix='audit-bench-')
    try:
        times = {'plain': [], 'audit': []}
        for round_number in range(args.rounds):
            order = ['plain', 'audit'] if round_number % 2 == 0 else ['audit', 'plain']
            for kind in order:
                out = os.path.join(work, kind)
                shutil.rmtree(out, ignore_errors=True)
                command = [export, args.dataset, out, '--quiet', '--jobs', str(args.jobs)]
                if kind == 'audit':
                    command.append('--audit')
                started = time.time()
                subprocess.check_call(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[kind].append(time.time() - started)
        plain, audited = np.median(times['plain']), np.median(times['audit'])
        print('speed: %s on %d jobs, %d rounds: export %.2f s, with --audit %.2f s: the audit adds %.2f s, '
              '%.1f times the export\'s own' % (args.dataset, args.jobs, args.rounds, plain, audited,
                                                audited - plain, (audited - plain) / plain))
        print('  rounds: export %s; with --audit %s' % (
            ' '.join('%.2f' % t for t in times['plain']), ' '.join('%.2f' % t for t in times['audit'])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--dataset', default=os.path.join(ROOT, '..', 'shared', 'datasets', 'railway_full'))
    parser.add_argument('--only', choices=('quality', 'speed'))
    parser.add_argument('--models', default='facebook/dinov2-small,timm/resnet18.a1_in1k')
    parser.add_argument('--sizes', default='dinov2=70,84,112;resnet=96,128')
    parser.add_argument('--jobs', type=int, default=15)
    parser.add_argument('--export', default=os.path.join(ROOT, 'build-py3', 'mirelkast-export'))
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--seed', type=int, default=1, help='the seed of the planted errors')
    args = parser.parse_args()
    if args.only != 'speed':
        quality(args)
    if args.only != 'quality':
        speed(args)


if __name__ == '__main__':
    main()
