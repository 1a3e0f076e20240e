"""mirelkast-export DATASET OUT --scheduler ADDRESS: the pictures of an export
on the workers of a Dask cluster, whose workers have this package and the
module installed and see DATASET and OUT under the same paths.

Every worker is checked first (the package importable, the same release, the
dataset and the output root visible); then the pictures go out in batches,
one task each, a few per worker at a time, and each batch's results are
handed on as the local pool's are, to the console, which prints them in
listing order. Dask runs again a batch whose worker died; the batch rewrites the
same crops, and its results arrive once. Python 3 only, as distributed is.
"""
import collections
import os
import threading
import time
import types

try:
    import builtins
except ImportError:  # Python 2, which only comes this far to tell that it cannot
    import __builtin__ as builtins

from mirelkast_export import __version__, rules
from mirelkast_export.options import adjustments
from mirelkast_export.picture import failed_record, run_picture

# How long the scheduler gets to answer at the start.
CONNECT_SECONDS = 10
# Pictures in one task, at most. A task costs the scheduler a few
# milliseconds of CPU with its results, and the client and the worker about
# as much again; a picture costs a worker about two. At 64 the scheduler
# spends under a tenth of a millisecond on a picture, and the whole export
# about as much CPU as on the local pool (bench/cluster_bench.py; at 16 the
# scheduler, client and workers spent a quarter of a millisecond more).
BATCH_PICTURES = 64
# How often a picture alone may end in KilledWorker (Dask gave up on it
# after the workers running it died) before it is failed as the cause.
ISOLATED_TRIES = 2
# Batches given to each worker at a time: one running and the next ones
# already there, so a worker never waits for the scheduler between two.
BATCHES_PER_WORKER = 3
# How often the program asks how many workers there are (workers may join).
WORKERS_SECONDS = 2
# How long the program waits before it looks again at the batches out (and
# whether to stop): short beside a batch's time, long beside the look.
STOP_POLL_SECONDS = 0.01


class ClusterError(Exception):
    """The cluster cannot go on with the export; the message is one line."""


def connect(address, scheduler_file):
    """A client of the scheduler at `address` (or the one `scheduler_file`
    names). Raises ClusterError when there is none to reach."""
    # The client logs the scheduler's faults with tracebacks; the program
    # reports them itself, in one line. (Imported here: an export without a
    # cluster spends no start on logging.)
    try:
        from distributed import Client
    except ImportError as error:
        raise ClusterError("--scheduler needs Dask's distributed in the program's environment "
                           "(pip install 'mirelkast[cluster]'): {}".format(error))
    _quiet_logging()
    if scheduler_file is not None:
        address = _address_in(scheduler_file)
    try:
        client = Client(address, timeout=CONNECT_SECONDS)
    except Exception as error:  # OSError when unreachable; others for addresses it cannot use
        raise ClusterError('cannot reach the scheduler at {}: {}'.format(address, _one_line(error)))
    return Cluster(client, address)


def _quiet_logging():
    """Dask's loggers say nothing below CRITICAL. Importing distributed
    gives some of them levels of their own from its configuration
    (distributed.client: warning), which the level of 'distributed' does not
    override, so each one already made is set too; those made later take
    the level of 'distributed'."""
    import logging
    for name in list(logging.Logger.manager.loggerDict):
        if name.split('.')[0] in ('distributed', 'tornado'):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    for name in ('distributed', 'tornado'):
        logging.getLogger(name).setLevel(logging.CRITICAL)


def _address_in(scheduler_file):
    """The scheduler's address from its file, read here: the client would
    wait for a missing file without end."""
    import json
    try:
        with open(scheduler_file) as f:
            address = json.load(f)['address']
    except (EnvironmentError, ValueError, KeyError, TypeError) as error:
        raise ClusterError('cannot read the scheduler file {}: {}'.format(scheduler_file, _one_line(error)))
    if not isinstance(address, str):
        raise ClusterError('cannot read the scheduler file {}: no address in it'.format(scheduler_file))
    return address


def _one_line(error):
    text = ' '.join(str(error).split())
    return text or type(error).__name__


