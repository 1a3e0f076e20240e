"""The worker processes of an export: each is the program itself started
with WORKER_FLAG, fed picture names by the parent's main thread and answering
with each picture's record, which a thread of the parent per worker reads. A
worker that dies fails the picture it was on and is replaced while pictures
are left; the writes it made of that picture are read from its journal.

Stopping: the parent decides. Workers ignore the terminal's Ctrl-C and
SIGTERM; when the export stops, each worker is told to stop after the
picture it is on and the parent waits for its record. When it must stop at
once, the parent closes the workers' input: a worker then stops before its
next write (the one in flight is whole) and reports the picture unfinished.
A worker whose parent is gone finds its input ended the same way."""
import collections
import itertools
import os
import signal
import subprocess
import sys
import threading

try:
    import queue
except ImportError:  # Python 2
    import Queue as queue

from mirelkast_export import WORKER_FLAG, audit_hook
from mirelkast_export.files import remove as remove_file
from mirelkast_export.options import adjustments, codec_maker
from mirelkast_export.picture import JOURNAL_NAME, failed_record, run_picture
from mirelkast_export.wire import ERRORS, binary, frame, frames, from_plain, plain, receive, send

# Pictures sent to a worker beyond the one it is on. They are sent only
# while no worker is idle, so that the first worker ready never takes two
# pictures that two idle workers could share; and a worker finishing one
# finds its next one waiting, without waiting for the program to answer.
QUEUED_PER_WORKER = 1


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


class _Inbox(object):
    """A worker's input, read by a thread of its own: the setup, then
    picture names. None says stop after the current picture; the end of the
    input (the parent closed it, or is gone) says stop at once."""

    def __init__(self, stream):
        self.stream = stream
        self.messages = queue.Queue()
        self.stopping = False  # told to stop after the current picture
        self.gone = False      # the input ended: stop before the next write
        thread = threading.Thread(target=self._read)
        thread.daemon = True
        thread.start()

    def _read(self):
        try:
            while True:
                message = receive(self.stream)
                if message is None:
                    self.stopping = True
                self.messages.put(message)
        except ERRORS:
            self.gone = True
            self.messages.put(None)

    def next(self):
        """The next message; None once told to stop or the input ended."""
        message = self.messages.get()
        return None if self.stopping or self.gone else message

    def stop_now(self):
        return self.gone


