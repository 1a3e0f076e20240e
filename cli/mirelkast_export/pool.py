"""The worker processes of an export: each is the program itself, forked
from it once it has loaded the module (Linux, Python 3: the imports of the
module, numpy and OpenCV are made once, not in every worker) or else
started anew with WORKER_FLAG, handed its setup and its first picture as
soon as it is started, and answering with each picture's record, its manifest lines and
its entry of the export's record, made beside its crops: the program only
prints, counts and appends. One loop of the program's main thread waits on
every worker's output at once (no thread per worker: nothing of the pool
runs but that loop, nor while the interpreter ends). A worker that dies fails
the picture it was on and is replaced while pictures are left; the writes it
made of that picture are read from its journal. One that dies before it
starts is replaced too, its pictures untouched; the export gives up only when
workers keep failing to start.

Stopping: the parent decides. Workers ignore the terminal's Ctrl-C and
SIGTERM; when the export stops, each worker is told to stop after the
picture it is on and the parent waits for its record. When it must stop at
once, the parent closes the workers' input: a worker then stops before its
next write (the one in flight is whole) and reports the picture unfinished.
A worker whose parent is gone finds its input ended the same way."""
import collections
import errno
import itertools
import os
import select
import signal
import subprocess
import sys

from mirelkast_export import WORKER_FLAG, audit_hook, compat, rules
from mirelkast_export.files import remove as remove_file
from mirelkast_export.options import adjustments, codec_maker
from mirelkast_export.picture import JOURNAL_NAME, failed_record, run_picture
from mirelkast_export.wire import ERRORS, binary, frame, frames, from_plain, plain, send, take_messages

# Pictures sent to a worker beyond the one it is on, once every worker has
# one (a worker still starting counts as one without): a worker finishing
# one finds its next ones waiting, however long the program takes to
# answer. Near the end fewer are queued (none once fewer pictures are left
# than there are workers), so the last ones go to whichever runs out first.
QUEUED_PER_WORKER = 2
# Workers that die before they start, in a row (none started in between),
# before the pool stops replacing them: as many as the pool has, and at
# least this many.
START_TRIES = 3
# The most a read of a worker's output takes at once.
READ_SIZE = 1 << 16


class _Journal(object):
    """A worker's journal of the writes of the picture it is on: a file in
    the output root that the program names, written over from its start at
    every picture, one frame (the picture's name, the write, as plain data
    that the program reads without running code) as each write
    ends. Were the worker killed, the program reads there what it wrote of
    its last picture; in a file, the program is not woken for every crop as
    it would be by a message. A journal that cannot be written is given up,
    and a killed worker's picture is then reported without its writes. One
    that a kill of every process left is removed by the next export, as
    what a killed write left is (picture.is_partial)."""

    def __init__(self, path):
        self.path, self.fd, self.name = path, None, None
        try:
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, 'O_BINARY', 0), 0o666)
        except EnvironmentError:
            pass

    def start(self, name):
        self.name = name
        if self.fd is not None:
            self._call(os.lseek, 0, os.SEEK_SET)

    def add(self, write):
        data = frame(plain((self.name, write))) if self.fd is not None else b''
        while data:
            written = self._call(os.write, data)
            data = data[written:] if written else b''

    def _call(self, function, *args):
        # A journal that fails (its folder full) is given up: the pictures
        # go on, only a killed worker's writes would be unknown.
        try:
            return function(self.fd, *args)
        except EnvironmentError:
            self.close()

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)
        remove_file(self.path)


def journal_writes(path, name):
    """The writes the journal at `path` holds of picture `name`: those made
    since the worker started on it (what follows them is an earlier
    picture's, or torn)."""
    try:
        with open(path, 'rb') as stream:
            data = stream.read()
    except EnvironmentError:
        return []
    writes = []
    for chunk, _ in frames(data):
        try:
            picture_name, write = from_plain(chunk)
        except (ValueError, TypeError):
            break
        if picture_name != name:
            break
        writes.append(write)
    return writes


def _read_some(fd):
    """What a pipe holds, up to READ_SIZE; b'' once it has ended."""
    while True:
        try:
            return os.read(fd, READ_SIZE)
        except EnvironmentError as error:
            if error.errno == errno.EINTR:  # Python 2 leaves the retry to its caller
                continue
            if error.errno in (errno.EPIPE, errno.EBADF, getattr(errno, 'ERROR_BROKEN_PIPE', -1)):
                return b''
            raise


