"""Runs the `mirelkast` program of two builds (CPython 2.7 and Python 3) on
the same datasets and compares what they do: the lines printed, the exit
status, the error that ended the export (type and message), the crop file
names, and the crops' pixels (the two OpenCV releases may encode a crop with
other bytes; decoded, they must agree within --levels). Prints one line per
dataset and exits 1 when any differs.

    python tools/compare_interpreters.py --first build/mirelkast \\
        --second build-py3/mirelkast [--levels 2] [--made] [DATASET...]

--made adds small datasets made here: one with a picture without annotation,
one that does not decode, a refused and a non-ASCII label; one whose export
ends at an annotation declaring an entity, and one ending at a fractional
coordinate.
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import cv2
import numpy as np


def run(program, dataset, out):
    child = subprocess.Popen([program, dataset, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def final_error(stderr):
    """The traceback's last line (type and message), or None: the codec's
    own log lines (OpenCV 4.5 on warns on stderr of files it cannot read)
    are not the program's."""
    lines = [line for line in stderr.decode('utf-8', 'replace').splitlines()
             if line.strip() and not line.startswith('[ WARN')]
    return lines[-1] if lines and 'Traceback (most recent call last):' in stderr.decode('utf-8', 'replace') else None


def crops(top):
    """Every file below `top`, relative, as bytes."""
    top = top.encode('utf-8') if not isinstance(top, bytes) else top
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, files in os.walk(top) for f in files)


def pixel_difference(first, second, names):
    """The largest difference of any channel level between the two trees'
    decodings of the same crop file."""
    worst = 0
    for name in names:
        a = cv2.imdecode(np.fromfile(os.path.join(first.encode('utf-8'), name), np.uint8), cv2.IMREAD_UNCHANGED)
        b = cv2.imdecode(np.fromfile(os.path.join(second.encode('utf-8'), name), np.uint8), cv2.IMREAD_UNCHANGED)
        if a is None or b is None or a.shape != b.shape:
            return float('inf')
        worst = max(worst, int(np.abs(a.astype(int) - b.astype(int)).max()) if a.size else 0)
    return worst


def compare(first, second, dataset, levels, work):
    outs = [os.path.join(work, 'first'), os.path.join(work, 'second')]
    (rc1, out1, err1), (rc2, out2, err2) = run(first, dataset, outs[0]), run(second, dataset, outs[1])
    names1, names2 = crops(outs[0]), crops(outs[1])
    problems = []
    if out1 != out2:
        problems.append('the lines differ')
    if rc1 != rc2:
        problems.append('exit status %d against %d' % (rc1, rc2))
    if final_error(err1) != final_error(err2):
        problems.append('errors %r against %r' % (final_error(err1), final_error(err2)))
    if names1 != names2:
        problems.append('%d crop files against %d, %d names differ' % (
            len(names1), len(names2), len(set(names1) ^ set(names2))))
    worst = pixel_difference(outs[0], outs[1], sorted(set(names1) & set(names2)))
    if worst > levels:
        problems.append('crops differ by %s levels' % worst)
    lines = out1.count(b'\n')
    ending = final_error(err1) or 'no error'
    print('%s: %s; %d lines, exit %d (%s), %d crops, pixels within %s levels' % (
        dataset, 'same' if not problems else 'DIFFERENT: ' + '; '.join(problems), lines, rc1, ending,
        len(names1), worst))
    return not problems


BOX = u'<object><name>%s</name><bndbox><xmin>%s</xmin><ymin>4</ymin><xmax>40</xmax><ymax>30</ymax></bndbox></object>'


def made_datasets(top):
    """The datasets of --made, under `top`."""
    y, x = np.mgrid[0:48, 0:64]
    picture = np.dstack([y * 5 % 256, x * 4 % 256, (x + y) * 3 % 256]).astype(np.uint8)
    kinds = {
        'mixed': [('a', [u'dog', u'cat']), ('b', [u'..']), ('c', None), ('d', 'broken'), ('e', [u'\u732b'])],
        'entity': [('a', [u'dog']), ('b', u'<!DOCTYPE a [<!ENTITY e "dog">]><annotation>%s</annotation>'
                                         % (BOX % (u'&e;', 2))), ('c', [u'dog'])],
        'fraction': [('a', [u'dog']), ('b', u'<annotation>%s</annotation>' % (BOX % (u'dog', u'2.5'))),
                     ('c', [u'dog'])],
    }
    made = []
    for kind, pictures in sorted(kinds.items()):
        root = os.path.join(top, kind)
        for sub in ('JPEGImages', 'Annotations'):
            os.makedirs(os.path.join(root, sub))
        for name, annotation in pictures:
            with open(os.path.join(root, 'JPEGImages', name + '.jpg'), 'wb') as f:
                f.write(b'not a picture' if annotation == 'broken' else cv2.imencode('.jpg', picture)[1].tobytes())
            if annotation is None:
                continue
            if isinstance(annotation, list):
                annotation = u'<annotation>%s</annotation>' % u''.join(BOX % (label, 2) for label in annotation)
            elif annotation == 'broken':
                annotation = u'<annotation>%s</annotation>' % (BOX % (u'dog', 2))
            with open(os.path.join(root, 'Annotations', name + '.xml'), 'wb') as f:
                f.write(annotation.encode('utf-8'))
        made.append(root)
    return made


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--first', required=True, help='one build\'s mirelkast program')
    parser.add_argument('--second', required=True, help='the other build\'s mirelkast program')
    parser.add_argument('--levels', type=int, default=2, help='largest pixel difference allowed (default 2)')
    parser.add_argument('--made', action='store_true', help='add the datasets made here')
    parser.add_argument('datasets', nargs='*')
    opts = parser.parse_args(argv)
    same = True
    top = tempfile.mkdtemp(prefix='mirelkast-compare-')
    try:
        datasets = [os.path.abspath(d) for d in opts.datasets] + (made_datasets(top) if opts.made else [])
        for dataset in datasets:
            work = tempfile.mkdtemp(dir=top)
            same = compare(opts.first, opts.second, dataset, opts.levels, work) and same
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return 0 if same else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
