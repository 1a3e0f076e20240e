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
import io
import os
import re

from mirelkast_export import crops, picture, region_codec, rules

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
# and the options of crops (see crops.chosen): extensions, orientation,
# labels, strip_labels, lower_labels, only_listed_labels, min_size,
# skip_difficult, skip_truncated, split, seed, split_lists, pad, square,
# resize, format, quality
_CROPS = ('extensions', 'orientation', 'labels', 'strip_labels', 'lower_labels', 'only_listed_labels',
          'min_size', 'skip_difficult', 'skip_truncated', 'split', 'seed', 'split_lists',
          'pad', 'square', 'resize', 'format', 'quality')
Options = collections.namedtuple('Options', ('coordinates', 'skip_bad_boxes', 'codec', 'audit', 'views') + _CROPS)
Options.__new__.__defaults__ = (region_codec.LIBJPEG, None, None, (rules.PICTURE_EXTENSION,), crops.EXIF, None,
                                False, False, False, None, False, False, None, 0, None, None, False, None, None,
                                None)
DEFAULT = Options(EXACT, False)
_CROPS_DEFAULT = DEFAULT[-len(_CROPS):]


def crops_given(options):
    """Whether any option of crops (see crops) differs from its default."""
    return options[-len(_CROPS):] != _CROPS_DEFAULT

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
    """The codec: notes the (rows, columns) of the picture imread decodes;
    with --extensions it reads the file the listing named for the picture
    path cut builds (NAME.jpg), with --orientation stored the pixels as
    stored."""

    def __init__(self, real, options):
        picture._Passing.__init__(self, real)
        self.size = None
        self.file = None
        self.options = options
        if options.resize is not None or options.format is not None or options.quality is not None:
            self.prepared = crops.Writing(options, real).prepared

    def imread(self, path, *args, **kwargs):
        options = self.options
        if options.extensions != DEFAULT.extensions:
            path = crops.picture_file(path, options.extensions)
        self.file = path
        if options.orientation == crops.STORED and not args and 'flags' not in kwargs:
            args = (self.real.IMREAD_COLOR | self.real.IMREAD_IGNORE_ORIENTATION,)
        image = self.real.imread(path, *args, **kwargs)
        shape = getattr(image, 'shape', None)
        self.size = tuple(shape[:2]) if shape is not None and len(shape) >= 2 else None
        return image


class _Opener(object):
    """The `open` cut reads a picture's header with (it refuses picture
    bombs before decoding): with --extensions, the picture path cut builds
    stands for the file the listing named."""

    def __init__(self, extensions):
        self.extensions = extensions

    def __call__(self, path, *args, **kwargs):
        try:
            path = crops.picture_file(path, self.extensions)
        except crops.SameBaseName:
            pass  # the codec raises it next
        return io.open(path, *args, **kwargs)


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
    """The options for one `cut` of picture `name`: the reader and codec to
    bind (and `open`, in `services`), the output root to give cut, and what
    they changed, for the record.
      as_written  box number: (label, coords) as written, for each box whose
                  texts were changed
      skipped     the numbers of the boxes passed over as bad boxes
      passed_over box number: (status, detail) of the boxes the crops
                  options passed over (a label dropped, a filter)
      box_extra   box number: {manifest column: value} of the crops options
      extra       {field: value} of the picture: its split, its size"""

    def __init__(self, options, reader, codec, name=None):
        self.options = options
        self.crops = crops_given(options)
        self.codec = _Codec(codec, options) if options.skip_bad_boxes or self.crops else codec
        if options.views is not None:
            from mirelkast_export.report_views import ViewingCodec
            self.codec = ViewingCodec(self.codec, options.views)
        self.reader = _Reader(reader, self)
        self.services = {}
        if options.extensions != DEFAULT.extensions:
            self.services['open'] = _Opener(options.extensions)
        # What the crops options do to each box, each only when given.
        self.labels = crops.Labels(options) if options.labels is not None or options.strip_labels or \
            options.lower_labels else None
        self.filtering = options.min_size is not None or options.skip_difficult or options.skip_truncated
        self.growing = options.pad is not None or options.square
        self.per_box = self.labels is not None or self.filtering or self.growing
        self.as_written = {}
        self.skipped = set()
        self.passed_over = {}
        self.box_extra = {}
        self.extra = {}
        self.split = None
        if options.split is not None and name is not None:
            splits = crops.splits_of(options, [name])
            self.split = splits.get(name)
            self.extra['split'] = self.split

    def finish(self):
        """Once cut is done: the report's views of the pictures it read."""
        if self.options.views is not None:
            self.codec.finish()

    def cut_dir(self, out_dir):
        """The output root cut writes under: OUT/<split> with --split."""
        if self.split is None:
            return out_dir
        return os.path.join(out_dir, self.split if not isinstance(out_dir, bytes) else self.split.encode('utf-8'))

    def rewrite(self, tree):
        size = self.codec.size if self.options.skip_bad_boxes or self.crops else None
        if self.crops and size is not None:
            self.extra['size'] = (size[1], size[0])
        if not (self.per_box or self.options.skip_bad_boxes or self.options.coordinates != EXACT):
            return  # nothing to do to the boxes (--split, --extensions, --orientation, the format)
        for number, obj, bndbox in rules.numbered_boxes(tree):
            name = obj.find('name')
            elements = [bndbox.find(tag) for tag in rules.COORDINATES]
            written = (None if name is None else name.text,
                       tuple(None if e is None else e.text for e in elements))
            changed = self._whole_numbers(elements)
            if self.per_box and self._crops_options(number, obj, name, elements):
                changed = True
            # A box the crops options passed over is theirs; one they mapped
            # or grew is judged as cut will see it.
            if number not in self.passed_over and size is not None and self.options.skip_bad_boxes and \
                    self._is_bad(name, elements, size):
                name.text = _PASSED_OVER
                self.skipped.add(number)
                changed = True
            if changed:
                self.as_written[number] = written

    def _crops_options(self, number, obj, name, elements):
        """The labels options, the filters and the growing of one box (each
        only when given); True when its texts were changed (a label mapped,
        the box grown or passed over)."""
        options = self.options
        extra = self.box_extra[number] = {}
        label = None if name is None else name.text
        changed = False
        coords = reason = None
        if self.filtering or self.growing:
            try:
                coords = tuple(int(element.text) for element in elements)
            except (AttributeError, TypeError, ValueError):
                pass
        if self.filtering:
            reason, difficult, truncated = crops.box_filter(options, obj, coords)
            if options.skip_difficult or options.skip_truncated:
                extra['difficult'], extra['truncated'] = int(difficult), int(truncated)
        if self.growing and reason is None:
            box = crops.grown(options, coords, self.codec.size)
            if box is not None:
                extra['grown'] = box
                if box != coords:
                    for element, value in zip(elements, box):
                        element.text = str(value)
                    changed = True
        if label is None or rules.label_refused(label):
            return changed  # cut's own affair: it fails or passes over the box as without the options
        used = label
        if self.labels is not None:
            used = extra['label_used'] = self.labels.used(label)
        if reason is not None:
            self.passed_over[number] = (crops.FILTERED, reason)
        elif used is None:
            self.passed_over[number] = (crops.LABEL_DROPPED, 'dropped by --labels' if options.labels else '')
        elif used != label:
            name.text = used
            return True
        else:
            return changed
        name.text = _PASSED_OVER
        return True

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
        # What run_picture asks of an Adjusting: nothing of the crops options.
        self.options, self.services, self.passed_over, self.box_extra, self.extra = DEFAULT, {}, {}, {}, {}

    def cut_dir(self, out_dir):
        return out_dir

    def finish(self):
        self.codec.finish()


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
        return _ViewingMaker(options.views)
    return _Maker(options)


