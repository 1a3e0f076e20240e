# -*- coding: utf-8 -*-
"""./run as a newcomer meets it: fresh clones of this source folder in
temporary folders, an empty HOME, runs interrupted or failed at set points,
moved clones and awkward folder names, and the plain re-run that repairs.
Each clone starts with a copy of this clone's wheel cache, so the set-ups
install without asking PyPI."""
from __future__ import print_function

import errno
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

SOURCE = os.environ['MIRELKAST_SOURCE']
PYENV_ROOT = os.environ.get('PYENV_ROOT') or os.path.expanduser('~/.pyenv')
SAMPLE_CROPS = 9  # boxes of the shipped sample dataset
LIMIT = 600       # seconds for any one ./run


def tracked_files(root):
    out = subprocess.check_output(['git', '-C', root, 'ls-files', '-z', '--cached', '--others',
                                   '--exclude-standard'])
    return [name for name in out.split('\0') if name and os.path.isfile(os.path.join(root, name))]


def fresh_clone(dest):
    """The files a clone of SOURCE would hold, with its wheel cache."""
    for name in tracked_files(SOURCE):
        target = os.path.join(dest, name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copy2(os.path.join(SOURCE, name), target)
    wheels = os.path.join(SOURCE, '.venv', 'wheels')
    if os.path.isdir(wheels):
        os.makedirs(os.path.join(dest, '.venv', 'wheels'))
        for name in os.listdir(wheels):
            src, dst = os.path.join(wheels, name), os.path.join(dest, '.venv', 'wheels', name)
            try:
                os.link(src, dst)
            except OSError:
                shutil.copy2(src, dst)
    return Clone(dest)


class Result(object):
    def __init__(self, returncode, out, err, seconds):
        self.returncode, self.out, self.err, self.seconds = returncode, out, err, seconds

    def __repr__(self):
        text = 'exit %s after %.1f s\n--- stdout\n%s--- stderr\n%s' % (
            self.returncode, self.seconds, self.out, self.err)
        return text.decode('utf-8', 'replace').encode('ascii', 'backslashreplace')


class Clone(object):
    def __init__(self, root):
        self.root = root
        if not os.path.isdir(os.path.dirname(root)):
            os.makedirs(os.path.dirname(root))
        self.home = tempfile.mkdtemp(prefix='home-', dir=os.path.dirname(root))  # an empty HOME

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, **changes):
        env = dict(os.environ, HOME=self.home)
        for name in ('PYTHON', 'PYTHON3', 'PYTHONPATH', 'MIRELKAST_BUILD_DIR', 'PYTHONDONTWRITEBYTECODE'):
            env.pop(name, None)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, args, env):
        """./run ARGS in a process group of its own, as a terminal runs it."""
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()

        def own_group():
            os.setsid()
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        proc = subprocess.Popen([self.path('run')] + list(args), cwd=self.root, env=env, stdin=open(os.devnull),
                                stdout=out, stderr=err, preexec_fn=own_group)
        proc.files, proc.started = (out, err), time.time()
        return proc

    def finish(self, proc, since=None):
        while proc.poll() is None:
            if time.time() - proc.started > LIMIT:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                break
            time.sleep(0.02)
        texts = []
        for f in proc.files:
            f.seek(0)
            texts.append(f.read())
        result = Result(proc.returncode, texts[0], texts[1], time.time() - (since or proc.started))
        result.pid = proc.pid
        return result

    def run(self, *args, **env):
        return self.finish(self.start(args, self.env(**env)))

    def interrupt(self, set_point, *args):
        """./run ARGS, sent SIGINT as soon as set_point(clone) holds; the
        result's seconds count from the signal."""
        proc = self.start(args, self.env())
        while not set_point(self):
            if proc.poll() is not None:
                pytest.fail('./run ended before the set point: %r' % self.finish(proc))
            if time.time() - proc.started > LIMIT:
                os.killpg(proc.pid, signal.SIGKILL)
                pytest.fail('the set point never came')
            time.sleep(0.005)
        os.killpg(proc.pid, signal.SIGINT)
        return self.finish(proc, since=time.time())

    def files(self):
        found = set()
        for dirpath, dirs, files in os.walk(self.root):
            found.update(os.path.relpath(os.path.join(dirpath, name), self.root) for name in dirs + files)
        return found


