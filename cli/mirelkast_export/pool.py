"""The worker processes of an export: each is the program itself started
with WORKER_FLAG, fed picture names by a thread of the parent and answering
with each picture's record. A worker that dies fails the picture it was on
and is replaced while pictures are left."""
import collections
import os
import signal
import subprocess
import threading
import time

try:
    import queue
except ImportError:  # Python 2
    import Queue as queue

from mirelkast_export import INTERRUPTED_STATUS, WORKER_FLAG
from mirelkast_export.options import adjustments
from mirelkast_export.picture import failed_record, run_picture
from mirelkast_export.wire import ERRORS, binary, receive, send

# Jobs a worker holds at once: the one it works on and the next, so that it
# never waits for the parent between two pictures.
WORKER_DEPTH = 2
# After Ctrl-C, how long workers get to end on their own before they are
# killed. They end at once in practice: the interrupt reaches them between
# two calls, never inside a write, so no crop file is left half written.
STOP_GRACE_SECONDS = 0.5


def worker_main():
    """Reads (in_dir, out_dir, options), then picture names until None, and answers
    each with the picture's record. Its own standard output is kept for the
    answers: anything else printed goes to standard error."""
    import io
    inbox = io.open(binary(0), 'rb', closefd=False)
    outbox = io.open(binary(os.dup(1)), 'wb')
    os.dup2(2, 1)
    try:
        import mirelkast
        send(outbox, ('ready',))
        in_dir, out_dir, options = receive(inbox)
        adjust = adjustments(options)
        name = receive(inbox)
        while name is not None:
            send(outbox, run_picture(mirelkast, in_dir, out_dir, name, adjust))
            name = receive(inbox)
        return 0
    except (EOFError, EnvironmentError):
        return 1  # the parent is gone: nobody to answer
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent may pass on the same Ctrl-C
        return INTERRUPTED_STATUS


def run_here(in_dir, out_dir, names, report, options=None):
    """Every picture in this process, in listing order (one job, or one picture)."""
    import mirelkast
    adjust = adjustments(options)
    for position, name in enumerate(names):
        report.add(position, run_picture(mirelkast, in_dir, out_dir, name, adjust))


class Interrupted(Exception):
    """A worker was interrupted (Ctrl-C reaches every process of the
    terminal's group): the whole export stops as if the parent had been."""


class WorkerFailedToStart(Exception):
    pass


class _Jobs(object):
    """Positions still to hand out, shared by the feeder threads."""

    def __init__(self, count):
        self._lock = threading.Lock()
        self._left = collections.deque(range(count))
        self._closed = False

    def take(self):
        with self._lock:
            if self._closed or not self._left:
                return None
            return self._left.popleft()

    def give_back(self, positions):
        with self._lock:
            self._left.extendleft(reversed(positions))

    def close(self):
        with self._lock:
            self._closed = True

    def any_left(self):
        with self._lock:
            return bool(self._left) and not self._closed


class _Worker(object):
    """One worker process and the thread that feeds it. The thread hands it
    pictures from the shared jobs, posts every answer to the parent's event
    queue, and posts 'closed' when the worker's pipe ends. Only the parent's
    main thread waits for, signals or kills the process, so no signal can
    reach a process id that was already reaped."""

    def __init__(self, program, environment, setup, names, jobs, events):
        self.names, self.jobs, self.events, self.setup = names, jobs, events, setup
        self.held = collections.deque()  # positions sent and not yet answered, in order
        self.ready = False
        self.process = subprocess.Popen([program, WORKER_FLAG], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=-1, env=environment)
        self.thread = threading.Thread(target=self._feed)
        self.thread.daemon = True
        self.thread.start()

    def _feed(self):
        process = self.process
        try:
            if receive(process.stdout) != ('ready',):
                raise EOFError('unexpected first message')
            self.ready = True
            send(process.stdin, self.setup)
            self._refill()
            while self.held:
                record = receive(process.stdout)
                self.events.put(('record', self.held.popleft(), record))
                self._refill()
            send(process.stdin, None)
            receive(process.stdout)  # nothing comes: returns at the worker's end
        except ERRORS:
            pass  # the worker ended; the parent finds out how from its status
        self.events.put(('closed', self, None))

    def _refill(self):
        while len(self.held) < WORKER_DEPTH:
            position = self.jobs.take()
            if position is None:
                return
            self.held.append(position)
            send(self.process.stdin, self.names[position])

    def signal(self, number):
        if self.process.returncode is None:
            try:
                self.process.send_signal(number)
            except OSError:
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


