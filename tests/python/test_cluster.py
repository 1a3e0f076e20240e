"""mirelkast-export --scheduler on a real Dask cluster on this machine: a
`dask scheduler` and two `dask worker` processes on 127.0.0.1 with free
ports, one thread each, the built module and the export package on their
PYTHONPATH. Every process of a cluster runs in its own process group, killed
when the test ends, whatever happens, and at exit."""
import atexit
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import PY3, obj, python2_only
from helpers import EXPORT, export, files_under, summary, summary_block

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
PACKAGE_PARENT = os.path.join(SOURCE, 'cli')
DASK = os.path.join(os.path.dirname(sys.executable), 'dask')
RELEASE = re.search(r"^__version__ = '([^']+)'$",
                    open(os.path.join(PACKAGE_PARENT, 'mirelkast_export', '__init__.py')).read(), re.M).group(1)
# A generous outer bound, only to catch a hang.
HANG_SECONDS = 60

python3_only = pytest.mark.skipif(not PY3, reason='Dask runs on Python 3 only')

# Each group of cases starts clusters of its own, and is a ctest entry of
# its own (python_cluster_NAME), so that the groups run in parallel. Every
# test is marked with one (conftest fails a run that meets one without).
GROUPS = ('exports', 'kills', 'lost', 'unreachable', 'fit')

# Scripts a worker preloads: cv2.imread, as the module looks it up by name in
# its namespace, first does what BEFORE_READ says.
PRELOAD = '''
import os
import time
import mirelkast

class _Observed(object):
    def __init__(self, codec):
        self._codec = codec

    def __getattr__(self, name):
        return getattr(self._codec, name)

    def imread(self, path, *args):
%s
        return self._codec.imread(path, *args)

mirelkast.cv2 = _Observed(mirelkast.cv2)
'''
# Every picture takes a while, so that a fault can strike while the export is under way.
SLOW_PRELOAD = PRELOAD % '        time.sleep(0.03)'
# A picture whose decoding ends the worker process, as a crash in a codec would.
POISON_PRELOAD = PRELOAD % "        if 'poison' in path:\n            os._exit(3)"


def wait_for(condition, what, seconds=HANG_SECONDS):
    deadline = time.time() + seconds
    while not condition():
        assert time.time() < deadline, 'waited %d s for %s' % (seconds, what)
        time.sleep(0.05)


