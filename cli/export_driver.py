"""mirelkast-export DATASET [OUT] [--jobs N] [--quiet]

The crops of a whole dataset, with every picture going through the module's
own `cut` in a pool of worker processes. The program runs this file in its
embedded interpreter and calls main() with its own path; a worker is the same
program started with WORKER_FLAG, fed pictures over its standard input and
answering over its standard output.

Written for Python 2.7 and 3 alike.
"""
import argparse
import collections
import os
import pickle
import signal
import struct
import subprocess
import sys
import threading
import time
import traceback

try:
    import queue
except ImportError:  # Python 2
    import Queue as queue

PROGRAM = 'mirelkast-export'
WORKER_FLAG = '--worker'

# The progress line of export_bbox, byte for byte: position in the listing
# (from 1), number of entries, the entry padded to 40, boxes.
PROGRESS = '{}/{} {:40} {} bbox'

# Jobs a worker holds at once: the one it works on and the next, so that it
# never waits for the parent between two pictures.
WORKER_DEPTH = 2
# After Ctrl-C, how long workers get to end on their own before they are
# killed. They end at once in practice: the interrupt reaches them between
# two calls, never inside a write, so no crop file is left half written.
STOP_GRACE_SECONDS = 0.5
# The progress bar is redrawn at most once in this time.
BAR_SECONDS = 0.25
# How a worker ends when it was interrupted.
INTERRUPTED_STATUS = 130


# ------------------------------------------------------------ one picture

class _Capture(object):
    """Stands in for sys.stdout during one `cut`: keeps what it prints, in
    the pieces it was written in."""

    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass


class _CountingCodec(object):
    """The codec module as `cut` sees it during one call: everything passes
    through to the module bound before the call; successful writes are
    counted."""

    def __init__(self, codec):
        self._codec = codec
        self.written = 0

    def __getattr__(self, name):
        return getattr(self._codec, name)

    def imwrite(self, *args, **kwargs):
        ok = self._codec.imwrite(*args, **kwargs)
        if ok:
            self.written += 1
        return ok


def error_text():
    """The pending exception as one line: its type and message."""
    kind, value = sys.exc_info()[:2]
    return traceback.format_exception_only(kind, value)[-1].strip()


def run_picture(module, in_dir, out_dir, name):
    """`cut` on one picture, with its console lines captured. Returns
    ('done', result, crops written, lines) or ('failed', error, crops
    written, lines)."""
    capture = _Capture()
    counter = None
    saved_stdout = sys.stdout
    try:
        counter = _CountingCodec(module.cv2)
        module.cv2 = counter
        sys.stdout = capture
        try:
            idx = module.cut(in_dir, name, out_dir)
        finally:
            sys.stdout = saved_stdout
            if module.cv2 is counter:  # unless the call rebound it itself
                module.cv2 = counter._codec
    except Exception:
        return ('failed', error_text(), counter.written if counter else 0, capture.parts)
    return ('done', idx, counter.written, capture.parts)


# ------------------------------------------------------------ messages

_HEADER = struct.Struct('<I')


def send(stream, message):
    data = pickle.dumps(message, 2)
    stream.write(_HEADER.pack(len(data)) + data)
    stream.flush()


def _read_exactly(stream, size):
    chunks = []
    while size:
        chunk = stream.read(size)
        if not chunk:
            raise EOFError('the other end closed the pipe')
        chunks.append(chunk)
        size -= len(chunk)
    return b''.join(chunks)


def receive(stream):
    size, = _HEADER.unpack(_read_exactly(stream, _HEADER.size))
    return pickle.loads(_read_exactly(stream, size))


def _binary(fd):
    if os.name == 'nt':
        import msvcrt
        msvcrt.setmode(fd, os.O_BINARY)
    return fd


# ------------------------------------------------------------ worker

def worker_main():
    """Reads (in_dir, out_dir), then picture names until None, and answers
    each with run_picture's result. Its own standard output is kept for the
    answers: anything else printed goes to standard error."""
    import io
    inbox = io.open(_binary(0), 'rb', closefd=False)
    outbox = io.open(_binary(os.dup(1)), 'wb')
    os.dup2(2, 1)
    try:
        import mirelkast
        send(outbox, ('ready',))
        in_dir, out_dir = receive(inbox)
        name = receive(inbox)
        while name is not None:
            send(outbox, run_picture(mirelkast, in_dir, out_dir, name))
            name = receive(inbox)
        return 0
    except (EOFError, EnvironmentError):
        return 1  # the parent is gone: nobody to answer
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent may pass on the same Ctrl-C
        return INTERRUPTED_STATUS


