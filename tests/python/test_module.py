"""The importable module: its namespace, its two functions' call interface,
the traceback entries, the script entry and the command-line program."""
import errno
import os
import select
import signal
import subprocess
import sys
import time
import traceback
import xml.etree as etree
import xml.etree.ElementTree as ElementTree

import cv2
import numpy
import pytest

import mirelkast
from conftest import PY3, annotation, obj, python2_only

CLI = os.environ.get('MIRELKAST_CLI')
EXPORT = os.environ.get('MIRELKAST_EXPORT')
BUILTINS = sys.modules['builtins' if PY3 else '__builtin__']
TEXT = str if PY3 else unicode  # noqa: F821 (Python 2's unicode)


def test_the_namespace_binds_the_host_modules_and_the_two_functions():
    ns = vars(mirelkast)
    assert ns['__builtins__'] is BUILTINS
    assert (ns['os'], ns['sys'], ns['time'], ns['cv2'], ns['np'], ns['etree'], ns['ElementTree']) == \
        (os, sys, time, cv2, numpy, etree, ElementTree)
    assert ns['__test__'] == {}
    assert ns['__name__'] == 'mirelkast' and ns['__doc__'] is None
    assert 'in_dir' not in ns  # only the script entry binds it
    for name in ('cut', 'export_bbox'):
        function = ns[name]
        assert (function.__name__, function.__module__, function.__doc__) == (name, 'mirelkast', None)
        assert type(function) is type(len)


def message(call):
    with pytest.raises(TypeError) as error:
        call()
    return str(error.value)


def count_message(function, count, given):
    return '%s() takes exactly %d positional argument%s (%d given)' % (
        function, count, '' if count == 1 else 's', given)


@pytest.mark.parametrize('args, kwargs, expected', [
    (('a', 'b'), {}, count_message('cut', 3, 2)),
    (('a', 'b', 'c', 'd'), {}, count_message('cut', 3, 4)),
    ((), {}, count_message('cut', 3, 0)),
    (('a', 'b', 'c', 'd'), {'name': 'x'}, count_message('cut', 3, 4)),
    ((), {'in_dir': 'a', 'out_dir': 'c'}, count_message('cut', 3, 1)),     # the position of `name`
    ((), {'name': 'b', 'out_dir': 'c'}, count_message('cut', 3, 0)),
    (('a',), {'name': 'b'}, count_message('cut', 3, 2)),                  # `out_dir` missing
    (('a', 'b'), {'name': 'x'}, count_message('cut', 3, 2)),              # the count comes first
    (('a', 'b', 'c'), {'name': 'x'}, "cut() got multiple values for keyword argument 'name'"),
    (('a', 'b'), {'out_dir': 'c', 'name': 'x'}, "cut() got multiple values for keyword argument 'name'"),
    (('a', 'b', 'c'), {'bogus': 1}, "cut() got an unexpected keyword argument 'bogus'"),
    (('a', 'b', 'c'), {u'bogus': 1}, "cut() got an unexpected keyword argument 'bogus'"),
    pytest.param(('a', 'b', 'c'), {1: 'x'}, 'cut() keywords must be strings', marks=python2_only(
        'Python 3 itself refuses a keyword that is not a string, before the call reaches the module')),
])
def test_malformed_calls_of_cut_fail_with_the_hosts_messages(args, kwargs, expected):
    assert message(lambda: mirelkast.cut(*args, **kwargs)) == expected


@pytest.mark.skipif(not PY3, reason='Python 3 only: under Python 2 the module itself refuses such keywords')
def test_python3_refuses_keywords_that_are_not_strings_before_the_call():
    calls = []
    assert message(lambda: mirelkast.cut('a', 'b', 'c', **{1: 'x', 'name': calls})).endswith(
        'keywords must be strings')


@pytest.mark.parametrize('args, kwargs, expected', [
    ((), {}, count_message('export_bbox', 1, 0)),
    (('a', 'b'), {}, count_message('export_bbox', 1, 2)),
    ((), {'dir': 'a'}, count_message('export_bbox', 1, 0)),
    (('a',), {'in_dir': 'a'}, "export_bbox() got multiple values for keyword argument 'in_dir'"),
    ((), {'in_dir': 'a', 'out_dir': 'b'}, "export_bbox() got an unexpected keyword argument 'out_dir'"),
])
def test_malformed_calls_of_export_bbox_fail_with_the_hosts_messages(args, kwargs, expected):
    assert message(lambda: mirelkast.export_bbox(*args, **kwargs)) == expected


