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

import collections
import math
import os
import sys

from mirelkast_export import REPORT_NAME  # the page's name, which the program's help gives too
from mirelkast_export import files
from mirelkast_export.compat import PY2
from mirelkast_export.report_data import Figures, as_row, crop_file, evenly_spaced, read_manifest, size_of, text
from mirelkast_export.report_templates import (SCRIPT, STYLE, box_text, crop_href, esc, label_html, size_text,
                                               source_hash)
from mirelkast_export.report_thumbnails import made_here

# How many thumbnails a label's contact sheet shows at most, and how many the
# whole page holds at most (a dataset of thousands of labels gets fewer per
# label).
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


# The summary's figures drawn as trouble when they are not 0.
_TROUBLE = ('skipped', 'failed', 'not-finished', 'refused', 'given-up', 'bad-box')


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
        c = f.counts  # the console summary's figures
        items = [('pictures', 'pictures', c.done), ('exported', 'exported', c.exported),
                 ('skipped', 'skipped', c.skipped), ('failed', 'failed pictures', c.failed)]
        if c.not_finished:
            items.append(('not-finished', 'not finished', c.not_finished))
        items += [('boxes', 'boxes', c.boxes), ('written', 'crops written', c.crops),
                  ('labels', 'labels', len(f.labels)), ('refused', 'refused labels', len(c.refused)),
                  ('given-up', 'given up', len(c.given_up)), ('bad-box', 'bad boxes skipped', c.bad_boxes_skipped),
                  ('no-boxes', 'pictures without boxes', len(f.no_boxes))]
        self.add('<ul class="summary">')
        for key, name, value in items:
            trouble = ' trouble' if value and key in _TROUBLE else ''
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
                     % (esc(f.label), esc(f.label), f.anchor, label_html(f.label)))
            for key, value in (('written', len(f.written)), ('refused', f.refused),
                               ('given-up', f.given_up), ('bad-box', f.bad_box)):
                self.add('<td data-count="%s" data-value="%d">%d</td>' % (key, value, value))
            for size in picks:
                self.add('<td data-value="%d">%s</td>' % (size[0] * size[1] if size else -1,
                                                          size_text(size)))
            self.add('</tr>')
        self.add('</tbody></table>')
        if not ranked:
            self.add('<p class="none">no boxes</p>')

    # -- one label

    def label_section(self, f):
        self.add('<section id="%s" class="label-section"><h3>%s</h3>' % (f.anchor, label_html(f.label)))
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
            size = size_of(row)
            title = '%s\n%s\n%s' % (row.crop, box_text(row), size_text(size))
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
                path = crop_file(self.out_dir, row.crop)
                if path is not None:
                    self.sampled.append(row)
                    crops.append((path, size_of(row)))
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
                     % (cx, cy, radius, 'odd' if odd else 'dot', size_text(example),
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
        label = ('label', lambda r: label_html(r.label))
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
              % (source_hash(STYLE), source_hash(SCRIPT)))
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