def crops(root):
    return sorted(name for _, _, files in os.walk(root) for name in files if name.endswith('.jpg'))


def assert_exported(result, clone):
    assert result.returncode == 0, result
    assert result.out.rstrip().endswith('run: crops written under ' + clone.path('build', 'sample-crops')), result
    assert len(crops(clone.path('build', 'sample-crops'))) == SAMPLE_CROPS


def said(result, text):
    return any(text in line for line in result.err.splitlines())


def quiet_setup(result):
    """Nothing said on standard error but the export's own lines (its
    summary's further lines are indented)."""
    return all(line.startswith(('mirelkast-export: ', '  ')) for line in result.err.splitlines())


@pytest.fixture
def scratch():
    top = tempfile.mkdtemp(prefix='run-test-')
    yield top
    shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def clone(scratch):
    return fresh_clone(os.path.join(scratch, 'mirelkast'))


# Every interrupted run must end by the signal (status 130 in a shell), leave
# no process behind, not go on to the next step (which would have made the
# last path of its row), not call anything complete that is not, and not
# mistake the interruption for a failure.
INTERRUPT_POINTS = [
    ('set-up has begun', lambda c: os.path.exists(c.path('.venv', 'py27-setup.log')), '.venv/py27/.complete',
     'build'),
    ('the environment is being made', lambda c: os.path.isdir(c.path('.venv', 'py27')), '.venv/py27/.complete',
     'build'),
    ('its packages are being installed',
     lambda c: os.path.isdir(c.path('.venv', 'py27', 'lib', 'python2.7', 'site-packages', 'numpy')),
     '.venv/py27/.complete', 'build'),
    ('the build is running', lambda c: os.path.exists(c.path('build', '.configured')), 'build/mirelkast',
     'build/sample-crops'),
]


def group_gone(pgid):
    """Whether the process group has no process left, waiting up to a minute
    (only a hang takes that long)."""
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            os.killpg(pgid, 0)
        except OSError as error:
            assert error.errno == errno.ESRCH
            return True
        time.sleep(0.02)
    return False


def test_interrupts_stop_at_once_and_the_next_run_carries_on(clone):
    # Each run starts from what the previous interrupted one left behind.
    for name, set_point, not_made, next_step in INTERRUPT_POINTS:
        result = clone.interrupt(set_point)
        assert result.returncode in (130, -signal.SIGINT), (name, result)
        assert group_gone(result.pid), (name, result)
        assert not os.path.exists(clone.path(not_made)), (name, result)
        assert not os.path.exists(clone.path(next_step)), (name, result)
        assert not said(result, 'cannot') and not said(result, 'failed'), (name, result)
        assert result.err.splitlines()[-1] == 'run: interrupted (a re-run carries on)', (name, result)
    assert_exported(clone.run(), clone)


def test_a_failed_configure_and_a_failed_build_print_their_log_and_a_rerun_repairs(clone):
    cmakelists, main = clone.path('CMakeLists.txt'), clone.path('cli', 'main.cpp')
    for broken, line, what in [(cmakelists, 'message(FATAL_ERROR "configure broken on purpose")',
                                'CMake configuration failed'),
                               (main, '#error "build broken on purpose"', 'build failed')]:
        original = open(broken).read()
        open(broken, 'a').write('\n' + line + '\n')
        for _ in range(2):  # failing again shows the same, not silence
            result = clone.run()
            assert result.returncode == 1, result
            assert 'broken on purpose' in result.err, result
            assert result.err.splitlines()[-1] == 'run: %s; details in %s' % (
                what, clone.path('build', 'build.log')), result
        open(broken, 'w').write(original)
        assert_exported(clone.run(), clone)
    # The main job builds no tests (and so needs no GTest).
    cache = open(clone.path('build', 'CMakeCache.txt')).read()
    assert 'MIRELKAST_TESTS:BOOL=OFF' in cache
    assert not os.path.exists(clone.path('build', 'tests', 'mirelkast_cpp_tests'))


