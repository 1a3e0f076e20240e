# -*- coding: utf-8 -*-
"""Benchmark of the export's HTML report.

1. ratio: the report of a 2,000-picture export (the dataset of bench.py;
   --pictures for another size) against the export itself, in interleaved
   rounds, wall and CPU seconds (of the program and its workers), with the
   load average before and after. The export is the program as people run
   it (default jobs, one worker per core) and with --jobs 1. The report is
   timed twice: as the program's --report adds to the export (the same
   program with and without it, back to back, in turn first), and on its
   own as reading a manifest and writing report.html, where the manifest's
   rows are worked out from the annotations (the pictures are all 500x375,
   so the slice rules give each crop's size).
2. large: a synthetic manifest of 100,000 crops over 30 labels (with crop
   files on disk, a few 2-pixel crops, refused labels, given-up writes and
   failed pictures): the time to read it and to write the report, the
   report's size on disk, and its load time in headless Chromium (from
   navigation to the load event, and the page's own navigation timing),
   and then the time of a search, a page of crops and a crop in context.
3. labels: the same with a label of its own for every crop (100,000
   labels of one box each).

Nothing here judges the numbers: it only prints them.

    .venv/py3/bin/python bench/report_bench.py --export build-py3/mirelkast-export \\
        [--rounds 3] [--crops 100000] [--pictures 2000]
    # the ratio alone under 2.7 (the browser is driven from Python 3 only):
    .venv/py27/bin/python bench/report_bench.py --export build/mirelkast-export --only ratio
"""
from __future__ import division, print_function

import argparse
import csv
import io
import math
import multiprocessing
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'cli'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import bench  # noqa: E402  (the cached datasets)
from bench import median  # noqa: E402
from mirelkast_export import report, report_data  # noqa: E402
import chromium  # noqa: E402


def row(*cells):
    """A manifest row of these cells, the later columns empty."""
    return report_data.as_row(list(cells))


def write_manifest(path, rows):
    if sys.version_info[0] >= 3:
        with io.open(path, 'w', encoding='utf-8', newline='') as f:
            writer = csv.writer(f)
            writer.writerow(report_data.COLUMNS)
            writer.writerows(rows)
    else:  # Python 2's csv writes bytes
        with io.open(path, 'wb') as f:
            writer = csv.writer(f)
            for cells in [report_data.COLUMNS] + list(rows):
                writer.writerow([c.encode('utf-8') for c in cells])


def _clamped(start, end, n):
    """A slice's bounds on an axis of length n, as the host's slices go."""
    start, end = slice(start, end).indices(n)[:2]
    return start, max(start, end)


def rows_from_annotations(root):
    """The manifest's rows of an export of ROOT, from its annotations."""
    rows = []
    listing = os.listdir(os.path.join(root, 'JPEGImages'))
    for entry in listing:
        name, ext = os.path.splitext(entry)
        if ext != '.jpg':
            continue
        tree = ElementTree.parse(os.path.join(root, 'Annotations', name + '.xml'))
        idx = 0
        for obj in tree.getroot().findall('object'):
            box = obj.find('bndbox')
            if box is None:
                continue
            idx += 1
            label = obj.find('name').text
            coords = [box.find(k).text for k in ('xmin', 'ymin', 'xmax', 'ymax')]
            xmin, ymin, xmax, ymax = [int(c) for c in coords]
            x0, x1 = _clamped(xmin, xmax, bench.WIDTH)
            y0, y1 = _clamped(ymin, ymax, bench.HEIGHT)
            rows.append(row(entry, str(idx), label, coords[0], coords[1], coords[2], coords[3],
                                   str(xmin), str(ymin), str(xmax), str(ymax),
                                   '%s/%s_%d_%s.jpg' % (label, name, idx, label),
                                   str(x1 - x0), str(y1 - y0), 'written', ''))
        if idx == 0:
            rows.append(row(entry, *([''] * 13 + ['no boxes', ''])))
    return rows


def timed_export(program, root, out, jobs, *options):
    """(wall seconds, CPU seconds of the program and its workers) of one
    export into a fresh OUT."""
    if os.path.exists(out):
        shutil.rmtree(out)
    command = [program, root, out, '--quiet'] + (['--jobs', str(jobs)] if jobs else []) + list(options)
    with open(os.devnull, 'w') as null:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.time()
        subprocess.check_call(command, stdout=null, stderr=null)
        wall = time.time() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def timed_report(out, manifest):
    started = time.time()
    rows = report_data.read_manifest(manifest)
    report.write_report(out, rows)
    return time.time() - started


