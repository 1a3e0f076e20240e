"""Experiment: how small an input the audit's models can take and still find
what the audit looks for, and whether the suspicion's weights can make up
for a smaller input.

The crops and planted errors are those of bench/audit_bench.py (--only
quality). Each input below is embedded once for the dataset's crops and the
near-copies of every seed (cached in --cache, so the scoring can be re-run
alone), then judged per seed:
  mislabels  the share of planted mislabels among the flagged top 5%
  copies     the share of near-copies in their twin's group, at each
             threshold of --thresholds, with the crops the groups hold
and the CPU milliseconds a crop of the embedding: each of --jobs processes
at once embeds its share in full batches of 8 (no blanks: the figures
compare inputs with each other, not with the export's own).

Inputs, FAMILY:SHAPE:
  dinov2:70        the crop squeezed to 70 x 70 (a grid of 5 x 5 patches)
  dinov2:4x5       a grid of 4 x 5 patches, its longer side along the
                   crop's longer side (70 x 56 for a wide crop, 56 x 70 for
                   a tall one)
  dinov2:4x5r      always 4 rows of 5: a tall crop turned a quarter first
  resnet:80        squeezed to 80 x 80
  resnet:64x96     64 x 96 pixels, the longer side along the crop's longer

Scores, --scores NAME=VOTERS/TEMPERATURE/WEIGHT[/c]: the suspicion of
audit_find with VOTERS neighbours at TEMPERATURE, the centroid margin given
WEIGHT against the neighbours' disagreement (audit_find's own: 0.5), the
neighbours found on the centred embeddings (c, audit_find's own) or not.
--tune SEEDS tries every score of --grid and ranks them on those seeds
alone, showing the best beside their figures on the other seeds, held out:
a score chosen on the draws it is judged on proves nothing.

    .venv/py3/bin/python bench/audit_inputs.py --inputs dinov2:70,dinov2:4x5 --seeds 1-20
    .venv/py3/bin/python bench/audit_inputs.py --inputs resnet:88 --seeds 1-30 --tune 1-10

It prints numbers and judges none.
"""
from __future__ import print_function

import argparse
import hashlib
import math
import multiprocessing
import os
import sys
import time

os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
import cv2  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, 'cli'))
import audit_bench  # noqa: E402
from mirelkast_export import audit, audit_find, audit_model  # noqa: E402

REPOS = {'dinov2': 'facebook/dinov2-small', 'resnet': 'timm/resnet18.a1_in1k'}
BATCH = 8


def shape_of(spec, width, height):
    """(width, height, turned) of the input a crop of width x height gets."""
    family, shape = spec.split(':')
    patch = 14 if family == 'dinov2' else 1
    turned = shape.endswith('r')
    shape = shape.rstrip('r')
    if 'x' not in shape:
        side = int(shape)
        return side, side, False
    short, long_ = [int(s) * patch for s in shape.split('x')]
    if turned:
        return long_, short, height > width
    return (long_, short, False) if width >= height else (short, long_, False)


def prepare(images, width, height, turned):
    """audit_model.prepare at width x height (the same interpolation rule,
    colour order and normalisation), each crop first turned a quarter when
    `turned`."""
    batch = np.empty((len(images), height, width, 3), np.float32)
    for i, image in enumerate(images):
        if image.ndim == 2:
            image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
        if turned:
            image = cv2.rotate(image, cv2.ROTATE_90_CLOCKWISE)
        shrinking = image.shape[0] >= height and image.shape[1] >= width
        batch[i] = cv2.resize(image, (width, height),
                              interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_CUBIC)[:, :, ::-1]
    batch *= np.float32(1.0 / 255)
    batch -= audit_model.MEAN
    batch /= audit_model.STD
    return np.ascontiguousarray(batch.transpose(0, 3, 1, 2))


