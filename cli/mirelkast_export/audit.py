"""The audit of an export's crops with a pretrained image model (--audit):
near-duplicates (within and across splits), likely mislabels, crops too
small to judge; written to OUT/audit.csv and OUT/audit.json.

    python -m mirelkast_export.audit OUT [--audit-model NAME|DIR] [--audit-threshold T]
        [--audit-top F] [--jobs N]

audits an existing export, decoding its crops (only those the store of
embeddings in OUT does not hold yet). With mirelkast-export --audit each
crop is embedded instead in the worker that cut it, from its pixels in
memory (audit_hook), and the audit runs once the export is done.

Python 3 only: the 2.7 build refuses --audit before anything is done.
"""
import argparse
import collections
import csv
import io
import json
import math
import os
import sys

from mirelkast_export.options import number_type

PROGRAM = 'mirelkast-export'
DEFAULT_MODEL = 'facebook/dinov2-small'
FAST_MODEL = 'timm/resnet18.a1_in1k'
# Pairs at or above this cosine similarity are near-duplicates, per family
# (docs/audit.md: measured on the full railway set with planted copies).
DEFAULT_THRESHOLD = {'dinov2': 0.80, 'resnet': 0.81}
DEFAULT_TOP = 0.05
# Crops embedded at once by a process: a batch reads the model's weights
# (more than the processor's caches hold) once, not once a crop.
BATCH = 8
# The most crops a process of the audit decodes and embeds in one task.
CHUNK = 256
CSV_NAME = 'audit.csv'
JSON_NAME = 'audit.json'
CSV_COLUMNS = ['kind', 'crop', 'label', 'score', 'suggested_label', 'group', 'split']
CROP_EXTENSIONS = ('.jpg', '.jpeg', '.png', '.webp')
# The memory a model takes, with a margin, measured at the peak of an export
# of 1,817 crops on 15 workers, where no kept copy of the model could be
# made (the most). OpenCV's dnn keeps the weights it was given and its own
# packed copy of them, in memory of the process's own: loaded once in the
# program before the workers are forked, they are one copy for all
# (MODEL_MEMORY: the program peaks at 330 MB with dinov2-small, 200 MB with
# resnet18, against 50 MB without a model), and a forked worker's own pages
# are what its batches write (44 to 48 MB, 16 to 22 MB); a worker started as
# a program of its own (Windows) loads its own copy (230 to 275 MB, 110 to
# 180 MB; 150 and 78 MB from a kept copy, whose data file is shared).
MODEL_MEMORY = {'dinov2': 320 << 20, 'resnet': 180 << 20}
WORKER_MEMORY = {'dinov2': (60 << 20, 300 << 20), 'resnet': (30 << 20, 200 << 20)}

# What the options hand the workers: the model's folder, its hub name (or
# the folder as given), the input size, the output root.
Spec = collections.namedtuple('Spec', 'folder name size out_dir')


class AuditError(Exception):
    """What stops the audit, said in one line that names the fix."""


def _say(line):
    sys.stderr.write(line + '\n')
    sys.stderr.flush()


def model_folder(name, say=_say):
    """The folder holding config.json and model.safetensors of the model
    `name`: a folder given as it is, else the Hugging Face hub's copy,
    downloaded into the hub's cache (HF_HUB_* and HF_HOME honoured) unless
    it is there; what is downloaded is said first, with its size and
    source."""
    from mirelkast_export import audit_model
    if os.path.isdir(name):
        missing = [f for f in (audit_model.CONFIG_FILE, audit_model.WEIGHTS_FILE)
                   if not os.path.isfile(os.path.join(name, f))]
        if missing:
            raise AuditError('--audit-model %s: the folder lacks %s (a model folder holds config.json and '
                             'model.safetensors, as the Hugging Face hub has them)' % (name, ' and '.join(missing)))
        return name
    cached = _in_hub_cache(name)
    if cached:
        return cached
    try:
        import huggingface_hub
        from huggingface_hub import constants, hf_hub_download, try_to_load_from_cache
    except ImportError:
        raise AuditError('--audit needs huggingface_hub to fetch %s: pip install "mirelkast[audit]", or give '
                         '--audit-model DIR, a folder with config.json and model.safetensors' % name)
    folder = None
    try:
        for file_name in (audit_model.CONFIG_FILE, audit_model.WEIGHTS_FILE):
            cached = try_to_load_from_cache(name, file_name)
            if not isinstance(cached, str):
                url = huggingface_hub.hf_hub_url(name, file_name)
                size = huggingface_hub.get_hf_file_metadata(url).size
                say('%s: audit: downloading %s/%s (%.1f MB) from %s into %s' % (
                    PROGRAM, name, file_name, (size or 0) / 1e6, constants.ENDPOINT, constants.HF_HUB_CACHE))
            folder = os.path.dirname(hf_hub_download(name, file_name))
    except Exception as problem:  # the hub's errors are many kinds: each said in one line
        status = getattr(getattr(problem, 'response', None), 'status_code', None)
        why = ('not on the hub (HTTP %d)' % status if status in (401, 403, 404)
               else '%s: %s' % (type(problem).__name__, str(problem).splitlines()[0] if str(problem) else ''))
        raise AuditError('--audit: model %s could not be fetched: %s; name another (--audit-model %s for the '
                         'fast one) or a folder with config.json and model.safetensors' % (name, why, FAST_MODEL))
    return folder