def _has_input(fd):
    """Whether reading the pipe `fd` would not wait: it holds data, or has
    ended."""
    if os.name == 'nt':
        import ctypes
        import msvcrt
        available = ctypes.c_ulong(0)
        handle = ctypes.c_void_p(msvcrt.get_osfhandle(fd))
        if not ctypes.windll.kernel32.PeekNamedPipe(handle, None, 0, None, ctypes.byref(available), None):
            return True  # a broken pipe: reading it finds the end
        return available.value > 0
    while True:
        try:
            return bool(select.select([fd], [], [], 0)[0])
        except (select.error, EnvironmentError) as error:
            if error.args[0] != errno.EINTR:
                raise


class _Inbox(object):
    """A worker's input: the setup, then picture names. None says stop after
    the current picture; the end of the input (the parent closed it, or is
    gone) says stop at once. It is read when the worker asks for its next
    message, and, without waiting, before each write: nothing runs in the
    worker beside the picture, and nothing is left to run at its end."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b''
        self.messages = collections.deque()
        self.stopping = False  # told to stop after the current picture
        self.gone = False      # the input ended: stop before the next write

    def _read(self):
        """Reads what the input holds, waiting for it when there is none."""
        try:
            chunk = _read_some(self.fd)
            messages, self.data = take_messages(self.data + chunk) if chunk else ([], b'')
        except ERRORS:
            chunk = None
        if not chunk:
            self.gone = True
            return
        for message in messages:
            if message is None:
                self.stopping = True
            self.messages.append(message)

    def next(self):
        """The next message; None once told to stop or the input ended."""
        while not self.messages and not (self.stopping or self.gone):
            self._read()
        if self.stopping or self.gone:
            return None
        return self.messages.popleft()

    def stop_now(self):
        """Whether the input ended, as far as it has come: what waits before
        its end (the word to stop after the picture) is read first."""
        while not self.gone and _has_input(self.fd):
            self._read()
        return self.gone


def picture_outcome(module, in_dir, out_dir, name, adjust=None, stop_now=None, on_write=None, codec_maker=None):
    """run_picture, and what the program keeps of its record: (record, its
    manifest lines, its entry of the export's record or None, and with
    --report its part of the page, report.picture_part). The picture's
    sources are stated just before it is cut, so one that changes after that
    is done again by a resumed run."""
    from mirelkast_export import record
    from mirelkast_export.manifest import text_of
    entry = adjust.entry(in_dir, name) if getattr(adjust, 'entry', None) is not None else None
    sources = record.sources_of(in_dir, [name], entries=[entry] if entry is not None else None)[0]
    picture_record = run_picture(module, in_dir, out_dir, name, adjust, stop_now, on_write, codec_maker)
    if entry is not None and entry != name + rules.PICTURE_EXTENSION:  # --extensions: for the manifest
        picture_record = picture_record._replace(extra=dict(picture_record.extra or {}, entry=entry))
    text = text_of(picture_record)
    outcome = picture_record, text, record.entry(out_dir, picture_record, sources, text)
    if getattr(adjust, 'views', None) is None:
        return outcome
    from mirelkast_export.report import part_of  # --report: the picture's part of the page
    return outcome + (part_of(picture_record),)


def worker_main():
    """Reads (in_dir, out_dir, options, journal), then picture names until
    told to stop, and answers each with ('record', record, manifest lines,
    record entry). Its own standard output is kept for the answers: anything
    else printed goes to standard error."""
    import io
    for name in ('SIGINT', 'SIGTERM'):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
    outbox = io.open(binary(os.dup(1)), 'wb')
    os.dup2(2, 1)
    inbox = _Inbox(binary(0))
    journal = None
    status = 1
    try:
        mirelkast = loaded_module()
        send(outbox, ('ready',))
        setup = inbox.next()
        if setup is not None:
            in_dir, out_dir, options, journal_path = setup
            journal = _Journal(journal_path)
            adjust, codec = adjustments(options), codec_maker(options)
            name = inbox.next()
            while name is not None:
                journal.start(name)
                send(outbox, ('record',) + picture_outcome(mirelkast, in_dir, out_dir, name, adjust,
                                                          inbox.stop_now, journal.add, codec))
                name = inbox.next()
        status = 0
    except EnvironmentError:
        pass  # the parent is gone: nobody to answer
    finally:
        audit_hook.finish()
        if journal is not None:
            journal.close()
        # Ended here, without the interpreter's shutdown: every crop is
        # closed, what is left is flushed, and nothing else runs.
        for stream in (outbox, sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(status)


class ModuleNotLoaded(EnvironmentError):
    """The module is there without the services its import binds."""


def loaded_module():
    """The module, once its import has bound every service `cut` uses.
    Under Python 2 a Ctrl-C in the middle of that import (while OpenCV
    imports numpy) has left the module in place without them: every picture
    would then fail, with an error a resumed run takes for their outcome."""
    import mirelkast
    lacking = [name for name in ('os', 'cv2', 'np', 'ElementTree', 'cut') if not hasattr(mirelkast, name)]
    if lacking:
        raise ModuleNotLoaded('the module mirelkast did not finish its import (it has no {}): run the export '
                              'again'.format(', '.join(lacking)))
    return mirelkast


def run_here(in_dir, out_dir, names, report, stop, options=None):
    """Every picture in this process, in listing order (one job, or one
    picture), until the export stops."""
    mirelkast = loaded_module()
    adjust, codec = adjustments(options), codec_maker(options)
    try:
        for position, name in enumerate(names):
            if stop.requested():
                return
            report.add(position, *picture_outcome(mirelkast, in_dir, out_dir, name, adjust, stop.at_once,
                                                      codec_maker=codec))
    finally:
        audit_hook.finish()


class WorkerFailedToStart(EnvironmentError):
    """No worker could be started, or workers keep dying before they start."""


def start_ignoring_stops(command, **options):
    """A worker that the terminal's Ctrl-C never reaches, not even while its
    interpreter starts (where it would end it with a fatal error). On POSIX
    it starts with SIGINT and SIGTERM ignored, which the interpreter then
    leaves as they are; on Windows in a process group of its own, which
    the console's Ctrl-C passes over.

    A child must hold no descriptor of the program's but its own pipes: one
    holding another worker's input would keep that worker from seeing its
    input end when the program is gone. Python 3 passes none on (its
    descriptors are not inheritable, and close_fds lists the open ones);
    Python 2 passes every one on and closes them one number at a time, up to
    the descriptor limit (20,000 calls in every spawn where the limit is
    that), so there every open descriptor is marked close-on-exec instead,
    from the system's list of them where there is one."""
    if os.name == 'nt':
        return subprocess.Popen(command, creationflags=subprocess.CREATE_NEW_PROCESS_GROUP, **options)
    options.setdefault('close_fds', not _closed_on_exec())
    numbers = [signal.SIGINT, signal.SIGTERM]
    saved = [signal.signal(number, signal.SIG_IGN) for number in numbers]
    try:
        return subprocess.Popen(command, **options)
    finally:
        for number, handler in zip(numbers, saved):
            signal.signal(number, handler)


