"""mirelkast-export DATASET --check: every problem of a dataset at once,
before exporting it, without writing anything.

For every picture the check predicts what the export will do to each of its
boxes, by the rules the module's `cut` follows (the listing, the annotation,
the picture refusal, the coordinates, the slice rules, the label rules, the
codec's empty-crop error), from the annotation and the picture's header:
pixels are decoded only with `decode`. Each problem is a Finding (kind,
picture, box, detail, severity); `check_dataset` gives them with the
predicted outcome of every box, `run_check` prints them and returns the exit
status.

Written for Python 2.7 and 3 alike.
"""
import io
import json
import os
import signal
import sys
import tempfile
import traceback
import unicodedata
from xml.parsers import expat

try:  # Python 2: the reader's C twin builds the same tree many times faster
    import xml.etree.cElementTree as ElementTree
except ImportError:
    import xml.etree.ElementTree as ElementTree

from mirelkast_export import INTERRUPTED_STATUS, PROGRAM, check_header, rules
from mirelkast_export.check_header import read_header, refused_as_bomb

PY3 = sys.version_info[0] >= 3

# ------------------------------------------------------------ findings

# What a finding means for the export, worst first. The first three make the
# check's exit status 1.
STOPS = 'stops'        # an error ends the picture; the serial program stops there
LOSES = 'loses'        # crops the annotation asks for are not written
DAMAGES = 'damages'    # crops are written, but not of what the box shows
NOTE = 'note'          # worth knowing; the crops are as the annotation says
SEVERITIES = (STOPS, LOSES, DAMAGES, NOTE)
SEVERITY_TEXT = {
    STOPS: 'ends the picture with an error (the serial program stops there)',
    LOSES: 'crops not written',
    DAMAGES: 'crops written wrong',
    NOTE: 'note',
}

# Every kind, in the order the report lists them.
KINDS = (
    'annotations-folder-missing',
    'picture-without-annotation',
    'annotation-without-picture',
    'extension-passed-over',
    'annotation-unreadable',
    'entity-declaration',
    'picture-bomb',
    'picture-undecodable',
    'picture-truncated',
    'picture-corrupt',
    'coordinate-unconvertible',
    'box-empty',
    'box-outside',
    'label-missing',
    'label-refused',
    'name-too-long',
    'labels-differ-by-case',
    'labels-differ-by-normalisation',
    'crop-name-collision',
    'size-mismatch',
    'exif-orientation',
    'not-jpeg',
    'jpeg-colour',
    'jpeg-precision',
    'jpeg-coding',
)


class Finding(object):
    """One problem: its kind, the picture's entry name in JPEGImages (an
    annotation's file name for an annotation without picture, None for one
    about the whole dataset), the box number (None for the whole picture),
    what was found and what the export does about it, and its severity."""

    __slots__ = ('kind', 'picture', 'box', 'detail', 'severity')

    def __init__(self, kind, picture, box, detail, severity):
        self.kind, self.picture, self.box, self.detail, self.severity = kind, picture, box, detail, severity

    def as_dict(self):
        return {'kind': self.kind, 'picture': _text(self.picture), 'box': self.box,
                'detail': _text(self.detail), 'severity': self.severity}

    def __repr__(self):
        return 'Finding(%r, %r, %r, %r, %r)' % (self.kind, self.picture, self.box, self.detail, self.severity)


# The predicted outcome of one box.
WRITTEN = 'written'          # a crop of rows x cols is written
REFUSED = 'refused'          # the label is refused as a path: no file
GIVEN_UP = 'given-up'        # every write attempt fails: no file
ENDS = 'ends'                # this box's error ends the picture
NOT_REACHED = 'not-reached'  # an earlier error ended the picture, or it was not loaded

# The predicted outcome of one picture.
NO_ANNOTATION = 'no-annotation'  # "xml not found: ..."
NOT_LOADED = 'not-loaded'        # "fail to load jpg: ..."
FAILED = 'failed'                # an error ended `cut`
DONE = 'done'
UNKNOWN = 'unknown'              # only decoding can tell whether it loads


class BoxPlan(object):
    """What the export does to one box: outcome, crop size (None when only
    decoding can tell), the label as read, and the crop's file name."""

    __slots__ = ('box', 'outcome', 'rows', 'cols', 'label', 'crop')

    def __init__(self, box, outcome, rows=None, cols=None, label=None, crop=None):
        self.box, self.outcome, self.rows, self.cols, self.label, self.crop = box, outcome, rows, cols, label, crop

    def __repr__(self):
        return 'BoxPlan(%r, %r, %r, %r)' % (self.box, self.outcome, self.rows, self.cols)


class PicturePlan(object):
    """One picture's predicted outcome, its boxes' and its findings."""

    __slots__ = ('entry', 'name', 'status', 'boxes', 'findings')

    def __init__(self, entry, name):
        self.entry, self.name = entry, name
        self.status = DONE
        self.boxes = []
        self.findings = []

    def add(self, kind, box, detail, severity):
        self.findings.append(Finding(kind, self.entry, box, detail, severity))


class CheckResult(object):
    """The whole check: the findings in report order, the plan of every
    picture in listing order, and the listing's size."""

    def __init__(self, findings, pictures, listed):
        self.findings, self.pictures, self.listed = findings, pictures, listed

    @property
    def boxes(self):
        return sum(len(p.boxes) for p in self.pictures)

    def harmful(self):
        return [f for f in self.findings if f.severity != NOTE]


