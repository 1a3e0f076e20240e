# -*- coding: utf-8 -*-
"""Benchmark of mirelkast.export_bbox against the floor of its work.

The floor is the same export done by a minimal Python loop that makes only
the calls no exporter can avoid: one cv2.imread per picture, one
ElementTree.parse per annotation and one cv2.imwrite at JPEG quality 100 per
box, into the same OUT/<label>/<name>_<idx>_<label>.jpg tree (its directories
made before the clock starts).

For each dataset size N a fresh child process times both contenders in
interleaved rounds and prints the medians; two more children each run one
export of one contender, so their peak resident memory is that contender's
alone at that N. Nothing here judges the numbers: it only prints them.

    .venv/py27/bin/python bench/bench.py --module-dir build/lib [--cli ...]
        [--rounds 7] [--sizes 100,300,1000]
    .venv/py3/bin/python bench/bench.py --module-dir build-py3/lib ...
"""
from __future__ import print_function

import argparse
import json
import math
import operator
import os
import platform
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "cache")

WIDTH, HEIGHT = 500, 375
LABELS = ("person", "car", "dog", "chair", "bottle")
SEED = 20240601
# Bumped whenever the generator changes, so stale caches are not reused.
DATASET_VERSION = 1


# ---------------------------------------------------------------- dataset

