"""The command line and the export's flow: the output root and the listing
as export_bbox makes them, every picture in this process or in a pool of
workers, then the summary and the exit status."""
import argparse
import os
import sys
import time

from mirelkast_export import PROGRAM, WORKER_FLAG, rules
from mirelkast_export.picture import error_text
from mirelkast_export.pool import Pool, WorkerFailedToStart, run_here, worker_main
from mirelkast_export.progress import Report, is_terminal, say
from mirelkast_export.stop import Stop

# The exit status of a command line or dataset that cannot be used.
USAGE_STATUS = 2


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
        epilog='Exit status: 0 when every picture was exported or skipped, 1 when a picture failed, '
               'a write was given up or output was lost, 2 for a command line or dataset that cannot be '
               'used; interrupted by Ctrl-C or SIGTERM, it ends by that signal (status 130 or 143 in a '
               'shell).')
    parser.add_argument('dataset', metavar='DATASET', help='the dataset root')
    parser.add_argument('out', metavar='OUT', nargs='?', help='the output root (default: DATASET/bbox)')
    parser.add_argument('--jobs', '-j', metavar='N', type=_jobs_count, default=cores,
                        help='worker processes (default: the number of cores, %d here); '
                             '1 exports in this process' % cores)
    parser.add_argument('--quiet', '-q', action='store_true',
                        help='leave out the per-picture lines on standard output')
    return parser.parse_args(argv)


def main(program):
    """The whole program; `program` is its own path, which starts the workers.
    Returns the exit status, or ends the process by the signal that stopped it."""
    started = time.time()
    argv = sys.argv[1:]
    if argv == [WORKER_FLAG] and not is_terminal(sys.stdin):  # typed by hand, it is no worker
        return worker_main()
    if sys.stderr is None:  # started without one (Python 3): whatever goes there is dropped
        sys.stderr = open(os.devnull, 'w')
    args = parse_arguments(argv)
    stop = Stop()
    stop.install()
    in_dir = args.dataset
    problem = rules.missing_dataset(in_dir)
    if problem is not None:
        say('{}: {}'.format(PROGRAM, problem))
        return USAGE_STATUS
    out_dir = rules.output_root(in_dir, args.out)
    held_before = set() if getattr(args, 'resume', False) else rules.files_held(out_dir)
    try:
        num, listed, others = rules.prepare(in_dir, out_dir)
    except EnvironmentError:
        say('{}: {}'.format(PROGRAM, error_text()))
        return 1
    for warning in rules.layout_warnings(in_dir, len(listed), others):
        say('{}: warning: {}'.format(PROGRAM, warning))
    if held_before:
        say("{}: warning: '{}' already holds {} files: crops of the same names are replaced, the "
            "others stay".format(PROGRAM, out_dir, len(held_before)))
    pictures = [(i, entry) for i, entry, _ in listed]
    names = [name for _, _, name in listed]
    report = Report(pictures, num, args.quiet, started, stop)
    error = None
    try:
        report.start_bar()
        workers = min(args.jobs, len(names))
        if workers > 1:
            Pool(program, in_dir, out_dir, names, report, stop).run(workers)
        else:
            run_here(in_dir, out_dir, names, report, stop)
    except (WorkerFailedToStart, EnvironmentError):
        error = error_text()  # no workers, or the dataset failed under them
    report.close_bar()
    report.print_ready(all_done=True)
    report.flush()
    if report.output_error:
        say('{}: {}'.format(PROGRAM, report.output_error))
    if error:
        say('{}: {}'.format(PROGRAM, error))
    stopped = stop.reason if stop.requested() else None
    report.summary(stopped, others, held_before)
    if stop.number is not None:
        stop.end_by_signal()
        return stop.status()
    counts = report.counts()
    return 1 if error or report.output_lost or counts.failed or counts.given_up else 0
