# -*- coding: utf-8 -*-
"""Benchmark of what the manifest, the record and --resume of mirelkast-export cost.

1. cost: on N = 2,000 pictures, in interleaved rounds, the wall seconds of
   the program as it was before it kept a record (built from --baseline-commit
   into bench/cache/, unless --baseline names a program), of the program (which
   always keeps its record), of the program with --manifest, of --resume
   on the finished export, and of the program's start alone (--version);
   each as a ratio to the baseline, and --resume as a share of the export
   with and without the start that every run pays. Beside them, the
   same added work timed alone in this process: the sources' stat, the
   record's appends and the manifest, for the records of that export, as a
   share of the export's time.
2. memory: the peak memory (VmHWM) of each worker and of the program, at
   2,000 and 20,000 pictures (the larger set: the 2,000 pictures under ten
   names each, hard-linked).
3. share (--only share): --resume of a finished export as a share of that
   export, in interleaved rounds (each round an export into a fresh OUT, then
   --resume of it), on --n pictures with --jobs workers; with --against
   COMMIT for the program of that commit too, the two taking turns, then
   the resume alone on each one's finished OUT, alternating (wall and CPU
   seconds, the load average with each); with --profile FILE
   also one --resume run in this process under cProfile, its statistics
   written to FILE and the functions of most own time printed.

Datasets are those of bench.py (same cache). Output trees are removed before
each export, outside the timing. Nothing here judges the numbers.

    .venv/py27/bin/python bench/resume.py --export build/mirelkast-export [--rounds 5] [--jobs 4]
    .venv/py3/bin/python bench/resume.py --export build-py3/mirelkast-export --only share --n 20000 --jobs 15 \
        [--against main]
"""
from __future__ import print_function

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, 'cli'))
import bench  # noqa: E402  (the datasets, the report helpers)
import programs  # noqa: E402  (timing and following a process tree)

# The last commit whose program kept no record.
BASELINE_COMMIT = 'f94331f'


def baseline_program(commit):
    """mirelkast-export built from `commit` (its sources taken with git
    archive), for the interpreter of this process."""
    top = os.path.join(bench.CACHE, 'baseline-%s-py%d' % (commit, sys.version_info[0]))
    program = os.path.join(top, 'build', 'mirelkast-export')
    if not os.path.exists(program):
        programs.fresh(top)
        source = os.path.join(top, 'src')
        os.makedirs(source)
        archive = subprocess.Popen(['git', '-C', SOURCE, 'archive', commit], stdout=subprocess.PIPE)
        subprocess.check_call(['tar', '-x', '-C', source], stdin=archive.stdout)
        if archive.wait() != 0:
            raise RuntimeError('git archive %s failed' % commit)
        with open(os.path.join(top, 'build.log'), 'w') as log:
            subprocess.check_call(['cmake', '-S', source, '-B', os.path.join(top, 'build'),
                                   '-DCMAKE_BUILD_TYPE=Release', '-DPython_EXECUTABLE=' + sys.executable,
                                   '-DMIRELKAST_TESTS=OFF'], stdout=log, stderr=log)
            subprocess.check_call(['cmake', '--build', os.path.join(top, 'build'), '-j', '4',
                                   '--target', 'mirelkast_export_cli'], stdout=log, stderr=log)
    return program


def _cpu():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def run(command):
    """(wall seconds, CPU seconds of the process and its workers) of one run."""
    with open(os.devnull, 'w') as null:
        c0, t0 = _cpu(), time.time()
        status = subprocess.call(command, stdout=null, stderr=null)
        elapsed, cpu = time.time() - t0, _cpu() - c0
    if status != 0:
        raise RuntimeError('%s exited with %d' % (command, status))
    return elapsed, cpu