def _picture(rs, np, cv2):
    """A 500x375 BGR picture with photo-like texture: smooth noise at three
    scales, a gradient, a few filled shapes and fine grain."""
    img = np.zeros((HEIGHT, WIDTH, 3), np.float32)
    for cells, weight in ((4, 110.0), (16, 60.0), (64, 30.0)):
        small = rs.rand(max(2, cells * HEIGHT // WIDTH), cells, 3).astype(np.float32)
        img += weight * cv2.resize(small, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)
    gx = np.linspace(0, rs.uniform(-40, 40), WIDTH, dtype=np.float32)
    gy = np.linspace(0, rs.uniform(-40, 40), HEIGHT, dtype=np.float32)
    img += gx[None, :, None] + gy[:, None, None]
    for _ in range(rs.randint(4, 10)):
        color = tuple(float(c) for c in rs.randint(0, 256, 3))
        kind = rs.randint(3)
        x, y = int(rs.randint(WIDTH)), int(rs.randint(HEIGHT))
        if kind == 0:
            cv2.circle(img, (x, y), int(rs.randint(8, 90)), color, -1, cv2.LINE_AA)
        elif kind == 1:
            cv2.rectangle(img, (x, y), (x + int(rs.randint(10, 160)), y + int(rs.randint(10, 120))), color, -1)
        else:
            cv2.ellipse(img, (x, y), (int(rs.randint(10, 120)), int(rs.randint(5, 60))),
                        float(rs.randint(180)), 0, 360, color, -1, cv2.LINE_AA)
    img = cv2.GaussianBlur(img, (0, 0), 1.2)
    img += rs.normal(0, 6, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def _boxes(rs):
    """1 to 6 boxes of sizes from 16 px up to the whole picture (log-uniform),
    1-based corners as labelImg writes them."""
    boxes = []
    for _ in range(rs.randint(1, 7)):
        w = int(round(math.exp(rs.uniform(math.log(16), math.log(WIDTH)))))
        h = int(round(math.exp(rs.uniform(math.log(16), math.log(HEIGHT)))))
        x1 = int(rs.randint(1, WIDTH - w + 2))
        y1 = int(rs.randint(1, HEIGHT - h + 2))
        boxes.append((LABELS[rs.randint(len(LABELS))], x1, y1, min(WIDTH, x1 + w - 1), min(HEIGHT, y1 + h - 1)))
    return boxes


ANNOTATION = """<annotation>
\t<folder>JPEGImages</folder>
\t<filename>{name}.jpg</filename>
\t<path>JPEGImages/{name}.jpg</path>
\t<source>
\t\t<database>Unknown</database>
\t</source>
\t<size>
\t\t<width>{w}</width>
\t\t<height>{h}</height>
\t\t<depth>3</depth>
\t</size>
\t<segmented>0</segmented>
{objects}</annotation>
"""

OBJECT = """\t<object>
\t\t<name>{0}</name>
\t\t<pose>Unspecified</pose>
\t\t<truncated>0</truncated>
\t\t<difficult>0</difficult>
\t\t<bndbox>
\t\t\t<xmin>{1}</xmin>
\t\t\t<ymin>{2}</ymin>
\t\t\t<xmax>{3}</xmax>
\t\t\t<ymax>{4}</ymax>
\t\t</bndbox>
\t</object>
"""


def dataset(n):
    """The cached dataset of n pictures, made on first use. Picture i is the
    same in every size (seeded by i), so smaller sets are prefixes of larger."""
    import numpy as np
    import cv2
    root = os.path.join(CACHE, "voc-%d-v%d" % (n, DATASET_VERSION))
    stamp = os.path.join(root, "complete")
    if os.path.exists(stamp):
        return root
    if os.path.exists(root):
        shutil.rmtree(root)
    pics, anns = os.path.join(root, "JPEGImages"), os.path.join(root, "Annotations")
    os.makedirs(pics)
    os.makedirs(anns)
    for i in range(n):
        rs = np.random.RandomState(SEED + i)
        name = "%06d" % (i + 1)
        cv2.imwrite(os.path.join(pics, name + ".jpg"), _picture(rs, np, cv2))
        objects = "".join(OBJECT.format(*b) for b in _boxes(rs))
        with open(os.path.join(anns, name + ".xml"), "w") as f:
            f.write(ANNOTATION.format(name=name, w=WIDTH, h=HEIGHT, objects=objects))
    open(stamp, "w").close()
    return root


def dataset_stats(root):
    from xml.etree import ElementTree
    pics = os.path.join(root, "JPEGImages")
    names = [e for e in os.listdir(pics) if e.endswith(".jpg")]
    size = sum(os.path.getsize(os.path.join(pics, e)) for e in names)
    boxes = sum(len(ElementTree.parse(os.path.join(root, "Annotations", e[:-4] + ".xml")).findall("object"))
                for e in names)
    return len(names), boxes, size


# ---------------------------------------------------------------- contenders

def floor_prepare(root):
    """Fresh output tree with every label directory, and the work list, all
    before the clock starts."""
    out = os.path.join(root, "floor")
    if os.path.exists(out):
        shutil.rmtree(out)
    for label in LABELS:
        os.makedirs(os.path.join(out, label))
    pics = os.path.join(root, "JPEGImages")
    work = []
    for entry in os.listdir(pics):
        if entry.endswith(".jpg"):
            name = entry[:-4]
            work.append((name, os.path.join(pics, entry), os.path.join(root, "Annotations", name + ".xml")))
    return out + os.sep, work


def floor_run(out, work, cv2, ElementTree):
    params = [int(cv2.IMWRITE_JPEG_QUALITY), 100]
    # As in any plain loop, im keeps the previous picture until imread has
    # returned the next one.
    imread, imwrite, parse = cv2.imread, cv2.imwrite, ElementTree.parse
    for name, jpg, xml in work:
        im = imread(jpg)
        idx = 0
        for obj in parse(xml).iter("object"):
            b = obj.find("bndbox")
            idx += 1
            label = obj.findtext("name")
            x1, y1 = int(b.findtext("xmin")), int(b.findtext("ymin"))
            x2, y2 = int(b.findtext("xmax")), int(b.findtext("ymax"))
            imwrite(out + label + "/" + name + "_" + str(idx) + "_" + label + ".jpg", im[y1:y2, x1:x2, :], params)


def module_prepare(root):
    """Fresh output root: the module makes it and its label directories."""
    out = os.path.join(root, "bbox")
    if os.path.exists(out):
        shutil.rmtree(out)
    # export_bbox writes under sys.argv[2] when there is one: keep it away.
    sys.argv = sys.argv[:1]


def through_c_entry(fn, args):
    """fn(*args) through a built-in that nothing else calls: the one C entry
    callgrind counts under, for either contender (bench/profile.sh:
    --collect-atstart=no --toggle-collect=builtin_apply under 2.7,
    _operator_call under Python 3.11 and later)."""
    if sys.version_info[0] < 3:
        return apply(fn, args)  # noqa: F821  (a built-in of Python 2 only)
    if sys.version_info >= (3, 11):
        return operator.call(fn, *args)
    return fn(*args)


class Contenders(object):
    def __init__(self, module_dir, root):
        sys.path.insert(0, os.path.abspath(module_dir))
        import cv2
        from xml.etree import ElementTree
        import mirelkast
        self.cv2, self.ElementTree, self.mirelkast, self.root = cv2, ElementTree, mirelkast, root
        self.null = open(os.devnull, "w")

    def run(self, which):
        """One full export by one contender: its wall seconds and the minor
        page faults it took (memory the allocator had to get back from the
        kernel)."""
        if which == "module":
            module_prepare(self.root)
            fn, args = self.mirelkast.export_bbox, (self.root,)
        else:
            out, work = floor_prepare(self.root)
            fn, args = floor_run, (out, work, self.cv2, self.ElementTree)
        saved, sys.stdout = sys.stdout, self.null  # the module prints one line per picture
        try:
            f0, t0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt, time.time()
            through_c_entry(fn, args)
            return time.time() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
        finally:
            sys.stdout = saved


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def median(xs):
    xs = sorted(xs)
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else (xs[m - 1] + xs[m]) / 2.0


# ---------------------------------------------------------------- children

def child_time(args):
    """Interleaved rounds of both contenders on one dataset size."""
    root = dataset(args.n)
    c = Contenders(args.module_dir, root)
    c.run("module"), c.run("floor")  # warm-up: page cache, lazy imports
    times, faults = {"module": [], "floor": []}, {"module": [], "floor": []}
    for r in range(args.rounds):
        order = ("module", "floor") if r % 2 == 0 else ("floor", "module")
        for which in order:
            seconds, flt = c.run(which)
            times[which].append(seconds)
            faults[which].append(flt)
    return {"times": times, "faults": faults}


def child_one(args):
    """One export by one contender: its peak memory at this N, alone. Also
    used under valgrind for profiling."""
    root = dataset(args.n)
    c = Contenders(args.module_dir, root)
    before = peak_rss_mb()
    seconds = c.run(args.one)[0]
    return {"seconds": seconds, "rss_before": before, "rss_peak": peak_rss_mb()}


def spawn(args, extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--module-dir", args.module_dir,
           "--rounds", str(args.rounds)] + extra
    out = subprocess.check_output(cmd)
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------- report

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    import numpy
    import cv2
    return [
        "machine: %s, %d cores, %s %s" % (model, os.sysconf("SC_NPROCESSORS_ONLN"), platform.system(),
                                          platform.release()),
        "versions: python %s, numpy %s, cv2 %s" % (platform.python_version(), numpy.__version__, cv2.__version__),
    ]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--module-dir", required=True, help="directory holding mirelkast.so")
    p.add_argument("--cli", help="the command line program (not used: only the module is timed)")
    p.add_argument("--rounds", type=int, default=7, help="interleaved rounds per size (default 7)")
    p.add_argument("--sizes", default="100,300,1000", help="comma-separated picture counts")
    p.add_argument("--prepare", action="store_true", help="only make the cached datasets")
    p.add_argument("--n", type=int, help=argparse.SUPPRESS)
    p.add_argument("--child-time", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--one", choices=("module", "floor"), help=argparse.SUPPRESS)
    args = p.parse_args()
    args.module_dir = os.path.abspath(args.module_dir)

    if args.child_time or args.one:
        result = child_time(args) if args.child_time else child_one(args)
        print(json.dumps(result))
        return

    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]
    for line in machine():
        print(line)
    for n in sizes:
        dataset(n)
    if args.prepare:
        return
    n0, b0, s0 = dataset_stats(dataset(sizes[-1]))
    print("dataset: %dx%d JPEG pictures (mean %.0f KB), 1-6 boxes each (mean %.2f), %d labels; "
          "crops at quality 100" % (WIDTH, HEIGHT, s0 / 1024.0 / n0, float(b0) / n0, len(LABELS)))
    print("rounds: %d interleaved per size, after one warm-up run of each; "
          "output trees fresh per run; medians" % args.rounds)
    print("")
    head = "%6s %6s | %8s %8s %7s %13s | %7s %7s | %7s %7s %7s"
    print(head % ("N", "boxes", "module", "floor", "module/", "per-round", "module", "floor",
                  "module", "floor", "after"))
    print(head % ("", "", "ms/pic", "ms/pic", "floor", "ratio range", "faults", "faults",
                  "peak MB", "peak MB", "import"))
    rows = []
    for n in sizes:
        t = spawn(args, ["--child-time", "--n", str(n)])
        mem_m = spawn(args, ["--one", "module", "--n", str(n)])
        mem_f = spawn(args, ["--one", "floor", "--n", str(n)])
        tm, tf = t["times"]["module"], t["times"]["floor"]
        m, f = median(tm) * 1e3 / n, median(tf) * 1e3 / n
        per_round = [a / b for a, b in zip(tm, tf)]
        boxes = dataset_stats(dataset(n))[1]
        rows.append((n, m, f, mem_m["rss_peak"], mem_f["rss_peak"]))
        print("%6d %6d | %8.3f %8.3f %7.3f %6.3f-%-6.3f | %7.0f %7.0f | %7.1f %7.1f %7.1f" % (
            n, boxes, m, f, m / f, min(per_round), max(per_round),
            median(t["faults"]["module"]) / float(n), median(t["faults"]["floor"]) / float(n),
            mem_m["rss_peak"], mem_f["rss_peak"], mem_m["rss_before"]))
        sys.stdout.flush()
    print("")
    print("faults: minor page faults per picture (median); peak MB: peak RSS of a fresh process running one")
    print("export of that contender alone; import: its peak RSS after the imports, before the export")
    if len(rows) > 1:
        a, z = rows[0], rows[-1]
        print("N=%d vs N=%d: time per picture module %+.1f%%, floor %+.1f%%; "
              "peak memory module %+.1f MB, floor %+.1f MB" % (
                  z[0], a[0], (z[1] / a[1] - 1) * 100, (z[2] / a[2] - 1) * 100, z[3] - a[3], z[4] - a[4]))


if __name__ == "__main__":
    main()
