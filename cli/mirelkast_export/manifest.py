"""The manifest: one CSV row per box of every annotation read, telling which
crop came from which box and what became of each box and picture.

The form is fixed, as other tools read it: RFC 4180 (fields quoted where
needed, CRLF line ends), UTF-8, the header row COLUMNS, then the rows of the
pictures in listing order, each picture's boxes in box order. Names that are
no valid UTF-8 (Python 3 holds them with surrogates) are written as their
file system bytes, so they read back as the same name.
"""
import csv
import io

from mirelkast_export import compat, files, picture, rules
from mirelkast_export.compat import PY3

COLUMNS = ('picture', 'box', 'label', 'xmin', 'ymin', 'xmax', 'ymax',
           'used_xmin', 'used_ymin', 'used_xmax', 'used_ymax',
           'crop', 'width', 'height', 'status', 'detail',
           'split', 'label_used', 'difficult', 'truncated', 'picture_width', 'picture_height',
           'grown_xmin', 'grown_ymin', 'grown_xmax', 'grown_ymax')
# The columns the crops options fill (empty when none is given); a manifest
# of an earlier release, without them, still reads, with them empty.
CROPS_COLUMNS = COLUMNS[16:]
REQUIRED = COLUMNS[:16]

# The status of a picture-level row (empty box): a picture without boxes, the
# two that cut skips, and a failed picture, whose row follows those of the
# boxes it reached.
NO_BOXES = 'no boxes'
ERROR_PREFIX = 'error: '
# The detail of each row of a picture whose data is damaged (its crops are
# cut from the pixels as decoded), before the row's own detail.
DAMAGED_PREFIX = 'damaged picture: '
_SKIPPED = (picture.MISSING_ANNOTATION, picture.UNDECODABLE_PICTURE)  # their status is the row's


def _text(value):
    """A field as the native str: '' for None."""
    if value.__class__ is str:
        return value
    if value is None:
        return ''
    if isinstance(value, compat.INTEGERS):
        return str(value)
    return compat.native_path(value) if PY3 else value.encode('utf-8')  # bytes, unicode