@pytest.mark.parametrize('keys', [['in_dir', 'zzz', 'yyy'], ['zzz', 'in_dir', 'yyy']],
                         ids=['a duplicate first', 'an unexpected keyword first'])
def test_the_first_faulty_keyword_in_the_dicts_order_decides(keys):
    # With all three positionals, each keyword is faulty. Python 3 keeps the
    # order the keywords are given in; Python 2's order is the dict's own.
    kwargs = dict((key, value) for value, key in enumerate(keys))
    if not PY3:
        kwargs[7] = 2  # under Python 3 the interpreter refuses it before the call
    first = next(iter(kwargs))
    expected = {'in_dir': "cut() got multiple values for keyword argument 'in_dir'",
                7: 'cut() keywords must be strings'}.get(
        first, "cut() got an unexpected keyword argument '%s'" % first)
    assert message(lambda: mirelkast.cut('a', 'b', 'c', **kwargs)) == expected


def test_a_keyword_whose_comparison_empties_the_callers_dict_is_still_reported():
    class Key(TEXT):
        def __eq__(self, other):
            kwargs.clear()  # drops the dict's reference to this key mid-check
            return TEXT.__eq__(self, other)
        __hash__ = TEXT.__hash__
    name = u'\u0444' * 300
    kwargs = {Key(name): 1}
    shown = name.encode('utf-8')[:200]  # 200 bytes of UTF-8, as the host's own message shows
    assert message(lambda: mirelkast.cut('a', 'b', 'c', **kwargs)) == \
        "cut() got an unexpected keyword argument '%s'" % (shown.decode('utf-8') if PY3 else shown)


RAISED_BY_A_COMPARISON = [ValueError('compared'), MemoryError(), KeyboardInterrupt()]


def raising_text(error, armed=lambda: True):
    """A text whose comparison raises `error` while `armed()` says so."""
    class Raising(TEXT):
        def __eq__(self, other):
            if armed():
                raise error
            return TEXT.__eq__(self, other)
        __hash__ = TEXT.__hash__
    return Raising


@pytest.mark.parametrize('error', RAISED_BY_A_COMPARISON)
def test_an_error_raised_while_a_keyword_is_compared_propagates(error):
    key = raising_text(error)(u'in_dir')
    with pytest.raises(type(error)) as raised:
        mirelkast.cut(**{key: 'D', 'name': 'N', 'out_dir': 'O'})
    assert raised.value is error


@pytest.mark.parametrize('error', RAISED_BY_A_COMPARISON)
def test_an_error_raised_while_the_namespace_is_searched_propagates(ds, error):
    armed = []
    key = raising_text(error, armed=lambda: armed)(u'os')
    namespace = vars(mirelkast)
    real_os = namespace.pop('os')
    namespace[key] = real_os  # the key the search of `os` compares with
    armed.append(True)
    try:
        with pytest.raises(type(error)) as raised:
            ds.cut('p')
    finally:
        del armed[:]
        del namespace[key]
        namespace['os'] = real_os
    assert raised.value is error


@pytest.mark.parametrize('kwargs', [
    {'in_dir': 'D', 'name': 'N', 'out_dir': 'O'},
    {'out_dir': 'O', 'in_dir': 'D', 'name': 'N'},
    {u'name': 'N', u'out_dir': 'O', u'in_dir': 'D'},
])
def test_keywords_in_any_order_bind_the_objects_unchanged(monkeypatch, kwargs):
    seen = []
    monkeypatch.setattr(mirelkast, 'os', type('Os', (), {'path': type('P', (), {
        'join': staticmethod(lambda *parts: seen.append(parts) or 'joined'),
        'exists': staticmethod(lambda path: False)})}))
    assert mirelkast.cut(**kwargs) == -1
    assert seen[0] == ('D', 'Annotations', 'N.xml')


def last_entries(call, count):
    try:
        call()
    except Exception:
        return [entry[2] for entry in traceback.extract_tb(sys.exc_info()[2])[-count:]]
    raise AssertionError('no error')


