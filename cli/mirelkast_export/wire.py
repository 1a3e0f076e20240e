"""How values are framed: the messages between the program and a worker,
each pickled (protocol 2, which both interpreters read) behind its length,
4 bytes little-endian; and the entries of a file that is appended to (the
record, a worker's journal of writes), each behind its checksum too.

The pipe is the program's own: what comes through it was sent by a worker
the program started, so it may be pickled. A file in the output root may
have been put there by anyone (a shared folder, an unpacked archive), so
its entries are plain data: JSON, which cannot carry code, read back by
from_plain."""
import binascii
import json
import os
import struct

from mirelkast_export.compat import PY3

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


def frame(data):
    """The bytes `data` behind their CRC-32 and their length (4 bytes
    little-endian each), as LevelDB's log frames its entries: a file of
    frames cut short anywhere reads back whole up to the cut."""
    return _FRAME.pack(binascii.crc32(data) & 0xffffffff, len(data)) + data


def frames(data):
    """(the framed bytes, end offset) of each whole frame of `data`, up to
    the first torn one (cut short, or failing its checksum)."""
    offset = 0
    while offset + _FRAME.size <= len(data):
        checksum, size = _FRAME.unpack_from(data, offset)
        end = offset + _FRAME.size + size
        chunk = data[offset + _FRAME.size:end]
        if end > len(data) or binascii.crc32(chunk) & 0xffffffff != checksum:
            return
        yield chunk, end
        offset = end


# Plain values: None, booleans, integers of any size, floats, text, byte
# strings, lists and tuples of them (read back as lists), and dicts whose
# keys are native str. JSON has one kind of string: the native str of the
# interpreter is a JSON string (under Python 2 its bytes as Latin-1, one
# character per byte; under 3 a name's surrogates are written as \udcxx
# escapes, which read back as they were), and the other kind (bytes under
# 3, unicode under 2) an object of the one key _TAG.
_TAG = u'\x00'

if PY3:
    def _other(value):
        if isinstance(value, bytes):
            return {_TAG: value.decode('latin-1')}
        raise TypeError('no plain value: %r' % (value,))

    # The C encoder, made once: JSONEncoder.encode makes one at every call,
    # which took half of the time of a journal's entry. (No check for
    # cycles: plain values are made by the program, and hold none.)
    from json import encoder as _encoder_module
    _ITERENCODE = _encoder_module.c_make_encoder(None, _other, _encoder_module.encode_basestring_ascii, None,
                                                 ':', ',', False, False, False)

    def _tagged(pairs):
        if len(pairs) == 1 and pairs[0][0] == _TAG:
            return pairs[0][1].encode('latin-1')
        return dict(pairs)

    # The decoder's scanner, called directly: the program reads a record
    # of 20,000 entries at --resume, and decode() adds a third to each.
    _SCAN = json.JSONDecoder(object_pairs_hook=_tagged).scan_once

    def plain(value):
        """`value` as JSON bytes (see above)."""
        return ''.join(_ITERENCODE(value, 0)).encode('ascii')

    def from_plain(data):
        """The value of plain(value) bytes. Raises ValueError for bytes that
        are no such value."""
        try:
            text = data.decode('ascii')
            value, end = _SCAN(text, 0)
        except (StopIteration, UnicodeError, AttributeError, TypeError, RuntimeError) as error:  # RecursionError
            raise ValueError('no plain value: %s' % error)
        if end != len(text):
            raise ValueError('no plain value: data after the value')
        return value
else:
    from json import encoder as _encoder_module
    _ASCII = _encoder_module.encode_basestring_ascii

    def _string(value):
        # Every string the encoder meets, a dict's keys too (native str).
        if type(value) is str:
            try:
                # The encoder's own reading of a str, as UTF-8, is the
                # Latin-1 one when it escaped nothing: printable ASCII.
                encoded = _ASCII(value)
                if len(encoded) == len(value) + 2:
                    return encoded
            except UnicodeDecodeError:
                pass
            return _ASCII(value.decode('latin-1'))
        return '{"\\u0000":' + _ASCII(value) + '}'

    def _refused(value):
        raise TypeError('no plain value: %r' % (value,))

    # The C encoder with the string encoder above: it walks the lists in C
    # and asks Python only for each string.
    _ITERENCODE = _encoder_module.c_make_encoder(None, _refused, _string, None, ':', ',', False, False, False)
    _SCAN = json.JSONDecoder().scan_once

    def _in(value):
        kind = type(value)
        if kind is unicode:  # noqa: F821
            return value.encode('latin-1')
        if kind is list:
            return _in_list(value)
        if kind is dict:
            if len(value) == 1 and _TAG in value:
                if type(value[_TAG]) is not unicode:  # noqa: F821
                    raise TypeError('a tagged value that is no text')
                return value[_TAG]
            return dict((key.encode('latin-1'), _in(item)) for key, item in value.items())
        return value

    def _in_list(values, text=unicode, encode=unicode.encode):  # noqa: F821
        # The items in place, one call a list: a record's entry is mostly
        # strings and numbers.
        i = 0
        for item in values:
            kind = type(item)
            if kind is text:
                values[i] = encode(item, 'latin-1')
            elif kind is list:
                _in_list(item)
            elif kind is dict:
                values[i] = _in(item)
            i += 1
        return values

    def plain(value):
        """`value` as JSON bytes (see above)."""
        return ''.join(_ITERENCODE(value, 0))

    def from_plain(data):
        """The value of plain(value) bytes. Raises ValueError for bytes that
        are no such value."""
        try:
            # Scanned as the bytes they are, twice as fast as text: the
            # program writes ASCII, and a string of other bytes (read as
            # UTF-8) that is no Latin-1 is refused by _in.
            value, end = _SCAN(data, 0)
            if end != len(data):
                raise ValueError('data after the value')
            return _in(value)
        except (StopIteration, UnicodeError, AttributeError, TypeError, RuntimeError) as error:  # too deep
            raise ValueError('no plain value: %s' % error)
