"""The export's record, which --resume reads: one file in the output root,
to which the program appends an entry for every picture it finishes.

It is a dot-file, not a folder, so that readers that take every sub-folder
of the output root as a class (torchvision's ImageFolder) see no extra class.
Every entry is framed as in LevelDB's log (wire.frame): the CRC-32 of its
data and the data's length (4 bytes little-endian each), then the data,
plain JSON (wire.plain): reading the record runs no code, whoever wrote it.
A crash while appending leaves at most a torn last entry, which fails its
length or its checksum: reading stops there and the next resumed run cuts it
off before appending. Every entry goes to the file with one write as soon as
its picture is done, so a killed program loses none it had; the file is
synced once, when the export ends.

The first entry is the header, an object: the format, the dataset's real
path, and what changes the crops (the options that do, the Python of the
program), and the names of a box's fields. A picture's entry is an array
(see entry()): its name, the size and modification time of its JPEG and
annotation as they were before it was handed out, its record (whether a
failure was the system's, the boxes as arrays in the order of the header's
fields, each written one with the size of its crop, which a resumed run finds
again on disk or does the picture again), and its lines of the manifest.
An object {"moves": [[picture, from split, to split], ...]} is written
before crops are moved into other splits (split_mend), and {"moved": true}
once they all are: a picture's entry before it is read as moved, and a
resumed export makes the moves that a stop left unmade.
The records of format 2 and before were pickled: they are refused unread.
"""
import collections
import gc
import io
import os
import sys
import time

from mirelkast_export import files, picture, rules
from mirelkast_export.wire import frame, frames, from_plain, plain

try:
    import _mirelkast_codec as _native  # built into the program (cli/codec_module.cpp)
except ImportError:
    _native = None

RECORD_NAME = '.mirelkast-export-record'
FORMAT = 3
_BINARY = getattr(os, 'O_BINARY', 0)
# The first bytes of a pickle of protocol 2, as records of format 2 began.
_PICKLED = b'\x80'


class Refused(Exception):
    """--resume cannot go on; the message says why."""


def path_of(out_dir):
    return os.path.join(out_dir, RECORD_NAME)


def header_of(in_dir, options):
    """The header of an export of `in_dir` with `options` (name: value of
    what changes the crops), as it reads back from the record. The release
    and the time it began (seconds since the epoch) are for the report's
    page, which a resumed export and a page made again later take from here;
    a resumed export compares neither."""
    from mirelkast_export import __version__
    return from_plain(plain({'format': FORMAT, 'dataset': os.path.realpath(in_dir),
                             'options': sorted(options.items()), 'python': sys.version_info[0],
                             'box_fields': picture.BoxRecord._fields, 'release': __version__,
                             'began': int(time.time())}))


# The header is the record's first entry, well within its first bytes.
_HEADER_BYTES = 1 << 16


def header_in(out_dir):
    """The header of the record in `out_dir`, or None when there is none
    that this program reads."""
    try:
        with io.open(path_of(out_dir), 'rb') as stream:
            data = stream.read(_HEADER_BYTES)
    except EnvironmentError:
        return None
    first = next(frames(data), None)
    if first is None or first[0].startswith(_PICKLED):
        return None
    found = _value(first[0])
    return found if isinstance(found, dict) and 'format' in found else None


# The modification time in nanoseconds; Python 2 has only the float.
_MTIME = 'st_mtime_ns' if hasattr(os.stat_result, 'st_mtime_ns') else 'st_mtime'


def _stat(path):
    try:
        status = os.stat(path)
    except OSError:
        return None
    return [status.st_size, getattr(status, _MTIME)]


def _stats(paths, threads):
    """[size, modification time] of each path as _stat gives it (None for
    one that cannot be stated). The program's C++ states many files on
    `threads` threads at once, where it gives the nanoseconds Python 3 has
    (--resume of 20,000 pictures states about 110,000 files, which took a
    third of the run one after another); else they are stated here."""
    if _native is not None and _MTIME == 'st_mtime_ns' and len(paths) > 1:
        found = _native.stat_files(paths, max(threads, 1))
        if found is not None:
            return [None if status is None else list(status) for status in found]
    return [_stat(path) for path in paths]