class DatasetError(Exception):
    """The dataset cannot be checked at all (no JPEGImages folder): one line,
    exit status 2."""


# ------------------------------------------------------------ the listing rule

def listing_pictures(listing):
    """(position in the listing, entry, base name) of every entry the export
    takes as a picture: the extension ".jpg" exactly, as the host's splitter
    gives it."""
    found = []
    for i, entry in enumerate(listing):
        name, ext = os.path.splitext(entry)
        if ext == rules.PICTURE_EXTENSION:
            found.append((i, entry, name))
    return found


# Extensions of pictures that the export passes over, compared in lower case.
PICTURE_EXTENSIONS = ('.jpg', '.jpeg', '.jpe', '.jfif', '.png', '.bmp', '.gif', '.webp', '.tif', '.tiff')


# ------------------------------------------------------------ text helpers

def _text(value):
    """A name or message as unicode text, bytes decoded as the file system's
    names are."""
    if value is None or not isinstance(value, bytes):
        return value
    return value.decode(sys.getfilesystemencoding() or 'utf-8', 'replace')


def _shown(value):
    """A label or text as it is shown in a detail: quoted, with repr's
    escapes for what cannot be seen."""
    text = _text(value)
    shown = repr(text)
    if not PY3 and shown.startswith('u'):
        shown = shown[1:]
    return shown


def _fs_bytes(text):
    """The length in bytes the file system sees of a name."""
    if isinstance(text, bytes):
        return len(text)
    try:
        return len(text.encode(sys.getfilesystemencoding() or 'utf-8', 'surrogateescape' if PY3 else 'strict'))
    except (UnicodeError, LookupError):
        return len(text.encode('utf-8', 'replace'))


def _fold(text):
    """The form under which a case-insensitive, normalising file system
    takes two names as one."""
    text = unicodedata.normalize('NFC', _text(text))
    return text.casefold() if PY3 else text.lower()


def _error_text(error):
    """An error as the traceback module's last line gives it, as text."""
    return _text(traceback.format_exception_only(type(error), error)[-1].strip())


def _box_range(numbers):
    return ', '.join(str(n) for n in numbers)


# ------------------------------------------------------------ the codec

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
        with _Stderr():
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
        with _Stderr():
            return bool(reader(path))


def _shape(image):
    return None if image is None else tuple(image.shape[:2])


class _Stderr(object):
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
        if _Stderr._pid != os.getpid():
            _Stderr._file, _Stderr._pid = tempfile.TemporaryFile(), os.getpid()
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


# ------------------------------------------------------------ one picture

class _Refusal(Exception):
    pass


class _PrologDone(Exception):
    pass


def _refuse(*args):
    raise _Refusal()


def _stop_at_root(*args):
    raise _PrologDone()


def parse_annotation(data):
    """The root element of an annotation's bytes as the export reads it: an
    entity declaration is refused (_Refusal), a document that is not
    well-formed raises the reader's ParseError."""
    # A declaration in an encoding that shares ASCII's bytes spells ENTITY;
    # the others (UTF-16, UTF-32) hold zero bytes.
    if b'ENTITY' in data or b'\x00' in data:
        prolog = expat.ParserCreate()
        prolog.EntityDeclHandler = _refuse
        prolog.StartElementHandler = _stop_at_root
        try:
            prolog.Parse(data, True)
        except (_PrologDone, expat.ExpatError):
            pass  # the reader reports a document that is not well-formed
    parser = ElementTree.XMLParser()
    parser.feed(data)
    return parser.close()


def _coordinate(bndbox, tag):
    """int() of the coordinate's text, as the export converts it; the error
    it raises otherwise."""
    element = bndbox.find(tag)
    if element is None:
        raise AttributeError("'NoneType' object has no attribute 'text'")
    return int(element.text)


def _size_of(root):
    """(width, height) of the annotation's <size>, None when it gives none
    (absent, empty, zero or not a number)."""
    size = root.find('size')
    if size is None:
        return None
    values = []
    for tag in ('width', 'height'):
        element = size.find(tag)
        try:
            value = float(element.text)
        except (AttributeError, TypeError, ValueError):
            return None
        if value <= 0 or value != int(value):
            return None
        values.append(int(value))
    return tuple(values)


def _axis(low, high, length):
    """The slice rules on one axis: (size of the crop on it, a bound counted
    from the far end, a bound beyond the picture)."""
    start, stop, _ = slice(low, high).indices(length)
    wrapped = -length <= low < 0 or -length <= high < 0
    beyond = low > length or high > length or low < -length or high < -length
    return max(0, stop - start), wrapped, beyond


def _fits(boxes, width, height):
    return all(0 <= x1 < x2 <= width and 0 <= y1 < y2 <= height for x1, y1, x2, y2 in boxes)


