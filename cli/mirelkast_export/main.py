"""The command line and the export's flow: the output root and the listing
as export_bbox makes them, every picture in this process or in a pool of
workers, then the summary and the exit status."""
import argparse
import os
import signal
import sys
import time

from mirelkast_export import INTERRUPTED_STATUS, PROGRAM, WORKER_FLAG, __version__, rules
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
    parser.add_argument('--version', action='version', version='%(prog)s ' + __version__)
    return parser.parse_args(argv)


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
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupt_once)
    in_dir = args.dataset
    out_dir = rules.output_root(in_dir, args.out)
    try:
        num, listed = rules.prepare(in_dir, out_dir)
    except EnvironmentError:
        sys.stderr.write('{}: {}\n'.format(PROGRAM, error_text()))
        return 1
    pictures = [(i, entry) for i, entry, _ in listed]
    names = [name for _, _, name in listed]
    report = Report(pictures, num, args.quiet, started)
    interrupted, error = False, None
    try:
        report.start_bar()
        workers = min(args.jobs, len(names))
        if workers > 1:
            Pool(program, in_dir, out_dir, names, report).run(workers)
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