def sources_of(in_dir, names, threads=1, entries=None):
    """For each picture of `names`: [size, modification time] of its picture
    file (its listing entry in `entries`, else NAME.jpg) and of its
    annotation, None for one that is missing. (Lists, as the record's
    entries read back: a resumed run compares them as they are.)"""
    annotations, pictures = rules.dataset_folders(in_dir)
    if entries is None:
        entries = [name + rules.PICTURE_EXTENSION for name in names]
    paths = []
    for name, entry in zip(names, entries):
        paths.append(pictures + entry)
        paths.append(annotations + name + rules.ANNOTATION_EXTENSION)
    found = _stats(paths, threads)
    return [found[i:i + 2] for i in range(0, len(found), 2)]


def is_finished(record):
    """Whether a record is the picture's outcome, which doing it again would
    repeat: not when a write failed (given up, or written only at a later
    attempt, which its manifest row says) or the picture failed on the
    system (a full disk, a lost file) or with its worker (the record's
    `environmental`). Those are done again by a resumed run."""
    if record.status == picture.NOT_FINISHED:  # stopped before a write
        return False
    if any(box.status == picture.GIVEN_UP or (box.status == picture.WRITTEN and box.attempts > 1)
           for box in record.boxes):
        return False
    return not (record.status == picture.FAILED and record.environmental)


def entry(out_dir, record, sources, text):
    """The framed entry of a picture's record for the record file, with its
    manifest lines `text` and its `sources` (as sources_of gives them); None
    when the record is not the picture's outcome (is_finished)."""
    if not is_finished(record):
        return None
    boxes = [box if box.size is not None or box.status != picture.WRITTEN
             else box._replace(size=os.path.getsize(os.path.join(out_dir, box.crop)))
             for box in record.boxes]  # the size on disk when a caller's own imwrite wrote it
    # With its manifest lines, so a resumed export's manifest is copied.
    return frame(plain([record.name, sources, record.status, record.result, record.error,
                        record.environmental, boxes, text]))


# A picture's entry as read back: `record` is its PictureRecord (without
# its console lines, which are not kept), `text` its manifest lines.
Entry = collections.namedtuple('Entry', 'name sources record text')


class Earlier(object):
    """What a record holds: the header, the last entry of each picture by
    name, and the length of its whole entries."""

    def __init__(self, header, entries, length):
        self.header, self.entries, self.length = header, entries, length
        self.moved_from = None  # where the dataset was, when it was moved since
        # (from, to) of the crops an export was moving into other splits
        # when it stopped: the entries read say where they go (split_mend).
        self.pending_moves = []

    def moved(self, in_dir):
        """Whether the dataset at `in_dir` is the record's moved: it holds
        every picture the record has, its JPEG and annotation of the sizes
        and modification times recorded."""
        names = list(self.entries)
        return bool(names) and all(
            self.entries[name].sources == found for name, found in zip(names, sources_of(in_dir, names)))

    def finished(self, name, sources, out_dir):
        """The picture's Entry when the record has it finished from these
        same sources and its crops are still on disk at their sizes; else
        None."""
        return self.finished_of([name], [sources], out_dir)[0]

    def finished_of(self, names, sources, out_dir, threads=1):
        """finished() of each picture of `names`, with its `sources`: the
        crops of them all stated at once (_stats)."""
        root = os.path.join(out_dir, '')
        entries, crops = [], []
        for name, found in zip(names, sources):
            entry = self.entries.get(name)
            if entry is not None and entry.sources != found:
                entry = None
            entries.append(entry)
            if entry is not None:
                crops.extend(root + box.crop for box in entry.record.boxes if box.status == picture.WRITTEN)
        sizes = iter(_stats(crops, threads))
        done = []
        for entry in entries:
            whole = entry is not None
            if whole:
                for box in entry.record.boxes:
                    if box.status == picture.WRITTEN:
                        status = next(sizes)  # taken for every crop, in the order stated
                        whole = whole and status is not None and status[0] == box.size
            done.append(entry if whole else None)
        return done


