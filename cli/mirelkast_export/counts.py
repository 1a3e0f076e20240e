"""What an export adds up to, counted once: the console's summary and the
report page show the same Counts, from the pictures' records (the page's
from the manifest's rows, read back into records by records_of_rows).

Written for Python 2.7 and 3 alike.
"""
import collections

from mirelkast_export import picture, rules
from mirelkast_export.manifest import ERROR_PREFIX, NO_BOXES

# The figures of the summary and of the page, all from the records. done: pictures with a
# record; exported, skipped (missing annotation or undecodable), failed and
# not_finished: by status; boxes: the exported pictures' boxes; crops: the
# boxes written, failed and unfinished pictures' included (what is on disk);
# refused_or_given_up: exported boxes neither written nor skipped;
# bad_boxes_skipped: boxes passed over by --skip-bad-boxes. Then, to name them:
# labels {label folder: crops}, refused [(picture, box, label)], given_up
# [(picture, box, crop)], missing, undecodable and unfinished [picture],
# written: the crops written, relative to the output root with '/'.
Counts = collections.namedtuple('Counts', 'done exported skipped failed boxes crops refused_or_given_up '
                                          'not_finished labels refused given_up missing undecodable '
                                          'unfinished written bad_boxes_skipped')


def count(records):
    """The Counts of PictureRecords (or of records_of_rows), given in
    listing order."""
    exported = skipped = failed = boxes = crops = refused_or_given_up = done = not_finished = 0
    bad_boxes_skipped = 0
    labels = collections.Counter()
    refused, given_up, missing, undecodable, unfinished, written_crops = [], [], [], [], [], set()
    for record in records:
        done += 1
        entry = record.name + rules.PICTURE_EXTENSION
        written = passed_over = 0
        for box in record.boxes:
            if box.status == picture.WRITTEN:
                written += 1
                written_crops.add(box.crop)
                labels[box.crop.rsplit('/', 1)[0]] += 1
            elif box.status == picture.REFUSED_LABEL:
                refused.append((entry, box.box, box.label))
            elif box.status == picture.GIVEN_UP:
                given_up.append((entry, box.box, box.crop))
            elif box.status == picture.BAD_BOX_SKIPPED:
                passed_over += 1
        crops += written
        bad_boxes_skipped += passed_over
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
                  dict(labels), refused, given_up, missing, undecodable, unfinished, written_crops, bad_boxes_skipped)


_Picture = collections.namedtuple('_Picture', 'name status result boxes')
_Box = collections.namedtuple('_Box', 'box status label crop')
# A picture-level row's status: the picture's, but for these.
_PICTURE_STATUS = {NO_BOXES: picture.EXPORTED}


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
            records.append(_Picture(base, picture.EXPORTED, 0, []))
        current = records[-1]
        if row.box:
            current.boxes.append(_Box(row.box, row.status, row.label, row.crop))
        else:
            status = picture.FAILED if row.status.startswith(ERROR_PREFIX) else \
                _PICTURE_STATUS.get(row.status, row.status)
            records[-1] = current._replace(status=status)
    return [record._replace(result=len(record.boxes) if record.status == picture.EXPORTED else -1)
            for record in records]
