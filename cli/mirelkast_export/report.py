# -*- coding: utf-8 -*-
"""The export's report: one static page, OUT/report.html, made from the
manifest's rows (one per box, in listing order), where a user reviews an
export: every crop, found by a search and filters, and each in its
picture, with its boxes drawn.

The page is a single file that a browser opens from file:// with nothing
else. It holds the rows as JSON data and a script that shows them a page
at a time; the crops and the pictures' context views are the export's own
files in OUT, shown by relative links, so the page stays small whatever the
export (a few tens of bytes a box) and OUT can be moved with it. Its
Content Security Policy lets it load images from OUT's own folder and
nothing from anywhere else, and run only its own script.

Everything that comes from the dataset (labels, file names, messages) is
hostile input: it reaches the page only inside the JSON data (escaped so
that it cannot end its block), and the script puts it on the page as text,
never as markup; a link to a crop is its relative path with every segment
URL-quoted.

The header's counts are the console summary's, from the same counting
(counts.count) of the records the rows were written from.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import collections
import gc
import io
import os
import sys
import time

from mirelkast_export import REPORT_NAME  # the page's name, which the program's help gives too
from mirelkast_export import __version__, compat, files
from mirelkast_export.compat import PY2
from mirelkast_export.counts import count, records_of_rows
from mirelkast_export.crops import LABEL_DROPPED
from mirelkast_export.report_data import WRITTEN, OnDisk, as_row, read_manifest, rows_of_record, text
from mirelkast_export.report_templates import SCRIPT, STYLE, crop_href, data_script, esc, quoted, source_hash
from mirelkast_export import report_views
from mirelkast_export.report_views import key_of, views_in
from mirelkast_export.rules import PICTURE_EXTENSION

# Crops shown at a time (a page of the crops' grid).
CROPS_PER_PAGE = 100
# A crop this small on either side, or (in a label of at least MEDIAN_FROM
# crops) this many times off its label's median area, is an outlier.
TINY_SIDE = 8
OFF_MEDIAN = 16
MEDIAN_FROM = 5
# Flags of a row in the page's data.
ODD, GONE = 1, 2


def _number(value):
    try:
        return int(value)
    except ValueError:
        return None


def picture_part(rows, has_crop, view):
    """What the page's data holds of one picture, from its rows alone (the
    manifest's Rows of one entry, in order): (entry, its quoted stem, its
    view as (link, width, height) or None, and for each row (its cells,
    the label, the status, the split, the label used, the crop's area)).
    The cells are those of Page.make_data, but for the indexes that only the
    whole export decides (the picture's, the label's, the status's), which
    it fills in. `has_crop(crop, label, name)` tells whether a written crop
    is on disk (label and name: the crop's folder and file, when it is
    named as cut names it). The workers make the part of each picture they
    cut; a page made again from a manifest makes them all here."""
    entry = rows[0].picture
    stem = entry[:-len(PICTURE_EXTENSION)] if entry.endswith(PICTURE_EXTENSION) else entry
    made = []
    for row in rows:
        (_, box_text, label, xmin, ymin, xmax, ymax, ux1, uy1, ux2, uy2, crop_text, width, height,
         status, detail) = row[:16]
        box = _number(box_text) if box_text else None
        if box is None:
            box = box_text
        crop, w, h, flags, area = 0, None, None, 0, None
        if status == WRITTEN:
            w, h = _number(width), _number(height)
            # The name cut gives a crop, which the page builds from the
            # quoted label and picture: most rows need no link of their own.
            if crop_text == '%s/%s_%s_%s.jpg' % (label, stem, box, label) and \
                    label not in ('', '.', '..') and '/' not in label and '\\' not in label:
                crop = 1
                here = has_crop(crop_text, label, crop_text[len(label) + 1:])
            else:
                crop = crop_href(crop_text) or ''
                here = has_crop(crop_text, None, None)
            if not here:
                flags = GONE
            if w is None or h is None:
                w = h = None
            else:
                area = w * h
        cells = (0, box, -1, _number(ux1), _number(uy1), _number(ux2), _number(uy2), crop, w, h, 0, detail, flags)
        if box_text and (xmin, ymin, xmax, ymax) != (ux1, uy1, ux2, uy2):
            cells += ((xmin, ymin, xmax, ymax),)
        made.append((cells, label if box_text else None, status, row.split, row.label_used, area))
    # Tuples of plain values: the garbage collector stops looking at them,
    # where the program holds every picture's part until the end.
    return entry, quoted(stem), view, tuple(made)


def part_of(record):
    """The picture_part of one picture this process has just cut, from its
    PictureRecord (the rows its manifest lines give back) and the view it
    made of it, if it made one. Its crops written are on disk: it has just
    written them."""
    rows = rows_of_record(record)
    view = report_views.made.pop(key_of(rows[0].picture), None) if rows else None
    return picture_part(rows, lambda crop, label, name: True, view) if rows else None


def parts_of_rows(out_dir, rows, views=None):
    """The picture_part of each picture of the rows (consecutive rows of one
    entry), their crops looked for in the folders' listings, their views in
    the output root's (`views`, views_in's, when the caller has them)."""
    if views is None:
        views = views_in(out_dir)
    on_disk = OnDisk(out_dir, rows)

    def has_crop(crop, label, name):
        return on_disk.has_in(label, name) if label is not None else on_disk.has(crop)
    parts = []
    begin = 0
    for end in range(1, len(rows) + 1):
        if end == len(rows) or rows[end].picture != rows[begin].picture:
            entry = rows[begin].picture
            parts.append(picture_part(rows[begin:end], has_crop, views.get(key_of(entry))))
            begin = end
    return parts


class Page(object):
    """The page being made: its data, from the pictures' parts (and the
    rows, when the page needs them again: the audit's crops)."""

    def __init__(self, out_dir, rows, parts=None):
        self.out_dir = out_dir
        self._rows, self.parts = rows, parts
        self.data = self.script = self.summary = None
        self.counts = None  # counts.count's of the rows' records

    @property
    def rows(self):
        if callable(self._rows):
            self._rows = self._rows()
        return self._rows

    def make_data(self):
        """The rows as the page's data: the pictures, the labels and the
        statuses once each, then a list per row:
        [picture, box, label, x1, y1, x2, y2, crop, width, height, status,
        detail, flags(, coordinates as written)] where crop is 1 for the
        name cut gives a crop (label/name_box_label.jpg), else its link.
        An export with the crops options' columns filled gives every row
        two more cells, after the coordinates as written (null when they
        are the ones used): [..., split, label used], indexes of the
        splits and the labels (-1 for none); the mapping of labels as
        written to labels as used is counted in 'mapping'. The parts are
        those given (a Joined that took them already: the program's), else
        made from the rows."""
        joined = self.parts
        if not isinstance(joined, Joined):
            parts = joined if joined is not None else parts_of_rows(self.out_dir, self.rows)
            joined = Joined()
            for part in parts:
                joined.take(part)
        self.data = joined.data(self.counts)
        return self.data


class Joined(object):
    """The page's data of the pictures' parts (picture_part), taken one at a
    time in listing order: each picture, label, status and split gets its
    index as it first comes, each row its cells. What only the whole
    export decides (the outliers, whether the crops options' cells are
    there) is done once, by data(). The program takes each part as soon as
    the parts of every picture listed before it are there, so that little
    is left to do after the last picture. Rows are tuples, which the
    garbage collector stops walking."""

    def __init__(self):
        self.pictures, self.labels, self.statuses, self.splits = {}, {}, {}, {}
        self.picture_list, self.label_list, self.split_list = [], [], []
        self.rows = []  # the cells of each row, their indexes filled in
        self.extra = []  # (split, label used) of each row, indexes (-1: none)
        self.per_label = collections.defaultdict(list)  # label: [(area, row)] of written crops
        self.mapping = collections.Counter()  # (label, label used): boxes
        # An export without the crops options fills none of their columns:
        # its page is as it was before them.
        self.with_options = False

    def _label(self, label):
        li = self.labels.get(label)
        if li is None:
            li = self.labels[label] = len(self.label_list)
            self.label_list.append((label, quoted(label)))
        return li

    def take(self, part):
        entry, stem, view, made = part
        pi = self.pictures.get(entry)
        if pi is None:
            pi = self.pictures[entry] = len(self.picture_list)
            self.picture_list.append((entry, stem) + (tuple(view) if view else ('', 0, 0)))
        rows, extra, statuses, labels = self.rows, self.extra, self.statuses, self.labels
        for cells, label, status, split, label_used, area in made:
            li = -1
            if label is not None:
                li = labels.get(label)
                if li is None:
                    li = self._label(label)
            si = statuses.get(status)
            if si is None:
                si = statuses[status] = len(statuses)
            if area is not None:
                self.per_label[li].append((area, len(rows)))
            rows.append((pi, cells[1], li) + cells[3:10] + (si,) + cells[11:])
            sp = used = -1
            if split or label_used:
                self.with_options = True
                if split:
                    sp = self.splits.get(split)
                    if sp is None:
                        sp = self.splits[split] = len(self.split_list)
                        self.split_list.append(split)
            if label is not None and label_used:
                used = self._label(label_used)
                self.mapping[(li, used)] += 1
            elif label is not None and status == LABEL_DROPPED:
                self.mapping[(li, -1)] += 1
            extra.append((sp, used))

    def data(self, counts=None):
        """The page's data of the parts taken (`counts`: counts.count's of
        their records, for the crops options' counts)."""
        rows = list(self.rows)
        for crops in self.per_label.values():
            for i in _outliers(crops, rows):
                row = rows[i]
                rows[i] = row[:12] + (row[12] | ODD,) + row[13:]
        label_list = self.label_list
        data = {'pictures': self.picture_list, 'labels': label_list,
                'statuses': sorted(self.statuses, key=self.statuses.get),
                'rows': rows, 'splits': self.split_list, 'page': CROPS_PER_PAGE}
        if self.with_options:
            data['rows'] = [row + (None,) + more if len(row) == 13 else row + more
                            for row, more in zip(rows, self.extra)]
            # As written -> as used, each pair once (-1: dropped), the most
            # boxes first; a label kept as it was is no mapping.
            data['mapping'] = [[li, used, n] for (li, used), n in
                               sorted(self.mapping.items(), key=lambda item: (-item[1], item[0]))
                               if label_list[li][0] != (label_list[used][0] if used >= 0 else None)]
        c = counts
        if c is not None and (c.splits or c.filtered or c.dropped or c.grown or c.formats):
            # The crops options' counts, the summary's (counts.count).
            data['counts'] = {'splits': sorted(c.splits.items()), 'filtered': sorted(c.filtered.items()),
                              'dropped': c.dropped, 'grown': c.grown, 'formats': sorted(c.formats.items())}
        return data


def _outliers(crops, rows):
    """The rows among the crops (area, row) of one label that are outliers:
    under TINY_SIDE on a side, or OFF_MEDIAN times off the median area."""
    median = None
    if len(crops) >= MEDIAN_FROM:
        areas = sorted(area for area, _ in crops)
        median = max(1, areas[(len(areas) - 1) // 2])
    for area, i in crops:
        w, h = rows[i][8], rows[i][9]
        if w < TINY_SIDE or h < TINY_SIDE or (median is not None and not median / OFF_MEDIAN <= area <= median * OFF_MEDIAN):
            yield i


def begin_page(out_dir, rows, counts=None, parts=None):
    """The part of making the page that the rows alone decide (its data
    and counts), done while the workers end. Returns the Page, which
    make_page finishes. `counts` are counts.count's of the records the
    rows were written from, when the caller has them already (the
    program, whose summary they are); else they are counted here. `parts`
    are the pictures' picture_part, in listing order, or the Joined that
    took them, when the caller has them (the program: its workers made
    them, and it joins them as they come); `rows` may then be a function
    that gives the rows, called only when they are needed."""
    # The page's data is many small lists, which hold no cycle: the
    # garbage collector, walking them again and again as they are made,
    # would take longer than making them (ten times as long for 20,000
    # pictures as for 2,000).
    collecting = gc.isenabled()
    gc.disable()
    try:
        page = Page(out_dir, rows if callable(rows) else [as_row(r) for r in rows], parts)
        page.counts = counts or count(records_of_rows(page.rows))
        page.script = data_script(page.make_data())
        page.summary = export_summary(None, page.counts)
    finally:
        if collecting:
            gc.enable()
    return page


def _when(seconds):
    return time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(seconds)) if seconds else 'unknown'


def _counted(key, count, word, many=None):
    """A count as the console says it, its figure marked for the tests."""
    words = compat.plural(count, word, many).split(' ', 1)[1]
    return '<strong data-count="%s">%d</strong> %s' % (key, count, esc(words))


def export_summary(rows, counts=None):
    """The console summary's counts of the rows, in its words, as HTML."""
    c = counts or count(records_of_rows(rows))
    lines = ['%s listed' % _counted('listed', c.done, 'picture'),
             '<strong data-count="exported">%d</strong> exported, <strong data-count="skipped">%d</strong> '
             'skipped, <strong data-count="failed">%d</strong> failed' % (c.exported, c.skipped, c.failed),
             '%s: %s written, %s refused, %s given up' % (
                 _counted('boxes', c.boxes, 'box', 'boxes'), _counted('crops', c.crops, 'crop'),
                 _counted('refused', len(c.refused), 'label'), _counted('given-up', len(c.given_up), 'write'))]
    if c.not_finished:
        lines[1] += ', <strong data-count="not-finished">%d</strong> not finished' % c.not_finished
    if c.bad_boxes_skipped:
        lines.append('%s skipped, their crops would be empty' % _counted('bad-boxes', c.bad_boxes_skipped,
                                                                          'bad box', 'bad boxes'))
    if c.damaged:
        lines.append('%s damaged, their crops cut from the pixels as decoded: %s' % (
            _counted('damaged', len(c.damaged), 'picture'),
            ', '.join('%s (%s)' % (esc(entry), esc(damage)) for entry, damage in c.damaged)))
    if c.labels:
        lines.append('crops in %s' % _counted('labels', len(c.labels), 'label folder'))
    # The crops options' lines, as the console says them.
    if c.filtered:
        lines.append('%s filtered: %s' % (
            _counted('filtered', sum(c.filtered.values()), 'box', 'boxes'),
            ', '.join('<strong data-count="filtered-%s">%d</strong> %s' % (esc(why), n, esc(why))
                      for why, n in sorted(c.filtered.items()))))
    if c.dropped:
        lines.append('%s passed over for their dropped labels' % _counted('dropped', c.dropped, 'box', 'boxes'))
    if c.grown:
        lines.append('%s grown by --pad or --square' % _counted('grown', c.grown, 'crop'))
    if set(c.formats) - set(['jpg']):
        lines.append('crops per format: ' + ', '.join('<strong data-count="format-%s">%d</strong> %s' % (
            esc(ext), n, esc(ext)) for ext, n in sorted(c.formats.items())))
    if c.splits:
        lines.append('crops per split: ' + ', '.join('<strong data-count="split-%s">%d</strong> %s' % (
            esc(split), n, esc(split)) for split, n in sorted(c.splits.items())))
    trouble = c.failed or c.refused or c.given_up or c.bad_boxes_skipped or c.damaged
    return '<ul class="summary%s">%s</ul>' % (' trouble' if trouble else '',
                                             ''.join('<li>%s</li>' % line for line in lines))


def check_summary(check):
    """The dataset check's own counts, as its last lines say them."""
    findings = list(check.findings)
    harmful = len(check.harmful())
    lines = ['%s listed, %s, %s' % (_counted('listed', check.listed, 'entry', 'entries'),
                                    _counted('pictures', len(check.pictures), 'picture'),
                                    _counted('boxes', check.boxes, 'box', 'boxes')),
             '%s: %s would stop the export, lose crops or damage them, %s' % (
                 _counted('findings', len(findings), 'finding'),
                 '<strong data-count="harmful">%d</strong>' % harmful,
                 _counted('notes', len(findings) - harmful, 'note'))]
    return '<ul class="summary%s">%s</ul>' % (' trouble' if harmful else '',
                                             ''.join('<li>%s</li>' % line for line in lines))


def _finding(item):
    fields = [_field(item, name) for name in ('kind', 'picture', 'box', 'detail', 'severity')]
    return [text(fields[0]), None if fields[1] is None else text(fields[1]),
            fields[2] if fields[2] is None or isinstance(fields[2], int) else text(fields[2]),
            text(fields[3]), text(fields[4])]


def _field(item, name):
    """A finding's field, from an object or a mapping; None for a missing one."""
    if hasattr(item, 'get') and not hasattr(item, name):
        return item.get(name)
    return getattr(item, name, None)


def _audit_of(out_dir, page):
    """The audit's findings in OUT/audit.json (--audit, or
    `python -m mirelkast_export.audit OUT`), for the page: its counts and
    model, and its suspects (with their neighbours), duplicate groups and
    crops too small, each crop as the index of its row (or its path, for a
    crop no row names). None without the file. It is plain JSON, read as
    data."""
    import json
    from mirelkast_export.audit import JSON_NAME
    try:
        with io.open(os.path.join(out_dir, JSON_NAME), 'rb') as stream:
            found = json.loads(stream.read().decode('utf-8'))
    except (EnvironmentError, ValueError):
        return None
    if not isinstance(found, dict):
        return None
    rows = dict((row.crop, i) for i, row in enumerate(page.rows) if row.status == WRITTEN)

    def crop(item):
        path = text(item.get('crop')) if isinstance(item, dict) else ''
        return rows.get(path, path)

    def items(key):
        value = found.get(key)
        return [item for item in value if isinstance(item, dict)] if isinstance(value, list) else []
    model = found.get('model') if isinstance(found.get('model'), dict) else {}
    counts = found.get('counts') if isinstance(found.get('counts'), dict) else {}
    return {'model': text(model.get('name', '')),
            'counts': [[text(k), v] for k, v in sorted(counts.items()) if isinstance(v, int)],
            'suspects': [[crop(s), text(s.get('label')), s.get('score'), text(s.get('suggested_label')),
                          [[crop(n), text(n.get('label')), n.get('similarity')]
                           for n in s.get('neighbours') or [] if isinstance(n, dict)]]
                         for s in items('suspects')],
            'groups': [[rows.get(text(c), text(c)) for c in g.get('crops') or []] + [bool(g.get('spans_splits'))]
                       for g in items('duplicate_groups')],
            'small': [crop(t) for t in items('too_small')]}


def _record_header(out_dir):
    from mirelkast_export import record
    try:
        return record.header_in(out_dir) or {}
    except Exception:
        return {}


def make_page(out_dir, rows, findings=None, failures_text=None, title=None, check=None):
    """The report's HTML as text, and the Page it was made from: from the
    rows, or from the Page begin_page began (`rows`, then). `check`, the
    dataset check's result, makes the page of the check."""
    page = rows if isinstance(rows, Page) else begin_page(out_dir, rows)
    data = {}  # what the rows do not give
    if check is not None and findings is None:
        findings = check.findings
    if findings is not None:
        data['findings'] = [_finding(f) for f in findings]
    if failures_text:
        data['messages'] = text(failures_text)
    if check is None:
        audit = _audit_of(out_dir, page)
        if audit is not None:
            data['audit'] = audit
    header = _record_header(out_dir)
    dataset = text(header.get('dataset')) if header.get('dataset') else None
    if check is not None:
        heading = 'Check report' + (': ' + text(title) if title else '')
        summary = check_summary(check)
    else:
        name = os.path.basename(dataset.rstrip('/\\')) if dataset else None
        heading = 'Export report' + (': ' + (text(title) if title else name) if (title or name) else '')
        summary = page.summary
    options = header.get('options')
    meta = [('dataset', dataset or 'unknown (no record in the output root)'),
            ('output', os.path.abspath(text(out_dir)))]
    if check is None:
        meta += [('options that change the crops',
                  ', '.join('--%s %s' % (k.replace('_', '-'), _option_value(v)) for k, v in options)
                  if options else 'unknown'),
                 ('release', text(header.get('release') or 'unknown')),
                 ('exported', _when(header.get('began')))]
    else:
        meta.append(('release', __version__))
    policy = ("default-src 'none'; img-src 'self' file:; style-src %s; script-src %s; base-uri 'none'; "
              "form-action 'none'" % (source_hash(STYLE), source_hash(SCRIPT)))
    parts = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
             '<meta http-equiv="Content-Security-Policy" content="%s">' % policy,
             '<meta name="viewport" content="width=device-width">',
             '<title>%s</title><style>%s</style></head><body>' % (esc(heading), STYLE),
             '<header><h1>%s</h1><dl class="meta">%s</dl>%s</header>'
             % (esc(heading), ''.join('<dt>%s</dt><dd>%s</dd>' % (esc(k), esc(v)) for k, v in meta), summary),
             '<noscript><p>This page shows the export with its script: let the browser run it.</p></noscript>',
             '<nav><a href="#crops">Crops</a> · <a href="#labels">Labels</a> · '
             '<a href="#trouble">What went wrong</a></nav>',
             '<section id="crops"><h2>Crops</h2><div class="controls">'
             '<label>find <input type="search" id="f-q" placeholder="label, picture name, status"></label>'
             '<label>label <select id="f-label"><option value="-1">every label</option></select></label>'
             '<label>status <select id="f-status"><option value="-1">every status</option></select></label>'
             '<label id="split-filter">split <select id="f-split"><option value="-1">every split</option>'
             '</select></label>'
             '<label><input type="checkbox" id="f-odd"> outliers only</label>'
             '<label>order <select id="f-sort"><option value="listing">listing order</option>'
             '<option value="small">smallest first</option><option value="large">largest first</option>'
             '<option value="picture">by picture name</option></select></label></div>'
             '<p class="note">Red: an outlier (under %d pixels on a side, or %d times off its label\'s median '
             'area). Click a crop, a dot or a row for the crop in its picture.</p>' % (TINY_SIDE, OFF_MEDIAN),
             '<div id="plot"></div><p id="found"></p><div class="pager" id="pager-top"></div>'
             '<div class="tiles" id="tiles"></div><div class="pager" id="pager"></div>'
             '<p id="info" aria-live="polite"></p></section>',
             '<section id="labels"><h2>Labels</h2><div id="label-table"></div>'
             '<div id="label-mapping" hidden></div></section>',
             '<section id="trouble"><h2>What went wrong</h2><div id="trouble-tables"></div>'
             '<div id="findings" hidden></div><div id="messages" hidden><h3>Messages</h3></div></section>',
             '<section id="audit" hidden><h2>Audit</h2><div id="audit-body"></div></section>',
             '<div id="context" hidden role="dialog" aria-label="the crop in its picture">'
             '<button type="button" id="context-close">close</button><div id="context-body"></div></div>',
             page.script, data_script(data, 'more'),
             '<script>%s</script></body></html>\n' % SCRIPT]
    return ''.join(parts), page


def _option_value(value):
    if value is True:
        return 'on'
    if value is False:
        return 'off'
    return text(value)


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


def write_report(out_dir, rows, findings=None, failures_text=None, title=None, check=None):
    """Writes OUT/report.html from the manifest's rows (or the Page
    begin_page began from them; and the dataset check's findings, objects
    or mappings with kind, picture, box, detail and severity, or its whole
    result as `check`; and free text of messages) and returns its path.
    The page is written beside under another name and then renamed, so a
    stop never leaves half a report."""
    html, _ = make_page(out_dir, rows, findings, failures_text, title, check)
    data = html.encode('utf-8', 'backslashreplace' if not PY2 else 'replace')
    target = os.path.join(out_dir, REPORT_NAME if not (PY2 and isinstance(out_dir, bytes))
                          else REPORT_NAME.encode('ascii'))
    files.write_atomically(target, data)
    return target


if __name__ == '__main__':
    sys.exit(main())
