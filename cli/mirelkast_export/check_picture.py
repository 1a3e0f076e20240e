"""One picture of the dataset check: what the export will do to it and to
each of its boxes, from its annotation and its header (and its pixels, with
`decode`), by the rules the module's `cut` follows: the annotation's
existence, the picture refusal, the decode, the parse, then per box the
label, the four conversions, the slice rules, the label rules, the folder and
the write. Each problem is a Finding (check_findings).

Written for Python 2.7 and 3 alike.
"""
import os
from xml.parsers import expat

from mirelkast_export import check_header, compat, crops, options, rules
from mirelkast_export.check_codec import CapturedStderr
from mirelkast_export.check_findings import (DAMAGES, DONE, ENDS, FAILED, GIVEN_UP, LOSES, NO_ANNOTATION, NOT_LOADED,
                                             NOT_REACHED, NOTE, REFUSED, SKIPPED, STOPS, UNKNOWN, WRITTEN, BoxPlan,
                                             PicturePlan)
from mirelkast_export.check_header import read_header, refused_as_bomb

ElementTree = compat.element_tree()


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


COORDINATES = rules.COORDINATES  # in the order the export converts them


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
    wrapped = -length <= low < 0 or -length <= high < 0
    beyond = low > length or high > length or low < -length or high < -length
    return rules.slice_extent(low, high, length), wrapped, beyond


def _fits(boxes, width, height):
    return all(0 <= x1 < x2 <= width and 0 <= y1 < y2 <= height for x1, y1, x2, y2 in boxes)