class PictureCheck(object):
    """Checks one picture: `run` fills and returns its PicturePlan."""

    def __init__(self, in_dir, entry, name, decode, codec, name_max=255):
        self.in_dir, self.entry, self.name = in_dir, entry, name
        self.decode, self.codec, self.name_max = decode, codec, name_max
        self.plan = PicturePlan(entry, name)

    def run(self):
        plan = self.plan
        xml_file = os.path.join(self.in_dir, 'Annotations', self.name + '.xml')
        try:
            document = check_header.read_file(xml_file)
        except EnvironmentError as error:
            document = error  # there, but not readable: the export's parse fails
        if isinstance(document, EnvironmentError) and not os.path.exists(xml_file):
            plan.status = NO_ANNOTATION
            plan.add('picture-without-annotation', None,
                     'no annotation Annotations/%s.xml: the export prints "xml not found" and passes over the '
                     'picture' % _text(self.name), NOTE)
            return plan
        jpg_file = os.path.join(self.in_dir, rules.PICTURE_FOLDER, self.name + rules.PICTURE_EXTENSION)
        size, loads = self.picture(jpg_file)
        if loads is False:
            plan.status = NOT_LOADED
        elif loads is None:
            plan.status = UNKNOWN
        self.annotation(xml_file, document, size)
        return plan

    # -------------------------------------------------------- the picture

    def picture(self, jpg_file):
        """((rows, cols) the export crops from or None, whether it loads:
        True, False, or None when only decoding can tell)."""
        plan = self.plan
        self.header = header = None
        self.turned = False
        try:
            header = self.header = read_header(jpg_file)
        except EnvironmentError as error:
            plan.add('picture-undecodable', None, 'the picture cannot be read (%s): "fail to load jpg"'
                     % _error_text(error), LOSES)
            return None, False
        if refused_as_bomb(header):
            plan.add('picture-bomb', None,
                     '%s declares %d x %d pixels in %d bytes: refused as a picture bomb without decoding '
                     '("fail to load jpg")' % (header.format, header.width, header.height, header.file_size),
                     LOSES)
            return None, False
        loads = self.loads_by_header(jpg_file, header)
        size = None
        if header.width is not None and loads is not False:
            width, height = header.width, header.height
            if header.orientation is not None and self.codec.turns(header.format):
                width, height = check_header.turned_size(width, height, header.orientation)
                self.turned = check_header.turns(header.orientation)
            size = (height, width)
        if self.decode:
            size, loads = self.decoded(jpg_file, header, size, loads)
        elif header.format == 'JPEG' and header.ends is False and loads:
            plan.add('picture-truncated', None,
                     'the file ends before its end-of-image marker: the codec decodes what is there and fills '
                     'the rest with grey, and its crops are written like any other (--decode tells which boxes)',
                     DAMAGES)
        self.format_notes(header, loads)
        return size, loads

    def loads_by_header(self, jpg_file, header):
        """Whether the codec decodes the file, as far as its header tells."""
        plan = self.plan
        if header.format == 'JPEG':
            problem = None
            if not header.signature:
                problem = 'it starts like a JPEG but not with the codec\'s signature FF D8 FF'
            elif not header.declared:
                problem = 'it has no frame header (no picture size)'
            elif header.components not in (1, 3, 4):
                problem = 'its frame declares %s colour components' % header.components
            elif header.ends is None:
                problem = 'its header ends before any picture data'
            if problem:
                plan.add('picture-undecodable', None, 'a JPEG the codec cannot decode: %s ("fail to load jpg")'
                         % problem, LOSES)
                return False
            if header.frame_marker not in check_header.COMMON_CODINGS:
                plan.add('jpeg-coding', None,
                         'a %s JPEG: JPEG decoders often lack this coding; only --decode tells whether this one '
                         'decodes it' % header.coding, NOTE)
                return None
            if header.precision != 8:
                if not self.codec.decodes_precision(header.precision, header.components):
                    plan.add('picture-undecodable', None,
                             'a %d-bit JPEG: this codec decodes %d-bit samples not at all ("fail to load jpg")'
                             % (header.precision, header.precision), LOSES)
                    return False
            return True
        reader = self.codec.has_reader(jpg_file)
        if reader is False or (reader is None and header.format in (None, 'GIF')):
            what = ('%s bytes' % header.format) if header.format else 'bytes of no picture format'
            plan.add('picture-undecodable', None, '%s under .jpg: the codec has no reader for them '
                     '("fail to load jpg")' % what, LOSES)
            return False
        return True

    def decoded(self, jpg_file, header, size, loads):
        """The picture decoded as the export decodes it: its size, whether it
        loads, and what the JPEG library said about missing or corrupt data."""
        import cv2
        plan = self.plan
        with _Stderr() as said:
            image = cv2.imread(jpg_file)
        if image is None:
            if loads is not False:
                plan.add('picture-undecodable', None, 'the codec cannot decode it ("fail to load jpg")', LOSES)
            return None, False
        if loads is False:  # the header reading was wrong: the codec decides
            plan.findings = [f for f in plan.findings if f.kind != 'picture-undecodable']
        rows, cols = image.shape[:2]
        self.grey_from = None
        if 'Premature end of JPEG file' in said.text:
            self.grey_from = _grey_fill_start(image)
            plan.add('picture-truncated', None,
                     'the file ends before its picture does: the codec fills the rest with grey%s, and its '
                     'crops are written like any other' % (
                         ' (rows %d to %d)' % (self.grey_from, rows - 1) if self.grey_from is not None else ''),
                     DAMAGES)
        elif 'Corrupt JPEG data' in said.text:
            plan.add('picture-corrupt', None, 'the JPEG library reports corrupt data (%s): parts of the '
                     'picture may be wrong' % said.text.strip().splitlines()[0], DAMAGES)
        if size is not None and size != (rows, cols) and header.width is not None:
            plan.add('not-jpeg', None, 'the header declares %d x %d, the codec gives %d x %d'
                     % (size[1], size[0], cols, rows), NOTE)
        return (rows, cols), True

    def format_notes(self, header, loads):
        plan = self.plan
        if header.format is not None and header.format != 'JPEG' and loads is not False:
            plan.add('not-jpeg', None, '%s bytes under .jpg: the codec goes by the content and decodes it; '
                     'its crops are JPEGs like the others' % header.format, NOTE)
        if header.format == 'JPEG' and loads:
            colour = header.colour()
            if colour == 'grey-scale':
                plan.add('jpeg-colour', None, 'a grey-scale JPEG: the codec gives it three equal channels, so '
                         'its crops are grey pictures in colour JPEGs', NOTE)
            elif colour in ('CMYK', 'YCCK'):
                plan.add('jpeg-colour', None, 'a %s JPEG: the codec converts it to BGR as an Adobe inverted '
                         'CMYK picture; its crops may look different from other viewers' % colour, NOTE)
            if header.precision != 8:
                plan.add('jpeg-precision', None, 'a %d-bit JPEG: the codec gives it 8-bit samples, so its '
                         'crops have 8-bit samples' % header.precision, NOTE)

    # -------------------------------------------------------- the annotation

    def annotation(self, xml_file, document, size):
        plan = self.plan
        loaded = plan.status == DONE or plan.status == UNKNOWN
        not_reached = '' if plan.status == DONE else \
            ' (not reached: the picture is not loaded)' if plan.status == NOT_LOADED else \
            ' (if the picture loads)'
        try:
            if isinstance(document, EnvironmentError):
                raise document
            root = parse_annotation(document)
        except _Refusal:
            if loaded:
                plan.status = FAILED
            plan.add('entity-declaration', None, 'the annotation declares an entity: the export refuses it '
                     '(ParseError: entity declaration refused: %s)%s' % (_text(xml_file), not_reached), STOPS)
            return
        except (ElementTree.ParseError, expat.ExpatError, EnvironmentError) as error:
            if loaded:
                plan.status = FAILED
            plan.add('annotation-unreadable', None, 'the annotation does not parse (%s)%s'
                     % (_error_text(error), not_reached), STOPS)
            return
        self.boxes(root, size, loaded, not_reached)
        self.size_and_orientation(root, size)

    def boxes(self, root, size, loaded, not_reached):
        """Every box in the export's order: label text, the four
        conversions, the crop, the label rules, the directory, the write."""
        plan = self.plan
        ended = not loaded
        self.coordinates = []
        self.truncated_boxes = []
        idx = 0
        for obj in root.findall('object'):
            bndbox = obj.find('bndbox')
            if bndbox is None:
                continue
            idx += 1
            outcome = self.box(idx, obj, bndbox, size, ended, not_reached)
            plan.boxes.append(outcome)
            if outcome.outcome == ENDS and not ended:
                ended = True
                plan.status = FAILED
                not_reached = ' (not reached: box %d ends the picture)' % idx
        if getattr(self, 'grey_from', None) is not None:
            for number, top, bottom in self.truncated_boxes:
                if bottom > self.grey_from:
                    plan.add('picture-truncated', number, 'its crop (rows %d to %d) reaches into the grey '
                             'fill from row %d' % (top, bottom - 1, self.grey_from), DAMAGES)

    def box(self, idx, obj, bndbox, size, ended, not_reached):
        plan = self.plan
        stop = NOT_REACHED if ended else ENDS
        # What a box's error does: the call ends, and with it the serial program.
        ending = not_reached or '; the picture ends here, and the serial program stops'
        name = obj.find('name')
        if name is None:
            plan.add('label-missing', idx, 'the object has no <name>: reading its label fails (AttributeError)%s'
                     % ending, STOPS)
            return BoxPlan(idx, stop)
        label = name.text
        coords = []
        for tag in ('xmin', 'ymin', 'xmax', 'ymax'):
            element = bndbox.find(tag)
            try:
                coords.append(_coordinate(bndbox, tag))
            except (AttributeError, TypeError, ValueError) as error:
                text = 'missing' if element is None else 'empty' if element.text is None else _shown(element.text)
                plan.add('coordinate-unconvertible', idx, '%s %s is not a whole number: int() fails (%s)%s'
                         % (tag, text, _error_text(error), ending), STOPS)
                return BoxPlan(idx, stop, label=label)
        x1, y1, x2, y2 = coords
        self.coordinates.append((x1, y1, x2, y2))
        rows = cols = None
        empty = False
        if size is not None:
            rows, wrap_rows, beyond_rows = _axis(y1, y2, size[0])
            cols, wrap_cols, beyond_cols = _axis(x1, x2, size[1])
            empty = rows == 0 or cols == 0
            if not empty and (wrap_rows or wrap_cols):
                plan.add('box-outside', idx, 'a negative coordinate counts from the far edge (the slice rules): '
                         'the crop is %d x %d, cut from the other side of the picture (%d x %d)%s'
                         % (cols, rows, size[1], size[0], not_reached), DAMAGES)
            elif not empty and (beyond_rows or beyond_cols or x1 < 0 or y1 < 0):
                plan.add('box-outside', idx, 'the box (%d, %d, %d, %d) reaches past the picture (%d x %d): the '
                         'crop is clamped to %d x %d%s' % (x1, y1, x2, y2, size[1], size[0], cols, rows,
                                                            not_reached), NOTE)
            if self.decode:
                top, bottom, _ = slice(y1, y2).indices(size[0])
                self.truncated_boxes.append((idx, top, bottom))
        else:
            empty = (x2 <= x1 and (x1 < 0) == (x2 < 0)) or (y2 <= y1 and (y1 < 0) == (y2 < 0))
        refused, label_bytes = _label_facts(label)
        if refused:
            plan.add('label-refused', idx, 'the label %s is not a single folder name: no folder and no file, the '
                     'box keeps its number%s' % (_shown(label), not_reached), LOSES)
            return BoxPlan(idx, NOT_REACHED if ended else REFUSED, label=label)
        if label is None:
            plan.add('label-missing', idx, 'the <name> is empty: joining it to the output root fails%s'
                     % ending, STOPS)
            return BoxPlan(idx, stop)
        if label_bytes > self.name_max:
            plan.add('name-too-long', idx, 'the label is %d bytes long, more than a folder name can be (%d): '
                     'making its folder fails (OSError)%s' % (label_bytes, self.name_max, ending),
                     STOPS)
            return BoxPlan(idx, stop, label=label)
        if empty:
            why = 'zero width' if x1 == x2 else 'zero height' if y1 == y2 else \
                'inverted' if x2 < x1 or y2 < y1 else 'wholly outside the picture'
            picture = ' (%d x %d)' % (size[1], size[0]) if size is not None else ''
            plan.add('box-empty', idx, 'the box (%d, %d, %d, %d) is %s%s: its crop is empty, and the codec '
                     'refuses to write an empty picture (cv2.error)%s' % (x1, y1, x2, y2, why, picture, ending),
                     STOPS)
            return BoxPlan(idx, stop, 0, 0, label=label)
        crop = u'{}_{}_{}.jpg'.format(_text(self.name), idx, _text(label))
        if 4 * len(crop) > self.name_max and _fs_bytes(crop) > self.name_max:
            plan.add('name-too-long', idx, 'the crop name %s is %d bytes long, more than a file name can be (%d): '
                     'every write fails, three attempts with a pause of a second each, and the box is given up%s'
                     % (_shown(crop), _fs_bytes(crop), self.name_max, not_reached), LOSES)
            return BoxPlan(idx, NOT_REACHED if ended else GIVEN_UP, rows, cols, label=label)
        return BoxPlan(idx, NOT_REACHED if ended else WRITTEN, rows, cols, label=label, crop=crop)

    def size_and_orientation(self, root, size):
        plan, header = self.plan, self.header
        declared = _size_of(root)
        if size is None or header is None or header.width is None:
            return
        stored = (header.width, header.height)  # width, height as stored
        turned = (size[1], size[0])             # what the export crops from
        boxes = self.coordinates
        if header.orientation is not None and check_header.turns(header.orientation):
            if not self.codec.turns(header.format):
                plan.add('exif-orientation', None, 'EXIF orientation %d (%s): this codec does not turn a %s by it, '
                         'so the export crops from the picture as stored, %d x %d'
                         % (header.orientation, check_header.ORIENTATIONS[header.orientation], header.format,
                            stored[0], stored[1]), NOTE)
            else:
                plan.add(*_orientation_finding(header.orientation, stored, turned, boxes, declared))
            return
        if declared is not None and declared != turned:
            plan.add('size-mismatch', None, '<size> says %d x %d, the picture is %d x %d: the boxes were probably '
                     'drawn on a picture of another size, and the crops come from this one'
                     % (declared[0], declared[1], turned[0], turned[1]), DAMAGES)