class GridDinov2(audit_model.Dinov2):
    """The DINOv2 network on a grid of rows x columns patches: the model's
    own arithmetic, its position table resampled to the grid (rows and
    columns each by torch's bicubic rule)."""

    def on_grid(self, rows, columns):
        key = (rows, columns)
        tables = self.__dict__.setdefault('_tables', {})
        if key not in tables:
            table = self._source
            dim = table.shape[-1]
            side = int(round((table.shape[1] - 1) ** 0.5))
            patches = table[0, 1:].reshape(side, side, dim).astype(np.float64)
            patches = np.dot(audit_model._cubic_matrix(side, rows), patches.reshape(side, side * dim))
            patches = np.matmul(audit_model._cubic_matrix(side, columns), patches.reshape(rows, side, dim))
            tables[key] = np.concatenate([table[:, :1], patches.reshape(1, rows * columns, dim).astype(np.float32)], 1)
        return tables[key]

    def __call__(self, batch):
        n, _, height, width = batch.shape
        p, dim = self.patch, self.dim
        gh, gw = height // p, width // p
        patches = batch.reshape(n, 3, gh, p, gw, p).transpose(0, 2, 4, 1, 3, 5).reshape(n * gh * gw, 3 * p * p)
        x = np.concatenate([np.broadcast_to(self.cls, (n, 1, dim)),
                            (np.matmul(patches, self.patch_weight) + self.patch_bias).reshape(n, gh * gw, dim)], 1)
        x += self.on_grid(gh, gw)
        tokens = x.shape[1]
        x = x.reshape(n * tokens, dim)
        heads, width_ = self.heads, dim // self.heads
        ln, linear = audit_model._layer_norm, audit_model._linear
        for number, layer in enumerate(self.layers):
            last = number == len(self.layers) - 1
            h = ln(x, layer['norm1'][0], layer['norm1'][1], self.eps)
            qkv = linear(h, layer['qkv'], layer['qkv_bias'])
            qkv = qkv.reshape(n, tokens, 3, heads, width_).transpose(2, 0, 3, 1, 4)
            q, k, v = qkv[0][:, :, :1] if last else qkv[0], qkv[1], qkv[2]
            scores = np.matmul(q, k.transpose(0, 1, 3, 2))
            scores -= scores.max(-1, keepdims=True)
            np.exp(scores, out=scores)
            scores /= scores.sum(-1, keepdims=True)
            rows = 1 if last else tokens
            context = np.matmul(scores, v).transpose(0, 2, 1, 3).reshape(n * rows, dim)
            if last:
                x = x.reshape(n, tokens, dim)[:, 0]
            h = linear(context, layer['out'], layer['out_bias'])
            h *= layer['scale1']
            x = x + h
            h = ln(x, layer['norm2'][0], layer['norm2'][1], self.eps)
            h = linear(audit_model._gelu(linear(h, layer['fc1'], layer['fc1_bias'])), layer['fc2'], layer['fc2_bias'])
            h *= layer['scale2']
            x += h
        return ln(x, self.norm[0], self.norm[1], self.eps).astype(np.float32)


def load(spec):
    family = spec.split(':')[0]
    folder = audit.model_folder(REPOS[family])
    model = audit_model.load(folder, 70 if family == 'dinov2' else 96)
    if family == 'dinov2':
        tensors = audit_model.read_safetensors(os.path.join(folder, audit_model.WEIGHTS_FILE))
        model.__class__ = GridDinov2
        model._source = tensors['embeddings.position_embeddings']
    return model


_model = None


def _embed_share(job):
    """(indices, vectors, CPU seconds) of a process's share, in full
    batches of one input shape each."""
    global _model
    spec, indexed = job
    if _model is None or _model[0] != spec:
        _model = (spec, load(spec))
    model = _model[1]
    start = time.process_time()
    by_shape = {}
    for i, image in indexed:
        by_shape.setdefault(shape_of(spec, image.shape[1], image.shape[0]), []).append((i, image))
    order, vectors = [], []
    for shape, members in sorted(by_shape.items()):
        for first in range(0, len(members), BATCH):
            part = members[first:first + BATCH]
            out = model(prepare([image for _, image in part], *shape))
            vectors.append(out / np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12))
            order += [i for i, _ in part]
    return order, np.concatenate(vectors), time.process_time() - start


