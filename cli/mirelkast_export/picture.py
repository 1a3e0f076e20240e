"""One picture through the module's own `cut`, with its console lines
captured and its writes observed through the module's host services, which
`cut` looks up by name in the module's namespace at call time."""
import sys
import traceback


class _Capture(object):
    """Stands in for sys.stdout during one `cut`: keeps what it prints, in
    the pieces it was written in."""

    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass


class _CountingCodec(object):
    """The codec module as `cut` sees it during one call: everything passes
    through to the module bound before the call; successful writes are
    counted."""

    def __init__(self, codec):
        self._codec = codec
        self.written = 0

    def __getattr__(self, name):
        return getattr(self._codec, name)

    def imwrite(self, *args, **kwargs):
        ok = self._codec.imwrite(*args, **kwargs)
        if ok:
            self.written += 1
        return ok


def error_text():
    """The pending exception as one line: its type and message."""
    kind, value = sys.exc_info()[:2]
    return traceback.format_exception_only(kind, value)[-1].strip()


def run_picture(module, in_dir, out_dir, name):
    """`cut` on one picture, with its console lines captured. Returns
    ('done', result, crops written, lines) or ('failed', error, crops
    written, lines)."""
    capture = _Capture()
    counter = None
    saved_stdout = sys.stdout
    try:
        counter = _CountingCodec(module.cv2)
        module.cv2 = counter
        sys.stdout = capture
        try:
            idx = module.cut(in_dir, name, out_dir)
        finally:
            sys.stdout = saved_stdout
            if module.cv2 is counter:  # unless the call rebound it itself
                module.cv2 = counter._codec
    except Exception:
        return ('failed', error_text(), counter.written if counter else 0, capture.parts)
    return ('done', idx, counter.written, capture.parts)
