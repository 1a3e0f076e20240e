"""The driver's copy of the export's rules: what `export_bbox` does around
`cut` that the program repeats itself, as the module offers no call for it.
Each rule names the C++ it mirrors; change both together.
"""
import os

# crop_export/dataset_layout.cpp, default_output_root: the output root when
# none is given.
DEFAULT_OUTPUT_FOLDER = 'bbox'
# crop_export/dataset_layout.cpp, picture_dir and is_picture_extension: the
# folder that is listed, and the extension of the entries that are pictures.
PICTURE_FOLDER = 'JPEGImages'
PICTURE_EXTENSION = '.jpg'

# crop_export/dataset_export.cpp, export_bbox: the progress line of a
# picture with boxes, byte for byte: position in the listing (from 1),
# number of entries, the entry padded to 40, boxes.
PROGRESS = '{}/{} {:40} {} bbox'

# crop_export/object_crop.cpp, cut: the line that starts a picture's output
# when it returns -1, telling the two reasons apart.
MISSING_ANNOTATION_PREFIX = 'xml not found: '
UNDECODABLE_PICTURE_PREFIX = 'fail to load jpg: '


def output_root(in_dir, out_dir):
    """The output root: OUT when given, else the default under the dataset."""
    return out_dir if out_dir is not None else os.path.join(in_dir, DEFAULT_OUTPUT_FOLDER)


def _make_dirs(path):
    """os.makedirs, accepting a directory that another process made between
    the caller's existence test and this call, as the module does."""
    try:
        os.makedirs(path)
    except OSError:
        if not os.path.isdir(path):
            raise


def prepare(in_dir, out_dir):
    """crop_export/dataset_export.cpp, export_bbox: the output root is made
    first, then the picture folder is listed. Returns the number of entries
    listed (the progress lines count every one) and the pictures as
    (listing index, entry, name). Raises EnvironmentError as the module would."""
    if not os.path.exists(out_dir):
        _make_dirs(out_dir)
    listing = os.listdir(os.path.join(in_dir, PICTURE_FOLDER))
    pictures = []
    for i, entry in enumerate(listing):
        name, ext = os.path.splitext(entry)
        if ext == PICTURE_EXTENSION:
            pictures.append((i, entry, name))
    return len(listing), pictures


def crop_box_number(name, file_name):
    """crop_export/dataset_layout.cpp, crop_file_name: a crop of picture
    `name` is named "{name}_{box}_{label}.jpg". The box number of such a
    file name, None when it is not one."""
    prefix = name + '_'
    if not file_name.startswith(prefix):
        return None
    digits = file_name[len(prefix):].split('_', 1)[0]
    return int(digits) if digits.isdigit() else None
