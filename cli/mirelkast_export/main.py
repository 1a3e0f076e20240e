"""The command line and the export's flow: the output root and the listing
as export_bbox makes them, every picture in this process or in a pool of
workers, then the summary and the exit status.

The export's own modules are imported once the command line is known to ask
for an export: the check (--check) needs none of them, and the program
compiles every module it imports at each start."""
import argparse
import errno
import gc
import os
import signal
import sys
import time

from mirelkast_export import PROGRAM, REPORT_NAME, WORKER_FLAG, __version__, compat, crops, options, rules

# The exit status of a command line or dataset that cannot be used.
USAGE_STATUS = 2
# The pictures done between two moves of what they left out of the
# collector's sight (_Finished.add).
FROZEN_EVERY = 1024


_jobs_count = options.number_type(int, lambda value: value >= 1, 'a whole number of at least 1')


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
               'written), 2 for a command line or dataset that cannot be used (or --resume finding no '
               'export of DATASET in OUT); interrupted by Ctrl-C or '
               'SIGTERM, it ends by that signal (status 130 or 143 in a shell). With --check: 0 when '
               'nothing would stop the export or lose or damage crops, 1 when something would, 2 when '
               'there is no dataset to check.')
    parser.add_argument('dataset', metavar='DATASET', help='the dataset root')
    parser.add_argument('out', metavar='OUT', nargs='?', help='the output root (default: DATASET/bbox)')
    parser.add_argument('--jobs', '-j', metavar='N', type=_jobs_count, default=cores,
                        help='worker processes (default: the number of cores, %d here); '
                             '1 exports in this process' % cores)
    parser.add_argument('--quiet', '-q', action='store_true',
                        help='leave out the per-picture lines on standard output')
    parser.add_argument('--report', action='store_true',
                        help='also write OUT/%s: a page to open in a browser, where every crop can be '
                             'found by label, picture or status and seen in its picture with its boxes, with '
                             'the crops\' sizes and what went wrong (with --check: the check\'s findings; OUT '
                             'must then be given); each picture\'s small view for it is kept in OUT as a '
                             'dot-file .mirelkast-view-*.jpg' % REPORT_NAME)
    options.add_arguments(parser)
    options.add_audit_arguments(parser)
    parser.add_argument('--check', action='store_true',
                        help='export nothing: list every problem of the dataset that would stop the export or '
                             'lose or damage crops, with the picture and box, then a count per kind, as the '
                             'export with the same --coordinates and --skip-bad-boxes would meet them; reads '
                             'the annotations and the picture headers and writes nothing under DATASET or OUT '
                             '(with --report: OUT/%s, the findings on a page)' % REPORT_NAME)
    parser.add_argument('--json', metavar='FILE',
                        help='with --check: also write the findings to FILE, one object per finding (kind, '
                             'picture, box, detail, severity)')
    parser.add_argument('--decode', action='store_true',
                        help='with --check: decode every picture as the export does, which finds truncated '
                             'and undecodable pictures for certain (and takes as long as decoding)')
    parser.add_argument('--manifest', metavar='FILE',
                        help='write FILE, a CSV file with one row per box of every annotation read (its '
                             'crop, label, coordinates, size and status), once the export ends')
    parser.add_argument('--resume', action='store_true',
                        help='carry on an export into OUT that stopped: only the pictures it did not '
                             'finish, changed ones and new ones are done; their lines are printed, the '
                             'summary counts the others as done before')
    where = parser.add_mutually_exclusive_group()
    where.add_argument('--scheduler', metavar='ADDRESS',
                       help='export on the workers of the Dask cluster whose scheduler is at ADDRESS '
                            '(tcp://host:port), in place of --jobs; they need this release installed '
                            'and DATASET and OUT under the same paths (Python 3)')
    where.add_argument('--scheduler-file', metavar='FILE',
                       help='the same, with the scheduler named by its scheduler file')
    parser.add_argument('--version', action='version', version='%(prog)s ' + __version__)
    args = parser.parse_args(argv)
    if args.check and args.report and args.out is None:
        parser.error('--check --report needs OUT, the folder to write %s into: the check writes nothing '
                     'under DATASET' % REPORT_NAME)
    if args.check and args.audit:
        parser.error('--audit goes with an export, not with --check')
    if not args.check:
        for given, option in ((args.json is not None, '--json'), (args.decode, '--decode')):
            if given:
                parser.error('%s goes with --check' % option)
    problem = options.wrong_values(args, rules.output_root(args.dataset, args.out))
    if problem is not None:  # one line: the usage says nothing about a value
        parser.exit(USAGE_STATUS, '%s: error: %s\n' % (PROGRAM, problem))
    return args


