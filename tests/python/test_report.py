# -*- coding: utf-8 -*-
"""The export's HTML report: the manifest's rows read back under 2.7 and 3,
the page made from a real export (escaping, sample, outliers), and the page
as headless Chromium shows it (Python 3)."""
from __future__ import division, unicode_literals

import csv
import io
import os
import re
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
    assert Elements(page_of(ds.out)).texts['written'][0] == '8'
    os.remove(manifest)
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    assert child.returncode == 1 and out == b'' and b'manifest.csv' in err


# ------------------------------------------------------------ the page's HTML

class Elements(HTMLParser):
    """Every element of a page with its attributes, and the text inside
    each element that has an id or a data-count."""

    def __init__(self, text):
        HTMLParser.__init__(self)
        self.elements = []
        self.open = []
        self.texts = {}
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if tag not in ('img', 'meta', 'path', 'br'):
            self.open.append((tag, attrs, []))

    def handle_endtag(self, tag):
        while self.open:
            opened, attrs, text = self.open.pop()
            key = attrs.get('data-count')
            if key:
                self.texts.setdefault(key, []).append(''.join(text))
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


def page_of(out):
    with io.open(os.path.join(out, report.REPORT_NAME), encoding='utf-8') as f:
        return f.read()


def expected_counts(rows):
    """The page's counts, worked out from the rows here: a picture is
    exported unless its row without a box says otherwise, and its boxes
    are counted only then."""
    boxes = [r for r in rows if r.box]
    status = lambda s: sum(1 for r in boxes if r.status == s)
    ended = dict((r.picture, r.status) for r in rows if not r.box and r.status != 'no boxes')
    counts = {'pictures': len(set(r.picture for r in rows)),
              'exported': len(set(r.picture for r in rows) - set(ended)),
              'skipped': sum(1 for s in ended.values() if s in ('missing annotation', 'undecodable picture')),
              'failed': sum(1 for s in ended.values() if s.startswith('error:')),
              'boxes': sum(1 for r in boxes if r.picture not in ended),
              'written': status('written'), 'refused': status('refused label'),
              'given-up': status('given up'), 'bad-box': status('bad box skipped'),
              'labels': len(set(r.label for r in boxes)),
              'no-boxes': sum(1 for r in rows if r.status == 'no boxes')}
    not_finished = sum(1 for s in ended.values() if s == 'not finished')
    if not_finished:
        counts['not-finished'] = not_finished
    return counts


def test_page_counts_links_and_outliers(ds):
    make(ds, GOOD)
    rows = export(ds, GOOD)
    path = report.write_report(ds.out, rows)
    assert path == os.path.join(ds.out, 'report.html')
    page = Elements(page_of(ds.out))
    summary = dict((key, int(texts[0])) for key, texts in page.texts.items()
                   if key in expected_counts(rows))
    assert summary == expected_counts(rows)
    # The label table: most crops first, and its counts per label.
    table = [a['data-label'] for t, a in page.elements if t == 'tr' and 'data-label' in a]
    assert table == ['cat', 'dog', 'person']
    assert [int(t) for t in page.texts['written'][1:]] == [4, 3, 1]
    # Every thumbnail is embedded; every link to a crop reaches its file.
    crops = sorted(r.crop for r in rows if r.status == 'written')
    links = sorted(unquote(a['href']) for a in page.all('a', **{'class': 'thumb'}))
    assert links == crops
    assert all(os.path.isfile(os.path.join(ds.out, *link.split('/'))) for link in links)
    assert [a['src'][:23] for a in page.all('img')] == ['data:image/jpeg;base64,'] * len(crops)
    # The 2-pixel crop of 000003 is the one outlier drawn.
    odd = [text for text in re.findall(r'<circle[^>]*class="odd"><title>([^<]*)</title>',
                                       page_of(ds.out))]
    assert odd == ['2×2']


