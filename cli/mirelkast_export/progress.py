"""What the export prints: each picture's lines in listing order as the
records come in, the progress bar on a terminal, and the summary, which is
counted from the records."""
import re
import sys
import time

from mirelkast_export import PROGRAM
from mirelkast_export import compat, picture
from mirelkast_export.counts import count
from mirelkast_export.options import ROUND, skipped_box_lines, whole_number
from mirelkast_export.rules import PICTURE_FOLDER, PROGRESS

# The progress bar is redrawn at most once in this time.
BAR_SECONDS = 0.25


# Columns the progress bar leaves free at the end of its line, so that an
# echoed ^C stays on the bar's line and goes with it.
BAR_ROOM = 4
# The summary's lines are laid out to fit this width.
SUMMARY_COLUMNS = 80
# The rows taken for a terminal that reports none (tqdm's own default).
UNKNOWN_ROWS = 20
# Pictures skipped (or not started) are named up to this many, else counted.
NAMED_AT_MOST = 20
# The labels whose crops the summary counts one by one.
LARGEST_LABELS = 10


class Console(object):
    """Prints each picture's lines in listing order as records come in,
    keeps the records, and draws the progress bar."""

    def __init__(self, pictures, num, quiet, started, stop=None):
        self.pictures = pictures  # (listing index, entry) per picture
        self.num = num
        self.quiet = quiet
        self.started = started
        self.stop = stop
        self.records = {}  # position: PictureRecord, of every picture done
        self.earlier = set()  # positions done by an earlier run (--resume): counted, not printed
        self.resumed = None   # (done before, gone from the dataset) of a resumed export
        self.next = 0      # the first position not yet printed or passed
        self.ready = []    # positions whose turn has come, not yet printed
        self.bar = None
        self.bar_shares_stdout = False
        self.bar_drawn = 0.0
        self.output_lost = False  # standard output failed: nothing more is written to it
        self.output_error = None  # what it failed with, one line
        self.notes = []  # what the engines tell the summary (a worker crashed or lost), a line each
        self.counted = None  # the Counts of the pictures taken over whole (add_counted), before the others
        self.counted_fractional = 0  # of those, the pictures that failed on a fractional coordinate
        self._counts = None  # (records, their Counts) when last counted

    def start_bar(self):
        if not is_terminal(sys.stderr):
            return
        from tqdm import tqdm
        from tqdm.utils import _screen_shape_wrapper
        tqdm.monitor_interval = 0  # no helper thread: the bar is redrawn as results come in
        shape = _screen_shape_wrapper()
        columns, rows = _narrower(shape(sys.stderr) if shape else (None, None))
        self.bar = tqdm(total=len(self.pictures), initial=len(self.earlier), unit='pic', file=sys.stderr,
                        mininterval=BAR_SECONDS, leave=False, ncols=columns, nrows=rows)
        if shape:  # follows the terminal's width, as dynamic_ncols does, narrower
            self.bar.dynamic_ncols = lambda stream: _narrower(shape(stream))
        self.bar_shares_stdout = is_terminal(sys.stdout)

    def close_bar(self):
        if self.bar is not None:
            bar, self.bar = self.bar, None
            columns = bar.ncols
            try:
                bar.close()
                if self.stop is not None and self.stop.signals:
                    # What the terminal echoed after the bar (^C) goes too.
                    sys.stderr.write('\r' + ' ' * ((columns or BAR_ROOM) + BAR_ROOM - 1) + '\r')
            except Exception:
                pass

    def add_earlier(self, position, record):
        """A picture an earlier run finished: counted, its lines not printed again."""
        self.records[position] = record
        self.earlier.add(position)

    def add_counted(self, counts, fractional):
        """Every picture, finished by an earlier run, counted whole: `counts`
        are theirs, `fractional` how many failed on a fractional coordinate."""
        self.counted, self.counted_fractional = counts, fractional
        self._counts = None
        self.records = dict.fromkeys(range(len(self.pictures)), _COUNTED)
        self.earlier = set(self.records)
        self.next = len(self.pictures)  # none of them prints a line

    def add(self, position, record):
        self.records[position] = record
        if self.bar is not None:
            try:
                self.bar.update(1)
            except Exception:
                pass
        self.print_ready()

    def print_ready(self, all_done=False):
        """Prints the results that are next in listing order; with all_done,
        every result still held, skipping pictures that have none. Lines that
        have to pass the bar on the terminal are gathered and printed with
        one redraw every BAR_SECONDS."""
        while self.next < len(self.pictures) and (self.next in self.records or all_done):
            if self.next in self.records:
                self.ready.append(self.next)
            self.next += 1
        if not self.ready:
            return
        passes_bar = self.bar is not None and (
            self.bar_shares_stdout or any(_has_error_lines(self.records[p]) for p in self.ready))
        if not passes_bar:
            self._print()
        elif time.time() - self.bar_drawn >= BAR_SECONDS:
            self.bar.clear()
            self._print()
            self.bar.refresh()
            self.bar_drawn = time.time()

    def flush(self):
        """Flushes standard output: lost output is found here at the latest."""
        if self.output_lost:
            return
        try:
            sys.stdout.flush()
        except (EnvironmentError, ValueError):
            self._lose_output()

    def _lose_output(self):
        # Lost output (a full disk, a closed pipe, a line the stream's
        # encoding cannot hold) stops the export, as Ctrl-C does.
        self.output_lost = True
        self.output_error = compat.error_line()
        if self.stop is not None:
            self.stop.output_lost()

    def _print(self):
        ready, self.ready = self.ready, []
        out = sys.stdout
        for position in ready:
            if position in self.earlier:
                continue
            record = self.records[position]
            failed = record.status == picture.FAILED
            i, entry = self.pictures[position]
            if not self.quiet and not self.output_lost:
                try:
                    for part in record.lines:
                        out.write(part)
                    if record.status == picture.EXPORTED and record.result > 0:
                        out.write(PROGRESS.format(i + 1, self.num, entry, record.result) + '\n')
                    if _has_error_lines(record):
                        out.flush()  # keeps the order where both streams meet
                except (EnvironmentError, ValueError):  # UnicodeEncodeError is a ValueError
                    self._lose_output()
            if failed:
                say('{}/{} {} failed: {}'.format(i + 1, self.num, _shown(entry), record.error))
            for line in skipped_box_lines(i, self.num, entry, record):
                say(line)

    def counts(self):
        # Kept until a record comes: the record's index and the summary
        # both take the counts of a finished export.
        if self._counts is None or self._counts[0] != len(self.records):
            records = self.records
            self._counts = len(records), count(
                (records[position] for position in sorted(records) if records[position] is not _COUNTED), self.counted)
        return self._counts[1]

    def fractional(self):
        """The pictures that failed on a fractional coordinate."""
        return self.counted_fractional + sum(1 for record in self.records.values()
                                             if record is not _COUNTED and fractional_failure(record))

    def summary(self, stopped=None, other_files=None, held_before=None, crops_lines=()):
        """The summary on standard error, in lines that fit 80 columns.
        `stopped` says why the export ended early; `other_files` counts the
        picture folder's entries that are no pictures, by extension;
        `held_before` is the set of files the output root held before;
        `crops_lines` are the crops options' lines on the listing (main.crops_notes).
        Returns the counts it was made from."""
        elapsed = time.time() - self.started
        counts = self.counts()
        not_started = [entry for position, (_, entry) in enumerate(self.pictures) if position not in self.records]
        for line in summary_lines(counts, len(self.pictures), stopped, other_files, held_before, not_started):
            say(line)
        for line in crops_lines:
            say(line)
        for note in self.notes:
            for line in _wrapped('  ', [note]):
                say(line)
        fractional = self.fractional()
        if fractional:
            for line in _wrapped('  {} failed on a fractional coordinate: '.format(
                    compat.plural(fractional, 'picture')), ['--coordinates round (or expand) makes such coordinates '
                                                            'whole numbers']):
                say(line)
        if self.resumed:
            say('  resumed: {} done before, {} gone from the dataset'.format(*self.resumed))
        now_done = counts.done - len(self.earlier)
        say('  {:.2f} s, {:.1f} pictures/s'.format(elapsed, now_done / elapsed if elapsed > 0 else 0.0))
        return counts


