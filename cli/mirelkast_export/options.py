"""What the export can make of annotations that the module's exact rules
reject, when asked to: fractional coordinates made whole numbers
(--coordinates round|expand), and boxes whose crop would be empty passed
over (--skip-bad-boxes).

Neither repeats any of `cut`'s work. `cut` looks its XML reader and its codec
up by name in the module's namespace at call time, so for one call they are
stand-ins that pass through to the real ones: the codec notes the size of
the picture it decodes (cut decodes before it parses), and the reader
rewrites the parsed tree before cut reads it. Everything after that is cut's
own doing, by its own rules, on the texts it is given.

With the default options nothing is bound: the export is that of the module.
"""
import collections
import re

from mirelkast_export import picture, region_codec, rules

EXACT, ROUND, EXPAND = 'exact', 'round', 'expand'
COORDINATE_MODES = (EXACT, ROUND, EXPAND)

# coordinates     EXACT, ROUND or EXPAND
# skip_bad_boxes  pass over a box whose crop would be empty
# codec           region_codec.LIBJPEG (the region decode and direct encode)
#                 or region_codec.OPENCV: the same crops either way
# audit           None, or the audit's Spec (--audit: see audit): the model
#                 that each process loads, the writer hands it every crop
# views           the output root, where each picture's context view for the
#                 report goes (--report), or None; it changes no crop
Options = collections.namedtuple('Options', 'coordinates skip_bad_boxes codec audit views')
Options.__new__.__defaults__ = (region_codec.LIBJPEG, None, None)
DEFAULT = Options(EXACT, False)

# A decimal number in plain notation, as annotation tools write fractional
# coordinates: a sign, digits, a point, digits, with a digit on one side of
# the point at least. Written with [0-9], as \d takes in other scripts'
# digits under Python 3. Exponents, 'nan', 'inf', and the underscores and
# other digits that Python 3's float() takes, are not coordinates: such a
# text stays as written and cut's int() refuses it.
_DECIMAL = re.compile(r'([+-]?)([0-9]*)\.?([0-9]*)\Z')

# A label that cut refuses as a path (".." is refused on every system): cut
# passes over a box so labelled, with no folder and no file, and the box
# keeps its number. A bad box is passed over by giving it this label, not by
# a writer of the program's own that declines the empty crop: cut makes the
# label's folder before it writes, so such a writer would leave an empty
# folder behind (a class with no pictures, on which a folder-per-class reader
# such as torchvision's ImageFolder fails), and a writer that reports failure
# brings cut's retry lines and pauses.
_PASSED_OVER = '..'


def whole_number(text, mode, minimum):
    """The whole number that `mode` makes of a coordinate text that int()
    refuses; None when the text is no finite decimal number. ROUND gives the
    nearest whole number, halves to the even one (as Python 3's round(); 2.7's
    goes away from zero); EXPAND grows the box: a minimum goes down (floor), a
    maximum up (ceiling). Exact on the digits as written: no float between.

    A negative fractional coordinate lies before the picture's first row or
    column, and is made 0, its edge: a negative whole number would count from
    the far edge under the slice rules, so -0.3 made -1 would cut the last
    column. (A negative integer as written is cut's own affair, and stays.)"""
    match = _DECIMAL.match(text.strip())
    if match is None:
        return None
    sign, whole, fraction = match.groups()
    if not whole and not fraction:
        return None
    if sign == '-':
        return 0
    try:
        value = int(whole or '0')
    except ValueError:  # Python 3 converts at most a few thousand digits
        return None
    # The digits after the point, without trailing zeros, compare as the
    # fractions they write: '49' < '5' < '51'.
    fraction = fraction.rstrip('0')
    if fraction:
        if mode == ROUND:
            value += 1 if fraction > '5' or (fraction == '5' and value % 2 == 1) else 0
        elif not minimum:
            value += 1
    return value


def _refused_by_int(text):
    try:
        int(text)
        return False
    except (TypeError, ValueError):
        return True


class _Codec(picture._Passing):
    """The codec: notes the (rows, columns) of the picture imread decodes."""

    def __init__(self, real):
        picture._Passing.__init__(self, real)
        self.size = None

    def imread(self, *args, **kwargs):
        image = self.real.imread(*args, **kwargs)
        shape = getattr(image, 'shape', None)
        self.size = tuple(shape[:2]) if shape is not None and len(shape) >= 2 else None
        return image


