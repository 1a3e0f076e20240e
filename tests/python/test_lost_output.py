"""Both programs report standard output that could not be written (a full
disk, a reader that went away) as a failure, never as success."""
import os
import subprocess
import sys
import traceback

import pytest

from conftest import PY3, obj
from helpers import EXPORT, customised, export, files_under, native, summary, summary_block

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
        # The error, then the summary, which counts what is on disk.
        counts = summary(err)
        assert summary_block(err)[1][-1] == 'mirelkast-export: ' + error
        assert counts['stopped'] == 'output lost'
        assert counts['crops'] == len(os.listdir(os.path.join(ds.out, 'dog')))


def test_an_export_without_output_lines_has_nothing_to_lose(ds):
    dataset(ds, 3)
    rc, err = run_into(PROGRAMS['mirelkast-export'] + ['--quiet', ds.root, ds.out], 'full disk')
    assert rc == 0
    assert len(os.listdir(os.path.join(ds.out, 'dog'))) == 3


def test_a_reader_that_stops_after_three_lines_stops_the_export(ds):
    """`mirelkast-export DATASET | head -3`: the export stops after the
    pictures in flight, the summary counts the crops on disk."""
    dataset(ds, 400)
    child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', '3'], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    for _ in range(3):
        assert child.stdout.readline()
    child.stdout.close()
    err = native(child.stderr.read())
    assert child.wait() == 1
    counts = summary(err)
    assert counts['stopped'] == 'output lost' and counts['not_started'] > 0
    assert summary_block(err)[1][-1].startswith('mirelkast-export: ')
    written = files_under(ds.out)
    assert counts['crops'] == len(written)
    assert all(data[:2] == b'\xff\xd8' and data[-2:] == b'\xff\xd9' for data in written.values())


@pytest.mark.parametrize('jobs', ['1', '3'])
@pytest.mark.parametrize('stderr', ['None', 'full disk', 'closed pipe'])
def test_standard_error_that_cannot_be_written_fails_nothing(ds, tmp_root, jobs, stderr):
    dataset(ds, 5)
    if stderr == 'None':
        env = customised(tmp_root, '''
        import sys
        sys.stderr = None
        ''')
        rc, out, err = export(ds.root, ds.out, '--jobs', jobs, env=env)
    else:
        sink = open_sink(stderr)
        try:
            child = subprocess.Popen([EXPORT, ds.root, ds.out, '--jobs', jobs], stdout=subprocess.PIPE,
                                     stderr=sink)
        finally:
            os.close(sink)
        out = native(child.communicate()[0])
        rc = child.returncode
    assert rc == 0
    assert len(out.splitlines()) == 5
    assert len(os.listdir(os.path.join(ds.out, 'dog'))) == 5


@pytest.mark.skipif(not PY3, reason='Python 3 only: under 2.7 the names are bytes, written as they are')
@pytest.mark.parametrize('jobs', ['1', '3'])
def test_a_line_the_output_encoding_cannot_hold_is_lost_output(ds, jobs):
    dataset(ds, 3)
    ds.picture(u'\xfcber', rows=12, cols=12)
    ds.annotate(u'\xfcber', obj('dog', (0, 0, 5, 5)))
    env = dict(os.environ, PYTHONIOENCODING='ascii')
    rc, out, err = export(ds.root, ds.out, '--jobs', jobs, env=env)
    assert rc == 1
    assert 'Traceback' not in err
    assert summary_block(err)[1][-1].startswith("mirelkast-export: UnicodeEncodeError: 'ascii' codec can't encode")
    assert summary(err)['stopped'] == 'output lost'
