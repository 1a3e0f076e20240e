"""One picture through the module's own `cut`, and its record.

`cut` looks its host services up by name in the module's namespace at call
time, so for one call the module's `cv2` and `ElementTree` are stand-ins
that pass everything through to the services bound before the call and
watch: the reader keeps the tree it parsed, the codec every write (path,
crop size, outcome). The record is read from what they saw and from the
console lines, never by doing any of `cut`'s work again.
"""
import collections
import errno
import itertools
import os
import re
import sys

from mirelkast_export import audit_hook, compat, files, region_codec, rules

# A picture's record.
#   name    the picture's name, as given to `cut` (the entry without ".jpg")
#   status  EXPORTED (cut returned 0 or more), MISSING_ANNOTATION or
#           UNDECODABLE_PICTURE (cut returned -1: told apart by its line),
#           FAILED (cut raised, or the worker running it died), NOT_FINISHED
#           (the export stopped at once in the middle of it)
#   result  what cut returned, None when it did not return
#   error   'Type: message' of the exception, or what ended the worker; else None
#   lines   the console text cut printed, in the pieces it was written in
#   boxes   a BoxRecord per box (object with a bndbox), in the annotation's order
#   environmental  true when the picture failed on the system rather than of
#           its own (cut raised an EnvironmentError or MemoryError: a full
#           disk, a file gone; or the worker running it died): doing it again
#           may end otherwise
#   no_space  true when a write was given up, or the picture failed, for a
#           full file system (ENOSPC): the export stops after it
#   extra   {field: value} of the crops options and of what the export saw:
#           'entry' (the listing entry, set by the program), 'split', 'size'
#           (width, height of the picture decoded), 'orientation' (a line
#           saying the boxes fit only the picture as stored), 'damage' (what
#           the codec or the file's end says of damaged data, the crops cut
#           as the decode gave them); None when empty
PictureRecord = collections.namedtuple('PictureRecord', 'name status result error lines boxes environmental no_space '
                                                        'extra')
PictureRecord.__new__.__defaults__ = (False, False, None)

EXPORTED = 'exported'
MISSING_ANNOTATION = 'missing annotation'
UNDECODABLE_PICTURE = 'undecodable picture'
FAILED = 'failed'
NOT_FINISHED = 'not finished'

# A box's record.
#   box       its number (from 1, over the objects with a bndbox), as in the crop's name
#   label     the text of its <name>, as written (None when there is none)
#   coords    the texts of xmin, ymin, xmax, ymax, as written (None for one missing)
#   crop      the crop file the writes aimed at, relative to the output root with '/'
#             separators; '' when no write was attempted
#   width, height  of the crop as written; None when none was written
#   status    WRITTEN, REFUSED_LABEL (no write attempted: cut went on to the next
#             box), GIVEN_UP (every write attempt returned failure), NOT_REACHED
#             (the picture failed, or was left unfinished, at or before this
#             box: a box whose write raised, which ended the picture, is one),
#             or BAD_BOX_SKIPPED (its crop would be empty, and --skip-bad-boxes
#             passed it over)
#   attempts  the writes tried, the one that raised included
#   used      the four integers cut made of the coordinates (after --coordinates
#             made whole numbers of them); None when it did not get to use them
#   size      the crop file's size in bytes as written; None when none was
#             written, or a caller's own imwrite wrote it
#   extra     {manifest column: value} that the crops options add (the label
#             used, the difficult and truncated flags); None when empty.
#             A box they passed over has status crops.LABEL_DROPPED or
#             crops.FILTERED, the reason in extra['detail']
BoxRecord = collections.namedtuple('BoxRecord', 'box label coords crop width height status attempts used size extra')
BoxRecord.__new__.__defaults__ = (None, None)

WRITTEN = 'written'
REFUSED_LABEL = 'refused label'
GIVEN_UP = 'given up'
NOT_REACHED = 'not reached'
BAD_BOX_SKIPPED = 'bad box skipped'


def failed_record(name, error, out_dir=None, writes=()):
    """The record of a picture whose `cut` gave no answer (its worker died),
    with the boxes of the writes it reported before (see run_picture's
    on_write)."""
    boxes = _box_records(name, out_dir, None, writes, True, None) if writes else []
    return PictureRecord(name, FAILED, None, error, [], boxes, True)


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


