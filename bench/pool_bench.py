# -*- coding: utf-8 -*-
"""Benchmark of mirelkast-export's pool, as whole processes, in interleaved
rounds, side by side with the machine's ceiling.

1. ceiling: each program given (`--export LABEL=PATH`, several to compare
   builds) with one worker per core against the ceiling, one `mirelkast` per
   core started at once on its share of the pictures (as in programs.py),
   on bench.py's dataset (2,000 pictures), or on `--dataset PATH`. For
   each export: wall seconds, the ceiling's time over its own (>= 1.0: as
   fast as the ceiling), the CPU of the program's own process per picture
   (its workers not counted), the workers' CPU, the workers' idle share
   (the share of samples, every 10 ms, of each worker's main thread in
   which a worker sleeps, waiting for the program, rather than runs or
   waits for a core), and the CPU of all its processes (for the ceiling,
   of its programs).
2. big: 4 pictures of 7000 x 7000 pixels on --jobs 4 and --jobs 2, each
   program in turn: wall seconds.
3. one: CPU seconds (user + system) of `mirelkast` and of each export with
   --jobs 1 (in the program's own process) on 300 pictures, and their ratio
   to `mirelkast`'s. The serial program's BLAS threads are off
   (OPENBLAS_NUM_THREADS=1, which the export sets for itself).

    .venv/py27/bin/python bench/pool_bench.py --cli build/mirelkast \\
        --export new=build/mirelkast-export --export old=OLD/mirelkast-export

Linux only (it reads /proc). It prints the load average before and after:
the figures are side by side, not absolute.
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import programs  # noqa: E402

TICK = float(os.sysconf("SC_CLK_TCK"))
SAMPLE_SECONDS = 0.01


def _stat(pid):
    """(state, utime + stime, cutime + cstime) in seconds, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except (IOError, OSError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], (int(fields[11]) + int(fields[12])) / TICK, (int(fields[13]) + int(fields[14])) / TICK


def _children(pid):
    return programs._children(pid)


def followed(command, out_dir):
    """Runs an export; returns (wall seconds, the program's own CPU seconds,
    its workers' CPU seconds, the workers' idle share)."""
    programs.fresh(out_dir)
    samples = {}  # worker pid: [sleeping, all]
    with open(os.devnull, "w") as null:
        t0 = time.time()
        child = subprocess.Popen(command, stdout=null, stderr=null)
        while True:
            # Waited for without reaping it, so that its times can still be read.
            if os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                break
            for pid in _children(child.pid):
                state = _stat(pid)
                if state is None:
                    continue
                counted = samples.setdefault(pid, [0, 0])
                counted[0] += state[0] == "S"
                counted[1] += 1
            time.sleep(SAMPLE_SECONDS)
        wall = time.time() - t0
        _, own, workers = _stat(child.pid)
        if child.wait() != 0:
            raise RuntimeError("%s exited with %d" % (command, child.returncode))
    sleeping = sum(s for s, _ in samples.values())
    taken = sum(n for _, n in samples.values())
    return wall, own, workers, sleeping / float(taken or 1)