class _Reader(picture._Passing):
    """The XML reader: parse returns the real tree, rewritten by the options."""

    def __init__(self, real, adjusting):
        picture._Passing.__init__(self, real)
        self.adjusting = adjusting

    def parse(self, *args, **kwargs):
        tree = self.real.parse(*args, **kwargs)
        self.adjusting.rewrite(tree)
        return tree


class Adjusting(object):
    """The options for one `cut`: the reader and codec to bind, and what they
    changed, for the record.
      as_written  box number: (label, coords) as written, for each box whose
                  texts were changed
      skipped     the numbers of the boxes passed over as bad boxes"""

    def __init__(self, options, reader, codec):
        self.options = options
        self.codec = _Codec(codec) if options.skip_bad_boxes else codec
        if options.views is not None:
            from mirelkast_export.report_views import ViewingCodec
            self.codec = ViewingCodec(self.codec, options.views)
        self.reader = _Reader(reader, self)
        self.as_written = {}
        self.skipped = set()

    def rewrite(self, tree):
        size = self.codec.size if self.options.skip_bad_boxes else None
        for number, obj, bndbox in rules.numbered_boxes(tree):
            name = obj.find('name')
            elements = [bndbox.find(tag) for tag in rules.COORDINATES]
            written = (None if name is None else name.text,
                       tuple(None if e is None else e.text for e in elements))
            changed = self._whole_numbers(elements)
            if size is not None and self._is_bad(name, elements, size):
                name.text = _PASSED_OVER
                self.skipped.add(number)
                changed = True
            if changed:
                self.as_written[number] = written

    def _whole_numbers(self, elements):
        """Makes whole numbers of the fractional coordinate texts; True when
        any was changed. Missing elements and texts that are no numbers stay,
        and cut fails on them as it would without the option."""
        if self.options.coordinates == EXACT:
            return False
        changed = False
        for tag, element in zip(rules.COORDINATES, elements):
            if element is None or element.text is None or not _refused_by_int(element.text):
                continue
            value = whole_number(element.text, self.options.coordinates, minimum=tag.endswith('min'))
            if value is not None:
                element.text = str(value)
                changed = True
        return changed

    @staticmethod
    def _is_bad(name, elements, size):
        """A box that cut would get to crop and write (a label to read that
        it takes as a path, four integers) and whose crop would be empty on
        the picture of `size`. Passing it over through cut's own rule for a
        refused label makes no folder, no file and no retry lines, and cut
        goes on to the next box; a box that cut would fail on is left to
        fail the same way, and one that it passes over itself stays its own."""
        if name is None or name.text is None or any(element is None for element in elements) or \
                rules.label_refused(name.text):
            return False
        try:
            x1, y1, x2, y2 = [int(element.text) for element in elements]
        except (TypeError, ValueError):
            return False
        rows, cols = size
        return rules.slice_extent(y1, y2, rows) == 0 or rules.slice_extent(x1, x2, cols) == 0


class _Viewing(object):
    """The views alone (--report without other options): the real reader,
    the codec that makes each picture's view, and nothing changed."""

    def __init__(self, views, reader, codec):
        from mirelkast_export.report_views import ViewingCodec
        self.reader, self.codec = reader, ViewingCodec(codec, views)
        self.as_written, self.skipped = {}, set()


def adjustments(options):
    """What run_picture binds for `options`: None for the default (nothing
    bound, the module's own export), else a maker of an Adjusting per call
    (or of a _Viewing, when the views are all that is asked: no tree is
    read again). Called once in each process that cuts, before its first
    picture: with --audit, that process's model is loaded here."""
    if options is not None and options.audit is not None:
        from mirelkast_export import audit_hook
        audit_hook.start(options.audit)
    if options is None:
        return None
    if options._replace(codec=DEFAULT.codec, audit=None, views=None) == DEFAULT:
        if options.views is None:
            return None
        return lambda reader, codec: _Viewing(options.views, reader, codec)
    return lambda reader, codec: Adjusting(options, reader, codec)


def codec_maker(options):
    """What run_picture makes its codec with for `options` (None: the
    module's own). With the report's views, OpenCV's own: the view is made
    from its whole picture, where the region codec's would need a decoding
    of its own (a scaled one cost a worker four times what the region
    codec saves on a 500x375 picture); the crops are the same."""
    if options is not None and options.views is not None:
        return region_codec.maker(region_codec.OPENCV)
    return region_codec.maker(DEFAULT.codec if options is None else options.codec)