def _in_hub_cache(name):
    """The snapshot folder of the hub's cache holding both files of the
    model `name` at its main revision, or None. Read from the cache's own
    layout (refs/main names the snapshot), without the hub's client: its
    import alone takes a sixth of a second, more than a small export's
    audit spends finding."""
    try:
        from huggingface_hub import constants  # settings only: no network code is imported
    except ImportError:
        return None
    from mirelkast_export import audit_model
    repo = os.path.join(constants.HF_HUB_CACHE, 'models--' + name.replace('/', '--'))
    try:
        with open(os.path.join(repo, 'refs', 'main')) as stream:
            revision = stream.read().strip()
    except EnvironmentError:
        return None
    folder = os.path.join(repo, 'snapshots', revision)
    if revision and all(os.path.isfile(os.path.join(folder, f))
                        for f in (audit_model.CONFIG_FILE, audit_model.WEIGHTS_FILE)):
        return folder
    return None


def _family(folder):
    from mirelkast_export import audit_model
    with open(os.path.join(folder, audit_model.CONFIG_FILE)) as stream:
        try:
            return audit_model.family_of(json.load(stream)).family
        except ValueError as problem:
            raise AuditError('--audit-model: %s' % problem)


def family_of_spec(spec):
    return _family(spec.folder)


def model_of(spec, dim):
    """The store's key for embeddings of this model and input size (88, or
    "64x96" by aspect): embeddings of another input are another store's."""
    from mirelkast_export import audit_model
    return {'name': spec.name, 'size': audit_model.size_text(spec.size), 'dim': dim}


class Batches(object):
    """The crops a process embeds, BATCH at a time, in the order they come,
    one batch for each input shape (by aspect: wide and tall crops); the
    last of each may be short. A crop's embedding is the same whatever
    crops share its batch, its place there and the batch's size (see
    audit_model), so whichever process embeds it, --jobs N and --resume
    give the same vectors, bit for bit."""

    def __init__(self, model):
        self.model = model
        # {shape: [(key, width, height, the model's input)]}: a crop waits
        # as the small array the model takes, not as its pixels (often a
        # view of its whole picture, which would stay in memory with it).
        self.waiting = {}

    def add(self, key, width, height, image):
        """Returns the crops embedded now (a batch is full), as
        [(key, width, height, vector)]."""
        from mirelkast_export import audit_model
        prepared = audit_model.prepare([image], self.model.size)[0]
        batch = self.waiting.setdefault(prepared.shape, [])
        batch.append((key, width, height, prepared))
        return self._embedded(self.waiting.pop(prepared.shape)) if len(batch) == BATCH else []

    def rest(self):
        """Every crop still waiting, embedded."""
        waiting, self.waiting = self.waiting, {}
        return [entry for shape in sorted(waiting) for entry in self._embedded(waiting[shape])]

    def _embedded(self, batch):
        from mirelkast_export import audit_model
        import numpy as np
        vectors = audit_model.unit(self.model(np.stack([entry[3] for entry in batch])))
        return [entry[:3] + (vector,) for entry, vector in zip(batch, vectors)]


def judged(width, height):
    """Whether a crop is compared; one too small to judge is kept with a
    vector of zeros."""
    from mirelkast_export import audit_find
    return min(width, height) >= audit_find.MIN_SIDE


