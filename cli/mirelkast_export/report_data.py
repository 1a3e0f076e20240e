# -*- coding: utf-8 -*-
"""The data of the export's report: the manifest's rows as Rows of text,
and where a row's crop is on disk.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import collections
import os

from mirelkast_export import manifest, picture
from mirelkast_export.compat import ESCAPE, PY2, TEXT, encode_escaped
# The manifest's columns, in the order the manifest writes them.
from mirelkast_export.manifest import COLUMNS

Row = collections.namedtuple('Row', COLUMNS)

WRITTEN = picture.WRITTEN


def text(value):
    """Any value of a row as text: bytes are taken as UTF-8."""
    if value is None:
        return ''
    if isinstance(value, bytes):
        return value.decode('utf-8', 'replace')
    if isinstance(value, TEXT):
        return value
    return TEXT(value)


def as_row(value):
    """A Row from a Row (taken as it is: its values are text already), a
    mapping of column names, or a sequence in column order; missing columns
    are empty, every value is text."""
    if isinstance(value, Row):
        return value
    if hasattr(value, 'get'):
        return Row(*[text(value.get(c)) for c in COLUMNS])
    cells = [text(v) for v in value][:len(COLUMNS)]
    return Row(*(cells + [''] * (len(COLUMNS) - len(cells))))


def read_manifest(path):
    """The rows of a manifest file as Rows of text, read by the manifest's
    reader (columns in any order, every known one there)."""
    return _as_rows(manifest.read_manifest(path))


def rows_of_lines(texts):
    """The Rows of manifest lines as this program makes them (`texts`, as
    manifest.text_of gives them), so that the page of an export is made
    from its manifest. A name that is no valid UTF-8 stays as Python 3 holds
    it, and under 2.7 shows its bytes replaced."""
    return _as_rows(manifest.rows_of_text(texts))


def rows_of_record(record):
    """The Rows of the manifest lines of a PictureRecord, as rows_of_lines
    gives them back from those lines."""
    return _as_rows(manifest.rows_of_record(record))


def _as_rows(rows):
    make = Row._make
    if PY2 and rows:
        # The reader's native str is bytes here: decoded all at once, joined
        # by a NUL byte, which no cell holds (csv refuses it), at a third of
        # the time of a decoding per cell. Bytes that are no UTF-8 (a Latin-1
        # file name) are held escaped, as Python 3 holds them, so that the
        # name finds its file again.
        width = len(COLUMNS)
        cells = b'\0'.join(b'\0'.join(row) for row in rows).decode('utf-8', ESCAPE).split('\0')
        return [make(cells[i:i + width]) for i in range(0, len(cells), width)]
    return [make(cells) for cells in rows]


def size_of(row):
    """(width, height) of a written crop, or None when unknown."""
    try:
        return int(row.width), int(row.height)
    except ValueError:
        return None


# Where a backslash separates folders (Windows), it cannot be inside a name.
_BACKSLASH_SEPARATES = '\\' in (os.sep, os.altsep)


def safe_segments(crop):
    """The segments of a manifest's relative crop path, or None when it is
    not one: empty, absolute, or stepping out of the output root."""
    if not crop or crop.startswith('/') or (_BACKSLASH_SEPARATES and '\\' in crop):
        return None
    segments = crop.split('/')
    if any(s in ('', '.', '..') for s in segments):
        return None
    if os.path.splitdrive(segments[0])[0]:
        return None
    return segments


def crop_file(out_dir, crop):
    segments = safe_segments(crop)
    if segments is None:
        return None
    if PY2 and isinstance(out_dir, bytes):
        # The names on disk are the manifest's texts in UTF-8 (POSIX); on
        # Windows the wide-character calls take the text itself.
        if os.name == 'nt':
            out_dir = out_dir.decode('mbcs')
        else:
            segments = [encode_escaped(s) for s in segments]
    return os.path.join(out_dir, *segments)



class OnDisk(object):
    """Which crops of the rows are on disk: a folder's listing once for a
    folder of many crops, a look at the file itself for one of few."""

    LISTED_FROM = 4

    def __init__(self, out_dir, rows):
        self.out_dir = out_dir
        self.wanted = collections.Counter(r.crop.split('/', 1)[0] for r in rows if r.status == WRITTEN)
        self.listings = {}

    def has(self, crop):
        segments = safe_segments(crop)
        if segments is None:
            return False
        if len(segments) != 2:
            return os.path.isfile(crop_file(self.out_dir, crop))
        return self.has_in(*segments)

    def has_in(self, folder, name):
        """Whether the crop `name` is in the label folder `folder` (both
        single names of the output root's)."""
        if self.wanted[folder] < self.LISTED_FROM:
            return os.path.isfile(crop_file(self.out_dir, folder + '/' + name))
        names = self.listings.get(folder)
        if names is None:
            try:
                names = set(os.listdir(crop_file(self.out_dir, folder)))
            except EnvironmentError:
                names = set()
            self.listings[folder] = names
        if PY2 and not isinstance(name, bytes) and self.out_dir.__class__ is bytes and os.name != 'nt':
            name = encode_escaped(name)
        return name in names
