"""The audit's image model: pretrained weights read from their safetensors
file, written as an ONNX graph (audit_onnx; a converted copy is kept in the
user's cache folder, see _net) and run by OpenCV's dnn module, one thread
per process.

Two families are known, told apart by the model's config.json:
  dinov2  a DINOv2 vision transformer (facebook/dinov2-small and its
          larger siblings); the embedding is the class token after the
          final layer norm (what the model's own library calls the pooled
          output)
  resnet  a timm ResNet with basic blocks (timm/resnet18.a1_in1k,
          resnet34); the embedding is the global average of the last
          stage's features, before the classifier

Every crop goes through the same preprocessing (`prepare`): squeezed to
the input's shape (area interpolation down, cubic up: the whole box is
kept, as a crop is an object, not a scene to centre-crop), RGB, scaled to
[0, 1], normalised by ImageNet's mean and deviation. An input size is a
side N (every crop squeezed to N x N) or, for ResNets, a pair "by aspect"
SxL (short side S, long side L): a wide crop is squeezed to S rows of L, a
tall one to L rows of S, a square one taken as wide. The shape is a rule
of the crop's own width and height, so that its vector depends on nothing
else. The graph is the model's own
arithmetic in float32; the reference script (tools/audit_reference.py)
feeds the same prepared arrays to the model's own library and the test
compares.

dnn gives each crop of a batch the same result, bit for bit, whatever the
batch's size, the crop's place in it and the other crops (its products sum
each output in one order, however many rows they are given, where numpy's
BLAS did not; tests/python/test_audit_reference.py holds it to that): a
batch holds whichever crops are there, in any order, and may be short.

No package beyond OpenCV and numpy: safetensors is an 8-byte little-endian
header length, a JSON header, then raw little-endian tensors.
"""
import json
import os
import struct

import numpy as np

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)

# The input each family is run at by default: the quality and speed
# figures of docs/audit.md were measured there. (64, 96): by aspect.
DEFAULT_SIZE = {'dinov2': 70, 'resnet': (64, 96)}
WEIGHTS_FILE = 'model.safetensors'
# The first OpenCV whose dnn runs the graphs written here: any batch size
# through one net, LayerNormalization and Gelu.
OPENCV = (5, 1)
CONFIG_FILE = 'config.json'

_DTYPES = {'F32': np.float32, 'F16': np.float16, 'F64': np.float64}


def _header(path):
    """(header, its length) of a safetensors file: the JSON that names each
    tensor's dtype, shape and place."""
    with open(path, 'rb') as stream:
        length = struct.unpack('<Q', stream.read(8))[0]
        return json.loads(stream.read(length).decode('utf-8')), length


def read_safetensors(path):
    """{name: float32 array} of a safetensors file (F32, F16, BF16, F64).
    F32 tensors are views of the file mapped in memory, not copies: every
    worker of an export shares the one copy in the system's page cache."""
    header, length = _header(path)
    data = np.memmap(path, np.uint8, 'r', offset=8 + length)
    tensors = {}
    for name, entry in header.items():
        if name == '__metadata__':
            continue
        start, end = entry['data_offsets']
        raw = data[start:end]
        if entry['dtype'] == 'F32':
            array = raw.view('<f4')
        elif entry['dtype'] == 'BF16':
            array = (raw.view('<u2').astype(np.uint32) << 16).view(np.float32)
        elif entry['dtype'] in _DTYPES:
            array = raw.view(np.dtype(_DTYPES[entry['dtype']]).newbyteorder('<')).astype(np.float32)
        else:
            continue  # integer buffers (timm's batch counters): no weights
        tensors[name] = array.reshape(entry['shape'])
    return tensors


def size_text(size):
    """The name of an input size, as the store and the summary give it:
    88 (a side), "64x96" (by aspect)."""
    return size if isinstance(size, int) else '%dx%d' % tuple(size)


def input_shape(size, width, height):
    """(height, width) of the input a crop of width x height is squeezed
    to at input size `size`: by aspect, the long side along the crop's
    longer side, a square crop taken as wide."""
    if isinstance(size, int):
        return size, size
    short, long_ = size
    return (short, long_) if width >= height else (long_, short)