class Embedder(object):
    """A process's model: embeds the crops it is handed, in Batches, into
    its piece."""

    def __init__(self, spec):
        from mirelkast_export import audit_store
        self.model = process_model(spec)
        self.piece = audit_store.Piece(spec.out_dir, model_of(spec, self.model.dim))
        self.batches = Batches(self.model)

    def add(self, path, image):
        """Never fails the crop: one that could not be embedded here is
        decoded and embedded by the audit afterwards."""
        import numpy as np
        try:
            height, width = image.shape[:2]
            key = self.piece.key_of_file(path)
            if not judged(width, height):
                self.piece.add(key, width, height, np.zeros(self.model.dim, np.float32))
                return
            for entry in self.batches.add(key, width, height, image):
                self.piece.add(*entry)
        except Exception:
            pass

    def finish(self):
        """Embeds the crops still waiting."""
        try:
            for entry in self.batches.rest():
                self.piece.add(*entry)
        except Exception:
            pass


def embedded_keys(spec, names=None):
    """The keys of the crops whose embeddings OUT holds (the store and the
    workers' pieces) for the model and size of `spec`; `names` as
    audit_store.load takes it."""
    from mirelkast_export import audit_model, audit_store
    return set(audit_store.load(spec.out_dir, model_of(spec, audit_model.dimension(spec.folder)), names))