def big_dataset(root):
    """4 pictures of 7000 x 7000 (noise, so decoding takes its time), with
    10 boxes each."""
    if os.path.exists(os.path.join(root, "complete")):
        return root
    import numpy as np
    import cv2
    if os.path.exists(root):
        shutil.rmtree(root)
    for sub in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(root, sub))
    rs = np.random.RandomState(7)
    for i in range(4):
        pixels = rs.randint(0, 256, (7000, 7000, 3)).astype(np.uint8)
        cv2.imwrite(os.path.join(root, "JPEGImages", "big%d.jpg" % i), pixels)
        objects = "".join("<object><name>b</name><bndbox><xmin>%d</xmin><ymin>%d</ymin><xmax>%d</xmax>"
                          "<ymax>%d</ymax></bndbox></object>" % (k * 600, k * 600, k * 600 + 500, k * 600 + 500)
                          for k in range(10))
        with open(os.path.join(root, "Annotations", "big%d.xml" % i), "w") as f:
            f.write("<annotation>%s</annotation>" % objects)
    open(os.path.join(root, "complete"), "w").close()
    return root


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cli", required=True, help="the mirelkast program")
    p.add_argument("--export", action="append", required=True, metavar="LABEL=PATH",
                   help="a mirelkast-export program (given several times: compared side by side)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--n", type=int, default=2000)
    p.add_argument("--only", choices=("ceiling", "big", "one"))
    p.add_argument("--dataset", help="the ceiling part on this dataset (linked into the cache) instead of "
                                     "the synthetic one")
    args = p.parse_args()
    cli = os.path.abspath(args.cli)
    exports = [(label, os.path.abspath(path)) for label, path in (e.split("=", 1) for e in args.export)]
    cores = programs.cores()
    for line in bench.machine():
        print(line)
    print("load average before: %s" % load())

    if args.only in (None, "ceiling"):
        if args.dataset is None:
            root = bench.dataset(args.n)
        else:  # linked, so that nothing is written beside the dataset itself
            source = os.path.abspath(args.dataset)
            root = programs.shards(source, 1, os.path.join(bench.CACHE, "linked-" + os.path.basename(source)))[0]
            args.n = len([e for e in os.listdir(os.path.join(root, "JPEGImages")) if e.endswith(".jpg")])
        out = os.path.join(root, "bbox")
        parts = programs.shards(root, cores)
        ceiling = [sys.executable, os.path.join(HERE, "programs.py"), "--independent-process", cli] + parts
        ceiling_outs = [os.path.join(part, "bbox") for part in parts]
        contenders = [("ceiling", ceiling, ceiling_outs)] + [(label, [path, root, out], out)
                                                             for label, path in exports]
        results = dict((label, []) for label, _, _ in contenders)
        for _, command, out_dir in contenders:  # warm-up
            programs.timed(command, out_dir)
        for r in range(args.rounds):
            k = r % len(contenders)
            for label, command, out_dir in contenders[k:] + contenders[:k]:
                if label == "ceiling":  # (its CPU as its workers')
                    wall, cpu = programs.cpu_timed(command, out_dir)
                    results[label].append((wall, 0, cpu, 0))
                else:
                    results[label].append(followed(command, out_dir))
        print("")
        print("ceiling: N = %d, %d workers, %d rounds interleaved after a warm-up, medians"
              % (args.n, cores, args.rounds))
        print("%-10s %8s %10s %14s %12s %10s %14s %8s" % ("", "seconds", "ceiling/it", "program us/pic",
                                                           "workers s", "idle", "ratio range", "CPU s"))
        ceiling_times = [w for w, _, _, _ in results["ceiling"]]
        base = bench.median(ceiling_times)
        for label, _, _ in contenders:
            rows = results[label]
            wall = bench.median([w for w, _, _, _ in rows])
            ratios = [c / w for c, (w, _, _, _) in zip(ceiling_times, rows)]
            cpu = bench.median([o + c for _, o, c, _ in rows])
            if label == "ceiling":
                print("%-10s %8.2f %75.2f" % (label, wall, cpu))
                continue
            print("%-10s %8.2f %10.3f %14.0f %12.2f %9.0f%% %7.3f-%.3f %8.2f" % (
                label, wall, base / wall, bench.median([o for _, o, _, _ in rows]) / args.n * 1e6,
                bench.median([c for _, _, c, _ in rows]), 100 * bench.median([i for _, _, _, i in rows]),
                min(ratios), max(ratios), cpu))

    if args.only in (None, "big"):
        root = big_dataset(os.path.join(bench.CACHE, "voc-big-4"))
        out = os.path.join(root, "bbox")
        contenders = [("%s --jobs %d" % (label, jobs), [path, root, out, "--jobs", str(jobs)], out)
                      for label, path in exports for jobs in (4, 2)]
        times = programs.interleaved(contenders, args.rounds)
        print("")
        print("big: 4 pictures of 7000 x 7000, %d rounds interleaved after a warm-up, medians (range)"
              % args.rounds)
        for label, _, _ in contenders:
            print("%-18s %6.2f s (%.2f-%.2f)" % (label, bench.median(times[label]), min(times[label]),
                                                 max(times[label])))
    if args.only in (None, "one"):
        root = bench.dataset(300)
        out = os.path.join(root, "bbox")
        contenders = [("mirelkast", [cli, root, out])] + [(label, [path, root, out, "--jobs", "1"])
                                                          for label, path in exports]
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        cpu = dict((label, []) for label, _ in contenders)
        for r in range(args.rounds + 1):  # the first round warms up
            k = r % len(contenders)
            for label, command in contenders[k:] + contenders[:k]:
                programs.fresh(out)
                with open(os.devnull, "w") as null:
                    child = subprocess.Popen(command, stdout=null, stderr=null, env=env)
                    _, status, usage = os.wait4(child.pid, 0)
                if status != 0:
                    raise RuntimeError("%s exited with %d" % (command, status))
                if r:
                    cpu[label].append(usage.ru_utime + usage.ru_stime)
        base = bench.median(cpu["mirelkast"])
        print("")
        print("one: N = 300, CPU seconds (user + system), %d rounds interleaved after a warm-up, medians"
              % args.rounds)
        for label, _ in contenders:
            print("%-18s %6.2f s  %5.3f of mirelkast" % (label, bench.median(cpu[label]),
                                                       bench.median(cpu[label]) / base))
    print("load average after: %s" % load())


if __name__ == "__main__":
    main()
