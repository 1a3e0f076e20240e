"""Crops ready to train on: the options that pick the pictures (--extensions,
--orientation), clean the labels (--labels, --strip-labels, --lower-labels,
--only-listed-labels), filter the boxes (--min-size, --skip-difficult,
--skip-truncated) and split the pictures (--split, --seed).

None of them repeats `cut`'s work. They act through the services `cut` looks
up by name at call time (see options.Adjusting): the codec's imread reads
the picture the listing named, whatever its extension, as stored or turned;
the reader's parse hands `cut` the annotation as the options make it (a
label mapped, a filtered box given a label that cut passes over, so that it
keeps its number); a split is the output root `cut` is given.
"""
import codecs
import csv
import io
import math
import os

from mirelkast_export import compat, rules

EXIF, STORED = 'exif', 'stored'
ORIENTATIONS = (EXIF, STORED)
IMAGESETS = 'imagesets'
# The splits of a dataset's ImageSets/Main, in the order that decides for a
# picture named in two of them.
IMAGESET_SPLITS = ('train', 'val', 'test')
TRAINVAL = 'trainval'
IMAGESETS_FOLDER = os.path.join('ImageSets', 'Main')

# A box's status once an option passed it over (it keeps its number).
LABEL_DROPPED = 'label dropped'
FILTERED = 'filtered'


class OptionError(ValueError):
    """A value of these options that cannot be used; the message names the fix."""


# ------------------------------------------------------------- the pictures

def extensions_of(text):
    """The tuple of extensions of --extensions '.jpg,.JPG,.png'."""
    found = []
    for part in text.split(','):
        part = part.strip()
        if not part:
            continue
        if not part.startswith('.') or len(part) < 2 or os.sep in part or '/' in part:
            raise OptionError('--extensions takes extensions with their dot, comma separated (.jpg,.png): %r'
                              % part)
        if part not in found:
            found.append(part)
    if not found:
        raise OptionError('--extensions needs at least one extension, such as .jpg')
    return tuple(found)


def picture_candidates(path, extensions):
    """The files a picture's path as cut builds it (NAME.jpg) may stand for:
    NAME + each extension, in the order given."""
    base = path[:-len(rules.PICTURE_EXTENSION)] if path.endswith(rules.PICTURE_EXTENSION) else path
    return [base + (ext.encode('ascii') if isinstance(base, bytes) else ext) for ext in extensions]


def same_base_names(pictures):
    """{name: [entries]} of the names that two listed pictures share (a.jpg
    and a.png): crops are named by the name, so neither is exported."""
    entries = {}
    for _, entry, name in pictures:
        entries.setdefault(name, []).append(entry)
    return dict((name, found) for name, found in entries.items() if len(found) > 1)


class SameBaseName(Exception):
    """Two pictures of one name with different extensions: their crops would
    take the same names."""


def picture_file(path, extensions):
    """The one file that the picture path `path` (NAME.jpg, as cut builds it)
    stands for under `extensions`; `path` itself when none exists (the
    codec then fails it as usual). Raises SameBaseName when two exist."""
    found = [candidate for candidate in picture_candidates(path, extensions) if os.path.exists(candidate)]
    if len(found) > 1:
        raise SameBaseName('%s: pictures of one name, so their crops would take the same names: rename one '
                           '(or leave its extension out of --extensions)'
                           % ', '.join(compat.native(os.path.basename(f)) for f in found))
    return found[0] if found else path


# ------------------------------------------------------------------- labels