def _orientation_finding(orientation, stored, turned, boxes, declared):
    """(kind, box, detail, severity) for a picture that the codec turns."""
    fit_turned, fit_stored = _fits(boxes, *turned), _fits(boxes, *stored)
    swaps = stored != turned

    def fits(yes):
        return 'fit' if yes else 'do not fit'

    parts = ['EXIF orientation %d (%s): the codec turns the picture from %d x %d as stored to %d x %d, and the '
             'export crops from the turned picture' % (orientation, check_header.ORIENTATIONS[orientation],
                                                       stored[0], stored[1], turned[0], turned[1])]
    if boxes:
        parts.append('the boxes %s the turned picture and %s the unturned one' % (fits(fit_turned),
                                                                                  fits(fit_stored)))
    size_says = None
    if declared is not None:
        size_says = 'both' if declared == stored == turned else 'turned' if declared == turned else \
            'unturned' if declared == stored else 'neither'
        parts.append('<size> (%d x %d) is %s' % (declared[0], declared[1], {
            'both': 'that of either', 'turned': 'the turned picture\'s', 'unturned': 'the unturned picture\'s',
            'neither': 'that of neither'}[size_says]))
    for_turned = (swaps and size_says == 'turned') or (boxes and fit_turned and not fit_stored)
    for_stored = (swaps and size_says == 'unturned') or (boxes and fit_stored and not fit_turned)
    if for_turned and not for_stored:
        parts.append('so they were drawn on the turned picture and the crops are right')
        return 'exif-orientation', None, ': '.join(parts[:1]) + '; ' + '; '.join(parts[1:]), NOTE
    if for_stored:
        parts.append('so they were probably drawn on the unturned picture, and the crops show other regions')
    else:
        parts.append('nothing tells on which picture they were drawn; most annotation tools show the unturned '
                     'one, and then the crops show other regions')
    return 'exif-orientation', None, parts[0] + '; ' + '; '.join(parts[1:]), DAMAGES