class _Notes(object):
    """What the crops options take out of the listing before the export, and
    the summary's lines on it: pictures in no split (not exported), in two
    split lists, annotated pictures passed over for their extension.
      listed  the listing's pictures that go to the export"""

    def __init__(self, listed):
        self.listed = listed
        self.lines = []


def crops_notes(in_dir, chosen, listed, others):
    from mirelkast_export.progress import named_or_counted
    notes = _Notes(listed)
    if chosen.split is not None:
        splits = crops.splits_of(chosen, [name for _, _, name in listed])
        outside = [entry for _, entry, name in listed if name not in splits]
        notes.listed = [picture for picture in listed if picture[2] in splits]
        notes.lines += named_or_counted('in no split list, not exported', outside)
        if chosen.split == crops.IMAGESETS:
            twice = crops.SplitLists(in_dir).twice
            notes.lines += named_or_counted('named in two split lists (the first of train, val, test taken)',
                                            sorted('{} ({})'.format(compat.native(name), '+'.join(where))
                                                   for name, where in twice.items()))
    # Annotated pictures that the extensions pass over are named, with the
    # option that exports them.
    annotations = rules.dataset_folders(in_dir)[0]
    passed = []
    if others:
        taken = set(entry for _, entry, _ in listed)
        taken_names = set(name for _, _, name in listed)
        try:
            listing = os.listdir(os.path.join(in_dir, rules.PICTURE_FOLDER))
        except EnvironmentError:
            listing = []
        for entry in listing:
            name, ext = os.path.splitext(entry)
            if entry in taken or name in taken_names or ext.lower() not in _PICTURE_LIKE:
                continue
            if os.path.exists(annotations + name + rules.ANNOTATION_EXTENSION):
                passed.append(entry)
    if passed:
        exts = sorted(set(os.path.splitext(entry)[1] for entry in passed))
        notes.lines += named_or_counted('annotated, not exported for their extension (--extensions {})'.format(
            ','.join(list(chosen.extensions) + [compat.native(ext) for ext in exts])), sorted(passed))
    return notes


# Extensions of the pictures that --extensions can take in.
_PICTURE_LIKE = ('.jpg', '.jpeg', '.png', '.webp', '.bmp', '.tif', '.tiff', '.jpe')


class _ReportPage(object):
    """OUT/report.html of this export (--report). The workers make each
    picture's context view (report_views) and its part of the page
    (report.part_of) as they go; the parts are put together as soon as the
    last picture is done, while the workers end, and the page is written
    after the export's own files."""

    def __init__(self, out_dir, texts, console):
        self.out_dir = out_dir
        self.texts = texts  # position: manifest lines, of every picture done
        self.parts = {}  # position: the page's part of the picture, as its worker made it
        self.console = console  # whose counts the page's header shows
        self.begun = None
        # Only an earlier export can have left views that no picture shows.
        from mirelkast_export.report_views import holds_views
        from mirelkast_export.report import Joined
        self.stale_views = holds_views(out_dir)
        # The parts of the first pictures of the listing, joined in its order
        # as they come (positions 0, 1, ...), so that the page is soon made
        # after the last picture.
        self.joined, self.taken = Joined(), []

    def add(self, position, part):
        """A picture's part of the page, as its worker made it."""
        self.parts[position] = part
        while len(self.taken) in self.parts:
            part = self.parts[len(self.taken)]
            self.joined.take(part)
            self.taken.append(part)

    def _begin(self):
        from mirelkast_export.report import Joined, begin_page, parts_of_rows
        from mirelkast_export.report_data import rows_of_lines
        from mirelkast_export.report_views import views_in
        positions = sorted(self.texts)
        joined, taken = self.joined, self.taken
        self.joined, self.taken = Joined(), []  # a page begun again starts over
        if any(self.parts.get(p) is not part for p, part in enumerate(taken)):
            joined, taken = Joined(), []  # a part taken was replaced (the audit moved its crops)
        views = None
        for position in positions:
            if position < len(taken):
                continue
            if position not in self.parts:  # done before (--resume), or by the cluster
                views = views_in(self.out_dir) if views is None else views
                self.parts[position] = parts_of_rows(self.out_dir, rows_of_lines([self.texts[position]]), views)[0]
            joined.take(self.parts[position])
        return begin_page(self.out_dir, lambda: rows_of_lines(self.texts[position] for position in positions),
                          self.console.counts(), joined)

    def begin(self):
        """The page's data, from the pictures' parts (made here from their
        manifest lines for the pictures that came without one). What fails
        here fails again in write(), which says it."""
        if self.begun is not None:
            return
        try:
            self.begun = self._begin()
        except Exception:
            pass

    def write(self):
        """Writes the page and says where; returns the error text when it
        could not be written."""
        from mirelkast_export.progress import say
        from mirelkast_export.report import write_report
        from mirelkast_export.report_views import remove_stale
        try:
            page = self.begun or self._begin()
            path = write_report(self.out_dir, page)
        except Exception:  # the crops are done: whatever stops the page is said in one line
            message = compat.error_line()
            say('{}: no report: {}'.format(PROGRAM, message))
            return message
        say('{}: report: {}'.format(PROGRAM, path))
        if self.stale_views:
            remove_stale(self.out_dir, [p[2] for p in page.data['pictures']])
        return None


