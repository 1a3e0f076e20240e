"""What mirelkast-export's summary says: writes given up and labels
refused, named with their pictures; crops per label; the pictures skipped;
what the output root held before."""
import os
import resource
import shutil
import signal
import subprocess

import cv2
import numpy as np
import pytest

from conftest import PY3, obj
from helpers import EXPORT, export, files_under, plain, counted, summary, summary_block


def given_up_fixture(ds):
    """A picture with a crop too big for the file size limit, one whose
    label folder is a plain file, and a small crop that is written."""
    pixels = np.random.RandomState(3).randint(0, 256, (200, 300, 3)).astype(np.uint8)
    cv2.imwrite(os.path.join(ds.images, 'p.jpg'), pixels)
    ds.annotate('p', obj('big', (0, 0, 300, 200)), obj('blocked', (0, 0, 10, 10)), obj('small', (0, 0, 8, 8)))
    os.makedirs(ds.out)
    open(os.path.join(ds.out, 'blocked'), 'w').close()


def limited_file_size():
    # A full disk for files above 20 kB: the write fails with EFBIG.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))


@pytest.mark.parametrize('jobs', ['1', '2'])
def test_a_write_given_up_leaves_no_file_and_fails_the_export(ds, jobs):
    given_up_fixture(ds)
    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', jobs, '--quiet'], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=limited_file_size)
    out, err = child.communicate()
    err = err.decode('utf-8', 'replace')
    assert child.returncode == 1, err
    counts = summary(err)
    assert plain(counts) == counted(listed=1, exported=1, boxes=3, crops=1, given_up=2)
    assert counts['named'] == ['crops per label (1 label): small 1',
                               'write given up: p.jpg box 1 (big/p_1_big.jpg)',
                               'write given up: p.jpg box 2 (blocked/p_2_blocked.jpg)']
    # Nothing under the crop's name, nothing beside it.
    assert sorted(files_under(ds.out)) == ['blocked', os.path.join('small', 'p_3_small.jpg')]
    assert os.listdir(os.path.join(ds.out, 'big')) == []


def test_the_summary_names_few_and_counts_many(ds):
    """Twelve labels: the ten largest counted; 21 pictures without
    annotation: counted; one undecodable: named; refused labels: each
    named, with --quiet too."""
    for i in range(12):
        ds.picture('p%02d' % i)
        ds.annotate('p%02d' % i, *[obj('label%02d' % l, (0, 0, 5, 5)) for l in range(i + 1)] +
                    [obj('..', (0, 0, 5, 5))])
    for i in range(21):
        ds.picture('lone%02d' % i)
    with open(os.path.join(ds.images, 'broken.jpg'), 'wb') as f:
        f.write(b'not a picture')
    ds.annotate('broken', obj('dog', (0, 0, 5, 5)))
    rc, out, err = export(ds.root, ds.out, '--quiet', '--jobs', '3')
    assert (rc, out) == (0, '')
    counts = summary(err)
    assert plain(counts) == counted(listed=34, exported=12, skipped=22, boxes=90, crops=78, refused=12)
    largest = ', '.join('label%02d %d' % (l, 12 - l) for l in range(10))
    assert counts['named'] == (
        ['crops per label (12 labels): ' + largest,
         'skipped, no annotation: 21',
         'skipped, picture does not decode: broken.jpg'] +
        ["label refused: %s box %d ('..')" % (entry, int(entry[1:3]) + 2)  # in listing order
         for entry in os.listdir(ds.images) if entry[0] == 'p'])


def test_an_output_root_holding_files_is_told_before_and_after(ds):
    for name in ('a', 'b'):
        ds.picture(name)
        ds.annotate(name, obj('dog', (0, 0, 5, 5)))
    for path in ('dog/a_1_dog.jpg', 'dog/old_1_dog.jpg', 'cat/old_2_cat.jpg'):
        target = os.path.join(ds.out, *path.split('/'))
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        open(target, 'w').close()
    rc, out, err = export(ds.root, ds.out)
    assert rc == 0
    assert summary_block(err)[1] == [
        "mirelkast-export: warning: '%s' already holds 3 files: crops of the same names are replaced, "
        "the others stay" % ds.out]
    assert summary(err)['named'][-1] == 'the output root held 3 files before: 2 not written by this export'
    assert len(files_under(ds.out)) == 4


@pytest.mark.skipif(not PY3, reason='Python 3 only: Python 2 takes its paths as bytes')
def test_the_program_starts_from_a_folder_whose_name_is_not_utf8(ds, tmp_root):
    folder = os.path.join(os.fsencode(tmp_root), b'bin\xff')
    os.mkdir(folder)
    program = os.path.join(folder, b'mirelkast-export')
    shutil.copy(os.fsencode(EXPORT), program)
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 5, 5)))
    for jobs in ('1', '2'):
        child = subprocess.Popen([program, ds.root, ds.out, '--jobs', jobs], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        out, err = child.communicate()
        assert child.returncode == 0, err
        assert summary(err.decode('utf-8', 'replace'))['crops'] == 1
