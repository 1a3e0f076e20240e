"""Benchmark of the audit (--audit): what it finds and what it costs.

1. quality: the crops of a real dataset (default the full railway set)
   with planted errors: 5% of the comparable crops given another label at
   random, and near-copies of 100 crops added beside them (re-encoded at
   JPEG quality 70, rescaled to 60%, brightened by 40, shifted by a twentieth of
   a side, mirrored: 20 of each), drawn again for each seed (--seeds). For
   each model and input size, per draw and over the draws: the share of
   planted mislabels among the flagged top 5%, the share of near-copies in
   their twin's duplicate group, the groups and their crops, and the CPU
   milliseconds per crop of the embedding (one thread, each of --jobs
   processes embedding its share in the batches of the export's workers).
2. speed: the export on --jobs N (default 15) alone and with each audit of
   --speed-audits (model and input size), interleaved, each round in another
   order: wall seconds and CPU seconds (the program and its workers; the
   steadier figure when other work loads the machine), the audit's
   added time as a multiple of the export's own, and how long the program
   runs on after its last worker has ended (the audit's findings, mostly).

It prints numbers and judges none.

    .venv/py3/bin/python bench/audit_bench.py [--dataset ../shared/datasets/railway_full]
        [--only quality|speed] [--models facebook/dinov2-small,timm/resnet18.a1_in1k]
        [--sizes dinov2=70,84,112;resnet=64x96,88,96] [--seeds 1-10] [--export build-py3/mirelkast-export]
        [--rounds 3] [--speed-audits facebook/dinov2-small@70,timm/resnet18.a1_in1k@64x96] [--before PROGRAM]
"""
from __future__ import print_function

import argparse
import glob
import multiprocessing
import os
import random
import resource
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


def _embed_chunk(job):
    """The vectors of a worker's share of the crops, embedded as the
    export's workers do (audit.Batches, in the order they come), and the
    CPU seconds that took."""
    spec, images = job
    model = audit.process_model(spec)
    start = time.process_time()
    batches, found = audit.Batches(model), {}
    keys = [audit_store.key_of(image.tobytes() + str(i).encode()) for i, image in enumerate(images)]
    for key, image in zip(keys, images):
        found.update((entry[0], entry[3]) for entry in batches.add(key, image.shape[1], image.shape[0], image))
    found.update((entry[0], entry[3]) for entry in batches.rest())
    return np.array([found[key] for key in keys]), time.process_time() - start


