"""The codec the workers hand `cut` by default (--codec libjpeg): it decodes
only the rows and columns that the picture's boxes need and encodes each
crop directly, both with the system's libjpeg-turbo through the program's
built-in module _mirelkast_codec (cli/codec_module.cpp), giving OpenCV's
very pixels and bytes.

`cut` looks its codec up by name in the module's namespace at call time
(run_picture binds the stand-ins), so this is not a second `cut`: imread
returns a picture that decodes when `cut` first slices it, after it has
parsed the annotation, and then decodes the region of every box of the tree
it parsed at once; each slice is cut's own, by numpy's rules, on the pixels
decoded. Whatever might come out otherwise than from OpenCV goes to OpenCV:
a picture that is no baseline or progressive 8-bit JPEG in grey or YCbCr,
an EXIF orientation other than 1 (OpenCV turns the picture), 4:4:0 chroma
under OpenCV 4.1.2 (whose libjpeg-turbo decodes it otherwise), any damage
the library reports in what it decodes, a slice of rows or columns that
were not decoded or that numpy would refuse, any other use of the picture,
and every OpenCV release but the two proven to give the same output. The
rows below the last box are read without their pixels (the entropy data
only): damage anywhere, which the library may report only at the end of the
data, sends the picture to OpenCV, since an older libjpeg-turbo (OpenCV
4.1.2's) decodes some damaged data otherwise without a word.
"""
import os
import sys

from mirelkast_export import compat

try:
    import _mirelkast_codec as _native  # only in the program and its workers
except ImportError:
    _native = None

# OpenCV release: whether its decode of 4:4:0 pictures is the library's.
# 4.1.2 is the CPython 2.7 pin (libjpeg-turbo 2.0.2 inside), 5.1.0 Python 3's.
_PROVEN = {'4.1.2': False, '5.1.0': True}

LIBJPEG, OPENCV = 'libjpeg', 'opencv'
CHOICES = (LIBJPEG, OPENCV)

_QUALITY = 100
_ALL = slice(None)
# Bounds within which the slice rules are worked out here; a slice with a
# larger one is left to numpy, on OpenCV's own picture.
_LIMIT = 1 << 62


def maker(choice):
    """What run_picture makes its codec with for --codec `choice`: None
    (the module's own) for OPENCV or without the program's built-in module;
    else a maker of the codec from (the module's codec, trees), `trees`
    giving the trees the reader parsed."""
    if choice != LIBJPEG or _native is None:
        return None
    return _codec_for


def _codec_for(real, trees):
    """A RegionCodec over OpenCV itself, in a release proven to give the
    same output; any other codec bound in the module (a caller's own) is
    used as it is."""
    opencv = sys.modules.get('cv2')
    if real is not opencv or getattr(opencv, '__version__', None) not in _PROVEN:
        return real
    return RegionCodec(real, trees)


# What the end of the file says when it lacks the end-of-image marker.
NO_END_MARKER = 'the file ends without its end-of-image marker (cut short?)'
# The bytes read from the end of the file for the marker: it may be followed
# by padding.
_TAIL = 64


def damage_of(codec, path):
    """What is known of the damage of the picture `codec` (the codec handed
    `cut`) decoded from `path`: the library's message for its first warning
    when the region decode met one, else NO_END_MARKER when a JPEG file
    does not end with its end-of-image marker (the one look that OpenCV's own
    decode allows cheaply); None when neither was seen."""
    damage = getattr(codec, 'damage', None)
    if damage:
        return damage
    ends = getattr(codec, 'ends', None)
    if ends is not None and ends[0] == path:
        head, tail = ends[1:]  # of the bytes the codec decoded: the file is not read again
    else:
        try:
            with open(path, 'rb') as f:
                head = f.read(2)
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - _TAIL))
                tail = f.read()
        except (EnvironmentError, TypeError, ValueError):
            return None
    if head != b'\xff\xd8':
        return None  # no JPEG (OpenCV reads PNG and others by content)
    return None if tail.rstrip(b'\x00\n\r ').endswith(b'\xff\xd9') else NO_END_MARKER


def view_of(path, side, quality):
    """The JPEG of the report's view of the picture file at `path`, made as
    a RegionPicture watched makes it (from the lowest frequencies of its
    blocks, read from the entropy data alone): None for any picture but a
    JPEG of one sequential scan that is not turned by its EXIF and has no
    damage, and without the program's built-in module."""
    if _native is None:
        return None
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except EnvironmentError:
        return None
    opened = _native.open(data)
    if opened is None or opened[4] != 1 or not _native.watch(opened[0]):
        return None
    return _native.view(opened[0], side, quality)