def read(out_dir, header, in_dir=None):
    """The record of the export in `out_dir`, checked against the header of
    the export that resumes it. A record of the same pictures read from
    another path is that of the dataset moved or renamed (in_dir, when
    given, is where it is now): its Earlier names where it was. Raises
    Refused."""
    path = path_of(out_dir)
    try:
        with io.open(path, 'rb') as stream:
            data = stream.read()
    except EnvironmentError:
        raise Refused('no export to resume in %s: it holds no record %s' % (out_dir, RECORD_NAME))
    entries = frames(data)
    first = next(entries, None)
    if first is not None and first[0].startswith(_PICKLED):
        # Pickled, which unpickling would let run code: never read.
        raise Refused('%s was exported by an earlier version of the program, whose record %s is not read: '
                      'export it again without --resume' % (out_dir, RECORD_NAME))
    found = _value(first[0]) if first is not None else None
    if not (isinstance(found, dict) and 'format' in found and isinstance(found.get('box_fields', []), list)):
        raise Refused('no export to resume in %s: its record %s is unreadable' % (out_dir, RECORD_NAME))
    length = first[1]
    if found['format'] != FORMAT:
        raise Refused('%s was exported by another version of the program: export it again without --resume'
                      % out_dir)
    if found.get('python') != header['python']:
        raise Refused('%s was exported by the program under Python %s: resume it with that one'
                      % (out_dir, found.get('python')))
    pictures = {}
    pending = []
    names = tuple(found.get('box_fields') or ())
    # The entries make about 50 objects a picture, none of them in a cycle:
    # the collector, let run, went over all those made before again and
    # again (half the read of 20,000 entries).
    collecting = gc.isenabled()
    gc.disable()
    try:
        for data, end in entries:
            try:
                value = from_plain(data)
                if isinstance(value, dict):
                    pending = _moves_read(value, pictures, pending)
                else:
                    restored = _restored(value, names)
                    pictures[restored.name] = restored
            except (KeyError, TypeError, ValueError, AttributeError, IndexError):
                break  # not an entry of this program's: read as the end, like a torn one
            length = end
    finally:
        if collecting:
            gc.enable()
    # What was read stays for the whole run: out of the collector's sight,
    # whose passes over it took a fifth of a resumed run after the read.
    if hasattr(gc, 'freeze'):
        gc.freeze()
    earlier = Earlier(found, pictures, length)
    earlier.pending_moves = pending
    if found.get('dataset') != header['dataset']:
        if in_dir is None or not earlier.moved(in_dir):
            raise Refused('%s was exported from another dataset: %s' % (out_dir, found.get('dataset')))
        earlier.moved_from = found.get('dataset')
    if found.get('options') != header['options']:
        raise Refused('%s was exported with other options: %s' % (out_dir, _options_text(found.get('options'))) +
                      _differing(found.get('options'), header['options']))
    return earlier


def _moves_read(value, pictures, pending):
    """The crop moves still to make once the record's entry `value` is
    read: {'moves': [[picture, from split, to split], ...]}, written before
    any of them was made (the pictures' entries read as moved, their crops'
    moves added), or {'moved': true}, written once all were made."""
    from mirelkast_export import split_mend
    if value.get('moved'):
        return []
    pending = list(pending)
    for name, old, new in value['moves']:
        entry = pictures.get(name)
        if entry is None:
            continue
        pending += split_mend.crop_moves(entry.record, old, new)
        pictures[name] = Entry(name, entry.sources, split_mend.moved_record(entry.record, old, new),
                               split_mend.moved_text(entry.text, old, new))
    return pending


def _value(data):
    try:
        return from_plain(data)
    except ValueError:
        return None


