"""The codec probe of the dataset check: what this process's codec does with
what a picture's header declares (a sample precision, an EXIF orientation),
found on small pictures made in memory; and the capture of what native code
says on standard error meanwhile.

Written for Python 2.7 and 3 alike.
"""
import os
import sys

from mirelkast_export import check_header


class Codec(object):
    """What this process's codec does with what a header declares, found out
    once per process on small pictures made in memory: whether it decodes a
    JPEG of a sample precision, whether it turns a JPEG or a PNG by its EXIF
    orientation. Nothing is read from the dataset here."""

    def __init__(self):
        self._answers = {}

    def _decoded(self, data):
        import cv2
        import numpy as np
        with CapturedStderr():
            return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)

    def _ask(self, key, question):
        if key not in self._answers:
            self._answers[key] = question()
        return self._answers[key]

    def decodes_precision(self, precision, components):
        return self._ask(('precision', precision, components), lambda: self._decoded(
            check_header.flat_jpeg(16, 8, components=components, precision=precision,
                                   frame_marker=0xC1 if precision != 8 else 0xC0)) is not None)

    def turns(self, picture_format):
        if picture_format == 'JPEG':
            return self._ask('JPEG', lambda: _shape(self._decoded(
                check_header.flat_jpeg(16, 8, exif=check_header.exif_block(6)))) == (16, 8))
        if picture_format == 'PNG':
            return self._ask('PNG', self._turns_png)
        return False

    def _turns_png(self):
        import cv2
        import numpy as np
        import struct
        import zlib
        ok, data = cv2.imencode('.png', np.zeros((8, 16, 3), np.uint8))
        data = data.tobytes()
        block = check_header.exif_block(6)
        chunk = struct.pack('>I', len(block)) + b'eXIf' + block + \
            struct.pack('>I', zlib.crc32(b'eXIf' + block) & 0xFFFFFFFF)
        return _shape(self._decoded(data[:33] + chunk + data[33:])) == (16, 8)

    @staticmethod
    def has_reader(path):
        import cv2
        reader = getattr(cv2, 'haveImageReader', None)
        if reader is None:
            return None
        with CapturedStderr():
            return bool(reader(path))


def _shape(image):
    return None if image is None else tuple(image.shape[:2])


class CapturedStderr(object):
    """Keeps what native code writes to standard error (the JPEG library's
    warnings, the codec's own) while it is in effect; `text` has it after.
    One file per process takes it, emptied each time (a forked worker makes
    its own: the parent's would share its offset)."""

    _file = _pid = None

    def __enter__(self):
        self.text = ''
        try:
            sys.stderr.flush()
        except (AttributeError, ValueError, EnvironmentError):
            pass
        if CapturedStderr._pid != os.getpid():
            import tempfile
            CapturedStderr._file, CapturedStderr._pid = tempfile.TemporaryFile(), os.getpid()
        self._file.seek(0)
        self._file.truncate()
        self._saved = os.dup(2)
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode('utf-8', 'replace')
        return False