def crop_bounds(key, height, width):
    """((row_begin, row_end), (col_begin, col_end)) that picture[key] takes,
    by numpy's slice rules, for `cut`'s key (rows, columns, every channel)
    with plain integer bounds; None for any other key."""
    if type(key) is not tuple or len(key) != 3 or type(key[2]) is not slice or key[2] != _ALL:
        return None
    rows, cols = key[0], key[1]
    if type(rows) is not slice or type(cols) is not slice or rows.step is not None or cols.step is not None:
        return None
    for bound in (rows.start, rows.stop, cols.start, cols.stop):
        if bound is not None and (type(bound) not in compat.INTEGERS or not -_LIMIT < bound < _LIMIT):
            return None
    r0, r1 = rows.indices(height)[:2]
    c0, c1 = cols.indices(width)[:2]
    return (r0, max(r0, r1)), (c0, max(c0, c1))


def _box_keys(trees):
    """cut's key for each box of the first tree whose coordinates it takes."""
    from mirelkast_export import rules
    if not trees:
        return []
    keys = []
    for _, _, bndbox in rules.numbered_boxes(trees[0]):
        # One pass over the box's children, each coordinate's first (as
        # find gives it): under Python 2 every find is a path search.
        texts = {}
        for child in bndbox:
            if child.tag in rules.COORDINATES and child.tag not in texts:
                texts[child.tag] = child.text
        try:
            x1, y1, x2, y2 = [int(texts[tag]) for tag in rules.COORDINATES]
        except Exception:
            continue  # cut fails on it, and reads no box after it
        keys.append((slice(y1, y2), slice(x1, x2), _ALL))
    return keys


class RegionCodec(object):
    """OpenCV's cv2 as `cut` sees it, with imread, imencode and imwrite of
    its own; every other name is OpenCV's."""

    def __init__(self, real, trees):
        self.real = real
        self.trees = trees
        self.tall_chroma = _PROVEN[real.__version__]
        # The library's message for the first warning of the region decode:
        # the picture's damage, which OpenCV then decodes as it does.
        self.damage = None
        # (path, first 2 bytes, last _TAIL bytes) of the file read last, for
        # damage_of.
        self.ends = None

    def __getattr__(self, name):
        return getattr(self.real, name)

    def imread(self, path, *args, **kwargs):
        if args or kwargs:
            return self.real.imread(path, *args, **kwargs)
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except EnvironmentError:
            return self.real.imread(path)
        self.ends = (path, data[:2], data[-_TAIL:])
        opened = _native.open(data)
        if opened is None or opened[4] != 1 or (opened[3] and not self.tall_chroma):
            return self.real.imread(path)
        return RegionPicture(self, path, data, opened[0], opened[1], opened[2])

    def imencode(self, ext, image, params=None, *args, **kwargs):
        data = self._encoded(ext, image, params) if not args and not kwargs else None
        if data is None:
            return self.real.imencode(ext, image, *((params,) + args if params is not None else args), **kwargs)
        import numpy
        return True, numpy.frombuffer(data, numpy.uint8)

    def imwrite(self, path, image, params=None, *args, **kwargs):
        data = self._encoded(_extension(path), image, params) if not args and not kwargs else None
        if data is None:
            return self.real.imwrite(path, image, *((params,) + args if params is not None else args), **kwargs)
        try:
            with open(path, 'wb') as f:
                f.write(data)
        except EnvironmentError:
            return False
        return True

    # The writer of the export (picture._ObservedCodec) takes this imwrite for
    # OpenCV's: the same bytes, which it writes into place itself.
    imwrite.same_bytes_as_opencv = True

    def _encoded(self, ext, image, params):
        """The direct encode, for what imencode(ext, image, params) would make
        of `cut`'s crop (a BGR uint8 array at quality 100); None otherwise."""
        if ext not in ('.jpg', b'.jpg') or params is None or len(params) != 2:
            return None
        try:
            if int(params[0]) != int(self.real.IMWRITE_JPEG_QUALITY) or int(params[1]) != _QUALITY:
                return None
        except (TypeError, ValueError):
            return None
        if type(image).__name__ != 'ndarray' or getattr(image, 'dtype', None) != 'uint8':
            return None
        return _native.encode(image, _QUALITY)


def _extension(path):
    dot = path.rfind(b'.' if isinstance(path, bytes) else '.')
    return path[dot:].lower() if dot >= 0 else path[:0]