def ratio(program, rounds, work, pictures):
    root = bench.dataset(pictures)
    os.makedirs(work)
    out = os.path.join(work, 'out')
    manifest = os.path.join(work, 'manifest.csv')
    rows = rows_from_annotations(root)
    write_manifest(manifest, rows)
    kinds = ('export', 'export --report', 'export --jobs 1', 'export --jobs 1 --report')
    times = dict((k, []) for k in kinds)
    cpu = dict((k, []) for k in kinds)
    made = []
    loads = [os.getloadavg()[0]]
    timed_export(program, root, out, None)  # warm-up: page cache, first imports
    timed_report(out, manifest)
    for _ in range(rounds):
        # Each with and without the report back to back, in turn first, so
        # that the load of the moment weighs on both alike.
        for jobs in (None, 1):
            name = 'export' + (' --jobs 1' if jobs else '')
            pair = [(name, ()), (name + ' --report', ('--report',))]
            for kind, options in (pair if len(made) % 2 == 0 else pair[::-1]):
                wall, seconds = timed_export(program, root, out, jobs, *options)
                times[kind].append(wall)
                cpu[kind].append(seconds)
            made.append(jobs)
        times.setdefault('report', []).append(timed_report(out, manifest))
    loads.append(os.getloadavg()[0])
    written = sum(1 for r in rows if r.status == 'written')
    wall = dict((k, median(v)) for k, v in times.items())
    seconds = dict((k, median(v)) for k, v in cpu.items())
    size = os.path.getsize(os.path.join(out, report.REPORT_NAME))
    print('1. report of a %d-picture export (%d crops, %d labels), medians of %d rounds, load %.0f then %.0f'
          % (pictures, written, len(set(r.label for r in rows if r.box)), rounds, loads[0], loads[1]))
    print('                                        wall     added       CPU     added')
    for jobs in ('', ' --jobs 1'):
        plain, more = 'export' + jobs, 'export%s --report' % jobs
        print('   %-26s %7.2f s           %7.2f s' % (plain + (' (%d cores)' % multiprocessing.cpu_count()
                                                              if not jobs else ''), wall[plain], seconds[plain]))
        print('   %-26s %7.2f s  %+6.1f%%  %7.2f s  %+6.1f%%' % (
            more, wall[more], 100 * (wall[more] - wall[plain]) / wall[plain], seconds[more],
            100 * (seconds[more] - seconds[plain]) / seconds[plain]))
    print('   report (read manifest + write)   %7.2f s   %.1f%% of the export, %.1f%% of --jobs 1'
          % (wall['report'], 100 * wall['report'] / wall['export'], 100 * wall['report'] / wall['export --jobs 1']))
    print('   report.html                      %7.2f MB' % (size / 1e6))


# ------------------------------------------------------------ 100,000 crops

LABELS = ['class_%02d' % i for i in range(30)]


