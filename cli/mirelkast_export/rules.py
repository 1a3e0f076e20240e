"""The driver's copy of the export's rules: what `export_bbox` does around
`cut` that the program repeats itself, as the module offers no call for it.
Each rule names the C++ it mirrors; change both together.
"""
import os

from mirelkast_export import compat, files

# crop_export/dataset_layout.cpp, default_output_root: the output root when
# none is given.
DEFAULT_OUTPUT_FOLDER = 'bbox'
# The start of the names of the report's views, dot-files of the output root
# (report_views).
VIEW_PREFIX = '.mirelkast-view-'
# crop_export/dataset_layout.cpp, picture_dir and is_picture_extension: the
# folder that is listed, and the extension of the entries that are pictures;
# picture_path: a picture's file is the folder's entry NAME + PICTURE_EXTENSION.
PICTURE_FOLDER = 'JPEGImages'
PICTURE_EXTENSION = '.jpg'
# crop_export/dataset_layout.cpp, annotation_path: a picture's annotation.
ANNOTATION_FOLDER = 'Annotations'
ANNOTATION_EXTENSION = '.xml'

# crop_export/dataset_export.cpp, export_bbox: the progress line of a
# picture with boxes, byte for byte: position in the listing (from 1),
# number of entries, the entry padded to 40, boxes.
PROGRESS = '{}/{} {:40} {} bbox'

# module/picture_frame.cpp, refused: the picture-bomb rule. The module refuses
# a picture without decoding it when its header declares more pixels than its
# file can hold or than any real picture has: one declaring at most
# NEVER_REFUSED pixels is always decoded; above that, one is refused when it
# declares more than MAX_PIXELS, whatever its coding, or when it is a
# Huffman-coded JPEG and declares more than PIXELS_PER_BYTE pixels per byte of
# its file (such a coding spends at least a bit on every 8 x 8 block). A
# JPEG's frame header counts only when its size ends within the first
# SCAN_LIMIT bytes. The cases of tests/data/picture_declared.txt pin these
# numbers in both implementations.
NEVER_REFUSED = 16 * 1000 * 1000
MAX_PIXELS = 2 * 89478485
PIXELS_PER_BYTE = 1024
SCAN_LIMIT = 16 * 1024 * 1024

# crop_export/object_crop.cpp, cut: the line that starts a picture's output
# when it returns -1, telling the two reasons apart.
MISSING_ANNOTATION_PREFIX = 'xml not found: '
UNDECODABLE_PICTURE_PREFIX = 'fail to load jpg: '


def output_root(in_dir, out_dir):
    """The output root: OUT when given, else the default under the dataset."""
    return out_dir if out_dir is not None else os.path.join(in_dir, DEFAULT_OUTPUT_FOLDER)


def prepare(in_dir, out_dir, extensions=(PICTURE_EXTENSION,)):
    """crop_export/dataset_export.cpp, export_bbox: the output root is made
    first, then the picture folder is listed. Returns the number of entries
    listed (the progress lines count every one), the pictures as (listing
    index, entry, name), and {extension: entries} of the entries passed
    over. Raises EnvironmentError as the module would."""
    if not os.path.exists(out_dir):
        files.make_dirs(out_dir)
    listing = os.listdir(os.path.join(in_dir, PICTURE_FOLDER))
    others = {}
    pictures = listed_pictures(listing, others, extensions)
    return len(listing), pictures, others


def listed_pictures(listing, others=None, extensions=(PICTURE_EXTENSION,)):
    """crop_export/dataset_export.cpp, export_bbox: (position in the
    listing, entry, name) of every entry the export takes as a picture, its
    extension ".jpg" exactly as the host's splitter gives it (or one of
    --extensions, exactly). `others`, when given, counts the entries passed
    over, {extension: entries}."""
    size = len(PICTURE_EXTENSION)
    # The usual listing, every entry a picture of the one extension, at once.
    pictures = [(i, entry, entry[:-size]) for i, entry in enumerate(listing)
                if entry.endswith(PICTURE_EXTENSION) and entry[:-size].strip('.') and os.sep not in entry]
    if len(pictures) == len(listing):
        return pictures
    pictures = []
    for i, entry in enumerate(listing):
        # The splitter's answer without calling it for the usual entry: one
        # ending in the extension after a name that is not dots alone (a
        # leading dot starts no extension). Its call took a tenth of a
        # --resume of 20,000 pictures.
        if entry.endswith(PICTURE_EXTENSION) and entry[:-size].strip('.') and os.sep not in entry:
            pictures.append((i, entry, entry[:-size]))
            continue
        name, ext = os.path.splitext(entry)
        if ext == PICTURE_EXTENSION if len(extensions) == 1 and extensions[0] == PICTURE_EXTENSION \
                else compat.native(ext) in extensions:
            pictures.append((i, entry, name))
        elif others is not None:
            others[ext] = others.get(ext, 0) + 1
    return pictures


_FOLDERS = {}


def dataset_folders(in_dir):
    """The annotation and picture folders of a dataset, each with its
    trailing separator: a picture's paths are these + name + extension, as
    cut joins them (a name from the listing holds no separator or drive
    that would make the join differ), at the cost of one join per dataset."""
    folders = _FOLDERS.get(in_dir)
    if folders is None:
        folders = _FOLDERS[in_dir] = (os.path.join(in_dir, ANNOTATION_FOLDER, ''),
                                      os.path.join(in_dir, PICTURE_FOLDER, ''))
    return folders


