# -*- coding: utf-8 -*-
"""Benchmark of mirelkast-export on a Dask cluster against its local pool.

On this machine: a `dask scheduler` and WORKERS single-threaded `dask worker`
processes (one per core by default) on 127.0.0.1, the built module and the
export package on their PYTHONPATH. In interleaved rounds, on the dataset of
bench.py (same cache), whole processes:

- local:   mirelkast-export DATASET OUT --jobs WORKERS
- cluster: mirelkast-export DATASET OUT --scheduler ADDRESS

and their ratio of throughput, round by round; then the CPU time each
contender spends per picture, in the program, the scheduler and the cluster's
workers, which a machine shared with other work shows better than wall time.
The workers start with the allocator settings of docs/cluster.md
(--dask-malloc: Dask's own). Beside them, the scheduler's
own cost per empty task (given out by Client.map and gathered), and the
largest batch the program chooses.
Nothing here judges the numbers.

    .venv/py3/bin/python bench/cluster_bench.py --export build-py3/mirelkast-export \\
        --module-dir build-py3/lib [--n 2000] [--copies 5] [--rounds 5] [--workers 15]
"""
from __future__ import print_function

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "cli"))
import bench  # noqa: E402  (the datasets, the report helpers)
import programs  # noqa: E402  (timed runs, interleaved rounds)
from mirelkast_export import cluster  # noqa: E402  (the batch size it chooses)


# The allocator settings docs/cluster.md gives the workers, those the program
# sets in its own workers: freed decode buffers are kept for the next picture
# instead of being handed back to the system and faulted in again. They win
# over the nanny's own MALLOC_TRIM_THRESHOLD_ (65536).
WORKER_MALLOC = {"MALLOC_MMAP_THRESHOLD_": "33554432", "MALLOC_TRIM_THRESHOLD_": "67108864"}


def start_cluster(workers, module_dir, work, dask_malloc=False):
    """The scheduler's address and the process groups to kill."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.path.join(SOURCE, "cli")]))
    if not dask_malloc:
        env.update(WORKER_MALLOC)
    scheduler_file = os.path.join(work, "scheduler.json")
    log = open(os.path.join(work, "cluster.log"), "wb")
    groups = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                "--scheduler-file", scheduler_file], env=env, stdout=log, stderr=log,
                               start_new_session=True)]
    while not (os.path.exists(scheduler_file) and os.path.getsize(scheduler_file)):
        time.sleep(0.1)
    time.sleep(0.2)
    with open(scheduler_file) as f:
        address = json.load(f)["address"]
    groups.append(subprocess.Popen([dask, "worker", address, "--nworkers", str(workers), "--nthreads", "1",
                                    "--host", "127.0.0.1", "--no-dashboard",
                                    "--local-directory", os.path.join(work, "scratch")],
                                   env=env, stdout=log, stderr=log, start_new_session=True))
    from distributed import Client
    with Client(address, timeout=30) as client:
        client.wait_for_workers(workers, timeout=120)
    return address, groups


def stop_cluster(groups):
    for process in groups:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()


def _nothing(x):
    return x


def task_cost(address, tasks=3000):
    """Seconds per empty task, given out by Client.map and gathered: the
    scheduler's and the transport's share of every task, median of three."""
    from distributed import Client
    costs = []
    with Client(address, timeout=30) as client:
        for _ in range(3):
            t0 = time.time()
            client.gather(client.map(_nothing, range(tasks), pure=False))
            costs.append((time.time() - t0) / tasks)
    return bench.median(costs)


def _cpu_seconds(process):
    """User and system seconds of `process` and all its descendants now alive."""
    import psutil
    total = 0.0
    for one in [process] + process.children(recursive=True):
        try:
            times = one.cpu_times()
        except psutil.Error:
            continue
        total += times.user + times.system
    return total


def cpu_shares(contenders, groups, rounds):
    """{name: (program, scheduler, workers)}: CPU seconds of one run, medians
    of `rounds` runs: the program with its own workers, the scheduler, the
    cluster's workers (idle or not)."""
    import psutil
    import resource
    scheduler, workers = psutil.Process(groups[0].pid), psutil.Process(groups[1].pid)
    shares = dict((name, []) for name, _, _ in contenders)
    for _ in range(rounds):
        for name, command, out_dir in contenders:
            programs.fresh(out_dir)
            before = (resource.getrusage(resource.RUSAGE_CHILDREN), _cpu_seconds(scheduler), _cpu_seconds(workers))
            with open(os.devnull, "w") as null:
                subprocess.check_call(command, stdout=null, stderr=null)
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            shares[name].append((used.ru_utime + used.ru_stime - before[0].ru_utime - before[0].ru_stime,
                                 _cpu_seconds(scheduler) - before[1], _cpu_seconds(workers) - before[2]))
    return dict((name, tuple(bench.median([run[k] for run in runs]) for k in range(3)))
                for name, runs in shares.items())