class PictureCheck(object):
    """Checks one picture: `run` fills and returns its PicturePlan."""

    def __init__(self, in_dir, entry, name, decode, codec, name_max=255, chosen=options.DEFAULT):
        self.in_dir, self.entry, self.name = in_dir, entry, name
        self.options = chosen
        self.folders = rules.dataset_folders(in_dir)
        self.name_text = compat.text(name)
        self.decode, self.codec, self.name_max = decode, codec, name_max
        self.plan = PicturePlan(entry, name)
        self.crops = options.crops_given(chosen)
        self.labels = crops.Labels(chosen) if self.crops else None
        self.stored = chosen.orientation == crops.STORED
        self.grey_from = None  # with decode: the first row of a truncated picture's grey fill

    def run(self):
        plan = self.plan
        # The export's paths, os.path.join(in_dir, folder, name + extension),
        # built from the joined folders once: a name from the listing holds
        # no separator or drive that would make the join differ.
        xml_file = self.folders[0] + self.name + rules.ANNOTATION_EXTENSION
        try:
            document = check_header.read_file(xml_file)
        except EnvironmentError as error:
            document = error  # there, but not readable: the export's parse fails
        if isinstance(document, EnvironmentError) and not os.path.exists(xml_file):
            plan.status = NO_ANNOTATION
            plan.add('picture-without-annotation', None,
                     'no annotation Annotations/%s.xml: the export prints "xml not found" and passes over the '
                     'picture' % compat.text(self.name), NOTE)
            return plan
        jpg_file = self.folders[1] + self.entry  # NAME.jpg, or the extension --extensions took
        size, loads = self.picture(jpg_file)
        if plan.status == FAILED:
            return plan  # the codec raises, and cut ends before it reads the annotation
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
        try:
            header = self.header = read_header(jpg_file)
        except EnvironmentError as error:
            plan.add('picture-undecodable', None, 'the picture cannot be read (%s): "fail to load jpg"'
                     % compat.error_text(error), LOSES)
            return None, False
        if refused_as_bomb(header):
            plan.add('picture-bomb', None,
                     '%s declares %d x %d pixels in %d bytes: refused as a picture bomb without decoding '
                     '("fail to load jpg")' % (header.format, header.width, header.height, header.file_size),
                     LOSES)
            return None, False
        loads = self.loads_by_header(jpg_file, header)
        if loads is not False and header.width is not None:
            beyond = self.codec.beyond_limits(header.width, header.height)
            if beyond is not None:
                self.codec_error('%s declares %d x %d pixels: %s, and its decode raises cv2.error'
                                 % (header.format, header.width, header.height, beyond))
                return None, False
        size = None
        if header.width is not None and loads is not False:
            width, height = header.width, header.height
            if header.orientation is not None and self.codec.turns(header.format) and not self.stored:
                width, height = check_header.turned_size(width, height, header.orientation)
                if self.codec.fails_turning(header.format, header.orientation):
                    plan.add('picture-undecodable', None,
                             'a %s with EXIF orientation %d (%s): this codec fails to decode a %s it turns so '
                             '("fail to load jpg")' % (header.format, header.orientation,
                                                        check_header.ORIENTATIONS[header.orientation],
                                                        header.format), LOSES)
                    loads = False
            size = (height, width) if loads is not False else None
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
            elif header.scan_first:
                problem = 'a scan comes before its frame header'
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
        if not isinstance(reader, (bool, type(None))):
            self.codec_error('%s under .jpg: asked whether it reads them, the codec raises (%s)'
                             % ('%s bytes' % header.format if header.format else 'bytes of no picture format',
                                reader.splitlines()[0]))
            return False
        if reader is False or (reader is None and header.format in (None, 'GIF')):
            what = ('%s bytes' % header.format) if header.format else 'bytes of no picture format'
            plan.add('picture-undecodable', None, '%s under .jpg: the codec has no reader for them '
                     '("fail to load jpg")' % what, LOSES)
            return False
        if header.format == 'PNM' and header.ends is False:
            plan.add('picture-undecodable', None, 'a PNM file shorter than the %d x %d picture its header '
                     'declares: the codec decodes nothing of it ("fail to load jpg")'
                     % (header.width, header.height), LOSES)
            return False
        return True

    def codec_error(self, why):
        """The codec raises on the picture: the export's call fails with that
        error, and the serial program stops there."""
        self.plan.status = FAILED
        self.plan.add('picture-undecodable', None, '%s: the picture fails with that error, and the serial '
                      'program stops there' % why, STOPS)

    def decoded(self, jpg_file, header, size, loads):
        """The picture decoded as the export decodes it: its size, whether it
        loads, and what the JPEG library said about missing or corrupt data."""
        import cv2
        plan = self.plan
        try:
            with CapturedStderr() as said:
                image = cv2.imread(jpg_file)
        except cv2.error as error:
            if plan.status != FAILED:
                plan.findings = [f for f in plan.findings if f.kind != 'picture-undecodable']
                self.codec_error('the codec raises (%s)' % compat.error_text(error).splitlines()[0])
            return None, False
        if plan.status == FAILED:  # the header reading was wrong: the codec decides
            plan.status = DONE
            plan.findings = [f for f in plan.findings if f.kind != 'picture-undecodable']
        if image is None:
            if loads is not False:
                plan.add('picture-undecodable', None, 'the codec cannot decode it ("fail to load jpg")', LOSES)
            return None, False
        if loads is False:  # the header reading was wrong: the codec decides
            plan.findings = [f for f in plan.findings if f.kind != 'picture-undecodable']
        rows, cols = image.shape[:2]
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
        ext = os.path.splitext(compat.native(self.entry))[1].lower()
        if header.format is not None and header.format != 'JPEG' and loads is not False and \
                ext == rules.PICTURE_EXTENSION:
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
                     '(ParseError: entity declaration refused: %s)%s' % (compat.text(xml_file), not_reached), STOPS)
            return
        except (ElementTree.ParseError, expat.ExpatError, EnvironmentError, ValueError, LookupError) as error:
            # ValueError: an encoding of several bytes a character (gbk, big5,
            # shift_jis...), which the reader's parser does not take;
            # LookupError: an encoding Python does not know.
            if loaded:
                plan.status = FAILED
            plan.add('annotation-unreadable', None, 'the annotation does not parse (%s)%s'
                     % (compat.error_text(error), not_reached), STOPS)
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
        for idx, obj, bndbox in rules.numbered_boxes(root):
            outcome = self.box(idx, obj, bndbox, size, ended, not_reached)
            plan.boxes.append(outcome)
            if outcome.outcome == ENDS and not ended:
                ended = True
                plan.status = FAILED
                not_reached = ' (not reached: box %d ends the picture)' % idx
        if self.grey_from is not None:
            written = set(box.box for box in plan.boxes if box.outcome == WRITTEN)
            for number, top, bottom in self.truncated_boxes:
                if bottom > self.grey_from and number in written:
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
        try:
            x1, y1, x2, y2 = coords = [int(bndbox.find(tag).text) for tag in COORDINATES]
        except (AttributeError, TypeError, ValueError):
            # The options make whole numbers of the texts before cut reads
            # any; then the first that fails is the export's error.
            coords, converted = [], []
            for tag in COORDINATES:
                element = bndbox.find(tag)
                try:
                    coords.append(_coordinate(bndbox, tag))
                    continue
                except (AttributeError, TypeError, ValueError) as error:
                    text = 'missing' if element is None else 'empty' if element.text is None else \
                        compat.shown(element.text)
                    value = self.whole_number(element, tag)
                    if value is None:
                        plan.add('coordinate-unconvertible', idx, '%s %s is not a whole number: int() fails '
                                 '(%s)%s' % (tag, text, compat.error_text(error), ending), STOPS)
                        return BoxPlan(idx, stop, label=label)
                    converted.append('%s %s is made %d' % (tag, text, value))
                    coords.append(value)
            x1, y1, x2, y2 = coords
            plan.add('coordinate-converted', idx, '%s (--coordinates %s)%s'
                     % (', '.join(converted), self.options.coordinates, not_reached), NOTE)
        self.coordinates.append(coords)
        rows = cols = None
        empty = False
        if size is not None and 0 <= x1 < x2 <= size[1] and 0 <= y1 < y2 <= size[0]:
            rows, cols = y2 - y1, x2 - x1  # inside the picture: the slice rules change nothing
            if self.decode:
                self.truncated_boxes.append((idx, y1, y2))
        elif size is not None:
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
        if self.labels is not None and label is not None and not rules.label_refused(label):
            reason = crops.box_filter(self.options, obj, (x1, y1, x2, y2))[0]
            used = self.labels.used(label)
            if reason is not None or used is None:
                kind = 'box-filtered' if reason is not None else 'label-dropped'
                plan.add(kind, idx, reason or 'label %s dropped' % compat.shown(label), NOTE)
                return BoxPlan(idx, NOT_REACHED if ended else SKIPPED, 0, 0, label=label)
            label = used
        refused, label_bytes, label_text = _label_facts(label)
        if refused:
            plan.add('label-refused', idx, 'the label %s is not a single folder name: no folder and no file, the '
                     'box keeps its number%s' % (compat.shown(label), not_reached), LOSES)
            return BoxPlan(idx, NOT_REACHED if ended else REFUSED, label=label)
        if label is None:
            plan.add('label-missing', idx, 'the <name> is empty: joining it to the output root fails%s'
                     % ending, STOPS)
            return BoxPlan(idx, stop)
        if empty and self.options.skip_bad_boxes:
            plan.add('box-skipped', idx, 'the box (%d, %d, %d, %d) is %s: its crop would be empty, and '
                     '--skip-bad-boxes passes it over with a line naming it (no folder, no file)%s'
                     % (x1, y1, x2, y2, _emptiness(x1, y1, x2, y2, size), not_reached), LOSES)
            return BoxPlan(idx, NOT_REACHED if ended else SKIPPED, 0, 0, label=label)
        if label_bytes > self.name_max:
            plan.add('name-too-long', idx, 'the label is %d bytes long, more than a folder name can be (%d): '
                     'making its folder fails (OSError)%s' % (label_bytes, self.name_max, ending),
                     STOPS)
            return BoxPlan(idx, stop, label=label)
        if empty:
            plan.add('box-empty', idx, 'the box (%d, %d, %d, %d) is %s: its crop is empty, and the codec '
                     'refuses to write an empty picture (cv2.error)%s'
                     % (x1, y1, x2, y2, _emptiness(x1, y1, x2, y2, size), ending), STOPS)
            return BoxPlan(idx, stop, 0, 0, label=label)
        crop = rules.CROP_NAME.format(self.name_text, idx, label_text)
        if 4 * len(crop) > self.name_max and compat.fs_bytes(crop) > self.name_max:
            plan.add('name-too-long', idx, 'the crop name %s is %d bytes long, more than a file name can be (%d): '
                     'every write fails, three attempts with a pause of a second each, and the box is given up%s'
                     % (compat.shown(crop), compat.fs_bytes(crop), self.name_max, not_reached), LOSES)
            return BoxPlan(idx, NOT_REACHED if ended else GIVEN_UP, rows, cols, label=label)
        return BoxPlan(idx, NOT_REACHED if ended else WRITTEN, rows, cols, label=label, crop=crop)

    def whole_number(self, element, tag):
        """The whole number --coordinates makes of a coordinate that int()
        refuses, as the export's options make it; None when it stays as
        written (exact, no text, no finite decimal number)."""
        if self.options.coordinates == options.EXACT or element is None or element.text is None:
            return None
        return options.whole_number(element.text, self.options.coordinates, minimum=tag.endswith('min'))

    def size_and_orientation(self, root, size):
        plan, header = self.plan, self.header
        declared = _size_of(root)
        if size is None or header is None or header.width is None:
            return
        stored = (header.width, header.height)  # width, height as stored
        turned = (size[1], size[0])             # what the export crops from
        boxes = self.coordinates
        if header.orientation is not None and check_header.turns(header.orientation):
            if self.stored:
                turned_size = check_header.turned_size(stored[0], stored[1], header.orientation)
                fit_turned, fit_stored = _fits(boxes, *turned_size), _fits(boxes, *stored)
                if boxes and fit_turned and not fit_stored:
                    plan.add('exif-orientation', None, 'EXIF orientation %d (%s): --orientation stored crops from '
                             'the picture as stored, %d x %d, but the boxes fit only the turned picture: '
                             'export it with --orientation exif' % (header.orientation,
                                                                   check_header.ORIENTATIONS[header.orientation],
                                                                   stored[0], stored[1]), DAMAGES)
                else:
                    plan.add('exif-orientation', None, 'EXIF orientation %d (%s): --orientation stored crops from '
                             'the picture as stored, %d x %d' % (header.orientation,
                                                                 check_header.ORIENTATIONS[header.orientation],
                                                                 stored[0], stored[1]), NOTE)
            elif not self.codec.turns(header.format):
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


def _emptiness(x1, y1, x2, y2, size):
    """Why a box's crop is empty, in words, with the picture's size when
    known."""
    why = 'zero width' if x1 == x2 else 'zero height' if y1 == y2 else \
        'inverted' if x2 < x1 or y2 < y1 else 'wholly outside the picture'
    return why + (' (%d x %d)' % (size[1], size[0]) if size is not None else '')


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
        parts.append('so they were probably drawn on the unturned picture, and the crops show other regions: '
                     'export it with --orientation stored')
    else:
        parts.append('nothing tells on which picture they were drawn; most annotation tools show the unturned '
                     'one, and then the crops show other regions (--orientation stored crops from that one)')
    return 'exif-orientation', None, parts[0] + '; ' + '; '.join(parts[1:]), DAMAGES


_LABELS = {}  # label: (refused as a path, its length in bytes, as text), as labels repeat


def _label_facts(label):
    facts = _LABELS.get(label)
    if facts is None:
        if not isinstance(label, (bytes, type(u''))):
            return False, 0, None
        facts = (rules.label_refused(label), compat.fs_bytes(label), compat.text(label))
        if len(_LABELS) < 10000:
            _LABELS[label] = facts
    return facts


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