def test_a_done_setup_needs_no_interpreter_search_and_a_new_python_redoes_it(clone, scratch):
    first = clone.run()
    assert_exported(first, clone)
    assert said(first, 'setting up') and said(first, 'configuring'), first
    # Without pyenv or any Python on PATH: the environment it made is used.
    again = clone.run(PATH='/usr/bin:/bin', PYENV_ROOT=None)
    assert_exported(again, clone)
    assert quiet_setup(again), again
    # Another interpreter (here a link to the same one) makes both anew...
    link = os.path.join(scratch, 'python2.7')
    os.symlink(os.path.join(PYENV_ROOT, 'versions', '2.7.18', 'bin', 'python2.7'), link)
    open(clone.path('.venv', 'py27', 'left-over'), 'w').close()
    changed = clone.run(PYTHON=link)
    assert_exported(changed, clone)
    assert said(changed, 'setting up') and said(changed, 'configuring'), changed
    assert not os.path.exists(clone.path('.venv', 'py27', 'left-over'))
    # ...and a later run without PYTHON keeps it.
    kept = clone.run()
    assert_exported(kept, clone)
    assert quiet_setup(kept), kept


def test_a_moved_clone_sets_up_and_builds_again(clone, scratch):
    assert_exported(clone.run(), clone)
    moved = Clone(os.path.join(scratch, 'renamed'))
    os.rename(clone.root, moved.root)
    result = moved.run()
    assert_exported(result, moved)
    prefix = subprocess.check_output([moved.path('.venv', 'py27', 'bin', 'python'), '-c',
                                      'import sys; print(sys.prefix)']).strip()
    assert prefix == moved.path('.venv', 'py27')


def test_a_clone_path_with_spaces_and_non_ascii_characters(scratch):
    awkward = fresh_clone(os.path.join(scratch, 'with space ü 日本', 'mirelkast clone'))
    assert_exported(awkward.run(), awkward)
    # The tests too, among them pip install . from there.
    result = awkward.run('test', '-R', 'python_cut|pip_install')
    assert result.returncode == 0, result
    assert '100% tests passed, 0 tests failed out of 2' in result.out, result


def test_help_lists_the_jobs(clone):
    before = clone.files()
    for flag in ('--help', '-h'):
        result = clone.run(flag)
        assert result.returncode == 0 and result.err == '', result
        for job in ('./run DATASET [OUT]', './run serial DATASET [OUT]', './run test', './run setup',
                    './run reliability', './run bench'):
            assert job in result.out, result
    assert clone.files() == before


@pytest.mark.parametrize('word', ['typo', 'tests', 'sample/Annotations', '--bogus', 'bench/'])
def test_a_word_that_is_neither_a_job_nor_a_dataset_is_refused_and_makes_nothing(clone, word):
    before = clone.files()
    result = clone.run(word, 'out')
    assert result.returncode == 2, result
    assert result.out == '' and len(result.err.splitlines()) == 1, result
    assert word in result.err and 'JPEGImages' in result.err, result
    assert clone.files() == before


def test_an_editable_install_is_refused_and_leaves_nothing(clone):
    assert clone.run('setup').returncode == 0
    python = clone.path('.venv', 'py27', 'bin', 'python')

    def state():
        listed = subprocess.check_output([python, '-m', 'pip', 'list', '--disable-pip-version-check'],
                                         env=clone.env(), stderr=open(os.devnull, 'w'))
        return listed, set(name for name in clone.files() if not name.startswith('.venv'))

    before = state()
    proc = subprocess.Popen([python, '-m', 'pip', 'install', '--disable-pip-version-check', '--no-index',
                             '--no-build-isolation', '-e', '.'],
                            cwd=clone.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=clone.env())
    out = proc.communicate()[0]
    assert proc.returncode != 0, out
    assert 'mirelkast cannot be installed in editable mode (pip install -e); use pip install .' in out, out
    assert state() == before


def test_an_interpreter_it_does_not_build_for_is_refused_in_one_line(clone):
    python = os.path.join(PYENV_ROOT, 'versions', '3.6.15', 'bin', 'python3.6')
    if not os.path.exists(python):
        pytest.skip('no Python 3.6 at hand')
    proc = subprocess.Popen([python, 'setup.py', 'egg_info'], cwd=clone.root, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clone.env())
    out, err = proc.communicate()
    assert proc.returncode == 1 and out == '', (out, err)
    assert len(err.splitlines()) == 1, err
    assert err.startswith('mirelkast builds for Python ') and 'not for Python 3.6 (%s)' % python in err, err


