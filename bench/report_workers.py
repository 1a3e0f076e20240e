# -*- coding: utf-8 -*-
"""What --report adds to a worker's picture, inside `mirelkast-export`: the
program's own per-picture call (pool.picture_outcome: the cut, the manifest
lines, the record's entry) on the pictures of bench.py's set, without the
report and with it (each picture's context view and its part of the page),
in interleaved rounds, in one process: CPU milliseconds per picture,
medians. With --profile, the with-report rounds' cProfile, the functions by
their own time.

    .venv/py3/bin/python bench/report_workers.py --export build-py3/mirelkast-export [--pictures 600] [--rounds 5]

The program runs this file's own code at start-up (as a sitecustomize
module, which runs before the program's own package can be imported: the
package is this tree's, cli/, with the program's built-in modules) and ends
there. Nothing here judges the numbers.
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
if os.environ.get('REPORT_BENCH_DATASET'):
    import shutil
    sys.path.insert(0, os.environ['REPORT_BENCH_CLI'])
    from mirelkast_export import options as options_module
    from mirelkast_export.pool import loaded_module, picture_outcome
    clock = time.process_time if hasattr(time, 'process_time') else time.clock  # CPU time
    root = os.environ['REPORT_BENCH_DATASET']
    out = os.environ['REPORT_BENCH_OUT']
    rounds = int(os.environ['REPORT_BENCH_ROUNDS'])
    count = int(os.environ['REPORT_BENCH_PICTURES'])
    names = sorted(e[:-4] for e in os.listdir(os.path.join(root, 'JPEGImages')) if e.endswith('.jpg'))[:count]
    module = loaded_module()
    plain_options = options_module.DEFAULT
    viewing = plain_options._replace(views=out)
    setups = {}
    for kind, chosen in (('export', plain_options), ('report', viewing)):
        setups[kind] = (options_module.adjustments(None if chosen == plain_options else chosen),
                        options_module.codec_maker(chosen))

    def run(kind):
        adjust, codec = setups[kind]
        if os.path.exists(out):
            shutil.rmtree(out)
        os.makedirs(out)
        started = clock()
        for name in names:
            picture_outcome(module, root, out, name, adjust, codec_maker=codec)
        return (clock() - started) / len(names)

    profile = os.environ.get('REPORT_BENCH_PROFILE')
    only = os.environ.get('REPORT_BENCH_ONLY')
    times = dict(export=[], report=[])
    for r in range(rounds + 1):
        for kind in ((only, only) if only else ('export', 'report') if r % 2 == 0 else ('report', 'export')):
            t = run(kind)
            if r:  # the first round warms up
                times[kind].append(t)
    def median(values):
        values = sorted(values)
        return values[len(values) // 2]
    if only:
        print('%s: %.3f CPU ms per picture' % (only, median(times[only]) * 1e3))
        sys.stdout.flush()
        os._exit(0)
    plain, more = median(times['export']), median(times['report'])
    print('%d pictures of %s, %d rounds interleaved after one warm-up, CPU ms per picture (medians)'
          % (len(names), root, rounds))
    print('  export %.3f, with the report %.3f: %+.3f ms, %+.1f%%' % (
        plain * 1e3, more * 1e3, (more - plain) * 1e3, 100 * (more - plain) / plain))
    print('  rounds: export %s' % ' '.join('%.3f' % (t * 1e3) for t in times['export']))
    print('          report %s' % ' '.join('%.3f' % (t * 1e3) for t in times['report']))
    if profile:
        import cProfile, pstats
        profiler = cProfile.Profile()
        profiler.enable()
        run(profile)
        profiler.disable()
        pstats.Stats(profiler, stream=sys.stdout).sort_stats(os.environ.get('REPORT_BENCH_SORT') or 'tottime').print_stats(45)
    sys.stdout.flush()
    os._exit(0)
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--export", required=True, help="the mirelkast-export program")
    p.add_argument("--dataset", help="a VOC dataset (default: bench.py's 2,000-picture set)")
    p.add_argument("--pictures", type=int, default=600)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--profile", choices=("export", "report"), help="cProfile one more round of this kind")
    p.add_argument("--only", choices=("export", "report"),
                   help="rounds of this kind alone (for perf record), and no ratio")
    args = p.parse_args()
    sys.path.insert(0, HERE)
    import bench
    root = os.path.abspath(args.dataset) if args.dataset else bench.dataset(2000)
    site = tempfile.mkdtemp(prefix="report-workers-bench-")
    out = os.path.join(site, "out")
    try:
        with open(os.path.join(site, "sitecustomize.py"), "w") as f:
            f.write(INSIDE)
        # numpy's threads, which would spin beside the pictures: one.
        env = dict(os.environ, OPENBLAS_NUM_THREADS=os.environ.get("OPENBLAS_NUM_THREADS", "1"),
                   PYTHONPATH=site, REPORT_BENCH_DATASET=root, REPORT_BENCH_OUT=out,
                   REPORT_BENCH_ROUNDS=str(args.rounds), REPORT_BENCH_PICTURES=str(args.pictures),
                   REPORT_BENCH_PROFILE=args.profile or "", REPORT_BENCH_ONLY=args.only or "",
                   REPORT_BENCH_CLI=os.path.join(HERE, "..", "cli"))
        print("load average %.1f %.1f %.1f" % os.getloadavg())
        sys.stdout.flush()
        subprocess.check_call([os.path.abspath(args.export), "--version"], env=env)
    finally:
        shutil.rmtree(site)


if __name__ == "__main__":
    main()
