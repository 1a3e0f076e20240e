"""The messages between the program and a worker: each one pickled
(protocol 2, which both interpreters read) behind its length, 4 bytes
little-endian."""
import os
import pickle
import struct

_HEADER = struct.Struct('<I')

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


def binary(fd):
    """fd, set to binary mode where the system translates line ends."""
    if os.name == 'nt':
        import msvcrt
        msvcrt.setmode(fd, os.O_BINARY)
    return fd