_LABELS = {}  # label: (refused as a path, its length in bytes), as labels repeat


def _label_facts(label):
    facts = _LABELS.get(label)
    if facts is None:
        if not isinstance(label, (bytes, type(u''))):
            return False, 0
        facts = (_label_refused(label), _fs_bytes(label))
        if len(_LABELS) < 10000:
            _LABELS[label] = facts
    return facts


def _label_refused(label):
    """The module's label rule: ".", "..", a separator, or a drive or root
    prefix."""
    if label in ('.', '..', u'.', u'..'):
        return True
    for sep in (os.sep, os.altsep):
        if sep and sep in label:
            return True
    return bool(os.path.splitdrive(label)[0])


def _grey_fill_start(image):
    """The first row of the uniform grey (128) that the JPEG library puts
    where a file's data ends, or None when the last row is not such grey."""
    grey = (image == 128).reshape(image.shape[0], -1).all(axis=1)
    if not grey[-1]:
        return None
    row = len(grey) - 1
    while row > 0 and grey[row - 1]:
        row -= 1
    return row


# ------------------------------------------------------------ the dataset

def _name_max(path):
    try:
        return os.pathconf(path, 'PC_NAME_MAX')
    except (AttributeError, OSError, ValueError):
        return 255


def _case_insensitive(in_dir):
    """True when the dataset's file system takes JPEGImages and jpegimages
    for one folder."""
    same = getattr(os.path, 'samefile', None)
    upper, lower = os.path.join(in_dir, rules.PICTURE_FOLDER), os.path.join(in_dir, rules.PICTURE_FOLDER.lower())
    if not os.path.exists(lower):
        return False
    if same is None:
        return True
    try:
        return same(upper, lower)
    except OSError:
        return False


