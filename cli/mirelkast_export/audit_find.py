"""The audit's findings from the crops' embeddings: near-duplicate groups,
suspected mislabels, crops too small to judge.

Neighbours are found by blocked matrix products: a block of rows against
every crop at a time, so memory grows with the block times the crops,
never with all pairs. From each block come the pairs at or above the
threshold (joined into groups, connected components) and each crop's
nearest neighbours.

A crop's suspicion combines two signs that its label is wrong, each in
[0, 1]:
  disagreement  the share of its VOTERS nearest neighbours that carry
                another label, each weighted by exp((s - s1) / TEMPERATURE),
                s its similarity and s1 the nearest one's, so that the
                closest few count most; these neighbours are found with the
                embeddings centred on their mean (what all crops share taken
                out, the similarities spread wider)
  centroids     how much nearer it lies to another label's centroid than to
                its own (its own taken without it), (margin + 1) / 2
and is their mean. The label suggested is the one its neighbours vote for
most among the others (else the nearest other centroid's). The weights were
chosen on planted errors (docs/audit.md): over twenty draws the share found
in the top 5% rose from 82 to 86% for DINOv2 and never fell under 80%.
"""

import numpy as np

# Under this many pixels on a side a crop is listed, not compared: every
# model puts such crops near each other, whatever they show.
MIN_SIDE = 32
NEIGHBOURS = 20
BLOCK = 512
# The most memory the blocks searched at once may hold (threads_for).
SEARCH_MEMORY = 1 << 30
# The suspicion's neighbours and the temperature of their weights.
VOTERS = 30
TEMPERATURE = 0.05


def _join(root, a, b):
    """Joins the pairs (a[i], b[i]) in `root`, each crop's smallest
    connected index (kept compressed: root[root] == root), in whole-array
    steps: each pair hooks the larger of its two roots onto the smaller,
    then every root is followed to its end, until no pair spans two."""
    while len(a):
        ra, rb = root[a], root[b]
        apart = ra != rb
        if not apart.any():
            return root
        a, b, ra, rb = a[apart], b[apart], ra[apart], rb[apart]
        np.minimum.at(root, np.maximum(ra, rb), np.minimum(ra, rb))
        while True:
            followed = root[root]
            if (followed == root).all():
                break
            root = followed
    return root


class Stopped(Exception):
    """The export was told to stop while the audit ran."""


class Search(object):
    """The neighbours of L2-normalised vectors (see neighbours), begun
    here: each block of rows is a task of its own, handed to `pool` (an
    executor: numpy lets go of the interpreter's lock in the products, the
    partitions and the comparisons, so blocks run on as many cores as it
    has threads) or run at result(). A block's rows are those of the
    single-threaded search, in a product of the same shape, so its
    similarities are the same bit for bit whichever thread computes it."""

    def __init__(self, vectors, threshold, k=NEIGHBOURS, block=BLOCK, stopping=None, pool=None):
        self.vectors, self.threshold, self.stopping = vectors, threshold, stopping
        self.k = max(0, min(k, len(vectors) - 1))
        self.starts = range(0, len(vectors), block)
        self.block = block
        self.parts = [pool.submit(self._part, start) for start in self.starts] if pool is not None else None

    def _part(self, start):
        """(indices, similarities, pairs (a, b) with a < b) of a block."""
        if self.stopping is not None and self.stopping():
            raise Stopped()
        vectors, k = self.vectors, self.k
        rows = vectors[start:start + self.block]
        scores = np.dot(rows, vectors.T)
        own = np.arange(len(rows))
        scores[own, start + own] = -np.inf
        indices = similarities = pairs = None
        if k:
            nearest = np.argpartition(scores, -k, axis=1)[:, -k:]
            values = np.take_along_axis(scores, nearest, axis=1)
            order = np.argsort(-values, axis=1, kind='stable')
            indices = np.take_along_axis(nearest, order, axis=1)
            similarities = np.take_along_axis(values, order, axis=1)
        if self.threshold is not None:
            # A row's pairs are among its k nearest unless the k-th is at the
            # threshold too: only such a row is compared with every other
            # (the pairs' order is not the same, the groups are).
            wide = similarities[:, -1] >= self.threshold if k else np.ones(len(rows), bool)
            a, nearest = np.nonzero((similarities >= self.threshold) & ~wide[:, None]) if k else ([], [])
            b = indices[a, nearest] if k else np.zeros(0, np.int64)
            wide = np.flatnonzero(wide)
            wide_a, b_wide = np.nonzero(scores[wide] >= self.threshold)
            a = np.concatenate([a, wide[wide_a]]).astype(np.int64) + start
            b = np.concatenate([b, b_wide]).astype(np.int64)
            # Each pair once, from the earlier crop of the two.
            earlier = a < b
            pairs = a[earlier], b[earlier]
        return indices, similarities, pairs

    def cancel(self):
        """Its blocks not begun are left undone."""
        for part in self.parts or []:
            part.cancel()

    def result(self):
        """(indices (n, k), similarities (n, k), groups) as neighbours
        gives them; raises Stopped."""
        n, k = len(self.vectors), self.k
        indices = np.zeros((n, k), np.int64)
        similarities = np.zeros((n, k), np.float32)
        root = np.arange(n)
        try:
            for number, start in enumerate(self.starts):
                part = self.parts[number].result() if self.parts is not None else self._part(start)
                block_indices, block_similarities, pairs = part
                if k:
                    indices[start:start + len(block_indices)] = block_indices
                    similarities[start:start + len(block_indices)] = block_similarities
                if pairs is not None:
                    root = _join(root, *pairs)
        finally:
            self.cancel()
        if self.threshold is None:
            return indices, similarities, []
        # Groups in the order of their smallest index, each in index order.
        order = np.argsort(root, kind='stable')
        cuts = np.flatnonzero(np.diff(root[order])) + 1
        groups = [members.tolist() for members in np.split(order, cuts) if len(members) > 1]
        return indices, similarities, groups