def test_rows_of_other_statuses_and_crops_gone(tmp_root):
    coords = dict(zip(report_data.COLUMNS[3:11], ['1', '2', '30.5', '40'] + ['1', '2', '', '40']))
    rows = [row('1.jpg', 1, 'dog', status='bad box skipped', detail='fractional xmax', **coords),
            row('1.jpg', 2, 'dog', crop='dog/1_2_dog.jpg', width='5', height='6', status='written'),
            row('2.jpg', 1, 'cat', status='resumed later'),
            row('3.jpg', status='no boxes')]
    report.write_report(tmp_root, rows)
    text = page_of(tmp_root)
    page = Elements(text)
    assert dict((k, int(v[0])) for k, v in page.texts.items() if k in expected_counts(rows)) == \
        expected_counts(rows)
    assert [int(v) for v in page.texts['bad-boxes']] == [1]
    assert [int(v) for v in page.texts['missing-crops']] == [1]  # the written crop is not on disk
    assert [int(v) for v in page.texts['other']] == [1]
    assert 'fractional xmax' in text and 'resumed later' in text
    assert not page.all('img') and '1, 2, 30.5, 40' in text


HOSTILE_LABELS = ['<script>alert(1)</script>', '<svg onload=alert(1)>', '"><img src=x onerror=alert(1)>',
                  "it's & <b>",
                  'a#b?c=%41 d', 'javascript:alert(1)', 'ünï\ncode', 'back\\slash']


def test_page_escapes_what_comes_from_the_dataset(ds):
    pictures = dict(('%06d' % i, [(label, (0, 0, 20, 20))]) for i, label in enumerate(HOSTILE_LABELS))
    pictures['000009'] = [('..', (0, 0, 5, 5))]
    make(ds, pictures, escape_labels=True)
    rows = export(ds, pictures)
    written = [r for r in rows if r.status == 'written']
    assert len(written) == len(HOSTILE_LABELS) - 1  # the one with a '/' is refused
    findings = [{'kind': '<i>kind</i>', 'picture': '<u>x</u>.jpg', 'box': 1, 'detail': '</table>'}]
    report.write_report(ds.out, rows, findings, failures_text='</pre><script>bad()</script>')
    text = page_of(ds.out)
    page = Elements(text)
    # The only elements are the page's own: one script, no element that a label names.
    assert len(page.all('script')) == 1
    assert not [t for t, _ in page.elements if t in ('b', 'u', 'i')]
    assert len(page.all('svg')) == len(written)  # the plots
    assert [a['src'][:5] for a in page.all('img')] == ['data:'] * len(written)
    for a in page.all('a'):
        href = a['href']
        if href.startswith('#'):
            assert re.match(r'#[a-z]+(-\d+)?$', href)
        else:
            assert re.match(r'[A-Za-z0-9%._~-]+/[A-Za-z0-9%._~-]+$', href), href
            assert os.path.isfile(os.path.join(ds.out, *unquote(href).split('/')))
    labels = [a['data-label'] for t, a in page.elements if t == 'tr' and 'data-label' in a]
    assert sorted(labels) == sorted(HOSTILE_LABELS + ['..'])


@pytest.mark.skipif(not PY3 or sys.platform == 'win32', reason='a name of bytes that are no UTF-8: '
                    'Python 3 on POSIX')
def test_a_name_that_is_no_utf8_links_to_its_file(ds):
    name = os.fsdecode(b'caf\xe9')  # Latin-1 bytes
    make(ds, {name: [('dog', (0, 0, 20, 20))]})
    rows = export(ds, {name: [('dog', (0, 0, 20, 20))]})
    assert rows[0].status == 'written'
    report.write_report(ds.out, rows)
    with io.open(os.path.join(ds.out, 'report.html'), 'rb') as f:
        page = Elements(f.read().decode('utf-8'))
    href, = [a['href'] for a in page.all('a', **{'class': 'thumb'})]
    assert href == 'dog/caf%E9_1_dog.jpg'
    assert os.path.isfile(os.path.join(os.fsencode(ds.out), *unquote(href, errors='surrogateescape')
                                       .encode('utf-8', 'surrogateescape').split(b'/')))
    assert len(page.all('img')) == 1