def read_label_map(path):
    """The pairs (label as written, label to use) of a --labels file: CSV,
    UTF-8, two columns; an empty second column drops the label. A first row
    'label,use' (or any row whose first cell is 'label as written') is a
    header and is passed over."""
    try:
        with io.open(path, 'rb') as stream:
            data = stream.read()
    except EnvironmentError as error:
        raise OptionError('--labels %s: %s' % (path, compat.error_text(error)))
    if data.startswith(codecs.BOM_UTF8):
        data = data[len(codecs.BOM_UTF8):]
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        raise OptionError('--labels %s is no UTF-8 text: save it as UTF-8' % path)
    pairs, seen = [], {}
    lines = text.splitlines()
    rows = csv.reader(lines) if compat.PY3 else (
        [cell.decode('utf-8') for cell in row] for row in csv.reader([line.encode('utf-8') for line in lines]))
    for number, row in enumerate(rows, 1):
        if not row or (len(row) == 1 and not row[0]):
            continue
        if len(row) > 2 or len(row) < 1:
            raise OptionError('--labels %s, line %d: two columns, the label as written and the label to use '
                              '(empty to drop it)' % (path, number))
        written, used = row[0], row[1] if len(row) > 1 else u''
        if number == 1 and (written, used) in ((u'label', u'use'), (u'written', u'used'), (u'from', u'to')):
            continue
        if written in seen and seen[written] != used:
            raise OptionError('--labels %s, line %d: %r is mapped twice, to %r and %r: keep one'
                              % (path, number, written, seen[written], used))
        seen[written] = used
        pairs.append((written, used))
    return tuple(pairs)


def digest(data):
    import hashlib  # here: loading it (OpenSSL) costs every start of the program a few milliseconds
    return hashlib.sha1(data).hexdigest()


def file_digest(path):
    with io.open(path, 'rb') as stream:
        return digest(stream.read())


class Labels(object):
    """What the labels options make of a label as written: the label to
    use, or None when it is dropped."""

    def __init__(self, options):
        self.strip, self.lower = options.strip_labels, options.lower_labels
        self.only_listed = options.only_listed_labels
        self.mapping = dict(options.labels) if options.labels else None

    def used(self, label):
        if label is None:
            return None
        if self.strip:
            label = label.strip()
        if self.lower:
            label = label.lower()
        if self.mapping is not None:
            if label in self.mapping:
                return self.mapping[label] or None
            if self.only_listed:
                return None
        return label


def _flag(obj, tag):
    """A VOC flag (<difficult>, <truncated>) of an object: True for '1', False
    for '0' or a missing one."""
    element = obj.find(tag)
    text = element.text.strip() if element is not None and element.text else ''
    return text not in ('', '0')


def box_filter(options, obj, coords):
    """The reason a filter passes over a box (the detail of its FILTERED
    row), or None; also the flags: (reason, difficult, truncated)."""
    difficult, truncated = _flag(obj, 'difficult'), _flag(obj, 'truncated')
    if options.skip_difficult and difficult:
        return 'difficult (--skip-difficult)', difficult, truncated
    if options.skip_truncated and truncated:
        return 'truncated (--skip-truncated)', difficult, truncated
    if options.min_size and coords is not None:
        x1, y1, x2, y2 = coords
        shorter = min(x2 - x1, y2 - y1)
        if shorter < options.min_size:
            return 'shorter side %d < --min-size %d' % (shorter, options.min_size), difficult, truncated
    return None, difficult, truncated


# ------------------------------------------------------------------- splits

def split_ratios(text):
    """((split, ratio), ...) of --split train=0.8,val=0.1,test=0.1."""
    pairs = []
    for part in text.split(','):
        name, sep, value = part.partition('=')
        name = name.strip()
        try:
            ratio = float(value)
        except ValueError:
            ratio = -1.0
        if not sep or not name or ratio < 0 or ratio != ratio or name in dict(pairs) or \
                rules.label_refused(name) or name.startswith('.'):
            raise OptionError("--split takes 'imagesets' or ratios such as train=0.8,val=0.1,test=0.1: %r" % part)
        pairs.append((name, ratio))
    total = sum(ratio for _, ratio in pairs)
    if total <= 0 or abs(total - 1.0) > 1e-6:
        raise OptionError('--split: the ratios add up to %g, not 1: %s' % (total, text))
    return tuple(pairs)


def _name_bytes(name):
    """A picture name's bytes on the file system, under Python 2 and 3."""
    if isinstance(name, bytes):
        return name
    return name.encode('utf-8', 'surrogateescape' if compat.PY3 else 'strict')


def split_by_hash(name, ratios, seed):
    """The split of a picture of `name`: a fraction taken from a hash of the
    seed and the name's bytes (the same under Python 2 and 3, whatever the
    other pictures), placed among the ratios' running sums. A picture added
    later moves none, and every label's pictures fall into the splits in the
    ratios' proportions, up to chance."""
    key = ('%d:' % seed).encode('ascii') + _name_bytes(name)
    fraction = int(digest(key)[:15], 16) / float(16 ** 15)
    total = 0.0
    for split, ratio in ratios:
        total += ratio
        if fraction < total:
            return split
    return ratios[-1][0]