class RegionPicture(object):
    """The picture imread returned, decoded when first sliced: the rows and
    columns of every box of the tree the reader parsed (and of this slice),
    at once. A slice within them is a view of those pixels; anything else
    is done on OpenCV's own decode of the whole picture."""

    def __init__(self, codec, path, data, decoder, height, width):
        self._codec = codec
        self._path = path
        self._data = data
        self._decoder = decoder
        self._height, self._width = height, width
        self._region = None   # (pixels, row intervals, first row, first column, window)
        self._whole = None
        self._watched = None  # (side, quality) of the view the decode makes
        self._view = None


    @property
    def shape(self):
        return (self._height, self._width, 3)

    def __getattr__(self, name):
        return getattr(self._opencv(), name)

    def watch(self, side, quality):
        """Has the decode to come keep what the report's view is made of,
        which it reads from the entropy data anyway (docs/report.md); False
        for a picture that cannot be watched (not of one sequential scan)."""
        if self._decoder is None or self._region is not None or not _native.watch(self._decoder):
            return False
        self._watched = (side, quality)
        return True

    def view(self):
        """The JPEG of the report's view, at most `side` pixels a side, from
        what the decode kept; a picture that cut never sliced has its
        entropy data read for it here. None when there is none (damage, no
        watch, OpenCV's decode taken)."""
        if self._watched is not None and self._view is None and self._decoder is not None and \
                self._region is None:
            self._view = _native.view(self._decoder, *self._watched)
            self._note_damage()
            self._decoder = None
        return self._view

    def _note_damage(self):
        warning = _native.warning(self._decoder)
        if warning:
            self._codec.damage = warning.decode('ascii', 'replace') if compat.PY3 else warning

    def whole(self):
        """The whole picture as a BGR array of rows x columns x 3, for the
        report's view: decoded once by the region decode over every row and
        column (OpenCV's very pixels, as for any region), from which the
        crops then come too; OpenCV's own decode (None if it has none)
        where the library refuses the data. A separate scaled decode for the
        view would read the entropy data a second time, which costs most of
        a whole decode (docs/performance.md)."""
        if self._whole is None and self._region is None and self._decoder is not None:
            self._decode(((0, self._height), (0, self._width)))
        if self._region:
            pixels, intervals, _, first_col, _ = self._region
            if intervals == [(0, self._height)] and first_col == 0 and pixels.shape[1] == self._width:
                return pixels
        return self._opencv()

    def _opencv(self):
        if self._whole is None:
            self._decoder = None
            self._whole = self._codec.real.imread(self._path)
        return self._whole

    def __getitem__(self, key):
        bounds = crop_bounds(key, self._height, self._width) if self._whole is None else None
        if bounds is None:
            return self._opencv()[key]
        (r0, r1), (c0, c1) = bounds
        import numpy
        if r0 == r1 or c0 == c1:
            return numpy.empty((r1 - r0, c1 - c0, 3), numpy.uint8)
        if self._region is None:
            self._decode(bounds)
        if self._region is not False:
            pixels, intervals, first_row, first_col, (w0, w1) = self._region
            if w0 <= c0 and c1 <= w1 and any(b <= r0 and r1 <= e for b, e in intervals):
                return pixels[r0 - first_row:r1 - first_row, c0 - first_col:c1 - first_col, :]
        return self._opencv()[key]

    def _decode(self, bounds):
        wanted = [bounds]
        for key in _box_keys(self._codec.trees()):
            box = crop_bounds(key, self._height, self._width)
            if box is not None and box[0][0] < box[0][1] and box[1][0] < box[1][1]:
                wanted.append(box)
        intervals = []
        for begin, end in sorted(rows for rows, _ in wanted):
            if intervals and begin <= intervals[-1][1]:
                intervals[-1] = (intervals[-1][0], max(end, intervals[-1][1]))
            else:
                intervals.append((begin, end))
        window = (min(cols[0] for _, cols in wanted), max(cols[1] for _, cols in wanted))
        decoded = _native.region(self._decoder, window[0], window[1], intervals)
        if decoded is not None and self._watched is not None:
            self._view = _native.view(self._decoder, *self._watched)
        self._note_damage()
        self._decoder = None
        if decoded is None:
            self._region = False
            return
        import numpy
        data, first_col, cols = decoded
        first_row = intervals[0][0]
        pixels = numpy.frombuffer(data, numpy.uint8).reshape(intervals[-1][1] - first_row, cols, 3)
        self._region = (pixels, intervals, first_row, first_col, window)
