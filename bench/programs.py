# -*- coding: utf-8 -*-
"""Benchmark of the two programs, timed as whole processes.

1. cores: `mirelkast-export` with --jobs 1, 2, 4, 8 and the default (one
   worker per core) against `mirelkast` on the same dataset (2,000 pictures),
   in interleaved rounds: wall seconds, pictures per second, the speedup over
   `mirelkast` and the speedup per worker. Beside them, the machine's own
   ceiling: one `mirelkast` per core, started at once, each on its share of
   the pictures, with nothing between them.
2. floor: `mirelkast DATASET OUT` against a process that runs the floor loop
   of bench.py (one imread and one parse per picture, one imwrite per box),
   both started the same way, on N = 300, in interleaved rounds.
3. memory: the peak memory of all processes of one export together (the
   program and its workers), at 100 and 2,000 pictures, for `mirelkast` and
   for `mirelkast-export` with the default jobs.
4. cpu: the CPU seconds (user and system, of the whole process tree) of one
   job, `mirelkast-export --jobs 1` with its default codec and with
   `--codec opencv`, against `mirelkast`, in interleaved rounds.

--dataset PATH runs the cores and cpu parts on a dataset of one's own (such
as a copy of a real one) instead of the synthetic set.

Datasets are those of bench.py (same cache). Output trees are removed before
each run, outside the timing. Nothing here judges the numbers.

    .venv/py27/bin/python bench/programs.py --cli build/mirelkast \\
        --export build/mirelkast-export [--rounds 5]
"""
from __future__ import print_function

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the datasets, the floor loop, the report helpers)


def cores():
    return os.sysconf("SC_NPROCESSORS_ONLN")


def fresh(paths):
    for path in paths if isinstance(paths, list) else [paths]:
        if os.path.exists(path):
            shutil.rmtree(path)


def timed(command, out_dir):
    """Wall seconds of one whole process, its output tree removed first."""
    return cpu_timed(command, out_dir)[0]


def cpu_timed(command, out_dir):
    """(wall seconds, CPU seconds: user and system of the process and of
    every process it waited for) of one whole process, its output tree
    removed first."""
    fresh(out_dir)
    with open(os.devnull, "w") as null:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.time()
        subprocess.check_call(command, stdout=null, stderr=null)
        wall = time.time() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def floor_process(root):
    """The child that runs the floor loop as a whole process: its own
    imports, its label directories, its listing (into ROOT/floor), the loop."""
    import cv2
    from xml.etree import ElementTree
    out, work = bench.floor_prepare(root)
    bench.floor_run(out, work, cv2, ElementTree)


def shards(root, count, top=None):
    """`count` datasets beside ROOT (or under TOP), each holding every
    count-th picture of ROOT and its annotation (linked, not copied)."""
    top = top or root + "-shards-%d" % count
    if not os.path.exists(os.path.join(top, "complete")):
        fresh(top)
        names = sorted(e[:-4] for e in os.listdir(os.path.join(root, "JPEGImages")) if e.endswith(".jpg"))
        for k in range(count):
            for sub, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
                os.makedirs(os.path.join(top, "%02d" % k, sub))
                for name in names[k::count]:
                    os.symlink(os.path.join(root, sub, name + ext), os.path.join(top, "%02d" % k, sub, name + ext))
        open(os.path.join(top, "complete"), "w").close()
    return [os.path.join(top, "%02d" % k) for k in range(count)]


def independent_process(cli, roots):
    """The child that starts one `mirelkast` per dataset at once and waits
    for them all."""
    with open(os.devnull, "w") as null:
        started = [subprocess.Popen([cli, root, os.path.join(root, "bbox")], stdout=null, stderr=null)
                   for root in roots]
        if any(child.wait() != 0 for child in started):
            sys.exit(1)


# ---------------------------------------------------------------- memory

def _children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except (IOError, OSError):
        pass
    return found


def _status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (IOError, OSError):
        pass
    return None


