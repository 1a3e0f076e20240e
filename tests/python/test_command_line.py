"""The program's command line as a whole: options that do not go together
and values that cannot be used are refused before anything is made; what
it says on the way (an interrupted check, a stale page, picture names
holding escape sequences, the bar on a terminal of no size); ./run's lines."""
import os
import pty
import subprocess
import sys

import pytest

from conftest import obj
from test_check import jpeg_bytes, put, run, tree

EXPORT = os.environ.get('MIRELKAST_EXPORT')
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def small_dataset(ds, pictures=1):
    for i in range(pictures):
        ds.picture('p%d' % i, lossless=False)
        ds.annotate('p%d' % i, obj('dog', (0, 0, 5, 5)))


@pytest.mark.parametrize('args, said', [
    (['--check', '--resume'], '--resume goes with an export, not with --check'),
    (['--check', '--manifest', 'm.csv'], '--manifest goes with an export, not with --check'),
    (['--check', '--scheduler', 'tcp://127.0.0.1:8786'], '--scheduler goes with an export, not with --check'),
    (['--check', '--scheduler-file', 'voc/JPEGImages/p0.jpg'], '--scheduler-file goes with an export'),
    (['--check', '--json', ''], '--json needs a file name, not an empty one'),
    (['--manifest', ''], "--manifest '': an empty file name"),
    (['--manifest', 'no/such/m.csv'], "--manifest 'no/such/m.csv': there is no folder "),
    (['--manifest', 'voc'], "--manifest 'voc': is a folder"),
    (['--scheduler', 'tcp://127.0.0.1'], "--scheduler 'tcp://127.0.0.1' is no scheduler address"),
    (['--scheduler', '127.0.0.1:99999'], "--scheduler '127.0.0.1:99999' is no scheduler address"),
    (['--scheduler', 'tcp://a b:8786'], "--scheduler 'tcp://a b:8786' is no scheduler address"),
    (['--scheduler-file', 'none.json'], "--scheduler-file 'none.json' names no file"),
])
def test_a_wrong_command_line_is_refused_before_anything_is_made(ds, tmp_root, args, said):
    small_dataset(ds)
    before = tree(tmp_root)
    rc, out, err = run([EXPORT, 'voc', 'out'] + args, cwd=tmp_root)
    assert (rc, out) == (2, ''), err
    assert err.startswith('mirelkast-export: error: ' + said) and err.count('\n') == 1, err
    assert tree(tmp_root) == before


@pytest.mark.parametrize('out', ['', 'plain'])
def test_an_out_that_is_empty_or_a_file_is_refused(ds, tmp_root, out):
    small_dataset(ds)
    with open(os.path.join(tmp_root, 'plain'), 'w') as f:
        f.write('mine')
    before = tree(tmp_root)
    for extra in ([], ['--check', '--report']):
        rc, printed, err = run([EXPORT, 'voc', out] + extra, cwd=tmp_root)
        assert (rc, printed) == (2, ''), err
        assert err.count('\n') == 1, err
        assert err.splitlines()[-1] == ('mirelkast-export: error: OUT is empty: name the folder to write into (or '
                                        'leave it out for DATASET/bbox)' if not out else
                                        "mirelkast-export: error: OUT 'plain' is a file, not a folder: name a "
                                        "folder to write into")
    assert tree(tmp_root) == before


def test_a_manifest_through_a_device_or_in_a_folder_that_is_there_goes_ahead(ds, tmp_root):
    small_dataset(ds)
    for manifest in (os.devnull, os.path.join(tmp_root, 'm.csv')):
        rc, out, err = run([EXPORT, ds.root, ds.out, '--manifest', manifest, '--jobs', '1'])
        assert rc == 0, err
    with open(os.path.join(tmp_root, 'm.csv')) as f:
        assert len(f.read().splitlines()) == 2


def test_a_stale_page_is_said(ds, tmp_root):
    small_dataset(ds)
    rc, _, err = run([EXPORT, ds.root, ds.out, '--report', '--jobs', '1'])
    assert rc == 0, err
    rc, _, err = run([EXPORT, ds.root, ds.out, '--jobs', '1'])
    page = os.path.join(ds.out, 'report.html')
    assert rc == 0 and ("mirelkast-export: warning: '%s' is the page of an earlier export: it does not show "
                        "this one (--report writes it anew)" % page) in err.splitlines()
    rc, _, err = run([EXPORT, ds.root, ds.out, '--report', '--jobs', '1'])
    assert rc == 0 and 'earlier export' not in err


