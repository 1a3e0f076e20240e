"""Both programs report standard output that could not be written (a full
disk, a reader that went away) as a failure, never as success."""
import os
import subprocess
import sys
import traceback

import pytest

from conftest import obj

PROGRAMS = {
    'mirelkast': [os.environ.get('MIRELKAST_CLI')],
    'mirelkast-export': [os.environ.get('MIRELKAST_EXPORT'), '--jobs', '3'],
    'mirelkast-export in one process': [os.environ.get('MIRELKAST_EXPORT'), '--jobs', '1'],
}


def open_sink(sink):
    """A descriptor on /dev/full or on a pipe whose reading end is already closed."""
    if sink == 'full disk':
        return os.open('/dev/full', os.O_WRONLY)
    reader, writer = os.pipe()
    os.close(reader)
    return writer


def host_error(sink):
    """The line the host gives for a console file that cannot be written to
    `sink`: 'IOError: [Errno 28] ...' under 2.7, 'OSError: ...' or
    'BrokenPipeError: ...' under 3."""
    f = os.fdopen(open_sink(sink), 'w')
    try:
        f.write('x')
        f.flush()
    except EnvironmentError:
        kind, value = sys.exc_info()[:2]
        return traceback.format_exception_only(kind, value)[-1].strip()
    finally:
        try:
            f.close()
        except EnvironmentError:
            pass
    raise AssertionError('writing to the %s did not fail' % sink)


def run_into(command, sink):
    """Runs command with standard output on /dev/full or on a pipe whose
    reading end is already closed."""
    stdout = open_sink(sink)
    try:
        child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE)
    finally:
        os.close(stdout)
    err = child.communicate()[1]
    return child.returncode, err if isinstance(err, str) else err.decode('utf-8', 'replace')


def dataset(ds, pictures):
    for i in range(pictures):
        ds.picture('p%03d' % i, rows=12, cols=12)
        ds.annotate('p%03d' % i, obj('dog', (0, 0, 5, 5)))


@pytest.mark.parametrize('program', sorted(PROGRAMS))
@pytest.mark.parametrize('sink, errno_text', [('full disk', '[Errno 28] No space left on device'),
                                              ('closed pipe', '[Errno 32] Broken pipe')])
@pytest.mark.parametrize('pictures', [3, 150])  # lost at the final flush, or while exporting
def test_lost_output_exits_1_with_the_error(ds, program, sink, errno_text, pictures):
    error = host_error(sink)
    assert error.endswith(': ' + errno_text)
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
