"""Benchmark of mirelkast-export --check against the export it prepares.

On the synthetic dataset of bench.py (N pictures of 500 x 375 with 1 to 6
boxes each, cached under bench/cache/), one run times, in interleaved rounds,
three invocations of the same program, all with --jobs 1 and standard output
on /dev/null:

    export        mirelkast-export DATASET OUT --jobs 1 --quiet (a fresh OUT each round)
    check         mirelkast-export DATASET --check --jobs 1
    check-decode  mirelkast-export DATASET --check --decode --jobs 1

and prints the medians with the export's time over each check's. Nothing
here judges the numbers.

    .venv/py27/bin/python bench/check_bench.py --export build/mirelkast-export [--pictures 2000] [--rounds 3]
    .venv/py3/bin/python bench/check_bench.py --export build-py3/mirelkast-export
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the dataset generator)


def timed(command):
    with open(os.devnull, 'wb') as null:
        started = time.time()
        status = subprocess.call(command, stdout=null, stderr=null)
        elapsed = time.time() - started
    return elapsed, status


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--export', required=True, help='the mirelkast-export program')
    parser.add_argument('--pictures', type=int, default=2000)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()
    root = bench.dataset(args.pictures)
    pictures, boxes, size = bench.dataset_stats(root)
    scratch = tempfile.mkdtemp(prefix='mirelkast-check-bench-')
    program = os.path.abspath(args.export)
    contenders = [
        ('export', lambda: [program, root, os.path.join(scratch, 'out'), '--jobs', '1', '--quiet']),
        ('check', lambda: [program, root, '--check', '--jobs', '1']),
        ('check-decode', lambda: [program, root, '--check', '--decode', '--jobs', '1']),
    ]
    times = dict((name, []) for name, _ in contenders)
    try:
        for _ in range(args.rounds):
            for name, command in contenders:
                shutil.rmtree(os.path.join(scratch, 'out'), ignore_errors=True)
                elapsed, status = timed(command())
                if status not in (0, 1):
                    sys.exit('%s ended with status %d' % (name, status))
                times[name].append(elapsed)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print('%d pictures (%.0f MB), %d boxes; %d rounds; Python %s' % (
        pictures, size / 1e6, boxes, args.rounds, sys.version.split()[0]))
    export = median(times['export'])
    for name, _ in contenders:
        taken = median(times[name])
        print('  %-13s %7.2f s  (%s)  export / this: %6.1f' % (
            name, taken, ', '.join('%.2f' % t for t in times[name]), export / taken))


if __name__ == '__main__':
    main()
