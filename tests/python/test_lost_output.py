"""Both programs report standard output that could not be written (a full
disk, a reader that went away) as a failure, never as success."""
import os
import subprocess

import pytest

from conftest import obj

PROGRAMS = {
    'mirelkast': [os.environ.get('MIRELKAST_CLI')],
    'mirelkast-export': [os.environ.get('MIRELKAST_EXPORT'), '--jobs', '3'],
    'mirelkast-export in one process': [os.environ.get('MIRELKAST_EXPORT'), '--jobs', '1'],
}

FULL = 'IOError: [Errno 28] No space left on device'
BROKEN = 'IOError: [Errno 32] Broken pipe'


def run_into(command, sink):
    """Runs command with standard output on /dev/full or on a pipe whose
    reading end is already closed."""
    if sink == 'full disk':
        stdout = os.open('/dev/full', os.O_WRONLY)
    else:
        reader, stdout = os.pipe()
        os.close(reader)
    try:
        child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE)
    finally:
        os.close(stdout)
    err = child.communicate()[1]
    return child.returncode, err


def dataset(ds, pictures):
    for i in range(pictures):
        ds.picture('p%03d' % i, rows=12, cols=12)
        ds.annotate('p%03d' % i, obj('dog', (0, 0, 5, 5)))


@pytest.mark.parametrize('program', sorted(PROGRAMS))
@pytest.mark.parametrize('sink, error', [('full disk', FULL), ('closed pipe', BROKEN)])
@pytest.mark.parametrize('pictures', [3, 150])  # lost at the final flush, or while exporting
def test_lost_output_exits_1_with_the_error(ds, program, sink, error, pictures):
    dataset(ds, pictures)
    rc, err = run_into(PROGRAMS[program] + [ds.root, ds.out], sink)
    assert rc == 1
    assert error in err
    assert err.count(error) == 1
    assert 'close failed' not in err
    if program != 'mirelkast':
        assert err.splitlines()[-2].startswith('mirelkast-export: ')  # the summary
        assert err.splitlines()[-1] == 'mirelkast-export: ' + error


def test_an_export_without_output_lines_has_nothing_to_lose(ds):
    dataset(ds, 3)
    rc, err = run_into(PROGRAMS['mirelkast-export'] + ['--quiet', ds.root, ds.out], 'full disk')
    assert rc == 0
    assert len(os.listdir(os.path.join(ds.out, 'dog'))) == 3