def neighbours(vectors, threshold, k=NEIGHBOURS, block=BLOCK, stopping=None, pool=None):
    """(indices (n, k), similarities (n, k), groups) of L2-normalised
    vectors: each one's k nearest others, nearest first, and the lists of
    indices joined by similarities at or above `threshold` (two or more;
    none asked when it is None).
    `stopping`, when given, is asked before each block; once it is true
    the search raises Stopped (at 100,000 crops it takes minutes). `pool`
    as Search takes it."""
    return Search(vectors, threshold, k, block, stopping, pool).result()


def threads_for(n, threads, searches=1, block=BLOCK, memory=SEARCH_MEMORY):
    """The threads that `searches` searches of `n` vectors at once run on:
    at most `threads`, one a block, and no more blocks at once than
    `memory` holds (a block's similarities, float32, and the indices of
    their partition, int64: 120 MB a block at 20,000 crops)."""
    blocks = -(-n // block)
    return max(1, min(threads, searches * blocks, memory // max(1, block * n * 12)))


def _centred(vectors):
    """The vectors less their mean, L2-normalised again."""
    centred = vectors - vectors.mean(0)
    centred /= np.maximum(np.linalg.norm(centred, axis=1, keepdims=True), 1e-12)
    return centred.astype(np.float32)


def voters(vectors, stopping=None, pool=None):
    """The Search of the suspicion's neighbours."""
    return Search(_centred(vectors), None, k=VOTERS, stopping=stopping, pool=pool)


def suspicion(vectors, labels, stopping=None, search=None):
    """(score, suggested label) of each crop, as the module's docstring
    says; labels is a list of strings; `stopping` as neighbours takes it;
    `search`, the voters(vectors) begun already, if any."""
    n = len(vectors)
    indices, similarities, _ = (search or voters(vectors, stopping)).result()
    names = sorted(set(labels))
    code = dict((name, c) for c, name in enumerate(names))
    y = np.array([code[label] for label in labels], np.int64)
    k = indices.shape[1]
    if k:
        weights = np.exp((similarities.astype(np.float64) - similarities[:, :1]) / TEMPERATURE)
        other = y[indices] != y[:, None]
        disagreement = (weights * other).sum(1) / weights.sum(1)
    else:
        weights, disagreement = np.zeros((n, 0)), np.zeros(n)
    # Each crop's votes per label: a weighted count of (crop, label) cells.
    cells = (np.arange(n)[:, None] * len(names) + y[indices]).ravel()
    votes = np.bincount(cells, weights.ravel(), minlength=n * len(names)).reshape(n, len(names))
    # Centroids: sums per label (labels in order, each a run of rows); a
    # crop's own without it.
    order = np.argsort(y, kind='stable')
    counts = np.bincount(y, minlength=len(names))
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    sums = np.add.reduceat(vectors[order].astype(np.float64), starts, axis=0)
    centroids = sums / np.maximum(np.linalg.norm(sums, axis=1, keepdims=True), 1e-12)
    to_centroids = np.dot(vectors, centroids.T.astype(np.float32))
    own_sum = sums[y] - vectors
    own_norm = np.linalg.norm(own_sum, axis=1)
    own = np.where(counts[y] > 1, (own_sum * vectors).sum(1) / np.maximum(own_norm, 1e-12), 0.0)
    to_centroids[np.arange(n), y] = -np.inf
    margin = to_centroids.max(1) - own if len(names) > 1 else np.full(n, -1.0)
    score = (disagreement + np.clip((margin + 1) / 2, 0, 1)) / 2
    votes[np.arange(n), y] = -1
    by_votes = votes.argmax(1)
    suggested_code = np.where(votes.max(1) > 0, by_votes, to_centroids.argmax(1))
    suggested = [names[c] if len(names) > 1 else '' for c in suggested_code]
    return score.astype(np.float64), suggested