# The options that change nothing in the crops: a resumed export may give
# others than the export it carries on. Every other option is part of the
# record's header.
_OPTIONS_KEEPING_CROPS = ('dataset', 'out', 'jobs', 'quiet', 'manifest', 'resume', 'report', 'check', 'json',
                          'decode', 'scheduler', 'scheduler_file', 'codec',
                          'audit', 'audit_model', 'audit_threshold', 'audit_top', 'audit_size')


def _crop_options(args):
    """What the record's header keeps of the command line: every option that
    changes the crops, as given, with the contents of the files they name
    (the labels file, the split lists). An option of the crops left at its
    default is not kept, so that the record of an export without it is
    resumed as before."""
    found = dict((name, value) for name, value in vars(args).items() if name not in _OPTIONS_KEEPING_CROPS)
    for name in list(found):
        if name in _CROPS_DEFAULTS and found[name] in _CROPS_DEFAULTS[name]:
            del found[name]
    found.update(crops.contents(args, args.dataset))
    return found


# The values of the crops options that make the export of none of them.
_CROPS_DEFAULTS = dict(extensions=(None, rules.PICTURE_EXTENSION), orientation=(None, crops.EXIF), labels=(None,),
                       strip_labels=(False,), lower_labels=(False,), only_listed_labels=(False,),
                       min_size=(None,), skip_difficult=(False,), skip_truncated=(False,), split=(None,),
                       seed=(None,), pad=(None,), square=(False,), resize=(None,), format=(None, 'jpg'),
                       quality=(None,))


class _Finished(object):
    """Where the engines report each picture done: its manifest lines and
    its entry of the record, which a worker makes beside its crops (and
    this process makes for a picture that came without them), the entry
    appended to the record, then the console gets it at its listing
    position (an engine numbers only the pictures it was given); the last
    one begins the page (--report). `sources` are the pictures' sources as
    stated before the export began, where that was needed (a resumed
    export, the cluster), else None: a worker states its own. A picture
    that met a full disk stops the export, as Ctrl-C does."""

    def __init__(self, console, log, positions, sources, texts, out_dir, stop, page=None, in_dir=None):
        self.console, self.log, self.positions, self.sources = console, log, positions, sources
        self.in_dir = in_dir
        self.texts = texts  # position: manifest lines
        self.out_dir = out_dir
        self.stop = stop
        self.page = page

    def add(self, position, picture_record, text=None, entry=None, part=None):
        at = self.positions[position]
        listed = self.console.pictures[at][1]
        own_sources = None
        if text is not None and listed != manifest_entry(picture_record):
            # Two pictures of one name (--extensions): the worker could not
            # tell which it was; the manifest and the record say it here.
            from mirelkast_export import record
            text = entry = part = None
            own_sources = record.sources_of(self.in_dir, [picture_record.name], entries=[listed])[0]
        picture_record = noted(picture_record, listed)
        try:
            if text is None:
                from mirelkast_export import record
                from mirelkast_export.manifest import text_of
                text = text_of(picture_record)
                sources = own_sources if own_sources is not None else \
                    self.sources[at] if self.sources is not None else None
                if sources is not None or not record.is_finished(picture_record):
                    entry = record.entry(self.out_dir, picture_record, sources, text)
            self.texts[at] = text
            if part is not None and self.page is not None:
                self.page.add(at, part)
            self.log.append(entry, at)
        finally:
            if picture_record.no_space:
                self.stop.no_space()
            self.console.add(at, picture_record)
        done = len(self.console.records)
        if done % FROZEN_EVERY == 0 and hasattr(gc, 'freeze'):
            # What each picture leaves here (its record, its lines, its part
            # of the page) stays for the whole run: out of the collector's
            # sight, whose passes over it would grow with the export (under
            # 3.12 on all cores this process bounds the export's speed).
            gc.freeze()
        if self.page is not None and done == len(self.console.pictures):
            self.page.begin()

    def worker_crashed(self, text):
        """A worker crashed after its last picture: no picture lost, the
        summary says it."""
        self.console.notes.append('a worker crashed after its last picture: ' + text)

    def workers_lost(self, addresses):
        """Workers of the cluster were lost during the export: their batches
        ran again on the others, the summary says which."""
        self.console.notes.append('{} lost during the export (the others did its pictures again): {}'.format(
            'a cluster worker' if len(addresses) == 1 else compat.plural(len(addresses), 'cluster worker'),
            ', '.join(addresses)))

    def start_failed(self, text):
        from mirelkast_export.progress import say
        say('{}: warning: {}'.format(PROGRAM, text))