def cost(export, baseline, root, rounds, jobs, work):
    out = os.path.join(work, 'out')
    manifest = os.path.join(work, 'manifest.csv')
    options = ['--jobs', str(jobs), '--quiet']
    contenders = [
        ('baseline (no record)', lambda: programs.fresh(out), [baseline, root, out] + options),
        ('export (record)', lambda: programs.fresh(out), [export, root, out] + options),
        ('export --manifest', lambda: programs.fresh(out), [export, root, out, '--manifest', manifest] + options),
        # On the tree of a finished export, made first (untimed).
        ('--resume --manifest', lambda: programs.fresh(out) or run([export, root, out] + options),
         [export, root, out, '--resume', '--manifest', manifest] + options),
        # What any run of the program costs before it looks at the dataset.
        ('program start', lambda: None, [export, '--version']),
    ]
    times = dict((name, []) for name, _, _ in contenders)
    cpus = dict((name, []) for name, _, _ in contenders)
    exports = contenders[:3]
    for r in range(rounds + 1):  # the first round warms up
        k = r % len(exports)  # the order of the exports turns every round
        for name, prepare, command in exports[k:] + exports[:k] + contenders[3:]:
            prepare()
            elapsed, cpu = run(command)
            if r:
                times[name].append(elapsed)
                cpus[name].append(cpu)
    base, base_cpu = bench.median(times[contenders[0][0]]), bench.median(cpus[contenders[0][0]])
    print('cost: N = %d, --jobs %d, %d rounds after one warm-up round, medians; CPU: the program and its '
          'workers' % (len(os.listdir(os.path.join(root, 'JPEGImages'))), jobs, rounds))
    print('%-22s %8s %9s %15s %8s %9s %15s' % ('', 'wall s', '/baseline', 'range', 'CPU s', '/baseline', 'range'))
    for name, _, _ in contenders:
        row = []
        for figures, reference in ((times, base), (cpus, base_cpu)):
            ratios = [t / b for t, b in zip(figures[name], figures[contenders[0][0]])]
            row += [bench.median(figures[name]), bench.median(figures[name]) / reference, min(ratios), max(ratios)]
        print('%-22s %8.3f %9.3f %7.3f-%-7.3f %8.3f %9.3f %7.3f-%-7.3f' % tuple([name] + row))
    exported, resumed, start = (bench.median(times[name]) for name in
                                ('export (record)', '--resume --manifest', 'program start'))
    print('--resume: %.1f%% of the export (record); less the program\'s start, %.1f%%' % (
        100.0 * resumed / exported, 100.0 * (resumed - start) / exported))
    return out, bench.median(times['export (record)']), bench.median(cpus['export (record)'])