def by_input_shape(images, size):
    """{(height, width): [indexes]} of BGR crops, by the input each is
    squeezed to at input size `size`, each list in the crops' order."""
    groups = {}
    for i, image in enumerate(images):
        groups.setdefault(input_shape(size, image.shape[1], image.shape[0]), []).append(i)
    return groups


def shapes(size):
    """Every (height, width) an input size gives."""
    return sorted(set([input_shape(size, 2, 1), input_shape(size, 1, 2)]))


def prepare(images, size):
    """The network's input (N, 3, height, width) float32 of BGR uint8 crops
    that share one shape at input size `size` (see input_shape)."""
    import cv2
    height, width = input_shape(size, images[0].shape[1], images[0].shape[0])
    batch = np.empty((len(images), height, width, 3), np.float32)
    for i, image in enumerate(images):
        if input_shape(size, image.shape[1], image.shape[0]) != (height, width):
            raise ValueError('a batch holds crops of one input shape')
        if image.ndim == 2:
            image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
        shrinking = image.shape[0] >= height and image.shape[1] >= width
        resized = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_CUBIC)
        batch[i] = resized[:, :, ::-1]
    batch *= np.float32(1.0 / 255)
    batch -= MEAN
    batch /= STD
    return np.ascontiguousarray(batch.transpose(0, 3, 1, 2))


