# -*- coding: utf-8 -*-
"""The export's report: one static page, OUT/report.html, made from the
manifest's rows (one per box, in listing order).

The page is a single file that a browser opens from file:// with nothing
else: HTML with its CSS, the thumbnails as data: URIs, the plots as inline
SVG, and a few lines of script that sort the label table. Its Content
Security Policy lets it load nothing from anywhere, so a label that got
past the escaping still could not fetch or run anything.

Everything that comes from the dataset (labels, file names, messages) is
hostile input: it is HTML-escaped wherever it is shown, and a link to a
crop is the crop's relative path with every segment URL-quoted, so the
output root can be moved with its report.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import base64
import collections
import hashlib
import math
import os
import sys
import threading

from mirelkast_export import REPORT_NAME  # the page's name, which the program's help gives too)
from mirelkast_export import compat, files, picture
from mirelkast_export.compat import PY2, TEXT
# The manifest's columns, in the order the manifest writes them, and its
# picture-level status of a picture without boxes.
from mirelkast_export import manifest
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

# Thumbnails: the longest side in pixels, their JPEG quality, the threads
# that make them, how many a label's contact sheet shows at most, and how
# many the whole page holds at most (a dataset of thousands of labels gets
# fewer per label).
THUMBNAIL_SIDE = 64
THUMBNAIL_QUALITY = 80
THUMBNAIL_THREADS = 2
SAMPLE_PER_LABEL = 48
THUMBNAILS_IN_ALL = 4000
# Rows shown at most in one table of what went wrong; the rest is counted.
LISTED_AT_MOST = 500
# A crop this small on either side, or (in a label of at least MEDIAN_FROM
# crops) this many times off its label's median area, is drawn as an outlier.
TINY_SIDE = 8
OFF_MEDIAN = 16
MEDIAN_FROM = 5
# The plot: side of its square in pixels, and the grid its points snap to
# (a point per occupied cell, so 100,000 crops draw a few hundred circles).
PLOT_SIDE = 200
PLOT_MARGIN = 30
PLOT_CELL = 2


# ------------------------------------------------------------ reading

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


# ------------------------------------------------------------ figures

def is_failure(status):
    return status in PICTURE_FAILURES or status.startswith(ERROR_PREFIX)


def _size(row):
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
    """The counts of a whole export, from its rows."""

    def __init__(self, rows):
        self.rows = rows
        self.labels = collections.OrderedDict()
        self.pictures = 0
        self.boxes = self.written = 0
        self.no_boxes = []
        self.failures = []  # rows of pictures or boxes that failed
        self.passed_over = dict((status, []) for status in PASSED_OVER)  # their rows
        self.other = []     # rows whose status this page does not know
        last_picture = None
        for row in rows:
            if row.picture != last_picture:
                self.pictures += 1
                last_picture = row.picture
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
            self.boxes += 1
            label = self.labels.get(row.label)
            if label is None:
                label = self.labels[row.label] = LabelFigures(row.label, len(self.labels) + 1)
            if status == WRITTEN:
                self.written += 1
                label.written.append(row)
                size = _size(row)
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
    refused = property(lambda self: len(self.refusals))
    given_up = property(lambda self: len(self.given_ups))
    bad_box = property(lambda self: len(self.bad_boxes))

    def ranked_labels(self):
        """Most crops first, then most boxes, then the label's text."""
        return sorted(self.labels.values(),
                      key=lambda f: (-len(f.written), -f.boxes(), f.label))