def added_work(root, out, export_seconds, export_cpu, work):
    """The record's and the manifest's own work for the pictures of the
    finished export in `out`, timed in this process, as a share of the export."""
    from mirelkast_export import manifest, record, wire
    found = wire.frames(open(os.path.join(out, record.RECORD_NAME), 'rb').read())
    header = wire.from_plain(next(found)[0])
    entries = [record.restored(value).record for value, _ in found if not value.startswith(b'["index')]
    names = [r.name for r in entries]
    copy = os.path.join(work, 'copy')
    os.makedirs(copy)
    # The crops the appends stat: links to the export's.
    for r in entries:
        for box in r.boxes:
            if box.status == 'written':
                target = os.path.join(copy, box.crop)
                if not os.path.isdir(os.path.dirname(target)):
                    os.makedirs(os.path.dirname(target))
                os.link(os.path.join(out, box.crop), target)
    from mirelkast_export.counts import count
    counted = (count(entries), 0)  # made for the summary anyway
    t0 = time.time()
    sources = record.sources_of(root, names)
    t1 = time.time()
    writer = record.Writer(copy, header)
    texts = []
    for k, (r, s) in enumerate(zip(entries, sources)):
        texts.append(manifest.text_of(r))
        writer.append(record.entry(copy, r, s, texts[-1]), k)
    t_index = time.time()
    writer.close([r.name + '.jpg' for r in entries], dict(enumerate(entries)), lambda: counted)
    t2 = time.time()
    manifest.write_manifest(os.path.join(work, 'alone.csv'), texts)
    t3 = time.time()
    fsync_each = _fsync_each(copy, header, entries, sources)
    print('added work alone, %d pictures: sources %.1f ms, manifest lines and record %.1f ms, manifest file '
          '%.1f ms; together %.2f%% '
          'of the export\'s wall time (%.3f s), %.2f%% of its CPU time (%.3f s)' % (
              len(entries), (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3,
              100.0 * (t3 - t0) / export_seconds, export_seconds, 100.0 * (t3 - t0) / export_cpu, export_cpu))
    print('of the record, its index at the end (read back, made, appended) and its sync: %.1f ms, %d bytes' % (
        (t2 - t_index) * 1e3, os.path.getsize(os.path.join(copy, record.RECORD_NAME))))
    print('an fsync after every append instead: record %.1f ms, %.2f%% of the export\'s wall time' % (
        fsync_each * 1e3, 100.0 * fsync_each / export_seconds))


def _fsync_each(copy, header, entries, sources):
    from mirelkast_export import record
    writer = record.Writer(copy, header)
    t0 = time.time()
    for r, s in zip(entries, sources):
        writer.add(r, s, '')
        os.fsync(writer.fd)
    writer.close()
    return time.time() - t0


def _load():
    return os.getloadavg()[0]


def share(contenders, root, rounds, jobs, work, profile=None, alone=5):
    """--resume of a finished export against the export, in rounds, for
    each program of `contenders` [(name, program)] in turn; then the resume
    alone on each one's finished OUT, the programs alternating."""
    options = ['--jobs', str(jobs), '--quiet']
    outs = dict((name, os.path.join(work, 'share-out-%d' % k)) for k, (name, _) in enumerate(contenders))
    figures = dict((name, ([], [], [])) for name, _ in contenders)  # export, resume wall, resume CPU
    loads = []
    for r in range(rounds + 1):  # the first round warms up
        for name, export in contenders:
            programs.fresh(outs[name])
            exported = run([export, root, outs[name]] + options)[0]
            resumed, cpu = run([export, root, outs[name], '--resume'] + options)
            if r:
                for kept, value in zip(figures[name], (exported, resumed, cpu)):
                    kept.append(value)
                loads.append(_load())
    print('share: N = %d, --jobs %d, %d rounds after one warm-up round, medians; load average (1 min) %.1f-%.1f' % (
        len(os.listdir(os.path.join(root, 'JPEGImages'))), jobs, rounds, min(loads), max(loads)))
    print('%-8s %9s %10s %12s %22s %12s' % ('', 'export s', 'resume s', 'resume CPU s', 'share (per round)',
                                            'start s'))
    for name, export in contenders:
        exports, resumes, cpus = figures[name]
        start = bench.median([run([export, '--version'])[0] for _ in range(5)])
        ratios = sorted(b / a for a, b in zip(exports, resumes))
        print('%-8s %9.3f %10.3f %12.3f %8.1f%% (%.1f-%.1f%%) %12.3f' % (
            name, bench.median(exports), bench.median(resumes), bench.median(cpus), 100.0 * bench.median(ratios),
            100.0 * ratios[0], 100.0 * ratios[-1], start))
    if alone:
        print('the resume alone on each finished OUT, the programs alternating, %d times each:' % alone)
        times = dict((name, []) for name, _ in contenders)
        for _ in range(alone):
            for name, export in contenders:
                load = _load()
                elapsed, cpu = run([export, root, outs[name], '--resume'] + options)
                times[name].append('%.3f s (CPU %.3f, load %.1f)' % (elapsed, cpu, load))
        for name, _ in contenders:
            print('%-8s %s' % (name, ', '.join(times[name])))
    if profile:
        _profile_resume(contenders[-1][1], root, outs[contenders[-1][0]], jobs, profile)


def _profile_resume(export, root, out, jobs, path):
    """One --resume of the finished export in `out`, in this process (the
    package of the build beside `export`), under cProfile."""
    import cProfile
    import pstats
    code = ('import sys; sys.argv = [%r, %r, %r, "--resume", "--quiet", "--jobs", "%d"]; '
            'from mirelkast_export.main import main; import cProfile; '
            'cProfile.run("main(%r)", %r)' % (export, root, out, jobs, export, path))
    lib = os.path.join(os.path.dirname(export), 'lib')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([lib, os.path.join(SOURCE, 'cli')]))
    with open(os.devnull, 'w') as null:
        subprocess.call([sys.executable, '-c', code], env=env, stderr=null)
    stats = pstats.Stats(path)
    stats.sort_stats('tottime').print_stats(15)


def linked_dataset(root, copies):
    """ROOT's pictures and annotations under `copies` names each, hard-linked."""
    top = '%s-x%d' % (root, copies)
    if not os.path.exists(os.path.join(top, 'complete')):
        programs.fresh(top)
        for sub, ext in (('JPEGImages', '.jpg'), ('Annotations', '.xml')):
            os.makedirs(os.path.join(top, sub))
            for entry in os.listdir(os.path.join(root, sub)):
                if entry.endswith(ext):
                    for k in range(copies):
                        os.link(os.path.join(root, sub, entry),
                                os.path.join(top, sub, '%s-%d%s' % (entry[:-len(ext)], k, ext)))
        open(os.path.join(top, 'complete'), 'w').close()
    return top


