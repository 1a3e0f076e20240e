# -*- coding: utf-8 -*-
"""The report's context views: for each picture of an export with
--report, a small JPEG of the whole picture, on which the page draws the
picture's boxes.

A view is made in the worker, from what `cut`'s own decode of the picture
gives, so it costs no second decoding. For a JPEG of one sequential scan
(the common baseline JPEG: no EXIF turn, no damage) it comes from the
lowest frequencies of every 8x8 block, which the library decodes from the
entropy data anyway, also for the rows that the region codec (the default
codec, which decodes only where the boxes are) skips: 2 x 2 pixels a block
(a quarter of the picture's size: 125x94 for 500x375), or one a block for a
picture whose quarter would be much larger than VIEW_SIDE. Under
--codec opencv, or for such a JPEG that the region codec leaves to OpenCV,
the same view is made from the file's entropy data alone, so that a picture
has the same view whichever codec read it. Any other picture (progressive,
turned by its EXIF, damaged, no JPEG) gives its view from the whole decoded
picture, scaled to the nearest pixel to VIEW_SIDE on its longer side; the
region codec then decodes all of itself once, with OpenCV's very pixels.

The views are kept in the output root, beside the record, as dot-files
(VIEW_PREFIX<digest>-<width>x<height>.jpg): a folder there would be taken
for one more label by the readers of a folder per label (torchvision's
ImageFolder among them), which skip files. A page made again later
(`python -m mirelkast_export.report`) finds them. A view's name holds all
the page needs: a digest of the picture's entry name, and the picture's
own size, which maps the boxes' coordinates onto the view.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import os
import re

from mirelkast_export import files, picture, region_codec
from mirelkast_export.compat import PY2, TEXT, encode_escaped, sha1_hex
from mirelkast_export.rules import VIEW_PREFIX

# The longest side of a view in pixels, and its JPEG quality.
VIEW_SIDE = 256
VIEW_QUALITY = 70
# The views' names in the output root.
_VIEW_NAME = re.compile(r'^' + re.escape(VIEW_PREFIX) + r'([0-9a-f]{16})-([0-9]+)x([0-9]+)\.jpg$')
# digest: (link, width, height) of the views this process wrote, until the
# page's part of their picture takes them (report.part_of).
made = {}


def entry_bytes(entry):
    """A picture's entry name as the file system's bytes (a name that is no
    valid UTF-8 comes escaped, as Python 3 and the report's rows hold it)."""
    return encode_escaped(entry)


def key_of(entry):
    """The digest that names a picture's view."""
    return sha1_hex(entry_bytes(entry))[:16]


def view_name(entry, width, height):
    """The view's file name in the output root, which is also the page's
    link to it (its characters need no quoting)."""
    return '%s%s-%dx%d.jpg' % (VIEW_PREFIX, key_of(entry), width, height)


def _native_path(out_dir, *segments):
    if PY2 and isinstance(out_dir, bytes):
        segments = [s.encode('ascii') for s in segments]
    return os.path.join(out_dir, *segments)


def write_view(out_dir, entry, size, data):
    """Writes the JPEG `data` as the view of the picture `entry` of `size`
    (rows, cols) into out_dir: as a new file linked in once whole, or under
    another name first and then renamed; out_dir made when missing."""
    rows, cols = size
    key = key_of(entry)
    name = '%s%s-%dx%d.jpg' % (VIEW_PREFIX, key, cols, rows)  # view_name's, the digest made once
    path = _native_path(out_dir, name)
    folder = os.path.dirname(path)
    for attempt in (1, 2):
        try:
            if not files.write_new(path, data):
                # Written first under the temporary name of a crop (unique to
                # the process, and one that the next export removes if a kill
                # left it).
                partial = picture.PARTIAL_NAME.format(os.getpid(), next(picture._partials))
                files.write_atomically(path, data, partial=_native_path(folder, partial))
            made[key] = (name, cols, rows)
            return
        except EnvironmentError:
            if attempt == 2 or os.path.isdir(folder):
                raise
            files.make_dirs(folder)


def make_view(cv2, pixels, out_dir, entry, size=None):
    """Writes the view of a picture of `size` (rows, cols; by default the
    pixels') from its decoded `pixels` (an array of rows x cols x channels,
    at that size or scaled down) into out_dir."""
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
    if ok:
        write_view(out_dir, entry, (rows, cols), data.tobytes())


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
    to the one below it, and makes the view of each picture it reads; the
    view of a picture that the region codec decodes as `cut` slices it is
    made once `cut` is done (finish). A view that cannot be made (a full
    disk, a picture of an odd shape) is no failure of the export: its page
    says that the picture has none."""

    def __init__(self, real, out_dir):
        self.real, self.out_dir = real, out_dir
        self.pending = []  # (path, picture) whose view comes from their decode
        made.clear()  # a process that takes no part (a cluster's worker) keeps none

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

    def finish(self):
        """The views of the pictures read whose decode was to give them:
        from what it kept (a picture that cut never sliced has its entropy
        data read for it), else from the whole decoded picture."""
        pending, self.pending = self.pending, []
        for path, image in pending:
            try:
                data = image.view()
                if data is not None:
                    write_view(self.out_dir, os.path.basename(path), image.shape[:2], data)
                else:
                    self._from_pixels(path, image, image.whole())
            except Exception:
                pass

    def _view(self, path, image):
        import numpy
        shape = getattr(image, 'shape', None)
        if shape is None or len(shape) not in (2, 3):
            return
        if isinstance(image, numpy.ndarray):
            # OpenCV's picture: a JPEG of one sequential scan gets the view
            # the region codec would have made (from the file's entropy
            # data), any other one the view of these pixels.
            data = region_codec.view_of(path, VIEW_SIDE, VIEW_QUALITY)
            if data is not None:
                write_view(self.out_dir, os.path.basename(path), shape[:2], data)
            else:
                self._from_pixels(path, image, image)
            return
        watch = getattr(image, 'watch', None)
        if watch is not None and watch(VIEW_SIDE, VIEW_QUALITY):
            self.pending.append((path, image))
            return
        # The region codec's picture that cannot be watched (progressive):
        # asked for the whole, it decodes every row once, and the view comes
        # from those pixels. Another codec's: from OpenCV's scaled decoding
        # of the file (read with open(), which takes any name the file
        # system has).
        whole = getattr(type(image), 'whole', None)
        if whole is not None:
            pixels = whole(image)
        else:
            import cv2
            with open(path, 'rb') as f:
                data = numpy.frombuffer(f.read(), numpy.uint8)
            pixels = cv2.imdecode(data, _scaled_decoding(cv2, max(shape[0], shape[1])))
        self._from_pixels(path, image, pixels)

    def _from_pixels(self, path, image, pixels):
        if pixels is None:
            return
        import cv2
        make_view(cv2, pixels, self.out_dir, os.path.basename(path), image.shape[:2])


def views_in(out_dir):
    """The views in out_dir: digest of the entry: (link, width, height) of
    the picture; the newest where a picture has several (it changed size
    between two exports)."""
    found = {}
    for name in _listing(out_dir):
        if name.startswith(VIEW_PREFIX):
            match = _VIEW_NAME.match(name)
            if match is not None:
                _keep(found, match, name, out_dir)
    return found


def holds_views(out_dir):
    """Whether out_dir holds a view already (only an earlier export can have
    left views that no picture shows)."""
    return any(name.startswith(VIEW_PREFIX) for name in _listing(out_dir))


def _listing(folder):
    """The names in a folder, as text (only ASCII ones are views); none
    when it cannot be listed."""
    try:
        names = os.listdir(folder)
    except EnvironmentError:
        return []
    return [name.decode('ascii', 'replace') if isinstance(name, bytes) else TEXT(name) for name in names]


def _keep(found, match, href, out_dir):
    key = match.group(1)
    view = (href, int(match.group(2)), int(match.group(3)))
    if key in found and found[key] != view:
        view = max(found[key], view, key=lambda v: _mtime(out_dir, v[0]))
    found[key] = view


def _mtime(out_dir, href):
    try:
        return os.stat(_native_path(out_dir, *href.split('/'))).st_mtime
    except EnvironmentError:
        return 0


def remove_stale(out_dir, shown):
    """Removes from out_dir the views that no picture of the page shows
    (`shown`, the links it shows): an earlier export's, of pictures no
    longer listed or of another size. Only names of the views' pattern are
    ever removed."""
    shown = set(shown)
    for name in _listing(out_dir):
        if name.startswith(VIEW_PREFIX) and name not in shown and _VIEW_NAME.match(name) is not None:
            files.remove(_native_path(out_dir, name))
