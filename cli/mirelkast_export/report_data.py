# -*- coding: utf-8 -*-
"""The data of the export's report: the manifest's rows as Rows of text, and
what they add up to (Figures, a LabelFigures per label); where a row's crop
is on disk.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import collections
import os

from mirelkast_export import manifest, picture
from mirelkast_export.compat import PY2, TEXT
from mirelkast_export.counts import count, records_of_rows
# The manifest's columns, in the order the manifest writes them, and its
# picture-level status of a picture without boxes.
from mirelkast_export.manifest import COLUMNS, NO_BOXES

Row = collections.namedtuple('Row', COLUMNS)

WRITTEN = picture.WRITTEN
REFUSED = picture.REFUSED_LABEL
GIVEN_UP = picture.GIVEN_UP
BAD_BOX = picture.BAD_BOX_SKIPPED
# The statuses of a box that wrote no crop and did not stop its picture.
PASSED_OVER = (REFUSED, GIVEN_UP, BAD_BOX)
# Picture-level outcomes that are failures; so is every 'error: ...'.
PICTURE_FAILURES = (picture.MISSING_ANNOTATION, picture.UNDECODABLE_PICTURE)
ERROR_PREFIX = 'error:'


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


def _as_rows(rows):
    make = Row._make
    if PY2 and rows:
        # The reader's native str is bytes here: decoded all at once, joined
        # by a NUL byte, which no cell holds (csv refuses it), at a third of
        # the time of a decoding per cell.
        width = len(COLUMNS)
        cells = b'\0'.join(b'\0'.join(row) for row in rows).decode('utf-8', 'replace').split('\0')
        return [make(cells[i:i + width]) for i in range(0, len(cells), width)]
    return [make(cells) for cells in rows]


def is_failure(status):
    return status in PICTURE_FAILURES or status.startswith(ERROR_PREFIX)


def size_of(row):
    """(width, height) of a written crop, or None when unknown."""
    try:
        return int(row.width), int(row.height)
    except ValueError:
        return None


class LabelFigures(object):
    """What one label's rows add up to."""

    def __init__(self, label, number):
        self.label = label
        self.anchor = 'label-%d' % number  # dataset text never goes into an id
        self.written = []     # the written rows, in listing order
        self.sizes = []       # (width, height) of each written crop of known size
        self.passed_over = collections.Counter()  # boxes per status of PASSED_OVER
        self._ranked = None

    refused = property(lambda self: self.passed_over[REFUSED])
    given_up = property(lambda self: self.passed_over[GIVEN_UP])
    bad_box = property(lambda self: self.passed_over[BAD_BOX])

    def ranked_sizes(self):
        """The sizes from smallest to largest area."""
        if self._ranked is None:
            self._ranked = sorted(self.sizes, key=lambda s: (s[0] * s[1], s))
        return self._ranked

    def boxes(self):
        return len(self.written) + sum(self.passed_over.values())


class Figures(object):
    """What the page shows of a whole export, from its rows: the export's
    Counts (those of the console's summary, counted by the same function),
    and the rows of each label and of what went wrong."""

    def __init__(self, rows):
        self.rows = rows
        self.counts = count(records_of_rows(rows))
        self.labels = collections.OrderedDict()
        self.no_boxes = []
        self.failures = []  # rows of pictures or boxes that failed
        self.passed_over = dict((status, []) for status in PASSED_OVER)  # their rows
        self.other = []     # rows whose status this page does not know
        for row in rows:
            status = row.status
            if is_failure(status):
                self.failures.append(row)
                if not row.box:
                    continue
            if not row.box:
                if status == NO_BOXES:
                    self.no_boxes.append(row)
                else:
                    self.other.append(row)
                continue
            label = self.labels.get(row.label)
            if label is None:
                label = self.labels[row.label] = LabelFigures(row.label, len(self.labels) + 1)
            if status == WRITTEN:
                label.written.append(row)
                size = size_of(row)
                if size is not None:
                    label.sizes.append(size)
            elif status in self.passed_over:
                label.passed_over[status] += 1
                self.passed_over[status].append(row)
            elif not is_failure(status):
                self.other.append(row)

    refusals = property(lambda self: self.passed_over[REFUSED])
    given_ups = property(lambda self: self.passed_over[GIVEN_UP])
    bad_boxes = property(lambda self: self.passed_over[BAD_BOX])

    def ranked_labels(self):
        """Most crops first, then most boxes, then the label's text."""
        return sorted(self.labels.values(),
                      key=lambda f: (-len(f.written), -f.boxes(), f.label))


def evenly_spaced(count, wanted):
    """`wanted` positions out of range(count), evenly spaced and the same on
    every run: the middle of each of `wanted` equal stretches."""
    wanted = min(count, wanted)
    return [(2 * i + 1) * count // (2 * wanted) for i in range(wanted)]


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
            segments = [s.encode('utf-8') for s in segments]
    return os.path.join(out_dir, *segments)