def test_errors_leaving_the_functions_carry_their_names(ds, monkeypatch):
    assert last_entries(lambda: mirelkast.cut('a'), 1) == ['mirelkast.cut']
    assert last_entries(lambda: mirelkast.export_bbox(), 1) == ['mirelkast.export_bbox']
    assert last_entries(lambda: mirelkast.cut(ds.root, None, ds.out), 1) == ['mirelkast.cut']
    monkeypatch.setattr(sys, 'argv', ['prog'])
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 'x', 1)))
    assert last_entries(lambda: mirelkast.export_bbox(ds.root), 2) == ['mirelkast.export_bbox', 'mirelkast.cut']


def test_export_bbox_calls_whatever_cut_is_bound_to(ds, monkeypatch, capsys):
    monkeypatch.setattr(sys, 'argv', ['prog'])
    open(os.path.join(ds.images, 'p.jpg'), 'w').close()
    calls = []
    monkeypatch.setattr(mirelkast, 'cut', lambda *args: calls.append(args) or 7)
    mirelkast.export_bbox(in_dir=ds.root)
    assert calls == [(ds.root, 'p', os.path.join(ds.root, 'bbox'))]
    assert capsys.readouterr().out == '1/1 %s 7 bbox\n' % 'p.jpg'.ljust(40)


