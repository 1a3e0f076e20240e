# -*- coding: utf-8 -*-
"""The export's HTML report: the manifest's rows read back under 2.7 and 3,
the page's data made from a real export (escaping, links, outliers, views,
the console's counts), and the page as headless Chromium shows it
(Python 3): search, pages, context, what went wrong, the check's page."""
from __future__ import division, unicode_literals

import collections
import csv
import io
import json
import os
import re
import shutil
import sys
import time
import traceback
from xml.sax.saxutils import escape

import cv2
import numpy as np
import pytest

import mirelkast
from conftest import PY3, Recorder, obj

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'cli'))
from mirelkast_export import files, report, report_data  # noqa: E402

if PY3:
    from html.parser import HTMLParser
    from urllib.parse import unquote
    from urllib.request import url2pathname
else:
    from HTMLParser import HTMLParser
    from urllib import unquote as _unquote_bytes, url2pathname

    def unquote(text):
        return _unquote_bytes(text.encode('ascii')).decode('utf-8')

# Where the browser test leaves its screenshots (kept for a look by hand).
SCREENSHOTS = os.environ.get('MIRELKAST_SCREENSHOTS')


# ------------------------------------------------------------ rows of a real export

def _refused(label):
    return label in ('.', '..') or '/' in label or os.sep in label


def export(ds, pictures):
    """Exports `pictures` (name: list of (label, box texts)) of `ds` with the
    module's own `cut`, and returns the manifest's rows for what it did,
    taken from the crops on disk. A picture absent from `ds` gets its
    outcome from `cut` as the program would report it."""
    rows = []
    for name in sorted(pictures):
        boxes = pictures[name]
        stdout, sys.stdout = sys.stdout, io.StringIO() if PY3 else io.BytesIO()
        try:
            try:
                result = ds.cut(name)
            finally:
                printed, sys.stdout = sys.stdout.getvalue(), stdout
        except Exception:
            kind, value = sys.exc_info()[:2]
            message = traceback.format_exception_only(kind, value)[-1].strip()
            rows.append(row(name + '.jpg', status='error: ' + message))
            continue
        if result == -1:
            status = 'missing annotation' if 'xml not found' in printed else 'undecodable picture'
            rows.append(row(name + '.jpg', status=status, detail=printed.strip()))
            continue
        if not boxes:
            rows.append(row(name + '.jpg', status='no boxes'))
        for idx, (label, box) in enumerate(boxes, 1):
            crop = '%s/%s_%d_%s.jpg' % (label, name, idx, label)
            fields = dict(zip(('xmin', 'ymin', 'xmax', 'ymax'), [str(v) for v in box]))
            fields.update(('used_' + k, str(int(v))) for k, v in list(fields.items())
                          if re.match(r'\s*[-+]?\d+\s*$', v))
            if _refused(label):
                rows.append(row(name + '.jpg', idx, label, status='refused label', **fields))
                continue
            path = os.path.join(ds.out, *crop.split('/'))
            if not os.path.exists(path):
                rows.append(row(name + '.jpg', idx, label, status='given up', **fields))
                continue
            with open(path, 'rb') as f:  # any name: OpenCV takes no text that is no UTF-8
                shape = cv2.imdecode(np.frombuffer(f.read(), np.uint8), cv2.IMREAD_COLOR).shape
            rows.append(row(name + '.jpg', idx, label, crop=crop, width=str(shape[1]),
                            height=str(shape[0]), status='written', **fields))
    return rows


def row(picture, box='', label='', **fields):
    values = dict((c, '') for c in report_data.COLUMNS)
    values.update(picture=picture, box=str(box), label=label, **fields)
    return report_data.Row(**values)


def make(ds, pictures, size=(60, 100), escape_labels=False):
    for name, boxes in sorted(pictures.items()):
        ds.picture(name, *size)
        ds.annotate(name, *[obj(escape(label) if escape_labels else label, box)
                            for label, box in boxes])


GOOD = {
    '000001': [('dog', (0, 0, 30, 20)), ('cat', (10, 10, 60, 50)), ('dog', (5, 5, 45, 40))],
    '000002': [('dog', (20, 10, 80, 55)), ('person', (0, 0, 100, 60))],
    '000003': [('cat', (0, 0, 40, 30)), ('cat', (1, 1, 3, 3)), ('cat', (20, 20, 70, 55))],
    '000004': [],
}


# ------------------------------------------------------------ the manifest read back

HOSTILE_TEXTS = ['a,b', 'say "hi"', 'two\nlines', 'cr\r\nlf', 'ünïcödé 犬', '🐕', ' padded ', '']


def _write_csv(path, header, records):
    """The manifest as the csv module writes it under each Python."""
    if PY3:
        with io.open(path, 'w', encoding='utf-8', newline='') as f:
            writer = csv.writer(f)
            writer.writerow(header)
            writer.writerows(records)
    else:
        with io.open(path, 'wb') as f:
            writer = csv.writer(f)
            for cells in [header] + list(records):
                writer.writerow([c.encode('utf-8') for c in cells])


def test_manifest_round_trips_hostile_texts(tmp_root):
    rows = [row('%d.jpg' % i, i, text, crop='%s/%d_%d_%s.jpg' % (text, i, i, text), detail=text,
                status='written', width='3', height='4')
            for i, text in enumerate(HOSTILE_TEXTS, 1)]
    rows.append(row('9.jpg', status='error: ValueError: invalid literal for int() with base 10: \'12.5\''))
    path = os.path.join(tmp_root, 'manifest.csv')
    _write_csv(path, report_data.COLUMNS, [list(r) for r in rows])
    assert report_data.read_manifest(path) == rows


@pytest.mark.parametrize('case', ['reordered', 'extra column', 'byte order mark', 'missing column',
                                  'empty', 'huge field', 'earlier release'])
