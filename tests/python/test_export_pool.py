"""mirelkast-export's pool of workers: which worker gets which picture, a
worker that dies before it starts or after its last picture, and what a
crash in any of its processes writes."""
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import obj

EXPORT = os.environ.get('MIRELKAST_EXPORT')


def run(command, env=None):
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    decode = (lambda data: data) if str is bytes else (lambda data: data.decode('utf-8', 'replace'))
    return child.returncode, decode(out), decode(err)


def pictures(ds, count, boxes=1):
    for i in range(count):
        ds.picture('p%02d' % i)
        ds.annotate('p%02d' % i, *[obj('dog', (b, b, 10 + b, 10 + b)) for b in range(boxes)])


# How the program starts its workers: forked from itself once it has the
# module loaded (the default where it can), or each spawned as a program.
STARTS = ['fork', 'spawn']


def in_workers(tmp_root, code, start, **variables):
    """An environment whose worker processes (not the program) run `code`
    as they start, as a sitecustomize module does: a spawned worker as its
    interpreter starts (the argument list is read from the system: Python 2
    sets sys.argv only later), a forked one as it is forked."""
    folder = os.path.join(tmp_root, 'site')
    os.mkdir(folder)
    with open(os.path.join(folder, 'sitecustomize.py'), 'w') as f:
        f.write('import os, signal\n')
        f.write('def in_worker():\n')
        f.write(textwrap.indent(textwrap.dedent(code), '    ') if hasattr(textwrap, 'indent') else
                ''.join('    ' + line + '\n' for line in textwrap.dedent(code).splitlines()))
        f.write("if b'--worker' in open('/proc/self/cmdline', 'rb').read().split(b'\\0'):\n"
                "    in_worker()\n"
                "elif hasattr(os, 'register_at_fork'):\n"
                "    os.register_at_fork(after_in_child=in_worker)\n")
    env = dict(os.environ, PYTHONPATH=folder, MIRELKAST_EXPORT_WORKERS=start)
    env.update(variables)
    return env


# The first TEST_KILLS workers to start kill themselves, as the OOM killer
# or a stray kill -9 would, before the program hears from them.
KILLED_AT_START = '''
for number in range(int(os.environ['TEST_KILLS'])):
    try:
        os.close(os.open(os.path.join(os.environ['TEST_MARKS'], str(number)), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except OSError:
        continue
    os.kill(os.getpid(), signal.SIGKILL)
'''


def crops(ds):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(ds.out) for name in names
                  if not name.startswith('.'))


@pytest.mark.parametrize('start', STARTS)
@pytest.mark.parametrize('kills, jobs', [(1, 2), (2, 2), (3, 4)])
def test_workers_killed_while_they_start_are_replaced(ds, tmp_root, kills, jobs, start):
    pictures(ds, 6)
    marks = os.path.join(tmp_root, 'marks')
    os.mkdir(marks)
    env = in_workers(tmp_root, KILLED_AT_START, start, TEST_KILLS=str(kills), TEST_MARKS=marks)
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', str(jobs)], env)
    assert rc == 0, err
    assert len(os.listdir(marks)) == kills
    assert '6 exported, 0 skipped, 0 failed' in err
    assert len(crops(ds)) == 6 and len(out.splitlines()) == 6


@pytest.mark.parametrize('start', STARTS)
def test_the_export_gives_up_when_workers_keep_failing_to_start_and_says_why(ds, tmp_root, start):
    pictures(ds, 6)
    marks = os.path.join(tmp_root, 'marks')
    os.mkdir(marks)
    env = in_workers(tmp_root, KILLED_AT_START, start, TEST_KILLS='1000', TEST_MARKS=marks)
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '2'], env)
    assert rc == 1
    assert re.search(r'workers keep failing to start \([34] in a row; the last: killed by signal 9 \(SIGKILL\)\)',
                     err), err
    assert len(os.listdir(marks)) <= 4  # two, then their replacements: no endless spawning
    assert crops(ds) == [] and out == ''