def _list_names(path):
    """The picture names of an ImageSets list: the first word of each line."""
    with io.open(path, 'rb') as stream:
        data = stream.read()
    names = []
    for line in data.splitlines():
        words = line.split()
        if words:
            names.append(words[0] if not compat.PY3 else os.fsdecode(words[0]))
    return names


def imagesets_lists(in_dir):
    """[(split, path)] of the dataset's lists, in the order that decides:
    train, val, test; trainval (as the split 'trainval') when train and val
    are both absent. Raises OptionError when there is none."""
    folder = os.path.join(in_dir, IMAGESETS_FOLDER)
    found = [(split, os.path.join(folder, split + '.txt')) for split in IMAGESET_SPLITS]
    found = [(split, path) for split, path in found if os.path.isfile(path)]
    if not any(split in ('train', 'val') for split, _ in found):
        trainval = os.path.join(folder, TRAINVAL + '.txt')
        if os.path.isfile(trainval):
            found.insert(0, (TRAINVAL, trainval))
    if not found:
        raise OptionError('--split imagesets: no list %s/{train,val,test,trainval}.txt in %s: give ratios '
                          'such as --split train=0.8,val=0.1,test=0.1' % (IMAGESETS_FOLDER.replace(os.sep, '/'),
                                                                          in_dir))
    return found


class SplitLists(object):
    """The dataset's ImageSets lists as a split per picture name.
      splits     {name: split}, the first list naming it deciding
      twice      {name: [splits]} of the names that two lists (or one list
                 twice) name
      digest     of the lists' contents, which --resume compares"""

    def __init__(self, in_dir):
        self.lists = imagesets_lists(in_dir)
        self.splits, self.twice = {}, {}
        parts = []
        for split, path in self.lists:
            parts.append(split.encode('ascii') + b'\0' + io.open(path, 'rb').read())
            for name in _list_names(path):
                if name in self.splits:
                    self.twice.setdefault(name, [self.splits[name]]).append(split)
                else:
                    self.splits[name] = split
        self.digest = digest(b'\0\0'.join(parts))


def splits_of(options, names):
    """{name: split} of the pictures `names` under the options (None without
    --split); a name missing from it is in no split, and not exported."""
    if options.split is None:
        return None
    if options.split == IMAGESETS:
        lists = options.split_lists or {}
        return dict((name, lists[name]) for name in names if name in lists)
    return dict((name, split_by_hash(name, options.split, options.seed)) for name in names)


# ----------------------------------------------------- geometry and format

FORMATS = ('jpg', 'png', 'webp')


def pad_of(text):
    """(amount, in percent) of --pad 8 or --pad 10%."""
    percent = text.endswith('%')
    try:
        value = float(text[:-1]) if percent else int(text)
    except ValueError:
        value = -1
    if value < 0 or value != value:
        raise OptionError('--pad takes pixels or a percentage of the box, at least 0: 8 or 10%%: %r' % text)
    return (value, percent)


def resize_of(text):
    """(width, height) of --resize 224 or --resize 320x240."""
    parts = text.lower().split('x')
    try:
        sizes = [int(part) for part in parts]
    except ValueError:
        sizes = []
    if len(sizes) not in (1, 2) or min(sizes) < 1:
        raise OptionError('--resize takes a size S (S x S) or WxH, in pixels: %r' % text)
    return (sizes[0], sizes[-1])


def _padded(low, high, amount):
    return low - amount, high + amount


def _squared(low, high, side, length):
    """The axis [low, high) grown to `side`, centred, shifted inward where an
    edge of the picture (0, length) stops it; clamped only when the picture
    itself is shorter."""
    low -= (side - (high - low)) // 2
    high = low + side
    if low < 0:
        low, high = 0, high - low
    if high > length:
        low, high = low - (high - length), length
    return max(low, 0), high