class _ViewingMaker(object):
    """Makes the _Viewing of each call. `views`: where the views go (the
    output root), for the page's part of each picture (pool.picture_outcome)."""

    def __init__(self, views):
        self.views = views

    def __call__(self, reader, codec, name=None):
        return _Viewing(self.views, reader, codec)


class _Maker(object):
    """Makes the Adjusting of each call; knows the listing entry of a
    picture, which --extensions may give another extension than .jpg."""

    def __init__(self, options):
        self.options = options
        self.views = options.views

    def __call__(self, reader, codec, name=None):
        return Adjusting(self.options, reader, codec, name)

    def entry(self, in_dir, name):
        """The picture's listing entry, NAME.jpg or with the extension of
        the one file --extensions finds for it; None when it cannot tell (two
        files, or none)."""
        if self.options.extensions == DEFAULT.extensions:
            return name + rules.PICTURE_EXTENSION
        path = rules.dataset_folders(in_dir)[1] + name + rules.PICTURE_EXTENSION
        try:
            found = crops.picture_file(path, self.options.extensions)
        except crops.SameBaseName:
            return None
        return os.path.basename(found) if os.path.exists(found) else None


def codec_maker(options):
    """What run_picture makes its codec with for `options` (None: the
    module's own). The report's views keep the chosen codec: the region
    codec's picture then decodes all of itself once, and its view comes
    from those pixels (report_views)."""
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
    crops.add_arguments(parser)


    parser.add_argument('--codec', choices=region_codec.CHOICES, default=region_codec.LIBJPEG,
                        help='how pictures are decoded and crops encoded: libjpeg (the default) decodes only the '
                             'rows and columns the boxes need and encodes directly, with the system\'s '
                             'libjpeg-turbo, and hands OpenCV whatever it might decode otherwise; opencv decodes '
                             'every picture whole with OpenCV, as the module does. The crops are the same')


def number_type(convert, accepts, must_be):
    """An argparse type: the text made a number by `convert` (int, float),
    refused with "must be <must_be>: 'text'" unless `accepts` the number."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accepts(value):
            import argparse
            raise argparse.ArgumentTypeError('must be %s: %r' % (must_be, text))
        return value
    return parse


def add_audit_arguments(parser):
    """--audit and its settings, in a group of their own (see audit)."""
    from mirelkast_export.audit import add_arguments
    add_arguments(parser.add_argument_group(
        'the audit of the crops (Python 3)',
        'Off by default; it reads the crops and writes OUT/audit.csv and OUT/audit.json beside them.'))


def chosen(args):
    """The Options of the parsed command line. Raises crops.OptionError for
    a value of the crops options that cannot be used."""
    return Options(args.coordinates, args.skip_bad_boxes, args.codec, None,
                   rules.output_root(args.dataset, args.out) if getattr(args, 'report', False) and
                   not getattr(args, 'check', False) else None, **crops.chosen(args, args.dataset))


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