# Set to "spawn" in the environment, the program starts every worker as a
# program of its own even where it could fork one, as it does on Windows
# (a start-up hook of the interpreter's, such as a sitecustomize module,
# then runs in each worker as it starts).
START_VARIABLE = 'MIRELKAST_EXPORT_WORKERS'


# The program's own built-in module: a process that has it is the program,
# whose fork is a worker like those it spawns (a host process that runs a
# pool of its own spawns them).
_PROGRAM_MODULE = '_mirelkast_codec'


def can_fork():
    """Whether workers can be forked from this process: on Linux under
    Python 3, unless the environment asks for spawned ones, once the module
    is loaded here (its import, numpy's and OpenCV's, is then made once for
    every worker, where each spawned worker makes it anew: most of a
    worker's start), and only while this process runs one thread (a fork
    copies no other thread, and one that held a lock would leave it held)."""
    if not compat.PY3 or not sys.platform.startswith('linux') or not hasattr(os, 'fork') or \
            os.environ.get(START_VARIABLE) == 'spawn' or _PROGRAM_MODULE not in sys.builtin_module_names:
        return False
    loaded_module()
    try:
        return len(os.listdir('/proc/self/task')) == 1
    except OSError:
        return False


class _Forked(object):
    """A worker forked from the program, with the module already loaded: a
    child of the program with pipes on its standard input and output, read
    and written as a spawned worker's are (the part of subprocess.Popen the
    pool uses). The child holds no other descriptor of the program's (see
    start_ignoring_stops), keeps every object it was forked with from the
    collector (gc.freeze: none of the program's open files is closed, nor
    flushed, by the child) and ends by os._exit, whatever happens in it."""

    def __init__(self):
        import fcntl
        import gc
        in_read, in_write = os.pipe()
        out_read, out_write = os.pipe()
        for stream in (sys.stdout, sys.stderr):  # nothing of the program's is written twice
            try:
                stream.flush()
            except Exception:
                pass
        numbers = [signal.SIGINT, signal.SIGTERM]
        saved = [signal.signal(number, signal.SIG_IGN) for number in numbers]
        try:
            pid = os.fork()
            if pid == 0:
                try:
                    gc.freeze()
                    ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 3) for fd in (in_read, out_write)]
                    os.dup2(ends[0], 0)
                    os.dup2(ends[1], 1)
                    _close_inherited()
                    worker_main()
                finally:
                    os._exit(1)
        except OSError:
            for fd in (in_read, in_write, out_read, out_write):
                os.close(fd)
            raise
        finally:
            for number, handler in zip(numbers, saved):
                signal.signal(number, handler)
        os.close(in_read)
        os.close(out_write)
        self.pid = pid
        self.returncode = None
        self.stdin = os.fdopen(in_write, 'wb')
        self.stdout = os.fdopen(out_read, 'rb')

    def poll(self):
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pid, status = self.pid, 255 << 8
            if pid == self.pid:
                self.returncode = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        return self.returncode

    def kill(self):
        if self.returncode is None:
            os.kill(self.pid, signal.SIGKILL)