def repeated(root, copies):
    """The dataset at `root` `copies` times over, as symbolic links under
    other names (cached beside it): a long export from the pictures of a
    short one, already in the page cache."""
    if copies == 1:
        return root
    big = "%s-x%d" % (root, copies)
    stamp = os.path.join(big, "complete")
    if os.path.exists(stamp):
        return big
    programs.fresh(big)
    for folder, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
        os.makedirs(os.path.join(big, folder))
        for entry in sorted(os.listdir(os.path.join(root, folder))):
            name, found = os.path.splitext(entry)
            if found != ext:
                continue
            for copy in range(copies):
                os.symlink(os.path.join(root, folder, entry), os.path.join(big, folder, "%s_%d%s" % (name, copy, ext)))
    open(stamp, "w").close()
    return big


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--export", required=True, help="the mirelkast-export program")
    p.add_argument("--module-dir", required=True, help="the folder of the built module, for the workers")
    p.add_argument("--n", type=int, default=2000, help="pictures of the dataset (default 2000)")
    p.add_argument("--copies", type=int, default=5,
                   help="times each picture is exported, under other names (default 5: 10,000 pictures), "
                        "so that the start of either contender weighs little")
    p.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    p.add_argument("--workers", type=int, default=programs.cores(), help="workers and local jobs (default: cores)")
    p.add_argument("--dask-malloc", action="store_true",
                   help="leave the workers' allocator as Dask sets it, not as docs/cluster.md does")
    args = p.parse_args()
    export = os.path.abspath(args.export)
    for line in bench.machine():
        print(line)
    print("")
    root = repeated(bench.dataset(args.n), args.copies)
    pictures = args.n * args.copies
    out = os.path.join(root, "bbox")
    work = tempfile.mkdtemp(prefix="mirelkast-cluster-bench-")
    address, groups = start_cluster(args.workers, os.path.abspath(args.module_dir), work, args.dask_malloc)
    print("workers' allocator: %s" % ("Dask's settings" if args.dask_malloc else
                                      " ".join("%s=%s" % item for item in sorted(WORKER_MALLOC.items()))))
    try:
        contenders = [("local --jobs %d" % args.workers, [export, root, out, "--jobs", str(args.workers)], out),
                      ("cluster, %d workers" % args.workers, [export, root, out, "--scheduler", address], out)]
        times = programs.interleaved(contenders, args.rounds)
        shares = cpu_shares(contenders, groups, 3)
        cost = task_cost(address)
    finally:
        stop_cluster(groups)
    local, remote = [times[name] for name, _, _ in contenders]
    ratios = [a / b for a, b in zip(local, remote)]
    size = cluster.batch_size(pictures, args.workers)  # the first and largest
    print("N = %d (%d pictures %d times), %d rounds interleaved after one warm-up run each, medians" % (
        pictures, args.n, args.copies, args.rounds))
    print("%-22s %8s %8s" % ("", "seconds", "pic/s"))
    for name, _, _ in contenders:
        t = bench.median(times[name])
        print("%-22s %8.2f %8.0f" % (name, t, pictures / t))
    print("cluster / local throughput: %.3f (per round %.3f-%.3f)" % (bench.median(ratios), min(ratios), max(ratios)))
    print("CPU ms per picture, medians of 3 more runs each: program (with its own workers), scheduler, "
          "cluster workers (idle or not), all")
    for name, _, _ in contenders:
        share = [1000.0 * seconds / pictures for seconds in shares[name]]
        print("%-22s %8.3f %8.3f %8.3f %8.3f" % tuple([name] + share + [sum(share)]))
    print("scheduler: %.3f ms per empty task; batches of (at most) %d pictures" % (cost * 1000, size))


if __name__ == "__main__":
    main()