def test_sample_is_evenly_spaced_and_the_same_every_time(ds):
    boxes = [('dot', (i, 0, i + 4, 4)) for i in range(90)]
    make(ds, {'000001': boxes})
    rows = export(ds, {'000001': boxes})
    report.write_report(ds.out, rows)
    first = page_of(ds.out)
    titles = [a['title'].split('\n')[0] for a in Elements(first).all('a', **{'class': 'thumb'})]
    step = 90 / report.SAMPLE_PER_LABEL
    assert titles == ['dot/000001_%d_dot.jpg' % (int((i + 0.5) * step) + 1)
                      for i in range(report.SAMPLE_PER_LABEL)]
    report.write_report(ds.out, rows)
    assert page_of(ds.out) == first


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
from helpers import summary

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


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
def test_the_program_writes_the_same_report_whatever_the_jobs(ds):
    make_mixed(ds)
    pages = []
    for jobs in ('1', '3'):
        out = os.path.join(ds.out, 'jobs' + jobs)
        rc, _, err = run_program(ds.root, out, '--report', '--jobs', jobs)
        assert rc == 1, err  # a picture failed
        assert 'mirelkast-export: report: ' + os.path.join(out, 'report.html') in err.splitlines()
        pages.append(page_of(out).replace(out, 'OUT'))
        counts = dict((k, int(v[0])) for k, v in Elements(pages[-1]).texts.items())
        said = summary(err)  # the page's figures are the summary's
        assert said['skipped'] and said['failed']
        assert [counts[key] for key in ('pictures', 'exported', 'skipped', 'failed', 'boxes', 'written', 'refused',
                                        'given-up', 'bad-box')] == \
            [said.get(key, 0) for key in ('listed', 'exported', 'skipped', 'failed', 'boxes', 'crops', 'refused',
                                          'given_up', 'bad_boxes')]
    assert pages[0] == pages[1]
    # Without the option, no report.
    rc, _, _ = run_program(ds.root, os.path.join(ds.out, 'plain'), '--jobs', '2')
    assert 'report.html' not in os.listdir(os.path.join(ds.out, 'plain'))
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
def test_a_resumed_export_writes_the_page_of_the_whole_export(ds, tmp_root):
    """The pictures done before come into the page as their manifest lines
    were recorded; the page is the one an export never stopped writes."""
    make_mixed(ds)
    aside = os.path.join(tmp_root, 'aside')
    os.mkdir(aside)
    for name in ('000001.jpg', '000007.jpg'):  # new to the resumed run
        os.rename(os.path.join(ds.images, name), os.path.join(aside, name))
    resumed, whole = os.path.join(ds.out, 'resumed'), os.path.join(ds.out, 'whole')
    rc, _, err = run_program(ds.root, resumed, '--jobs', '2')
    assert 'report.html' not in os.listdir(resumed)
    for name in os.listdir(aside):
        os.rename(os.path.join(aside, name), os.path.join(ds.images, name))
    rc, _, err = run_program(ds.root, resumed, '--resume', '--report', '--jobs', '2')
    assert rc == 1 and 'mirelkast-export: report: ' + os.path.join(resumed, 'report.html') in err.splitlines()
    rc, _, err = run_program(ds.root, whole, '--report', '--jobs', '2')
    assert rc == 1, err
    assert page_of(resumed).replace(resumed, 'OUT') == page_of(whole).replace(whole, 'OUT')
    assert Elements(page_of(resumed)).texts['written'][0] == '4'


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
    assert sorted(os.listdir(ds.out)) == ['.mirelkast-export-record', 'cat', 'dog', 'person']


def processes_in_group(pgid):
    """The command lines of the processes of a process group (Linux)."""
    found = []
    for pid in os.listdir('/proc'):
        try:
            with open('/proc/%s/stat' % pid, 'rb') as f:
                stat = f.read()
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                command = f.read().split(b'\0')
        except (IOError, OSError):
            continue
        if pid.isdigit() and int(stat.rsplit(b')', 1)[1].split()[2]) == pgid:
            found.append([part.decode('utf-8', 'replace') for part in command if part])
    return found