def peak_memory(command, out_dir):
    """Runs command and follows its process tree every few milliseconds.
    Returns (sum of every process's own peak RSS, highest sampled total RSS,
    number of processes) in MB. The first is an upper bound of the total's
    true peak, the second a lower bound."""
    fresh(out_dir)
    peaks, top = {}, 0
    with open(os.devnull, "w") as null:
        child = subprocess.Popen(command, stdout=null, stderr=null)
        while child.poll() is None:
            tree, total = [child.pid], 0
            i = 0
            while i < len(tree):
                tree += _children(tree[i])
                i += 1
            for pid in tree:
                hwm, rss = _status_kb(pid, "VmHWM"), _status_kb(pid, "VmRSS")
                if hwm is not None:
                    peaks[pid] = max(peaks.get(pid, 0), hwm)
                    total += rss or 0
            top = max(top, total)
            time.sleep(0.005)
    if child.returncode != 0:
        raise RuntimeError("%s exited with %d" % (command, child.returncode))
    return sum(peaks.values()) / 1024.0, top / 1024.0, len(peaks)


# ---------------------------------------------------------------- report

def interleaved(contenders, rounds, measure=timed):
    """{name: [measure per round]}, one warm-up run each, then `rounds`
    rounds with the order rotated every round."""
    names = [name for name, _, _ in contenders]
    for _, command, out_dir in contenders:
        measure(command, out_dir)
    times = dict((name, []) for name in names)
    for r in range(rounds):
        k = r % len(contenders)
        for name, command, out_dir in contenders[k:] + contenders[:k]:
            times[name].append(measure(command, out_dir))
    return times