# ------------------------------------------------------------ report

class Report(object):
    """Prints each picture's lines in listing order as results come in,
    keeps the counts, and draws the progress bar."""

    def __init__(self, pictures, num, quiet, started):
        self.pictures = pictures  # (listing index, entry) per picture
        self.num = num
        self.quiet = quiet
        self.started = started
        self.results = {}  # position: result, until its turn comes
        self.next = 0
        self.ready = []     # (position, result) whose turn has come, not yet printed
        self.exported = self.skipped = self.failed = 0
        self.boxes = self.crops = self.refused_or_given_up = 0
        self.bar = None
        self.bar_shares_stdout = False
        self.bar_drawn = 0.0
        self.output_lost = False  # standard output failed: nothing more is written to it

    def start_bar(self):
        if not _is_terminal(sys.stderr):
            return
        from tqdm import tqdm
        tqdm.monitor_interval = 0  # no helper thread: the bar is redrawn as results come in
        self.bar = tqdm(total=len(self.pictures), unit='pic', file=sys.stderr, mininterval=BAR_SECONDS,
                        leave=False, dynamic_ncols=True)
        self.bar_shares_stdout = _is_terminal(sys.stdout)

    def close_bar(self):
        if self.bar is not None:
            bar, self.bar = self.bar, None
            bar.close()

    def add(self, position, result):
        self.results[position] = result
        kind, value, written, _ = result
        self.crops += written
        if kind == 'failed':
            self.failed += 1
        elif value == -1:
            self.skipped += 1
        else:
            self.exported += 1
            if value > 0:
                self.boxes += value
                self.refused_or_given_up += value - written
        if self.bar is not None:
            self.bar.update(1)
        self.print_ready()

    def print_ready(self, all_done=False):
        """Prints the results that are next in listing order; with all_done,
        every result still held, skipping pictures that have none. Lines that
        have to pass the bar on the terminal are gathered and printed with
        one redraw every BAR_SECONDS."""
        while self.next < len(self.pictures) and (self.next in self.results or all_done):
            if self.next in self.results:
                self.ready.append((self.next, self.results.pop(self.next)))
            self.next += 1
        if not self.ready:
            return
        passes_bar = self.bar is not None and (
            self.bar_shares_stdout or any(result[0] == 'failed' for _, result in self.ready))
        if not passes_bar:
            self._print()
        elif time.time() - self.bar_drawn >= BAR_SECONDS:
            self.bar.clear()
            self._print()
            self.bar.refresh()
            self.bar_drawn = time.time()

    def _print(self):
        ready, self.ready = self.ready, []
        out = sys.stdout
        for position, (kind, value, _, parts) in ready:
            i, entry = self.pictures[position]
            if not self.quiet and not self.output_lost:
                try:
                    for part in parts:
                        out.write(part)
                    if kind == 'done' and value > 0:
                        out.write(PROGRESS.format(i + 1, self.num, entry, value) + '\n')
                    if kind == 'failed':
                        out.flush()  # keeps the order where both streams meet
                except EnvironmentError:
                    self.output_lost = True
                    raise
            if kind == 'failed':
                sys.stderr.write('{}/{} {} failed: {}\n'.format(i + 1, self.num, entry, value))

    def summary(self, interrupted=False):
        elapsed = time.time() - self.started
        done = self.exported + self.skipped + self.failed
        left = len(self.pictures) - done
        line = '{}: {}{} pictures listed: {} exported, {} skipped, {} failed{}; ' \
               '{} boxes: {} crops written, {} refused or given up; {:.2f} s, {:.1f} pictures/s'.format(
                   PROGRAM, 'interrupted: ' if interrupted else '', len(self.pictures),
                   self.exported, self.skipped, self.failed,
                   ', {} not done'.format(left) if left else '',
                   self.boxes, self.crops, self.refused_or_given_up,
                   elapsed, done / elapsed if elapsed > 0 else 0.0)
        sys.stderr.write(line + '\n')


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


# ------------------------------------------------------------ in one process

def run_here(in_dir, out_dir, names, report):
    import mirelkast
    for position, name in enumerate(names):
        report.add(position, run_picture(mirelkast, in_dir, out_dir, name))


# ------------------------------------------------------------ pool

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
                result = receive(process.stdout)
                self.events.put(('result', self.held.popleft(), result))
                self._refill()
            send(process.stdin, None)
            receive(process.stdout)  # nothing comes: returns at the worker's end
        except (EOFError, EnvironmentError, ValueError, struct.error, pickle.UnpicklingError):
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