@pytest.mark.parametrize('start', STARTS)
def test_a_worker_that_crashes_after_its_last_picture_is_reported(ds, tmp_root, start):
    """Every picture is whole and counted; the summary says a worker crashed,
    and the fault handler of that process wrote where."""
    pictures(ds, 4)
    env = in_workers(tmp_root, '''
    def crash(status):
        import ctypes
        ctypes.string_at(0)  # a read of address 0, in C
    os._exit = crash
    ''', start)
    rc, out, err = run([EXPORT, ds.root, ds.out, '--jobs', '2'], env)
    assert rc == 0, err
    assert '4 exported, 0 skipped, 0 failed' in err
    lines = err.splitlines()
    assert lines.count('  a worker crashed after its last picture: killed by signal 11 (SIGSEGV)') == 2
    # The two workers write to the one standard error at the same moment, so
    # their reports may interleave write by write: each is looked for whole,
    # wherever it stands.
    faults = re.findall(r'mirelkast-export \(process \d+\) crashed: signal 11 \(SIGSEGV\)\n', err)
    assert len(faults) == 2
    if sys.version_info[0] >= 3:  # faulthandler's Python stack comes first
        assert err.count('Fatal Python error: ') == 2 and err.count('Segmentation fault') == 2
        # (faulthandler writes a frame's ' in ' and its function's name
        # apart, so the other process's writes may come between them.)
        assert re.search(r'crash(?!ed)', err)


class _Recorded(object):
    """Stands in for the export's report: keeps what the pool hands it."""

    def __init__(self):
        self.records = {}

    def add(self, position, record, text=None, entry=None):
        self.records[position] = record


class _NoStop(object):
    def requested(self):
        return False

    at_once = by_force = requested


def pool_sends(monkeypatch, ds, count, jobs, start='spawn'):
    """Runs the pool on `count` pictures with `jobs` workers, recording every
    picture sent: (the worker, the pictures each worker held just before).
    The workers are spawned programs, or forks of this process (as the
    program forks its own) with start='fork'."""
    from mirelkast_export import pool
    if start == 'fork':
        if sys.version_info[0] < 3:
            pytest.skip('the program forks its workers under Python 3 only')
        monkeypatch.setattr(pool, 'can_fork', lambda: pool.loaded_module() is not None)
        # Each start takes a while, as under load: the workers started
        # first finish their first picture before the last is started.
        real_init = pool._Forked.__init__

        def slow_start(process):
            real_init(process)
            time.sleep(0.05)
        monkeypatch.setattr(pool._Forked, '__init__', slow_start)
    sends = []
    real_send = pool._Worker.send

    def send(worker, message):
        if isinstance(message, str) and pool_of[0] is not None:
            feeding = [w for w in pool_of[0].running if w.feeding]
            sends.append((worker, dict((w, len(w.held)) for w in feeding)))
        return real_send(worker, message)
    pool_of = [None]
    monkeypatch.setattr(pool._Worker, 'send', send)
    pictures(ds, count)
    names = sorted(name[:-4] for name in os.listdir(ds.images))
    report = _Recorded()
    os.mkdir(ds.out)
    pool_of[0] = pool.Pool(EXPORT, ds.root, ds.out, names, report, _NoStop())
    pool_of[0].run(jobs)
    assert sorted(report.records) == list(range(count))
    assert all(record.status == 'exported' for record in report.records.values())
    return sends


def test_pictures_with_costs_are_handed_out_largest_first(monkeypatch, ds):
    """As with --audit, where a picture's cost is its crops: the last ones
    handed out are the smallest, equals in listing order."""
    from mirelkast_export import pool
    sent = []
    real_send = pool._Worker.send

    def send(worker, message):
        if isinstance(message, str):
            sent.append(message)
        return real_send(worker, message)
    monkeypatch.setattr(pool._Worker, 'send', send)
    pictures(ds, 9)
    names = sorted(name[:-4] for name in os.listdir(ds.images))
    costs = [3, 9, 1, 9, 5, 0, 5, 3, 7]
    report = _Recorded()
    os.mkdir(ds.out)
    pool.Pool(EXPORT, ds.root, ds.out, names, report, _NoStop(), costs=costs).run(3)
    assert sorted(report.records) == list(range(9))
    assert sent == [names[p] for p in (1, 3, 8, 4, 6, 0, 7, 2, 5)]


@pytest.mark.parametrize('start', STARTS)
@pytest.mark.parametrize('count, jobs', [(4, 4), (4, 2), (3, 3), (40, 4), (9, 8)])
def test_no_worker_holds_a_second_picture_while_another_has_none(monkeypatch, ds, count, jobs, start):
    """A forked worker may finish its first picture before the last worker
    is started: it then takes another one only beyond one left for each
    worker still to start."""
    sends = pool_sends(monkeypatch, ds, count, jobs, start)
    assert len(sends) == count
    workers = set()
    for worker, held in sends:
        workers.add(worker)
        if held.get(worker):
            assert min(held.values()) >= 1, held
            assert len(held) == jobs  # every worker was started (a starting one holds its first)
    # As many pictures as workers: one each, however fast each one starts.
    if count <= jobs:
        assert len(workers) == count