def skipped_box_lines(position, num, entry, record):
    """The line for each box of a picture's record that was passed over as
    a bad box: where in the listing, the picture (what cannot be seen in its
    name escaped), the box, the coordinates."""
    from mirelkast_export import compat
    return ['{}/{} {}: box {} skipped, its crop would be empty: ({}, {}, {}, {})'.format(
                position + 1, num, compat.visible(entry), box.box, *box.used)
            for box in record.boxes if box.status == picture.BAD_BOX_SKIPPED]


def add_arguments(parser):
    group = parser.add_argument_group(
        'annotations that the exact rules reject',
        'Off by default: without these options the crops and lines are those of mirelkast.export_bbox.')
    group.add_argument('--coordinates', choices=COORDINATE_MODES, default=EXACT,
                       help='what to make of a fractional coordinate such as 123.5312: exact (the default) '
                            'fails the picture, as the module does; round takes the nearest whole number '
                            '(halves to even); expand grows the box to whole pixels (minimums down, maximums '
                            'up). Texts that are no numbers fail the picture in every mode')
    group.add_argument('--skip-bad-boxes', action='store_true',
                       help='pass over a box whose crop would be empty (zero width or height, inverted, or '
                            'wholly outside the picture) with a line naming it, and write the picture\'s '
                            'other boxes; without it such a box fails its picture')


    parser.add_argument('--codec', choices=region_codec.CHOICES, default=region_codec.LIBJPEG,
                        help='how pictures are decoded and crops encoded: libjpeg (the default) decodes only the '
                             'rows and columns the boxes need and encodes directly, with the system\'s '
                             'libjpeg-turbo, and hands OpenCV whatever it might decode otherwise; opencv decodes '
                             'every picture whole with OpenCV, as the module does. The crops are the same')


def add_audit_arguments(parser):
    """--audit and its settings, in a group of their own (see audit)."""
    from mirelkast_export.audit import add_arguments
    add_arguments(parser.add_argument_group(
        'the audit of the crops (Python 3)',
        'Off by default; it reads the crops and writes OUT/audit.csv and OUT/audit.json beside them.'))


def chosen(args):
    """The Options of the parsed command line."""
    return Options(args.coordinates, args.skip_bad_boxes, args.codec, None,
                   rules.output_root(args.dataset, args.out) if getattr(args, 'report', False) and
                   not getattr(args, 'check', False) else None)


# ------------------------------------------------------------ the command line as a whole

# A scheduler address as Dask's client takes it: a protocol it speaks over a
# network (tcp:// when none is given), a host name or address (an IPv6 one in
# brackets), and the port.
_SCHEDULER_ADDRESS = re.compile(r'(?:(?:tcp|tls|ws|wss|ucx)://)?(\[[0-9A-Fa-f:.]+\]|[^\s/:\[\]@]+):([0-9]{1,5})/?\Z')

# What --check does not do, and so refuses rather than pass over in silence.
_NOT_WITH_CHECK = (('resume', '--resume'), ('manifest', '--manifest'), ('scheduler', '--scheduler'),
                   ('scheduler_file', '--scheduler-file'))


def wrong_values(args, out_dir):
    """What makes the parsed command line a wrong one, found before anything
    is made: options that do not go together, values that cannot be used.
    One line (parser.error's text), or None. `out_dir` is the output root
    the command line gives (OUT, or its default under DATASET)."""
    import os
    from mirelkast_export import files
    if args.check:
        for name, option in _NOT_WITH_CHECK:
            if getattr(args, name, None) not in (None, False):
                return '%s goes with an export, not with --check (the check writes no crops)' % option
        if args.json is not None and not args.json:
            return '--json needs a file name, not an empty one'
    if args.out is not None and not args.out:
        return 'OUT is empty: name the folder to write into (or leave it out for DATASET/bbox)'
    if (args.report or not args.check) and os.path.exists(out_dir) and not os.path.isdir(out_dir):
        return "OUT '%s' is a file, not a folder: name a folder to write into" % out_dir
    if args.manifest is not None:
        problem = files.unwritable(args.manifest)
        if problem is not None:
            return "--manifest '%s': %s" % (args.manifest, problem)
    if getattr(args, 'scheduler', None) is not None:
        match = _SCHEDULER_ADDRESS.match(args.scheduler)
        if match is None or not 0 < int(match.group(2)) < 65536:
            return "--scheduler '%s' is no scheduler address: give one as tcp://HOST:PORT" % args.scheduler
    scheduler_file = getattr(args, 'scheduler_file', None)
    if scheduler_file is not None and not os.path.isfile(scheduler_file):
        return "--scheduler-file '%s' names no file: give the file the scheduler writes (dask scheduler " \
               "--scheduler-file FILE)" % scheduler_file
    return None