def _other_case(folder, name):
    """An entry of `folder` that differs from `name` only by case, or None."""
    try:
        for entry in os.listdir(folder):
            if entry != name and entry.lower() == name.lower():
                return entry
    except EnvironmentError:
        pass
    return None


def check_dataset(in_dir, jobs=1, decode=False):
    """Every finding of the dataset at `in_dir`, with the plan of every
    picture: a CheckResult. DatasetError when there is no JPEGImages folder
    to list; KeyboardInterrupt passes through (the workers are ended)."""
    images = os.path.join(in_dir, rules.PICTURE_FOLDER)
    try:
        listing = os.listdir(images)
    except EnvironmentError as error:
        other = _other_case(in_dir, rules.PICTURE_FOLDER) if os.path.isdir(in_dir) else None
        raise DatasetError('no picture folder %s (%s)%s' % (
            _text(images), _error_text(error), ', but there is %s: the export looks for JPEGImages exactly'
            % _text(other) if other else ''))
    pictures = listing_pictures(listing)
    annotations = os.path.join(in_dir, 'Annotations')
    dataset_findings = []
    have_annotations = os.path.isdir(annotations)
    if not have_annotations:
        other = _other_case(in_dir, 'Annotations')
        dataset_findings.append(Finding(
            'annotations-folder-missing', None, None,
            'no folder %s%s: the export passes over every one of the %d pictures ("xml not found")' % (
                _text(annotations), ', but there is %s: the export looks for Annotations exactly' % _text(other)
                if other else '', len(pictures)), LOSES if pictures else NOTE))
    plans = run_pictures(in_dir, pictures, jobs, decode)
    if not have_annotations:
        for plan in plans:
            plan.findings = [f for f in plan.findings if f.kind != 'picture-without-annotation']
    dataset_findings += _listing_findings(in_dir, listing, pictures, have_annotations)
    dataset_findings += _label_findings(plans, _case_insensitive(in_dir))
    findings = [f for plan in plans for f in plan.findings] + dataset_findings
    order = dict((kind, i) for i, kind in enumerate(KINDS))
    positions = dict((entry, i) for i, entry in enumerate(listing))
    findings.sort(key=lambda f: (order[f.kind], positions.get(f.picture, len(listing)),
                                 _text(f.picture) or u'', f.box or 0))
    return CheckResult(findings, plans, len(listing))


def _listing_findings(in_dir, listing, pictures, have_annotations):
    findings = []
    bases = set(name for _, _, name in pictures)
    passed_over = set()
    for entry in listing:
        name, ext = os.path.splitext(entry)
        if ext == rules.PICTURE_EXTENSION:
            continue
        if ext.lower() in PICTURE_EXTENSIONS or (not ext and entry.lower() in PICTURE_EXTENSIONS):
            base = name if ext else entry
            passed_over.add(base)
            annotated = have_annotations and os.path.exists(os.path.join(in_dir, 'Annotations', base + '.xml'))
            why = 'its extension is %s, not .jpg exactly' % _shown(ext) if ext else \
                'the name has nothing before its extension'
            findings.append(Finding('extension-passed-over', entry, None, 'the export passes over it: %s%s' % (
                why, '; its annotation %s.xml is not exported' % _text(base) if annotated else ''),
                LOSES if annotated else NOTE))
    if have_annotations:
        try:
            entries = os.listdir(os.path.join(in_dir, 'Annotations'))
        except EnvironmentError:
            entries = []
        for entry in sorted(entries):
            name, ext = os.path.splitext(entry)
            if ext == '.xml' and name not in bases and name not in passed_over:
                findings.append(Finding('annotation-without-picture', entry, None,
                                        'no picture JPEGImages/%s.jpg: the export never reads this annotation'
                                        % _text(name), NOTE))
    return findings