def test_run_test_takes_the_build_run_made_and_adds_the_tests(clone):
    assert_exported(clone.run(), clone)
    compiled = clone.path('build', 'CMakeFiles', 'mirelkast_objects.dir', 'module', 'mirelkast.cpp.o')
    built = os.stat(compiled).st_mtime
    result = clone.run('test', '-R', 'python_cut')
    assert result.returncode == 0, result
    assert said(result, 'run: adding the tests to the build in %s ' % clone.path('build')), result
    assert not said(result, 'run: configuring the build in %s ' % clone.path('build')), result
    assert os.stat(compiled).st_mtime == built  # not compiled again
    assert os.path.exists(clone.path('build', 'tests', 'mirelkast_cpp_tests'))


def sample_copy(scratch, broken=None):
    """The shipped sample dataset in a folder of its own; `broken` names a
    picture whose annotation is made unreadable."""
    dataset = os.path.join(scratch, 'dataset')
    shutil.copytree(os.path.join(SOURCE, 'sample'), dataset)
    shutil.rmtree(os.path.join(dataset, 'bbox'), ignore_errors=True)
    if broken:
        open(os.path.join(dataset, 'Annotations', broken + '.xml'), 'w').write('<annotation><object>')
    return dataset


def test_the_main_job_is_mirelkast_export_and_takes_its_flags(clone, scratch):
    dataset, out = sample_copy(scratch), os.path.join(scratch, 'out')
    result = clone.run(dataset, out, '--jobs', '2', '--quiet')
    assert result.returncode == 0, result
    assert result.out == 'run: crops written under %s\n' % out, result  # --quiet: no picture lines
    assert said(result, 'mirelkast-export: 6 pictures listed'), result
    assert len(crops(out)) == SAMPLE_CROPS
    # The flags right after DATASET, and OUT by default.
    result = clone.run(dataset, '--quiet', '-j', '1')
    assert result.returncode == 0 and result.out == 'run: crops written under %s/bbox\n' % dataset, result
    assert len(crops(os.path.join(dataset, 'bbox'))) == SAMPLE_CROPS


def test_the_main_job_goes_on_after_a_bad_picture_and_serial_is_the_exact_program(clone, scratch):
    dataset = sample_copy(scratch, broken='000001')  # 2 of the 9 boxes
    out = os.path.join(scratch, 'out')
    result = clone.run(dataset, out)
    assert result.returncode == 1, result
    assert said(result, '000001.jpg') and said(result, 'failed'), result
    assert len(crops(out)) == SAMPLE_CROPS - 2
    # The exact program stops at the bad picture with its traceback.
    exact = os.path.join(scratch, 'exact')
    result = clone.run('serial', dataset, exact)
    assert result.returncode == 1, result
    assert 'Traceback' in result.err and not said(result, 'mirelkast-export'), result
    good = sample_copy(os.path.join(scratch, 'good'))
    result = clone.run('serial', good, exact)
    assert result.returncode == 0 and result.err == '', result
    assert result.out.splitlines()[-1] == 'run: crops written under ' + exact, result
    assert len(result.out.splitlines()) == 7  # a line per picture, the serial program's own
    assert len(crops(exact)) == SAMPLE_CROPS


@pytest.mark.parametrize('args, word', [
    (['sample', 'out', 'extra'], 'extra'),
    (['sample', 'out', 'extra', '--quiet'], 'extra'),
    (['serial'], 'serial needs a DATASET'),
    (['serial', 'sample', 'out', '--quiet'], '--quiet'),
    (['serial', 'typo'], 'typo'),
    (['sample', ''], 'an empty OUT'),
    (['serial', 'sample', ''], 'an empty OUT'),
])
def test_a_word_too_many_is_refused_and_makes_nothing(clone, args, word):
    before = clone.files()
    result = clone.run(*args)
    assert result.returncode == 2, result
    assert result.out == '' and len(result.err.splitlines()) == 1 and word in result.err, result
    assert clone.files() == before


def emptied_cache(clone):
    shutil.rmtree(clone.path('.venv', 'wheels'))


def leftovers(clone, tmp):
    return sorted(os.listdir(tmp)) + [name for name in os.listdir(clone.path('.venv', 'wheels'))
                                      if name.startswith('.')]