def grown(options, coords, size):
    """The box (x1, y1, x2, y2) as --pad and --square grow it on a picture of
    size (rows, cols), then clamped to the picture; None when neither is
    given, or for a box that is not inside the picture to begin with (cut
    then crops it by its own rules, as written)."""
    if (options.pad is None and not options.square) or coords is None or size is None:
        return None
    x1, y1, x2, y2 = coords
    rows, cols = size
    if not (0 <= x1 < x2 <= cols and 0 <= y1 < y2 <= rows):
        return None
    if options.pad is not None:
        amount, percent = options.pad
        # Halves go up under Python 2 and 3 alike (their round() differ).
        dx = int(math.floor((x2 - x1) * amount / 100.0 + 0.5)) if percent else int(amount)
        dy = int(math.floor((y2 - y1) * amount / 100.0 + 0.5)) if percent else int(amount)
        x1, x2 = _padded(x1, x2, dx)
        y1, y2 = _padded(y1, y2, dy)
    if options.square:
        side = max(x2 - x1, y2 - y1)
        x1, x2 = _squared(x1, x2, side, cols) if x2 - x1 < side else (x1, x2)
        y1, y2 = _squared(y1, y2, side, rows) if y2 - y1 < side else (y1, y2)
    return max(x1, 0), max(y1, 0), min(x2, cols), min(y2, rows)


def geometry_text(options):
    """What the geometry and format options do, in words (the check's note),
    or None when none is given."""
    parts = []
    if options.pad is not None:
        amount, percent = options.pad
        parts.append('boxes grown by %s on every side' % ('%g%% of their width and height' % amount if percent
                                                          else '%d pixels' % amount))
    if options.square:
        parts.append('squared')
    if parts:
        parts[-1] += ', then held to the picture'
    if options.resize is not None:
        parts.append('crops resized to %d x %d' % options.resize)
    if options.format not in (None, 'jpg') or options.quality is not None:
        parts.append('written as %s%s' % (options.format or 'jpg', ' quality %d' % options.quality
                                           if options.quality is not None else ''))
    return '; '.join(parts) or None


class Writing(object):
    """What --resize, --format and --quality make of a crop cut writes: the
    path with the format's extension, the crop resized (area interpolation
    down, cubic up), the codec's parameters."""

    def __init__(self, options, codec):
        self.resize, self.format, self.quality = options.resize, options.format, options.quality
        self.codec = codec

    def prepared(self, path, image, args):
        codec = self.codec
        if self.resize is not None and getattr(image, 'size', 0):
            import cv2  # the converter: the crop's pixels, whatever codec writes them
            width, height = self.resize
            rows, cols = image.shape[:2]
            down = width <= cols and height <= rows
            image = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA if down else cv2.INTER_CUBIC)
        if self.format not in (None, 'jpg'):
            base = path[:-len(rules.PICTURE_EXTENSION)] if path.endswith(rules.PICTURE_EXTENSION) else path
            path = base + '.' + self.format
            if self.format == 'webp':
                args = ([codec.IMWRITE_WEBP_QUALITY, self.quality if self.quality is not None else 100],)
            else:
                args = ([],)
        elif self.quality is not None:
            args = ([codec.IMWRITE_JPEG_QUALITY, self.quality],)
        return path, image, args


# -------------------------------------------------------- the command line

