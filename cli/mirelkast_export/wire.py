"""How values are framed: the messages between the program and a worker,
each pickled (protocol 2, which both interpreters read) behind its length,
4 bytes little-endian; and the entries of a file that is appended to (the
record, a worker's journal of writes), each behind its checksum too."""
import binascii
import os
import struct
import sys

try:
    import cPickle as pickle  # Python 2: its pickle is written in Python
except ImportError:
    import pickle

_HEADER = struct.Struct('<I')
_FRAME = struct.Struct('<II')  # checksum, length

# What a broken or closed pipe raises on the receiving side.
ERRORS = (EOFError, EnvironmentError, ValueError, struct.error, pickle.UnpicklingError)


def send(stream, message):
    data = pickle.dumps(message, 2)
    stream.write(_HEADER.pack(len(data)) + data)
    stream.flush()


def _read_exactly(stream, size):
    chunks = []
    while size:
        chunk = stream.read(size)
        if not chunk:
            raise EOFError('the other end closed the pipe')
        chunks.append(chunk)
        size -= len(chunk)
    return b''.join(chunks)


def receive(stream):
    size, = _HEADER.unpack(_read_exactly(stream, _HEADER.size))
    return pickle.loads(_read_exactly(stream, size))


def take_messages(data):
    """The whole messages at the start of `data`, bytes read from a pipe as
    they came, and the rest, the beginning of the next one."""
    messages, offset = [], 0
    while len(data) - offset >= _HEADER.size:
        size, = _HEADER.unpack_from(data, offset)
        end = offset + _HEADER.size + size
        if end > len(data):
            break
        messages.append(pickle.loads(data[offset + _HEADER.size:end]))
        offset = end
    return messages, data[offset:]


def binary(fd):
    """fd, set to binary mode where the system translates line ends."""
    if os.name == 'nt':
        import msvcrt
        msvcrt.setmode(fd, os.O_BINARY)
    return fd


def frame(value):
    """`value` pickled behind the CRC-32 of its data and the data's length
    (4 bytes little-endian each), as LevelDB's log frames its entries: a file
    of frames cut short anywhere reads back whole up to the cut."""
    data = pickle.dumps(value, 2)
    return _FRAME.pack(binascii.crc32(data) & 0xffffffff, len(data)) + data


def frames(data):
    """(value, end offset) of each whole frame of `data`, up to the first
    torn one (cut short, or failing its checksum)."""
    offset = 0
    while offset + _FRAME.size <= len(data):
        checksum, size = _FRAME.unpack_from(data, offset)
        end = offset + _FRAME.size + size
        chunk = data[offset + _FRAME.size:end]
        if end > len(data) or binascii.crc32(chunk) & 0xffffffff != checksum:
            return
        try:
            # Data of the program under Python 2 read under 3: its byte
            # strings as Latin-1, enough to read what it is.
            value = pickle.loads(chunk, encoding='latin1') if sys.version_info[0] >= 3 else pickle.loads(chunk)
        except Exception:
            return
        yield value, end
        offset = end