class _Pool(object):
    """The workers of one export. Every worker that ends is reaped here; one
    that ends while holding pictures is reported as the failure of the one it
    was working on, and a new worker takes its place while pictures are left."""

    def __init__(self, program, in_dir, out_dir, names, report):
        self.program, self.names, self.report = program, names, report
        self.setup = (in_dir, out_dir)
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
            kind, subject, result = self.events.get(timeout=timeout)
        except queue.Empty:
            return
        if kind == 'result':
            self.report.add(subject, result)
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
            self.report.add(lost, ('failed', _death_text(status), 0, []))
        if self.jobs.any_left():
            self._start()

    def _stop(self):
        """Ends every worker still running, within STOP_GRACE_SECONDS and then
        by force, and reports the results they sent before they ended."""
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
                kind, subject, result = self.events.get_nowait()
            except queue.Empty:
                break
            if kind == 'result':
                self.report.add(subject, result)


# ------------------------------------------------------------ main

def _jobs_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError('must be a whole number of at least 1: %r' % text)
    return value


def _cores():
    try:
        return os.cpu_count() or 1
    except AttributeError:  # Python 2
        import multiprocessing
        return multiprocessing.cpu_count()


def parse_arguments(argv):
    cores = _cores()
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description='Writes one JPEG crop (quality 100) per annotated box of a Pascal VOC dataset '
                    '(DATASET/JPEGImages/*.jpg beside DATASET/Annotations/*.xml) into '
                    'OUT/<label>/<name>_<box>_<label>.jpg, with several worker processes. Crops and '
                    'standard output are those of mirelkast.export_bbox, but a picture that fails '
                    'is reported and the export goes on.',
        epilog='Exit status: 0 when every picture was exported or skipped, 1 when a picture failed '
               'or output was lost, 130 when interrupted.')
    parser.add_argument('dataset', metavar='DATASET', help='the dataset root')
    parser.add_argument('out', metavar='OUT', nargs='?', help='the output root (default: DATASET/bbox)')
    parser.add_argument('--jobs', '-j', metavar='N', type=_jobs_count, default=cores,
                        help='worker processes (default: the number of cores, %d here); '
                             '1 exports in this process' % cores)
    parser.add_argument('--quiet', '-q', action='store_true',
                        help='leave out the per-picture lines on standard output')
    parser.add_argument('--version', action='version', version='%(prog)s ' + __version__)
    return parser.parse_args(argv)


def _make_dirs(path):
    """os.makedirs, accepting a directory that another process made between
    the caller's existence test and this call, as the module does."""
    try:
        os.makedirs(path)
    except OSError:
        if not os.path.isdir(path):
            raise


def _interrupt_once(number, frame):
    # Later Ctrl-Cs must not cut short the stopping of the workers or the summary.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt()


def main(program):
    started = time.time()
    argv = sys.argv[1:]
    if argv == [WORKER_FLAG] and not _is_terminal(sys.stdin):  # typed by hand, it is no worker
        return worker_main()
    args = parse_arguments(argv)
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupt_once)
    in_dir = args.dataset
    out_dir = args.out if args.out is not None else os.path.join(in_dir, 'bbox')
    try:
        # The rules of export_bbox: the output root first, then the listing.
        if not os.path.exists(out_dir):
            _make_dirs(out_dir)
        listing = os.listdir(os.path.join(in_dir, 'JPEGImages'))
    except EnvironmentError:
        sys.stderr.write('{}: {}\n'.format(PROGRAM, error_text()))
        return 1
    pictures, names = [], []
    for i, entry in enumerate(listing):
        name, ext = os.path.splitext(entry)
        if ext == '.jpg':
            pictures.append((i, entry))
            names.append(name)
    report = Report(pictures, len(listing), args.quiet, started)
    interrupted, error = False, None
    try:
        report.start_bar()
        workers = min(args.jobs, len(names))
        if workers > 1:
            _Pool(program, in_dir, out_dir, names, report).run(workers)
        else:
            run_here(in_dir, out_dir, names, report)
    except (KeyboardInterrupt, Interrupted):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = True
    except (WorkerFailedToStart, EnvironmentError):
        # Lost output (a full disk, a closed pipe) or no workers: stop here.
        error = error_text()
    report.close_bar()
    if not report.output_lost:
        try:
            report.print_ready(all_done=True)
            sys.stdout.flush()  # lost output is reported here, before the summary
        except EnvironmentError:
            error = error or error_text()
    report.summary(interrupted)
    if error:
        sys.stderr.write('{}: {}\n'.format(PROGRAM, error))
    if interrupted:
        return INTERRUPTED_STATUS
    return 1 if error or report.failed else 0