def test_manifest_columns(tmp_root, case):
    path = os.path.join(tmp_root, 'manifest.csv')
    one = row('1.jpg', 1, 'dog', crop='dog/1_1_dog.jpg', status='written')
    header = list(report_data.COLUMNS)
    cells = list(one)
    if case == 'reordered':
        header.reverse()
        cells.reverse()
    elif case == 'extra column':
        header.insert(3, 'note')
        cells.insert(3, 'anything')
    elif case == 'missing column':
        at = header.index('detail')
        del header[at], cells[at]
    elif case == 'earlier release':  # without the columns of the crops options: they read empty
        del header[16:], cells[16:]
    elif case == 'huge field':  # past the csv module's default limit
        one = one._replace(label='x' * 200000)
        cells[header.index('label')] = one.label
    if case == 'empty':
        open(path, 'wb').close()
    else:
        _write_csv(path, header, [cells])
    if case == 'byte order mark':
        with open(path, 'rb') as f:
            data = f.read()
        with open(path, 'wb') as f:
            f.write(b'\xef\xbb\xbf' + data)
    if case in ('missing column', 'empty'):
        match = {'missing column': 'no column detail', 'empty': 'empty'}[case]
        with pytest.raises(ValueError, match=match):
            report_data.read_manifest(path)
    else:
        limit = csv.field_size_limit()
        assert report_data.read_manifest(path) == [one]
        assert csv.field_size_limit() == limit


def test_the_page_from_a_manifest_file(ds):
    import subprocess
    make(ds, GOOD)
    manifest = os.path.join(ds.out, 'manifest.csv')
    _write_csv(manifest, report_data.COLUMNS, [list(r) for r in export(ds, GOOD)])
    command = [sys.executable, '-m', 'mirelkast_export.report', manifest, ds.out]
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, '..', '..', 'cli'))
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    assert (child.returncode, out.decode().strip()) == (0, os.path.join(ds.out, 'report.html')), err
    assert Elements(page_of(ds.out)).texts['crops'] == ['8']
    os.remove(manifest)
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    assert child.returncode == 1 and out == b'' and b'manifest.csv' in err


# ------------------------------------------------------------ the page's HTML and data

class Elements(HTMLParser):
    """Every element of a page with its attributes, the text inside each
    element that has a data-count, and the JSON blocks by id."""

    def __init__(self, text):
        HTMLParser.__init__(self)
        self.elements = []
        self.open = []
        self.texts = {}
        self.json = {}
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if tag not in ('img', 'meta', 'path', 'br', 'input'):
            self.open.append((tag, attrs, []))

    def handle_endtag(self, tag):
        while self.open:
            opened, attrs, text = self.open.pop()
            key = attrs.get('data-count')
            if key:
                self.texts.setdefault(key, []).append(''.join(text))
            if opened == 'script' and attrs.get('type') == 'application/json':
                self.json[attrs['id']] = json.loads(''.join(text))
            for _, _, outer in self.open:
                outer.extend(text)
            if opened == tag:
                break

    def handle_data(self, data):
        if self.open:
            self.open[-1][2].append(data)

    def all(self, tag, **wanted):
        return [a for t, a in self.elements
                if t == tag and all(a.get(k.replace('_', '-')) == v for k, v in wanted.items())]

    def counts(self):
        return dict((k, int(v[0])) for k, v in self.texts.items())


def page_of(out):
    with io.open(os.path.join(out, report.REPORT_NAME), encoding='utf-8') as f:
        return f.read()


def comparable(page, out):
    """A page with its output root and the date of its export taken out."""
    return re.sub(r'<dt>exported</dt><dd>[^<]*</dd>', '', page.replace(out, 'OUT'))


class Data(object):
    """The page's data, with each row's crop link and picture as the
    page's script works them out."""

    def __init__(self, page):
        self.data = Elements(page).json['data']
        self.rows = self.data['rows']
        self.pictures, self.labels, self.statuses = self.data['pictures'], self.data['labels'], self.data['statuses']

    def href(self, cells):
        crop = cells[7]
        if crop == 1:
            quoted = self.labels[cells[2]][1]
            return '%s/%s_%s_%s.jpg' % (quoted, self.pictures[cells[0]][1], cells[1], quoted)
        return crop

    def status(self, cells):
        return self.statuses[cells[10]]

    def written(self):
        return [c for c in self.rows if self.status(c) == 'written']


def expected_counts(rows):
    """The header's counts, worked out from the rows here: the console's."""
    pictures = collections.OrderedDict()
    for r in rows:
        pictures.setdefault(r.picture, []).append(r)
    failed = [p for p, rs in pictures.items() if any(r.status.startswith('error:') for r in rs)]
    skipped = [p for p, rs in pictures.items()
               if any(r.status in ('missing annotation', 'undecodable picture') for r in rs)]
    status = lambda s: sum(1 for r in rows if r.box and r.status == s)
    counts = {'listed': len(pictures), 'failed': len(failed), 'skipped': len(skipped),
              'exported': len(pictures) - len(failed) - len(skipped),
              'boxes': sum(1 for r in rows if r.box and r.picture not in failed),
              'crops': status('written'), 'refused': status('refused label'), 'given-up': status('given up')}
    if status('written'):
        counts['labels'] = len(set(r.crop.split('/')[0] for r in rows if r.status == 'written'))
    if status('bad box skipped'):
        counts['bad-boxes'] = status('bad box skipped')
    return counts


def test_page_counts_links_and_outliers(ds):
    make(ds, GOOD)
    rows = export(ds, GOOD)
    path = report.write_report(ds.out, rows)
    assert path == os.path.join(ds.out, 'report.html')
    page = Elements(page_of(ds.out))
    assert page.counts() == expected_counts(rows)
    data = Data(page_of(ds.out))
    assert [label for label, _ in data.labels] == ['dog', 'cat', 'person']  # in listing order
    # Every row is there; every link to a crop reaches its file.
    assert len(data.rows) == len(rows)
    links = sorted(unquote(data.href(c)) for c in data.written())
    assert links == sorted(r.crop for r in rows if r.status == 'written')
    assert all(os.path.isfile(os.path.join(ds.out, *link.split('/'))) for link in links)
    # The 2-pixel crop of 000003 is the one outlier; none is missing on disk.
    assert [(c[8], c[9]) for c in data.rows if c[12] & report.ODD] == [(2, 2)]
    assert not [c for c in data.rows if c[12] & report.GONE]
    # No view was made for this export (cut alone): every picture says so.
    assert [p[2] for p in data.pictures] == [''] * 4