def python(code, *args, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelkast.__file__))
    child = subprocess.Popen([sys.executable, '-c', code] + list(args), env=env, universal_newlines=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = child.communicate()
    return child.returncode, out, err


def test_an_import_without_numpy_fails_with_init_mirelkast_and_leaves_what_was_bound():
    code = ('import sys, traceback, cv2\n'
            'sys.modules["numpy"] = None\n'
            'try:\n'
            '    import mirelkast\n'
            'except ImportError:\n'
            '    print(traceback.extract_tb(sys.exc_info()[2])[-1][2])\n'
            '    module = sys.modules.get("mirelkast")\n'
            '    print(module and sorted(k for k in vars(module) if not k.startswith("__")))\n')
    rc, out, err = python(code)
    assert (rc, err) == (0, '')
    # Python 3 drops a module whose init failed; Python 2 keeps it, with what was bound.
    assert out.splitlines() == ['init mirelkast', 'None' if PY3 else "['cv2', 'os', 'sys', 'time']"]


def test_importing_in_a_process_with_a_long_command_line_exports_nothing(ds, tmp_root):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    rc, out, err = python('import mirelkast', ds.root, os.path.join(tmp_root, 'given'))
    assert (rc, out, err) == (0, '', '')
    assert sorted(os.listdir(tmp_root)) == ['voc']


@pytest.fixture
def dataset_for_cli(ds):
    for name in ('000001', '000002'):
        ds.picture(name, lossless=False)
    ds.annotate('000001', obj('dog', (0, 0, 10, 10)), obj('cat', (5, 5, 50, 30)))
    ds.annotate('000002', obj('dog', (20, 10, 90, 50)))
    return ds


def cli(*args):
    child = subprocess.Popen([CLI] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd='/', env={'PATH': os.environ.get('PATH', '')}, universal_newlines=True)
    out, err = child.communicate()
    return child.returncode, out, err


@pytest.mark.parametrize('with_out', [False, True])
def test_the_command_line_exports_a_dataset(dataset_for_cli, with_out):
    ds = dataset_for_cli
    rc, out, err = cli(ds.root, ds.out) if with_out else cli(ds.root)
    assert (rc, err) == (0, '')
    assert sorted(out.splitlines()) == sorted(
        '%d/2 %s %d bbox' % (i + 1, entry.ljust(40), {'000001.jpg': 2, '000002.jpg': 1}[entry])
        for i, entry in enumerate(os.listdir(ds.images)))
    root = ds.out if with_out else os.path.join(ds.root, 'bbox')
    assert ds.written(root) == ['cat/000001_2_cat.jpg', 'dog/000001_1_dog.jpg', 'dog/000002_1_dog.jpg']


@pytest.mark.parametrize('args, error, entry', [
    ((), 'IndexError: list index out of range', 'init mirelkast'),
    (('{file}/dataset',), "%s: [Errno 20] Not a directory: '{file}/dataset'" % (
        'NotADirectoryError' if PY3 else 'OSError'), 'mirelkast.export_bbox'),
])
def test_a_failing_command_line_prints_the_traceback_and_exits_1(tmp_root, args, error, entry):
    blocker = os.path.join(tmp_root, 'file')
    open(blocker, 'w').close()
    rc, out, err = cli(*[a.format(file=blocker) for a in args])
    error = error.format(file=blocker)
    assert rc == 1 and out == ''
    assert err.startswith('Traceback (most recent call last):\n')
    assert err.splitlines()[-1] == error
    assert 'in %s\n' % entry in err


@pytest.mark.parametrize('program', ['CLI', 'EXPORT'])
@pytest.mark.parametrize('closed', [(1,), (0, 1, 2)])
def test_a_program_started_with_standard_descriptors_closed_exports_all(dataset_for_cli, program, closed):
    ds = dataset_for_cli
    child = subprocess.Popen([globals()[program], ds.root, ds.out], cwd='/', env={'PATH': os.environ.get('PATH', '')},
                             preexec_fn=lambda: [os.close(fd) for fd in closed])
    assert child.wait() == 0
    assert ds.written() == ['cat/000001_2_cat.jpg', 'dog/000001_1_dog.jpg', 'dog/000002_1_dog.jpg']


def feed_when_opened(fifos, text, seconds=60):
    """Writes `text` into whichever of `fifos` a reader opens first, and
    returns that one; with `text` None it is only held open, and the write
    end is returned."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        for fifo in fifos:
            try:
                end = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:  # no reader yet
                    raise
                continue
            if text is None:
                return end
            os.write(end, text.encode('utf-8'))
            os.close(end)
            return fifo
        time.sleep(0.01)
    raise AssertionError('no annotation was opened')


def wait_in_read(pid, seconds=10):
    """Returns once the process `pid` is blocked reading a pipe, where it
    can be known (Linux). A signal that comes between the interpreter's
    last look at its signals and the read itself is handled only after the
    read, which here never ends: sent during the read, it interrupts it."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open('/proc/%d/wchan' % pid) as f:
                if 'pipe_read' in f.read():
                    return
        except (IOError, OSError):
            return
        time.sleep(0.01)


def test_an_interrupted_command_line_ends_as_its_interpreter_does(ds):
    """Python 3 dies of the SIGINT, so that a shell loop running the program
    stops too; python2 exits 1, and so may the 2.7 program."""
    ds.picture('p')
    fifo = os.path.join(ds.annotations, 'p.xml')
    os.mkfifo(fifo)
    child = subprocess.Popen([CLI, ds.root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd='/',
                             env={'PATH': os.environ.get('PATH', '')}, universal_newlines=True)
    try:
        held = feed_when_opened([fifo], None)  # the program now opens its annotation
        wait_in_read(child.pid)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate()
        os.close(held)
    finally:
        if child.poll() is None:
            child.kill()
    assert out == ''
    if PY3:
        assert child.returncode == -signal.SIGINT
        assert err.splitlines()[-1] == 'KeyboardInterrupt'
    else:
        assert child.returncode == 1


def test_pythonunbuffered_makes_each_line_reach_a_pipe_at_once(ds):
    ds.picture('a')
    ds.picture('b')
    fifos = [os.path.join(ds.annotations, name + '.xml') for name in 'ab']
    for fifo in fifos:
        os.mkfifo(fifo)
    text = annotation(obj('dog', (0, 0, 10, 10)))
    child = subprocess.Popen([CLI, ds.root, ds.out], stdout=subprocess.PIPE, cwd='/',
                             env={'PATH': os.environ.get('PATH', ''), 'PYTHONUNBUFFERED': '1'})
    try:
        first = feed_when_opened(fifos, text)
        # The program now waits for the second annotation, which is written
        # only once the first picture's line has arrived.
        ready, _, _ = select.select([child.stdout], [], [], 20)
        assert ready, 'the first line is still held in the program'
        line = child.stdout.readline()
        feed_when_opened([fifo for fifo in fifos if fifo != first], text)
        rest = child.stdout.read()
        assert child.wait() == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    entry = os.path.basename(first)[:-len('.xml')] + '.jpg'
    assert line == ('%d/2 %s 1 bbox\n' % (os.listdir(ds.images).index(entry) + 1, entry.ljust(40))).encode('ascii')
    assert len(rest.splitlines()) == 1