def main():
    if sys.argv[1:2] == ["--floor-process"]:
        floor_process(sys.argv[2])
        return
    if sys.argv[1:2] == ["--independent-process"]:
        independent_process(sys.argv[2], sys.argv[3:])
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cli", required=True, help="the mirelkast program")
    p.add_argument("--export", required=True, help="the mirelkast-export program")
    p.add_argument("--module-dir", help="accepted for ./run bench; not used")
    p.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    p.add_argument("--n", type=int, default=2000, help="pictures for the cores part (default 2000)")
    p.add_argument("--floor-n", type=int, default=300, help="pictures for the floor part (default 300)")
    p.add_argument("--memory-sizes", default="100,2000", help="picture counts for the memory part")
    p.add_argument("--only", choices=("cores", "floor", "memory", "cpu"), help="run one part")
    p.add_argument("--dataset", help="the cores and cpu parts on this dataset instead of the synthetic one")
    p.add_argument("--jobs-list", default="1,2,4,8", help="the --jobs of the cores part beside the default")
    args = p.parse_args()
    cli, export = os.path.abspath(args.cli), os.path.abspath(args.export)
    n_cores = cores()

    for line in bench.machine():
        print(line)
    print("")

    def chosen_dataset(n):
        if args.dataset is None:
            return bench.dataset(n), n
        # Linked into the cache, so that nothing is written beside the
        # dataset itself (which may be shared, or read-only).
        source = os.path.abspath(args.dataset)
        root = shards(source, 1, os.path.join(bench.CACHE, "linked-" + os.path.basename(source)))[0]
        return root, len([e for e in os.listdir(os.path.join(root, "JPEGImages")) if e.endswith(".jpg")])

    if args.only in (None, "cores"):
        root, args.n = chosen_dataset(args.n)
        out = os.path.join(root, "bbox")
        jobs = [int(j) for j in args.jobs_list.split(",") if j and int(j) < n_cores] + [None]
        parts = shards(root, n_cores)
        contenders = [("mirelkast", [cli, root, out], out)] + [
            ("export --jobs %d" % j if j else "export (default: %d)" % n_cores,
             [export, root, out] + (["--jobs", str(j)] if j else []), out) for j in jobs] + [
            ("ceiling: %d mirelkast" % n_cores, [sys.executable, os.path.abspath(__file__),
                                                 "--independent-process", cli] + parts,
             [os.path.join(part, "bbox") for part in parts])]
        processes = dict([("mirelkast", 1), ("ceiling: %d mirelkast" % n_cores, n_cores)] +
                         [("export --jobs %d" % j if j else "export (default: %d)" % n_cores, j or n_cores)
                          for j in jobs])
        print("cores: %s, start" % load())
        times = interleaved(contenders, args.rounds)
        base = bench.median(times["mirelkast"])
        print("cores: N = %d (%s), %d rounds interleaved after one warm-up run each, medians; end: %s" % (
            args.n, root, args.rounds, load()))
        print("%-22s %8s %8s %8s %9s %15s" % ("", "seconds", "pic/s", "speedup", "per core", "speedup range"))
        for name, _, _ in contenders:
            t = bench.median(times[name])
            workers = processes[name]
            ratios = [a / b for a, b in zip(times["mirelkast"], times[name])]
            print("%-22s %8.2f %8.0f %7.2fx %9.2f %7.2f-%-7.2f" % (
                name, t, args.n / t, base / t, base / t / workers, min(ratios), max(ratios)))
        print("")
        sys.stdout.flush()

    if args.only in (None, "cpu"):
        root, n = chosen_dataset(args.n)
        out = os.path.join(root, "bbox")
        contenders = [("mirelkast", [cli, root, out], out),
                      ("export --jobs 1", [export, root, out, "--jobs", "1"], out),
                      ("export --jobs 1 --codec opencv", [export, root, out, "--jobs", "1", "--codec", "opencv"], out)]
        print("cpu: %s, start" % load())
        measured = interleaved(contenders, args.rounds, cpu_timed)
        print("cpu: N = %d (%s), one job, %d rounds interleaved after one warm-up run each, medians; end: %s" % (
            n, root, args.rounds, load()))
        print("%-32s %8s %8s %9s %15s" % ("", "wall s", "CPU s", "CPU ratio", "per-round range"))
        base = [cpu for _, cpu in measured["mirelkast"]]
        for name, _, _ in contenders:
            walls, cpus = [w for w, _ in measured[name]], [c for _, c in measured[name]]
            ratios = [c / b for c, b in zip(cpus, base)]
            print("%-32s %8.2f %8.2f %9.3f %7.3f-%-7.3f" % (
                name, bench.median(walls), bench.median(cpus), bench.median(cpus) / bench.median(base),
                min(ratios), max(ratios)))
        print("")
        sys.stdout.flush()

    if args.only in (None, "floor"):
        root = bench.dataset(args.floor_n)
        out = os.path.join(root, "bbox")
        floor_out = os.path.join(root, "floor")
        contenders = [("mirelkast", [cli, root, out], out),
                      ("floor", [sys.executable, os.path.abspath(__file__), "--floor-process", root],
                       floor_out)]
        rounds = max(args.rounds, 7)
        times = interleaved(contenders, rounds)
        ratios = [a / b for a, b in zip(times["mirelkast"], times["floor"])]
        m, f = bench.median(times["mirelkast"]), bench.median(times["floor"])
        print("floor: N = %d, whole processes, %d rounds interleaved, medians" % (args.floor_n, rounds))
        print("mirelkast %.3f s, floor process %.3f s: ratio %.3f (per-round %.3f-%.3f)" % (
            m, f, m / f, min(ratios), max(ratios)))
        print("")
        sys.stdout.flush()

    if args.only in (None, "memory"):
        sizes = [int(s) for s in args.memory_sizes.split(",")]
        print("memory: all processes of one export together, MB (sum of each process's peak RSS; "
              "highest sampled total)")
        rows = {}
        for n in sizes:
            root = bench.dataset(n)
            out = os.path.join(root, "bbox")
            for name, command in (("mirelkast", [cli, root, out]), ("export (default)", [export, root, out])):
                total, sampled, processes = peak_memory(command, out)
                rows[name, n] = total
                print("%-17s N = %5d: %7.1f MB (sampled %7.1f MB), %2d processes" % (
                    name, n, total, sampled, processes))
        if len(sizes) > 1:
            a, z = sizes[0], sizes[-1]
            for name, workers in (("mirelkast", 1), ("export (default)", n_cores)):
                grow = rows[name, z] - rows[name, a]
                print("%s: N = %d vs %d: %+.1f MB, %+.2f MB per worker" % (name, z, a, grow, grow / workers))


if __name__ == "__main__":
    main()