def test_rows_of_other_statuses_and_crops_gone(tmp_root):
    coords = dict(zip(report_data.COLUMNS[3:11], ['1', '2', '30.5', '40'] + ['1', '2', '', '40']))
    rows = [row('1.jpg', 1, 'dog', status='bad box skipped', detail='fractional xmax', **coords),
            row('1.jpg', 2, 'dog', crop='dog/1_2_dog.jpg', width='5', height='6', status='written'),
            row('2.jpg', 1, 'cat', status='resumed later'),
            row('3.jpg', status='no boxes')]
    report.write_report(tmp_root, rows)
    page = Elements(page_of(tmp_root))
    assert page.counts() == expected_counts(rows)
    data = Data(page_of(tmp_root))
    bad, written, later, none = data.rows
    assert bad[3:7] == [1, 2, None, 40] and bad[13] == ['1', '2', '30.5', '40'] and bad[11] == 'fractional xmax'
    assert written[12] == report.GONE | report.ODD  # not on disk, and under 8 pixels a side
    assert (data.status(later), data.status(none), none[2]) == ('resumed later', 'no boxes', -1)


HOSTILE_LABELS = ['<script>alert(1)</script>', '<svg onload=alert(1)>', '"><img src=x onerror=alert(1)>',
                  "it's & <b>", '</script><script>alert(2)</script>',
                  'a#b?c=%41 d', 'javascript:alert(1)', 'ünï\ncode', 'back\\slash', 'dog ']


def test_page_escapes_what_comes_from_the_dataset(ds):
    pictures = dict(('%06d' % i, [(label, (0, 0, 20, 20))]) for i, label in enumerate(HOSTILE_LABELS))
    pictures['000099'] = [('..', (0, 0, 5, 5))]
    make(ds, pictures, escape_labels=True)
    rows = export(ds, pictures)
    written = [r for r in rows if r.status == 'written']
    assert len(written) == len(HOSTILE_LABELS) - 2  # the two with a '/' are refused
    findings = [{'kind': '<i>kind</i>', 'picture': '<u>x</u>.jpg', 'box': 1, 'detail': '</table>'}]
    report.write_report(ds.out, rows, findings, failures_text='</pre><script>bad()</script>',
                        title='<b>title</b>')
    text = page_of(ds.out)
    page = Elements(text)
    # The only elements are the page's own: its two blocks of data and its
    # script, no element that a label names, no image before the script runs.
    assert [a.get('type') for a in page.all('script')] == ['application/json'] * 2 + [None]
    assert not [t for t, _ in page.elements if t in ('b', 'u', 'i', 'img', 'svg')]
    blocks = re.findall(r'<script type="application/json" id="\w+">(.*?)</script>', text, re.S)
    assert len(blocks) == 2 and not [b for b in blocks if re.search('[<>&]', b)]
    data = Data(text)
    assert sorted(label for label, _ in data.labels) == sorted(HOSTILE_LABELS + ['..'])
    for cells in data.written():
        href = data.href(cells)
        assert re.match(r'[A-Za-z0-9%._~-]+/[A-Za-z0-9%._~-]+$', href), href
        assert os.path.isfile(os.path.join(ds.out, *unquote(href).split('/')))
    assert page.json['more']['findings'] == [['<i>kind</i>', '<u>x</u>.jpg', 1, '</table>', '']]


LATIN_1 = b'caf\xe9'


def test_links_are_quoted_as_urllib_quotes_them():
    """The page quotes its links itself (a worker imports no urllib): the
    same text as urllib's quote with nothing safe, under either Python."""
    if PY3:
        from urllib.parse import quote
    else:
        from urllib import quote
    from mirelkast_export.compat import quote as ours
    names = [label.encode('utf-8') for label in HOSTILE_LABELS] + [
        b'', b'plain_name-1.2', b'tilde~x', b'%41%', b'a/b:c;d@e', b'\x00\x7f\x80\xff', LATIN_1]
    assert [ours(n) for n in names] == [quote(n, safe=b'' if not PY3 else '') for n in names]
    assert set(type(ours(n)) for n in names) == set([str])




@pytest.mark.skipif(sys.platform == 'win32', reason='a name of bytes that are no UTF-8: POSIX')
def test_a_name_that_is_no_utf8_finds_its_crop(ds):
    """Under 2.7 too, the page's rows (as the program makes them) find the
    crop of a picture whose name is Latin-1 bytes, and link to it."""
    name = os.fsdecode(LATIN_1) if PY3 else LATIN_1
    ds.picture(name)
    ds.annotate(name, obj('dog', (0, 0, 20, 20)))
    rows = program_rows(ds, [name])
    assert rows[0].status == 'written'
    report.write_report(ds.out, rows)
    with io.open(os.path.join(ds.out, 'report.html'), 'rb') as f:
        data = Data(f.read().decode('utf-8'))
    cells, = data.rows
    assert cells[12] == 0  # found on disk
    assert data.href(cells) == 'dog/caf%E9_1_dog.jpg'
    out = ds.out.encode('utf-8') if not isinstance(ds.out, bytes) else ds.out
    assert os.path.isfile(os.path.join(out, b'dog', LATIN_1 + b'_1_dog.jpg'))


def test_a_failed_write_leaves_no_report(ds):
    make(ds, GOOD)
    rows = export(ds, GOOD)
    os.makedirs(os.path.join(ds.out, 'report.html', 'in the way'))
    with pytest.raises(EnvironmentError):
        report.write_report(ds.out, rows)
    assert sorted(os.listdir(ds.out)) == ['cat', 'dog', 'person', 'report.html']
    assert os.listdir(os.path.join(ds.out, 'report.html')) == ['in the way']