class _Passing(object):
    """A host service as `cut` sees it during one call: everything passes
    through to the one bound before the call."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)


class _ObservedReader(_Passing):
    """The XML reader: keeps each tree it parses."""

    def __init__(self, real):
        _Passing.__init__(self, real)
        self.trees = []

    def parse(self, *args, **kwargs):
        tree = self.real.parse(*args, **kwargs)
        self.trees.append(tree)
        return tree


class StopNow(BaseException):
    """Raised by the writer before a write once the export must stop at
    once: `cut` lets it through, and the picture is left unfinished, with
    every crop written before it whole."""


class _ObservedCodec(_Passing):
    """The codec: keeps (path, width, height, written, raised, size,
    failure) for each write; `raised` is true when the write raised (the
    codec's empty-crop error, which ends the picture) rather than returned,
    `size` is the bytes written when this writer wrote them (else None), and
    `failure` the errno of this writer's failed write (else None).

    Where the bound codec's imwrite is OpenCV's own (or region_codec's,
    which gives the same bytes), a crop is encoded by the same codec
    (imencode gives imwrite's very bytes) and written whole into place: a
    new name by a file with no name linked under it, an existing one by a
    temporary name in the crop's folder renamed over it (files.write_new,
    files.write_atomically). However the process stops, no crop file is
    ever left half written under its name, and a write that fails (a full
    disk) leaves nothing. A caller's own imwrite is called as it is."""

    def __init__(self, real, stop_now=None, on_write=None):
        _Passing.__init__(self, real)
        self.shape = self.file = None
        # The options' writing (options.Adjusting: --resize, --format): the
        # crop, its path and the codec's parameters as they are written.
        self.prepared = getattr(real, 'prepared', None)
        self.writes = []
        self.stop_now = stop_now
        self.on_write = on_write

    def imread(self, path, *args, **kwargs):
        image = self.real.imread(path, *args, **kwargs)
        shape = getattr(image, 'shape', None)
        self.shape = tuple(shape[:2]) if shape is not None and len(shape) >= 2 else None
        self.file = getattr(self.real, 'file', None) or path
        return image

    def imwrite(self, path, image, *args, **kwargs):
        if self.stop_now is not None and self.stop_now():
            raise StopNow()
        if self.prepared is not None:
            path, image, args = self.prepared(path, image, args)
        shape = getattr(image, 'shape', None) or (None, None)
        height, width = (shape[0], shape[1]) if len(shape) >= 2 else (None, None)
        ok, raised, size, failure = False, True, None, None
        try:
            if _is_opencv_writer(self.real.imwrite) and getattr(image, 'size', 0) and not kwargs:
                try:
                    size = _write_whole(self.real, path, image, *args)
                except EnvironmentError as error:
                    failure = error.errno
                ok = size is not None
            else:  # an empty crop included: the codec's own error
                ok = self.real.imwrite(path, image, *args, **kwargs)
            raised = False
            return ok
        finally:
            self.writes.append((path, width, height, bool(ok), raised, size, failure))
            if self.on_write is not None:
                self.on_write(self.writes[-1])
            if ok:
                audit_hook.written(path, image)


# The temporary name of a crop being written, beside it: short, so that it
# fits wherever the crop's own name fits, and unique to the process. A
# leftover of a write cut short by a kill does not end in .jpg, so a reader
# of the class folders passes over it.
PARTIAL_NAME = '.mirelkast-{}-{}.part'
_partials = itertools.count(1)
# A worker's journal of writes (see pool), in the output root, named by the
# program's process id and the worker's number.
JOURNAL_NAME = '.mirelkast-{}-{}.writes'
_PARTIAL = re.compile(r'^\.mirelkast-\d+-\d+\.(part|writes)$')


def is_partial(name):
    """Whether a file name is that of a write cut short by a kill, or of the
    journal of a killed worker: a file that is no crop, never one under a
    crop's name."""
    return _PARTIAL.match(name) is not None


def _is_opencv_writer(function):
    if getattr(function, 'same_bytes_as_opencv', False):  # region_codec's
        return True
    try:
        import cv2
    except ImportError:
        return False
    return function is getattr(cv2, 'imwrite', None)


def _extension(path):
    """The crop's format, by its extension: '.jpg' as cut names them, or the
    one --format gave it."""
    ext = os.path.splitext(path)[1]
    return ext.decode('ascii') if isinstance(ext, bytes) else ext


def _write_whole(codec, path, image, params=None):
    """imwrite(path, image, params), by way of a temporary file renamed into
    place. Returns the bytes written; None when the codec fails. A write
    that fails raises its EnvironmentError, with nothing left behind."""
    ok, data = codec.imencode(_extension(path), image, params if params is not None else [])
    if not ok:
        return None
    data = data.tobytes()
    if files.write_new(path, data):  # a new name: no temporary one at all
        return len(data)
    name = PARTIAL_NAME.format(os.getpid(), next(_partials))
    partial = os.path.join(os.path.dirname(path), name.encode('ascii') if isinstance(path, bytes) else name)
    files.write_atomically(path, data, partial=partial)
    return len(data)


def _boxes_in(tree):
    """(number, label, coords) of each object with a bndbox, numbered as cut
    numbers them (rules.numbered_boxes): the direct children `object` of the
    root that have a direct child `bndbox`; the label is the text of an
    object's first direct child `name`, each coordinate that of the
    bndbox's first direct child of its tag. The coordinates are read in one
    pass over the bndbox's children, where a `find` per coordinate walked
    them four times (a third of the time under 2.7; the finds of a single
    tag are the parser's own C code)."""
    root = tree.getroot() if hasattr(tree, 'getroot') else tree
    boxes = []
    for obj in root.findall('object'):
        bndbox = obj.find('bndbox')
        if bndbox is None:
            continue
        name = obj.find('name')
        found = {}
        for child in bndbox:
            tag = child.tag
            if tag in _COORDINATE_TAGS and tag not in found:
                found[tag] = child.text
        get = found.get
        boxes.append((len(boxes) + 1, None if name is None else name.text,
                      (get(_XMIN), get(_YMIN), get(_XMAX), get(_YMAX))))
    return boxes


_COORDINATE_TAGS = frozenset(rules.COORDINATES)
_XMIN, _YMIN, _XMAX, _YMAX = rules.COORDINATES


def _integers(coords):
    """The integers cut makes of four coordinate texts, None when it cannot."""
    try:
        return tuple(int(text) for text in coords)
    except (TypeError, ValueError):
        return None


def _raised(write):
    """Whether a write (path, width, height, written, raised, size,
    failure) raised; a write reported without that field returned."""
    return len(write) > 4 and bool(write[4])


def _size(write):
    return write[5] if len(write) > 5 else None


def _relative(path, out_dir):
    """A crop's path relative to the output root, with '/' separators. cut
    joins the root, the label and the file name, so the root is the path's
    own beginning (os.path.relpath, which works it out from the current
    folder, took 2% of a one-job export)."""
    root = os.path.join(out_dir, '')
    if type(path) is type(root) and path.startswith(root):
        relative = path[len(root):]
    else:
        relative = os.path.relpath(path, out_dir)
    return relative.replace(os.sep, '/')


def _box_records(name, out_dir, tree, writes, failed, adjusting):
    attempts = collections.OrderedDict()  # box number: its writes, in order
    for write in writes:
        path = compat.native_path(write[0])
        number = rules.crop_box_number(name, os.path.basename(path))
        attempts.setdefault(number, []).append((path,) + tuple(write[1:]))
    boxes = _boxes_in(tree) if tree is not None else []
    known = set(number for number, _, _ in boxes)
    # A write the tree does not explain (a reader of the caller's that
    # parses by other means) still counts.
    boxes += [(number, None, None) for number in attempts if number not in known]
    last_tried = max([number for number in attempts if number is not None] or [0])
    records = []
    for number, label, coords in boxes:
        tried = attempts.get(number, [])
        crop, width, height, size = '', None, None, None
        if tried:
            crop = _relative(tried[-1][0], out_dir)
            status = GIVEN_UP
            for write in tried:
                if write[3]:
                    status, width, height, size = WRITTEN, write[1], write[2], _size(write)
            if status == GIVEN_UP and _raised(tried[-1]):
                # The write raised, and its error ended the picture there:
                # no write was given up (that is a write that kept failing).
                status = NOT_REACHED
        elif failed and number > last_tried:
            status = NOT_REACHED
        elif adjusting is not None and number in adjusting.skipped:
            status = BAD_BOX_SKIPPED
        elif adjusting is not None and number in adjusting.passed_over:
            status = adjusting.passed_over[number][0]
        else:
            status = REFUSED_LABEL
        # The tree holds the texts cut read; the record keeps them as written.
        used = _integers(coords) if status != NOT_REACHED and coords is not None else None
        extra = None
        if adjusting is not None:
            label, coords = adjusting.as_written.get(number, (label, coords))
            extra = adjusting.box_extra.get(number) or None
            if number in adjusting.passed_over:
                extra = dict(extra or {}, detail=adjusting.passed_over[number][1])
        records.append(BoxRecord(number, label, coords, crop, width, height, status, len(tried), used, size, extra))
    return records


def _status(result, lines):
    if result >= 0:
        return EXPORTED
    if ''.join(lines).startswith(rules.MISSING_ANNOTATION_PREFIX):
        return MISSING_ANNOTATION
    return UNDECODABLE_PICTURE


def run_picture(module, in_dir, out_dir, name, adjust=None, stop_now=None, on_write=None, codec_maker=None):
    """`cut` on one picture, with its console lines captured and its
    services observed. Returns its PictureRecord. `adjust`, when given,
    makes the reader and codec that the observed ones pass through to
    (options.adjustments). `stop_now`, when given, is asked before each
    write: once it is true the picture is left unfinished (NOT_FINISHED).
    `on_write`, when given, is told of each write (path, width, height,
    written, raised, size, failure) as it ends. `codec_maker`, when given,
    makes the codec that stands for the module's (region_codec.maker) from
    it and the trees the reader parsed."""
    capture = _Capture()
    reader = codec = adjusting = None
    saved_stdout = sys.stdout
    result = error = None
    stopped = environmental = False
    failure = None  # the errno of what cut raised
    try:
        real_reader, real_codec = module.ElementTree, module.cv2
        own_codec = codec_maker(real_codec, lambda: reader.trees) if codec_maker is not None else real_codec
        if adjust is not None:
            adjusting = adjust(real_reader, own_codec, name)
        reader = _ObservedReader(adjusting.reader if adjusting else real_reader)
        codec = _ObservedCodec(adjusting.codec if adjusting else own_codec, stop_now, on_write)
        module.ElementTree, module.cv2 = reader, codec
        services = _bind(module, adjusting.services if adjusting else {})
        sys.stdout = capture
        try:
            result = module.cut(in_dir, name, adjusting.cut_dir(out_dir) if adjusting else out_dir)
        finally:
            sys.stdout = saved_stdout
            # Put back unless the call rebound them itself.
            if module.cv2 is codec:
                module.cv2 = real_codec
            if module.ElementTree is reader:
                module.ElementTree = real_reader
            _unbind(module, services)
    except StopNow:
        stopped = True
    except Exception as raised:
        error = compat.error_line()
        environmental = isinstance(raised, (EnvironmentError, MemoryError))
        failure = getattr(raised, 'errno', None) if environmental else None
    if adjusting is not None and not stopped and hasattr(adjusting, 'finish'):
        adjusting.finish()  # what the options do once cut is done (the report's views)
    tree = reader.trees[0] if reader is not None and reader.trees else None
    boxes = _box_records(name, out_dir, tree, codec.writes if codec is not None else [],
                         stopped or error is not None, adjusting)
    if stopped:
        status = NOT_FINISHED
    else:
        status = FAILED if error is not None else _status(result, capture.parts)
    no_space = failure == errno.ENOSPC or _given_up_for_no_space(codec.writes if codec is not None else [])
    extra = dict(adjusting.extra) if adjusting is not None and adjusting.extra else {}
    if status == EXPORTED and codec is not None and codec.shape is not None and tree is not None and \
            (adjusting is None or adjusting.options.orientation != 'stored'):
        hint = orientation_hint(codec.file or '', codec.shape, boxes)
        if hint:
            extra['orientation'] = hint
    if status == EXPORTED and codec is not None and codec.file:
        damage = region_codec.damage_of(own_codec, codec.file)
        if damage:
            extra['damage'] = damage
    return PictureRecord(name, status, result, error, capture.parts, boxes, environmental, no_space, extra or None)


def _given_up_for_no_space(writes):
    """Whether the last attempt at some crop failed for a full file system:
    one that succeeds after failing is the last of its crop's attempts."""
    last = {}
    for write in writes:
        last[write[0]] = write
    return any(not write[3] and len(write) > 6 and write[6] == errno.ENOSPC for write in last.values())


_MISSING = object()


def _bind(module, services):
    """Binds the services {name: service} in the module's namespace, where
    cut looks them up; returns what they replaced, for _unbind."""
    saved = {}
    for name, service in services.items():
        saved[name] = getattr(module, name, _MISSING)
        setattr(module, name, service)
    return saved


def _unbind(module, saved):
    for name, value in saved.items():
        if value is _MISSING:
            delattr(module, name)
        else:
            setattr(module, name, value)


def _fits(boxes, rows, cols):
    return all(0 <= box.used[0] < box.used[2] <= cols and 0 <= box.used[1] < box.used[3] <= rows
               for box in boxes)


def orientation_hint(path, shape, boxes):
    """When some box does not fit the picture the codec decoded (turned by
    its EXIF orientation) but every box fits it as stored: the line that
    says so and names --orientation stored. The header is read only then."""
    boxes = [box for box in boxes if box.used is not None]
    rows, cols = shape
    if not boxes or _fits(boxes, rows, cols):
        return None
    from mirelkast_export import check_header
    try:
        header = check_header.read_header(path)
    except Exception:
        return None
    if header.orientation is None or not check_header.turns(header.orientation) or header.width is None:
        return None
    if not _fits(boxes, header.height, header.width):
        return None
    return ('EXIF orientation %d: its boxes fit only the picture as stored (%d x %d), not as turned: '
            '--orientation stored' % (header.orientation, header.width, header.height))
