"""The command line and the export's flow: the output root and the listing
as export_bbox makes them, every picture in this process or in a pool of
workers, then the summary and the exit status."""
import argparse
import os
import signal
import sys
import time

from mirelkast_export import INTERRUPTED_STATUS, PROGRAM, WORKER_FLAG, __version__, rules
from mirelkast_export.cluster import ClusterError, connect
from mirelkast_export.picture import error_text
from mirelkast_export.pool import Interrupted, Pool, WorkerFailedToStart, run_here, worker_main
from mirelkast_export.progress import Report, is_terminal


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
    where = parser.add_mutually_exclusive_group()
    where.add_argument('--scheduler', metavar='ADDRESS',
                       help='export on the workers of the Dask cluster whose scheduler is at ADDRESS '
                            '(tcp://host:port), in place of --jobs; they need this release installed '
                            'and DATASET and OUT under the same paths (Python 3)')
    where.add_argument('--scheduler-file', metavar='FILE',
                       help='the same, with the scheduler named by its scheduler file')
    parser.add_argument('--version', action='version', version='%(prog)s ' + __version__)
    return parser.parse_args(argv)


def run_pictures(program, jobs, cluster, in_dir, out_dir, names, report):
    """The one place that decides where the pictures go: the cluster when
    there is one, else `jobs` worker processes, else this process. Each
    engine hands every picture's record to report.add, once."""
    if cluster is not None:
        cluster.run(in_dir, out_dir, names, report)
    elif min(jobs, len(names)) > 1:
        Pool(program, in_dir, out_dir, names, report).run(min(jobs, len(names)))
    else:
        run_here(in_dir, out_dir, names, report)


def _interrupt_once(number, frame):
    # Later Ctrl-Cs must not cut short the stopping of the workers or the summary.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt()


def main(program):
    """The whole program; `program` is its own path, which starts the workers.
    Returns the exit status."""
    started = time.time()
    argv = sys.argv[1:]
    if argv == [WORKER_FLAG] and not is_terminal(sys.stdin):  # typed by hand, it is no worker
        return worker_main()
    args = parse_arguments(argv)
    on_cluster = args.scheduler is not None or args.scheduler_file is not None
    if on_cluster and sys.version_info[0] < 3:
        sys.stderr.write('{}: --scheduler needs Python 3 (Dask does not run on Python {}.{})\n'.format(
            PROGRAM, *sys.version_info[:2]))
        return 2
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupt_once)
    in_dir = args.dataset
    out_dir = rules.output_root(in_dir, args.out)
    cluster = None
    try:
        if on_cluster:
            # Every worker fit for the export before anything is written.
            cluster = connect(args.scheduler, args.scheduler_file)
            cluster.check_workers(in_dir)
        num, listed = rules.prepare(in_dir, out_dir)
        if cluster is not None:
            cluster.check_workers(in_dir, out_dir)
    except (EnvironmentError, ClusterError, KeyboardInterrupt) as problem:
        if cluster is not None:
            cluster.close()
        if isinstance(problem, KeyboardInterrupt):  # while the cluster answers: nothing begun
            sys.stderr.write('{}: interrupted\n'.format(PROGRAM))
            return INTERRUPTED_STATUS
        sys.stderr.write('{}: {}\n'.format(PROGRAM, problem if isinstance(problem, ClusterError) else error_text()))
        return 1
    pictures = [(i, entry) for i, entry, _ in listed]
    names = [name for _, _, name in listed]
    report = Report(pictures, num, args.quiet, started)
    interrupted, error = False, None
    try:
        report.start_bar()
        run_pictures(program, args.jobs, cluster, in_dir, out_dir, names, report)
    except (KeyboardInterrupt, Interrupted):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = True
    except (WorkerFailedToStart, EnvironmentError):
        # Lost output (a full disk, a closed pipe) or no workers: stop here.
        error = error_text()
    except ClusterError as problem:  # the scheduler lost, or a batch that cannot run
        error = str(problem)
    finally:
        if cluster is not None:
            cluster.close()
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
    return 1 if error or report.counts().failed else 0