def _close_inherited():
    """In a forked worker: closes every descriptor but the standard ones,
    those the system lists as open (closing every number up to the limit
    takes a call per number where the kernel has no close_range)."""
    try:
        listed = [int(text) for text in os.listdir('/proc/self/fd')]
    except OSError:
        listed = None
    if listed is None:
        os.closerange(3, max(os.sysconf('SC_OPEN_MAX'), 256))
        return
    for fd in listed:
        if fd > 2:
            try:
                os.close(fd)
            except OSError:
                pass  # the listing's own descriptor, closed since


def _closed_on_exec():
    """Under Python 2, marks every open descriptor but the standard ones
    close-on-exec; whether it could (Linux lists them in /proc/self/fd)."""
    if compat.PY3:
        return False  # close_fds is as quick there
    import fcntl
    try:
        listed = os.listdir('/proc/self/fd')
    except OSError:
        return False
    for text in listed:
        fd = int(text)
        if fd <= 2:
            continue
        try:
            flags = fcntl.fcntl(fd, fcntl.F_GETFD)
            if not flags & fcntl.FD_CLOEXEC:
                fcntl.fcntl(fd, fcntl.F_SETFD, flags | fcntl.FD_CLOEXEC)
        except (IOError, OSError):
            pass  # the listing's own descriptor, closed since
    return True


def _short(text):
    """A worker's end as _death_text says it, without its subject:
    'killed by signal 9 (SIGKILL)'."""
    return text.replace('the worker process was ', '').replace('the worker process ', '')


def _death_text(status):
    if status < 0:
        number = -status
        names = dict((getattr(signal, n), n) for n in dir(signal)
                     if n.startswith('SIG') and not n.startswith('SIG_'))
        return 'the worker process was killed by signal {} ({})'.format(number, names.get(number, '?'))
    return 'the worker process exited with status {}'.format(status)