def _cubic_matrix(source, target):
    """The (target, source) matrix of a 1-D bicubic resampling as torch's
    interpolate makes it (a = -0.75, half-pixel centres, edges repeated)."""
    a = -0.75
    matrix = np.zeros((target, source), np.float64)
    scale = float(source) / target
    for i in range(target):
        x = (i + 0.5) * scale - 0.5
        base = int(np.floor(x))
        t = x - base
        weights = [((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a,
                   ((a + 2) * t - (a + 3)) * t * t + 1,
                   ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1,
                   ((a * (2 - t) - 5 * a) * (2 - t) + 8 * a) * (2 - t) - 4 * a]
        for k, weight in enumerate(weights):
            matrix[i, min(max(base - 1 + k, 0), source - 1)] += weight
    return matrix


def _positions(table, rows, columns):
    """The position embeddings resampled to the input's grid of patches,
    as the model's own library does for an input of another size."""
    dim = table.shape[-1]
    side = int(round((table.shape[1] - 1) ** 0.5))
    patches = table[0, 1:].reshape(side, side, dim).astype(np.float64)
    if (rows, columns) != (side, side):
        # Rows, then columns: two matrix products (einsum's one loop over
        # all four indices takes far longer).
        patches = np.dot(_cubic_matrix(side, rows), patches.reshape(side, side * dim)).reshape(rows, side, dim)
        patches = np.matmul(_cubic_matrix(side, columns), patches)
    patches = patches.reshape(rows * columns, dim).astype(np.float32)
    return np.concatenate([table[0, :1], patches])


def sides(size):
    """(height, width) of an input side, or of a (height, width) pair (a
    DINOv2 graph is made for one shape; bench/audit_inputs.py tries grids
    other than squares)."""
    return (size, size) if isinstance(size, int) else tuple(size)


def _int64(*values):
    return np.array(values, np.int64)


class Dinov2(object):
    family = 'dinov2'

    @staticmethod
    def dimension(config, header):
        return config['hidden_size']

    @staticmethod
    def graph(t, config, size):
        """The ONNX graph of the model at input `size` (a side, or height
        and width, multiples of its patch), for a batch of any size."""
        from mirelkast_export.audit_onnx import Graph
        patch = config['patch_size']
        height, width_ = sides(size)
        if height % patch or width_ % patch:
            raise ValueError('the input size of dinov2 must be a multiple of %d' % patch)
        dim, heads, eps = config['hidden_size'], config['num_attention_heads'], config.get('layer_norm_eps', 1e-6)
        width, rows, columns = dim // heads, height // patch, width_ // patch
        tokens = rows * columns + 1
        g = Graph()

        def norm(x, name):
            return g.node('LayerNormalization', [x, g.weight(t[name + '.weight']), g.weight(t[name + '.bias'])],
                          axis=-1, epsilon=float(eps))

        def linear(x, weight, bias):
            # Gemm takes the weights as the model keeps them, (out, in).
            return g.node('Gemm', [x, g.weight(weight), g.weight(bias)], transB=1)

        def first(x, axis):
            return g.node('Slice', [x, g.weight(_int64(0)), g.weight(_int64(1)), g.weight(_int64(axis))])

        # The patches by one convolution, as the model's own projection;
        # the class token comes in as a zero row padded before them, to
        # which the position table's first row adds the token itself (0 + c
        # is c, exactly).
        x = g.node('Conv', ['input', g.weight(t['embeddings.patch_embeddings.projection.weight']),
                            g.weight(t['embeddings.patch_embeddings.projection.bias'])],
                   kernel_shape=[patch, patch], strides=[patch, patch])
        x = g.node('Transpose', [g.node('Reshape', [x, g.weight(_int64(-1, dim, rows * columns))])], perm=[0, 2, 1])
        x = g.node('Pad', [x, g.weight(_int64(0, 1, 0, 0, 0, 0))])
        table = _positions(t['embeddings.position_embeddings'], rows, columns)
        table[0] += t['embeddings.cls_token'].reshape(dim)
        x = g.node('Add', [x, g.weight(table[None])])
        # The tokens of every crop as the rows of one matrix: each linear
        # layer is then one product, its weights read once for the batch.
        x = g.node('Reshape', [x, g.weight(_int64(-1, dim))])
        scale = np.float32(width ** -0.5)
        count = config['num_hidden_layers']
        for number in range(count):
            p = 'encoder.layer.%d.' % number
            a = p + 'attention.attention.'
            # The query, key and value in one product, the query already
            # scaled by the attention's 1 / sqrt(width).
            qkv = linear(norm(x, p + 'norm1'),
                         np.concatenate([t[a + 'query.weight'] * scale, t[a + 'key.weight'], t[a + 'value.weight']]),
                         np.concatenate([t[a + 'query.bias'] * scale, t[a + 'key.bias'], t[a + 'value.bias']]))
            qkv = g.node('Reshape', [qkv, g.weight(_int64(-1, tokens, 3, heads, width))])
            qkv = g.node('Transpose', [qkv], perm=[2, 0, 3, 1, 4])
            q, k, v = [g.node('Gather', [qkv, g.weight(np.array(i, np.int64))], axis=0) for i in range(3)]
            rows = tokens
            if number == count - 1:
                # Of the last layer only the class token's output is used:
                # its query alone, and its row alone through the rest.
                q, rows = first(q, 2), 1
                x = g.node('Reshape', [first(g.node('Reshape', [x, g.weight(_int64(-1, tokens, dim))]), 1),
                                       g.weight(_int64(-1, dim))])
            scores = g.node('Softmax', [g.node('MatMul', [q, g.node('Transpose', [k], perm=[0, 1, 3, 2])])], axis=-1)
            context = g.node('Transpose', [g.node('MatMul', [scores, v])], perm=[0, 2, 1, 3])
            context = g.node('Reshape', [context, g.weight(_int64(-1, dim))])
            h = linear(context, t[p + 'attention.output.dense.weight'], t[p + 'attention.output.dense.bias'])
            x = g.node('Add', [x, g.node('Mul', [h, g.weight(t[p + 'layer_scale1.lambda1'])])])
            h = g.node('Gelu', [linear(norm(x, p + 'norm2'), t[p + 'mlp.fc1.weight'], t[p + 'mlp.fc1.bias'])])
            h = linear(h, t[p + 'mlp.fc2.weight'], t[p + 'mlp.fc2.bias'])
            x = g.node('Add', [x, g.node('Mul', [h, g.weight(t[p + 'layer_scale2.lambda1'])])])
        x = norm(x, 'layernorm')
        return g.declare([('input', ['batch', 3] + list(sides(size)))], [(x, ['batch', dim])])


class Resnet(object):
    family = 'resnet'

    @staticmethod
    def dimension(config, header):
        # The channels of the last stage's last convolution.
        last = max((int(name.split('.')[0][5:]), int(name.split('.')[1]))
                   for name in header if name.startswith('layer') and name.endswith('.conv2.weight'))
        return header['layer%d.%d.conv2.weight' % last]['shape'][0]

    @staticmethod
    def graph(t, config, size):
        """The ONNX graph of the model at input `size`: a side, or by
        aspect, where its input's height and width are left open (no
        weight of a ResNet depends on them): one net takes both shapes,
        its input reshaped per batch (as fast as a net a shape, and half
        the memory)."""
        from mirelkast_export.audit_onnx import Graph
        g = Graph()

        def conv(x, name, norm, stride, pad, relu):
            # The batch norm folded into the convolution: one pass, not two.
            gain = t[norm + '.weight'] / np.sqrt(t[norm + '.running_var'] + np.float32(1e-5))
            weight = t[name + '.weight'] * gain[:, None, None, None]
            y = g.node('Conv', [x, g.weight(weight), g.weight(t[norm + '.bias'] - t[norm + '.running_mean'] * gain)],
                       kernel_shape=list(weight.shape[2:]), strides=[stride, stride], pads=[pad] * 4)
            return g.node('Relu', [y]) if relu else y

        x = conv('input', 'conv1', 'bn1', 2, 3, True)
        x = g.node('MaxPool', [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
        stage = 1
        while 'layer%d.0.conv1.weight' % stage in t:
            block = 0
            while 'layer%d.%d.conv1.weight' % (stage, block) in t:
                p = 'layer%d.%d.' % (stage, block)
                stride = 2 if stage > 1 and block == 0 else 1
                h = conv(conv(x, p + 'conv1', p + 'bn1', stride, 1, True), p + 'conv2', p + 'bn2', 1, 1, False)
                if p + 'downsample.0.weight' in t:
                    x = conv(x, p + 'downsample.0', p + 'downsample.1', stride, 0, False)
                x = g.node('Relu', [g.node('Add', [h, x])])
                dim = t[p + 'conv2.weight'].shape[0]
                block += 1
            stage += 1
        x = g.node('Flatten', [g.node('GlobalAveragePool', [x])], axis=1)
        shape = list(sides(size)) if isinstance(size, int) else ['height', 'width']
        return g.declare([('input', ['batch', 3] + shape)], [(x, ['batch', dim])])


class Model(object):
    """A family's network at one input size, ready to run: `model(batch)`
    gives the (N, dim) float32 features of a prepared batch of any N, of
    any shape the size gives."""

    def __init__(self, family, net, size, dim):
        self.family, self.net, self.size, self.dim = family.family, net, size, dim

    def __call__(self, batch):
        self.net.setInput(np.ascontiguousarray(batch, np.float32))
        # A copy: the net writes its next output over this one.
        return np.array(self.net.forward(), np.float32).reshape(len(batch), self.dim)


def family_of(config):
    if config.get('model_type') == 'dinov2':
        return Dinov2
    if str(config.get('architecture', '')).startswith('resnet'):
        return Resnet
    raise ValueError('the audit runs DINOv2 (model_type "dinov2") and timm ResNet models, not this one '
                     '(config.json: %s)' % (config.get('model_type') or config.get('architecture') or 'neither'))


def config_of(folder):
    with open(os.path.join(folder, CONFIG_FILE)) as stream:
        return json.load(stream)


# The converted copies of the models kept between runs: plain data, the
# ONNX graph and its weights in a data file beside it, which dnn maps in
# place of reading them (dinov2-small loads in 0.125 s so, against 0.4 s
# from the graph in memory: 0.1 s to write it, 0.15 to 0.23 s to read it). In the folder
# this variable names, else the user's cache folder; a copy is named after
# what it was made from (the weights file, its size and time, the config,
# the input size, KEPT_FORMAT), so a changed model gets a copy of its own.
KEPT_VARIABLE = 'MIRELKAST_AUDIT_CACHE'
KEPT_FORMAT = 1


def kept_folder():
    if os.environ.get(KEPT_VARIABLE):
        return os.environ[KEPT_VARIABLE]
    base = os.environ.get('LOCALAPPDATA') if os.name == 'nt' else os.environ.get('XDG_CACHE_HOME')
    return os.path.join(base or os.path.join(os.path.expanduser('~'), '.cache'), 'mirelkast-export')


def _kept_name(family, config, size, path):
    import hashlib
    status = os.stat(path)
    made_from = json.dumps([KEPT_FORMAT, family.family, size, os.path.realpath(path), status.st_size,
                            getattr(status, 'st_mtime_ns', int(status.st_mtime * 1e9)), config], sort_keys=True)
    return 'audit-%s-%s-%s' % (family.family, size_text(size), hashlib.sha256(made_from.encode('utf-8')).hexdigest()[:20])


def _net(family, config, size, path):
    """The dnn net of the model: from its kept copy, made first when there
    is none; from the graph in memory when no copy can be kept (a folder
    that cannot be written)."""
    import cv2
    from mirelkast_export import files
    folder = kept_folder()
    name = _kept_name(family, config, size, path)
    graph_path, data_path = os.path.join(folder, name + '.onnx'), os.path.join(folder, name + '.weights')
    if os.path.isfile(graph_path):
        try:
            return cv2.dnn.readNetFromONNX(graph_path, cv2.dnn.ENGINE_AUTO, True)
        except cv2.error:
            pass  # damaged: made again
    graph = family.graph(read_safetensors(path), config, size)
    try:
        files.make_dirs(folder)
        model, parts = graph.onnx(os.path.basename(data_path))
        # The data file first, the graph naming it last, each whole under its
        # name at once and on the disk before (a partial file of this
        # process's own, renamed: two exports may make the same copy at
        # once). A copy is never written over in place: a net maps its data
        # file for as long as it runs, and a short one would kill it.
        for target, data in ((data_path, parts), (graph_path, [model])):
            _remove_abandoned(target)
            files.write_atomically(target, _writer(data), durable=True,
                                   partial='%s.%d.partial' % (target, os.getpid()))
        return cv2.dnn.readNetFromONNX(graph_path, cv2.dnn.ENGINE_AUTO, True)
    except (EnvironmentError, cv2.error):
        return cv2.dnn.readNetFromONNX(np.frombuffer(graph.onnx(), np.uint8))


def _remove_abandoned(target):
    """The partial files of `target` that a killed process left, an hour
    old or more (one that is younger may be another process's, still
    being written)."""
    import glob
    import time
    from mirelkast_export import files
    for partial in glob.glob(glob.escape(target) + '.*.partial'):
        try:
            if os.path.getmtime(partial) < time.time() - 3600:
                files.remove(partial)
        except EnvironmentError:
            pass


def _writer(parts):
    def write(stream):
        for part in parts:
            stream.write(part)
    return write


def check_runtime():
    """Raises ValueError, naming the fix, when this OpenCV cannot run the
    graphs."""
    import cv2
    if tuple(int(part) for part in cv2.__version__.split('.')[:2] if part.isdigit()) < OPENCV:
        raise ValueError('the audit runs its models on OpenCV %d.%d or later, not %s: pip install '
                         '"mirelkast[audit]"' % (OPENCV + (cv2.__version__,)))


def load(folder, size=None):
    """The model of a folder holding config.json and model.safetensors,
    at input side `size` (the family's default when None; or a (height,
    width) pair). OpenCV runs it
    on one thread: the export's processes each take a core. Load it before
    a fork, not in a forked child of a process whose OpenCV runs threads
    (the child's cv2.setNumThreads would wait for threads it has not got):
    the export's workers are forked only from a process of one thread."""
    import cv2
    check_runtime()
    config = config_of(folder)
    family = family_of(config)
    size = size or DEFAULT_SIZE[family.family]
    path = os.path.join(folder, WEIGHTS_FILE)
    cv2.setNumThreads(1)
    net = _net(family, config, size, path)
    model = Model(family, net, size, family.dimension(config, _header(path)[0]))
    # Run once a shape, so that the net has packed its weights and made its
    # buffers before any crop (and, in a process that forks, before the
    # fork: the children then share them).
    for shape in (shapes(size) if family is Resnet else [sides(size)]):
        model(np.zeros((1, 3) + shape, np.float32))
    return model


def dimension(folder):
    """The length of the model's embeddings, from its config and the
    weights' header alone: the program's own process, which embeds
    nothing during an export, needs no model of its own."""
    config = config_of(folder)
    return family_of(config).dimension(config, _header(os.path.join(folder, WEIGHTS_FILE))[0])


def unit(vectors):
    """The rows of (N, dim) features scaled to length 1: the embeddings."""
    return vectors / np.maximum(np.linalg.norm(vectors, axis=1, keepdims=True), 1e-12)


def embed(model, images, batch=1):
    """The embeddings (N, dim) float32 of BGR uint8 crops, `batch` crops of
    one input shape at a time in the order they come."""
    out = np.empty((len(images), model.dim), np.float32)
    for members in by_input_shape(images, model.size).values():
        for start in range(0, len(members), batch):
            part = members[start:start + batch]
            out[part] = unit(model(prepare([images[i] for i in part], model.size)))
    return out
