"""What an export adds up to, counted once: the console's summary and the
report page show the same Counts, from the pictures' records (the page's
from the manifest's rows, read back into records by records_of_rows).

Written for Python 2.7 and 3 alike.
"""
import collections

from mirelkast_export import compat, picture, rules
from mirelkast_export.crops import FILTERED, LABEL_DROPPED
from mirelkast_export.manifest import ERROR_PREFIX, NO_BOXES, split_detail

# The figures of the summary and of the page, all from the records. done: pictures with a
# record; exported, skipped (missing annotation or undecodable), failed and
# not_finished: by status; boxes: the exported pictures' boxes; crops: the
# boxes written, failed and unfinished pictures' included (what is on disk);
# refused_or_given_up: exported boxes neither written nor skipped;
# bad_boxes_skipped: boxes passed over by --skip-bad-boxes. Then, to name them:
# labels {label folder: crops}, refused [(picture, box, label)], given_up
# [(picture, box, crop)], missing, undecodable and unfinished [picture],
# written: the crops written, relative to the output root with '/'. Of the
# crops options: filtered {filter: boxes}, dropped (boxes of dropped labels),
# splits {split: crops}, orientation [(entry, line)] of the pictures whose
# boxes fit only the picture as stored, grown (crops grown by --pad or
# --square), formats {extension: crops} (with any crops option). damaged
# [(entry, damage)]: the exported pictures whose data is damaged.
Counts = collections.namedtuple('Counts', 'done exported skipped failed boxes crops refused_or_given_up '
                                          'not_finished labels refused given_up missing undecodable '
                                          'unfinished written bad_boxes_skipped filtered dropped splits '
                                          'orientation grown formats damaged')


def count(records, start=None):
    """The Counts of PictureRecords (or of records_of_rows), given in
    listing order; with `start`, the Counts of pictures before them, added
    to (a resumed export takes over those of an earlier one whole)."""
    if start is None:
        exported = skipped = failed = boxes = crops = refused_or_given_up = done = not_finished = 0
        bad_boxes_skipped = dropped = grown = 0
        labels = collections.Counter()
        refused, given_up, missing, undecodable, unfinished, written_crops = [], [], [], [], [], set()
        filtered, splits, formats, orientation = collections.Counter(), collections.Counter(), collections.Counter(), []
        damaged = []
    else:
        (done, exported, skipped, failed, boxes, crops, refused_or_given_up, not_finished, bad_boxes_skipped,
         dropped, grown) = (getattr(start, name) for name in _NUMBERS)
        labels, filtered, splits, formats = (collections.Counter(getattr(start, name)) for name in _TALLIES)
        refused, given_up, missing, undecodable, unfinished, orientation, damaged = (
            list(getattr(start, name)) for name in _LISTS)
        written_crops = set(start.written)
    for record in records:
        done += 1
        extra = getattr(record, 'extra', None)
        entry = (extra.get('entry') if extra else None) or record.name + rules.PICTURE_EXTENSION
        split = extra.get('split') if extra else None
        if split is None:  # a record read back from an earlier run: its crops' paths say it
            split = next((box.crop.split('/', 1)[0] for box in record.boxes
                          if box.status == picture.WRITTEN and box.crop.count('/') == 2), None)
        if extra and 'orientation' in extra:
            orientation.append((entry, extra['orientation']))
        if extra and extra.get('damage') and record.status == picture.EXPORTED:
            damaged.append((entry, extra['damage']))
        written = passed_over = 0
        for box in record.boxes:
            if box.status == picture.WRITTEN:
                written += 1
                written_crops.add(box.crop)
                if split is None:
                    labels[box.crop.rsplit('/', 1)[0]] += 1
                else:  # split/label/crop: counted by label, and by split
                    labels[box.crop.rsplit('/', 2)[-2]] += 1
                    splits[split] += 1
                box_extra = getattr(box, 'extra', None)
                if box_extra:
                    grown += 'grown' in box_extra and tuple(box_extra['grown']) != _as_written(box)
                    formats[box.crop.rsplit('.', 1)[-1]] += 1
            elif box.status == picture.REFUSED_LABEL:
                refused.append((entry, box.box, box.label))
            elif box.status == picture.GIVEN_UP:
                given_up.append((entry, box.box, box.crop))
            elif box.status == picture.BAD_BOX_SKIPPED:
                passed_over += 1
                bad_boxes_skipped += 1
            elif box.status == FILTERED:
                passed_over += 1
                filtered[_filter_of(box)] += 1
            elif box.status == LABEL_DROPPED:
                passed_over += 1
                dropped += 1
        crops += written
        if record.status == picture.FAILED:
            failed += 1
        elif record.status == picture.NOT_FINISHED:
            not_finished += 1
            unfinished.append(entry)
        elif record.status == picture.EXPORTED:
            exported += 1
            if record.result > 0:
                boxes += record.result
                refused_or_given_up += record.result - written - passed_over
        elif record.status in (picture.MISSING_ANNOTATION, picture.UNDECODABLE_PICTURE):
            skipped += 1
            (missing if record.status == picture.MISSING_ANNOTATION else undecodable).append(entry)
    return Counts(done, exported, skipped, failed, boxes, crops, refused_or_given_up, not_finished,
                  dict(labels), refused, given_up, missing, undecodable, unfinished, written_crops, bad_boxes_skipped,
                  dict(filtered), dropped, dict(splits), orientation, grown, dict(formats), damaged)