def test_a_fetch_under_a_non_ascii_clone_path_goes_through_an_ascii_folder(scratch):
    awkward = fresh_clone(os.path.join(scratch, 'sp \xc3\xa9', 'c'))
    emptied_cache(awkward)
    tmp = tempfile.mkdtemp(dir=scratch)
    # The wheels this clone has, served as a package index serves them.
    wheels = os.path.join(SOURCE, '.venv', 'wheels')
    pages = {}
    for name in os.listdir(wheels):
        project = re.sub(r'[-_.]+', '-', name.split('-')[0]).lower()
        pages.setdefault(project, []).append(('file://' + os.path.join(wheels, name), None))
    result = awkward.run('setup', PIP_INDEX_URL=local_index(scratch, pages), PIP_FIND_LINKS=None, TMPDIR=tmp)
    assert result.returncode == 0, result
    assert said(result, 'fetching the packages'), result
    cached = os.listdir(awkward.path('.venv', 'wheels'))
    for wheel in ('pip-20.1.1-py2.py3-none-any.whl', 'virtualenv-20.21.1-py3-none-any.whl', 'tqdm-4.64.1-py2.py3-none-any.whl'):
        assert wheel in cached, (cached, result)
    assert os.path.exists(awkward.path('.venv', 'py27', '.complete'))
    assert leftovers(awkward, tmp) == []


def local_index(scratch, pages):
    """A package index in a folder: {project: [(url, requires_python)]}."""
    root = os.path.join(scratch, 'index')
    for project, files in pages.items():
        os.makedirs(os.path.join(root, project))
        links = ''.join('<a href="%s"%s>%s</a>\n' % (
            url, ' data-requires-python="%s"' % need.replace('>', '&gt;') if need else '', url.split('/')[-1])
            for url, need in files)
        open(os.path.join(root, project, 'index.html'), 'w').write('<html><body>\n%s</body></html>\n' % links)
    return 'file://' + root


def test_a_fetch_that_fails_says_why(clone, scratch):
    emptied_cache(clone)
    tmp = tempfile.mkdtemp(dir=scratch)
    # PyPI out of reach.
    result = clone.run('setup', PIP_INDEX_URL='http://127.0.0.1:9/simple', PIP_RETRIES='1', PIP_TIMEOUT='5',
                       PIP_FIND_LINKS=None, TMPDIR=tmp)
    assert result.returncode == 1, result
    assert result.err.splitlines()[-1].startswith(
        'run: cannot fetch the packages of requirements-virtualenv.txt: PyPI cannot be reached'), result
    # An index that has no such release: its own words, not a guess at the network.
    result = clone.run('setup', PIP_INDEX_URL=local_index(scratch, {'virtualenv': []}), PIP_FIND_LINKS=None, TMPDIR=tmp)
    assert result.returncode == 1, result
    assert said(result, 'No matching distribution found for virtualenv==20.21.1'), result
    assert not said(result, 'reach'), result
    assert result.err.splitlines()[-1] == 'run: cannot fetch the packages of requirements-virtualenv.txt; ' \
                                          'details in %s' % clone.path('.venv', 'py27-setup.log'), result
    assert leftovers(clone, tmp) == []


def test_a_python_3_the_pins_do_not_run_on_is_named_with_what_run_looked_at(clone, scratch):
    debian = '/usr/bin/python3'
    if not os.path.exists(debian) or subprocess.call([debian, '-c', 'import sys, pip, venv; '
                                                       'sys.exit(sys.version_info[:2] >= (3, 12))']) != 0:
        pytest.skip('no python3 below 3.12 with pip and venv in /usr/bin')
    pin = [line.strip() for line in open(clone.path('requirements-py3.txt')) if line.startswith('numpy==')][0]
    index = local_index(scratch, {'numpy': [('file:///numpy-%s.tar.gz' % pin[len('numpy=='):], '>=3.12')]})
    no_pyenv = tempfile.mkdtemp(dir=scratch)
    result = clone.run('--py3', 'setup', PATH='/usr/bin:/bin', PYENV_ROOT=no_pyenv, PIP_INDEX_URL=index,
                       PIP_FIND_LINKS=None)
    assert result.returncode == 1, result
    version = subprocess.check_output([debian, '-c', 'import sys; print("%d.%d.%d" % sys.version_info[:3])']).strip()
    assert said(result, 'run: %s requires Python >=3.12; %s is Python %s, 64-bit' % (
        pin, clone.path('.venv', 'py3', 'bin', 'python'), version)), result
    assert said(result, 'run looked at %s/versions/3.12.1/bin/python3.12: not there; python3 on PATH: %s (Python %s'
                % (no_pyenv, debian, version)), result
    assert not said(result, 'reach'), result
