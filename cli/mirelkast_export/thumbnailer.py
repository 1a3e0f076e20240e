"""The report's thumbnails, made in a process of their own: the program
started with THUMBNAILER_FLAG as soon as an export with --report begins.
It imports the codec at once, which then takes place beside the export and
not after it (a tenth of a second, longer than the rest of the page), and
it makes the thumbnails while the program makes the rest of the page.

It is fed over its standard input and answers over its standard output, as
a worker is: a list of crops, (path, size) each, is answered with their
thumbnails (report_thumbnails.thumbnails_here). It writes no file, so it is killed
when it is no longer needed; a Ctrl-C at the terminal does not reach it
(the program decides), and it ends by itself once its input ends, as when
the program is gone. Where it cannot answer, the program makes the
thumbnails itself."""
import io
import os
import subprocess

from mirelkast_export import THUMBNAILER_FLAG
from mirelkast_export.pool import start_ignoring_stops
from mirelkast_export.report_thumbnails import thumbnails_here
from mirelkast_export.wire import ERRORS, binary, receive, send


def thumbnailer_main():
    """Imports the codec, then answers each list of crops until the input
    ends."""
    # Its own standard output is kept for the answers: anything else
    # printed goes to standard error.
    outbox = io.open(binary(os.dup(1)), 'wb')
    os.dup2(2, 1)
    inbox = io.open(binary(0), 'rb', closefd=False)
    import cv2  # noqa: F401  (now, while the export runs)
    try:
        while True:
            send(outbox, thumbnails_here(receive(inbox)))
    except ERRORS:
        return 0  # the input ended: no more to make, or nobody to answer


class Thumbnailer(object):
    """The thumbnailer process of one export, from its start to close()."""

    def __init__(self, program):
        try:
            # It holds no pipe of a worker's (see start_ignoring_stops).
            self.process = start_ignoring_stops([program, THUMBNAILER_FLAG], stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE)
        except EnvironmentError:
            self.process = None  # the thumbnails are made here

    def thumbnails(self, crops):
        """Hands `crops` over; returns the function that gives their
        thumbnails, as report.make_page takes it."""
        if self.process is None or not crops:
            return lambda: thumbnails_here(crops)
        try:
            send(self.process.stdin, crops)
        except EnvironmentError:
            return lambda: thumbnails_here(crops)

        def answer():
            try:
                return receive(self.process.stdout)
            except ERRORS:
                return thumbnails_here(crops)
            finally:
                self._kill()  # its work is done: it ends while the page is finished
        return answer

    def _kill(self):
        try:
            self.process.kill()
        except OSError:
            pass

    def close(self):
        """Ends the process, and waits for it."""
        if self.process is None:
            return
        self._kill()
        process, self.process = self.process, None
        process.wait()
        for stream in (process.stdin, process.stdout):
            try:
                stream.close()
            except EnvironmentError:
                pass