class DaskCluster(object):
    """A scheduler and workers, each worker with its own PYTHONPATH (the
    module's folder and the export package's parent by default) and its
    working folder under root/workers."""

    def __init__(self, root, paths=None, preload=None, allowed_failures=None):
        import mirelkast
        self.root = root
        self.groups = {}
        self.logs = []
        self.file = os.path.join(root, 'scheduler.json')
        atexit.register(self.stop)
        default = os.pathsep.join([os.path.dirname(mirelkast.__file__), PACKAGE_PARENT])
        paths = [default, default] if paths is None else paths
        settings = {}
        if allowed_failures is not None:  # how often a task may be on a worker that dies
            settings['DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES'] = str(allowed_failures)
        self.scheduler = self._start('scheduler', [DASK, 'scheduler', '--host', '127.0.0.1', '--port', '0',
                                                   '--no-dashboard', '--scheduler-file', self.file], default,
                                     settings=settings)
        wait_for(lambda: os.path.exists(self.file) and os.path.getsize(self.file), 'the scheduler file')
        wait_for(self._address_known, 'the scheduler address')
        self.extra = []
        if preload:
            script = os.path.join(root, 'preload.py')
            with open(script, 'w') as f:
                f.write(preload)
            self.extra = ['--preload', script]
        self.workdir = os.path.join(root, 'workers')
        os.makedirs(self.workdir)
        self.default_path = default
        for i, path in enumerate(paths):
            self.add_worker('w%d' % i, path)
        if paths:
            self.wait_for_workers(len(paths))

    def add_worker(self, name, path=None, cwd=None):
        """Starts the worker `name` (its process group: 'worker' + the number),
        with its PYTHONPATH and working folder."""
        self._start(name.replace('w', 'worker'), [DASK, 'worker', self.address, '--nthreads', '1', '--host',
                                                  '127.0.0.1', '--no-dashboard', '--name', name, '--local-directory',
                                                  os.path.join(self.root, 'scratch')] + self.extra,
                    path or self.default_path, cwd=cwd or self.workdir)

    def wait_for_workers(self, count):
        from distributed import Client
        with Client(self.address, timeout=HANG_SECONDS) as client:
            client.wait_for_workers(count, timeout=HANG_SECONDS)

    def _address_known(self):
        try:
            with open(self.file) as f:
                self.address = json.load(f)['address']
            return True
        except ValueError:
            return False

    def _start(self, name, command, path, cwd=None, settings=None):
        env = dict(os.environ, PYTHONPATH=path, PYTHONDONTWRITEBYTECODE='1', **(settings or {}))
        log = open(os.path.join(self.root, name + '.log'), 'wb')
        self.logs.append(log)
        process = subprocess.Popen(command, env=env, cwd=cwd or self.root, stdout=log, stderr=log,
                                   start_new_session=True)
        self.groups[name] = process
        return process

    def kill(self, name):
        process = self.groups.pop(name)
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()

    def stop(self):
        for name in list(self.groups):
            self.kill(name)
        for log in self.logs:
            log.close()
        self.logs = []

    def log(self):
        text = []
        for name in sorted(os.listdir(self.root)):
            if name.endswith('.log'):
                with open(os.path.join(self.root, name), 'rb') as f:
                    text.append('--- %s\n%s' % (name, f.read().decode('utf-8', 'replace')[-3000:]))
        return '\n'.join(text)


@pytest.fixture
def cluster_root(tmp_root):
    root = os.path.join(tmp_root, 'cluster')
    os.makedirs(root)
    return root


@pytest.fixture
def make_cluster(cluster_root):
    made = []

    def make(**kwargs):
        made.append(DaskCluster(cluster_root, **kwargs))
        return made[-1]
    try:
        yield make
    finally:
        for cluster in made:
            cluster.stop()


def many(ds, count):
    """`count` pictures with two boxes each, and one whose annotation fails
    (a fractional coordinate), so a failure goes through the cluster too."""
    for i in range(count):
        name = 'p%03d' % i
        ds.picture(name, rows=40, cols=50)
        ds.annotate(name, obj('dog', (i % 10, 0, 30, 20)), obj('cat', (5, 5, 45, 35)))
    ds.picture('fraction', rows=40, cols=50)
    ds.annotate('fraction', obj('dog', ('2.5', 0, 30, 20)))
    return ds


def local_export(ds, tmp_root):
    """The local export's exit status, lines, stderr and crops, for comparison."""
    reference = os.path.join(tmp_root, 'reference')
    rc, out, err = export(ds.root, reference, '--jobs', '1')
    return rc, out, err, files_under(reference)


def without_timing(counts):
    return dict((k, v) for k, v in counts.items())