def add_arguments(parser):
    group = parser.add_argument_group(
        'crops ready to train on',
        'Off by default: without these options the crops and lines are those of mirelkast.export_bbox.')
    group.add_argument('--extensions', metavar='EXTS', default=None,
                       help='the picture extensions to export, exact and comma separated (default .jpg): '
                            '--extensions .jpg,.JPG,.jpeg,.png; crops are named by the base name, and two '
                            'pictures of one base name fail, both')
    group.add_argument('--orientation', choices=ORIENTATIONS, default=None,
                       help='exif (the default) crops from the picture turned by its EXIF orientation, as '
                            'the codec does; stored crops from the pixels as stored, where most annotation '
                            'tools drew the boxes (--check says which one fits)')
    group.add_argument('--labels', metavar='FILE',
                       help='a CSV file of two columns, the label as written and the label to use (empty: the '
                            'label is dropped), to rename, merge and drop labels')
    group.add_argument('--strip-labels', action='store_true',
                       help='take the blanks around labels off (before --labels)')
    group.add_argument('--lower-labels', action='store_true',
                       help='make labels lower case (before --labels)')
    group.add_argument('--only-listed-labels', action='store_true',
                       help='with --labels: drop the labels that the file does not list')
    group.add_argument('--min-size', metavar='N', type=int, default=None,
                       help='pass over a box whose shorter side (as annotated) is under N pixels')
    group.add_argument('--skip-difficult', action='store_true', help='pass over boxes flagged <difficult>1')
    group.add_argument('--skip-truncated', action='store_true', help='pass over boxes flagged <truncated>1')
    group.add_argument('--split', metavar='SPLITS',
                       help="'imagesets' (the dataset's ImageSets/Main/{train,val,test}.txt, or trainval.txt) or "
                            'ratios such as train=0.8,val=0.1,test=0.1, by picture; crops go to '
                            'OUT/<split>/<label>/')
    group.add_argument('--seed', metavar='N', type=int, default=None,
                       help='with --split ratios: the seed of the split (default 0)')
    group.add_argument('--pad', metavar='N|N%',
                       help='grow every box by N pixels, or N%% of its width and height, on every side')
    group.add_argument('--square', action='store_true',
                       help='grow the shorter side of every box to the longer, centred, shifted inward at an edge')
    group.add_argument('--resize', metavar='S|WxH',
                       help='resize every crop to S x S or W x H pixels (area interpolation down, cubic up)')
    group.add_argument('--format', choices=FORMATS, default=None,
                       help='the crops\' format (default jpg); the file names keep their form with its extension')
    group.add_argument('--quality', metavar='Q', type=int, default=None,
                       help='the quality of jpg (default 100) and webp crops, 1 to 100')


def chosen(args, in_dir):
    """The fields of options.Options that these options set, from the parsed
    command line and the dataset (the labels file, the split lists).
    Raises OptionError."""
    args = _Given(args)
    extensions = extensions_of(args.extensions) if args.extensions is not None else (rules.PICTURE_EXTENSION,)
    labels = read_label_map(args.labels) if args.labels is not None else None
    if args.only_listed_labels and labels is None:
        raise OptionError('--only-listed-labels goes with --labels FILE, the labels to keep')
    if args.min_size is not None and args.min_size < 1:
        raise OptionError('--min-size takes a whole number of pixels of at least 1: %d' % args.min_size)
    split = split_lists = None
    if args.split is not None:
        if args.split == IMAGESETS:
            split, split_lists = IMAGESETS, SplitLists(in_dir).splits
            if args.seed is not None:
                raise OptionError('--seed goes with --split ratios, not with --split imagesets')
        else:
            split = split_ratios(args.split)
    elif args.seed is not None:
        raise OptionError('--seed goes with --split ratios (train=0.8,val=0.1,test=0.1)')
    if args.quality is not None and not 1 <= args.quality <= 100:
        raise OptionError('--quality takes 1 to 100: %d' % args.quality)
    if args.quality is not None and args.format == 'png':
        raise OptionError('--quality goes with --format jpg or webp: png is lossless')
    return dict(pad=pad_of(args.pad) if args.pad is not None else None, square=bool(args.square),
                resize=resize_of(args.resize) if args.resize is not None else None, format=args.format,
                quality=args.quality,
                extensions=extensions, orientation=args.orientation or EXIF, labels=labels,
                strip_labels=args.strip_labels, lower_labels=args.lower_labels,
                only_listed_labels=args.only_listed_labels, min_size=args.min_size,
                skip_difficult=args.skip_difficult, skip_truncated=args.skip_truncated,
                split=split, seed=args.seed or 0, split_lists=split_lists)


class _Given(object):
    """The parsed command line, where a caller's own lacks these options."""

    def __init__(self, args):
        self.args = args

    def __getattr__(self, name):
        return getattr(self.args, name, None)


def contents(args, in_dir):
    """What --resume compares beyond the options' values: the contents of
    the labels file and of the split lists."""
    found = {}
    args = _Given(args)
    if args.labels is not None:
        found['labels_content'] = file_digest(args.labels)
    if args.split == IMAGESETS:
        found['split_lists'] = SplitLists(in_dir).digest
    return found