def embed_all(folder, size, images, jobs):
    """Each of `jobs` processes embeds its share, as the export's workers
    (forked from this process, its model loaded before the fork)."""
    spec = audit.Spec(folder, folder, size, None)
    audit.process_model(spec)
    share = -(-len(images) // jobs)
    chunks = [images[i:i + share] for i in range(0, len(images), share)]
    with multiprocessing.get_context('fork').Pool(jobs) as pool:
        results = pool.map(_embed_chunk, [(spec, chunk) for chunk in chunks])
    return np.concatenate([v for v, _ in results]), sum(t for _, t in results) / len(images) * 1000


def _seeds(text):
    seeds = []
    for part in text.split(','):
        first, _, last = part.partition('-')
        seeds += list(range(int(first), int(last or first) + 1))
    return seeds


def quality(args):
    """Each model and size over every seed of the planted errors. The
    dataset's own crops are the same in every draw: they are embedded once
    a size, the copies of each draw beside them."""
    crops = dataset_crops(args.dataset)
    seeds = _seeds(args.seeds)
    print('quality: %s: %d crops, %d labels; per draw %d mislabels planted, %d near-copies; seeds %s' % (
        args.dataset, len(crops), len(set(label for label, _ in crops)),
        int(round(0.05 * sum(1 for _, c in crops if min(c.shape[:2]) >= audit_find.MIN_SIDE))), COPIES,
        args.seeds))
    families = dict(part.split('=') for part in args.sizes.split(';'))
    for repo in args.models.split(','):
        folder = audit.model_folder(repo)
        family = audit_model.family_of(audit_model.config_of(folder)).family
        threshold = audit.DEFAULT_THRESHOLD.get(family, 0.9)
        for size in [audit.parse_size(s) for s in families[family].split(',')]:
            base, ms = embed_all(folder, size, [image for _, image in crops], args.jobs)
            found, kept = [], []
            for seed in seeds:
                labels, images, wrong, twins = planted(crops, seed)
                vectors = np.concatenate([base, embed_all(folder, size, images[len(crops):], args.jobs)[0]])
                sizes = [(image.shape[1], image.shape[0]) for image in images]
                findings = audit.findings(vectors, labels, sizes, threshold, TOP)
                flagged = set(row['index'] for row in findings.suspects if row['flagged'])
                group_of = dict((i, g) for g, members in enumerate(findings.groups) for i in members)
                caught = 100.0 * sum(1 for i in wrong if i in flagged) / len(wrong)
                missed = [kind for a, b, kind in twins if not (a in group_of and group_of.get(a) == group_of.get(b))]
                together = 100.0 * (len(twins) - len(missed)) / len(twins)
                found.append(caught)
                kept.append(together)
                print('  %-24s %5s px seed %-3d mislabels in top 5%% %5.1f%%; copies with their twin %5.1f%%%s; '
                      '%d groups, %d crops at >= %.2f' % (
                          repo, audit_model.size_text(size), seed, caught, together,
                          ' (missed: %s)' % ' '.join(sorted(missed)) if missed else '',
                          len(findings.groups), sum(len(g) for g in findings.groups), threshold))
            print('  %-24s %5s px over %d draws: mislabels mean %.1f%%, least %.1f%%; copies mean %.1f%%, least '
                  '%.1f%%; %.1f CPU-ms a crop' % (repo, audit_model.size_text(size), len(seeds), np.mean(found),
                                                  min(found), np.mean(kept), min(kept), ms))
            sys.stdout.flush()


def _run_timed(command):
    """(wall seconds, CPU seconds of the program and its workers, the
    program's tail) of a command: the CPU time is the steadier figure on a
    loaded machine; the tail is how long the program ran on after its last
    worker ended (its children watched through /proc every 2 ms; None where
    the system does not list them), the audit's own part of it."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.time()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listing = '/proc/%d/task/%d/children' % (child.pid, child.pid)
    last_seen = None
    while child.poll() is None:
        try:
            with open(listing) as stream:
                if stream.read().split():
                    last_seen = time.time()
        except EnvironmentError:
            pass
        time.sleep(0.002)
    ended = time.time()
    if child.returncode:
        raise subprocess.CalledProcessError(child.returncode, command)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    tail = ended - last_seen if last_seen is not None else None
    return ended - started, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), tail


def speed(args):
    """The export alone and with each audit of --speed-audits, interleaved
    (each round in another order), medians of wall and CPU seconds; with
    --before, every one of them with that program too, in the same rounds."""
    programs = [('', os.path.abspath(args.export))]
    if args.before:
        programs.append((' (before)', os.path.abspath(args.before)))
    audits = args.speed_audits.split(',')
    kinds = [(label, program, audit) for label, program in programs for audit in ['plain'] + audits]
    work = tempfile.mkdtemp(prefix='audit-bench-')
    try:
        times = dict((kind, []) for kind in kinds)
        for round_number in range(args.rounds):
            shift = round_number % len(kinds)
            for kind in kinds[shift:] + kinds[:shift]:
                _, program, audit = kind
                out = os.path.join(work, 'out')
                shutil.rmtree(out, ignore_errors=True)
                command = [program, args.dataset, out, '--quiet', '--jobs', str(args.jobs)]
                if audit != 'plain':
                    model, size = audit.rsplit('@', 1)
                    command += ['--audit', '--audit-model', model, '--audit-size', size]
                times[kind].append(_run_timed(command))
        load = os.getloadavg()[0] if hasattr(os, 'getloadavg') else float('nan')
        print('speed: %s on %d jobs, %d rounds, load average %.1f at the end' % (
            args.dataset, args.jobs, args.rounds, load))
        for label, program in programs:
            plain = times[(label, program, 'plain')]
            plain_wall, plain_cpu = np.median([t[0] for t in plain]), np.median([t[1] for t in plain])
            print('  export%-31s %.2f s wall, %.1f CPU-s' % (label, plain_wall, plain_cpu))
            for audit in audits:
                found = times[(label, program, audit)]
                wall, cpu = np.median([t[0] for t in found]), np.median([t[1] for t in found])
                tails = [t[2] for t in found if t[2] is not None]
                print('  --audit %-28s %.2f s wall, %.1f CPU-s: adds %.2f s, %.1f times the export\'s own '
                      '(CPU: %.1f times)%s' % (audit + label, wall, cpu, wall - plain_wall,
                                               (wall - plain_wall) / plain_wall, (cpu - plain_cpu) / plain_cpu,
                                               '; the program ends %.3f s after its last worker' % np.median(tails)
                                               if tails else ''))
        for kind in kinds:
            print('  rounds %-30s %s' % (kind[2] + kind[0], ' '.join(
                '%.2f/%.1f' % t[:2] + ('/%.3f' % t[2] if t[2] is not None else '') for t in times[kind])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--dataset', default=os.path.join(ROOT, '..', 'shared', 'datasets', 'railway_full'))
    parser.add_argument('--only', choices=('quality', 'speed'))
    parser.add_argument('--models', default='facebook/dinov2-small,timm/resnet18.a1_in1k')
    parser.add_argument('--sizes', default='dinov2=70,84,112;resnet=64x96,88,96')
    parser.add_argument('--jobs', type=int, default=15)
    parser.add_argument('--export', default=os.path.join(ROOT, 'build-py3', 'mirelkast-export'))
    parser.add_argument('--before', metavar='PROGRAM',
                        help='another mirelkast-export (an earlier build) timed in the same rounds')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--seeds', default='1', help='the seeds of the planted errors, e.g. 1-10 or 1,3')
    parser.add_argument('--speed-audits', default='facebook/dinov2-small@70,timm/resnet18.a1_in1k@64x96',
                        help='the audits timed beside the export alone, MODEL@SIZE each')
    args = parser.parse_args()
    if args.only != 'speed':
        quality(args)
    if args.only != 'quality':
        speed(args)


if __name__ == '__main__':
    main()