def audit_jobs(jobs, family, forked):
    """The workers that memory allows for `jobs`, each with the model: at
    most what the system has available over WORKER_MEMORY, once the
    program's own model is taken out when the workers are forked from it
    (Linux; elsewhere `jobs`)."""
    try:
        with open('/proc/meminfo') as stream:
            fields = dict(line.split(':', 1) for line in stream)
        available = int(fields['MemAvailable'].split()[0]) * 1024
    except (EnvironmentError, KeyError, ValueError):
        return jobs
    if forked:
        available -= MODEL_MEMORY[family]
    return max(1, min(jobs, available // WORKER_MEMORY[family][0 if forked else 1]))


def ready(args, out_dir, say=_say):
    """The Spec of the command line's audit, its model fetched; raises
    AuditError."""
    from mirelkast_export import audit_model
    try:
        audit_model.check_runtime()
    except ValueError as problem:
        raise AuditError('--audit: %s' % problem)
    folder = model_folder(args.audit_model, say)
    family = _family(folder)
    size = args.audit_size or audit_model.DEFAULT_SIZE[family]
    if family == 'dinov2' and not isinstance(size, int):
        raise AuditError('--audit-size %s: %s takes a square input; give one side, a multiple of its '
                         'patch, such as 70' % (audit_model.size_text(size), args.audit_model))
    with open(os.path.join(folder, audit_model.CONFIG_FILE)) as stream:
        patch = json.load(stream).get('patch_size') if family == 'dinov2' else None
    if patch and size % patch:
        raise AuditError('--audit-size %d: %s cuts its input in %d-pixel patches; give a multiple of %d, such as '
                         '%d' % (size, args.audit_model, patch, patch, max(patch, size // patch * patch)))
    return Spec(os.path.abspath(folder), args.audit_model, size, out_dir)


# Crops ----------------------------------------------------------------------

Crop = collections.namedtuple('Crop', 'path label split')


def crops_in(out_dir):
    """Every crop of the output root: OUT/<label>/<crop>, or
    OUT/<split>/<label>/<crop> in a split's folder (one holding folders
    only). Paths relative to OUT with '/'; hidden names passed over."""
    found = []

    # Each entry's kind from the folder's own listing (os.scandir), with no
    # stat of each of the export's thousands of crops.
    def entries(folder):
        try:
            return sorted((e.name, e.is_dir(), e.is_file()) for e in os.scandir(folder)
                          if not e.name.startswith('.'))
        except EnvironmentError:
            return []

    def crop_files(folder):
        return [n for n, _, is_file in entries(folder)
                if is_file and os.path.splitext(n)[1].lower() in CROP_EXTENSIONS]

    for top, is_dir, _ in entries(out_dir):
        if not is_dir:
            continue
        path = os.path.join(out_dir, top)
        inner = entries(path)
        folders = [n for n, is_dir, _ in inner if is_dir]
        if inner and len(folders) == len(inner):
            for label in folders:
                found += [Crop('%s/%s/%s' % (top, label, n), label, top)
                          for n in crop_files(os.path.join(path, label))]
        else:
            found += [Crop('%s/%s' % (top, n), top, '') for n in crop_files(path)]
    # By label and name, whatever the split: the findings' order is the same
    # once crops are moved into other splits.
    found.sort(key=lambda crop: (crop.label, crop.path.rsplit('/', 1)[-1], crop.path))
    return found


def _decode_and_embed(job):
    spec, paths = job
    import cv2
    import numpy as np
    from mirelkast_export import audit_store
    model = process_model(spec)
    out, batches = [], Batches(model)
    for path in paths:
        with open(os.path.join(spec.out_dir, path), 'rb') as stream:
            data = stream.read()
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        if image is None:
            continue
        height, width = image.shape[:2]
        if judged(width, height):
            out += batches.add(audit_store.key_of(data), width, height, image)
        else:
            out.append((audit_store.key_of(data), width, height, np.zeros(model.dim, np.float32)))
    return out + batches.rest()


_models = {}


def process_model(spec):
    """The model of `spec`, loaded once in this process, or in the process
    it was forked from: a model loaded before the fork is shared by every
    child, its weights as the net packed them included (the pages it only
    reads stay one copy), and no child spends the load's time again."""
    from mirelkast_export import audit_model
    if (spec.folder, spec.size) not in _models:
        _models[(spec.folder, spec.size)] = audit_model.load(spec.folder, spec.size)
    return _models[(spec.folder, spec.size)]


def embeddings(spec, crops, jobs, say=_say):
    """(keys, widths, heights, vectors) of the crops, in their order, from
    the store and the pieces in OUT; those missing are decoded and embedded
    (in `jobs` processes), and the store is written back with them."""
    import numpy as np
    from mirelkast_export import audit_model, audit_store
    dim = audit_model.dimension(spec.folder)
    model = model_of(spec, dim)
    names = {}
    folded = bool(audit_store.pieces(spec.out_dir))
    entries = audit_store.load(spec.out_dir, model, names)
    # The crops the workers keyed are known by their names; the others
    # (written before, or never handed to a model) are read.
    keys = [audit_store.key_known(os.path.join(spec.out_dir, crop.path), names.get(crop.path)) for crop in crops]
    missing = sorted(set(i for i, key in enumerate(keys) if key not in entries), key=lambda i: crops[i].path)
    seen = dict((keys[i], i) for i in missing)
    todo = [crops[i].path for i in sorted(seen.values())]
    if todo:
        say('%s: audit: embedding %d crops that OUT holds no embedding of' % (PROGRAM, len(todo)))
        # Chunks of whole batches, enough of them to share among the
        # processes.
        chunk = BATCH * max(1, min(CHUNK // BATCH, -(-len(todo) // (jobs * BATCH))))
        chunks = [todo[i:i + chunk] for i in range(0, len(todo), chunk)]
        jobs = min(jobs, len(chunks))
        work = [(spec, chunk) for chunk in chunks]
        import multiprocessing
        process_model(spec)  # here, before the processes are forked: see process_model
        if jobs > 1 and 'fork' in multiprocessing.get_all_start_methods():
            # Forked, never spawned: inside mirelkast-export the interpreter
            # is the program itself, which a spawned process would start as
            # an export.
            with multiprocessing.get_context('fork').Pool(jobs) as pool:
                results = pool.map(_decode_and_embed, work)
        else:
            results = [_decode_and_embed(job) for job in work]
        for result in results:
            for key, width, height, vector in result:
                entries[key] = (width, height, vector)
    if todo or folded:  # else the store holds them all already: written once
        audit_store.save(spec.out_dir, model, entries)
    kept = [i for i, key in enumerate(keys) if key in entries]
    vectors = np.array([entries[keys[i]][2] for i in kept], np.float32).reshape(len(kept), dim)
    return kept, [entries[keys[i]][0] for i in kept], [entries[keys[i]][1] for i in kept], vectors, len(todo)


# Findings --------------------------------------------------------------------

Findings = collections.namedtuple('Findings', 'groups suspects too_small compared')


def findings(vectors, labels, sizes, threshold, top, stopping=None, threads=1):
    """The Findings of crops given by their vectors (rows), labels and
    (width, height) sizes. groups: lists of indices, largest first;
    suspects: a dict per comparable crop, by score, the first
    ceil(top * compared) flagged; too_small: indices. The two searches
    run their blocks on up to `threads` threads."""
    import numpy as np
    from mirelkast_export import audit_find
    comparable = [i for i, (w, h) in enumerate(sizes) if min(w, h) >= audit_find.MIN_SIDE]
    too_small = [i for i, (w, h) in enumerate(sizes) if min(w, h) < audit_find.MIN_SIDE]
    if not comparable:
        return Findings([], [], too_small, 0)
    chosen = np.ascontiguousarray(vectors[comparable], np.float32)
    threads = audit_find.threads_for(len(chosen), threads, searches=2)
    with _thread_pool(threads) as pool:
        search = audit_find.Search(chosen, threshold, stopping=stopping, pool=pool)
        voters = audit_find.voters(chosen, stopping, pool)
        try:
            indices, similarities, groups = search.result()
            score, suggested = audit_find.suspicion(chosen, [labels[i] for i in comparable], stopping, voters)
        finally:
            voters.cancel()
    groups = sorted(([comparable[i] for i in group] for group in groups), key=lambda g: (-len(g), g[0]))
    order = np.argsort(-score, kind='stable')
    flagged = int(math.ceil(top * len(comparable) - 1e-9))  # 0.1 * 30 is 3.0000000000000004
    # Plain numbers first (tolist gives each as float() would): a crop's
    # entry is then made without numpy's scalars.
    scores, nearest = score.tolist(), (similarities[:, 0] if indices.shape[1] else np.zeros(len(score))).tolist()
    closest = [[comparable[n] for n in row] for row in indices[:, :3].tolist()]
    closest_similarities = similarities[:, :3].tolist()
    suspects = []
    for rank, j in enumerate(order.tolist()):
        suspects.append({'index': comparable[j], 'score': scores[j], 'suggested': suggested[j],
                         'flagged': rank < flagged, 'nearest': nearest[j],
                         'neighbours': list(zip(closest[j], closest_similarities[j]))})
    return Findings(groups, suspects, too_small, len(comparable))


class _thread_pool(object):
    """An executor of `threads` threads, or None for one (the searches then
    run in the calling thread). Its threads have ended once the block is
    left: the program ends by os._exit only when no other thread runs."""

    def __init__(self, threads):
        self.pool = None
        if threads > 1:
            from concurrent.futures import ThreadPoolExecutor
            self.pool = ThreadPoolExecutor(threads)

    def __enter__(self):
        return self.pool

    def __exit__(self, *exc):
        if self.pool is not None:
            self.pool.shutdown(wait=True)


def _write_whole(path, text):
    from mirelkast_export import files
    files.write_atomically(path, text.encode('utf-8'))


def write_findings(out_dir, crops, sizes, found, meta, mending=None):
    """OUT/audit.csv and OUT/audit.json of the Findings; crops, sizes are
    per index; `mending`, the split_mend.Mending that moved the crops into
    their groups' splits, if any. Returns the counts."""
    group_of = {}
    group_rows = []
    for number, members in enumerate(found.groups, 1):
        splits = sorted(set(crops[i].split for i in members))
        for i in members:
            group_of[i] = number
        group_rows.append({'group': number, 'size': len(members), 'spans_splits': len(splits) > 1,
                           'splits': splits, 'labels': sorted(set(crops[i].label for i in members)),
                           'crops': [crops[i].path for i in members]})
    nearest = dict((s['index'], s['nearest']) for s in found.suspects)
    rows = []
    for number, members in enumerate(found.groups, 1):
        for i in members:
            rows.append(['duplicate', crops[i].path, crops[i].label, '%.4f' % nearest.get(i, 0.0), '',
                         str(number), crops[i].split])
    flagged = [s for s in found.suspects if s['flagged']]
    for s in flagged:
        i = s['index']
        rows.append(['suspect', crops[i].path, crops[i].label, '%.4f' % s['score'], s['suggested'],
                     str(group_of.get(i, '')), crops[i].split])
    for i in found.too_small:
        rows.append(['too-small', crops[i].path, crops[i].label, '', '', '', crops[i].split])
    text = io.StringIO()
    writer = csv.writer(text, lineterminator='\n')
    writer.writerow(CSV_COLUMNS)
    writer.writerows(rows)
    _write_whole(os.path.join(out_dir, CSV_NAME), text.getvalue())
    counts = collections.OrderedDict([
        ('crops', len(crops)), ('compared', found.compared),
        ('duplicate_groups', len(found.groups)), ('duplicate_crops', sum(len(g) for g in found.groups)),
        ('groups_spanning_splits', sum(1 for g in group_rows if g['spans_splits'])),
        ('suspects', len(flagged)), ('too_small', len(found.too_small))])
    document = collections.OrderedDict([('model', meta), ('counts', counts)])
    if mending is not None:
        counts['groups_mended'] = mending.groups_mended
        document['split_mending'] = _mending_document(mending)
    document.update([
        ('duplicate_groups', group_rows),
        ('suspects', [collections.OrderedDict([
            ('crop', crops[s['index']].path), ('label', crops[s['index']].label), ('score', round(s['score'], 4)),
            ('suggested_label', s['suggested']), ('group', group_of.get(s['index'])),
            ('split', crops[s['index']].split),
            ('neighbours', [{'crop': crops[n].path, 'label': crops[n].label, 'similarity': round(sim, 4)}
                            for n, sim in s['neighbours']])]) for s in flagged]),
        ('too_small', [{'crop': crops[i].path, 'label': crops[i].label, 'width': sizes[i][0],
                        'height': sizes[i][1]} for i in found.too_small])])
    _write_whole(os.path.join(out_dir, JSON_NAME), json.dumps(document, indent=1, ensure_ascii=False) + '\n')
    return counts


def _mending_document(mending):
    def shares(found):
        return collections.OrderedDict((split, round(found[split], 4)) for split, _ in mending.ratios)
    return collections.OrderedDict([
        ('groups_mended', mending.groups_mended), ('pictures_moved', mending.pictures_moved),
        ('crops_moved', mending.crops_moved), ('ratios', collections.OrderedDict(mending.ratios)),
        ('seeded_shares', shares(mending.seeded)), ('shares', shares(mending.shares)),
        ('ratios_kept', mending.kept), ('largest_component_crops', mending.largest), ('crops', mending.crops)])


def _percent(share):
    return '{:.1f}%'.format(100 * share)


def mending_lines(mending):
    """What the moves into the groups' splits did, for the summary."""
    from mirelkast_export.compat import plural
    lines = ['  split: {} mended, {} moved ({})'.format(
        plural(mending.groups_mended, 'leaking group'), plural(mending.pictures_moved, 'picture'),
        plural(mending.crops_moved, 'crop')),
        '  split shares: {} (asked {})'.format(
            ', '.join('{} {}'.format(split, _percent(mending.shares[split])) for split, _ in mending.ratios),
            ', '.join('{:g}%'.format(100 * ratio) for _, ratio in mending.ratios))]
    if not mending.kept:
        lines.append('  split: the groups are too large for the ratios (the largest: {} of {} crops)'.format(
            mending.largest, mending.crops))
    return lines


def summary_lines(counts, meta, embedded, mending=None):
    """One line per kind, to follow the export's summary (80 columns)."""
    from mirelkast_export.compat import plural
    spanning = counts['groups_spanning_splits']
    return [
        '  audit: {}, {} compared ({}, {} px, {} embedded now)'.format(
            plural(counts['crops'], 'crop'), counts['compared'], meta['name'], meta['size'], embedded),
        '  duplicate: {}, {} (similarity >= {:.2f}){}'.format(
            plural(counts['duplicate_groups'], 'group'), plural(counts['duplicate_crops'], 'crop'),
            meta['threshold'], ', {} across splits'.format(spanning) if spanning else ''),
        '  suspect: {} (the top {:g}%), in {} and {}'.format(
            plural(counts['suspects'], 'crop'), 100 * meta['top'], CSV_NAME, JSON_NAME),
        '  too-small: {} under {} px on a side, not compared'.format(
            plural(counts['too_small'], 'crop'), _min_side())] + (mending_lines(mending) if mending else [])


def _min_side():
    from mirelkast_export import audit_find
    return audit_find.MIN_SIDE


def run(spec, threshold, top, jobs, say=_say, stopping=None, mend=None):
    """The audit of OUT (spec.out_dir): its findings written; returns the
    summary's lines. `stopping` as audit_find.neighbours takes it (the
    embeddings are kept first: a stopped audit loses none). `mend`, when
    given, is called with the crops and the duplicate groups (lists of
    indices) before anything is written, and returns the crops as they are
    then (moved into other splits) and the split_mend.Mending."""
    crops = crops_in(spec.out_dir)
    kept, widths, heights, vectors, embedded = embeddings(spec, crops, jobs, say)
    crops = [crops[i] for i in kept]
    sizes = list(zip(widths, heights))
    family = _family(spec.folder)
    threshold = DEFAULT_THRESHOLD[family] if threshold is None else threshold
    found = findings(vectors, [c.label for c in crops], sizes, threshold, top, stopping, jobs)
    from mirelkast_export import audit_model
    meta = collections.OrderedDict([('name', spec.name), ('size', audit_model.size_text(spec.size)),
                                    ('threshold', threshold),
                                    ('top', top), ('min_side', _min_side())])
    mending = None
    if mend is not None:
        crops, mending = mend(crops, found.groups)
    counts = write_findings(spec.out_dir, crops, sizes, found, meta, mending)
    return summary_lines(counts, meta, embedded, mending)


# Options ---------------------------------------------------------------------

_fraction = number_type(float, lambda value: 0 < value <= 1, 'a number above 0, at most 1')
_similarity = number_type(float, lambda value: -1 <= value <= 1, 'a cosine similarity, from -1 to 1')


def parse_size(text):
    """An --audit-size: a side "N" (int), or "SxL" by aspect, (S, L) with
    S the short side and L the long one. Raises argparse's type error."""
    parts = text.lower().split('x')
    sides = [int(part) for part in parts if part.strip().isdigit()]
    if len(sides) != len(parts) or len(sides) > 2 or min(sides or [0]) < 14 or sides != sorted(sides):
        import argparse
        raise argparse.ArgumentTypeError(
            'must be a side of at least 14 pixels, such as 88, or by aspect the short side, then the long, '
            'such as 64x96: %r' % text)
    return sides[0] if len(sides) == 1 else tuple(sides)


def add_arguments(group, with_switch=True):
    if with_switch:
        group.add_argument('--audit', action='store_true',
                           help='after the export, audit its crops with a pretrained image model: near-duplicate '
                                'groups, likely mislabels and crops too small to judge, in OUT/%s and OUT/%s; '
                                'each crop is embedded in the worker that cut it (Python 3; the model comes from '
                                'the Hugging Face hub once, then from its cache)' % (CSV_NAME, JSON_NAME))
    group.add_argument('--audit-model', metavar='NAME|DIR', default=DEFAULT_MODEL,
                       help='the model: a Hugging Face hub name (default %s; %s is faster) or a folder with its '
                            'config.json and model.safetensors' % (DEFAULT_MODEL, FAST_MODEL))
    group.add_argument('--audit-threshold', metavar='T', type=_similarity, default=None,
                       help='near-duplicates are crops at this cosine similarity or above (default %.2f '
                            'for DINOv2, %.2f for ResNet)' % (DEFAULT_THRESHOLD['dinov2'], DEFAULT_THRESHOLD['resnet']))
    group.add_argument('--audit-top', metavar='F', type=_fraction, default=DEFAULT_TOP,
                       help='the share of crops flagged as suspects, most suspicious first (default %g)'
                            % DEFAULT_TOP)
    group.add_argument('--audit-size', metavar='S|SxL', type=parse_size, default=None,
                       help='the input the model sees each crop at, in pixels: S x S, or SxL by aspect '
                            '(ResNet: a wide or square crop squeezed to S rows of L, a tall one to L rows '
                            'of S); default 70 for DINOv2 (a multiple of 14), 64x96 for ResNet')


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog='python -m mirelkast_export.audit',
        description='Audits the crops of an existing export in OUT with a pretrained image model, writing '
                    'OUT/%s and OUT/%s; only crops whose embedding OUT does not hold yet are decoded and '
                    'embedded.' % (CSV_NAME, JSON_NAME))
    parser.add_argument('out', metavar='OUT', help='the output root of an export')
    add_arguments(parser, with_switch=False)
    parser.add_argument('--jobs', '-j', type=int, default=os.cpu_count() or 1,
                        help='processes that embed the crops (default: the cores; fewer when memory is short)')
    args = parser.parse_args(argv)
    os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
    if not os.path.isdir(args.out):
        _say('%s: audit: %s is no folder: name the output root of an export' % (PROGRAM, args.out))
        return 2
    try:
        spec = ready(args, os.path.abspath(args.out))
        import multiprocessing
        jobs = audit_jobs(max(1, args.jobs), _family(spec.folder), 'fork' in multiprocessing.get_all_start_methods())
        lines = run(spec, args.audit_threshold, args.audit_top, jobs)
    except AuditError as problem:
        _say('%s: %s' % (PROGRAM, problem))
        return 2
    for line in lines:
        print(line)
    return 0


if __name__ == '__main__':
    sys.exit(main())
