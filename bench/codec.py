# -*- coding: utf-8 -*-
"""The codec work of one picture, inside `mirelkast-export` (whose built-in
module _mirelkast_codec does it): OpenCV's whole decode (`cv2.imread`), the
export's whole decode, and its region decode (the rows and columns of the
picture's boxes, as the export asks for them); then the crop writes: a plain
create, the export's unnamed file linked into place, and a temporary name
renamed into place. CPU milliseconds per picture (microseconds per file),
rounds interleaved, medians.

    .venv/py27/bin/python bench/codec.py --export build/mirelkast-export [--dataset DIR] [--rounds 5]

The program runs this file's own code at start-up (as a sitecustomize
module) and ends there. Nothing here judges the numbers.
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

INSIDE = r'''
import os, sys, time
if os.environ.get('CODEC_BENCH_DATASET'):
    import cv2
    import _mirelkast_codec as native
    from xml.etree import ElementTree

    clock = time.process_time if hasattr(time, 'process_time') else time.clock  # CPU time
    root = os.environ['CODEC_BENCH_DATASET']
    rounds = int(os.environ['CODEC_BENCH_ROUNDS'])
    names = sorted(e for e in os.listdir(os.path.join(root, 'JPEGImages')) if e.endswith('.jpg'))[:400]
    paths = [os.path.join(root, 'JPEGImages', n) for n in names]
    datas = [open(p, 'rb').read() for p in paths]
    boxes = []
    for n in names:
        tree = ElementTree.parse(os.path.join(root, 'Annotations', n[:-4] + '.xml'))
        boxes.append([[int(b.find(k).text) for k in ('xmin', 'ymin', 'xmax', 'ymax')]
                      for b in (o.find('bndbox') for o in tree.findall('object')) if b is not None])

    def opencv():
        for p in paths:
            cv2.imread(p)

    def whole():
        for d in datas:
            o = native.open(d)
            if o is not None:
                native.region(o[0], 0, o[2], [(0, o[1])])

    def region():
        for d, bb in zip(datas, boxes):
            o = native.open(d)
            if o is None or not bb:
                continue
            h, w = o[1], o[2]
            rows = []
            for a, e in sorted((max(0, b[1]), min(h, b[3])) for b in bb if b[1] < b[3]):
                if rows and a <= rows[-1][1]:
                    rows[-1] = (rows[-1][0], max(e, rows[-1][1]))
                else:
                    rows.append((a, e))
            if rows:
                native.region(o[0], max(0, min(b[0] for b in bb)), min(w, max(b[2] for b in bb)), rows)

    crop = datas[0][:30000]  # the size of a typical crop
    out = os.environ['CODEC_BENCH_OUT']
    count = [0]

    def target():
        count[0] += 1
        return os.path.join(out, '%d.jpg' % count[0])

    def plain():
        for _ in range(1000):
            fd = os.open(target(), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(fd, crop)
            os.close(fd)

    def unnamed():
        for _ in range(1000):
            assert native.write_new(target().encode('ascii'), crop)

    def renamed():
        for _ in range(1000):
            path = target()
            fd = os.open(path + '.part', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(fd, crop)
            os.close(fd)
            os.rename(path + '.part', path)

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    def emptied():
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))

    def interleaved(parts, per, after=lambda: None):
        times = dict((f.__name__, []) for f in parts)
        for r in range(rounds + 1):
            k = r % len(parts)
            for f in parts[k:] + parts[:k]:
                t = clock()
                f()
                if r:  # the first round warms up
                    times[f.__name__].append((clock() - t) / per)
                after()
        return dict((name, median(v)) for name, v in times.items())

    def reach(data, bb):
        height = native.open(data)[1]
        return min(1.0, max(b[3] for b in bb) / float(height))

    n = len(names)
    reached = [reach(d, bb) for d, bb in zip(datas, boxes) if bb and native.open(d) is not None]
    rows_down = sum(reached) / len(reached)
    decode = interleaved([opencv, whole, region], n)
    print('decode: %d pictures of %s, %d rounds interleaved after one warm-up, CPU ms per picture (medians)'
          % (n, root, rounds))
    print('  cv2.imread %.3f, whole decode %.3f (%.2f of it), region decode %.3f (%.2f of it)' % (
        decode['opencv'] * 1e3, decode['whole'] * 1e3, decode['whole'] / decode['opencv'],
        decode['region'] * 1e3, decode['region'] / decode['opencv']))
    print('  the boxes reach down to %.2f of the rows on average' % rows_down)
    writes = interleaved([plain, unnamed, renamed], 1000, emptied)
    print('writes: %d-byte files into %s, CPU microseconds per file (medians)' % (len(crop), out))
    print('  plain create %.1f, unnamed file linked into place %.1f, temporary name renamed %.1f' % (
        writes['plain'] * 1e6, writes['unnamed'] * 1e6, writes['renamed'] * 1e6))
    sys.stdout.flush()
    os._exit(0)
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--export", required=True, help="the mirelkast-export program")
    p.add_argument("--dataset", help="a VOC dataset (default: bench.py's 2,000-picture set)")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    sys.path.insert(0, HERE)
    import bench
    root = os.path.abspath(args.dataset) if args.dataset else bench.dataset(2000)
    site = tempfile.mkdtemp(prefix="codec-bench-")
    out = os.path.join(bench.CACHE, "codec-writes")
    try:
        with open(os.path.join(site, "sitecustomize.py"), "w") as f:
            f.write(INSIDE)
        if os.path.exists(out):
            shutil.rmtree(out)
        os.makedirs(out)
        env = dict(os.environ, PYTHONPATH=site, CODEC_BENCH_DATASET=root, CODEC_BENCH_OUT=out,
                   CODEC_BENCH_ROUNDS=str(args.rounds))
        for line in bench.machine():
            print(line)
        print("load average %.1f %.1f %.1f" % os.getloadavg())
        sys.stdout.flush()
        subprocess.check_call([os.path.abspath(args.export), "--version"], env=env)
    finally:
        shutil.rmtree(site)
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