def test_picture_names_with_escape_sequences_are_shown_escaped(ds, tmp_root):
    """A name holding a terminal's escape sequence (here one that clears the
    screen) reaches neither the check's lines nor the summary as it is."""
    name = 'p\x1b[2J\x07'
    put(ds, name + '.jpg', jpeg_bytes(20, 20))
    ds.annotate(name, obj('dog', ('0.5', 0, 5, 5)), obj('dog', (3, 0, 3, 5)))
    put(ds, 'q\x1b]0;x\x07.jpg', jpeg_bytes(20, 20))  # no annotation: "skipped, no annotation" names it
    rc, out, err = run([EXPORT, ds.root, '--check'])
    assert rc == 1 and '\x1b' not in out + err and '\x07' not in out + err
    assert "  p\\x1b[2J\\x07.jpg box 1: xmin '0.5' is not a whole number" in out
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '1'])
    assert rc == 1 and '\x1b' not in err and '\x07' not in err
    assert '1/2 p\\x1b[2J\\x07.jpg failed: ValueError' in err or '2/2 p\\x1b[2J\\x07.jpg failed: ValueError' in err
    assert '  skipped, no annotation: q\\x1b]0;x\\x07.jpg' in err.splitlines()
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '1', '--coordinates', 'round', '--skip-bad-boxes'])
    assert rc == 0 and '\x1b' not in err and '\x07' not in err
    assert ' p\\x1b[2J\\x07.jpg: box 2 skipped, its crop would be empty: (3, 0, 3, 5)' in err


def test_a_failing_export_names_coordinates_round(ds):
    for i, coordinate in enumerate(['0.5', '12.25', 'abc']):
        ds.picture('p%d' % i, lossless=False)
        ds.annotate('p%d' % i, obj('dog', (coordinate, 0, 30, 30)))
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '1'])
    assert rc == 1
    lines = err.splitlines()
    at = lines.index('  2 pictures failed on a fractional coordinate: --coordinates round (or expand)')
    assert lines[at + 1] == '    makes such coordinates whole numbers'
    assert all(len(line) <= 80 for line in lines[at - 3:])
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '1', '--coordinates', 'round'])
    assert 'fractional' not in err


def read_terminal(command):
    """What `command` writes to standard error on a pty whose size was never
    set (it reports 0 x 0)."""
    master, slave = pty.openpty()
    with open(os.devnull, 'wb') as null:
        child = subprocess.Popen(command, stdin=slave, stdout=null, stderr=slave)
    os.close(slave)
    data = b''
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the pty's other end closed
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    child.wait()
    return child.returncode, data.decode('utf-8', 'replace')


def test_the_progress_bar_on_a_terminal_that_reports_no_size(ds):
    small_dataset(ds, 3)
    rc, said = read_terminal([EXPORT, ds.root, ds.out, '--jobs', '1', '--quiet'])
    assert rc == 0, said
    bars = [part for part in said.replace('\n', '\r').split('\r') if 'pic' in part and '|' in part]
    assert bars and all(len(bar) == 76 for bar in bars), said  # 80 columns less the room left for ^C


RUN = os.path.join(ROOT, 'run')


def test_run_says_crops_written_only_after_an_export(ds, tmp_root):
    small_dataset(ds)
    build = os.path.dirname(EXPORT)
    flavour = ['--py3'] if sys.version_info[0] >= 3 else []
    env = dict(os.environ, MIRELKAST_BUILD_DIR=build[:-len('-py3')] if build.endswith('-py3') else build)
    rc, out, err = run(['bash', RUN] + flavour + [ds.root, ds.out, '--check'], env=env)
    assert rc == 0 and 'crops written' not in out, err
    assert not os.path.exists(ds.out)
    os.makedirs(ds.out)
    rc, out, err = run(['bash', RUN] + flavour + [ds.root, ds.out, '--check'], env=env)
    assert rc == 0 and 'crops written' not in out, err
    rc, out, err = run(['bash', RUN] + flavour + [ds.root, ds.out, '--jobs', '1'], env=env)
    assert rc == 0 and out.splitlines()[-1] == 'run: crops written under %s' % ds.out, err