def _differing(earlier, now):
    """'; differs: --labels (its contents), ...', naming each option whose
    value (or whose file's contents) differs."""
    earlier, now = dict(earlier or []), dict(now or [])
    names = sorted(name for name in set(earlier) | set(now) if earlier.get(name) != now.get(name))
    shown = []
    for name in names:
        if name == 'labels_content':
            shown.append('--labels (the file\'s contents)')
        elif name == 'split_lists':
            shown.append('--split imagesets (the lists\' contents)')
        else:
            shown.append('--' + name.replace('_', '-'))
    return '; differs: ' + ', '.join(shown) + ' (give the same, or export again without --resume)' if shown else ''


def _options_text(options):
    try:
        return ', '.join('%s=%r' % tuple(pair) for pair in options or []) or 'none'
    except (TypeError, ValueError):  # a header not of this program's
        return repr(options)


def _built(kind, values):
    """The fields of namedtuple `kind` from {field: value}, in its order: a
    field it has and `values` lacks is None, so that entries stay readable
    when it gains one."""
    return [values.get(name) for name in kind._fields]


_BOX_FIELDS = len(picture.BoxRecord._fields)
_COORDS, _USED = picture.BoxRecord._fields.index('coords'), picture.BoxRecord._fields.index('used')


def _box(values, fields=_BOX_FIELDS, new=tuple.__new__, kind=picture.BoxRecord):
    """The BoxRecord of a box's values as read (a list, changed here), its
    coordinates and the integers used made tuples again."""
    if len(values) != fields:
        raise TypeError('a box of %d fields' % len(values))
    coords, used = values[_COORDS], values[_USED]
    if coords is not None:
        values[_COORDS] = tuple(coords)
    if used is not None:
        values[_USED] = tuple(used)
    return new(kind, values)


def _restored(values, names=picture.BoxRecord._fields):
    """The Entry of an entry as stored (see entry()); `names` are the fields
    of its boxes, as the header gives them."""
    name, sources, status, result, error, environmental, boxes, text = values
    if names == picture.BoxRecord._fields:
        boxes = [_box(box) for box in boxes]
    else:  # the boxes of a program whose records had other fields
        boxes = [_box(_built(picture.BoxRecord, dict(zip(names, box)))) for box in boxes]
    if not (isinstance(name, str) and isinstance(text, str)):
        raise TypeError('an entry of another kind')
    record = picture.PictureRecord(name, status, result, error, [], boxes, bool(environmental))
    return Entry(name, sources, record, text)


class Writer(object):
    """Appends the entries of finished pictures to the record of `out_dir`:
    a new record with `header` when `earlier` is None, else the one read,
    cut after its whole entries."""

    def __init__(self, out_dir, header, earlier=None):
        self.out_dir = out_dir
        self.path = path_of(out_dir)
        if earlier is None:
            files.write_atomically(self.path, frame(plain(header)), durable=True)
        elif os.path.getsize(self.path) != earlier.length:  # a torn tail, cut off
            with io.open(self.path, 'r+b') as stream:
                stream.truncate(earlier.length)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | _BINARY)
        self.torn = False  # an append was cut short: what follows it would be lost anyway
        self.appended = earlier is None  # a new record is synced even when nothing follows its header

    def add(self, record, sources, text):
        """Appends the record, with its manifest lines `text`, when it is the
        picture's outcome (is_finished)."""
        if not self.torn:
            self.append(entry(self.out_dir, record, sources, text))

    def append(self, data):
        """Appends an entry as entry() makes it (None: nothing)."""
        if self.torn or data is None:
            return
        self.appended = True
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except BaseException:
            self.torn = bool(data)
            raise

    def append_moves(self, moves):
        """Appends the moves of pictures into other splits, [(name, from
        split, to split)], about to be made: on the disk before the first
        is made, so that a resumed export finishes them whatever stops this
        one. Raises EnvironmentError when the record cannot take them."""
        if self.torn:
            raise IOError('the record %s could not be appended to' % self.path)
        self.append(frame(plain({'moves': [list(move) for move in moves]})))
        os.fsync(self.fd)

    def moves_made(self):
        """Appends that the moves appended last are all made."""
        self.append(frame(plain({'moved': True})))

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            try:
                if self.appended:  # a resumed export that did nothing leaves the record as it was
                    os.fsync(fd)
            finally:
                os.close(fd)
