"""What the export prints: each picture's lines in listing order as the
records come in, the progress bar on a terminal, and the summary, which is
counted from the records."""
import collections
import sys
import time

from mirelkast_export import PROGRAM
from mirelkast_export import picture
from mirelkast_export.options import skipped_box_lines
from mirelkast_export.rules import PROGRESS

# The progress bar is redrawn at most once in this time.
BAR_SECONDS = 0.25


class Report(object):
    """Prints each picture's lines in listing order as records come in,
    keeps the records, and draws the progress bar."""

    def __init__(self, pictures, num, quiet, started):
        self.pictures = pictures  # (listing index, entry) per picture
        self.num = num
        self.quiet = quiet
        self.started = started
        self.records = {}  # position: PictureRecord, of every picture done
        self.next = 0      # the first position not yet printed or passed
        self.ready = []    # positions whose turn has come, not yet printed
        self.bar = None
        self.bar_shares_stdout = False
        self.bar_drawn = 0.0
        self.output_lost = False  # standard output failed: nothing more is written to it

    def start_bar(self):
        if not is_terminal(sys.stderr):
            return
        from tqdm import tqdm
        tqdm.monitor_interval = 0  # no helper thread: the bar is redrawn as results come in
        self.bar = tqdm(total=len(self.pictures), unit='pic', file=sys.stderr, mininterval=BAR_SECONDS,
                        leave=False, dynamic_ncols=True)
        self.bar_shares_stdout = is_terminal(sys.stdout)

    def close_bar(self):
        if self.bar is not None:
            bar, self.bar = self.bar, None
            bar.close()

    def add(self, position, record):
        self.records[position] = record
        if self.bar is not None:
            self.bar.update(1)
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

    def _print(self):
        ready, self.ready = self.ready, []
        out = sys.stdout
        for position in ready:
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
                except EnvironmentError:
                    self.output_lost = True
                    raise
            if failed:
                sys.stderr.write('{}/{} {} failed: {}\n'.format(i + 1, self.num, entry, record.error))
            for line in skipped_box_lines(i, self.num, entry, record):
                sys.stderr.write(line + '\n')

    def counts(self):
        return count(self.records.values())

    def summary(self, interrupted=False):
        elapsed = time.time() - self.started
        counts = self.counts()
        left = len(self.pictures) - counts.done
        line = '{}: {}{} pictures listed: {} exported, {} skipped, {} failed{}; ' \
               '{} boxes: {} crops written, {} refused or given up{}; {:.2f} s, {:.1f} pictures/s'.format(
                   PROGRAM, 'interrupted: ' if interrupted else '', len(self.pictures),
                   counts.exported, counts.skipped, counts.failed,
                   ', {} not done'.format(left) if left else '',
                   counts.boxes, counts.crops, counts.refused_or_given_up,
                   ', {} bad boxes skipped'.format(counts.bad_boxes_skipped) if counts.bad_boxes_skipped else '',
                   elapsed, counts.done / elapsed if elapsed > 0 else 0.0)
        sys.stderr.write(line + '\n')


# The summary's figures. done: pictures with a record; exported, skipped
# (missing annotation or undecodable) and failed: by status; boxes: the
# exported pictures' boxes; crops: the boxes written, failed pictures'
# included (what is on disk); refused_or_given_up: exported boxes neither
# written nor skipped; bad_boxes_skipped: boxes passed over by --skip-bad-boxes.
Counts = collections.namedtuple('Counts', 'done exported skipped failed boxes crops refused_or_given_up '
                                          'bad_boxes_skipped')


def count(records):
    exported = skipped = failed = boxes = crops = refused_or_given_up = done = bad_boxes_skipped = 0
    for record in records:
        done += 1
        written = sum(1 for box in record.boxes if box.status == picture.WRITTEN)
        passed_over = sum(1 for box in record.boxes if box.status == picture.BAD_BOX_SKIPPED)
        crops += written
        bad_boxes_skipped += passed_over
        if record.status == picture.FAILED:
            failed += 1
        elif record.status == picture.EXPORTED:
            exported += 1
            if record.result > 0:
                boxes += record.result
                refused_or_given_up += record.result - written - passed_over
        else:
            skipped += 1
    return Counts(done, exported, skipped, failed, boxes, crops, refused_or_given_up, bad_boxes_skipped)


def _has_error_lines(record):
    """Whether the record's lines include some on standard error."""
    return record.status == picture.FAILED or any(box.status == picture.BAD_BOX_SKIPPED for box in record.boxes)


def is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