def peaks(command):
    """Peak VmHWM in MB of the program and of each of its workers."""
    seen = {}
    with open(os.devnull, 'w') as null:
        child = subprocess.Popen(command, stdout=null, stderr=null)
        while child.poll() is None:
            tree, i = [child.pid], 0
            while i < len(tree):
                tree += programs._children(tree[i])
                i += 1
            for pid in tree:
                hwm = programs._status_kb(pid, 'VmHWM')
                if hwm is not None:
                    seen[pid] = max(seen.get(pid, 0), hwm)
            time.sleep(0.01)
    if child.returncode != 0:
        raise RuntimeError('%s exited with %d' % (command, child.returncode))
    program = seen.pop(child.pid, 0) / 1024.0
    workers = sorted(v / 1024.0 for v in seen.values())
    return program, workers


def memory(export, baseline, roots, jobs, work):
    print('memory: peak VmHWM, --jobs %d' % jobs)
    print('%-28s %8s %11s %28s' % ('', 'pictures', 'program MB', 'workers MB (min-median-max)'))
    out = os.path.join(work, 'memory-out')
    for root in roots:
        n = len(os.listdir(os.path.join(root, 'JPEGImages')))
        options = [root, out, '--jobs', str(jobs), '--quiet']
        programs.fresh(out)
        for name, command in (('baseline (no record)', [baseline] + options),
                              ('export --manifest', [export, '--manifest', os.path.join(work, 'm.csv')] + options),
                              ('--resume --manifest', [export, '--resume', '--manifest', os.path.join(work, 'm.csv')]
                               + options)):
            if name != '--resume --manifest':
                programs.fresh(out)
            program, workers = peaks(command)
            print('%-28s %8d %11.1f %28s' % (name, n, program, '%.1f-%.1f-%.1f' % (
                workers[0], bench.median(workers), workers[-1]) if workers else 'none started'))
    programs.fresh(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--export', required=True, help='the mirelkast-export program')
    p.add_argument('--baseline', help='the program without a record (default: built from %s)' % BASELINE_COMMIT)
    p.add_argument('--baseline-commit', default=BASELINE_COMMIT)
    p.add_argument('--rounds', type=int, default=5, help='interleaved rounds (default 5)')
    p.add_argument('--jobs', type=int, default=4, help='workers of every export (default 4)')
    p.add_argument('--n', type=int, default=2000, help='pictures (default 2000; memory also at ten times as many)')
    p.add_argument('--only', choices=('cost', 'added', 'memory', 'share'))
    p.add_argument('--profile', metavar='FILE', help='with --only share: profile one --resume into FILE')
    p.add_argument('--against', metavar='COMMIT',
                   help='with --only share: also the program built from COMMIT (git archive, into bench/cache/), '
                        'as "old", the programs taking turns')
    args = p.parse_args()
    export = os.path.abspath(args.export)
    for line in bench.machine():
        print(line)
    print('')
    root = bench.dataset(args.n)
    work = tempfile.mkdtemp(prefix='mirelkast-resume-bench-', dir=bench.CACHE)
    try:
        if args.only == 'share':
            contenders = [('new', export)]
            if args.against:
                contenders.insert(0, ('old', baseline_program(args.against)))
            return share(contenders, root, args.rounds, args.jobs, work, args.profile)
        baseline = os.path.abspath(args.baseline) if args.baseline else baseline_program(args.baseline_commit)
        if args.only in (None, 'cost'):
            out, export_seconds, export_cpu = cost(export, baseline, root, args.rounds, args.jobs, work)
            print('')
        if args.only in (None, 'added'):
            if args.only:
                out = os.path.join(work, 'out')
                export_seconds, export_cpu = run([export, root, out, '--jobs', str(args.jobs), '--quiet'])
            added_work(root, out, export_seconds, export_cpu, work)
            print('')
        if args.only in (None, 'memory'):
            memory(export, baseline, [root, linked_dataset(root, 10)], args.jobs, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