# crop_export/dataset_layout.cpp, crop_file_name: the file name of a crop,
# from the picture's name, the box number and the label.
CROP_NAME = u'{}_{}_{}.jpg'


def crop_box_number(name, file_name):
    """The box number of a crop's file name (CROP_NAME), None when it is
    not one of picture `name`."""
    prefix = name + '_'
    if not file_name.startswith(prefix):
        return None
    digits = file_name[len(prefix):].split('_', 1)[0]
    return int(digits) if digits.isdigit() else None


# crop_export/object_crop.cpp, read_box: the children of a bndbox that cut
# converts, in the order it converts them.
COORDINATES = ('xmin', 'ymin', 'xmax', 'ymax')


def numbered_boxes(tree):
    """crop_export/object_crop.cpp, cut: the objects it takes as boxes, the
    direct children `object` of the root element that have a direct child
    `bndbox`, numbered from 1 in document order. Yields (number, object,
    bndbox)."""
    number = 0
    for obj in tree.findall('object'):
        bndbox = obj.find('bndbox')
        if bndbox is None:
            continue
        number += 1
        yield number, obj, bndbox


def label_refused(label):
    """crop_export/dataset_layout.cpp, label_refused: a label text that names
    no single entry directly inside the output root, for which cut makes no
    folder and no file."""
    return (label in ('.', '..') or os.sep in label or (os.altsep is not None and os.altsep in label)
            or bool(os.path.splitdrive(label)[0]))


def slice_extent(start, end, n):
    """crop_export/object_crop.cpp, crop_view: the length, on an axis of
    length n, of the host's slice start:end, which is how a box's
    coordinates cut its crop: a negative bound has n added, then each bound
    is held to [0, n]; an end at or before the start gives 0."""
    def bound(value):
        if value < 0:
            value += n
        return min(max(value, 0), n)
    return max(bound(end) - bound(start), 0)
# What the program checks before it exports, which the module does not:
# the dataset's layout, and what the output root already holds.

# Extensions of pictures that the export passes over for their case.
OTHER_PICTURE_EXTENSIONS = ('.JPG', '.jpeg', '.JPEG', '.Jpg')


def missing_dataset(in_dir):
    """Why in_dir is no dataset, in a line (it has no picture folder); None
    when it has one."""
    if os.path.isdir(os.path.join(in_dir, PICTURE_FOLDER)):
        return None
    if not os.path.isdir(in_dir):
        return "no dataset at '{}': no such folder".format(in_dir)
    text = "no {} folder in '{}': not a Pascal VOC dataset".format(PICTURE_FOLDER, in_dir)
    other = compat.other_case(in_dir, PICTURE_FOLDER)
    if other is not None:
        text += " (it holds '{}': folder names are case-sensitive)".format(other)
    return text


def layout_warnings(in_dir, pictures, others):
    """Lines on what in the dataset's layout the export will pass over:
    pictures whose extension differs from .jpg in case or spelling, when
    there is no .jpg, and a missing annotation folder."""
    warnings = []
    if not pictures:
        found = [(ext, others[ext]) for ext in OTHER_PICTURE_EXTENSIONS if others.get(ext)]
        if found:
            warnings.append('{} holds no {} file but {}: only {} is exported (rename them)'.format(
                PICTURE_FOLDER, PICTURE_EXTENSION,
                ', '.join('{} {}'.format(n, ext) for ext, n in found), PICTURE_EXTENSION))
    if not os.path.isdir(os.path.join(in_dir, ANNOTATION_FOLDER)):
        other = compat.other_case(in_dir, ANNOTATION_FOLDER)
        text = "no {} folder in '{}'".format(ANNOTATION_FOLDER, in_dir)
        if other is not None:
            text += " (it holds '{}': folder names are case-sensitive)".format(other)
        warnings.append(text + ': every picture is skipped for its missing annotation')
    return warnings


def files_held(out_dir, remove=None, listed=True, split=False):
    """The entries of the output root's folders, where crops go (a label
    never holds a separator, so crops are never deeper; with --split they
    are one level deeper, under the split's folder), relative to it with
    '/' separators. An entry whose name `remove` takes is removed in the same
    walk, and not listed (unless it cannot be removed); so is a file of the
    output root itself. Nothing is asked of the files themselves: the walk
    costs a listing per folder; `remove` takes dot-files only. With `listed`
    false the walk only removes,
    and the set is empty (a resumed export, whose crops are its own)."""
    held = set()
    try:
        top = os.listdir(out_dir)
    except EnvironmentError:
        return held  # no output root yet
    for folder in top:
        path = os.path.join(out_dir, folder)
        if not os.path.isdir(path):
            if remove is not None and remove(folder):
                files.remove(path)
            continue
        try:
            names = os.listdir(path)
        except EnvironmentError:
            continue
        if split:  # the split's folder: a root of label folders
            held |= set(folder + '/' + name for name in files_held(path, remove, listed))
            continue
        if not listed:
            # What `remove` takes is a dot-file: the crops (tens of thousands
            # on a resumed export) are looked at one by one only when the
            # folder holds one, found in their names joined.
            dotted = remove is not None and '\0.' in '\0' + '\0'.join(names)
            for name in [name for name in names if name.startswith('.')] if dotted else ():
                if remove(name):
                    files.remove(os.path.join(path, name))
            continue
        for name in names:
            if remove is None or not remove(name) or not files.remove(os.path.join(path, name)):
                held.add(folder + '/' + name)
    return held
