"""The workers of the dataset check: this process forked, each fed chunks of
pictures over a pipe of its own, answering with their plans.

Written for Python 2.7 and 3 alike.
"""
import signal
import traceback

from mirelkast_export.check_codec import Codec
from mirelkast_export.check_findings import LOSES, NOT_LOADED, PicturePlan
from mirelkast_export.check_picture import PictureCheck


class Pool(object):
    """Forked workers, fed chunks of pictures over a pipe each. The parent
    runs no thread, so a worker can be forked anew at any time; a worker
    whose parent is gone sees its pipe end and ends."""

    def __init__(self, in_dir, decode, name_max, chosen):
        self.in_dir, self.decode, self.name_max, self.chosen = in_dir, decode, name_max, chosen
        self.workers = []  # (process, tasks writer, results reader, positions held)
        self.parent_ends = []

    def run(self, work, jobs):
        import multiprocessing
        import select
        self.multiprocessing = multiprocessing
        results = [None] * len(work)
        self.left = list(range(len(work)))
        self.work = work
        chunk = max(1, min(32, len(work) // (jobs * 8)))
        try:
            for _ in range(min(jobs, (len(work) + chunk - 1) // chunk)):
                self._start()
            for worker in self.workers:
                self._feed(worker, chunk)
            for worker in list(self.workers):
                self._feed(worker, chunk)
                self._close(worker)
            while self.workers:
                readers = dict((worker[2].fileno(), worker) for worker in self.workers)
                try:
                    ready, _, _ = select.select(list(readers), [], [], 1.0)
                except (select.error, EnvironmentError) as error:  # select.error: Python 2's
                    if _interrupted(error):
                        continue  # a signal: its handler has raised, or the check goes on
                    raise
                for fd in ready:
                    worker = readers[fd]
                    try:
                        position, plan = worker[2].recv()
                    except (EOFError, EnvironmentError) as error:
                        if _interrupted(error):  # Python 2 gives up a read a signal interrupts
                            continue
                        self._lost(worker, results)
                        continue
                    if isinstance(plan, CheckFault):
                        raise RuntimeError('checking %s failed in a worker process:\n%s'
                                           % (self.work[position][0], plan.text))
                    results[position] = plan
                    worker[3].remove(position)
                    if len(worker[3]) <= chunk:
                        self._feed(worker, chunk)
                    self._close(worker)
        finally:
            self._end_all()
        return results

    def _start(self):
        tasks_reader, tasks_writer = self.multiprocessing.Pipe(duplex=False)
        results_reader, results_writer = self.multiprocessing.Pipe(duplex=False)
        closing = self.parent_ends + [tasks_writer, results_reader]
        process = self.multiprocessing.Process(target=_worker, args=(
            tasks_reader, results_writer, closing, self.in_dir, self.decode, self.name_max, self.chosen))
        process.daemon = True
        process.start()
        tasks_reader.close()
        results_writer.close()
        self.parent_ends += [tasks_writer, results_reader]
        self.workers.append((process, tasks_writer, results_reader, []))

    def _feed(self, worker, chunk):
        if not self.left:
            return
        positions, self.left = self.left[:chunk], self.left[chunk:]
        worker[3].extend(positions)
        self._send(worker, [(position,) + self.work[position] for position in positions])

    @staticmethod
    def _send(worker, message):
        try:
            worker[1].send(message)
        except EnvironmentError:
            pass  # the worker is gone: its answer pipe ends next, and _lost gives back what it held

    def _lost(self, worker, results):
        """A worker ended while it held pictures: the first it held is the one
        it was checking, and it takes the blame; the others go back."""
        process, _, _, held = worker
        _end(process)
        self._forget(worker)
        if held:
            position = held[0]
            entry, name = self.work[position]
            plan = PicturePlan(entry, name)
            plan.status = NOT_LOADED
            plan.add('picture-undecodable', None, 'checking it ended the worker process (exit status %s): the '
                     'codec fails on it' % process.exitcode, LOSES)
            results[position] = plan
            self.left = held[1:] + self.left
        if self.left:
            self._start()
            self._feed(self.workers[-1], 1)

    def _close(self, worker):
        """Ends a worker that holds nothing when nothing is left."""
        if not worker[3] and not self.left:
            self._send(worker, None)
            _end(worker[0])
            self._forget(worker)

    def _forget(self, worker):
        self.workers.remove(worker)
        for end in worker[1:3]:
            end.close()
            self.parent_ends.remove(end)

    def _end_all(self):
        for process, writer, reader, _ in list(self.workers):
            if process.is_alive():
                process.terminate()
            process.join()
            writer.close()
            reader.close()
        self.workers = []


# How long a worker told to end (or whose pipe ended) is given before it is
# ended by force: the check never waits without end for a process.
END_SECONDS = 10


def _end(process):
    process.join(END_SECONDS)
    if process.is_alive():
        process.terminate()
        process.join()


def _interrupted(error):
    import errno
    number = getattr(error, 'errno', None)
    if number is None and getattr(error, 'args', None):
        number = error.args[0]
    return number == errno.EINTR


class CheckFault(object):
    """A worker's answer when checking a picture raised: the traceback."""

    def __init__(self, text):
        self.text = text


def _worker(tasks, results, closing, in_dir, decode, name_max, chosen):
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent ends the workers after Ctrl-C
    if hasattr(signal, 'SIGTERM'):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)  # as the parent ends them
    for end in closing:
        end.close()
    codec = Codec()
    try:
        chunk = tasks.recv()
        while chunk is not None:
            for position, entry, name in chunk:
                try:
                    plan = PictureCheck(in_dir, entry, name, decode, codec, name_max, chosen).run()
                except Exception:  # a fault of the check itself: the parent says so
                    plan = CheckFault(traceback.format_exc())
                results.send((position, plan))
            chunk = tasks.recv()
    except (EOFError, EnvironmentError):
        pass  # the parent is gone
