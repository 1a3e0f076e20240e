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
program), and the names of a box's fields. A picture's entry (see entry())
starts with what a resumed run compares, in fixed places: the size and
modification time of its JPEG and annotation as they were before it was
handed out; then its record as a JSON array (its name, whether a failure was
the system's, the boxes as arrays in the order of the header's fields, each
written one with the size of its crop, which a resumed run finds again on
disk or does the picture again), then its lines of the manifest, as they are.
An object {"moves": [[picture, from split, to split], ...]} is written
before crops are moved into other splits (split_mend), and {"moved": true}
once they all are: a picture's entry before it is read as moved, and a
resumed export makes the moves that a stop left unmade. A picture that has
no entry (a write given up, a picture stopped or failed on the system) has
its crops' paths as a fourth item, [picture, from, to, [crop, ...]]: its
crops are moved all the same, and a resumed export, which cuts it again,
finds them there. A record that holds moves gets no index: its entries'
manifest lines are those before the moves.

An export that ends with every listed picture in the record adds an index
(see Index): the listing, every picture's sources and crops' sizes packed
side by side, where its manifest lines lie, and the summary's counts of them
all, then a frame of fixed size at the very end that says where the index
begins. A resumed run of an export that finished compares the packed bytes
with those stated now and takes every picture over at once, reading no
entry; whatever differs sends it to the entries, read one by one.
Records of format 3 (every entry one JSON array) are read the same way, and
rewritten in this format by the export that resumes them. The records of
format 2 and before were pickled: they are refused unread.
"""
import binascii
import collections
import gc
import io
import os
import struct
import sys
import time

from mirelkast_export import compat, files, picture, rules
from mirelkast_export.wire import frame, frames, from_plain, plain

try:
    import _mirelkast_codec as _native  # built into the program (cli/codec_module.cpp)
except ImportError:
    _native = None

RECORD_NAME = '.mirelkast-export-record'
FORMAT = 4
# The format of the releases before, whose entries were JSON arrays with
# their sources and manifest lines inside: resumed, and rewritten.
JSON_ENTRIES = 3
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


# A picture's sources in its entry: the size and modification time of its
# JPEG, then of its annotation (size -1 and time 0 for one missing), 8 bytes
# little-endian each; the time in nanoseconds, under Python 2 the float
# os.stat gives. The stat of many files packs them the same way.
_SOURCE = struct.Struct('<qq' if _MTIME == 'st_mtime_ns' else '<qd')
_SIZE = struct.Struct('<q')
_MISSING = (-1, 0)


def _packed(prefix, names, suffix, threads, with_time=True):
    """prefix + name + suffix of each of `names` stated, packed: with_time,
    _SOURCE's size and time of each, else its size alone (_SIZE)."""
    if _native is not None and (_MTIME == 'st_mtime_ns' or not with_time):
        found = _native.stat_joined(prefix, b'\0'.join(compat.encode_escaped(name) for name in names)
                                    if not isinstance(names, bytes) else names, suffix, max(threads, 1), int(with_time))
        if found is not None:
            return found
    if isinstance(names, bytes):
        names = names.split(b'\0') if names else []
        if compat.PY3:
            prefix, suffix = os.fsencode(prefix), os.fsencode(suffix)
    packed = []
    for name in names:
        status = _stat(prefix + name + suffix)
        values = _MISSING if status is None else status
        packed.append(_SOURCE.pack(*values) if with_time else _SIZE.pack(values[0]))
    return b''.join(packed)