def embed(spec, images, jobs):
    share = -(-len(images) // jobs)
    indexed = list(enumerate(images))
    with multiprocessing.get_context('fork').Pool(jobs) as pool:
        results = pool.map(_embed_share, [(spec, indexed[i:i + share]) for i in range(0, len(images), share)])
    dim = results[0][1].shape[1]
    vectors = np.empty((len(images), dim), np.float32)
    for order, part, _ in results:
        vectors[order] = part
    return vectors, 1000.0 * sum(t for _, _, t in results) / len(images)


def embedded(spec, crops, seeds, args):
    """(base vectors, {seed: copies' vectors}, CPU-ms a crop), from the
    cache when it has them."""
    tag = hashlib.sha256(('%s %s %d' % (spec, args.dataset, audit_bench.COPIES)).encode()).hexdigest()[:12]
    path = os.path.join(args.cache, '%s-%s.npz' % (spec.replace(':', '-'), tag))
    have = dict(np.load(path)) if os.path.exists(path) else {}
    wanted = [s for s in seeds if 'seed%d' % s not in have]
    if 'base' not in have or wanted:
        images, owners = [], []
        if 'base' not in have:
            images += [image for _, image in crops]
            owners += ['base'] * len(crops)
        for seed in wanted:
            _, planted_images, _, _ = audit_bench.planted(crops, seed)
            images += planted_images[len(crops):]
            owners += ['seed%d' % seed] * (len(planted_images) - len(crops))
        vectors, ms = embed(spec, images, args.jobs)
        owners = np.array(owners)
        for owner in sorted(set(owners)):
            have[owner] = vectors[owners == owner]
        if 'base' in set(owners) or 'ms' not in have:
            have['ms'] = np.array(ms)
        os.makedirs(args.cache, exist_ok=True)
        np.savez(path + '.part.npz', **have)
        os.replace(path + '.part.npz', path)
    return have['base'], have, float(have['ms'])


class Parts(object):
    """The suspicion's two parts for one draw, as audit_find computes them:
    the centroid margin's (computed with no neighbours) and the
    neighbours' disagreement for each (voters, temperature, centred)."""

    def __init__(self, vectors, labels):
        self.vectors, self.labels, self.known = vectors, labels, {}
        self.centroid = 2 * self._suspicion(0, 1.0, True)

    def _suspicion(self, voters, temperature, centred):
        kept = audit_find.VOTERS, audit_find.TEMPERATURE, audit_find._centred
        try:
            audit_find.VOTERS, audit_find.TEMPERATURE = voters, temperature
            if not centred:
                audit_find._centred = lambda v: v
            return audit_find.suspicion(self.vectors, self.labels)[0]
        finally:
            audit_find.VOTERS, audit_find.TEMPERATURE, audit_find._centred = kept

    def score(self, voters, temperature, weight, centred):
        key = (voters, temperature, centred)
        if key not in self.known:
            self.known[key] = 2 * self._suspicion(voters, temperature, centred) - self.centroid
        return (1 - weight) * self.known[key] + weight * self.centroid


def judge(spec, crops, seeds, args, score_specs, thresholds):
    base, have, ms = embedded(spec, crops, seeds, args)
    rows = {}  # (score name) -> [caught per seed]; ('copies', t) -> [(together, grouped)]
    for seed in seeds:
        labels, images, wrong, twins = audit_bench.planted(crops, seed)
        vectors = np.concatenate([base, have['seed%d' % seed]])
        comparable = [i for i, image in enumerate(images) if min(image.shape[:2]) >= audit_find.MIN_SIDE]
        chosen = np.ascontiguousarray(vectors[comparable])
        chosen_labels = [labels[i] for i in comparable]
        flagged_count = int(math.ceil(audit_bench.TOP * len(comparable) - 1e-9))
        parts = Parts(chosen, chosen_labels)
        for name, (voters, temperature, weight, centred) in score_specs:
            score = parts.score(voters, temperature, weight, centred)
            flagged = set(comparable[j] for j in np.argsort(-score, kind='stable')[:flagged_count])
            rows.setdefault(name, []).append(100.0 * sum(1 for i in wrong if i in flagged) / len(wrong))
        for threshold in thresholds:
            _, _, groups = audit_find.neighbours(chosen, threshold, k=1)
            group_of = dict((comparable[i], g) for g, members in enumerate(groups) for i in members)
            together = sum(1 for a, b, _ in twins if a in group_of and group_of[a] == group_of.get(b))
            rows.setdefault(('copies', threshold), []).append(
                (100.0 * together / len(twins), sum(len(g) for g in groups)))
    return rows, ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--dataset', default=os.path.join(ROOT, '..', 'shared', 'datasets', 'railway_full'))
    parser.add_argument('--inputs', default='dinov2:70,dinov2:56,dinov2:4x5,resnet:96,resnet:80,resnet:72')
    parser.add_argument('--seeds', default='1-20')
    parser.add_argument('--scores', default='own=30/0.05/0.5/c')
    parser.add_argument('--thresholds', default='0.75,0.8,0.85,0.9')
    parser.add_argument('--jobs', type=int, default=15)
    parser.add_argument('--cache', default=os.path.join(ROOT, 'build-py3', 'audit-inputs-cache'))
    parser.add_argument('--per-seed', action='store_true', help='print each draw\'s figures too')
    parser.add_argument('--tune', metavar='SEEDS',
                        help='also try every score of --grid, ranked on these seeds alone (the fewest draws '
                             'under 80%%, then the highest least, then mean); the rest of --seeds held out')
    parser.add_argument('--top', type=int, default=6, help='the best scores of --tune shown')
    parser.add_argument('--grid', default='30,20,10,50/0.05,0.02,0.03,0.1,1/0.5,0.3,0.4,0.6,0.7/c,-')
    args = parser.parse_args()
    seeds = audit_bench._seeds(args.seeds)
    score_specs = []
    for part in args.scores.split(','):
        name, _, text = part.partition('=')
        fields = text.split('/')
        score_specs.append((name, (int(fields[0]), float(fields[1]), float(fields[2]),
                                   len(fields) > 3 and fields[3] == 'c')))
    if args.tune:
        tune = set(audit_bench._seeds(args.tune))
        voters, temperatures, weights, centring = [part.split(',') for part in args.grid.split('/')]
        for v in voters:
            for t in temperatures:
                for w in weights:
                    for c in centring:
                        score_specs.append(('%s/%s/%s/%s' % (v, t, w, c), (int(v), float(t), float(w), c == 'c')))
    thresholds = [float(t) for t in args.thresholds.split(',')]
    crops = audit_bench.dataset_crops(args.dataset)
    print('%s: %d crops; seeds %s; %d mislabels and %d near-copies a draw; load average %.1f' % (
        args.dataset, len(crops), args.seeds,
        int(round(0.05 * sum(1 for _, c in crops if min(c.shape[:2]) >= audit_find.MIN_SIDE))),
        audit_bench.COPIES, os.getloadavg()[0]))
    for spec in args.inputs.split(','):
        rows, ms = judge(spec, crops, seeds, args, score_specs, thresholds)
        print('%-13s %5.1f CPU-ms a crop' % (spec, ms))
        if args.tune:
            def figures(found):
                return '%5.1f%% mean, %5.1f%% least, %2d under 80%%' % (
                    np.mean(found), min(found), sum(1 for f in found if f < 80 - 1e-9))

            def split(name):
                return ([f for s, f in zip(seeds, rows[name]) if s in tune],
                        [f for s, f in zip(seeds, rows[name]) if s not in tune])
            ranked = sorted(score_specs[1:], key=lambda entry: (
                sum(1 for f in split(entry[0])[0] if f < 80 - 1e-9), -min(split(entry[0])[0]),
                -np.mean(split(entry[0])[0])))
            print('  score (voters/temperature/weight/centred)   on seeds %s        |  held out' % args.tune)
            for name, _ in score_specs[:1] + ranked[:args.top]:
                tuned, held = split(name)
                print('  %-24s %s  |  %s' % (name, figures(tuned), figures(held)))
            score_specs_shown = score_specs[:1]
        else:
            score_specs_shown = score_specs
        for name, _ in score_specs_shown:
            found = rows[name]
            print('  mislabels %-22s mean %5.1f%%, least %5.1f%%, under 80%% in %2d of %d%s' % (
                name, np.mean(found), min(found), sum(1 for f in found if f < 80 - 1e-9), len(found),
                ('  [%s]' % ' '.join('%.0f' % f for f in found)) if args.per_seed else ''))
        for threshold in thresholds:
            together = [t for t, _ in rows[('copies', threshold)]]
            grouped = [g for _, g in rows[('copies', threshold)]]
            print('  copies at %.2f             mean %5.1f%%, least %5.1f%%, under 95%% in %2d; crops in groups '
                  '%d to %d' % (threshold, np.mean(together), min(together),
                                sum(1 for t in together if t < 95 - 1e-9), min(grouped), max(grouped)))
        sys.stdout.flush()


if __name__ == '__main__':
    main()