def manifest_entry(picture_record):
    from mirelkast_export.manifest import entry_of
    return entry_of(picture_record)


def noted(picture_record, entry):
    """The record with its listing entry noted, when the name alone does not
    give it (--extensions)."""
    if entry == picture_record.name + rules.PICTURE_EXTENSION:
        return picture_record
    return picture_record._replace(extra=dict(picture_record.extra or {}, entry=entry))


def _audit_refused(args, on_cluster):
    """Why --audit cannot run here, or None."""
    if not args.audit:
        return None
    if compat.PY2:
        return ('--audit is not available under Python {}.{}: run the Python 3 build of {}, or audit this '
                'export there afterwards (python3 -m mirelkast_export.audit OUT)'.format(
                    sys.version_info[0], sys.version_info[1], PROGRAM))
    if on_cluster:
        return ('--audit does not run on a cluster: export with --scheduler, then audit OUT on one machine '
                '(python3 -m mirelkast_export.audit OUT)')
    return None


def _audit_ready(args, out_dir, chosen):
    """The options with the audit's model fetched, and --jobs cut to what
    memory holds with a model per worker; None when the model cannot be
    had (said)."""
    from mirelkast_export import audit
    from mirelkast_export.progress import say
    try:
        spec = audit.ready(args, os.path.abspath(out_dir), say)
    except audit.AuditError as problem:
        say('{}: {}'.format(PROGRAM, problem))
        return None
    from mirelkast_export import pool
    forked = pool.can_fork()
    jobs = audit.audit_jobs(args.jobs, audit.family_of_spec(spec), forked)
    if jobs < args.jobs:
        say('{}: audit: {} workers, not {}: each holds the model, and memory is short'.format(
            PROGRAM, jobs, args.jobs))
        args.jobs = jobs
    if args.jobs == 1 or forked:
        # Loaded once, here: the workers forked from this process share it.
        try:
            audit.process_model(spec)
        except Exception as problem:  # cv2.error and the weights' own: said in one line
            say('{}: --audit-model {}: the model could not be loaded ({}: {}); name another, or a folder with '
                'its config.json and model.safetensors'.format(PROGRAM, args.audit_model, type(problem).__name__,
                                                              (str(problem).strip().splitlines() or [''])[-1]))
            return None
    return chosen._replace(audit=spec)


def _audit_run(args, spec, stop, mend=None):
    """The audit of the crops written (audit.run, with its `mend`), which a
    stop ends; its summary lines, and the error that stopped it, if any."""
    from mirelkast_export import audit, audit_find
    try:
        return audit.run(spec, args.audit_threshold, args.audit_top, args.jobs, stopping=stop.requested,
                         mend=mend), None
    except audit_find.Stopped:
        return [], None
    except (audit.AuditError, EnvironmentError, MemoryError, ValueError):
        return [], 'audit: ' + compat.error_line()


def run_pictures(program, jobs, cluster, in_dir, out_dir, names, finished, stop, chosen):
    """The one place that decides where the pictures go: the cluster when
    there is one, else `jobs` worker processes, else this process. Each
    engine hands every picture's record to finished.add, once."""
    if cluster is not None:
        cluster.run(in_dir, out_dir, names, finished, stop, chosen)
    elif min(jobs, len(names)) > 1:
        from mirelkast_export.pool import Pool
        Pool(program, in_dir, out_dir, names, finished, stop, chosen, _audit_costs(in_dir, names, chosen, jobs)
             ).run(min(jobs, len(names)))
    elif names:
        from mirelkast_export.pool import run_here
        run_here(in_dir, out_dir, names, finished, stop, chosen)


