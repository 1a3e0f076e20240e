"""The crops' embeddings kept in the output root, keyed by the SHA-256 of
each crop file's bytes, so that a resumed export and a second audit embed
only crops they have not seen. Plain data, read without running code:
  audit-embeddings.npy   float32 (N, dim), numpy's format (no pickle)
  audit-embeddings.json  the model, its input size and dim, and for row i
                         its key and the crop's width and height
Each is written whole (a temporary file renamed over it); the index is
written last and names the row count, so a store whose two files do not
match is taken as empty, never misread.

While an export runs, each worker appends what it embeds to a piece of its
own, .mirelkast-audit-<pid>.emb: a header (magic, length, JSON of the
model), then records, each one os.write:
  V key, width, height, vector       a crop embedded
  N key, size, mtime, ctime, inode,  a crop file keyed, by its path in OUT,
    length, path                     as the file was when its bytes were read
A worker killed mid-record leaves a torn last record, which is dropped; the
pieces are folded into the store by the audit, then removed. The names let
the audit key the crops this export wrote without reading them again: a
file whose size, times and inode are still those noted holds the bytes that
were hashed (a crop is written whole as a new file, linked or renamed
into its name, so a rewrite or a move changes them); any other file is
read.
"""
import glob
import hashlib
import json
import os
import struct

import numpy as np

from mirelkast_export import files

VECTORS = 'audit-embeddings.npy'
INDEX = 'audit-embeddings.json'
PIECE = '.mirelkast-audit-{}.emb'
_MAGIC = b'MKAUDIT2'
_VECTOR, _NAME = b'V', b'N'
_NAME_HEAD = struct.Struct('<32sQqqQH')  # key, size, mtime_ns, ctime_ns, inode, path length


def key_of(data):
    return hashlib.sha256(data).hexdigest()


def key_of_file(path):
    return _keyed(path)[0]


def _identity(status):
    return (status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino)


def _keyed(path):
    """(key, identity) of the file at `path`, the identity as it was while
    its bytes were read."""
    # Unbuffered reads: a crop is read once, whole, and the buffered file
    # object's set-up costs as much as the hashing.
    fd = os.open(path, os.O_RDONLY | getattr(os, 'O_BINARY', 0))
    try:
        digest = hashlib.sha256()
        while True:
            data = os.read(fd, 1 << 20)
            if not data:
                return digest.hexdigest(), _identity(os.fstat(fd))
            digest.update(data)
    finally:
        os.close(fd)


def key_known(path, noted):
    """The key of the file at `path`: that of `noted` (key, identity), a
    piece's name of it, while the file's identity is the one noted; else
    read from its bytes."""
    if noted is not None and _identity(os.stat(path)) == noted[1]:
        return noted[0]
    return key_of_file(path)


class Piece(object):
    """A worker's piece: records appended as crops are embedded."""

    def __init__(self, out_dir, model):
        self.path = os.path.join(out_dir, PIECE.format(os.getpid()))
        self.root = os.path.join(os.path.abspath(out_dir), '')
        self.dim = model['dim']
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, 'O_BINARY', 0), 0o666)
        if os.fstat(self.fd).st_size == 0:
            header = json.dumps(model, sort_keys=True).encode('utf-8')
            os.write(self.fd, _MAGIC + struct.pack('<I', len(header)) + header)

    def add(self, key, width, height, vector):
        self._write(_VECTOR + bytes.fromhex(key) + struct.pack('<II', width, height) +
                    np.asarray(vector, '<f4').tobytes())

    def key_of_file(self, path):
        """The key of the crop file at `path` (key_of_file), its name noted
        in the piece when it lies in OUT."""
        key, identity = _keyed(path)
        path = os.path.abspath(path)  # as the export was given OUT, relative or not
        if path.startswith(self.root):
            name = os.fsencode(path[len(self.root):].replace(os.sep, '/'))
            self._write(_NAME + _NAME_HEAD.pack(bytes.fromhex(key), *(identity + (len(name),))) + name)
        return key

    def _write(self, record):
        while record:
            record = record[os.write(self.fd, record):]


def _read_piece(path, model, entries, names):
    """Adds to `entries` {key: (width, height, vector)} and `names` {path
    in OUT: (key, identity)} what a piece made with `model` holds."""
    try:
        with open(path, 'rb') as stream:
            data = stream.read()
    except EnvironmentError:
        return
    if not data.startswith(_MAGIC) or len(data) < 12:
        return
    length = struct.unpack('<I', data[8:12])[0]
    try:
        header = json.loads(data[12:12 + length].decode('utf-8'))
    except ValueError:
        return
    if header != model:
        return
    size = 1 + 32 + 8 + 4 * model['dim']
    start = 12 + length
    while start < len(data):  # a torn last record is left out
        kind = data[start:start + 1]
        if kind == _VECTOR and start + size <= len(data):
            record = data[start + 1:start + size]
            width, height = struct.unpack('<II', record[32:40])
            entries[record[:32].hex()] = (width, height, np.frombuffer(record[40:], '<f4'))
            start += size
        elif kind == _NAME and start + 1 + _NAME_HEAD.size <= len(data):
            key, file_size, mtime, ctime, inode, name_length = _NAME_HEAD.unpack_from(data, start + 1)
            end = start + 1 + _NAME_HEAD.size + name_length
            if end > len(data):
                return
            names[os.fsdecode(data[end - name_length:end])] = (key.hex(), (file_size, mtime, ctime, inode))
            start = end
        else:
            return


def pieces(out_dir):
    return glob.glob(os.path.join(glob.escape(out_dir), PIECE.format('*')))


def load(out_dir, model, names=None):
    """{key: (width, height, vector)} of the store and the pieces in
    `out_dir` made with `model` (a dict: name, size, dim); others are
    passed over. `names`, a dict when given, takes the pieces' names of
    crops, {path in OUT with '/': (key, identity)}, for key_known."""
    entries = {}
    try:
        with open(os.path.join(out_dir, INDEX)) as stream:
            index = json.load(stream)
        if index.get('model') == model:
            vectors = np.load(os.path.join(out_dir, VECTORS), allow_pickle=False)
            rows = index['rows']
            if vectors.shape == (len(rows), model['dim']):
                for (key, width, height), vector in zip(rows, vectors):
                    entries[key] = (width, height, vector)
    except (EnvironmentError, ValueError, KeyError, TypeError):
        entries = {}
    names = {} if names is None else names
    for path in pieces(out_dir):
        _read_piece(path, model, entries, names)
    return entries


def save(out_dir, model, entries):
    """Writes the store of `entries` (as load gives them), then removes the
    pieces it holds."""
    keys = sorted(entries)
    vectors = np.array([entries[key][2] for key in keys], np.float32).reshape(len(keys), model['dim'])
    files.write_atomically(os.path.join(out_dir, VECTORS),
                           lambda stream: np.save(stream, vectors, allow_pickle=False), durable=True)
    index = {'model': model, 'rows': [[key, int(entries[key][0]), int(entries[key][1])] for key in keys]}
    files.write_atomically(os.path.join(out_dir, INDEX), json.dumps(index).encode('utf-8'), durable=True)
    for path in pieces(out_dir):
        files.remove(path)