class _Worker(object):
    """One worker process, handed its setup as it starts. Only the parent's
    main thread reads, sends to, waits for or kills it, so no signal can
    reach a process id that was already reaped."""

    def __init__(self, program, setup, journal, forked=False):
        self.journal = journal  # the path of its journal of writes
        self.held = collections.deque()  # positions sent and not yet answered, in order
        self.ready = False      # it said it started
        self.busy_since = None  # when its first held picture became the one it is on
        self.feeding = True     # its input is open and takes pictures
        self.data = b''         # its output read, not yet a whole message
        self.process = _Forked() if forked else start_ignoring_stops(
            [program, WORKER_FLAG], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=-1)
        self.fd = self.process.stdout.fileno()
        self.send(setup + (journal,))

    def messages(self, chunk):
        """The whole messages of its output, with `chunk` read now."""
        messages, self.data = take_messages(self.data + chunk)
        return messages

    def send(self, message):
        if not self.feeding:
            return False
        try:
            send(self.process.stdin, message)
            return True
        except EnvironmentError:
            self.feeding = False  # it ended: the end of its output follows
            return False

    def finish(self):
        """No more pictures: it ends after the one it is on."""
        if self.send(None):
            self.feeding = False

    def cut_off(self):
        """Its input closed: it ends before its next write."""
        self.feeding = False
        try:
            self.process.stdin.close()
        except EnvironmentError:
            pass

    def kill(self):
        if self.process.returncode is None:
            try:
                self.process.kill()
            except OSError:
                pass

    def release(self):
        """Once reaped: the pipes are closed."""
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except EnvironmentError:
                pass

    def writes_of(self, name):
        """What its journal holds of picture `name`; once it has ended."""
        return journal_writes(self.journal, name)

    def discard_journal(self):
        """A worker that ends removes its journal; a killed one leaves it."""
        remove_file(self.journal)


def _load(worker):
    """What decides which worker takes the next picture: the fewest held,
    then the one on its picture longest."""
    return (len(worker.held), worker.busy_since) if worker.held else (0, -1)


class _Outputs(object):
    """The workers' outputs, waited on together: poll where the system has
    it (no limit on descriptor numbers), else select."""

    def __init__(self):
        self.workers = {}  # fd: worker
        self.poll = select.poll() if hasattr(select, 'poll') else None

    def add(self, worker):
        self.workers[worker.fd] = worker
        if self.poll is not None:
            self.poll.register(worker.fd, select.POLLIN)

    def remove(self, worker):
        if self.workers.pop(worker.fd, None) is not None and self.poll is not None:
            self.poll.unregister(worker.fd)

    def wait(self, timeout):
        """(worker, what was read) of each output that had something or
        ended (b'') within `timeout` seconds."""
        try:
            if self.poll is not None:
                ready = [fd for fd, _ in self.poll.poll(int(timeout * 1000))]
            else:
                ready = select.select(list(self.workers), [], [], timeout)[0]
        except (select.error, EnvironmentError) as error:
            if error.args[0] != errno.EINTR:  # a signal (Python 2): the caller looks at the stop
                raise
            return []
        return [(self.workers[fd], _read_some(fd)) for fd in ready if fd in self.workers]

    def close(self):
        pass


class _ThreadedOutputs(object):
    """The same where a pipe cannot be waited on with others (Windows): a
    thread per worker reads its output into one queue; each thread ends
    with its output, and is joined when its worker is taken off."""

    def __init__(self):
        try:
            import queue
        except ImportError:  # Python 2
            import Queue as queue
        self.queue_module = queue
        self.chunks = queue.Queue()
        self.threads = {}

    def add(self, worker):
        import threading

        def read():
            while True:
                try:
                    chunk = _read_some(worker.fd)
                except EnvironmentError:
                    chunk = b''
                self.chunks.put((worker, chunk))
                if not chunk:
                    return
        thread = self.threads[worker] = threading.Thread(target=read)
        thread.daemon = True
        thread.start()

    def remove(self, worker):
        thread = self.threads.pop(worker, None)
        if thread is not None:
            thread.join()

    def wait(self, timeout):
        found = []
        try:
            found.append(self.chunks.get(timeout=timeout))
            while True:
                found.append(self.chunks.get_nowait())
        except self.queue_module.Empty:
            return found

    def close(self):
        for worker in list(self.threads):
            self.remove(worker)