def file_sizes(prefix, names, suffix, threads=1):
    """The size of prefix + name + suffix of each of `names`, -1 for one
    that cannot be stated."""
    packed = _packed(prefix, names, suffix, threads, with_time=False)
    return list(struct.unpack('<%dq' % (len(packed) // _SIZE.size), packed))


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


def _sized(out_dir, record):
    """The record's boxes, each written one with its crop's size: the size
    on disk when a caller's own imwrite wrote it."""
    return [box if box.size is not None or box.status != picture.WRITTEN
            else box._replace(size=os.path.getsize(os.path.join(out_dir, box.crop)))
            for box in record.boxes]


# An entry's data: _ENTRY, the length of its JSON and its sources (_SOURCE
# twice), the JSON array of its record, its manifest lines.
_ENTRY_MARK = b'E'
_ENTRY = struct.Struct('<I' + _SOURCE.format[1:] * 2)
_TEXT_ENCODING = ('utf-8', 'surrogateescape') if compat.PY3 else None
# An entry's frame up to its JSON: the frame's length (past its checksum),
# then _ENTRY (past the mark).
_FRAMED_ENTRY = struct.Struct('<4xIx' + _ENTRY.format[1:])


def _text_bytes(text):
    return text.encode(*_TEXT_ENCODING) if _TEXT_ENCODING else text


def _text(data):
    return data.decode(*_TEXT_ENCODING) if _TEXT_ENCODING else data


def _entry_data(record, boxes, sources, text):
    body = plain([record.name, record.status, record.result, record.error, record.environmental, boxes])
    values = []
    for source in sources:
        values.extend(_MISSING if source is None else source)
    return _ENTRY_MARK + _ENTRY.pack(len(body), *values) + body + _text_bytes(text)


def entry(out_dir, record, sources, text):
    """The framed entry of a picture's record for the record file, with its
    manifest lines `text` and its `sources` (as sources_of gives them); None
    when the record is not the picture's outcome (is_finished)."""
    if not is_finished(record):
        return None
    # With its manifest lines, so a resumed export's manifest is copied.
    return frame(_entry_data(record, _sized(out_dir, record), sources, text))


# A picture's entry as read back: `record` is its PictureRecord (without
# its console lines, which are not kept), `text` its manifest lines, `at`
# where its frame begins in the record.
Entry = collections.namedtuple('Entry', 'name sources record text at')


class Earlier(object):
    """What a record holds: the header, the last entry of each picture by
    name (read when first asked for, when the record has an index), the
    length of its whole entries, and its Index, if it ends with one."""

    def __init__(self, header, data, index=None):
        self.header, self.data, self.index = header, data, index
        self.moved_from = None  # where the dataset was, when it was moved since
        # (from, to) of the crops an export was moving into other splits
        # when it stopped: the entries read say where they go (split_mend).
        self.pending_moves = []
        # {picture: (split, [crop, ...])}: the crops that moves put in
        # another split, of pictures that have no entry since (a resumed
        # export cuts them again, and moves these back first).
        self.strays = {}
        self.has_moves = False
        self._entries = None
        self.length = len(data) if index is not None else None
        if index is None:
            if isinstance(self.data, _Lazy):  # no index (an export stopped): every entry is read
                self.data = self.data.read()
            self._read_entries()

    @property
    def entries(self):
        if self._entries is None:
            if isinstance(self.data, _Lazy):
                self.data = self.data.read()
            self._read_entries()
        return self._entries

    def _read_entries(self):
        pictures = {}
        names = tuple(self.header.get('box_fields') or ())
        restored = _restored if self.header['format'] == FORMAT else _restored_json
        found = frames(self.data)
        length = next(found)[1]
        pending, strays = [], {}
        # The entries make about 50 objects a picture, none of them in a cycle:
        # the collector, let run, went over all those made before again and
        # again (half the read of 20,000 entries).
        collecting = gc.isenabled()
        gc.disable()
        try:
            for data, end in found:
                if data.startswith(_INDEXES):  # an index of the entries before it, or its tail
                    length = end
                    continue
                try:
                    if data.startswith(b'{'):  # moves of crops into other splits
                        value = from_plain(data)
                        if not isinstance(value, dict):
                            break
                        pending = _moves_read(value, pictures, pending, strays)
                        self.has_moves = True
                    else:
                        entry = restored(data, names, length)
                        pictures[entry.name] = entry
                        strays.pop(entry.name, None)  # cut again since, its crops where the entry says
                except (KeyError, TypeError, ValueError, AttributeError, IndexError, struct.error):
                    break  # not an entry of this program's: read as the end, like a torn one
                length = end
        finally:
            if collecting:
                gc.enable()
        # What was read stays for the whole run: out of the collector's sight,
        # whose passes over it took a fifth of a resumed run after the read.
        if hasattr(gc, 'freeze'):
            gc.freeze()
        self._entries = pictures
        self.pending_moves = pending
        self.strays = strays
        self.length = length  # where whole entries end: the Writer cuts what follows

    def whole(self, in_dir, out_dir, entries, names, threads=1, texts=False):
        """The Index when it holds every picture of the listing (`entries`,
        their `names`) in its order, each of the sources it records, with
        its crops on disk at their sizes: all of them finished before. None
        when anything differs. With `texts` (their manifest lines are
        wanted, read from the entries) the entries are read too, and must be
        those the index was made of."""
        index = self.index
        if index is None or _joined(entries) != index.entries:
            return None
        if texts:
            if isinstance(self.data, _Lazy):
                self.data = self.data.read()
            if len(self.data) != self.length or \
                    binascii.crc32(self.data[:index.covers]) & 0xffffffff != index.crc:
                return None
        annotations, pictures = rules.dataset_folders(in_dir)
        if _packed(pictures, index.entries, '', threads) != index.pictures or \
                _packed(annotations, _joined(names), rules.ANNOTATION_EXTENSION, threads) != index.annotations:
            return None
        if _packed(os.path.join(out_dir, ''), index.crops, '', threads, with_time=False) != index.sizes:
            return None
        return index

    def texts(self):
        """The manifest lines of the Index's pictures, in its order."""
        data, spans = self.data, self.index.texts
        return [_text(data[spans[i]:spans[i + 1]]) for i in range(0, len(spans), 2)]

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
        read = self.entries
        for name, found in zip(names, sources):
            entry = read.get(name)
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
            data = stream.read(_HEADER_BYTES)
            first = next(frames(data), None)
            size = os.fstat(stream.fileno()).st_size
            if first is None or size <= _HEADER_BYTES:
                data += stream.read()  # a header longer than that: the whole record
                first = next(frames(data), None)
            else:
                data = _Lazy(path, size)
    except EnvironmentError:
        raise Refused('no export to resume in %s: it holds no record %s' % (out_dir, RECORD_NAME))
    if first is not None and first[0].startswith(_PICKLED):
        # Pickled, which unpickling would let run code: never read.
        raise Refused('%s was exported by an earlier version of the program, whose record %s is not read: '
                      'export it again without --resume' % (out_dir, RECORD_NAME))
    found = _value(first[0]) if first is not None else None
    if not (isinstance(found, dict) and 'format' in found and isinstance(found.get('box_fields', []), list)):
        raise Refused('no export to resume in %s: its record %s is unreadable' % (out_dir, RECORD_NAME))
    if found['format'] not in (FORMAT, JSON_ENTRIES):
        raise Refused('%s was exported by another version of the program: export it again without --resume'
                      % out_dir)
    if found.get('python') != header['python']:
        raise Refused('%s was exported by the program under Python %s: resume it with that one'
                      % (out_dir, found.get('python')))
    earlier = Earlier(found, data, _index_in(data) if found['format'] == FORMAT else None)
    if earlier.index is None and isinstance(data, _Lazy):
        earlier = Earlier(found, data.read())
    if found.get('dataset') != header['dataset']:
        if in_dir is None or not earlier.moved(in_dir):
            raise Refused('%s was exported from another dataset: %s' % (out_dir, found.get('dataset')))
        earlier.moved_from = found.get('dataset')
    if found.get('options') != header['options']:
        raise Refused('%s was exported with other options: %s' % (out_dir, _options_text(found.get('options'))) +
                      _differing(found.get('options'), header['options']))
    return earlier


class _Lazy(object):
    """A record file whose entries are read only when asked for: slices of
    its end (where the index is) are read alone."""

    def __init__(self, path, size):
        self.path, self.size = path, size

    def __len__(self):
        return self.size

    def __getitem__(self, where):
        begin, end, _ = where.indices(self.size)
        with io.open(self.path, 'rb') as stream:
            stream.seek(begin)
            return stream.read(max(end - begin, 0))

    def read(self):
        return self[:]


def _moves_read(value, pictures, pending, strays):
    """The crop moves still to make once the record's entry `value` is
    read: {'moves': [[picture, from split, to split(, crops)], ...]},
    written before any of them was made (the pictures' entries read as
    moved, their crops' moves added; the crops of a picture with no entry
    noted in `strays`), or {'moved': true}, written once all were made."""
    from mirelkast_export import split_mend
    if value.get('moved'):
        return []
    pending = list(pending)
    for move in value['moves']:
        name, old, new = move[:3]
        if len(move) > 3:
            # Cut without an entry since any it had: that one is stale.
            pictures.pop(name, None)
            # Crops of the split moved from, split/label/name, as the
            # program writes them: nothing else is moved.
            crops = [crop for crop in move[3] if isinstance(crop, str) and crop.startswith(old + '/') and
                     len(crop.split('/')) == 3 and not set(crop.split('/')) & set(['', '.', '..'])]
            pending += [(crop, split_mend.moved_path(crop, old, new)) for crop in crops]
            strays[name] = (new, [split_mend.moved_path(crop, old, new) for crop in crops])
            continue
        entry = pictures.get(name)
        if entry is None:
            continue
        pending += split_mend.crop_moves(entry.record, old, new)
        pictures[name] = entry._replace(record=split_mend.moved_record(entry.record, old, new),
                                        text=split_mend.moved_text(entry.text, old, new))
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


def _record_of(name, sources, status, result, error, environmental, boxes, text, names, at):
    if names == picture.BoxRecord._fields:
        boxes = [_box(box) for box in boxes]
    else:  # the boxes of a program whose records had other fields
        boxes = [_box(_built(picture.BoxRecord, dict(zip(names, box)))) for box in boxes]
    if not (isinstance(name, str) and isinstance(text, str)):
        raise TypeError('an entry of another kind')
    record = picture.PictureRecord(name, status, result, error, [], boxes, bool(environmental))
    return Entry(name, sources, record, text, at)


def _restored_json(data, names=picture.BoxRecord._fields, at=None):
    """The Entry of an entry of format 3, one JSON array; `names` are the
    fields of its boxes, as the header gives them."""
    name, sources, status, result, error, environmental, boxes, text = from_plain(data)
    return _record_of(name, sources, status, result, error, environmental, boxes, text, names, at)


def _source(size, mtime):
    return None if size == -1 else [size, mtime]


def _restored(data, names=picture.BoxRecord._fields, at=None):
    """The Entry of an entry as entry() makes it, which begins at `at` in
    the record; `names` are the fields of its boxes, as the header gives
    them."""
    if not data.startswith(_ENTRY_MARK):
        raise ValueError('no entry')
    values = _ENTRY.unpack_from(data, len(_ENTRY_MARK))
    begin = len(_ENTRY_MARK) + _ENTRY.size
    end = begin + values[0]
    if end > len(data):
        raise ValueError('an entry cut short')
    name, status, result, error, environmental, boxes = from_plain(data[begin:end])
    sources = [_source(*values[1:3]), _source(*values[3:5])]
    return _record_of(name, sources, status, result, error, environmental, boxes, _text(data[end:]), names, at)


def restored(data):
    """The Entry of a picture's framed data, as frames() gives it."""
    return _restored(data)


# The index: a JSON array that starts so (the fields of Index, the packed
# ones by their lengths), then the packed fields as they are; written after
# the entries it covers. The record then ends with _TAIL, which says where
# the index begins and how long its JSON is.
_INDEX_MARK = b'["index",'
_INDEXES = b'["index'
_TAIL = '%016d'
_TAIL_SIZE = len(frame(plain(['index at', _TAIL % 0, _TAIL % 0])))


def _joined(names):
    """Names joined by NUL, as the file system's bytes."""
    try:  # native str all, as the listing gives them: encoded at once
        joined = '\0'.join(names)
        if isinstance(joined, str):
            return compat.encode_escaped(joined)
    except (TypeError, UnicodeError):  # under Python 2, a unicode name among them
        pass
    return b'\0'.join(compat.encode_escaped(name) for name in names)


def _split(joined):
    """The names of _joined's bytes, as native str."""
    if not joined:
        return []
    return (joined.decode('utf-8', 'surrogateescape') if compat.PY3 else joined).split('\0')


# What a record's index holds, of every picture of the listing it was made
# for, in its order: covers (the bytes of the record before it) and crc
# (their CRC-32); entries (the listing's entries joined by NUL, as
# _joined makes them); pictures and annotations (their sources, _SOURCE
# each); crops (the paths of the crops written, relative to OUT, joined
# likewise) and sizes (_SIZE each); texts (where the manifest lines of each
# lie in the record, from and to, _SIZE each); counts (counts.count of their
# records, without the crops written: those are `crops`), fractional (those
# that failed on a fractional coordinate), gone (the pictures of the record
# not in the listing). In the index's JSON the place of `entries` holds the
# lengths of the six packed fields, which follow it, the others null.
Index = collections.namedtuple('Index', 'covers crc entries pictures annotations crops sizes texts counts '
                                        'fractional gone')
_PACKED = ('entries', 'pictures', 'annotations', 'crops', 'sizes', 'texts')


def _index_in(data):
    """The Index that the record `data` ends with, when it holds for the
    bytes before it (covers); else None (the entries are read)."""
    tail = next(frames(data[-_TAIL_SIZE:]), None) if len(data) >= _TAIL_SIZE else None
    try:
        _, at, length = _value(tail[0])
        at, length = int(at), int(length)
        found, end = next(frames(data[at:len(data) - _TAIL_SIZE]))
        if end != len(data) - _TAIL_SIZE - at or not found.startswith(_INDEX_MARK):
            return None
        values = from_plain(found[:length])[1:]
        index = Index(*values)
        if index.covers != at:
            return None
        parts, begin = {}, length
        for name, size in zip(_PACKED, getattr(index, _PACKED[0])):
            parts[name] = found[begin:begin + size]
            begin += size
        if begin != len(found) or len(parts) != len(_PACKED):
            return None
        index = index._replace(**parts)
        from mirelkast_export.counts import restored
        spans = index.texts
        return index._replace(texts=struct.unpack('<%dq' % (len(spans) // 8), spans),
                              counts=restored(index.counts, set(_split(index.crops))))
    except (TypeError, ValueError, IndexError, AttributeError, StopIteration, struct.error):
        return None


def _index_frames(data, at, entries, spans, records, out_dir, counted, gone):
    """The index of a record `data` that ends at `at`, for the listing
    `entries` whose pictures' entries begin at `spans` and whose records are
    `records`, with `counted` (their Counts, the fractional failures); and the tail after it."""
    from mirelkast_export.counts import stored
    pictures, annotations, texts, crops, sizes = [], [], [], [], []
    head = len(_ENTRY_MARK) + _ENTRY.size
    unpack, written = _FRAMED_ENTRY.unpack_from, picture.WRITTEN
    for begin, record in zip(spans, records):
        length, body, size, mtime, annotation_size, annotation_mtime = unpack(data, begin)
        pictures += (size, mtime)
        annotations += (annotation_size, annotation_mtime)
        texts += (begin + 8 + head + body, begin + 8 + length)
        for box in record.boxes:
            if box.status == written:
                crops.append(box.crop)
                sizes.append(box.size)
    if None in sizes:  # the size on disk where a caller's own imwrite wrote the crop, as entry() takes it
        sizes = [size if size is not None else os.path.getsize(os.path.join(out_dir, crop))
                 for crop, size in zip(crops, sizes)]
    count = len(records)
    pictures, annotations = (struct.pack('<' + _SOURCE.format[1:] * count, *values)
                             for values in (pictures, annotations))
    texts, sizes = (struct.pack('<%dq' % len(values), *values) for values in (texts, sizes))
    parts = [_joined(entries), pictures, annotations, _joined(crops), sizes, texts]
    lengths = [len(part) for part in parts]
    head = plain(['index', at, binascii.crc32(data[:at]) & 0xffffffff, lengths] + [None] * (len(parts) - 1) +
                 [stored(counted[0]), counted[1], gone])
    return frame(head + b''.join(parts)) + frame(plain(['index at', _TAIL % at, _TAIL % len(head)]))


class Writer(object):
    """Appends the entries of finished pictures to the record of `out_dir`:
    a new record with `header` when `earlier` is None, else the one read,
    cut after its whole entries (one of format 3 rewritten in this format
    first, into a new file put in its place)."""

    def __init__(self, out_dir, header, earlier=None):
        self.out_dir = out_dir
        self.path = path_of(out_dir)
        self.placed = {}  # listing position: where its picture's entry begins
        self.at = {}  # name: where its entry begins in a record of format 3 rewritten
        if earlier is None:
            self.end = self._start(frame(plain(header)))
        elif earlier.header['format'] == JSON_ENTRIES:
            self.end = self._rewritten(header, earlier)
        else:
            self.end = None  # known once the resumed export knows whether it reads the entries (_settle)
        self.earlier = earlier
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | _BINARY)
        self.torn = False  # an append was cut short: what follows it would be lost anyway
        self.appended = earlier is None  # a new record is synced even when nothing follows its header
        # Moves of crops into other splits are in the record: its entries'
        # manifest lines are those before them, and an index would give them.
        self.moving = earlier is not None and earlier.has_moves

    def _start(self, data):
        files.write_atomically(self.path, data, durable=True)
        return len(data)

    def _rewritten(self, header, earlier):
        """The record of format 3 `earlier` in this format, frame for frame
        (each entry in this form, the moves as they were), in place of it;
        the length written."""
        parts = [frame(plain(dict(earlier.header, format=FORMAT)))]
        end = len(parts[0])
        names = tuple(earlier.header.get('box_fields') or ())
        for k, (data, _) in enumerate(frames(earlier.data[:earlier.length])):
            if k == 0:
                continue  # the header, made anew above
            if data.startswith(b'{'):
                part = frame(data)
            else:
                found = _restored_json(data, names)
                part = frame(_entry_data(found.record, found.record.boxes, found.sources, found.text))
                self.at[found.name] = end
            parts.append(part)
            end += len(part)
        return self._start(b''.join(parts))

    def _settle(self):
        """The record cut after its whole entries (a torn tail, or what
        follows an entry that is no more whole) before anything is added."""
        if self.end is None:
            length = self.earlier.length
            if os.path.getsize(self.path) != length:
                with io.open(self.path, 'r+b') as stream:
                    stream.truncate(length)
            self.end = length

    def keep(self, position, entry):
        """The picture at listing `position` is taken over from the earlier
        record's Entry `entry`."""
        at = self.at.get(entry.name, entry.at)
        if at is not None:
            self.placed[position] = at

    def add(self, record, sources, text):
        """Appends the record, with its manifest lines `text`, when it is the
        picture's outcome (is_finished)."""
        if not self.torn:
            self.append(entry(self.out_dir, record, sources, text))

    def append(self, data, position=None):
        """Appends an entry as entry() makes it (None: nothing), of the
        picture at listing `position`."""
        if self.torn or data is None:
            return
        self._settle()
        self.appended = True
        begin = self.end
        try:
            while data:
                written = os.write(self.fd, data)
                data = data[written:]
                self.end += written
        except BaseException:
            self.torn = bool(data)
            raise
        if position is not None:
            self.placed[position] = begin

    def append_moves(self, moves):
        """Appends the moves of pictures into other splits, [(name, from
        split, to split)], or (name, from, to, crops) for a picture the
        record has no entry of, about to be made: on the disk before the
        first is made, so that a resumed export finishes them whatever stops
        this one. Raises EnvironmentError when the record cannot take
        them."""
        if self.torn:
            raise IOError('the record %s could not be appended to' % self.path)
        self.moving = True
        self.append(frame(plain({'moves': [list(move) for move in moves]})))
        os.fsync(self.fd)

    def moves_made(self):
        """Appends that the moves appended last are all made."""
        self.append(frame(plain({'moved': True})))

    def close(self, entries=None, records=None, counted=None, gone=0):
        """Syncs and closes the record. When every picture of the listing
        `entries` (their `records` by position; `counted()` gives the Counts
        of them all and how many failed on a fractional coordinate) has its
        entry in the record, the index of them ends it first; `gone` pictures
        of the record are not listed."""
        if self.fd is None:
            return
        fd, self.fd = self.fd, None
        try:
            if self.placed or self.appended:
                self._settle()
            if entries is not None and not self.torn and not self.moving and len(self.placed) == len(entries) \
                    and (self.appended or self.placed):
                with io.open(self.path, 'rb') as stream:
                    data = stream.read()
                if len(data) == self.end:
                    index = _index_frames(data, self.end, entries, [self.placed[p] for p in range(len(entries))],
                                          [records[p] for p in range(len(entries))], self.out_dir,
                                          counted(), gone)
                    self.appended = True
                    while index:
                        index = index[os.write(fd, index):]
            if self.appended:  # a resumed export that did nothing leaves the record as it was
                os.fsync(fd)
        finally:
            os.close(fd)