@pytest.mark.skipif(not EXPORT or not sys.platform.startswith('linux'),
                    reason='the program (ctest sets MIRELKAST_EXPORT), and /proc to see its processes')
@pytest.mark.parametrize('jobs', ['1', '4'])
def test_ctrl_c_in_an_export_with_a_report_leaves_no_page_and_no_process(ds, tmp_root, jobs):
    """The thumbnails' own process is running beside the export; a Ctrl-C
    ends the export without a page, and that process with it."""
    import signal
    from helpers import group_alive, held_export
    child, _, _, go = held_export(ds, tmp_root, jobs, options=['--report'])
    assert ['--thumbnailer'] in [command[1:] for command in processes_in_group(child.pid)]
    os.killpg(child.pid, signal.SIGINT)
    go()
    err = child.communicate()[1].decode('utf-8', 'replace')
    assert child.returncode == -signal.SIGINT, err
    assert not group_alive(child.pid)
    assert 'report.html' not in os.listdir(ds.out) and 'report:' not in err


# In the thumbnails' own process, as it imports the codec: TEST_THUMBNAILER
# 'note' leaves the file TEST_NOTE, 'die' ends the process there.
THUMBNAILER_HOOK = '''
    import os, sys

    class Hook(object):
        def find_module(self, name, path=None):  # Python 2
            self.find_spec(name)

        def find_spec(self, name, path=None, target=None):
            if name == 'cv2' and '--thumbnailer' in (getattr(sys, 'argv', None) or []):
                if os.environ['TEST_THUMBNAILER'] == 'die':
                    os._exit(3)
                open(os.environ['TEST_NOTE'], 'w').close()

    sys.meta_path.insert(0, Hook())
'''