def _check_worker(pictures_dir, out_dir, release):
    """Runs on every worker before any picture: what stands in the way of
    the export there, as one line, or None. Sent with its code (see
    _by_value), so that it runs on a worker that lacks the package too."""
    import os
    try:
        import mirelkast  # noqa: F401
        import mirelkast_export
    except ImportError as error:
        return 'cannot import the export: {}'.format(error)
    theirs = getattr(mirelkast_export, '__version__', None)
    if theirs != release:
        return 'has mirelkast_export {}, this program {}'.format(theirs, release)
    if not os.path.isdir(pictures_dir):
        return 'does not see the dataset: no folder {}'.format(pictures_dir)
    if out_dir is not None and not os.path.isdir(out_dir):
        return 'does not see the output root {}'.format(out_dir)
    return None


def _by_value(function):
    """A copy of `function`, which must import what it uses itself, that the
    cluster's pickler sends with its code rather than by its module's name."""
    copy = types.FunctionType(function.__code__, {'__builtins__': builtins}, function.__name__)
    copy.__module__ = '__main__'
    return copy


# run_picture rebinds sys.stdout and the module's codec for the length of a
# call: in a worker with several threads, the batches take turns.
_ONE_AT_A_TIME = threading.Lock()


class WorkerUnfit(Exception):
    """A batch's worker cannot take part; the message names it, in one line."""


def run_batch(in_dir, out_dir, release, batch, options=None):
    """The task: every (position, name) of `batch` through run_picture, in
    order. Returns [(position, PictureRecord)]. The worker's check comes
    first, for the workers that joined after the export began: one that did
    not see the dataset would report every picture as unannotated."""
    problem = _check_worker(os.path.join(in_dir, rules.PICTURE_FOLDER), out_dir, release)
    if problem:
        from distributed import get_worker
        raise WorkerUnfit('worker {} {}'.format(get_worker().address, problem))
    import mirelkast
    adjust = adjustments(options)
    with _ONE_AT_A_TIME:
        return [(position, run_picture(mirelkast, in_dir, out_dir, name, adjust)) for position, name in batch]


