"""What the export prints: each picture's lines in listing order as the
results come in, the progress bar on a terminal, and the summary."""
import sys
import time

from mirelkast_export import PROGRAM
from mirelkast_export.rules import PROGRESS

# The progress bar is redrawn at most once in this time.
BAR_SECONDS = 0.25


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


def is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