def synthetic(work, crops, cv2, np, one_box_labels=False):
    """A manifest of `crops` written crops (with their files) in listing
    order, five boxes a picture, label frequencies falling off like a real
    dataset's (or, with one_box_labels, a label of its own for every box),
    sizes log-normal around 60 pixels; and some trouble."""
    rs = np.random.RandomState(20261223)
    weights = 1.0 / np.arange(1, len(LABELS) + 1)
    weights /= weights.sum()
    out = os.path.join(work, 'out')
    for label in LABELS:
        os.makedirs(os.path.join(out, label))
    rows = []
    picture = 0
    encoded = {}
    while len(rows) < crops:
        picture += 1
        name = '%06d' % picture
        if picture % 997 == 0:
            rows.append(row(name + '.jpg', *([''] * 13 + ['undecodable picture',
                                                                 'fail to load jpg: ' + name])))
            continue
        for idx in range(1, 6):
            label = 'label_%06d' % len(rows) if one_box_labels else LABELS[rs.choice(len(LABELS), p=weights)]
            if rs.rand() < 0.001:
                w, h = 2, 2
            else:
                w, h = [int(max(4, min(500, math.exp(rs.normal(math.log(60), 0.6))))) for _ in '12']
            coords = [str(v) for v in (10, 10, 10 + w, 10 + h)]
            status, crop = 'written', '%s/%s_%d_%s.jpg' % (label, name, idx, label)
            if rs.rand() < 0.002:
                status, crop = 'given up', ''
            if crop:
                if one_box_labels:
                    os.mkdir(os.path.join(out, label))
                data = encoded.get((w, h))
                if data is None:
                    y, x = np.mgrid[0:h, 0:w]
                    pixels = np.dstack([x * 255 // w, y * 255 // h, (x + y) % 256]).astype(np.uint8)
                    data = encoded[(w, h)] = cv2.imencode('.jpg', pixels, [cv2.IMWRITE_JPEG_QUALITY, 100])[1].tobytes()
                with open(os.path.join(out, *crop.split('/')), 'wb') as f:
                    f.write(data)
            rows.append(row(name + '.jpg', str(idx), label, *(coords + coords + [
                crop, str(w) if crop else '', str(h) if crop else '', status, ''])))
        if picture % 500 == 0:
            rows.append(row(name + '.jpg', '6', '..', *(['1', '1', '9', '9'] * 2 + [
                '', '', '', 'refused label', ''])))
    manifest = os.path.join(work, 'manifest.csv')
    write_manifest(manifest, rows)
    return out, manifest, rows


# What "usable" takes after the load: a search for a picture's name, the
# next page of a label's crops, and the context of a crop, each timed in
# the page.
USE = '''(() => {
  const t0 = performance.now();
  const q = document.getElementById('f-q');
  q.value = '000123.jpg'; q.dispatchEvent(new Event('input'));
  const t1 = performance.now();
  q.value = ''; q.dispatchEvent(new Event('input'));
  const label = document.querySelector('#label-table a[data-label]');
  label.click();
  const next = document.querySelector('#pager [data-go=next]');
  if (next) next.click();
  const t2 = performance.now();
  document.querySelector('#tiles a').click();
  const t3 = performance.now();
  return [t1 - t0, t2 - t1, t3 - t2].map(t => t / 1000);
})()'''


def large(crops, loads, work, one_box_labels=False):
    import cv2
    import numpy as np
    started = time.time()
    out, manifest, rows = synthetic(work, crops, cv2, np, one_box_labels)
    made = time.time() - started
    started = time.time()
    rows = report_data.read_manifest(manifest)
    read = time.time() - started
    started = time.time()
    path = report.write_report(out, rows)
    written = time.time() - started
    size = os.path.getsize(path)
    seconds, timing = [], []
    with chromium.Chromium() as browser:
        for _ in range(loads):
            page = browser.open(path)
            assert page.errors == [], page.errors
            seconds.append(page.seconds)
            timing.append(page.evaluate(
                'performance.getEntriesByType("navigation")[0].loadEventEnd') / 1000)
            images = page.evaluate('Array.from(document.images).filter(i => i.naturalWidth > 0).length')
            use = page.evaluate(USE)
            assert page.browser._errors() == [], page.browser._errors()
    print('2. synthetic manifest: %d rows, %d crops written, %d labels (made with their files in %.1f s)'
          % (len(rows), sum(1 for r in rows if r.status == 'written'), len(set(r.label for r in rows if r.box)),
             made))
    print('   manifest on disk                 %7.2f MB' % (os.path.getsize(manifest) / 1e6))
    print('   read_manifest                    %7.2f s' % read)
    print('   write_report                     %7.2f s' % written)
    print('   report.html on disk              %7.2f MB (%d crops shown at first)' % (size / 1e6, images))
    print('   load in headless Chromium        %7.2f s to the load event (median of %d; %s)'
          % (median(seconds), loads, ', '.join('%.2f' % s for s in seconds)))
    print('   the page\'s own loadEventEnd      %7.2f s (median)' % median(timing))
    print('   then: a search %.3f s, a label\'s second page %.3f s, a crop in context %.3f s (the last load)'
          % tuple(use))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--export', required=True, help='the mirelkast-export program')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--crops', type=int, default=100000)
    parser.add_argument('--pictures', type=int, default=2000, help='the pictures of the ratio\'s export')
    parser.add_argument('--loads', type=int, default=3)
    parser.add_argument('--only', choices=('ratio', 'large', 'labels'))
    args = parser.parse_args()
    missing = chromium.unavailable()
    if missing and args.only != 'ratio':
        sys.exit('report_bench: ' + missing)
    work = tempfile.mkdtemp(prefix='mirelkast-report-bench-')
    try:
        if args.only in (None, 'ratio'):
            ratio(os.path.abspath(args.export), args.rounds, os.path.join(work, 'ratio'), args.pictures)
        if args.only in (None, 'large'):
            large(args.crops, args.loads, os.path.join(work, 'large'))
        if args.only in (None, 'labels'):
            large(args.crops, args.loads, os.path.join(work, 'labels'), one_box_labels=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
