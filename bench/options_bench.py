# -*- coding: utf-8 -*-
"""Benchmark of mirelkast-export's crops options against the default export,
side by side in one run: the same dataset (bench.py's, N pictures), the same
--jobs, whole processes in interleaved rounds (the order rotated every
round), the output tree removed before each run, outside the timing.

Each option set is timed in pairs with the default export, run back to
back in alternating order, so that a pair meets the same load: it prints the
median wall seconds, and the medians over the pairs of its wall time and of
its CPU time (the program and its workers) divided by the default export's
in the same pair. CPU time is the steadier figure on a shared machine. The split from lists reads ImageSets/Main lists of a dataset that
links to the cached pictures and annotations. Nothing here judges the
numbers.

    .venv/py3/bin/python bench/options_bench.py --export build-py3/mirelkast-export \\
        [--jobs 15] [--pictures 1000] [--rounds 5] [--only default,labels]
"""
from __future__ import print_function

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the datasets)
import programs  # noqa: E402  (timed, interleaved)


def linked_dataset(root, work):
    """A dataset whose picture and annotation folders are links to `root`'s,
    with ImageSets/Main lists of its pictures (train 70%, val 20%, test 10%),
    and a labels file that renames one label, merges two and keeps the rest."""
    top = os.path.join(work, 'voc')
    os.makedirs(os.path.join(top, 'ImageSets', 'Main'))
    for folder in ('JPEGImages', 'Annotations'):
        os.symlink(os.path.join(root, folder), os.path.join(top, folder))
    names = sorted(os.path.splitext(entry)[0] for entry in os.listdir(os.path.join(root, 'JPEGImages')))
    cut1, cut2 = int(len(names) * 0.7), int(len(names) * 0.9)
    for split, part in (('train', names[:cut1]), ('val', names[cut1:cut2]), ('test', names[cut2:])):
        with open(os.path.join(top, 'ImageSets', 'Main', split + '.txt'), 'w') as f:
            f.write(''.join(name + '\n' for name in part))
    labels = os.path.join(work, 'labels.csv')
    with open(labels, 'w') as f:
        f.write('label,use\nperson,human\ncar,vehicle\nbottle,vehicle\n')
    return top, labels


def option_sets(labels):
    return [
        ('default', []),
        ('labels', ['--labels', labels, '--strip-labels', '--lower-labels']),
        ('filters', ['--min-size', '24', '--skip-difficult', '--skip-truncated']),
        ('split lists', ['--split', 'imagesets']),
        ('split ratios', ['--split', 'train=0.8,val=0.1,test=0.1', '--seed', '3']),
        ('extensions', ['--extensions', '.jpg,.JPG,.jpeg,.png']),
        ('orientation stored', ['--orientation', 'stored']),
        ('pad 10%', ['--pad', '10%']),
        ('square', ['--square']),
        ('resize 224', ['--resize', '224']),
        ('format png', ['--format', 'png']),
        ('format webp', ['--format', 'webp']),
        ('quality 90', ['--quality', '90']),
    ]


def timed(command, out_dir):
    """(wall seconds, CPU seconds) of one whole process and the workers it
    waited for, its output tree removed first."""
    programs.fresh(out_dir)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(os.devnull, 'w') as null:
        started = time.time()
        subprocess.check_call(command, stdout=null, stderr=null)
        wall = time.time() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def paired(default, contenders, rounds):
    """{name: [(wall, cpu, default wall, default cpu)] per round}: each
    contender beside a default run, in alternating order."""
    timed(*default[1:])
    found = dict((name, []) for name, _, _ in contenders)
    for r in range(rounds):
        for name, command, out_dir in contenders:
            if r % 2:
                mine = timed(command, out_dir)
                base = timed(*default[1:])
            else:
                base = timed(*default[1:])
                mine = timed(command, out_dir)
            found[name].append(mine + base)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--export', required=True, help='the mirelkast-export program')
    parser.add_argument('--jobs', type=int, default=15)
    parser.add_argument('--pictures', type=int, default=1000)
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--only', help='comma separated names of the option sets to time (default always)')
    args = parser.parse_args()
    root = bench.dataset(args.pictures)
    work = tempfile.mkdtemp(prefix='mirelkast-options-bench-')
    top, labels = linked_dataset(root, work)
    chosen = option_sets(labels)
    if args.only:
        wanted = set(args.only.split(',')) | set(['default'])
        chosen = [(name, given) for name, given in chosen if name in wanted]
    contenders = []
    for i, (name, given) in enumerate(chosen):
        out = os.path.join(work, 'out%d' % i)
        contenders.append((name, [args.export, top, out, '--jobs', str(args.jobs), '--quiet'] + given, out))
    default, others = contenders[0], contenders[1:]
    found = paired(default, others, args.rounds)
    programs.fresh([out for _, _, out in contenders])
    print('%d pictures, --jobs %d, %d pairs with the default export (medians)' % (args.pictures, args.jobs,
                                                                                 args.rounds))
    print('%-20s %9s %9s %11s %11s' % ('options', 'seconds', 'default', 'wall vs', 'CPU vs'))
    for name, _, _ in others:
        pairs = found[name]
        wall = bench.median([p[0] / p[2] for p in pairs])
        cpu = bench.median([p[1] / p[3] for p in pairs])
        print('%-20s %9.3f %9.3f %+10.1f%% %+10.1f%%' % (name, bench.median([p[0] for p in pairs]),
                                                          bench.median([p[2] for p in pairs]), (wall - 1) * 100,
                                                          (cpu - 1) * 100))


if __name__ == '__main__':
    main()