# The record of a picture counted in Console.counted: none of its own.
_COUNTED = picture.PictureRecord('', picture.EXPORTED, 0, None, [], [], False)


def _narrower(shape):
    """The bar's (width, rows) for the terminal's (columns, rows). A
    terminal that reports no size (a pty whose size was never set says 0 x
    0, which Python 3's tqdm makes -1 x -1) gets the bar at the summary's
    width and tqdm's own 20 rows, as tqdm under Python 2 draws it: taken as
    they are, -1 rows hide the bar altogether."""
    columns, rows = shape
    if not columns or columns < 1:
        columns = SUMMARY_COLUMNS
    return max(columns - BAR_ROOM, 10), (rows if rows and rows >= 1 else UNKNOWN_ROWS)


def _wrapped(head, items):
    """head followed by the items, comma separated, wrapped to fit."""
    import textwrap
    return textwrap.wrap(head + ', '.join(items), SUMMARY_COLUMNS, subsequent_indent='    ',
                         break_long_words=False, break_on_hyphens=False)


def named_or_counted(head, names):
    if not names:
        return []
    if len(names) > NAMED_AT_MOST:
        return ['  {}: {}'.format(head, len(names))]
    return _wrapped('  {}: '.format(head), [_shown(name) for name in names])


def summary_lines(counts, listed, stopped=None, other_files=None, held_before=None, not_started=()):
    """The summary's lines but the last (the time taken)."""
    first = '{}: {}{}'.format(PROGRAM, stopped + ': ' if stopped else '', compat.plural(listed, 'picture') + ' listed')
    other = sum((other_files or {}).values())
    if other:
        first += ', {} in {} passed over'.format(compat.plural(other, 'other file'), PICTURE_FOLDER)
    lines = [first]
    if other:
        kinds = sorted((other_files or {}).items(), key=lambda item: (-item[1], item[0]))
        lines += _wrapped('  other files: ', ['{} {}'.format(ext or '(no extension)', n) for ext, n in kinds])
    line = '  {} exported, {} skipped, {} failed'.format(counts.exported, counts.skipped, counts.failed)
    if counts.not_finished:
        line += ', {} not finished'.format(counts.not_finished)
    if not_started:
        line += ', {} not started'.format(len(not_started))
    lines.append(line)
    line = '  {}: {} written, {} refused, {}'.format(
        compat.plural(counts.boxes, 'box', 'boxes'), compat.plural(counts.crops, 'crop'),
        compat.plural(len(counts.refused), 'label'), compat.plural(len(counts.given_up), 'write') + ' given up')
    lines.append(line)
    if counts.bad_boxes_skipped:
        lines.append('  {} skipped, their crops would be empty'.format(
            compat.plural(counts.bad_boxes_skipped, 'bad box', 'bad boxes')))
    if counts.filtered:
        lines.append('  {} filtered: {}'.format(compat.plural(sum(counts.filtered.values()), 'box', 'boxes'), ', '.join(
            '{} {}'.format(n, why) for why, n in sorted(counts.filtered.items()))))
    if counts.dropped:
        lines.append('  {} passed over for their dropped labels'.format(
            compat.plural(counts.dropped, 'box', 'boxes')))
    if counts.grown:
        lines.append('  {} grown by --pad or --square'.format(compat.plural(counts.grown, 'crop')))
    if set(counts.formats) - set(['jpg']):
        lines.append('  crops per format: ' + ', '.join('{} {}'.format(ext, n)
                                                        for ext, n in sorted(counts.formats.items())))
    if counts.splits:
        lines.append('  crops per split: ' + ', '.join('{} {}'.format(split, n)
                                                       for split, n in sorted(counts.splits.items())))
    if counts.labels:
        largest = sorted(counts.labels.items(), key=lambda item: (-item[1], item[0]))[:LARGEST_LABELS]
        lines += _wrapped('  crops per label ({}): '.format(compat.plural(len(counts.labels), 'label')),
                          ['{} {}'.format(_shown(label), n) for label, n in largest])
    lines += named_or_counted('not finished', counts.unfinished)
    lines += named_or_counted('not started', list(not_started))
    lines += named_or_counted('skipped, no annotation', counts.missing)
    lines += named_or_counted('skipped, picture does not decode', counts.undecodable)
    for name, box, label in counts.refused:
        lines += _wrapped('  label refused: ', ["{} box {} ('{}')".format(_shown(name), box, _shown(label))])
    if counts.damaged:
        lines.append('  {} damaged, their crops cut from the pixels as decoded'.format(
            compat.plural(len(counts.damaged), 'picture')))
    for entry, damage in counts.damaged:
        lines += _wrapped('  damaged picture: ', ['{} ({})'.format(_shown(entry), _shown(damage))])
    for entry, hint in counts.orientation:
        lines += _wrapped('  ', ['{}: {}'.format(_shown(entry), hint)])
    for name, box, crop in counts.given_up:
        lines += _wrapped('  write given up: ', ['{} box {} ({})'.format(_shown(name), box, _shown(crop))])
    if held_before:
        lines.append('  the output root held {} before: {} not written by this export'.format(
            compat.plural(len(held_before), 'file'), len(held_before - counts.written)))
    return lines


# The error of a coordinate that int() refuses, as the record holds it.
_INT_REFUSED = re.compile(r"ValueError: invalid literal for int\(\) with base 10: '(.*)'\Z")


def fractional_failure(record):
    """Whether the picture failed on a fractional coordinate, which
    --coordinates makes a whole number."""
    if record.status != picture.FAILED or record.error is None:
        return False
    match = _INT_REFUSED.search(compat.native(record.error))
    return match is not None and whole_number(match.group(1), ROUND, True) is not None


def _shown(text):
    """A name from the annotation or the file system, as a native str that
    standard error takes, with what cannot be seen escaped (a name may hold
    a terminal's escape sequences)."""
    if text is None:
        return '(none)'
    return compat.visible(text)


def say(line):
    """A line on standard error, which may be missing, closed or full: the
    export never fails for it."""
    try:
        sys.stderr.write(line + '\n')
        sys.stderr.flush()
    except Exception:
        pass


def _has_error_lines(record):
    """Whether the record's lines include some on standard error."""
    return record.status == picture.FAILED or any(box.status == picture.BAD_BOX_SKIPPED for box in record.boxes)


def is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
