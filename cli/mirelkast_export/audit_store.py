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
model), then fixed-size records (key, width, height, vector), each one
os.write. A worker killed mid-record leaves a torn last record, which is
dropped; the pieces are folded into the store by the audit, then removed.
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
_MAGIC = b'MKAUDIT1'


def key_of(data):
    return hashlib.sha256(data).hexdigest()


def key_of_file(path):
    # Unbuffered reads: a crop is read once, whole, and the buffered file
    # object's set-up costs as much as the hashing (the audit keys every
    # crop of OUT in the program's own process, after the workers).
    fd = os.open(path, os.O_RDONLY | getattr(os, 'O_BINARY', 0))
    try:
        digest = hashlib.sha256()
        while True:
            data = os.read(fd, 1 << 20)
            if not data:
                return digest.hexdigest()
            digest.update(data)
    finally:
        os.close(fd)


class Piece(object):
    """A worker's piece: records appended as crops are embedded."""

    def __init__(self, out_dir, model):
        self.path = os.path.join(out_dir, PIECE.format(os.getpid()))
        self.dim = model['dim']
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, 'O_BINARY', 0), 0o666)
        if os.fstat(self.fd).st_size == 0:
            header = json.dumps(model, sort_keys=True).encode('utf-8')
            os.write(self.fd, _MAGIC + struct.pack('<I', len(header)) + header)

    def add(self, key, width, height, vector):
        record = bytes.fromhex(key) + struct.pack('<II', width, height) + np.asarray(vector, '<f4').tobytes()
        while record:
            record = record[os.write(self.fd, record):]


def _read_piece(path, model):
    """{key: (width, height, vector)} of a piece made with `model`."""
    try:
        with open(path, 'rb') as stream:
            data = stream.read()
    except EnvironmentError:
        return {}
    if not data.startswith(_MAGIC) or len(data) < 12:
        return {}
    length = struct.unpack('<I', data[8:12])[0]
    try:
        header = json.loads(data[12:12 + length].decode('utf-8'))
    except ValueError:
        return {}
    if header != model:
        return {}
    size = 32 + 8 + 4 * model['dim']
    body = data[12 + length:]
    entries = {}
    for start in range(0, len(body) - size + 1, size):  # a torn last record is left out
        record = body[start:start + size]
        width, height = struct.unpack('<II', record[32:40])
        entries[record[:32].hex()] = (width, height, np.frombuffer(record[40:], '<f4'))
    return entries


def pieces(out_dir):
    return glob.glob(os.path.join(glob.escape(out_dir), PIECE.format('*')))


def load(out_dir, model):
    """{key: (width, height, vector)} of the store and the pieces in
    `out_dir` made with `model` (a dict: name, size, dim); others are
    passed over."""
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
    for path in pieces(out_dir):
        entries.update(_read_piece(path, model))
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