def _converted(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def _used(box):
    """The four integers the box was cut with: the record's own when it has
    them, else the coordinates' texts converted as cut converts them; None
    for one that does not convert."""
    used = getattr(box, 'used', None)
    if used is not None:
        return list(used)
    return [_converted(text) for text in box.coords or (None,) * 4]


def _box_detail(box):
    if box.extra and 'detail' in box.extra:
        return box.extra['detail']
    if box.status == picture.WRITTEN:
        return 'written at attempt %d' % box.attempts if box.attempts > 1 else ''
    if box.status == picture.GIVEN_UP:
        return '%d write attempts failed: %s' % (box.attempts, box.crop)
    if box.status == picture.REFUSED_LABEL:
        return 'the label is no single folder name'
    return ''


def _picture_fields(record):
    """The crops columns a picture's rows share: its split, its size."""
    extra = record.extra if record is not None else None
    if not extra:
        return None
    size = extra.get('size') or (None, None)
    return [_text(value) for value in (extra.get('split'), None, None, None, size[0], size[1], None, None, None, None)]


def damaged_detail(damage, detail=''):
    """A row's detail for a damaged picture: the damage, then `detail`."""
    return DAMAGED_PREFIX + damage + ('; ' + detail if detail else '')


def split_detail(detail):
    """(damage, the row's own detail) of a row's detail: damage None when it
    names none (damaged_detail undone)."""
    if not detail.startswith(DAMAGED_PREFIX):
        return None, detail
    parts = detail[len(DAMAGED_PREFIX):].split('; ', 1)
    return parts[0], parts[1] if len(parts) > 1 else ''


def _row(entry, box=None, status='', detail='', shared=None, damage=None):
    if box is None:
        fields = [entry] + [None] * 13 + [status, damaged_detail(damage, detail) if damage else detail]
    else:
        written = box.status == picture.WRITTEN
        detail = _box_detail(box)
        fields = ([entry, box.box, box.label] + list(box.coords or (None,) * 4) + _used(box) +
                  [box.crop if written else '', box.width, box.height, box.status,
                   damaged_detail(damage, detail) if damage else detail])
    extra = box.extra if box is not None else None
    if shared is None and not extra:
        fields += _EMPTY_CROPS_FIELDS
    else:
        fields += shared or _EMPTY_CROPS_FIELDS
        if extra:
            fields[17:20] = [extra.get('label_used'), extra.get('difficult'), extra.get('truncated')]
            if 'grown' in extra:
                fields[22:26] = list(extra['grown'])
    # Most fields are str already (a row per box adds up over a dataset).
    return [value if value.__class__ is str else _text(value) for value in fields]


_EMPTY_CROPS_FIELDS = [''] * len(CROPS_COLUMNS)


def entry_of(record):
    """A picture's listing entry: the program's note of it, else the name
    with the one extension the export takes without --extensions."""
    extra = getattr(record, 'extra', None)
    return (extra or {}).get('entry') or record.name + rules.PICTURE_EXTENSION


def rows_of(records):
    """The manifest's rows (without the header) of PictureRecords given in
    listing order: lists of native str, as read_manifest gives them back.
    A box the picture never reached has no row."""
    rows = []
    for record in records:
        entry = entry_of(record)
        shared = _picture_fields(record)
        damage = (getattr(record, 'extra', None) or {}).get('damage')
        boxes = [_row(entry, box, shared=shared, damage=damage) for box in record.boxes
                 if box.status != picture.NOT_REACHED]
        rows += boxes
        if record.status == picture.FAILED:
            rows.append(_row(entry, status=ERROR_PREFIX + (record.error or ''), shared=shared))
        elif record.status in _SKIPPED or record.status == picture.NOT_FINISHED:
            rows.append(_row(entry, status=record.status, shared=shared))
        elif not boxes:
            rows.append(_row(entry, status=NO_BOXES, shared=shared, damage=damage))
    return rows


def _open_text(path):
    if PY3:
        return io.open(path, 'r', newline='', encoding='utf-8', errors='surrogateescape')
    return open(path, 'rb')


def csv_text(rows):
    buffer = io.StringIO() if PY3 else io.BytesIO()
    csv.writer(buffer, lineterminator='\r\n').writerows(rows)
    return buffer.getvalue()


def text_of(record):
    """The manifest's lines of one PictureRecord, as CSV text (a native
    str): the program keeps a picture's lines in this form, which takes a
    fraction of the memory of its rows."""
    rows = rows_of([record])
    _last[:] = [record, rows]
    return csv_text(rows)


# The record text_of was last given and its rows, which the report's part
# of the same picture takes again (rows_of_record).
_last = [None, None]


def rows_of_record(record):
    """rows_of([record]), from text_of's own work when it was just given
    the same record."""
    return _last[1] if _last[0] is record else rows_of([record])


def write_manifest(path, texts):
    """Writes a manifest of the pictures' `texts` (as text_of gives them, in
    listing order) to `path` at once: into a file beside it, made durable,
    then renamed over it, so that a reader never sees a part of it. A
    device, FIFO or descriptor is written through, a link's file replaced
    (files.write_atomically's `follow`)."""
    def write(stream):
        stream.write(csv_text([COLUMNS]))
        for text in texts:
            stream.write(text)
    files.write_atomically(path, write, durable=True, text=True, follow=True)


# A field may be longer than the csv module's default limit (a label of
# hostile length is refused as a path, and listed): reading raises the limit
# to this (the largest a C long holds everywhere), and puts it back.
FIELD_SIZE_LIMIT = 2 ** 31 - 1
_BYTE_ORDER_MARKS = (u'\ufeff', b'\xef\xbb\xbf')


def read_manifest(path):
    """The rows of a manifest file (without its header) as lists of native
    str in the order of COLUMNS, whatever the order of the file's columns (a
    manifest another tool rewrote); columns beyond them are passed over, a
    byte order mark is taken off. Raises ValueError for a file that is empty,
    lacks one of COLUMNS or is no CSV."""
    with _open_text(path) as stream:
        return _read(path, stream)


def rows_of_text(texts):
    """The rows of manifest lines as text_of makes them (without a header),
    as read_manifest gives those of a file."""
    data = str().join(texts)
    return _read('the manifest', io.StringIO(data) if PY3 else io.BytesIO(data), list(COLUMNS))


def _read(path, stream, header=None):
    limit = csv.field_size_limit()
    csv.field_size_limit(FIELD_SIZE_LIMIT)
    try:
        reader = csv.reader(stream)
        try:
            return _rows(path, reader, header or next(reader, None))
        except csv.Error as error:
            raise ValueError('%s, line %d: %s' % (path, reader.line_num, error))
    finally:
        csv.field_size_limit(limit)


def _rows(path, reader, header):
    if header is None:
        raise ValueError('%s: the manifest is empty' % path)
    for mark in _BYTE_ORDER_MARKS:
        if header and isinstance(header[0], type(mark)) and header[0].startswith(mark):
            header[0] = header[0][len(mark):]
    missing = [c for c in REQUIRED if c not in header]
    if missing:
        raise ValueError('%s: the manifest has no column %s' % (path, ', '.join(missing)))
    if any(c not in header for c in CROPS_COLUMNS):  # of an earlier release: those columns empty
        header = list(header) + [c for c in CROPS_COLUMNS if c not in header]
    where = [header.index(c) for c in COLUMNS]
    as_written = tuple(header) == COLUMNS  # as this program writes it: rows taken as they are
    width = len(header)
    rows = []
    for cells in reader:
        if not cells:
            continue
        if len(cells) != width:
            cells = (cells + [''] * width)[:width]
        rows.append(cells if as_written else [cells[i] for i in where])
    return rows