def _label_findings(plans, case_insensitive):
    findings = []
    counts = {}  # label: boxes
    folded = {}  # label: its folded form
    crops = {}   # folded (label, picture name, box): the first (label, crop name, picture, box)
    for plan in plans:
        name = None
        for box in plan.boxes:
            if box.label is None or box.outcome == REFUSED:
                continue
            label = _text(box.label)
            counts[label] = counts.get(label, 0) + 1
            if label not in folded:
                folded[label] = _fold(label)
            if box.crop is None:
                continue
            # The crop name is name_box_label: folded part by part.
            name = _fold(plan.name) if name is None else name
            first = crops.setdefault((folded[label], name, box.box), (label, box.crop, plan.entry, box.box))
            if first[:2] != (label, box.crop):
                findings.append(Finding(
                    'crop-name-collision', plan.entry, box.box,
                    'its crop %s/%s and the crop %s/%s of %s box %d are one file on a case-insensitive file system '
                    '(Windows, macOS): the later write replaces the other%s' % (
                        label, box.crop, first[0], first[1], _text(first[2]), first[3],
                        '; this file system is one' if case_insensitive else ''),
                    DAMAGES if case_insensitive else NOTE))
    groups = {}
    for label, form in folded.items():
        groups.setdefault(form, []).append(label)
    for form, labels in sorted(groups.items()):
        if len(labels) < 2:
            continue
        normal = {}
        for label in labels:
            normal.setdefault(unicodedata.normalize('NFC', label), []).append(label)
        shown = ', '.join('%s (%d boxes)' % (_shown(label), counts[label]) for label in sorted(labels))
        if any(len(group) > 1 for group in normal.values()):
            findings.append(Finding('labels-differ-by-normalisation', None, None,
                                    'the labels %s are one text in different Unicode forms: separate folders here, '
                                    'one folder on a normalising file system (macOS)' % shown, NOTE))
        if len(normal) > 1:
            findings.append(Finding('labels-differ-by-case', None, None,
                                    'the labels %s differ only by case: separate folders here, one folder on a '
                                    'case-insensitive file system (Windows, macOS)%s'
                                    % (shown, '; this file system is one' if case_insensitive else ''), NOTE))
    return findings


# ------------------------------------------------------------ workers

def run_pictures(in_dir, pictures, jobs, decode):
    """The plan of every picture, in listing order, from `jobs` processes."""
    name_max = _name_max(in_dir)
    work = [(entry, name) for _, entry, name in pictures]
    if jobs > 1 and len(work) > 1 and _can_fork():
        return _Pool(in_dir, decode, name_max).run(work, jobs)
    codec = Codec()
    return [PictureCheck(in_dir, entry, name, decode, codec, name_max).run() for entry, name in work]


def _can_fork():
    # A worker is this process forked: no second interpreter is started, and
    # the embedded program needs none. Where there is no fork (Windows) the
    # check runs in one process.
    return hasattr(os, 'fork')