# ------------------------------------------------------------ the program's own rows

from mirelkast_export import picture  # noqa: E402
from mirelkast_export.manifest import text_of  # noqa: E402
from helpers import summary  # noqa: E402

MIXED = {
    '000001': [('dog', (0, 0, 30, 20)), ('..', (0, 0, 10, 10)), ('cat', (5, 5, 40, 40))],
    '000002': [('dog', (0, 0, 30, 20)), ('cat', ('12.5', 0, 30, 20))],  # an error at box 2
    '000003': [('dog', (0, 0, 30, 20))],  # no annotation
    '000004': [('dog', (0, 0, 30, 20))],  # undecodable
    '000005': [],
    '000007': [('dog', (0, 0, 30, 20)), (None, (0, 0, 10, 10))],  # an error at box 2: no label
}


def make_mixed(ds):
    make(ds, MIXED)
    os.remove(os.path.join(ds.annotations, '000003.xml'))
    with open(os.path.join(ds.images, '000004.jpg'), 'wb') as f:
        f.write(b'not a picture')


def program_rows(ds, names):
    """The rows the program's page is made from: the manifest's lines of its
    records of `cut` on `names`, read back."""
    return report_data.rows_of_lines(text_of(picture.run_picture(mirelkast, ds.root, ds.out, name)) for name in names)


def test_the_records_give_the_rows_of_what_was_exported(ds, monkeypatch):
    make_mixed(ds)
    got = program_rows(ds, sorted(MIXED))
    # The test's own account, from the crops on disk; the box written before
    # the error of 000002 is in both, before the error's own row.
    expected = export(ds, MIXED)
    coords = dict(zip(('xmin', 'ymin', 'xmax', 'ymax', 'used_xmin', 'used_ymin', 'used_xmax',
                       'used_ymax'), ('0', '0', '30', '20') * 2))
    expected.insert([r.picture for r in expected].index('000002.jpg'),
                    row('000002.jpg', 1, 'dog', crop='dog/000002_1_dog.jpg', width='30', height='20',
                        status='written', **coords))
    expected.insert([r.picture for r in expected].index('000007.jpg'),
                    row('000007.jpg', 1, 'dog', crop='dog/000007_1_dog.jpg', width='30', height='20',
                        status='written', **coords))
    # (The manifest's detail column says more than this account does.)
    assert [r._replace(detail='') for r in got] == [r._replace(detail='') for r in expected]
    # A write that never succeeds is given up.
    make(ds, {'000006': [('cat', (0, 0, 20, 20))]})
    monkeypatch.setattr(mirelkast, 'cv2', Recorder(cv2, imwrite=lambda *args: False))
    monkeypatch.setattr(mirelkast, 'time', Recorder(time, sleep=lambda seconds: None))
    given_up, = program_rows(ds, ['000006'])
    assert (given_up.box, given_up.label, given_up.status, given_up.crop) == ('1', 'cat', 'given up', '')


EXPORT = os.environ.get('MIRELKAST_EXPORT')