def export_during(args, ready, strike, cwd=None):
    """Runs the export with `args`; once ready() returns, strike(child).
    Returns the export's status, standard output and standard error; the
    export is killed if it is still running, whatever happens."""
    child = subprocess.Popen([EXPORT] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready()
        strike(child)
        out, err = child.communicate(timeout=HANG_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out.decode(), err.decode()


def first_crops(ds):
    # A label folder: the record of finished pictures is there from the start.
    def some():
        return os.path.isdir(ds.out) and any(os.path.isdir(os.path.join(ds.out, n)) for n in os.listdir(ds.out))
    return lambda: wait_for(some, 'the first crops')


@pytest.mark.group('exports')
@python3_only
@pytest.mark.parametrize('how', ['--scheduler', '--scheduler-file'])
def test_lines_crops_and_summary_are_those_of_a_local_export(mixed, tmp_root, make_cluster, how):
    ds = mixed
    cluster = make_cluster()
    where = cluster.address if how == '--scheduler' else cluster.file
    rc, out, err = export(ds.root, ds.out, how, where)
    want_rc, want_out, want_err, want_files = local_export(ds, tmp_root)
    assert (rc, out) == (want_rc, want_out), err + cluster.log()
    assert files_under(ds.out) == want_files
    assert summary(err) == summary(want_err)
    assert err.splitlines()[:-1] == want_err.splitlines()[:-1]


@pytest.mark.group('exports')
@python3_only
def test_many_pictures_in_batches_keep_the_listing_order(ds, tmp_root, make_cluster):
    many(ds, 150)
    cluster = make_cluster()
    rc, out, err = export(ds.root, ds.out, '--scheduler', cluster.address)
    want_rc, want_out, want_err, want_files = local_export(ds, tmp_root)
    assert (rc, out) == (want_rc, want_out) and rc == 1, err + cluster.log()
    assert files_under(ds.out) == want_files
    assert summary(err) == summary(want_err)
    assert 'fraction.jpg failed: ValueError' in err


@pytest.mark.group('kills')
@python3_only
def test_a_worker_killed_mid_export_loses_and_doubles_nothing(ds, tmp_root, make_cluster):
    many(ds, 150)
    cluster = make_cluster(preload=SLOW_PRELOAD)
    rc, out, err = export_during([ds.root, ds.out, '--scheduler', cluster.address], first_crops(ds),
                                 lambda child: cluster.kill('worker0'))
    want_rc, want_out, want_err, want_files = local_export(ds, tmp_root)
    assert (rc, out) == (want_rc, want_out), err + cluster.log()
    assert files_under(ds.out) == want_files
    # The summary is the local one's, and says a worker was lost.
    counts = summary(err)
    lost = [line for line in counts['named'] if line.startswith('a cluster worker lost during the export')]
    assert len(lost) == 1, err
    counts['named'].remove(lost[0])
    assert counts == summary(want_err)


@pytest.mark.group('kills')
@python3_only
def test_a_picture_that_kills_every_worker_fails_alone(ds, tmp_root, make_cluster):
    many(ds, 60)
    ds.picture('poison', rows=40, cols=50)
    ds.annotate('poison', obj('dog', (0, 0, 30, 20)))
    cluster = make_cluster(preload=POISON_PRELOAD, allowed_failures=1)
    rc, out, err = export(ds.root, ds.out, '--scheduler', cluster.address)
    want_rc, want_out, want_err, want_files = local_export(ds, tmp_root)
    poisoned = [line for line in want_out.splitlines(True) if ' poison.jpg ' in line]
    assert poisoned and out == want_out.replace(poisoned[0], ''), err + cluster.log()
    assert files_under(ds.out) == dict((k, v) for k, v in want_files.items() if not k.startswith('dog/poison_'))
    assert rc == 1
    assert re.search(r'^\d+/62 poison\.jpg failed: the worker processes died on it: ', err, re.M), err
    counts, want = summary(err), summary(want_err)
    assert (counts['failed'], counts['exported'], counts['crops']) == (2, want['exported'] - 1, want['crops'] - 1)


@pytest.mark.group('lost')
@python3_only
def test_the_scheduler_lost_mid_export_stops_the_export_with_a_clear_line(ds, make_cluster):
    many(ds, 150)
    cluster = make_cluster(preload=SLOW_PRELOAD)
    rc, out, err = export_during([ds.root, ds.out, '--scheduler', cluster.address], first_crops(ds),
                                 lambda child: cluster.kill('scheduler'))
    assert rc == 1, err
    lines = err.splitlines()
    # The error is said once, before the summary.
    said = [line for line in summary_block(err)[1] if line.startswith('mirelkast-export: lost the scheduler at ')]
    assert len(said) == 1 and said[0].startswith('mirelkast-export: lost the scheduler at %s: ' % cluster.address), err
    # Nothing of Dask's own logging comes before it (a traceback of its client).
    assert [line for line in lines[:lines.index(said[0])] if not re.match(r'^\d+/151 ', line)] == [], err
    counts = summary(err)
    assert counts['not_started'] > 0 and counts['listed'] == 151
    # A --resume (here in this machine's own workers) finishes the export:
    # the crops and the manifest are those of an export that never stopped.
    reference = ds.out + '-reference'
    assert export(ds.root, reference, '--quiet', '--manifest', reference + '.csv')[0] == 1  # 'fraction' fails
    rc, out, err = export(ds.root, ds.out, '--resume', '--quiet', '--manifest', ds.out + '.csv')
    assert rc == 1 and summary(err)['not_started'] == 0, err
    assert files_under(ds.out) == files_under(reference)
    with open(ds.out + '.csv', 'rb') as got, open(reference + '.csv', 'rb') as want:
        assert got.read() == want.read()


@pytest.mark.group('lost')
@python3_only
def test_a_worker_that_joins_later_and_does_not_see_the_dataset_stops_the_export(ds, tmp_root, make_cluster):
    many(ds, 300)  # about ten seconds for one worker: time enough for the second to join
    cluster = make_cluster(paths=[], preload=SLOW_PRELOAD)
    # The dataset by a relative path, which the first worker's working folder resolves and the late one's does not.
    cluster.add_worker('w0', cwd=tmp_root)
    cluster.wait_for_workers(1)
    rc, out, err = export_during(['voc', ds.out, '--scheduler', cluster.address], first_crops(ds),
                                 lambda child: cluster.add_worker('w1'), cwd=tmp_root)
    assert rc == 1, err
    late = worker_addresses(cluster)['w1']
    assert 'mirelkast-export: worker %s does not see the dataset: no folder %s' % (
        late, os.path.join('voc', 'JPEGImages')) in summary_block(err)[1], err
    assert 'xml not found' not in out


@pytest.mark.group('lost')
@python3_only
@pytest.mark.parametrize('when', ['while connecting', 'mid-export'])
def test_ctrl_c_stops_the_export_and_it_ends_by_the_signal(ds, make_cluster, when):
    many(ds, 150)
    if when == 'while connecting':
        where = 'tcp://127.0.0.1:%d' % free_port()  # nothing there: the client waits up to 10 s
    else:
        where = make_cluster(preload=SLOW_PRELOAD).address
    ready = (lambda: time.sleep(2)) if when == 'while connecting' else first_crops(ds)
    rc, out, err = export_during([ds.root, ds.out, '--scheduler', where], ready,
                                 lambda child: child.send_signal(signal.SIGINT))
    assert rc == -signal.SIGINT, err
    if when == 'while connecting':
        assert err == 'mirelkast-export: interrupted\n' and not os.path.exists(ds.out)
    else:
        counts = summary(err)
        assert counts['stopped'] == 'interrupted' and counts['not_started'] > 0, err


def free_port():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.mark.group('unreachable')
@python3_only
@pytest.mark.parametrize('how', ['--scheduler', '--scheduler-file', 'a missing scheduler file'])
def test_an_unreachable_scheduler_is_one_line_and_nothing_is_written(mixed, tmp_root, how):
    address = 'tcp://127.0.0.1:%d' % free_port()
    where, problem = address, 'cannot reach the scheduler at %s: ' % address
    if how != '--scheduler':
        where = os.path.join(tmp_root, 'scheduler.json')
        if how == '--scheduler-file':
            with open(where, 'w') as f:
                json.dump({'address': address}, f)
        else:  # refused as a wrong command line, before anything is tried
            problem = "error: --scheduler-file '%s' names no file" % where
    rc, out, err = export(mixed.root, mixed.out, '--scheduler' if how == '--scheduler' else '--scheduler-file', where)
    assert (rc, out) == (2 if how == 'a missing scheduler file' else 1, '')
    assert err.startswith('mirelkast-export: ' + problem) and err.count('\n') == 1, err
    assert not os.path.exists(mixed.out)


def other_release(cluster_root):
    """A copy of the export package that names another release."""
    folder = os.path.join(cluster_root, 'other-release')
    package = os.path.join(folder, 'mirelkast_export')
    os.makedirs(package)
    source = os.path.join(PACKAGE_PARENT, 'mirelkast_export')
    for name in os.listdir(source):
        if name.endswith('.py'):
            with open(os.path.join(source, name)) as f:
                text = f.read()
            with open(os.path.join(package, name), 'w') as f:
                f.write(text.replace("__version__ = '%s'" % RELEASE, "__version__ = '0.0.1'"))
    return folder


@pytest.mark.group('fit')
@python3_only
@pytest.mark.parametrize('case', ['no package', 'no module', 'another release'])
def test_a_worker_unfit_for_the_export_is_named_before_any_picture(mixed, cluster_root, make_cluster, case):
    import mirelkast
    module_dir = os.path.dirname(mirelkast.__file__)
    path, problem = {
        'no package': (module_dir, "cannot import the export: No module named 'mirelkast_export'"),
        'no module': (PACKAGE_PARENT, "cannot import the export: No module named 'mirelkast'"),
        'another release': (os.pathsep.join([module_dir, other_release(cluster_root)]),
                            'has mirelkast_export 0.0.1, this program %s' % RELEASE),
    }[case]
    good = os.pathsep.join([module_dir, PACKAGE_PARENT])
    cluster = make_cluster(paths=[good, path])
    rc, out, err = export(mixed.root, mixed.out, '--scheduler', cluster.address)
    assert (rc, out) == (1, ''), err
    assert err == 'mirelkast-export: worker %s %s\n' % (worker_addresses(cluster)['w1'], problem)
    assert not os.path.exists(mixed.out)


def worker_addresses(cluster):
    """{worker name: address}"""
    from distributed import Client
    with Client(cluster.address, timeout=HANG_SECONDS) as client:
        return dict((info['name'], address) for address, info in client.scheduler_info()['workers'].items())


@pytest.mark.group('fit')
@python3_only
@pytest.mark.parametrize('missing', ['dataset', 'output root'])
def test_a_path_the_workers_do_not_see_is_named(mixed, tmp_root, make_cluster, missing):
    # Relative paths: the program's working folder is not the workers'.
    cluster = make_cluster()
    dataset = os.path.relpath(mixed.root, tmp_root) if missing == 'dataset' else mixed.root
    rc, out, err = export(dataset, 'out-here', '--scheduler', cluster.address, cwd=tmp_root)
    assert (rc, out) == (1, ''), err
    if missing == 'dataset':
        problem = 'does not see the dataset: no folder %s' % os.path.join('voc', 'JPEGImages')
    else:
        problem = 'does not see the output root out-here'
    assert re.match(r'mirelkast-export: worker tcp://127\.0\.0\.1:\d+ %s\n\Z' % re.escape(problem), err), err
    out_root = os.path.join(tmp_root, 'out-here')
    if missing == 'dataset':  # found before the output root is made
        assert not os.path.exists(out_root)
    else:  # made here, and nothing written into it
        assert os.listdir(out_root) == []


@pytest.mark.group('fit')
@python2_only('the cluster needs Python 3, and says so')
def test_under_python_2_the_cluster_is_refused_in_one_line(mixed):
    rc, out, err = export(mixed.root, mixed.out, '--scheduler', 'tcp://127.0.0.1:8786')
    assert (rc, out) == (2, '')
    assert err == 'mirelkast-export: --scheduler needs Python 3 (Dask does not run on Python 2.7)\n'
    assert not os.path.exists(mixed.out)