def _audit_costs(in_dir, names, chosen, threads):
    """With --audit, what each picture costs its worker, for the pool to
    hand out the largest first: its crops, each embedded at many times the
    cost of cutting it, whose number its annotation's size tells (a box is
    a few hundred bytes of it) without reading it. None otherwise (the
    cost of a picture alone is not known before it is read)."""
    if chosen is None or chosen.audit is None:
        return None
    from mirelkast_export import record
    annotations, _ = rules.dataset_folders(in_dir)
    return record.file_sizes(annotations, names, rules.ANNOTATION_EXTENSION, threads)


def _report_faults():
    """A fault (a crash in C code) in this process, a worker or any process
    of the program writes the Python stack of every thread to standard
    error, then the program's own handler adds the C stack and the process
    ends by the signal (see cli/program.h), which a worker's parent reports.
    Python 2 has no faulthandler: the program's handler alone says it."""
    try:
        import faulthandler
    except ImportError:
        return
    try:
        faulthandler.enable(all_threads=True)
    except (EnvironmentError, ValueError, AttributeError, RuntimeError):
        pass  # no standard error to write to


def main(program):
    """The whole program; `program` is its own path, which starts the workers.
    Returns the exit status, or ends the process by the signal that stopped it."""
    started = time.time()
    _report_faults()
    # The program and its workers only slice arrays. Left to itself, numpy's
    # BLAS starts a thread per core when cv2 loads it, and they spin for
    # seconds: about a core's worth of CPU in every process that loads it (a
    # one-job export took 1.6 times the CPU it needs).
    os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
    argv = sys.argv[1:]
    if argv == [WORKER_FLAG]:
        from mirelkast_export.progress import is_terminal
        if not is_terminal(sys.stdin):  # typed by hand, it is no worker
            from mirelkast_export.pool import worker_main
            return worker_main()
    if sys.stderr is None:  # started without one (Python 3): whatever goes there is dropped
        sys.stderr = open(os.devnull, 'w')
    args = parse_arguments(argv)
    if args.check:  # a check of its own, with its own workers and its own Ctrl-C
        from mirelkast_export.check import run_check
        try:
            chosen = options.chosen(args)
        except crops.OptionError as problem:
            sys.stderr.write('{}: {}\n'.format(PROGRAM, problem))
            return USAGE_STATUS
        return run_check(args.dataset, args.jobs, args.decode, args.json, chosen=chosen,
                         report_dir=args.out if args.report else None, end_by_signal=True)
    return ended(export(program, args, started))


def ended(status):
    """Ends the program with `status` once the export has said all: its
    files are closed, its workers reaped, the summary written. What is left
    of the interpreter's own end (numpy, OpenCV and every record freed, 20
    to 30 ms after 2,000 pictures) is skipped, after the exit functions have
    run. Returns `status` instead, for the usual end, while a thread runs
    or when the output cannot be flushed (which the usual end reports)."""
    threading = sys.modules.get('threading')
    if threading is not None and threading.active_count() > 1:
        return status
    import atexit
    try:
        getattr(atexit, '_run_exitfuncs', lambda: None)()
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
    except Exception:
        return status
    os._exit(status)


def _environment_error():
    """The pending EnvironmentError in one line; a full disk as the
    message that says what to do."""
    from mirelkast_export.stop import NO_SPACE_MESSAGE
    if getattr(sys.exc_info()[1], 'errno', None) == errno.ENOSPC:
        return NO_SPACE_MESSAGE
    return compat.error_line()


def export(program, args, started):
    """The export the command line asks for; its exit status."""
    run = _Export(program, args, started)
    status = run.refusal()
    if status is None:
        status = run.begin()
    if status is not None:
        return status
    run.run()
    return run.finish()