class _Pool(object):
    """Forked workers, fed chunks of pictures over a pipe each. The parent
    runs no thread, so a worker can be forked anew at any time; a worker
    whose parent is gone sees its pipe end and ends."""

    def __init__(self, in_dir, decode, name_max):
        self.in_dir, self.decode, self.name_max = in_dir, decode, name_max
        self.workers = []  # (process, tasks writer, results reader, positions held)
        self.parent_ends = []

    def run(self, work, jobs):
        import multiprocessing
        import select
        self.multiprocessing = multiprocessing
        results = [None] * len(work)
        self.left = list(range(len(work)))
        self.work = work
        chunk = max(1, min(32, len(work) // (jobs * 8)))
        try:
            for _ in range(min(jobs, (len(work) + chunk - 1) // chunk)):
                self._start()
            for worker in self.workers:
                self._feed(worker, chunk)
            for worker in list(self.workers):
                self._feed(worker, chunk)
                self._close(worker)
            while self.workers:
                readers = dict((worker[2].fileno(), worker) for worker in self.workers)
                ready, _, _ = select.select(list(readers), [], [], 1.0)
                for fd in ready:
                    worker = readers[fd]
                    try:
                        position, plan = worker[2].recv()
                    except (EOFError, EnvironmentError):
                        self._lost(worker, results)
                        continue
                    results[position] = plan
                    worker[3].remove(position)
                    if len(worker[3]) <= chunk:
                        self._feed(worker, chunk)
                    self._close(worker)
        finally:
            self._end_all()
        return results

    def _start(self):
        tasks_reader, tasks_writer = self.multiprocessing.Pipe(duplex=False)
        results_reader, results_writer = self.multiprocessing.Pipe(duplex=False)
        closing = self.parent_ends + [tasks_writer, results_reader]
        process = self.multiprocessing.Process(target=_worker, args=(
            tasks_reader, results_writer, closing, self.in_dir, self.decode, self.name_max))
        process.daemon = True
        process.start()
        tasks_reader.close()
        results_writer.close()
        self.parent_ends += [tasks_writer, results_reader]
        self.workers.append((process, tasks_writer, results_reader, []))

    def _feed(self, worker, chunk):
        if not self.left:
            return
        positions, self.left = self.left[:chunk], self.left[chunk:]
        worker[3].extend(positions)
        worker[1].send([(position,) + self.work[position] for position in positions])

    def _lost(self, worker, results):
        """A worker ended while it held pictures: the first it held is the one
        it was checking, and it takes the blame; the others go back."""
        process, _, _, held = worker
        process.join()
        self._forget(worker)
        if held:
            position = held[0]
            entry, name = self.work[position]
            plan = PicturePlan(entry, name)
            plan.status = NOT_LOADED
            plan.add('picture-undecodable', None, 'checking it ended the worker process (exit status %s): the '
                     'codec fails on it' % process.exitcode, LOSES)
            results[position] = plan
            self.left = held[1:] + self.left
        if self.left:
            self._start()
            self._feed(self.workers[-1], 1)

    def _close(self, worker):
        """Ends a worker that holds nothing when nothing is left."""
        if not worker[3] and not self.left:
            worker[1].send(None)
            worker[0].join()
            self._forget(worker)

    def _forget(self, worker):
        self.workers.remove(worker)
        for end in worker[1:3]:
            end.close()
            self.parent_ends.remove(end)

    def _end_all(self):
        for process, writer, reader, _ in list(self.workers):
            if process.is_alive():
                process.terminate()
            process.join()
            writer.close()
            reader.close()
        self.workers = []


def _worker(tasks, results, closing, in_dir, decode, name_max):
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent ends the workers after Ctrl-C
    if hasattr(signal, 'SIGTERM'):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)  # as the parent ends them
    for end in closing:
        end.close()
    codec = Codec()
    try:
        chunk = tasks.recv()
        while chunk is not None:
            for position, entry, name in chunk:
                results.send((position, PictureCheck(in_dir, entry, name, decode, codec, name_max).run()))
            chunk = tasks.recv()
    except (EOFError, EnvironmentError):
        pass  # the parent is gone


# ------------------------------------------------------------ the report

def write_json(path, result):
    """The findings as a JSON list, one object per finding, written whole or
    not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix='.check-', suffix='.json', dir=folder)
    try:
        with os.fdopen(handle, 'w') as f:
            json.dump([finding.as_dict() for finding in result.findings], f, indent=1, sort_keys=True)
            f.write('\n')
        if os.name == 'nt' and os.path.exists(path):
            os.remove(path)
        os.rename(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def report_lines(result, dataset):
    """The report: every finding grouped by kind, then a count per kind."""
    lines = []
    by_kind = {}
    for finding in result.findings:
        by_kind.setdefault(finding.kind, []).append(finding)
    for kind in KINDS:
        found = by_kind.get(kind)
        if not found:
            continue
        worst = min(SEVERITIES.index(f.severity) for f in found)
        lines.append(u'%s: %d (%s)' % (kind, len(found), SEVERITY_TEXT[SEVERITIES[worst]]))
        for f in found:
            where = _text(f.picture) if f.picture is not None else u'the dataset'
            if f.box is not None:
                where += u' box %d' % f.box
            lines.append(u'  %s: %s' % (where, _text(f.detail)))
    lines.append(u'mirelkast-export: check of %s: %d entries listed, %d pictures, %d boxes' % (
        _text(dataset), result.listed, len(result.pictures), result.boxes))
    for kind in KINDS:
        found = by_kind.get(kind)
        if found:
            counts = ', '.join('%d %s' % (sum(1 for f in found if f.severity == s), s)
                               for s in SEVERITIES if any(f.severity == s for f in found))
            lines.append(u'  %-31s %5d  (%s)' % (kind, len(found), counts))
    harmful = result.harmful()
    if harmful:
        lines.append(u'  %d findings would stop the export, lose crops or damage them' % len(harmful))
    else:
        lines.append(u'  nothing would stop the export or damage its crops')
    return lines


def _write_lines(stream, lines):
    """Lines of text on a stream, what its encoding cannot hold replaced."""
    encoding = getattr(stream, 'encoding', None) or 'utf-8'
    takes_text = PY3 or isinstance(stream, io.TextIOBase)
    for line in lines:
        text = (line + u'\n').encode(encoding, 'replace')
        stream.write(text.decode(encoding) if takes_text else text)
    stream.flush()


def run_check(dataset, jobs=1, decode=False, json_path=None, out=None, err=None):
    """The check of `dataset` printed on `out`; exit status 0 when nothing
    would stop the export or lose or damage crops, 1 when something would (or
    the JSON file cannot be written), 2 when the dataset cannot be checked,
    130 when interrupted."""
    out = out or sys.stdout
    err = err or sys.stderr
    program = PROGRAM
    saved = _stop_on_sigterm()
    try:
        try:
            result = check_dataset(dataset, jobs, decode)
        except DatasetError as error:
            _write_lines(err, [u'%s: %s' % (program, error)])
            return 2
        except KeyboardInterrupt:
            _write_lines(err, [u'%s: check interrupted' % program])
            return INTERRUPTED_STATUS
    finally:
        _restore_sigterm(saved)
    status = 1 if result.harmful() else 0
    if json_path is not None:
        try:
            write_json(json_path, result)
        except (EnvironmentError, ValueError) as error:
            _write_lines(err, [u'%s: cannot write %s: %s' % (program, _text(json_path), _error_text(error))])
            status = 1
    _write_lines(out, report_lines(result, dataset))
    return status


def _on_sigterm(number, frame):
    raise KeyboardInterrupt()


def _stop_on_sigterm():
    """SIGTERM stops the check as Ctrl-C does, unless the caller handles it."""
    term = getattr(signal, 'SIGTERM', None)
    if term is None or signal.getsignal(term) != signal.SIG_DFL:
        return None
    return signal.signal(term, _on_sigterm)


def _restore_sigterm(saved):
    if saved is not None:
        signal.signal(signal.SIGTERM, saved)