def worker_main():
    """Reads (in_dir, out_dir, options), then picture names until told to
    stop, and answers each with the picture's record. Its own standard
    output is kept for the answers: anything else printed goes to standard
    error."""
    import io
    for name in ('SIGINT', 'SIGTERM'):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
    outbox = io.open(binary(os.dup(1)), 'wb')
    os.dup2(2, 1)
    inbox = _Inbox(io.open(binary(0), 'rb', closefd=False))
    journal = None
    status = 1
    try:
        import mirelkast
        send(outbox, ('ready',))
        setup = inbox.next()
        if setup is not None:
            in_dir, out_dir, options, journal_path = setup
            journal = _Journal(journal_path)
            adjust, codec = adjustments(options), codec_maker(options)
            name = inbox.next()
            while name is not None:
                journal.start(name)
                send(outbox, ('record', run_picture(mirelkast, in_dir, out_dir, name, adjust, inbox.stop_now,
                                                    journal.add, codec)))
                name = inbox.next()
        status = 0
    except EnvironmentError:
        pass  # the parent is gone: nobody to answer
    finally:
        audit_hook.finish()
        if journal is not None:
            journal.close()
        # Ended here, without the interpreter's shutdown, which under
        # Python 2 breaks the input thread still blocked in its read. Every
        # crop is closed; what is left is flushed.
        for stream in (outbox, sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(status)


def run_here(in_dir, out_dir, names, report, stop, options=None):
    """Every picture in this process, in listing order (one job, or one
    picture), until the export stops."""
    import mirelkast
    adjust, codec = adjustments(options), codec_maker(options)
    try:
        for position, name in enumerate(names):
            if stop.requested():
                return
            report.add(position, run_picture(mirelkast, in_dir, out_dir, name, adjust, stop.at_once,
                                             codec_maker=codec))
    finally:
        audit_hook.finish()


class WorkerFailedToStart(EnvironmentError):
    """No worker could be started: the system would not run the program."""


class _Worker(object):
    """One worker process and the thread that reads its answers and posts
    them to the parent's event queue: 'ready', each 'record', and 'closed'
    when its output ends. Only the parent's main thread sends to it, waits
    for it, or kills it, so no signal can reach a process id that was
    already reaped."""

    def __init__(self, program, events, journal):
        self.events = events
        self.journal = journal  # the path of its journal of writes
        self.held = collections.deque()  # positions sent and not yet answered, in order
        self.ready = False
        self.busy_since = None  # when its first held picture became the one it is on
        self.feeding = True     # its input is open and takes pictures
        # close_fds: a worker must hold no other worker's pipe, or that one
        # would not see its input end when the parent is gone (Python 2
        # passes them on by default).
        self.process = start_ignoring_stops([program, WORKER_FLAG], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, bufsize=-1,
                                            close_fds=os.name != 'nt')
        self.thread = threading.Thread(target=self._read)
        self.thread.daemon = True
        self.thread.start()

    def _read(self):
        try:
            if receive(self.process.stdout) != ('ready',):
                raise EOFError('unexpected first message')
            self.events.put(('ready', self, None))
            while True:
                kind, subject = receive(self.process.stdout)
                self.events.put((kind, self, subject))
        except ERRORS:
            pass  # the worker ended; the parent finds out how from its status
        self.events.put(('closed', self, None))

    def send(self, message):
        if not self.feeding:
            return False
        try:
            send(self.process.stdin, message)
            return True
        except EnvironmentError:
            self.feeding = False  # it ended: its 'closed' follows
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
        """Once reaped: the pipes are closed, the thread is done."""
        self.thread.join()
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


def start_ignoring_stops(command, **options):
    """A worker that the terminal's Ctrl-C never reaches, not even while its
    interpreter starts (where it would end it with a fatal error). On POSIX
    it starts with SIGINT and SIGTERM ignored, which the interpreter then
    leaves as they are; on Windows in a process group of its own, which
    the console's Ctrl-C passes over."""
    if os.name == 'nt':
        return subprocess.Popen(command, creationflags=subprocess.CREATE_NEW_PROCESS_GROUP, **options)
    numbers = [signal.SIGINT, signal.SIGTERM]
    saved = [signal.signal(number, signal.SIG_IGN) for number in numbers]
    try:
        return subprocess.Popen(command, **options)
    finally:
        for number, handler in zip(numbers, saved):
            signal.signal(number, handler)


def _death_text(status):
    if status < 0:
        number = -status
        names = dict((getattr(signal, n), n) for n in dir(signal)
                     if n.startswith('SIG') and not n.startswith('SIG_'))
        return 'the worker process was killed by signal {} ({})'.format(number, names.get(number, '?'))
    return 'the worker process exited with status {}'.format(status)


class Pool(object):
    """The workers of one export. Every worker that ends is reaped here; one
    that ends while holding pictures is reported as the failure of the one it
    was working on, and a new worker takes its place while pictures are left."""

    def __init__(self, program, in_dir, out_dir, names, report, stop, options=None):
        self.program, self.names, self.report, self.stop = program, names, report, stop
        self.setup = (in_dir, out_dir, options)
        self.journals = itertools.count(1)
        self.events = queue.Queue()
        self.left = collections.deque(range(len(names)))  # positions not yet sent
        self.running = set()   # not yet reaped
        self.closed = set()    # output ended, not yet reaped
        self.ticks = itertools.count()
        self.stopping = self.cutting_off = self.killing = False
        self.failure = None

    def _journal_path(self):
        out_dir = self.setup[1]
        name = JOURNAL_NAME.format(os.getpid(), next(self.journals))
        return os.path.join(out_dir, name.encode('ascii') if isinstance(out_dir, bytes) else name)

    def _start(self):
        # A worker takes this environment, OPENBLAS_NUM_THREADS=1 included (see main).
        self.running.add(_Worker(self.program, self.events, self._journal_path()))

    def run(self, count):
        try:
            for _ in range(count):
                self._start()
            while self.running:
                self._follow_stop()
                self._next_event(0.01 if self.closed else 0.05)
                for worker, status in self._reap():
                    self._ended(worker, status)
                self._dispatch()
        finally:
            if self.running:  # an error of the parent's own: end them all
                self._cut_off()
                self._wait_for_all()
        if self.failure is not None:
            raise self.failure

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
            self._next_event(0.05)
            for worker, _ in self._reap():
                worker.discard_journal()

    def _dispatch(self):
        """Sends pictures: to each idle worker, then, once every worker is
        started and busy, more to the workers that have been on their
        picture longest, up to QUEUED_PER_WORKER waiting in each."""
        while self.left and not self.stopping:
            feeding = [w for w in self.running if w.ready and w.feeding]
            idle = [w for w in feeding if not w.held]
            starting = any(not w.ready for w in self.running)
            taking = [w for w in feeding if len(w.held) <= QUEUED_PER_WORKER]
            if idle:
                worker = idle[0]
            elif taking and not starting:
                worker = min(taking, key=lambda w: w.busy_since)
            else:
                return
            position = self.left.popleft()
            if not worker.send(self.names[position]):
                self.left.appendleft(position)
                continue
            if not worker.held:
                worker.busy_since = next(self.ticks)
            worker.held.append(position)
        if not self.left:
            for worker in self.running:
                if worker.ready and not worker.held:
                    worker.finish()

    def _next_event(self, timeout):
        try:
            kind, worker, subject = self.events.get(timeout=timeout)
        except queue.Empty:
            return
        if kind == 'ready':
            worker.ready = True
            if not worker.send(self.setup + (worker.journal,)) or self.stopping:
                worker.finish()
        elif kind == 'record':
            position = worker.held.popleft()
            worker.busy_since = next(self.ticks)
            if self.stopping:
                worker.finish()
            else:
                # The worker's next picture first: taking the record in
                # (its lines, the manifest, the record file) takes a while,
                # and the worker would wait for it.
                self._dispatch()
            self.report.add(position, subject)
        else:
            worker.feeding = False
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
            if self.failure is None and not self.stopping:
                self.failure = WorkerFailedToStart('a worker process did not start: ' +
                                                   _death_text(status).replace('the worker process ', ''))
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
        worker.discard_journal()
        if self.left and not self.stopping:
            self._start()