class _Export(object):
    """One export, in its steps: what refuses it before anything is made,
    what it begins (the cluster, the output root and its listing, the
    record), the pictures an earlier run finished, the run, and the end (the
    manifest, the page, the summary, the exit status)."""

    def __init__(self, program, args, started):
        from mirelkast_export.progress import say
        self.program, self.args, self.started, self.say = program, args, started, say
        self.cluster = self.earlier = self.page = None
        self.error = None
        self.gone = 0  # pictures of the earlier record no longer listed (--resume)
        self.texts = {}  # position: manifest lines, of every picture done

    def refusal(self):
        """The exit status of an export refused before anything is made (a
        wrong command line, no dataset, a record that cannot be resumed);
        None when it goes ahead."""
        from mirelkast_export import record
        from mirelkast_export.picture import is_partial
        from mirelkast_export.stop import Stop
        args, say = self.args, self.say
        self.on_cluster = args.scheduler is not None or args.scheduler_file is not None
        if self.on_cluster and compat.PY2:
            say('{}: --scheduler needs Python 3 (Dask does not run on Python {}.{})'.format(
                PROGRAM, *sys.version_info[:2]))
            return USAGE_STATUS
        refused = _audit_refused(args, self.on_cluster)
        if refused:
            say('{}: {}'.format(PROGRAM, refused))
            return USAGE_STATUS
        self.stop = Stop()
        self.stop.install()
        self.in_dir = args.dataset
        problem = rules.missing_dataset(self.in_dir)
        if problem is not None:
            say('{}: {}'.format(PROGRAM, problem))
            return USAGE_STATUS
        self.out_dir = rules.output_root(self.in_dir, args.out)
        try:
            self.chosen = options.chosen(args)
        except crops.OptionError as problem:
            say('{}: {}'.format(PROGRAM, problem))
            return USAGE_STATUS
        if args.audit:
            self.chosen = _audit_ready(args, self.out_dir, self.chosen)
            if self.chosen is None:
                return USAGE_STATUS
        # What an export killed in a write left beside the crops goes first.
        self.held_before = rules.files_held(self.out_dir, remove=is_partial, listed=not args.resume,
                                            split=self.chosen.split is not None)
        self.header = record.header_of(self.in_dir, _crop_options(args))
        if args.resume:
            try:
                self.earlier = record.read(self.out_dir, self.header, self.in_dir)
            except record.Refused as refused:
                say('{}: --resume: {}'.format(PROGRAM, refused))
                return USAGE_STATUS
            if self.earlier.moved_from is not None:
                say('{}: --resume: the dataset was exported from {}: moved or renamed since, with the same '
                    'pictures and annotations'.format(PROGRAM, self.earlier.moved_from))
        return None

    def begin(self):
        """Connects the cluster (every worker fit before anything is
        written), makes the output root and lists the pictures, opens the
        record, says what the layout passes over. The exit status when that
        fails or is interrupted, None when the pictures can go."""
        from mirelkast_export import record
        from mirelkast_export.cluster import ClusterError, connect
        from mirelkast_export.progress import Console
        args, say, stop = self.args, self.say, self.stop
        try:
            if self.on_cluster:
                self.cluster = connect(args.scheduler, args.scheduler_file)
                self.cluster.check_workers(self.in_dir)
                if stop.requested():
                    raise KeyboardInterrupt()
            num, listed, self.others = rules.prepare(self.in_dir, self.out_dir, self.chosen.extensions)
            if self.cluster is not None:
                self.cluster.check_workers(self.in_dir, self.out_dir)
            self.log = record.Writer(self.out_dir, self.header, self.earlier)
            if self.earlier is not None and self.earlier.pending_moves:
                # Stopped while it moved crops into their groups' splits:
                # the moves are finished first, as the entries read say.
                from mirelkast_export import split_mend
                split_mend.complete(self.out_dir, self.earlier.pending_moves)
                self.log.moves_made()
        except (EnvironmentError, ClusterError, KeyboardInterrupt) as problem:
            if self.cluster is not None:
                self.cluster.close()
            if isinstance(problem, KeyboardInterrupt) or stop.requested():  # nothing begun
                say('{}: {}'.format(PROGRAM, stop.reason or 'interrupted'))
                stop.number = stop.number or signal.SIGINT
                stop.end_by_signal()
                return stop.status()
            say('{}: {}'.format(PROGRAM, problem if isinstance(problem, ClusterError) else compat.error_line()))
            return 1
        for warning in rules.layout_warnings(self.in_dir, len(listed), self.others):
            say('{}: warning: {}'.format(PROGRAM, warning))
        if self.held_before:
            say("{}: warning: '{}' already holds {} files: crops of the same names are replaced, the "
                "others stay".format(PROGRAM, self.out_dir, len(self.held_before)))
        stale_page = os.path.join(self.out_dir, REPORT_NAME)
        if not args.report and os.path.isfile(stale_page):
            say("{}: warning: '{}' is the page of an earlier export: it does not show this one (--report "
                "writes it anew)".format(PROGRAM, stale_page))
        self.crops_notes = crops_notes(self.in_dir, self.chosen, listed, self.others)
        listed = self.crops_notes.listed
        pictures = [(i, entry) for i, entry, _ in listed]
        self.names = [name for _, _, name in listed]
        self.console = Console(pictures, num, args.quiet, self.started, stop)
        self.page = _ReportPage(self.out_dir, self.texts, self.console) if args.report else None
        return None

    def take_over_earlier(self):
        """The pictures a resumed export counts as done (an earlier run
        finished them, and their sources are as they were); returns the
        positions of the others, to do, and their sources."""
        from mirelkast_export import record
        # Each picture's sources as they are before it is handed out (one
        # that changes after this is done again by a resumed run): here
        # where a resumed export compares them or the cluster's workers
        # report none, else by the worker that cuts it, just before.
        threads = self.args.jobs
        entries = [entry for _, entry in self.console.pictures]
        # (Not with --audit, whose mend takes every picture's record.)
        whole = (self.earlier.whole(self.in_dir, self.out_dir, entries, self.names, threads,
                                    texts=bool(self.args.manifest or self.args.report))
                 if self.earlier and self.chosen.audit is None else None)
        if whole is not None:  # a finished export: every picture taken over at once, no entry read
            self.console.add_counted(whole.counts, whole.fractional)
            if self.args.manifest or self.args.report:
                self.texts.update(enumerate(self.earlier.texts()))
            self.console.resumed = (len(entries), whole.gone)
            return [], None
        sources = (record.sources_of(self.in_dir, self.names, threads, entries)
                   if self.earlier or self.cluster is not None else None)
        finished = (self.earlier.finished_of(self.names, sources, self.out_dir, threads) if self.earlier
                    else [None] * len(self.names))
        if self.earlier and self.chosen.audit is not None:
            finished = self.embedded(finished)
        todo = []
        for position, done in enumerate(finished):
            if done:
                self.console.add_earlier(position, noted(done.record, self.console.pictures[position][1]))
                self.texts[position] = done.text
                self.log.keep(position, done)
            else:
                todo.append(position)
        if self.earlier:
            self.gone = len(set(self.earlier.entries) - set(self.names))
            self.console.resumed = (len(self.console.earlier), self.gone)
            self.moved_back(todo)
        return todo, sources

    def embedded(self, finished):
        """`finished` (Entries, None for a picture to do), less the pictures
        with a crop whose embedding OUT lacks (--audit: its worker was killed
        before it embedded it). Those are cut again, and their crops
        embedded from the pixels as cut, as by an export never stopped: the
        audit would embed them from their files, whose pixels, decoded, are
        not those a lossy writer was handed."""
        from mirelkast_export import audit, audit_store, picture
        names = {}  # the crops the killed run's workers keyed: not read again
        held = audit.embedded_keys(self.chosen.audit, names)
        root = os.path.join(self.out_dir, '')

        def whole(done):
            try:
                return all(audit_store.key_known(root + box.crop.replace('/', os.sep), names.get(box.crop)) in held
                           for box in done.record.boxes if box.status == picture.WRITTEN and box.crop)
            except EnvironmentError:
                return False
        return [done if done is not None and whole(done) else None for done in finished]

    def moved_back(self, todo):
        """The crops that an earlier run moved into another split (--audit),
        of the pictures to do again (changed since, or with no entry: a
        write given up, a picture stopped), moved back into their seeded
        split, where cut writes them again: none is left behind in the
        other, twice."""
        from mirelkast_export import split_mend
        if self.chosen.split is None or self.chosen.split == crops.IMAGESETS:
            return
        entries, strays = self.earlier.entries, self.earlier.strays
        names = [self.names[p] for p in todo if self.names[p] in entries or self.names[p] in strays]
        seeded = crops.splits_of(self.chosen, names)
        back, moves = [], []
        for name in names:
            if name in entries:
                earlier = entries[name].record
                old = split_mend.split_of(earlier)
                if old is not None and old != seeded[name]:
                    back.append((name, old, seeded[name]))
                    moves += split_mend.crop_moves(earlier, old, seeded[name])
            elif strays[name][0] != seeded[name]:
                old, held = strays[name]
                back.append((name, old, seeded[name], held))
                moves += [(crop, split_mend.moved_path(crop, old, seeded[name])) for crop in held]
        if back:
            self.log.append_moves(back)
            split_mend.complete(self.out_dir, moves)
            self.log.moves_made()

    def run(self):
        """The pictures not done yet, through the engine run_pictures picks."""
        from mirelkast_export.cluster import ClusterError
        try:
            todo, sources = self.take_over_earlier()
            finished = _Finished(self.console, self.log, todo, sources, self.texts, self.out_dir, self.stop,
                                 self.page, self.in_dir)
            self.console.start_bar()
            run_pictures(self.program, self.args.jobs, self.cluster, self.in_dir, self.out_dir,
                         [self.names[p] for p in todo], finished, self.stop, self.chosen)
        except EnvironmentError as problem:  # no workers, the dataset failed under them, a full OUT
            from mirelkast_export.pool import ModuleNotLoaded, WorkerFailedToStart
            self.error = (str(problem) if isinstance(problem, (ModuleNotLoaded, WorkerFailedToStart))
                          else _environment_error())
        except ClusterError as problem:  # the scheduler lost, or a batch that cannot run
            self.error = str(problem)
        finally:
            if self.cluster is not None:
                self.cluster.close()

    def mend(self, found, groups):
        """The audit's mend (audit.run) with --split ratios: the crops of
        each near-duplicate group moved into one split (split_mend), the
        record told first, the pictures' records and manifest lines made
        those of their final split. Returns the audit's crops as they are
        then, and the split_mend.Mending."""
        from mirelkast_export import audit, picture, split_mend
        records = self.console.records  # position: PictureRecord, of every picture done
        positions = sorted(records)
        seeded = crops.splits_of(self.chosen, [records[p].name for p in positions])
        where = {}  # crop path: the position of its picture
        pictures = []
        for p in positions:
            written = [box.crop for box in records[p].boxes if box.status == picture.WRITTEN and box.crop]
            for crop in written:
                where[crop] = p
            pictures.append((records[p].name, seeded[records[p].name], len(written)))
        joined = [[records[where[found[i].path]].name for i in group if found[i].path in where] for group in groups]
        mending = split_mend.mend(pictures, joined, self.chosen.split)
        moves = []  # (position, from split, to split)
        for p in positions:
            old = split_mend.split_of(records[p]) or seeded[records[p].name]
            if mending.splits[records[p].name] != old:
                moves.append((p, old, mending.splits[records[p].name]))
        moved = {}
        if moves:
            for p, old, new in moves:
                moved.update(split_mend.crop_moves(records[p], old, new))
            try:
                self.log.append_moves([split_mend.recorded_move(records[p], old, new) for p, old, new in moves])
                split_mend.complete(self.out_dir, sorted(moved.items()))
                self.log.moves_made()
            except EnvironmentError:
                raise audit.AuditError("the crops could not all be moved into their groups' splits: {}: run again "
                                       "with --resume to finish the moves".format(_environment_error()))
            for p, old, new in moves:
                records[p] = split_mend.moved_record(records[p], old, new)
                self.texts[p] = split_mend.moved_text(self.texts[p], old, new)
                if self.page is not None:
                    self.page.parts.pop(p, None)  # its worker's part: the crops where they were
            if self.page is not None:
                self.page.begun = None  # made again from the lines as moved
        found = [crop._replace(path=moved[crop.path], split=moved[crop.path].split('/', 1)[0])
                 if crop.path in moved else crop for crop in found]
        return found, mending

    def finish(self):
        """The audit (which may move crops into other splits), the record
        closed, the lines and the bar done, the manifest and the page
        written, the summary; the exit status, or the end by the signal that
        stopped the export."""
        from mirelkast_export.manifest import write_manifest
        from mirelkast_export.stop import NO_SPACE, NO_SPACE_MESSAGE
        args, say, stop, console, page = self.args, self.say, self.stop, self.console, self.page
        error = self.error
        if stop.reason == NO_SPACE:
            error = error or NO_SPACE_MESSAGE
        console.close_bar()
        console.print_ready(all_done=True)
        console.flush()
        if console.output_error:
            say('{}: {}'.format(PROGRAM, console.output_error))
        audit_lines, audit_error = [], None
        if self.chosen.audit is not None and not stop.requested():
            # With --split ratios, the groups are kept in one split; never
            # after an export that stopped short of its pictures.
            ratios = self.chosen.split is not None and self.chosen.split != crops.IMAGESETS and not error
            audit_lines, audit_error = _audit_run(args, self.chosen.audit, stop, self.mend if ratios else None)
        try:
            self.log.close([entry for _, entry in console.pictures], console.records,
                           lambda: (console.counts(), console.fractional()), self.gone)
        except EnvironmentError:
            error = error or _environment_error()
        if args.manifest:
            try:
                write_manifest(args.manifest, [self.texts[position] for position in sorted(self.texts)])
            except EnvironmentError:
                error = error or compat.error_line()
        if error:
            say('{}: {}'.format(PROGRAM, error))
        if audit_error:
            say('{}: {}'.format(PROGRAM, audit_error))
            error = error or audit_error
        if args.report and not stop.requested():
            # A signal that comes while the page is written ends the program
            # after it: the page is written whole (a temporary file renamed).
            error = page.write() or error
        stopped = stop.reason if stop.requested() else None
        counts = console.summary(stopped, self.others, self.held_before, self.crops_notes.lines)
        for line in audit_lines:
            say(line)
        if stop.number is not None:
            stop.end_by_signal()
            return stop.status()
        return 1 if error or console.output_lost or counts.failed or counts.given_up else 0