def evenly_spaced(count, wanted):
    """`wanted` positions out of range(count), evenly spaced and the same on
    every run: the middle of each of `wanted` equal stretches."""
    wanted = min(count, wanted)
    return [(2 * i + 1) * count // (2 * wanted) for i in range(wanted)]


# ------------------------------------------------------------ HTML pieces

def esc(value):
    """Text for HTML content and quoted attribute values."""
    return (text(value).replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
            .replace('"', '&quot;').replace("'", '&#39;'))


# Where a backslash separates folders (Windows), it cannot be inside a name.
_BACKSLASH_SEPARATES = '\\' in (os.sep, os.altsep)


def _safe_segments(crop):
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


def crop_href(crop):
    """The link from the report to a crop: each segment URL-quoted (so a
    label such as 'a:b' or '#1' stays a relative path), joined by '/'."""
    segments = _safe_segments(crop)
    if segments is None:
        return None
    # A name that is no valid UTF-8 is, under Python 3, text with the file
    # system's bytes escaped: those bytes are what the link names.
    errors = 'strict' if PY2 else 'surrogateescape'
    return '/'.join(compat.quote(s.encode('utf-8', errors), safe=b'' if PY2 else '') for s in segments)


def _crop_file(out_dir, crop):
    segments = _safe_segments(crop)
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


# The codec's decodings at a half, a quarter and an eighth of the size,
# which skip most of the work for a large crop.
_REDUCED = ((8, 'IMREAD_REDUCED_COLOR_8'), (4, 'IMREAD_REDUCED_COLOR_4'), (2, 'IMREAD_REDUCED_COLOR_2'))


def _decoding(cv2, size):
    """The cheapest decoding that still gives THUMBNAIL_SIDE pixels on the
    longer side of a crop of `size` (None when unknown)."""
    if size is not None:
        for factor, name in _REDUCED:
            if max(size) >= factor * THUMBNAIL_SIDE and hasattr(cv2, name):
                return getattr(cv2, name)
    return cv2.IMREAD_COLOR


def thumbnail(path, cv2, np, size=None):
    """A data: URI of a small JPEG of the crop at `path` (of `size`, when
    known), or None when the file is gone or does not decode. The file is
    read with open() and decoded from memory, which takes any name the file
    system has."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except EnvironmentError:
        return None
    picture = cv2.imdecode(np.frombuffer(data, np.uint8), _decoding(cv2, size))
    if picture is None or picture.size == 0:
        return None
    rows, cols = picture.shape[:2]
    scale = THUMBNAIL_SIDE / max(rows, cols)
    if scale < 1:
        size = (max(1, int(round(cols * scale))), max(1, int(round(rows * scale))))
        picture = cv2.resize(picture, size, interpolation=cv2.INTER_AREA)
    ok, encoded = cv2.imencode('.jpg', picture, [cv2.IMWRITE_JPEG_QUALITY, THUMBNAIL_QUALITY])
    if not ok:
        return None
    return 'data:image/jpeg;base64,' + base64.b64encode(encoded.tobytes()).decode('ascii')


def thumbnails_here(crops):
    """The thumbnails of `crops`, (path, size) each, made in this process:
    a data: URI or None each, in their order. The codec lets go of the
    interpreter while it decodes, scales and encodes, so THUMBNAIL_THREADS
    threads make them together (more only wait for each other)."""
    if not crops:
        return []
    import cv2
    import numpy as np
    made = [None] * len(crops)
    failures = []

    def make(first):
        try:
            for i in range(first, len(crops), THUMBNAIL_THREADS):
                path, size = crops[i]
                made[i] = thumbnail(path, cv2, np, size)
        except Exception as failure:
            failures.append(failure)
    helpers = [threading.Thread(target=make, args=(first,)) for first in range(1, THUMBNAIL_THREADS)]
    for helper in helpers:
        helper.start()
    make(0)
    for helper in helpers:
        helper.join()
    if failures:
        raise failures[0]
    return made


def made_here(crops):
    """The thumbnails of `crops` made in this process once they are asked
    for (the default `thumbnails` of begin_page)."""
    return lambda: thumbnails_here(crops)


def _size_text(size):
    return '%d×%d' % size if size else '–'


def _box_text(row):
    coords = ', '.join(text(v) for v in (row.xmin, row.ymin, row.xmax, row.ymax))
    return '%s box %s (%s)' % (row.picture, row.box, coords)


def _label_html(label):
    return '<span class="label">%s</span>' % esc(label)


class Page(object):
    """The page being made: its pieces, and what was found while making it."""

    def __init__(self, out_dir, figures):
        self.out_dir, self.figures = out_dir, figures
        self.parts = []
        self.missing_crops = []
        self.thumbnails = 0
        self._largest_side = None
        self._scaled = {}
        self._cells = {}
        self.uris = {}  # id of a row: its thumbnail
        self.samples = {}  # a label's anchor: the positions of its thumbnails among its crops
        self.sampled = []  # the rows whose thumbnails are asked for, in that order
        self.sheets = []  # (place in parts, a label's figures) of each contact sheet to come
        self.ranked = []  # the labels' figures in the page's order
        self.made = None  # the function that gives the sample's thumbnails

    def add(self, *parts):
        self.parts.extend(parts)

    @property
    def largest_side(self):
        """The export's largest crop side, worked out when the plots first
        need it (after the thumbnails are asked for)."""
        if self._largest_side is None:
            f = self.figures
            self._largest_side = max([max(s) for label in f.labels.values() for s in label.sizes] or [1])
        return self._largest_side

    # -- summary and label table

    def summary(self):
        f = self.figures
        items = (('pictures', 'pictures', f.pictures), ('boxes', 'boxes', f.boxes),
                 ('written', 'crops written', f.written), ('labels', 'labels', len(f.labels)),
                 ('refused', 'refused labels', f.refused), ('given-up', 'given up', f.given_up),
                 ('bad-box', 'bad boxes skipped', f.bad_box),
                 ('failed', 'failed pictures', len(f.failures)),
                 ('no-boxes', 'pictures without boxes', len(f.no_boxes)))
        self.add('<ul class="summary">')
        for key, name, value in items:
            trouble = ' trouble' if value and key in ('refused', 'given-up', 'bad-box', 'failed') else ''
            self.add('<li class="%s"><strong data-count="%s">%d</strong> %s</li>' % (trouble.strip(), key, value, name))
        self.add('</ul>')

    def label_table(self, ranked):
        self.add('<table id="labels" class="sortable"><thead><tr>',
                 '<th data-kind="text">label</th><th>written</th><th>refused</th>'
                 '<th>given up</th><th>bad box</th><th>smallest</th><th>median</th>'
                 '<th>largest</th></tr></thead><tbody>')
        for f in ranked:
            sizes = f.ranked_sizes()
            picks = (sizes[0], sizes[(len(sizes) - 1) // 2], sizes[-1]) if sizes else (None,) * 3
            self.add('<tr data-label="%s"><td data-value="%s"><a href="#%s">%s</a></td>'
                     % (esc(f.label), esc(f.label), f.anchor, _label_html(f.label)))
            for key, value in (('written', len(f.written)), ('refused', f.refused),
                               ('given-up', f.given_up), ('bad-box', f.bad_box)):
                self.add('<td data-count="%s" data-value="%d">%d</td>' % (key, value, value))
            for size in picks:
                self.add('<td data-value="%d">%s</td>' % (size[0] * size[1] if size else -1,
                                                          _size_text(size)))
            self.add('</tr>')
        self.add('</tbody></table>')
        if not ranked:
            self.add('<p class="none">no boxes</p>')

    # -- one label

    def label_section(self, f):
        self.add('<section id="%s" class="label-section"><h3>%s</h3>' % (f.anchor, _label_html(f.label)))
        self.add('<p>%d written, %d refused, %d given up, %d bad boxes skipped</p>'
                 % (len(f.written), f.refused, f.given_up, f.bad_box))
        self.add('<div class="pair">')
        self.plot(f)
        # Its place, filled once the thumbnails are there.
        self.sheets.append((len(self.parts), f))
        self.add('')
        self.add('</div></section>')

    def add_thumbnails(self, uris):
        """Fills every contact sheet in, with the thumbnails of the rows
        sampled (uris: in the order of self.sampled)."""
        self.uris = dict(zip([id(row) for row in self.sampled], uris))
        for at, f in self.sheets:
            self.parts[at] = ''.join(self.contact_sheet(f))

    def contact_sheet(self, f):
        """A label's contact sheet, as pieces of HTML."""
        if not f.written:
            return ['<p class="none">no crops written</p>']
        picks = self.samples[f.anchor]
        if not picks:
            return ['<p class="note">no thumbnails: the page shows %d in all, and they went to the '
                    'labels with the most crops</p>' % THUMBNAILS_IN_ALL]
        sheet = ['<div class="sheet">']
        for i in picks:
            row = f.written[i]
            size = _size(row)
            title = '%s\n%s\n%s' % (row.crop, _box_text(row), _size_text(size))
            uri = self.uris.get(id(row))
            href = crop_href(row.crop)
            if uri is None:
                self.missing_crops.append(row)
                sheet.append('<span class="thumb gone" title="%s">?</span>' % esc(title + '\n(not found)'))
                continue
            self.thumbnails += 1
            sheet.append('<a class="thumb" href="%s" title="%s"><img src="%s" alt="%s"></a>'
                         % (esc(href), esc(title), uri, esc(row.crop)))
        sheet.append('</div>')
        if len(picks) < len(f.written):
            sheet.append('<p class="note">%d of %d crops, evenly spaced in listing order</p>'
                         % (len(picks), len(f.written)))
        return sheet

    def pick_samples(self, ranked):
        """Picks the sample of every contact sheet: SAMPLE_PER_LABEL a label
        at most, fewer when there are many labels, THUMBNAILS_IN_ALL in all,
        the labels with the most crops first. Returns the crops to make
        thumbnails of, (path, size) each."""
        per_label = max(1, min(SAMPLE_PER_LABEL, THUMBNAILS_IN_ALL // max(1, len(ranked))))
        left = THUMBNAILS_IN_ALL
        crops = []
        for f in ranked:
            picks = self.samples[f.anchor] = evenly_spaced(len(f.written), min(per_label, left))
            left -= len(picks)
            for i in picks:
                row = f.written[i]
                path = _crop_file(self.out_dir, row.crop)
                if path is not None:
                    self.sampled.append(row)
                    crops.append((path, _size(row)))
        return crops

    def _scale(self, side):
        """Pixels along an axis for a crop side, on a log scale from 1 to the
        largest side of the export (the same on every label's plot)."""
        at = self._scaled.get(side)
        if at is None:
            top = math.log(max(2, self.largest_side))
            at = self._scaled[side] = PLOT_SIDE * math.log(max(1, side)) / top
        return at

    def _cell_of(self, side):
        """The plot's grid cell along an axis for a crop side."""
        cell = self._cells.get(side)
        if cell is None:
            cell = self._cells[side] = int(self._scale(side) // PLOT_CELL)
        return cell

    def plot(self, f):
        """Crop widths against heights, on log scales so that a 2-pixel crop
        sits far from the 200-pixel ones; outliers in red."""
        if not f.sizes:
            return
        sizes = f.ranked_sizes()
        median = sizes[(len(sizes) - 1) // 2]
        median_area = max(1, median[0] * median[1]) if len(sizes) >= MEDIAN_FROM else None
        low, high = (0, 0) if median_area is None else (median_area / OFF_MEDIAN, median_area * OFF_MEDIAN)
        cell_of = self._cell_of
        cells = {}
        for (w, h), count in collections.Counter(f.sizes).items():
            key = (cell_of(w), cell_of(h))
            area = w * h
            odd = w < TINY_SIDE or h < TINY_SIDE or (median_area is not None and not low <= area <= high)
            cell = cells.get(key)
            if cell is None:
                cells[key] = [count, odd, (w, h)]
            else:
                cell[0] += count
                cell[1] = cell[1] or odd
                cell[2] = min(cell[2], (w, h))
        full = PLOT_SIDE + PLOT_MARGIN + 10
        self.add('<svg class="plot" width="%d" height="%d" viewBox="0 0 %d %d" role="img">'
                 '<title>widths and heights</title>' % (full, full, full, full))
        base = PLOT_SIDE + 10
        self.add('<path d="M%d 10V%dH%d" class="axis"/>' % (PLOT_MARGIN, base, PLOT_MARGIN + PLOT_SIDE))
        last = None
        for tick in _ticks(self.largest_side):
            at = self._scale(tick)
            if last is not None and at - last < 16:
                continue
            last = at
            self.add('<text x="%.1f" y="%d" class="tick" text-anchor="middle">%d</text>'
                     % (PLOT_MARGIN + at, base + 12, tick))
            self.add('<text x="%d" y="%.1f" class="tick" text-anchor="end">%d</text>'
                     % (PLOT_MARGIN - 3, base - at + 3, tick))
        self.add('<text x="%d" y="%d" class="axis-name">width</text>' % (PLOT_MARGIN + PLOT_SIDE - 30, base + 24))
        self.add('<text x="%d" y="16" class="axis-name">height</text>' % (PLOT_MARGIN + 5))
        for (x, y), (count, odd, example) in sorted(cells.items()):
            cx = PLOT_MARGIN + x * PLOT_CELL + PLOT_CELL / 2
            cy = base - y * PLOT_CELL - PLOT_CELL / 2
            radius = min(7, (3.5 if odd else 2.5) + math.log(count, 4))
            self.add('<circle cx="%.1f" cy="%.1f" r="%.1f" class="%s"><title>%s%s</title></circle>'
                     % (cx, cy, radius, 'odd' if odd else 'dot', _size_text(example),
                        ' and %d more' % (count - 1) if count > 1 else ''))
        self.add('</svg>')

    # -- what went wrong

    def trouble_table(self, title, key, rows, columns):
        self.add('<h3 id="%s">%s: <span data-count="%s">%d</span></h3>' % (key, title, key, len(rows), ))
        if not rows:
            return
        self.add('<table class="trouble"><thead><tr>%s</tr></thead><tbody>'
                 % ''.join('<th>%s</th>' % name for name, _ in columns))
        for row in rows[:LISTED_AT_MOST]:
            self.add('<tr>%s</tr>' % ''.join('<td>%s</td>' % cell(row) for _, cell in columns))
        self.add('</tbody></table>')
        if len(rows) > LISTED_AT_MOST:
            self.add('<p class="note">the first %d of %d</p>' % (LISTED_AT_MOST, len(rows)))

    def what_went_wrong(self, findings, failures_text):
        f = self.figures
        picture = ('picture', lambda r: esc(r.picture))
        box = ('box', lambda r: esc(r.box))
        label = ('label', lambda r: _label_html(r.label))
        coords = ('coordinates', lambda r: esc(', '.join((r.xmin, r.ymin, r.xmax, r.ymax))))
        status = ('status', lambda r: esc(r.status))
        detail = ('detail', lambda r: '<span class="detail">%s</span>' % esc(r.detail))
        self.add('<section id="trouble"><h2>What went wrong</h2>')
        self.trouble_table('Failed pictures', 'failures', f.failures, (picture, box, status, detail))
        self.trouble_table('Refused labels', 'refusals', f.refusals, (label, picture, box, detail))
        self.trouble_table('Given-up writes', 'given-ups', f.given_ups, (picture, box, label, detail))
        self.trouble_table('Bad boxes skipped', 'bad-boxes', f.bad_boxes,
                           (picture, box, label, coords, detail))
        if self.missing_crops:
            crop = ('crop', lambda r: esc(r.crop))
            self.trouble_table('Crops not found on disk', 'missing-crops', self.missing_crops,
                               (crop, picture, box))
        if f.other:
            self.trouble_table('Rows of an unknown status', 'other', f.other, (picture, box, status, detail))
        if f.no_boxes:
            self.add('<details><summary>Pictures without boxes: %d</summary><p class="names">%s</p></details>'
                     % (len(f.no_boxes), ' '.join(esc(r.picture) for r in f.no_boxes[:LISTED_AT_MOST])))
        if findings is not None:
            self.check_findings(findings)
        if failures_text:
            self.add('<h3>Messages</h3><pre class="messages">%s</pre>' % esc(failures_text))
        self.add('</section>')

    def check_findings(self, findings):
        """The dataset check's findings, grouped by kind; with a severity
        column when the findings carry one."""
        fields = ('kind', 'picture', 'box', 'detail', 'severity')
        findings = [tuple(text(_field(item, name)) for name in fields) for item in findings]
        severities = any(f[4] for f in findings)
        self.add('<h3 id="findings">Dataset check findings: <span data-count="findings">%d</span></h3>'
                 % len(findings))
        by_kind = collections.OrderedDict()
        for finding in findings:
            by_kind.setdefault(finding[0], []).append(finding)
        for kind, items in sorted(by_kind.items()):
            self.add('<h4>%s: %d</h4><table class="trouble"><thead><tr><th>picture</th><th>box</th>'
                     '<th>detail</th>%s</tr></thead><tbody>'
                     % (esc(kind), len(items), '<th>severity</th>' if severities else ''))
            for _, picture, box, detail, severity in items[:LISTED_AT_MOST]:
                self.add('<tr><td>%s</td><td>%s</td><td class="detail">%s</td>%s</tr>'
                         % (esc(picture), esc(box), esc(detail),
                            '<td>%s</td>' % esc(severity) if severities else ''))
            self.add('</tbody></table>')
            if len(items) > LISTED_AT_MOST:
                self.add('<p class="note">the first %d of %d</p>' % (LISTED_AT_MOST, len(items)))


def _ticks(top):
    """1, 2, 5, 10, 20, 50, ... up to top."""
    tick, steps = 1, (2, 2.5, 2)
    while tick <= top:
        for step in steps:
            if tick > top:
                return
            yield int(tick)
            tick *= step


def _field(item, name):
    """A finding's field, from an object or a mapping; None for a missing one."""
    if hasattr(item, 'get') and not hasattr(item, name):
        return item.get(name)
    return getattr(item, name, None)


STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.5em}h2{margin-top:2em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #ddd;padding:2px 8px;text-align:right;vertical-align:top}
th{background:#f3f3f3;cursor:pointer;user-select:none}
td:first-child,th:first-child,.trouble td,.trouble th{text-align:left}
.label{white-space:pre-wrap;outline:1px dotted #bbb}
.summary{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.5em 1.5em}
.summary .trouble strong{color:#b00}
.pair{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}
.sheet{display:flex;flex-wrap:wrap;gap:3px;max-width:760px}
.thumb{display:inline-flex;width:64px;height:64px;align-items:center;justify-content:center;
background:#eee;text-decoration:none;color:#b00}
.thumb img{max-width:64px;max-height:64px;min-width:8px;min-height:8px;image-rendering:pixelated}
.plot .axis{stroke:#888;fill:none}.plot .tick{font-size:9px;fill:#666}
.plot .axis-name{font-size:10px;fill:#444}
.plot .dot{fill:#2a6fb0;fill-opacity:.5}.plot .odd{fill:#e01010;stroke:#600;stroke-width:1}
.note,.none{color:#666;font-size:.9em}
.detail,.messages,.names{white-space:pre-wrap;word-break:break-word}
.trouble{max-width:100%}
"""

SCRIPT = """
document.querySelectorAll('table.sortable').forEach(function (table) {
  table.querySelectorAll('th').forEach(function (th, column) {
    th.addEventListener('click', function () {
      var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
      var text = th.getAttribute('data-kind') === 'text';
      var down = th.getAttribute('data-down') !== 'yes';
      table.querySelectorAll('th').forEach(function (o) { o.removeAttribute('data-down'); });
      if (down) th.setAttribute('data-down', 'yes');
      rows.sort(function (a, b) {
        var x = a.cells[column].getAttribute('data-value'), y = b.cells[column].getAttribute('data-value');
        var order = text ? x.localeCompare(y) : Number(x) - Number(y);
        return down ? -order : order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
"""


def _source_hash(source):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(source.encode('utf-8')).digest()).decode('ascii')


def begin_page(out_dir, rows, thumbnails=made_here):
    """The part of making the page that the rows alone decide: the figures,
    and the thumbnails of the sample asked for. Returns the Page, which
    make_page finishes. thumbnails(crops) is given the crops to show,
    (path, size) each, and returns a function that gives their thumbnails
    (a data: URI or None each, in their order) once the rest is made."""
    figures = Figures([as_row(r) for r in rows])
    page = Page(out_dir, figures)
    page.ranked = figures.ranked_labels()
    page.made = thumbnails(page.pick_samples(page.ranked))
    return page


def make_page(out_dir, rows, findings=None, failures_text=None, title=None, thumbnails=made_here):
    """The report's HTML as text, and the Page it was made from: from the
    rows, or from the Page begin_page began (`rows`, then)."""
    page = rows if isinstance(rows, Page) else begin_page(out_dir, rows, thumbnails)
    ranked = page.ranked
    policy = ("default-src 'none'; img-src data:; style-src %s; script-src %s"
              % (_source_hash(STYLE), _source_hash(SCRIPT)))
    heading = 'Export report' + (': ' + text(title) if title else '')
    page.add('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
             '<meta http-equiv="Content-Security-Policy" content="%s">' % policy,
             '<meta name="viewport" content="width=device-width">',
             '<title>%s</title><style>%s</style></head><body>' % (esc(heading), STYLE),
             '<h1>%s</h1>' % esc(heading))
    page.summary()
    page.add('<p><a href="#trouble">What went wrong</a></p><h2>Labels</h2>')
    page.label_table(ranked)
    page.add('<h2>Crops per label</h2><p class="note">Widths against heights (log scales; red: '
             'under %d pixels on a side or %d times off the label\'s median area), and thumbnails '
             'linking to the crops.</p>' % (TINY_SIDE, OFF_MEDIAN))
    for f in ranked:
        page.label_section(f)
    page.add_thumbnails(page.made())
    page.what_went_wrong(findings, failures_text)
    page.add('<script>%s</script></body></html>\n' % SCRIPT)
    return ''.join(page.parts), page


def main(argv=None):
    """python -m mirelkast_export.report MANIFEST OUT: the page of an export
    from its manifest file."""
    import argparse
    parser = argparse.ArgumentParser(prog='python -m mirelkast_export.report',
                                     description='Writes OUT/%s from the manifest of an export '
                                                 'into OUT.' % REPORT_NAME)
    parser.add_argument('manifest', metavar='MANIFEST', help='the manifest (CSV) of the export')
    parser.add_argument('out', metavar='OUT', help='the output root the manifest describes')
    args = parser.parse_args(argv)
    try:
        path = write_report(args.out, read_manifest(args.manifest))
    except (EnvironmentError, ValueError) as error:
        sys.stderr.write('%s: %s\n' % (parser.prog, error))
        return 1
    sys.stdout.write('%s\n' % path)
    return 0


def write_report(out_dir, rows, findings=None, failures_text=None, title=None, thumbnails=made_here):
    """Writes OUT/report.html from the manifest's rows (or the Page
    begin_page began from them; and the dataset check's findings, objects
    or mappings with kind, picture, box and detail; and free text of
    messages) and returns its path; `thumbnails` makes the thumbnails, as
    for begin_page. The page is written beside under another name and then
    renamed, so a stop never leaves half a report."""
    html, _ = make_page(out_dir, rows, findings, failures_text, title, thumbnails)
    data = html.encode('utf-8', 'backslashreplace' if not PY2 else 'replace')
    target = os.path.join(out_dir, REPORT_NAME if not (PY2 and isinstance(out_dir, bytes))
                          else REPORT_NAME.encode('ascii'))
    files.write_atomically(target, data)
    return target


if __name__ == '__main__':
    sys.exit(main())
