"""The codec probe of the dataset check: what this process's codec does with
what a picture's header declares (a sample precision, an EXIF orientation),
found on small pictures made in memory; and the capture of what native code
says on standard error meanwhile.

Written for Python 2.7 and 3 alike.
"""
import os
import sys

from mirelkast_export import check_header, compat


class Codec(object):
    """What this process's codec does with what a header declares, found out
    once per process on small pictures made in memory: whether it decodes a
    JPEG of a sample precision, whether it turns a JPEG or a PNG by its EXIF
    orientation. Nothing is read from the dataset here."""

    def __init__(self):
        self._answers = {}

    def _decoded(self, data):
        """What the export's decode, cv2.imread of a file, makes of `data`
        (imdecode may differ: OpenCV 5.1 turns a TIFF by its orientation in
        imdecode, and its imread fails on one turned a quarter turn)."""
        import cv2
        import tempfile
        handle, path = tempfile.mkstemp(suffix='.jpg')
        try:
            with os.fdopen(handle, 'wb') as f:
                f.write(data)
            with CapturedStderr():
                try:
                    return cv2.imread(path)
                except cv2.error:
                    return None
        finally:
            os.remove(path)

    def fails_turning(self, picture_format, orientation):
        """True when the codec's decode fails on a picture of this format
        that it turns by this orientation (a quarter turn or not)."""
        if not self.turns(picture_format) or not check_header.turns(orientation):
            return False
        quarter = orientation in check_header.SWAPPING
        return self._ask(('fails', picture_format, quarter), lambda: self._decoded(
            self._sample(picture_format, 6 if quarter else 3)) is None)

    def _sample(self, picture_format, orientation):
        if picture_format == 'JPEG':
            return check_header.flat_jpeg(16, 8, exif=check_header.exif_block(orientation))
        if picture_format == 'TIFF':
            return check_header.flat_tiff(16, 8, orientation)
        if picture_format == 'PNG':
            return self._png(orientation)
        return self._webp(orientation)

    def _ask(self, key, question):
        if key not in self._answers:
            self._answers[key] = question()
        return self._answers[key]

    def decodes_precision(self, precision, components):
        return self._ask(('precision', precision, components), lambda: self._decoded(
            check_header.flat_jpeg(16, 8, components=components, precision=precision,
                                   frame_marker=0xC1 if precision != 8 else 0xC0)) is not None)

    def turns(self, picture_format):
        """Whether the codec turns a picture of this format by its EXIF
        orientation: found on one turned a quarter turn, which either comes
        out turned or fails (fails_turning tells)."""
        if picture_format not in ('JPEG', 'TIFF', 'PNG', 'WebP'):
            return False
        return self._ask(picture_format, lambda: self._turned(picture_format))

    def _turned(self, picture_format):
        import cv2
        import numpy as np
        data = self._sample(picture_format, 6)
        if data is None:
            return False
        with CapturedStderr():
            try:  # in memory, where a codec that turns the picture does so without failing
                image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
            except cv2.error:
                return False
        return _shape(image) == (16, 8)

    @staticmethod
    def _png(orientation):
        import cv2
        import numpy as np
        import struct
        import zlib
        ok, data = cv2.imencode('.png', np.zeros((8, 16, 3), np.uint8))
        data = data.tobytes()
        block = check_header.exif_block(orientation)
        chunk = struct.pack('>I', len(block)) + b'eXIf' + block + \
            struct.pack('>I', zlib.crc32(b'eXIf' + block) & 0xFFFFFFFF)
        return data[:33] + chunk + data[33:]

    @staticmethod
    def _webp(orientation):
        import cv2
        import numpy as np
        try:
            ok, data = cv2.imencode('.webp', np.zeros((8, 16, 3), np.uint8))
        except cv2.error:  # a codec built without WebP
            return None
        return check_header.webp_with_exif(data.tobytes(), 16, 8, orientation) if ok else None

    @staticmethod
    def has_reader(path):
        """True or False, None when the codec cannot tell; the error's text
        when asking raises, as the codec's reader of a format that it was
        built with but keeps disabled (JPEG 2000 under OpenCV 4.1) raises in
        the export's decode too."""
        import cv2
        reader = getattr(cv2, 'haveImageReader', None)
        if reader is None:
            return None
        with CapturedStderr():
            try:
                return bool(reader(path))
            except cv2.error as error:
                return compat.error_text(error)

    # The codec's own caps on a picture's size, checked after it reads the
    # header and before it decodes (OpenCV's validateInputImageSize): past
    # them its decode raises. The environment may set others.
    LIMITS = (('OPENCV_IO_MAX_IMAGE_WIDTH', 1 << 20), ('OPENCV_IO_MAX_IMAGE_HEIGHT', 1 << 20),
              ('OPENCV_IO_MAX_IMAGE_PIXELS', 1 << 30))

    @classmethod
    def beyond_limits(cls, width, height):
        """The phrase naming the cap the size breaks, or None."""
        caps = []
        for name, default in cls.LIMITS:
            try:
                caps.append(int(os.environ.get(name, default)))
            except ValueError:
                caps.append(default)
        for value, cap, what in ((width, caps[0], 'width'), (height, caps[1], 'height'),
                                 (width * height, caps[2], 'pixels')):
            if value > cap:
                return 'its %s (%d) is more than the codec takes (%d)' % (what, value, cap)
        return None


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