class Pool(object):
    """The workers of one export. Every worker that ends is reaped here; one
    that ends while holding pictures is reported as the failure of the one it
    was working on, and a new worker takes its place while pictures are left.

    `report` takes each picture as report.add(position, record, manifest
    lines, record entry), and, where it has them, worker_crashed(text) for a
    worker that died after its last picture and start_failed(text) when the
    pool goes on with fewer workers. `costs`, when given, is what each
    picture costs its worker, in any unit: the pictures are then handed out
    largest first (equals in listing order), so that the last ones are the
    smallest and the workers end close together, none left with a large
    one while the others are done (the lines are printed in listing order
    all the same)."""

    def __init__(self, program, in_dir, out_dir, names, report, stop, options=None, costs=None):
        self.program, self.names, self.report, self.stop = program, names, report, stop
        self.setup = (in_dir, out_dir, options)
        self.journals = itertools.count(1)
        self.outputs = _ThreadedOutputs() if os.name == 'nt' else _Outputs()
        # Positions not yet sent.
        self.left = collections.deque(range(len(names)) if costs is None else
                                      sorted(range(len(names)), key=lambda p: -costs[p]))
        self.running = set()   # not yet reaped
        self.closed = set()    # output ended, not yet reaped
        self.ticks = itertools.count()
        self.spawning = True   # the first workers are still being started
        self.unstarted = 0     # of those, how many are yet to be
        self.stopping = self.cutting_off = self.killing = False
        self.failure = None
        self.failed_starts = 0  # in a row, with no worker started in between
        self.start_tries = START_TRIES
        self.forking = False

    def _journal_path(self):
        out_dir = self.setup[1]
        name = JOURNAL_NAME.format(os.getpid(), next(self.journals))
        return os.path.join(out_dir, name.encode('ascii') if isinstance(out_dir, bytes) else name)

    def _start(self):
        """A new worker, with its setup and its first picture on their way
        before it has started. A worker takes this environment,
        OPENBLAS_NUM_THREADS=1 included (see main)."""
        try:
            worker = _Worker(self.program, self.setup, self._journal_path(), self.forking)
        except OSError as error:  # the system would not start it
            text = 'the system would not start a worker process: {}'.format(error)
            if not self.running:
                raise WorkerFailedToStart(text)
            return self._start_failed(text)
        self.running.add(worker)
        self.outputs.add(worker)
        if self.stopping:
            worker.finish()
        elif self.left:
            # Its first picture is its own, whichever worker is idle
            # beside it (a fork that finished its first may be).
            self._give(worker)
        self._dispatch()

    def run(self, count):
        self.start_tries = max(START_TRIES, count)
        self.forking = can_fork()
        try:
            self.unstarted = count
            while self.unstarted and not self.stopping:
                self.unstarted -= 1
                self._start()
                # What the workers started so far answered, without waiting:
                # a forked one may finish its first picture before the
                # last is started, and takes its next one now.
                self._step(0)
            self.spawning, self.unstarted = False, 0
            self._dispatch()
            while self.running:
                # A worker whose output ended is about to exit: it is
                # looked for again soon (at the end, every worker is).
                self._step(0.001 if self.closed else 0.05)
        finally:
            if self.running:  # an error of the parent's own: end them all
                self._cut_off()
                self._wait_for_all()
            self.outputs.close()
        if self.failure is not None:
            raise self.failure

    def _step(self, timeout):
        """Follows the stop, takes in what the workers answered within
        `timeout` seconds, reaps those that ended, sends pictures."""
        self._follow_stop()
        for worker, chunk in self.outputs.wait(timeout):
            self._read(worker, chunk)
        for worker, status in self._reap():
            self._ended(worker, status)
        self._dispatch()

    def _follow_stop(self):
        """Stops the workers as far as the export's stop asks."""
        if (self.stop.requested() or self.failure is not None) and not self.stopping:
            self.stopping = True
            self.left.clear()
            for worker in self.running:
                worker.finish()
        if self.stop.at_once() and not self.cutting_off:
            self._cut_off()
        if self.stop.by_force() and not self.killing:
            self.killing = True
            for worker in self.running:
                worker.kill()

    def _cut_off(self):
        self.cutting_off = True
        for worker in self.running:
            worker.cut_off()

    def _wait_for_all(self):
        while self.running:
            for worker, chunk in self.outputs.wait(0.05):
                if not chunk:
                    self._closed(worker)
            for worker, _ in self._reap():
                worker.discard_journal()

    def _dispatch(self):
        """Sends pictures, each to the worker holding the fewest (a worker
        still starting included), of those the one on its picture longest:
        a second one only once every worker has been started and has one,
        and up to QUEUED_PER_WORKER waiting in each while at least that
        many pictures per worker are left. While the first workers start,
        one that finished its picture takes another only beyond one left
        for each worker not started yet."""
        feeding = [w for w in self.running if w.feeding] if self.left and not self.stopping else []
        while self.left and feeding:
            if self.spawning and len(self.left) <= self.unstarted:
                break
            worker = min(feeding, key=_load)
            # Fewer queued as the end comes near, so that the last pictures
            # go to the workers that run out first.
            depth = min(QUEUED_PER_WORKER, len(self.left) // len(feeding))
            if worker.held and (self.spawning or len(worker.held) > depth):
                break
            if not self._give(worker):
                feeding.remove(worker)
        if not self.left and not self.spawning:
            for worker in self.running:
                if worker.feeding and not worker.held:
                    worker.finish()

    def _give(self, worker):
        """Sends `worker` the next picture; whether it took it."""
        position = self.left.popleft()
        if not worker.send(self.names[position]):
            self.left.appendleft(position)
            return False
        if not worker.held:
            worker.busy_since = next(self.ticks)
        worker.held.append(position)
        return True

    def _read(self, worker, chunk):
        if not chunk:
            return self._closed(worker)
        try:
            messages = worker.messages(chunk)
        except ERRORS:  # no answer of a worker's: one that cannot be trusted
            worker.kill()
            return self._closed(worker)
        for message in messages:
            if not worker.ready:
                if message != ('ready',):
                    worker.kill()
                    return self._closed(worker)
                worker.ready = True
                self.failed_starts = 0
                continue
            kind, subject = message[0], message[1:]
            if kind != 'record' or not worker.held:
                worker.kill()
                return self._closed(worker)
            position = worker.held.popleft()
            worker.busy_since = next(self.ticks)
            if self.stopping:
                worker.finish()
            else:
                # The worker's next picture first, when it has none waiting:
                # taking the record in takes a while.
                self._dispatch()
            self.report.add(position, *subject)

    def _closed(self, worker):
        worker.feeding = False
        self.outputs.remove(worker)
        self.closed.add(worker)

    def _reap(self):
        ended = []
        for worker in list(self.closed):
            status = worker.process.poll()
            if status is not None:
                self.closed.discard(worker)
                self.running.discard(worker)
                worker.release()
                ended.append((worker, status))
        return ended

    def _ended(self, worker, status):
        if not worker.ready:
            # It died before it took anything: its pictures go back as
            # they were, to the others or to its replacement.
            worker.discard_journal()
            if not self.stopping:
                self.left.extendleft(reversed(worker.held))
                self._start_failed(_death_text(status))
            return
        if worker.held:
            # The first picture held is the one it was working on; the one
            # queued behind it goes back to the others. After a stop, what
            # a worker told to end still held was never started.
            lost = worker.held.popleft()
            if not self.stopping:
                self.left.extendleft(reversed(worker.held))
            if not self.stopping or status != 0:
                self.report.add(lost, failed_record(self.names[lost], _death_text(status), self.setup[1],
                                                    worker.writes_of(self.names[lost])))
        elif status != 0 and not self.killing:
            # Its last record came, then it crashed: no picture is lost,
            # but the crash is said.
            crashed = getattr(self.report, 'worker_crashed', None)
            if crashed is not None:
                crashed(_short(_death_text(status)))
        worker.discard_journal()
        if self.left and not self.stopping:
            self._start()

    def _start_failed(self, text):
        """A worker did not start: another takes its place, until so many in
        a row failed that the system will not run more. Then the others go
        on alone, or, where there are none, the export stops with why."""
        self.failed_starts += 1
        if self.failed_starts < self.start_tries:
            return self._start() if self.left else None
        why = 'workers keep failing to start ({} in a row; the last: {})'.format(
            self.failed_starts, _short(text))
        working = [w for w in self.running if w.feeding and w.ready]
        if working:
            gave_up = getattr(self.report, 'start_failed', None)
            if gave_up is not None and self.failed_starts == self.start_tries:
                gave_up('{}: going on with {}'.format(why, compat.plural(len(working), 'worker')))
        elif not any(w.feeding for w in self.running) and self.failure is None:
            # (While one still starts, its own start decides.)
            self.failure = WorkerFailedToStart(why)
