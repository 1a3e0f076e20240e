# -*- coding: utf-8 -*-
"""The report's context views: for each picture of an export with
--report, a small JPEG of the whole picture, on which the page draws the
picture's boxes.

A view is made in the worker, from the picture that `cut` has just read
(the codec the worker binds hands it over as it returns it), so it costs no
second decoding. The region codec's picture (the default codec, which
otherwise decodes only where the boxes are) decodes all of itself once, with
OpenCV's very pixels, and the view and the crops come from that decode; a
picture that OpenCV decodes (any the region codec leaves to it, or --codec
opencv) gives its view from OpenCV's whole picture: the same view either
way. One that comes as no array from another codec gets its view from
OpenCV's scaled decoding of the file (a half, a quarter or an eighth).
It is kept in the output root itself, beside the record, as a dot-file:
readers that take each sub-folder of the output root as a class
(torchvision's ImageFolder) see none of them, and a page made again later
(`python -m mirelkast_export.report`) finds them. Its name holds all the
page needs: a digest of the picture's entry name, and the picture's own
size, which maps the boxes' coordinates onto the view.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import hashlib
import os
import re

from mirelkast_export import files, picture
from mirelkast_export.compat import PY2, TEXT, encode_escaped

# The longest side of a view in pixels, and its JPEG quality.
VIEW_SIDE = 256
VIEW_QUALITY = 70
VIEW_PREFIX = '.mirelkast-view-'
_VIEW_NAME = re.compile(r'^\.mirelkast-view-([0-9a-f]{16})-([0-9]+)x([0-9]+)\.jpg$')


def entry_bytes(entry):
    """A picture's entry name as the file system's bytes (a name that is no
    valid UTF-8 comes escaped, as Python 3 and the report's rows hold it)."""
    return encode_escaped(entry)


def key_of(entry):
    """The digest that names a picture's view."""
    return hashlib.sha1(entry_bytes(entry)).hexdigest()[:16]


def view_name(entry, width, height):
    return '%s%s-%dx%d.jpg' % (VIEW_PREFIX, key_of(entry), width, height)


def make_view(cv2, pixels, out_dir, entry, size=None):
    """Writes the view of a picture of `size` (rows, cols; by default the
    pixels') from its decoded `pixels` (an array of rows x cols x channels,
    at that size or scaled down) into out_dir, under another name first and
    then renamed."""
    rows, cols = size or pixels.shape[:2]
    height, width = pixels.shape[:2]
    if not rows or not cols or not height or not width:
        return
    # The nearest pixel for each of the view's: a bilinear scaling took
    # twice as long, an area average longer than the picture's decoding. The
    # view is for seeing where the boxes lie, which this shows as well.
    # The view's size comes from the picture's own, so that a scaled
    # decoding gives the view of the same size as the whole one.
    scale = min(1.0, VIEW_SIDE / max(rows, cols))
    scaled = (max(1, int(round(cols * scale))), max(1, int(round(rows * scale))))
    small = pixels if scaled == (width, height) else cv2.resize(pixels, scaled, interpolation=cv2.INTER_NEAREST)
    ok, data = cv2.imencode('.jpg', small, [cv2.IMWRITE_JPEG_QUALITY, VIEW_QUALITY])
    if not ok:
        return
    name = view_name(entry, cols, rows)
    # Written first under the temporary name of a crop (unique to the
    # process, and one that the next export removes if a kill left it).
    partial = picture.PARTIAL_NAME.format(os.getpid(), next(picture._partials))
    if PY2 and isinstance(out_dir, bytes):
        name, partial = name.encode('ascii'), partial.encode('ascii')
    files.write_atomically(os.path.join(out_dir, name), data.tobytes(), partial=os.path.join(out_dir, partial))


# OpenCV's decodings at an eighth, a quarter and a half of the size, which
# libjpeg-turbo makes in its DCT at a fraction of a whole decoding's cost.
_REDUCED = ((8, 'IMREAD_REDUCED_COLOR_8'), (4, 'IMREAD_REDUCED_COLOR_4'), (2, 'IMREAD_REDUCED_COLOR_2'))


def _scaled_decoding(cv2, side):
    """The cheapest decoding that still gives about VIEW_SIDE pixels on the
    longer side of a picture whose longer side is `side`."""
    for factor, name in _REDUCED:
        if side >= factor * VIEW_SIDE * 3 // 4 and hasattr(cv2, name):
            return getattr(cv2, name)
    return cv2.IMREAD_COLOR


class ViewingCodec(object):
    """The codec a worker binds with --report: passes everything through
    to the one below it, and makes the view of each picture it reads. A view
    that cannot be made (a full disk, a picture of an odd shape) is no
    failure of the export: its page says that the picture has none."""

    def __init__(self, real, out_dir):
        self.real, self.out_dir = real, out_dir

    def __getattr__(self, name):
        return getattr(self.real, name)

    def imread(self, path, *args, **kwargs):
        image = self.real.imread(path, *args, **kwargs)
        if image is not None:
            try:
                self._view(path, image)
            except Exception:
                pass
        return image

    def _view(self, path, image):
        import cv2
        import numpy
        shape = getattr(image, 'shape', None)
        if shape is None or len(shape) not in (2, 3):
            return
        pixels = image
        if not isinstance(image, numpy.ndarray):
            # The region codec's picture, which decodes only where the boxes
            # are: asked for the whole, it decodes every row once, and the
            # view comes from those pixels. Another codec's: from OpenCV's
            # scaled decoding of the file (read with open(), which takes
            # any name the file system has).
            whole = getattr(type(image), 'whole', None)
            if whole is not None:
                pixels = whole(image)
            else:
                with open(path, 'rb') as f:
                    data = numpy.frombuffer(f.read(), numpy.uint8)
                pixels = cv2.imdecode(data, _scaled_decoding(cv2, max(shape[0], shape[1])))
            if pixels is None:
                return
        make_view(cv2, pixels, self.out_dir, os.path.basename(path), (shape[0], shape[1]))


def views_in(out_dir):
    """The views in out_dir: digest of the entry: (file name, width, height)
    of the picture; the newest where a picture has several (it changed
    size between two exports)."""
    try:
        names = os.listdir(out_dir)
    except EnvironmentError:
        return {}
    found = {}
    for name in names:
        if isinstance(name, bytes):
            if not name.startswith(b'.mirelkast-view-'):
                continue
            name = name.decode('ascii', 'replace')
        elif not name.startswith(VIEW_PREFIX):
            continue
        match = _VIEW_NAME.match(TEXT(name))
        if match is None:
            continue
        key = match.group(1)
        view = (TEXT(name), int(match.group(2)), int(match.group(3)))
        if key in found:
            view = max(found[key], view, key=lambda v: _mtime(out_dir, v[0]))
        found[key] = view
    return found


def _mtime(out_dir, name):
    try:
        return os.stat(os.path.join(out_dir, name if not isinstance(out_dir, bytes) else name.encode('ascii'))).st_mtime
    except EnvironmentError:
        return 0
