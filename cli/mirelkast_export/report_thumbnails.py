"""The report's thumbnails: a small JPEG of a crop as a data: URI, made by
a few threads in this process (or in the thumbnailer, beside the export).

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import base64
import threading

# Thumbnails: the longest side in pixels, their JPEG quality, and the
# threads that make them.
THUMBNAIL_SIDE = 64
THUMBNAIL_QUALITY = 80
THUMBNAIL_THREADS = 2


# The codec's decodings at a half, a quarter and an eighth of the size,
# which skip most of the work for a large crop.
_REDUCED = ((8, 'IMREAD_REDUCED_COLOR_8'), (4, 'IMREAD_REDUCED_COLOR_4'), (2, 'IMREAD_REDUCED_COLOR_2'))


def _decoding(cv2, size):
    """The cheapest decoding that still gives THUMBNAIL_SIDE pixels on the
    longer side of a crop of `size` (None when unknown)."""
    if size is not None:
        for factor, name in _REDUCED:
            if max(size) >= factor * THUMBNAIL_SIDE and hasattr(cv2, name):
                return getattr(cv2, name)
    return cv2.IMREAD_COLOR


def thumbnail(path, cv2, np, size=None):
    """A data: URI of a small JPEG of the crop at `path` (of `size`, when
    known), or None when the file is gone or does not decode. The file is
    read with open() and decoded from memory, which takes any name the file
    system has."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except EnvironmentError:
        return None
    picture = cv2.imdecode(np.frombuffer(data, np.uint8), _decoding(cv2, size))
    if picture is None or picture.size == 0:
        return None
    rows, cols = picture.shape[:2]
    scale = THUMBNAIL_SIDE / max(rows, cols)
    if scale < 1:
        size = (max(1, int(round(cols * scale))), max(1, int(round(rows * scale))))
        picture = cv2.resize(picture, size, interpolation=cv2.INTER_AREA)
    ok, encoded = cv2.imencode('.jpg', picture, [cv2.IMWRITE_JPEG_QUALITY, THUMBNAIL_QUALITY])
    if not ok:
        return None
    return 'data:image/jpeg;base64,' + base64.b64encode(encoded.tobytes()).decode('ascii')


def thumbnails_here(crops):
    """The thumbnails of `crops`, (path, size) each, made in this process:
    a data: URI or None each, in their order. The codec lets go of the
    interpreter while it decodes, scales and encodes, so THUMBNAIL_THREADS
    threads make them together (more only wait for each other)."""
    if not crops:
        return []
    import cv2
    import numpy as np
    made = [None] * len(crops)
    failures = []

    def make(first):
        try:
            for i in range(first, len(crops), THUMBNAIL_THREADS):
                path, size = crops[i]
                made[i] = thumbnail(path, cv2, np, size)
        except Exception as failure:
            failures.append(failure)
    helpers = [threading.Thread(target=make, args=(first,)) for first in range(1, THUMBNAIL_THREADS)]
    for helper in helpers:
        helper.start()
    make(0)
    for helper in helpers:
        helper.join()
    if failures:
        raise failures[0]
    return made


def made_here(crops):
    """The thumbnails of `crops` made in this process once they are asked
    for (the default `thumbnails` of begin_page)."""
    return lambda: thumbnails_here(crops)