def run_program(*args):
    import subprocess
    child = subprocess.Popen([EXPORT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def views(out):
    """The views in out, as the page links to them."""
    return sorted(name for name in os.listdir(out) if name.startswith('.mirelkast-view-'))


def console_counts(err):
    """The console summary's counts, under the page's names."""
    said = summary(err)
    counts = {'listed': said['listed'], 'exported': said['exported'], 'skipped': said['skipped'],
              'failed': said['failed'], 'boxes': said['boxes'], 'crops': said['crops'],
              'refused': said['refused'], 'given-up': said['given_up']}
    labels = [line for line in said['named'] if line.startswith('crops per label (')]
    if labels:
        counts['labels'] = int(re.match(r'crops per label \((\d+)', labels[0]).group(1))
    if 'bad_boxes' in said:
        counts['bad-boxes'] = said['bad_boxes']
    return counts


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
def test_the_program_writes_the_same_report_whatever_the_jobs(ds):
    make_mixed(ds)
    pages = []
    for jobs in ('1', '3'):
        out = os.path.join(ds.out, 'jobs' + jobs)
        rc, _, err = run_program(ds.root, out, '--report', '--jobs', jobs)
        assert rc == 1, err  # a picture failed
        assert 'mirelkast-export: report: ' + os.path.join(out, 'report.html') in err.splitlines()
        pages.append(comparable(page_of(out), out))
        assert Elements(pages[-1]).counts() == console_counts(err)
        # A view of each picture decoded, named for the page's pictures.
        data = Data(pages[-1])
        shown = dict((p[0], p[2]) for p in data.pictures)
        assert sorted(v for v in shown.values() if v) == views(out)
        assert sorted(p for p, v in shown.items() if v) == ['000001.jpg', '000002.jpg', '000005.jpg', '000007.jpg']
        assert all(p[3:] == [100, 60] for p in data.pictures if p[2])  # the picture's own size
    assert pages[0] == pages[1]
    # Without the option, no report and no view.
    rc, _, _ = run_program(ds.root, os.path.join(ds.out, 'plain'), '--jobs', '2')
    assert 'report.html' not in os.listdir(os.path.join(ds.out, 'plain'))
    assert views(os.path.join(ds.out, 'plain')) == []
    # The page made again from the manifest is the program's own (here with
    # an option that binds a codec of its own, which makes the views too).
    again = os.path.join(ds.out, 'again')
    rc, _, _ = run_program(ds.root, again, '--report', '--jobs', '2', '--skip-bad-boxes',
                           '--manifest', os.path.join(ds.out, 'm.csv'))
    first = page_of(again)
    assert '<dd>--coordinates exact, --skip-bad-boxes on</dd>' in first
    assert views(again) == views(os.path.join(ds.out, 'jobs1'))
    assert report.main([os.path.join(ds.out, 'm.csv'), again]) == 0
    assert page_of(again) == first
    # A page that cannot be written is said in one line, and the export ends with 1.
    make(ds, {'000005': []})
    os.remove(os.path.join(ds.annotations, '000001.xml'))
    for name in ('000002', '000004', '000007'):
        os.remove(os.path.join(ds.images, name + '.jpg'))
    blocked = os.path.join(ds.out, 'blocked')
    os.makedirs(os.path.join(blocked, 'report.html'))
    rc, _, err = run_program(ds.root, blocked, '--report')
    assert rc == 1 and summary(err)['failed'] == 0  # the page alone made it 1
    assert [line for line in err.splitlines() if line.startswith('mirelkast-export: no report: ')]


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
@pytest.mark.parametrize('codec', ['libjpeg', 'opencv'])
def test_a_jpeg_gets_its_view_whichever_codec(ds, codec):
    """With the views, the pictures are decoded whole (the default codec
    would decode only the boxes): the view shows the whole picture, under
    its own size, and the crops are those of either codec."""
    ds.picture('big', 400, 600, lossless=False)
    ds.annotate('big', obj('dog', (10, 10, 60, 50)))
    rc, _, err = run_program(ds.root, ds.out, '--report', '--jobs', '1', '--codec', codec)
    assert rc == 0, err
    view, = views(ds.out)
    assert view.endswith('-600x400.jpg')
    shown = cv2.imread(os.path.join(ds.out, *view.split('/')))
    assert max(shown.shape[:2]) <= 256 and abs(shown.shape[1] / shown.shape[0] - 1.5) < 0.02
    # The picture itself, at that size (from its blocks' lowest frequencies).
    whole = cv2.resize(cv2.imread(os.path.join(ds.images, 'big.jpg')), shown.shape[1::-1], interpolation=cv2.INTER_AREA)
    assert np.abs(whole.astype(int) - shown).mean() < 8
    assert Data(page_of(ds.out)).pictures[0][2:] == [view, 600, 400]
    with open(os.path.join(ds.out, 'dog', 'big_1_dog.jpg'), 'rb') as f:
        crop = f.read()
    rc, _, err = run_program(ds.root, os.path.join(ds.root, 'plain'), '--jobs', '1', '--codec', codec)
    with open(os.path.join(ds.root, 'plain', 'dog', 'big_1_dog.jpg'), 'rb') as f:
        assert f.read() == crop


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
def test_the_output_root_holds_the_views_of_the_export_alone(ds, tmp_root):
    """The views are dot-files of the output root, so that a reader of a
    folder per label sees no folder but the labels. The next export with
    --report removes the views that no picture of it shows (of a picture no
    longer listed, of one that changed size) and what a kill left of one,
    and nothing else; a page made again finds them."""
    make(ds, GOOD)
    manifest = os.path.join(tmp_root, 'm.csv')
    rc, _, err = run_program(ds.root, ds.out, '--report', '--jobs', '2', '--manifest', manifest)
    assert rc == 0, err
    made = views(ds.out)
    assert len(made) == 4
    assert sorted(n for n in os.listdir(ds.out) if os.path.isdir(os.path.join(ds.out, n))) == ['cat', 'dog', 'person']
    stale = ['.mirelkast-view-0123456789abcdef-10x10.jpg', made[0].rsplit('-', 1)[0] + '-7x7.jpg',
             '.mirelkast-12-3.part']
    kept = ['.mirelkast-view-notes.txt', 'notes.jpg', '.mirelkast-view-0123456789abcdef-10x10.png']
    for path in stale + kept:
        with open(os.path.join(ds.out, path), 'wb') as f:
            f.write(b'x')
    rc, _, err = run_program(ds.root, ds.out, '--report', '--jobs', '1')
    assert rc == 0, err
    assert [p for p in stale + kept if os.path.exists(os.path.join(ds.out, p))] == kept
    assert sorted(set(views(ds.out)) - set(kept)) == made
    os.remove(os.path.join(ds.out, 'report.html'))
    assert report.main([manifest, ds.out]) == 0
    assert sorted(p[2] for p in Data(page_of(ds.out)).pictures) == made


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
def test_a_resumed_export_writes_the_page_of_the_whole_export(ds, tmp_root):
    """The pictures done before come into the page as their manifest lines
    were recorded, with the date of the first run; those done without
    --report say that they have no view."""
    make_mixed(ds)
    aside = os.path.join(tmp_root, 'aside')
    os.mkdir(aside)
    for name in ('000001.jpg', '000007.jpg'):  # new to the resumed run
        os.rename(os.path.join(ds.images, name), os.path.join(aside, name))
    resumed, whole = os.path.join(ds.out, 'resumed'), os.path.join(ds.out, 'whole')
    rc, _, err = run_program(ds.root, resumed, '--jobs', '2')
    assert 'report.html' not in os.listdir(resumed)
    began = re.search(r'<dt>exported</dt><dd>([^<]*)</dd>', (report.make_page(resumed, [])[0])).group(1)
    for name in os.listdir(aside):
        os.rename(os.path.join(aside, name), os.path.join(ds.images, name))
    time.sleep(1.1)  # a second later: another date, were it taken now
    rc, _, err = run_program(ds.root, resumed, '--resume', '--report', '--jobs', '2')
    assert rc == 1 and 'mirelkast-export: report: ' + os.path.join(resumed, 'report.html') in err.splitlines()
    assert '<dt>exported</dt><dd>%s</dd>' % began in page_of(resumed)
    rc, _, err = run_program(ds.root, whole, '--report', '--jobs', '2')
    assert rc == 1, err
    a, b = Data(comparable(page_of(resumed), resumed)), Data(comparable(page_of(whole), whole))
    assert a.rows == b.rows and [p[:2] for p in a.pictures] == [p[:2] for p in b.pictures]
    assert sorted(p[0] for p in a.pictures if p[2]) == ['000001.jpg', '000007.jpg']
    assert Elements(page_of(resumed)).counts() == Elements(page_of(whole)).counts()
    assert Elements(page_of(resumed)).counts()['crops'] == 4


def test_a_report_interrupted_leaves_no_page(ds, monkeypatch, capsys):
    import signal
    from mirelkast_export import main as program
    make(ds, GOOD)

    real_replace = files.replace

    def interrupted(source, target):
        if os.path.basename(target) == report.REPORT_NAME:
            raise KeyboardInterrupt()
        real_replace(source, target)

    monkeypatch.setattr(files, 'replace', interrupted)  # Ctrl-C just before the page's rename
    monkeypatch.setattr(sys, 'argv', ['mirelkast-export', ds.root, ds.out, '--jobs', '1', '--report'])
    saved = dict((number, signal.getsignal(number)) for number in (signal.SIGINT, signal.SIGTERM))
    try:
        with pytest.raises(KeyboardInterrupt):
            program.main('the program')
    finally:
        for number, handler in saved.items():
            signal.signal(number, handler)
    # No page, not even a part of one.
    made = views(ds.out)
    assert len(made) == 4  # the pictures' views, made with the crops
    assert sorted(set(os.listdir(ds.out)) - set(made)) == ['.mirelkast-export-record', 'cat', 'dog', 'person']


@pytest.mark.skipif(not EXPORT or not sys.platform.startswith('linux'),
                    reason='the program (ctest sets MIRELKAST_EXPORT), and /proc to see its processes')
@pytest.mark.parametrize('jobs', ['1', '4'])
def test_ctrl_c_in_an_export_with_a_report_leaves_no_page_and_no_process(ds, tmp_root, jobs):
    import signal
    from helpers import group_alive, held_export
    child, _, _, go = held_export(ds, tmp_root, jobs, options=['--report'])
    os.killpg(child.pid, signal.SIGINT)
    go()
    err = child.communicate()[1].decode('utf-8', 'replace')
    assert child.returncode == -signal.SIGINT, err
    assert not group_alive(child.pid)
    assert 'report.html' not in os.listdir(ds.out) and 'report:' not in err
    assert not [name for name in os.listdir(ds.out) if name.startswith('.mirelkast-') and
                name.endswith('.part')]


# ------------------------------------------------------------ in a real browser

if PY3:
    import chromium
    BROWSER_MISSING = chromium.unavailable()
else:
    BROWSER_MISSING = 'the browser is driven from Python 3 only'

needs_browser = pytest.mark.skipif(BROWSER_MISSING is not None or not EXPORT,
                                   reason=str(BROWSER_MISSING or 'MIRELKAST_EXPORT names no program'))

# In the page: whether every image in it has loaded, and the crops and
# pictures it shows.
SEEN = '''({
  broken: Array.from(document.images).filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.src),
  images: document.images.length,
  tiles: Array.from(document.querySelectorAll('#tiles a')).map(a => Number(a.dataset.i)),
  context: document.getElementById('context').hidden ? null : {
    text: document.getElementById('context-text').textContent,
    crop: (document.querySelector('#context-body .crop img') || {}).src || null,
    view: (document.getElementById('context-view') || {}).src || null,
    highlighted: Array.from(document.querySelectorAll('#context-body rect.this')).map(r => Number(r.dataset.i)),
    boxes: document.querySelectorAll('#context-body rect').length,
    none: !!document.getElementById('no-view')}
})'''


def _settled(page):
    """What SEEN sees once the images asked for have loaded."""
    page.evaluate('Promise.all(Array.from(document.images).map(i => i.complete ? 0 : '
                  'new Promise(r => { i.onload = i.onerror = r; })))')
    return page.evaluate(SEEN)


def review_dataset(ds):
    """A dataset to review: a label of 130 crops (two pages and more), a
    2-pixel crop, labels with blanks and markup, a refused label, a
    failing picture and one without annotation."""
    pictures = {}
    for i in range(26):
        pictures['%06d' % i] = [('dot', (j * 10, 0, j * 10 + 9, 9 + j)) for j in range(5)]
    pictures['000100'] = [('dog', (0, 0, 40, 30)), ('dog ', (10, 10, 60, 50)), ('cat', (1, 1, 3, 3)),
                          ('cat', (5, 5, 60, 55)), ('<b>x</b>', (0, 0, 20, 20)), ('..', (0, 0, 5, 5))]
    pictures['000101'] = [('dog', ('12.5', 0, 30, 20))]
    pictures['000102'] = [('cat', (0, 0, 30, 20))]
    make(ds, pictures, escape_labels=True)
    os.remove(os.path.join(ds.annotations, '000102.xml'))


# The audit's findings as OUT/audit.json gives them (see audit.write_findings).
AUDIT = {'model': {'name': 'facebook/dinov2-small', 'size': 224, 'threshold': 0.8, 'top': 0.05},
         'counts': {'crops': 134, 'compared': 133, 'duplicate_groups': 1, 'duplicate_crops': 2,
                    'groups_spanning_splits': 0, 'suspects': 1, 'too_small': 1},
         'duplicate_groups': [{'group': 1, 'size': 2, 'spans_splits': False, 'splits': [''], 'labels': ['dot'],
                               'crops': ['dot/000001_1_dot.jpg', 'dot/000002_1_dot.jpg']}],
         'suspects': [{'crop': 'dog/000100_1_dog.jpg', 'label': 'dog', 'score': 0.91, 'suggested_label': 'cat',
                       'group': None, 'split': '',
                       'neighbours': [{'crop': 'cat/000100_4_cat.jpg', 'label': 'cat', 'similarity': 0.88},
                                      {'crop': 'gone/x.jpg', 'label': 'cat', 'similarity': 0.5}]}],
         'too_small': [{'crop': 'cat/000100_3_cat.jpg', 'label': 'cat', 'width': 2, 'height': 2}]}


@needs_browser
def test_browser_reviews_an_export(ds):
    review_dataset(ds)
    os.makedirs(ds.out)
    with open(os.path.join(ds.out, 'audit.json'), 'w') as f:
        json.dump(AUDIT, f)
    rc, _, err = run_program(ds.root, ds.out, '--report', '--jobs', '3', '--manifest',
                             os.path.join(ds.root, 'm.csv'))
    assert rc == 1, err
    data = Data(page_of(ds.out))
    shot = os.path.join(SCREENSHOTS or ds.out, 'report.png')
    with chromium.Chromium() as browser:
        page = browser.open(os.path.join(ds.out, 'report.html'))
        assert page.errors == []
        # The header's counts are the console's.
        assert page.evaluate('Object.fromEntries(Array.from(document.querySelectorAll("header [data-count]"))'
                             '.map(e => [e.dataset.count, Number(e.textContent)]))') == console_counts(err)
        seen = _settled(page)
        first = [i for i in seen['tiles'] if data.status(data.rows[i]) == 'written']
        assert seen['broken'] == [] and len(seen['tiles']) == 100 and seen['images'] == len(first) > 90
        page.screenshot(shot, height=900)
        # The search for a picture's name finds its rows, and only them.
        page.evaluate('(q => { q.value = "000100.jpg"; q.dispatchEvent(new Event("input")); })'
                      '(document.getElementById("f-q"))')
        seen = _settled(page)
        assert [data.pictures[data.rows[i][0]][0] for i in seen['tiles']] == ['000100.jpg'] * 6
        assert seen['broken'] == [] and seen['images'] == 4
        # Labels show their blanks; a label's link shows its crops, page
        # after page, every one of them once.
        labels = page.evaluate('Array.from(document.querySelectorAll("#labels-table tbody a[data-label]"))'
                               '.map(a => a.textContent)')
        # (most crops first; '<b>x</b>' holds a '/' and is refused, as '..' is)
        assert labels == ['dot', 'cat', 'dog', 'dog\u2423', '..', '<b>x</b>']
        page.evaluate('(q => { q.value = ""; q.dispatchEvent(new Event("input")); })(document.getElementById("f-q"));'
                      'document.querySelector("#labels-table a[data-label=\'%d\']").click()'
                      % [l for l, _ in data.labels].index('dot'))
        shown = []
        while True:
            seen = _settled(page)
            assert seen['broken'] == []
            shown += seen['tiles']
            if not page.evaluate('(b => b && !b.disabled && (b.click(), true))'
                                 '(document.querySelector("#pager [data-go=next]"))'):
                break
        dots = [i for i, c in enumerate(data.rows) if data.labels[c[2]][0] == 'dot' and data.status(c) == 'written']
        assert len(dots) == 130 and shown == dots
        # The heading of a column sorts it ascending first.
        written = page.evaluate('''(() => {
          const column = () => Array.from(document.querySelectorAll('#labels-table tbody tr'))
                                    .map(r => Number(r.cells[1].textContent));
          document.querySelectorAll('#labels-table th button')[1].click();
          const up = column();
          document.querySelectorAll('#labels-table th button')[1].click();
          return [up, column()];
        })()''')
        assert written == [sorted(written[0]), sorted(written[0], reverse=True)] and written[0][0] < written[0][-1]
        # A click on the outlier's dot shows that crop, in its picture with
        # every box drawn and this one highlighted.
        page.evaluate('document.querySelector("#labels-table a[data-label=\'%d\']").click()'
                      % [l for l, _ in data.labels].index('cat'))
        page.evaluate('document.querySelector("#plot circle.odd").dispatchEvent(new MouseEvent("click"))')
        seen = _settled(page)
        tiny = [i for i, c in enumerate(data.rows) if c[8:10] == [2, 2]]
        assert seen['broken'] == [] and seen['context']['highlighted'] == tiny
        assert seen['context']['crop'].endswith('/cat/000100_3_cat.jpg')
        assert seen['context']['view'].endswith('/' + data.pictures[data.rows[tiny[0]][0]][2])
        assert seen['context']['boxes'] == 6  # every box of the picture, the refused labels' too
        assert seen['context']['text'].startswith('cat/000100_3_cat.jpg\n000100.jpg box 3 (1, 1, 3, 3)')
        page.screenshot(os.path.join(SCREENSHOTS or ds.out, 'report-context.png'), height=900)
        # Each row of what went wrong leads to its picture: the failed one
        # was decoded (its view is there), the one without annotation not.
        for table, picture, view in (('failures', '000101.jpg', True), ('failures', '000102.jpg', False),
                                     ('refused', '000100.jpg', True)):
            page.evaluate('document.getElementById("context-close").click()')
            page.evaluate('Array.from(document.querySelectorAll("#trouble-%s + div tbody tr"))'
                          '.find(r => r.textContent.indexOf("%s") >= 0).querySelector("a").click()' % (table, picture))
            seen = _settled(page)
            assert seen['context']['text'].split('\n')[0].startswith(picture), seen
            assert (seen['context']['view'] is not None, seen['context']['none']) == (view, not view)
            assert seen['broken'] == []
        # The audit's suspect leads to its neighbour, in its picture.
        page.evaluate('document.getElementById("context-close").click()')
        assert page.evaluate('[1, 2, 3].map(n => document.querySelector("#audit [data-count=audit-" + '
                             '["suspects", "groups", "small"][n - 1] + "]").textContent)') == ['1', '1', '1']
        page.evaluate('document.querySelector("#audit a[data-i]:nth-of-type(1)").click()')
        page.evaluate('document.getElementById("context-close").click()')
        page.evaluate('document.querySelectorAll("#audit tbody tr td:last-child a")[0].click()')
        seen = _settled(page)
        assert seen['context']['text'].startswith('cat/000100_4_cat.jpg') and seen['broken'] == []
        assert page.evaluate('document.querySelectorAll("b, svg [onload]").length') == 0
        assert browser._errors() == []
    with open(shot, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n'


@needs_browser
def test_browser_shows_the_splits_and_the_labels_as_used(ds):
    """An export split by ImageSets lists, its labels mapped: the page's
    per-split counts are the summary's, its split filter finds each
    split's crops (and only them), its mapping names each label as
    written and as used, and the dropped boxes are found by their status."""
    make(ds, {'000001': [('dog', (0, 0, 30, 20)), ('Cat', (10, 10, 60, 50))],
              '000002': [('cat', (0, 0, 40, 30)), ('bird', (5, 5, 30, 30))],
              '000003': [('dog', (20, 10, 80, 55)), ('dog', (0, 0, 20, 20)), ('bird', (1, 1, 30, 30))]})
    lists = os.path.join(ds.root, 'ImageSets', 'Main')
    os.makedirs(lists)
    for split, names in (('train', '000001\n000003\n'), ('val', '000002\n')):
        with open(os.path.join(lists, split + '.txt'), 'w') as f:
            f.write(names)
    mapping = os.path.join(ds.root, 'labels.csv')
    with open(mapping, 'w') as f:
        f.write('label,use\ndog,animal\ncat,animal\nbird,\n')
    rc, _, err = run_program(ds.root, ds.out, '--report', '--jobs', '2', '--split', 'imagesets',
                             '--lower-labels', '--labels', mapping)
    assert rc == 0, err
    said = dict((split, int(n)) for split, n in re.findall(
        r'(\w+) (\d+)', re.search(r'crops per split: (.*)', err).group(1)))
    assert said == {'train': 4, 'val': 1}
    data = Data(page_of(ds.out))
    with chromium.Chromium() as browser:
        page = browser.open(os.path.join(ds.out, 'report.html'))
        assert page.errors == []
        counts = page.evaluate('Object.fromEntries(Array.from(document.querySelectorAll("header [data-count]"))'
                               '.map(e => [e.dataset.count, Number(e.textContent)]))')
        assert dict((k[len('split-'):], n) for k, n in counts.items() if k.startswith('split-')) == said
        assert counts['dropped'] == 2 and counts['crops'] == 5
        assert page.evaluate('!document.getElementById("split-filter").hidden')
        splits = page.evaluate('Array.from(document.querySelectorAll("#f-split option")).map(o => o.value)')
        for value in splits[1:]:
            page.evaluate('(s => { s.value = "%s"; s.dispatchEvent(new Event("change")); })'
                          '(document.getElementById("f-split"))' % value)
            seen = _settled(page)
            split = data.data['splits'][int(value)]
            crops = [data.href(data.rows[i]) for i in seen['tiles'] if data.status(data.rows[i]) == 'written']
            assert len(crops) == said[split] == seen['images'] and seen['broken'] == []
            assert all(c.startswith(split + '/animal/') for c in crops), crops
            assert all(data.rows[i][14] == int(value) for i in seen['tiles'])
        page.evaluate('(s => { s.value = "-1"; s.dispatchEvent(new Event("change")); })'
                      '(document.getElementById("f-split"))')
        shown = page.evaluate('Array.from(document.querySelectorAll("#mapping-table tbody tr"))'
                              '.map(r => Array.from(r.cells).map(c => c.textContent))')
        assert sorted(shown) == [['Cat', 'animal', '1'], ['bird', 'dropped', '2'],
                                 ['cat', 'animal', '1'], ['dog', 'animal', '3']]
        # The dropped boxes, by the search and by the status filter alike.
        page.evaluate('(q => { q.value = "label dropped"; q.dispatchEvent(new Event("input")); })'
                      '(document.getElementById("f-q"))')
        found = _settled(page)['tiles']
        assert sorted(data.pictures[data.rows[i][0]][0] for i in found) == ['000002.jpg', '000003.jpg']
        page.evaluate('(q => { q.value = ""; q.dispatchEvent(new Event("input")); })(document.getElementById("f-q"));'
                      '(s => { s.value = String(%d); s.dispatchEvent(new Event("change")); })'
                      '(document.getElementById("f-status"))' % data.statuses.index('label dropped'))
        assert _settled(page)['tiles'] == found
        assert page.evaluate('document.querySelector("[data-count=trouble-dropped]").textContent') == '2'
        assert browser._errors() == []


@needs_browser
def test_browser_shows_the_check_page_with_the_checks_counts(ds, tmp_root):
    from mirelkast_export import check
    make(ds, {'000001': [('dog', ('12.5', 0, 30, 20)), ('cat', (0, 0, 500, 20))],
              '000002': [('dog', (0, 0, 30, 20)), ('dog', (5, 5, 30, 20))],
              '000003': [('..', (0, 0, 5, 5))]})
    ds.annotate('lonely', obj('dog', (0, 0, 5, 5)))  # an annotation without picture
    out = os.path.join(tmp_root, 'pages')
    rc, printed, err = run_program(ds.root, out, '--check', '--report')
    assert rc == 1, err
    result = check.check_dataset(ds.root)
    said = re.search(r'check of .*: (\d+) entries listed, (\d+) pictures, (\d+) boxes', printed).groups()
    assert [int(n) for n in said] == [result.listed, len(result.pictures), result.boxes]
    harmful = len(result.harmful())
    assert re.search(r'  %d findings would stop the export' % harmful, printed)
    with chromium.Chromium() as browser:
        page = browser.open(os.path.join(out, 'report.html'))
        assert page.errors == []
        counts = page.evaluate('Object.fromEntries(Array.from(document.querySelectorAll("[data-count]"))'
                               '.map(e => [e.dataset.count, Number(e.textContent)]))')
        text = page.evaluate('document.body.innerText')
    assert counts == {'listed': result.listed, 'pictures': len(result.pictures), 'boxes': result.boxes,
                      'findings': len(result.findings), 'harmful': harmful, 'check-findings': len(result.findings),
                      'notes': len(result.findings) - harmful, 'findings-harmful': harmful,
                      'findings-notes': len(result.findings) - harmful}
    assert 0 < harmful < len(result.findings)
    for finding in result.findings:
        assert finding.detail in text
    # The notes come after everything that would stop, lose or damage crops.
    notes = text.index('Notes (the crops are as the annotations say)')
    assert all(text.index(f.detail) > notes for f in result.findings if f.severity == 'note')
    assert all(text.index(f.detail) < notes for f in result.findings if f.severity != 'note')
    assert 'What went wrong' in text and '0 pictures' not in text