def batch_size(left, workers):
    """Pictures in the next task: BATCH_PICTURES, or, as the end nears, a
    share of what is left for every worker, so that the last batches are
    short and no worker is left with a long one while the others are idle."""
    return max(1, min(BATCH_PICTURES, left // (workers * 2)))


class _Batches(object):
    """The pictures still to give out, cut into batches as they go out.
    Pictures put back go out first, one a batch and one at a time: queued
    on a worker behind another picture put back, the one that kills its
    workers, a picture would die with it, and be taken for it."""

    def __init__(self, names, workers):
        self.names, self.workers = names, workers
        self.next = 0
        self.alone = collections.deque()
        self.alone_out = None  # the position of the picture put back that is out

    def take(self):
        """The next batch, [(position, name)], or None when none is left
        to give out now."""
        if self.alone and self.alone_out is None:
            batch = [self.alone.popleft()]
            self.alone_out = batch[0][0]
            return batch
        left = len(self.names) - self.next
        if not left:
            return None
        start, self.next = self.next, self.next + batch_size(left, self.workers)
        return [(position, self.names[position]) for position in range(start, self.next)]

    def put_back_alone(self, batch):
        self.alone.extend(batch)

    def returned(self, batch):
        """A batch given out is back, whatever its outcome."""
        if self.alone_out is not None and len(batch) == 1 and batch[0][0] == self.alone_out:
            self.alone_out = None


class Cluster(object):
    """The connection to one cluster, for one export."""

    def __init__(self, client, where):
        self.client, self.where = client, where

    def check_workers(self, in_dir, out_dir=None):
        """Every worker able to take part, or ClusterError naming the first
        one that is not."""
        try:
            answers = self.client.run(_by_value(_check_worker), os.path.join(in_dir, rules.PICTURE_FOLDER), out_dir,
                                      __version__, on_error='return')
        except (OSError, ValueError) as error:
            raise ClusterError('lost the scheduler at {}: {}'.format(self.where, _one_line(error)))
        if not answers:
            raise ClusterError('the cluster at {} has no workers'.format(self.where))
        for worker in sorted(answers):
            problem = answers[worker]
            if isinstance(problem, BaseException):
                problem = 'cannot run the check: {}'.format(_one_line(problem))
            if problem:
                raise ClusterError('worker {} {}'.format(worker, problem))
        self.workers, self.workers_asked = len(answers), time.time()
        self.seen, self.present = set(answers), set(answers)  # worker addresses

    def run(self, in_dir, out_dir, names, finished, stop=None, options=None):
        """Every picture on the cluster, each record handed to finished.add,
        until `stop` is requested: then no batch more goes out, the batches
        out are cancelled, and the pictures they held are not started."""
        from distributed import KilledWorker
        from distributed.client import FutureCancelledError
        batches = _Batches(names, self.workers)
        outstanding = set()
        deaths = {}  # position: batches that had it alone and ended in KilledWorker

        def give_out(count=None):
            """Gives out `count` batches, or as many as keep BATCHES_PER_WORKER
            for each worker now in the cluster (workers may join), and at
            least one. Returns their futures."""
            if count is None:
                count = max(1, self._workers_now() * BATCHES_PER_WORKER - len(outstanding))
            chosen = [batch for batch in (batches.take() for _ in range(count)) if batch is not None]
            if not chosen:
                return []
            futures = self.client.map(run_batch, [in_dir] * len(chosen), [out_dir] * len(chosen),
                                      [__version__] * len(chosen), chosen, [options] * len(chosen), pure=False)
            for future, batch in zip(futures, chosen):
                future.batch = batch
            outstanding.update(futures)
            return futures

        def results_in():
            """The futures as they complete, asking between two whether the
            export is to stop (a signal only sets the stop's flag). The
            futures are looked at, not waited on with a timeout: an asyncio
            wait that times out leaves an exception nobody retrieves, which
            asyncio then reports on standard error."""
            while outstanding and not (stop is not None and stop.requested()):
                finished = [future for future in list(outstanding) if future.done()]
                if not finished:
                    time.sleep(STOP_POLL_SECONDS)
                for future in finished:
                    outstanding.discard(future)
                    yield future

        try:
            give_out()
            for future in results_in():
                batches.returned(future.batch)
                try:
                    results = future.result()
                except FutureCancelledError as error:
                    raise ClusterError('lost the scheduler at {}: {}'.format(self.where, _one_line(error)))
                except KilledWorker as error:
                    # Worker after worker died with this batch: each of its pictures
                    # alone, so that only the one that kills them fails. A picture
                    # alone may still have been queued behind another that killed
                    # its worker: it gets ISOLATED_TRIES goes before it counts as
                    # the one.
                    position, name = future.batch[0]
                    if len(future.batch) == 1:
                        deaths[position] = deaths.get(position, 0) + 1
                    if len(future.batch) > 1 or deaths[position] < ISOLATED_TRIES:
                        batches.put_back_alone(future.batch)
                        give_out(len(future.batch))
                        continue
                    results = [(position, failed_record(name, 'the worker processes died on it: {}'.format(
                        _one_line(error))))]
                except WorkerUnfit as error:
                    raise ClusterError(str(error))
                except Exception as error:
                    raise ClusterError('a batch failed on the cluster at {}: {}: {}'.format(
                        self.where, type(error).__name__, _one_line(error)))
                for position, result in results:
                    finished.add(position, result)
                if not (stop is not None and stop.requested()):
                    give_out()
            gone = self.lost_workers()
            if gone and hasattr(finished, 'workers_lost'):
                finished.workers_lost(gone)
        finally:
            if outstanding:
                try:
                    self.client.cancel(list(outstanding))
                except Exception:
                    pass  # the scheduler is gone, and the tasks with it

    def _workers_now(self):
        """The number of workers, asked of the scheduler at most every
        WORKERS_SECONDS."""
        if time.time() - self.workers_asked >= WORKERS_SECONDS:
            self._ask_workers()
        return self.workers

    def _ask_workers(self):
        self.workers_asked = time.time()
        try:
            info = self.client.scheduler_info(n_workers=-1)
        except Exception:
            return  # the scheduler lost: the batches out say so, through their futures
        present = set(info.get('workers') or ())
        self.workers = len(present) or info.get('n_workers') or self.workers
        self.seen |= present
        self.present = present

    def lost_workers(self):
        """The addresses of the workers that took part and are gone (a
        worker killed, or restarted under a new address); Dask ran their
        batches again on the others."""
        self._ask_workers()
        return sorted(self.seen - self.present)

    def close(self):
        try:
            self.client.close(timeout=CONNECT_SECONDS)
        except Exception:
            pass  # a scheduler that is gone needs no goodbye
