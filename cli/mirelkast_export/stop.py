"""Why and how far the export stops early. The first Ctrl-C (or SIGTERM),
lost output, a write given up for a full disk, or a worker that cannot
start stops the export after the pictures in flight; a second signal stops it before the next write; a third
kills the workers. After the summary the program ends by the signal that
stopped it, with its default action, so that its caller (a shell loop)
sees it was interrupted."""
import os
import signal
import sys

from mirelkast_export import INTERRUPTED_STATUS

INTERRUPTED = 'interrupted'
TERMINATED = 'terminated'
LOST_OUTPUT = 'output lost'
NO_SPACE = 'no space left on OUT'
# What the program says once it stopped for a full disk: every picture
# after would fail the same way, each write after three tries and pauses.
NO_SPACE_MESSAGE = NO_SPACE + ': make room and run again with --resume'

_REASONS = {'SIGINT': INTERRUPTED, 'SIGTERM': TERMINATED}


class Stop(object):
    def __init__(self):
        self.reason = None  # INTERRUPTED, TERMINATED, LOST_OUTPUT or NO_SPACE
        self.number = None  # the signal that stopped the export
        self.signals = 0    # signals received

    def requested(self):
        return self.reason is not None

    def at_once(self):
        return self.signals >= 2

    def by_force(self):
        return self.signals >= 3

    def output_lost(self):
        if self.reason is None:
            self.reason = LOST_OUTPUT

    def no_space(self):
        if self.reason is None:
            self.reason = NO_SPACE

    def handle(self, number, frame):
        self.signals += 1
        if self.number is None:
            self.number = number
            names = dict((getattr(signal, n), n) for n in _REASONS if hasattr(signal, n))
            if self.reason is None:
                self.reason = _REASONS[names[number]]

    def install(self):
        """Takes Ctrl-C and SIGTERM, unless they were ignored when the
        program started (a command started in the background)."""
        for name in _REASONS:
            number = getattr(signal, name, None)
            if number is not None and signal.getsignal(number) not in (signal.SIG_IGN, None):
                signal.signal(number, self.handle)

    def status(self):
        """The exit status when the export was stopped by a signal."""
        return INTERRUPTED_STATUS if self.number == signal.SIGINT else 128 + self.number

    def end_by_signal(self):
        """Ends the process by the signal that stopped the export, with that
        signal's default action, after flushing what is written. Returns
        only where a process cannot (Windows): then the caller returns
        status()."""
        if self.number is None or os.name == 'nt':
            return
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        signal.signal(self.number, signal.SIG_DFL)
        os.kill(os.getpid(), self.number)