@pytest.mark.skipif(not EXPORT, reason='MIRELKAST_EXPORT names no program (ctest sets it)')
def test_the_page_is_the_same_when_the_thumbnails_process_is_gone(ds, tmp_root):
    import subprocess
    from helpers import customised
    make_mixed(ds)
    note = os.path.join(tmp_root, 'note')
    pages = []
    for how in ('note', 'die'):
        out = os.path.join(ds.out, how)
        os.mkdir(os.path.join(tmp_root, how))
        env = customised(os.path.join(tmp_root, how), THUMBNAILER_HOOK, TEST_THUMBNAILER=how, TEST_NOTE=note)
        child = subprocess.Popen([EXPORT, ds.root, out, '--report', '--jobs', '3'], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
        err = child.communicate()[1].decode('utf-8', 'replace')
        assert child.returncode == 1, err  # a picture failed
        assert 'mirelkast-export: report: ' + os.path.join(out, 'report.html') in err.splitlines()
        pages.append(page_of(out).replace(out, 'OUT'))
    assert os.path.exists(note)  # the first run's thumbnails came from their own process
    assert pages[0] == pages[1]
    assert len(Elements(pages[1]).all('img')) == 4  # every crop written


# ------------------------------------------------------------ in a real browser

if PY3:
    import chromium
    BROWSER_MISSING = chromium.unavailable()
else:
    BROWSER_MISSING = 'the browser is driven from Python 3 only'

needs_browser = pytest.mark.skipif(BROWSER_MISSING is not None, reason=str(BROWSER_MISSING))

# What the browser is asked after the load: every image's natural width,
# the counts shown, the crops linked to, and the visible text.
LOOK = '''({
  images: Array.from(document.images).map(i => i.complete ? i.naturalWidth : -1),
  counts: Object.fromEntries(Array.from(document.querySelectorAll('.summary [data-count]'))
                             .map(e => [e.dataset.count, Number(e.textContent)])),
  links: Array.from(document.querySelectorAll('a.thumb')).map(a => a.href),
  text: document.body.innerText
})'''


def _look(out, name, at=None):
    """Opens OUT/report.html; returns the console's errors, what LOOK saw,
    and the label table's counts after sorting it; saves a screenshot of
    the page from its top or from the element `at`."""
    with chromium.Chromium() as browser:
        page = browser.open(os.path.join(out, 'report.html'))
        seen = page.evaluate(LOOK)
        top = page.evaluate('document.querySelector("%s").offsetTop' % at) if at else 0
        shot = page.screenshot(os.path.join(SCREENSHOTS or out, name), height=900, top=top)
        # Two clicks on the heading of the written crops: most first, then fewest.
        by_written = page.evaluate('''[1, 2].map(() => {
          document.querySelectorAll('#labels th')[1].click();
          return Array.from(document.querySelectorAll('#labels tbody tr'))
                      .map(r => Number(r.cells[1].textContent));
        })''')
    with open(shot, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n'
    return page.errors, seen, by_written


@needs_browser
def test_browser_shows_the_export(ds):
    pictures = dict(GOOD)
    pictures['000005'] = [('a#b?c %41', (0, 0, 50, 50)), ('ünï', (10, 10, 90, 50))]
    make(ds, pictures)
    rows = export(ds, pictures)
    report.write_report(ds.out, rows)
    errors, seen, by_written = _look(ds.out, 'report.png')
    assert errors == []
    written = [r for r in rows if r.status == 'written']
    assert len(seen['images']) == len(written) and all(w > 0 for w in seen['images'])
    assert seen['counts'] == expected_counts(rows)
    linked = sorted(url2pathname(link[len('file://'):]) for link in seen['links'])
    assert linked == sorted(os.path.join(ds.out, *r.crop.split('/')) for r in written)
    counts = [int(c) for c in Elements(page_of(ds.out)).texts['written'][1:]]
    assert by_written == [sorted(counts, reverse=True), sorted(counts)]


@needs_browser
def test_browser_shows_what_went_wrong(ds, monkeypatch):
    pictures = {
        '000001': [('dog', (0, 0, 30, 20)), ('..', (0, 0, 10, 10)), ('cat', (5, 5, 40, 40))],
        '000002': [('dog', ('12.5', 0, 30, 20))],      # stops the serial export
        '000003': [('dog', (0, 0, 30, 20))],           # annotation removed below
        '000004': [('dog', (0, 0, 30, 20))],           # picture made undecodable below
    }
    make(ds, pictures)
    os.remove(os.path.join(ds.annotations, '000003.xml'))
    with open(os.path.join(ds.images, '000004.jpg'), 'wb') as f:
        f.write(b'not a picture')
    rows = export(ds, pictures)
    # A write that never succeeds (a stand-in codec bound in the module's
    # namespace, and no pause between the attempts) is given up.
    make(ds, {'000005': [('cat', (0, 0, 20, 20))]})
    monkeypatch.setattr(mirelkast, 'cv2', Recorder(cv2, imwrite=lambda *args: False))
    monkeypatch.setattr(mirelkast, 'time', Recorder(time, sleep=lambda seconds: None))
    rows += export(ds, {'000005': [('cat', (0, 0, 20, 20))]})
    monkeypatch.undo()
    findings = [{'kind': 'fractional coordinate', 'picture': '000002.jpg', 'box': 1,
                 'detail': "xmin is '12.5'"}]
    report.write_report(ds.out, rows, findings, failures_text='2/5 000002.jpg failed: ValueError')
    errors, seen, _ = _look(ds.out, 'report-failures.png', at='#trouble')
    assert errors == []
    assert seen['counts'] == expected_counts(rows)
    # 000002 failed; 000003 (no annotation) and 000004 (undecodable) were skipped.
    assert [seen['counts'][key] for key in ('skipped', 'failed', 'refused', 'given-up')] == [2, 1, 1, 1]
    for shown in ("error: ValueError: invalid literal for int() with base 10: '12.5'",
                  'missing annotation', 'undecodable picture', 'xml not found', 'fail to load jpg',
                  'Given-up writes: 1', 'Refused labels: 1', "xmin is '12.5'",
                  'fractional coordinate: 1', '2/5 000002.jpg failed: ValueError'):
        assert shown in seen['text']