def _death_text(status):
    if status < 0:
        number = -status
        names = dict((getattr(signal, n), n) for n in dir(signal)
                     if n.startswith('SIG') and not n.startswith('SIG_'))
        return 'the worker process was killed by signal {} ({})'.format(number, names.get(number, '?'))
    return 'the worker process exited with status {}'.format(status)


# Windows' status of a process that the console's Ctrl-C ended before its
# interpreter could turn it into KeyboardInterrupt (STATUS_CONTROL_C_EXIT).
_WINDOWS_CTRL_C_STATUS = 0xC000013A


def _interrupted_status(status):
    if os.name == 'nt':
        return status in (INTERRUPTED_STATUS, _WINDOWS_CTRL_C_STATUS)
    return status in (INTERRUPTED_STATUS, -signal.SIGINT)


class Pool(object):
    """The workers of one export. Every worker that ends is reaped here; one
    that ends while holding pictures is reported as the failure of the one it
    was working on, and a new worker takes its place while pictures are left."""

    def __init__(self, program, in_dir, out_dir, names, report, options=None):
        self.program, self.names, self.report = program, names, report
        self.setup = (in_dir, out_dir, options)
        self.events = queue.Queue()
        self.jobs = _Jobs(len(names))
        self.running = set()   # not yet reaped
        self.closed = set()    # pipe ended, not yet reaped
        self.environment = dict(os.environ)
        # A worker only slices arrays. Left to itself, numpy's BLAS starts a
        # thread per core at import, and they spin for seconds (about a core's
        # worth of CPU per worker), competing with the other workers.
        self.environment.setdefault('OPENBLAS_NUM_THREADS', '1')

    def _start(self):
        self.running.add(_Worker(self.program, self.environment, self.setup, self.names, self.jobs,
                                 self.events))

    def run(self, count):
        try:
            for _ in range(count):
                self._start()
            while self.running:
                self._next_event(0.01 if self.closed else 0.05)
                for worker, status in self._reap():
                    self._ended(worker, status)
        finally:
            self.jobs.close()
            self._stop()

    def _next_event(self, timeout):
        try:
            kind, subject, record = self.events.get(timeout=timeout)
        except queue.Empty:
            return
        if kind == 'record':
            self.report.add(subject, record)
        else:
            self.closed.add(subject)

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
        if _interrupted_status(status):
            raise Interrupted()
        if not worker.ready:
            raise WorkerFailedToStart('a worker process did not start: ' +
                                      _death_text(status).replace('the worker process ', ''))
        if worker.held:
            # The first picture held is the one it was working on; the ones
            # queued behind it go back to the others.
            lost = worker.held.popleft()
            self.jobs.give_back(list(worker.held))
            self.report.add(lost, failed_record(self.names[lost], _death_text(status)))
        if self.jobs.any_left():
            self._start()

    def _stop(self):
        """Ends every worker still running, within STOP_GRACE_SECONDS and then
        by force, and reports the records they sent before they ended."""
        if self.running and os.name != 'nt':  # on Windows the console's Ctrl-C reaches them itself
            for worker in self.running:
                worker.signal(signal.SIGINT)
        for last_resort in (False, True):
            if last_resort:
                for worker in self.running:
                    worker.kill()
            deadline = time.time() + STOP_GRACE_SECONDS
            while self.running and time.time() < deadline:
                for worker in list(self.running):
                    if worker.process.poll() is not None:
                        self.running.discard(worker)
                        self.closed.discard(worker)
                if self.running:
                    time.sleep(0.005)
        while True:
            try:
                kind, subject, record = self.events.get_nowait()
            except queue.Empty:
                break
            if kind == 'record':
                self.report.add(subject, record)

