# -*- coding: utf-8 -*-
"""Benchmark of mirelkast-export's crops options against the default export,
side by side in one run: the same dataset (bench.py's, N pictures), the same
--jobs, whole processes in interleaved rounds (the order rotated every
round), the output tree removed before each run, outside the timing.

For each option set it prints the median wall seconds and the median, over
the rounds, of its time divided by the default export's time of the same
round. The split from lists reads ImageSets/Main lists of a dataset that
links to the cached pictures and annotations. Nothing here judges the
numbers.

    .venv/py3/bin/python bench/options_bench.py --export build-py3/mirelkast-export \\
        [--jobs 15] [--pictures 1000] [--rounds 5] [--only default,labels]
"""
from __future__ import print_function

import argparse
import os
import sys
import tempfile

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


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2.0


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
    times = programs.interleaved(contenders, args.rounds)
    programs.fresh([out for _, _, out in contenders])
    print('%d pictures, --jobs %d, %d rounds (medians)' % (args.pictures, args.jobs, args.rounds))
    print('%-20s %9s %9s' % ('options', 'seconds', 'vs default'))
    for name, _ in chosen:
        ratio = median([t / d for t, d in zip(times[name], times['default'])])
        print('%-20s %9.3f %+8.1f%%' % (name, median(times[name]), (ratio - 1) * 100))


if __name__ == '__main__':
    main()