# The fields of Counts by kind: numbers, {name: number}, lists.
_NUMBERS = ('done', 'exported', 'skipped', 'failed', 'boxes', 'crops', 'refused_or_given_up', 'not_finished',
            'bad_boxes_skipped', 'dropped', 'grown')
_TALLIES = ('labels', 'filtered', 'splits', 'formats')
_LISTS = ('refused', 'given_up', 'missing', 'undecodable', 'unfinished', 'orientation', 'damaged')


def stored(counts):
    """Counts as plain data (wire.plain), without the crops written."""
    return ([getattr(counts, name) for name in _NUMBERS] +
            [sorted(getattr(counts, name).items()) for name in _TALLIES] +
            [getattr(counts, name) for name in _LISTS])


def restored(values, written):
    """The Counts of stored(counts) as read back, with the crops `written`."""
    found = dict(zip(_NUMBERS + _TALLIES + _LISTS, values))
    if len(found) != len(values) or len(values) != len(_NUMBERS + _TALLIES + _LISTS):
        raise ValueError('no counts')
    for name in _TALLIES:
        found[name] = dict(found[name])
    for name in _LISTS:
        found[name] = [tuple(item) if isinstance(item, list) else item for item in found[name]]
    if any(not isinstance(found[name], compat.INTEGERS) for name in _NUMBERS):
        raise ValueError('no counts')
    found['written'] = written
    return Counts(**found)


def _as_written(box):
    """The four integers of a box's coordinates as written; None when they
    are not integers (the box was grown from converted ones)."""
    try:
        return tuple(int(text) for text in box.coords)
    except (AttributeError, TypeError, ValueError):
        return None


def _filter_of(box):
    """The filter that passed a box over, as the summary counts it."""
    detail = (getattr(box, 'extra', None) or {}).get('detail') or ''
    if detail.startswith('difficult'):
        return 'difficult'
    return 'truncated' if detail.startswith('truncated') else 'smaller than --min-size'


_Picture = collections.namedtuple('_Picture', 'name status result boxes extra')
_Box = collections.namedtuple('_Box', 'box status label crop extra coords')
# A picture-level row's status: the picture's, but for these.
_PICTURE_STATUS = {NO_BOXES: picture.EXPORTED}


def _box_extra(row):
    """What count() needs of a row's crops columns; None when they are empty."""
    extra = {}
    if row.status in (FILTERED, LABEL_DROPPED):
        extra['detail'] = split_detail(row.detail)[1]
    grown = tuple(getattr(row, 'grown_' + c, '') for c in ('xmin', 'ymin', 'xmax', 'ymax'))
    if all(grown):
        try:
            extra['grown'] = tuple(int(value) for value in grown)
        except ValueError:
            pass
    if getattr(row, 'label_used', '') or getattr(row, 'picture_width', ''):
        extra['label_used'] = row.label_used
    return extra or None


def records_of_rows(rows):
    """What count() needs of each picture, from a manifest's rows (in
    listing order, with the columns picture, box, label, crop and status):
    its boxes are its rows with a box number, its status that of its row
    without one (an exported picture with boxes has none). A status this
    program does not write is kept as it is: count() counts no such
    picture or box but as done."""
    records = []
    name = None
    for row in rows:
        if row.picture != name or not records:
            name = row.picture
            base = name[:-len(rules.PICTURE_EXTENSION)] if name.endswith(rules.PICTURE_EXTENSION) else name
            split = getattr(row, 'split', '')
            records.append(_Picture(base, picture.EXPORTED, 0, [], {'entry': name, 'split': split or None}))
        current = records[-1]
        damage = split_detail(row.detail or '')[0]
        if damage:
            current.extra['damage'] = damage
        if row.box:
            current.boxes.append(_Box(row.box, row.status, row.label, row.crop, _box_extra(row),
                                      (row.xmin, row.ymin, row.xmax, row.ymax)))
        else:
            status = picture.FAILED if row.status.startswith(ERROR_PREFIX) else \
                _PICTURE_STATUS.get(row.status, row.status)
            records[-1] = current._replace(status=status)
    return [record._replace(result=len(record.boxes) if record.status == picture.EXPORTED else -1)
            for record in records]
