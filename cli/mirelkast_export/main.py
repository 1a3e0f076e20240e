"""The command line and the export's flow: the output root and the listing
as export_bbox makes them, every picture in this process or in a pool of
workers, then the summary and the exit status."""
import argparse
import os
import sys
import time

from mirelkast_export import PROGRAM, WORKER_FLAG, options, rules
from mirelkast_export import picture
from mirelkast_export.picture import error_text
from mirelkast_export.pool import Pool, WorkerFailedToStart, run_here, worker_main
from mirelkast_export.progress import Report, is_terminal, say
from mirelkast_export.report import REPORT_NAME, Row, text, write_report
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
               'a write was given up or output was lost (or, with --report, the page could not be '
               'written), 2 for a command line or dataset that cannot be used; interrupted by Ctrl-C or '
               'SIGTERM, it ends by that signal (status 130 or 143 in a shell).')
    parser.add_argument('dataset', metavar='DATASET', help='the dataset root')
    parser.add_argument('out', metavar='OUT', nargs='?', help='the output root (default: DATASET/bbox)')
    parser.add_argument('--jobs', '-j', metavar='N', type=_jobs_count, default=cores,
                        help='worker processes (default: the number of cores, %d here); '
                             '1 exports in this process' % cores)
    parser.add_argument('--quiet', '-q', action='store_true',
                        help='leave out the per-picture lines on standard output')
    parser.add_argument('--report', action='store_true',
                        help='also write OUT/%s: a page to open in a browser, with the crops per '
                             'label, thumbnails, their sizes and what went wrong' % REPORT_NAME)
    options.add_arguments(parser)
    return parser.parse_args(argv)


def manifest_rows(listed, records):
    """The manifest's rows of the pictures done, in listing order, from
    their records in memory: one per box that `cut` reached, and one for a
    picture that ended without boxes or with an error."""
    rows = []
    no_box = ('',) * 13  # box to height
    for position, (_, entry, _) in enumerate(listed):
        record = records.get(position)
        if record is None:
            continue
        entry = text(entry)
        for box in record.boxes:
            if box.status == picture.NOT_REACHED:
                continue
            coords = [text(c) for c in box.coords or (None,) * 4]
            written = box.width is not None
            rows.append(Row(entry, str(box.box), text(box.label), coords[0], coords[1], coords[2],
                            coords[3], _integer_text(coords[0]), _integer_text(coords[1]),
                            _integer_text(coords[2]), _integer_text(coords[3]),
                            text(box.crop) if written else '',  # only a file written
                            str(box.width) if written else '', str(box.height) if written else '',
                            box.status, ''))
        if record.status == picture.FAILED:
            rows.append(Row(entry, *(no_box + ('error: ' + text(record.error), ''))))
        elif record.status != picture.EXPORTED:
            rows.append(Row(entry, *(no_box + (record.status, text(''.join(record.lines).strip())))))
        elif not record.boxes:
            rows.append(Row(entry, *(no_box + ('no boxes', ''))))
    return rows


def _integer_text(value):
    """The integer `cut` made of a coordinate's text, as text ('' when none)."""
    try:
        return str(int(value))
    except (TypeError, ValueError):
        return ''


def _write_report(out_dir, listed, records):
    """Writes OUT/report.html and says where; returns the error text when
    it could not be written."""
    try:
        path = write_report(out_dir, manifest_rows(listed, records))
    except Exception:  # the crops are done: whatever stops the page is said in one line
        message = error_text()
        say('{}: no report: {}'.format(PROGRAM, message))
        return message
    say('{}: report: {}'.format(PROGRAM, path))
    return None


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
    chosen = options.chosen(args)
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
            Pool(program, in_dir, out_dir, names, report, stop, chosen).run(workers)
        else:
            run_here(in_dir, out_dir, names, report, stop, chosen)
    except (WorkerFailedToStart, EnvironmentError):
        error = error_text()  # no workers, or the dataset failed under them
    report.close_bar()
    report.print_ready(all_done=True)
    report.flush()
    if report.output_error:
        say('{}: {}'.format(PROGRAM, report.output_error))
    if error:
        say('{}: {}'.format(PROGRAM, error))
    if args.report and not stop.requested():
        # A signal that comes while the page is written ends the program
        # after it: the page is written whole (a temporary file renamed).
        error = _write_report(out_dir, listed, report.records) or error
    stopped = stop.reason if stop.requested() else None
    report.summary(stopped, others, held_before)
    if stop.number is not None:
        stop.end_by_signal()
        return stop.status()
    counts = report.counts()
    return 1 if error or report.output_lost or counts.failed or counts.given_up else 0
