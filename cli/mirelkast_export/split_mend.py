"""A split that does not leak: with --split ratios and --audit, every
near-duplicate group ends in one split.

A split is given per picture (crops.split_by_hash), and that stays the unit:
pictures joined by any duplicate group form one component, and each
component is given one split. A component of one picture keeps the split
it was given; the others are placed largest first, each in the split most of
its crops were given when that split still has room for it under its
share, else in the split furthest below its share. So few pictures move,
and the outcome depends only on the pictures, their seeded splits and the
groups: an export resumed or stopped anywhere ends with the same.

The groups are known only once every crop is embedded, so the crops are
written first and moved afterwards, by renames within OUT. The record keeps
the moves before any is made (record.Writer.append_moves) and says when
they are all made: a resumed export finishes those of an export killed
among them (complete) and reads every picture's entry as moved
(moved_record, moved_text).
"""
import collections
import os

from mirelkast_export import files

# The groups are said to be too large for the ratios when, once mended, a
# share is further than this from its ratio, and further than the seeded
# split had any (a split drawn by chance is off by as much on few pictures).
TOLERANCE = 0.05

# What the mending did, for the summary and audit.json.
#   splits          {picture name: its split}, of the pictures of the export
#   groups_mended   duplicate groups whose pictures the seeded split put in
#                   more than one split
#   pictures_moved, crops_moved  from their seeded split
#   ratios          ((split, ratio), ...) as asked
#   seeded, shares  {split: share of the crops}, as seeded and as mended
#   kept            false when the groups are too large for the ratios
#                   (TOLERANCE)
#   largest         the crops of the largest component
#   crops           the crops of the export
Mending = collections.namedtuple('Mending', 'splits groups_mended pictures_moved crops_moved ratios seeded shares '
                                            'kept largest crops')


def components(names, groups):
    """The lists of names that `groups` (lists of names) join, each list
    and the lists in the order of `names`, of two names or more."""
    parent = dict((name, name) for name in names)
    order = dict((name, i) for i, name in enumerate(names))

    def find(name):
        while parent[name] != name:
            parent[name] = parent[parent[name]]
            name = parent[name]
        return name

    for group in groups:
        group = [name for name in group if name in parent]
        for other in group[1:]:
            a, b = find(group[0]), find(other)
            if a != b:
                if order[a] > order[b]:
                    a, b = b, a
                parent[b] = a
    members = collections.defaultdict(list)
    for name in names:
        members[find(name)].append(name)
    return sorted((m for m in members.values() if len(m) > 1), key=lambda m: order[m[0]])


def _shares(crops_of, splits, ratios):
    total = float(sum(crops_of.values())) or 1.0
    found = dict((split, 0) for split, _ in ratios)
    for name, count in crops_of.items():
        found[splits[name]] += count
    return dict((split, found[split] / total) for split, _ in ratios)


def mend(pictures, groups, ratios):
    """The Mending of `pictures`, [(name, seeded split, crops)] in listing
    order, joined by the duplicate `groups` (lists of picture names), under
    the `ratios`."""
    names = [name for name, _, _ in pictures]
    seeded = dict((name, split) for name, split, _ in pictures)
    crops_of = dict((name, count) for name, _, count in pictures)
    total = sum(crops_of.values())
    splits = dict(seeded)
    rank = dict((split, i) for i, (split, _) in enumerate(ratios))
    joined = components(names, groups)
    in_component = set(name for component in joined for name in component)
    filled = dict((split, 0) for split, _ in ratios)
    for name in names:
        if name not in in_component:
            filled[seeded[name]] += crops_of[name]
    # Largest first (the listing order between equals): each where most of
    # its crops were seeded if it fits there, else where the most room is.
    for component in sorted(joined, key=lambda c: -sum(crops_of[n] for n in c)):
        size = sum(crops_of[name] for name in component)
        given = collections.Counter()
        for name in component:
            given[seeded[name]] += crops_of[name]
        room = dict((split, ratio * total - filled[split]) for split, ratio in ratios)
        natural = min(given, key=lambda split: (-given[split], rank[split]))
        chosen = natural if room[natural] >= size - 1e-9 else \
            min(room, key=lambda split: (-room[split], rank[split]))
        filled[chosen] += size
        for name in component:
            splits[name] = chosen
    mended = sum(1 for group in groups if len(set(seeded[name] for name in group if name in seeded)) > 1)
    moved = [name for name in names if splits[name] != seeded[name]]
    shares, before = _shares(crops_of, splits, ratios), _shares(crops_of, seeded, ratios)

    def off(found):
        return max(abs(found[split] - ratio) for split, ratio in ratios)
    kept = off(shares) <= max(TOLERANCE, off(before)) + 1e-9
    largest = max([sum(crops_of[n] for n in c) for c in joined] or [0])
    return Mending(splits, mended, len(moved), sum(crops_of[name] for name in moved), tuple(ratios),
                   before, shares, kept, largest, total)


def moved_path(crop, old, new):
    """The crop path 'old/label/name' in the split `new`; another path as it is."""
    prefix = old + '/'
    return new + '/' + crop[len(prefix):] if crop.startswith(prefix) else crop


def moved_record(record, old, new):
    """The PictureRecord of a picture moved from split `old` to `new`: its
    boxes' crop paths and its split."""
    boxes = [box._replace(crop=moved_path(box.crop, old, new)) if box.crop else box for box in record.boxes]
    return record._replace(boxes=boxes, extra=dict(record.extra or {}, split=new))


def moved_text(text, old, new):
    """A picture's manifest lines (manifest.text_of) moved from split `old`
    to `new`: the split column and the crop paths."""
    from mirelkast_export import manifest
    split, crop = manifest.COLUMNS.index('split'), manifest.COLUMNS.index('crop')
    rows = manifest.rows_of_text([text])
    for row in rows:
        row[split] = new
        row[crop] = moved_path(row[crop], old, new)
    return manifest.csv_text(rows)


def split_of(record):
    """The split a picture's crops are in, by their paths (split/label/name);
    its record's split when it has no crop; None when neither says."""
    for box in record.boxes:
        if box.crop and '/' in box.crop:
            return box.crop.split('/', 1)[0]
    return (record.extra or {}).get('split')


def crop_moves(record, old, new):
    """(from, to) of each crop file of the picture moved from `old` to `new`
    (paths relative to OUT)."""
    from mirelkast_export import picture
    return [(box.crop, moved_path(box.crop, old, new)) for box in record.boxes
            if box.status == picture.WRITTEN and box.crop]


def complete(out_dir, moves):
    """Makes the moves (from, to) of crops within `out_dir` (paths relative
    to it, with '/'); one whose file is not at `from` (moved already, before
    a kill) is passed over. Then the label and split folders the moves emptied are removed, as
    a class-folder reader takes an empty folder for a class without
    pictures. Raises EnvironmentError."""
    root = os.path.join(out_dir, '')
    emptied = set()
    for source, target in moves:
        files.move(root + source.replace('/', os.sep), root + target.replace('/', os.sep))
        emptied.add(os.path.dirname(source.replace('/', os.sep)))
    for folder in sorted(emptied, reverse=True):
        while folder and files.remove_empty_folder(root + folder):
            folder = os.path.dirname(folder)
