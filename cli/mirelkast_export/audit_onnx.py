"""A small writer of ONNX graphs for OpenCV's dnn module to run
(audit_model builds the audit's networks with it from the models'
safetensors weights): the graph's bytes, its weights in them or in the
parts of a data file beside it.

ONNX is protocol buffers, and a graph needs only two of its encodings:
varints (integers, and each field's number and kind) and length-delimited
fields (strings, bytes and nested messages). Floats of attributes are
fixed 32-bit fields. The field numbers below are those of the ONNX schema.
"""
import struct

import numpy as np

# TensorProto's element types, and AttributeProto's kinds.
FLOAT, INT64 = 1, 7
_ATTRIBUTE_FLOAT, _ATTRIBUTE_INT, _ATTRIBUTE_INTS = 1, 2, 7
# The version of the format and of the operators the graphs are written in
# (LayerNormalization is in the standard set from 17 on).
IR_VERSION = 8
OPSET = 17


def _varint(value):
    value &= (1 << 64) - 1  # a negative int64 as its two's complement, ten bytes
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(number, kind):
    return _varint(number << 3 | kind)


def _integer(number, value):
    return [_key(number, 0) + _varint(value)]


def _size(parts):
    return sum(len(part) for part in parts)


def _field(number, parts):
    """A length-delimited field: a string, or a message given as its list
    of parts (bytes, or arrays' buffers: the weights are copied once, when
    the whole model is joined)."""
    if isinstance(parts, str):
        parts = [parts.encode('utf-8')]
    return [_key(number, 2) + _varint(_size(parts))] + parts


def _float(number, value):
    return [_key(number, 5) + struct.pack('<f', value)]


def _all(parts_of):
    return [part for parts in parts_of for part in parts]


# Weights of more bytes than this go to the data file of a graph written
# with one (Graph.onnx), each at an offset that is a multiple of ALIGN.
EXTERNAL_BYTES = 1024
ALIGN = 64


def _tensor(name, array, data=None):
    """A TensorProto of a float32 or int64 array: its bytes raw, or, with
    `data` ([location, parts, size]: the data file's name, its parts, its
    length so far), appended to the data file and named by place."""
    array = np.asarray(array)
    kind, dtype = (INT64, '<i8') if array.dtype.kind in 'iu' else (FLOAT, '<f4')
    shape = array.shape  # kept: ascontiguousarray makes a scalar one of one element
    raw = memoryview(np.ascontiguousarray(array, dtype).reshape(-1)).cast('B')
    head = _all(_integer(1, d) for d in shape) + _integer(2, kind) + _field(8, name)
    if data is None or len(raw) <= EXTERNAL_BYTES:
        return head + _field(9, [raw])
    location, parts, offset = data
    parts += [raw, b'\0' * (-len(raw) % ALIGN)]
    data[2] += len(raw) + len(parts[-1])
    places = [('location', location), ('offset', str(offset)), ('length', str(len(raw)))]
    return (head + _all(_field(13, _field(1, key) + _field(2, value)) for key, value in places) +
            _integer(14, 1))  # data_location: EXTERNAL


def _attribute(name, value):
    if isinstance(value, float):
        return _field(1, name) + _float(2, value) + _integer(20, _ATTRIBUTE_FLOAT)
    if isinstance(value, int):
        return _field(1, name) + _integer(3, value) + _integer(20, _ATTRIBUTE_INT)
    return _field(1, name) + _all(_integer(8, v) for v in value) + _integer(20, _ATTRIBUTE_INTS)


def _value_info(name, shape):
    """A float tensor's name and shape; a dimension given as a string is
    named, not fixed (the batch)."""
    dims = _all(_field(1, _field(2, d) if isinstance(d, str) else _integer(1, d)) for d in shape)
    return _field(1, name) + _field(2, _field(1, _integer(1, FLOAT) + _field(2, dims)))


class Graph(object):
    """Nodes and weights added in order; `model` gives the ONNX bytes."""

    def __init__(self):
        self.nodes, self.weights = [], []
        self.count = 0

    def _name(self, prefix):
        self.count += 1
        return '%s%d' % (prefix, self.count)

    def weight(self, array):
        """The name of a constant (float32, or int64 for shapes and
        indices), kept as it is until the model is written."""
        name = self._name('w')
        self.weights.append((name, array))
        return name

    def node(self, op, inputs, **attributes):
        """The name of the node's one output."""
        out = self._name('t')
        self.nodes.append(_all(_field(1, i) for i in inputs) + _field(2, out) + _field(4, op) +
                          _all(_field(5, _attribute(k, v)) for k, v in sorted(attributes.items())))
        return out

    def declare(self, inputs, outputs):
        """The graph's inputs and outputs, [(name, shape)] each."""
        self.inputs, self.outputs = inputs, outputs
        return self

    def onnx(self, location=None):
        """The ModelProto's bytes, every weight in it; or, given the name
        of a data file beside it, (the bytes, the parts of the data file)."""
        data = None if location is None else [location, [], 0]
        graph = (_all(_field(1, n) for n in self.nodes) + _field(2, 'audit') +
                 _all(_field(5, _tensor(name, array, data)) for name, array in self.weights) +
                 _all(_field(11, _value_info(n, s)) for n, s in self.inputs) +
                 _all(_field(12, _value_info(n, s)) for n, s in self.outputs))
        model = b''.join(_integer(1, IR_VERSION) + _field(2, 'mirelkast-export') + _field(7, graph) +
                         _field(8, _field(1, '') + _integer(2, OPSET)))
        return model if data is None else (model, data[1])
