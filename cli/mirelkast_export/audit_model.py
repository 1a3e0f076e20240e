"""The audit's image model: pretrained weights read from their safetensors
file and run in numpy, one crop (or a few) at a time, one thread.

Two families are known, told apart by the model's config.json:
  dinov2  a DINOv2 vision transformer (facebook/dinov2-small and its
          larger siblings); the embedding is the class token after the
          final layer norm (what the model's own library calls the pooled
          output)
  resnet  a timm ResNet with basic blocks (timm/resnet18.a1_in1k,
          resnet34); the embedding is the global average of the last
          stage's features, before the classifier

Every crop goes through the same preprocessing (`prepare`): squeezed to
size x size (area interpolation down, cubic up: the whole box is kept, as
a crop is an object, not a scene to centre-crop), RGB, scaled to [0, 1],
normalised by ImageNet's mean and deviation. The network is the model's own
arithmetic in float32; the reference script (tools/audit_reference.py) feeds
the same prepared arrays to the model's own library and the test compares.

No package beyond numpy: safetensors is an 8-byte little-endian header
length, a JSON header, then raw little-endian tensors.
"""
import json
import os
import struct

import numpy as np

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)

# The input side each family is run at by default: the quality and speed
# figures of docs/audit.md were measured there.
DEFAULT_SIZE = {'dinov2': 70, 'resnet': 88}
WEIGHTS_FILE = 'model.safetensors'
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


def prepare(images, size):
    """The network's input (N, 3, size, size) float32 of BGR uint8 crops."""
    import cv2
    batch = np.empty((len(images), size, size, 3), np.float32)
    for i, image in enumerate(images):
        if image.ndim == 2:
            image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
        shrinking = image.shape[0] >= size and image.shape[1] >= size
        resized = cv2.resize(image, (size, size), interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_CUBIC)
        batch[i] = resized[:, :, ::-1]
    batch *= np.float32(1.0 / 255)
    batch -= MEAN
    batch /= STD
    return np.ascontiguousarray(batch.transpose(0, 3, 1, 2))


_F = np.float32
# Matrix products by name: the package is compiled by Python 2.7 too, which
# has no @ operator.
_mm = np.matmul


def _gelu(x):
    """The exact GELU, x * (1 + erf(x / sqrt 2)) / 2, with erf by Abramowitz
    and Stegun 7.1.26 (error under 1.5e-7, float32's own step): numpy has
    no erf. In float32 and in place where it can, with no mask (a masked
    numpy operation costs twenty plain ones): with q = 1 - erf(|x| / sqrt 2),
    GELU is max(x, 0) - |x| q / 2 on either side of 0. `x` is overwritten."""
    magnitude = np.abs(x)
    t = magnitude * _F(0.3275911 * 0.7071067811865476)
    t += _F(1)
    np.reciprocal(t, out=t)
    q = t * _F(1.061405429)
    for c in (-1.453152027, 1.421413741, -0.284496736, 0.254829592):
        q += _F(c)
        q *= t
    gauss = np.multiply(x, x, out=t)
    gauss *= _F(-0.5)
    np.exp(gauss, out=gauss)
    q *= gauss
    q *= magnitude
    q *= _F(0.5)
    np.maximum(x, _F(0), out=x)
    x -= q
    return x


def _linear(x, weight, bias):
    """x W + b, the bias added in place (no second array)."""
    out = _mm(x, weight)
    out += bias
    return out


def _layer_norm(x, weight, bias, eps):
    centred = x - x.mean(-1, keepdims=True)
    variance = np.square(centred).mean(-1, keepdims=True)
    variance += _F(eps)
    np.sqrt(variance, out=variance)
    centred /= variance
    centred *= weight
    centred += bias
    return centred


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


class Dinov2(object):
    family = 'dinov2'

    def __init__(self, tensors, config, size):
        self.size = size
        self.patch = config['patch_size']
        if size % self.patch:
            raise ValueError('the input size of %s must be a multiple of %d' % (self.family, self.patch))
        self.heads = config['num_attention_heads']
        self.eps = config.get('layer_norm_eps', 1e-6)
        dim = config['hidden_size']
        self.dim = dim
        t = tensors
        projection = t['embeddings.patch_embeddings.projection.weight']
        self.patch_weight = projection.reshape(dim, -1).T
        self.patch_bias = t['embeddings.patch_embeddings.projection.bias']
        self.cls = t['embeddings.cls_token'].reshape(1, 1, dim)
        self.position = self._positions(t['embeddings.position_embeddings'], size // self.patch)
        # Weights as transposed views (no copy): the matrix products read
        # them in place.
        self.layers = []
        for n in range(config['num_hidden_layers']):
            p = 'encoder.layer.%d.' % n
            a = p + 'attention.attention.'
            # The query, key and value in one product (a copy of the three,
            # made here anyway), the query already scaled by the attention's
            # 1 / sqrt(width).
            scale = np.float32((dim // self.heads) ** -0.5)
            qkv = np.concatenate([t[a + 'query.weight'] * scale, t[a + 'key.weight'], t[a + 'value.weight']])
            self.layers.append(dict(
                norm1=(t[p + 'norm1.weight'], t[p + 'norm1.bias']),
                qkv=qkv.T,
                qkv_bias=np.concatenate([t[a + 'query.bias'] * scale, t[a + 'key.bias'], t[a + 'value.bias']]),
                out=t[p + 'attention.output.dense.weight'].T,
                out_bias=t[p + 'attention.output.dense.bias'],
                scale1=t[p + 'layer_scale1.lambda1'], scale2=t[p + 'layer_scale2.lambda1'],
                norm2=(t[p + 'norm2.weight'], t[p + 'norm2.bias']),
                fc1=t[p + 'mlp.fc1.weight'].T, fc1_bias=t[p + 'mlp.fc1.bias'],
                fc2=t[p + 'mlp.fc2.weight'].T, fc2_bias=t[p + 'mlp.fc2.bias']))
        self.norm = (t['layernorm.weight'], t['layernorm.bias'])

    def _positions(self, table, grid):
        """The position embeddings resampled to the input's grid of patches,
        as the model's own library does for an input of another size."""
        dim = table.shape[-1]
        side = int(round((table.shape[1] - 1) ** 0.5))
        patches = table[0, 1:].reshape(side, side, dim).astype(np.float64)
        if grid != side:
            # Rows, then columns: two matrix products (einsum's one loop
            # over all four indices took half the model's loading time).
            m = _cubic_matrix(side, grid)
            patches = np.dot(m, patches.reshape(side, side * dim)).reshape(grid, side, dim)
            patches = np.matmul(m, patches)
        patches = patches.reshape(1, grid * grid, dim).astype(np.float32)
        return np.concatenate([table[:, :1], patches], axis=1)

    def __call__(self, batch):
        n, _, size, _ = batch.shape
        g, p, dim = size // self.patch, self.patch, self.dim
        patches = batch.reshape(n, 3, g, p, g, p).transpose(0, 2, 4, 1, 3, 5).reshape(n * g * g, 3 * p * p)
        x = np.concatenate([np.broadcast_to(self.cls, (n, 1, dim)),
                            (_mm(patches, self.patch_weight) + self.patch_bias).reshape(n, g * g, dim)], axis=1)
        x += self.position
        tokens = x.shape[1]
        # The tokens of every crop as the rows of one matrix: each linear
        # layer is then one matrix product, its weights read once for the
        # batch (numpy's matmul of a stack does one product per crop).
        x = x.reshape(n * tokens, dim)
        heads, width = self.heads, dim // self.heads
        for number, layer in enumerate(self.layers):
            # Of the last layer only the class token's output is used: its
            # query alone, and its row alone through the rest of the layer.
            last = number == len(self.layers) - 1
            h = _layer_norm(x, layer['norm1'][0], layer['norm1'][1], self.eps)
            qkv = _linear(h, layer['qkv'], layer['qkv_bias'])
            qkv = qkv.reshape(n, tokens, 3, heads, width).transpose(2, 0, 3, 1, 4)
            q, k, v = qkv[0][:, :, :1] if last else qkv[0], qkv[1], qkv[2]
            scores = _mm(q, k.transpose(0, 1, 3, 2))
            scores -= scores.max(-1, keepdims=True)
            np.exp(scores, out=scores)
            scores /= scores.sum(-1, keepdims=True)
            rows = 1 if last else tokens
            context = _mm(scores, v).transpose(0, 2, 1, 3).reshape(n * rows, dim)
            if last:
                x = x.reshape(n, tokens, dim)[:, 0]
            h = _linear(context, layer['out'], layer['out_bias'])
            h *= layer['scale1']
            x = x + h
            h = _layer_norm(x, layer['norm2'][0], layer['norm2'][1], self.eps)
            h = _linear(_gelu(_linear(h, layer['fc1'], layer['fc1_bias'])), layer['fc2'], layer['fc2_bias'])
            h *= layer['scale2']
            x += h
        return _layer_norm(x, self.norm[0], self.norm[1], self.eps).astype(np.float32)


def _conv(x, weight, bias, stride, pad):
    """A 2-D convolution of NHWC `x` by an (out, in * kh * kw) matrix
    (transposed), by windows and one matrix product."""
    n, h, w, c = x.shape
    k = int(round((weight.shape[0] // c) ** 0.5))
    if pad:
        x = np.pad(x, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
    if k == 1:
        cols = x[:, ::stride, ::stride, :]
        ho, wo = cols.shape[1:3]
        cols = cols.reshape(n * ho * wo, c)
    else:
        windows = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(1, 2))[:, ::stride, ::stride]
        ho, wo = windows.shape[1:3]
        cols = windows.reshape(n * ho * wo, c * k * k)
    return _linear(cols, weight, bias).reshape(n, ho, wo, -1)


class Resnet(object):
    family = 'resnet'

    def __init__(self, tensors, config, size):
        self.size = size
        t = tensors

        def folded(conv, bn):
            w = t[conv + '.weight']
            gain = t[bn + '.weight'] / np.sqrt(t[bn + '.running_var'] + 1e-5)
            matrix = (w * gain[:, None, None, None]).reshape(w.shape[0], -1)
            # Transposed in place (a view): the products read it as it is.
            return matrix.T, (t[bn + '.bias'] - t[bn + '.running_mean'] * gain)

        self.stem = folded('conv1', 'bn1')
        self.blocks = []
        stage = 1
        while 'layer%d.0.conv1.weight' % stage in t:
            block = 0
            while 'layer%d.%d.conv1.weight' % (stage, block) in t:
                p = 'layer%d.%d.' % (stage, block)
                down = folded(p + 'downsample.0', p + 'downsample.1') if p + 'downsample.0.weight' in t else None
                stride = 2 if stage > 1 and block == 0 else 1
                self.blocks.append((folded(p + 'conv1', p + 'bn1'), folded(p + 'conv2', p + 'bn2'), down, stride))
                block += 1
            stage += 1
        self.dim = self.blocks[-1][1][1].shape[0]

    def __call__(self, batch):
        x = np.ascontiguousarray(batch.transpose(0, 2, 3, 1))
        x = np.maximum(_conv(x, self.stem[0], self.stem[1], 2, 3), 0)
        x = np.pad(x, ((0, 0), (1, 1), (1, 1), (0, 0)), constant_values=-np.inf)
        x = np.lib.stride_tricks.sliding_window_view(x, (3, 3), axis=(1, 2))[:, ::2, ::2].max(axis=(-2, -1))
        for first, second, down, stride in self.blocks:
            h = np.maximum(_conv(x, first[0], first[1], stride, 1), 0)
            h = _conv(h, second[0], second[1], 1, 1)
            shortcut = _conv(x, down[0], down[1], stride, 0) if down is not None else x
            x = np.maximum(h + shortcut, 0)
        return x.mean(axis=(1, 2)).astype(np.float32)


def family_of(config):
    if config.get('model_type') == 'dinov2':
        return Dinov2
    if str(config.get('architecture', '')).startswith('resnet'):
        return Resnet
    raise ValueError('the audit runs DINOv2 (model_type "dinov2") and timm ResNet models, not this one '
                     '(config.json: %s)' % (config.get('model_type') or config.get('architecture') or 'neither'))


def load(folder, size=None):
    """The model of a folder holding config.json and model.safetensors,
    at input side `size` (the family's default when None)."""
    with open(os.path.join(folder, CONFIG_FILE)) as stream:
        config = json.load(stream)
    family = family_of(config)
    return family(read_safetensors(os.path.join(folder, WEIGHTS_FILE)), config,
                  size or DEFAULT_SIZE[family.family])


def dimension(folder):
    """The length of the model's embeddings, from its config and the
    weights' header alone: the program's own process, which embeds
    nothing during an export, needs no model of its own."""
    with open(os.path.join(folder, CONFIG_FILE)) as stream:
        config = json.load(stream)
    if family_of(config) is Dinov2:
        return config['hidden_size']
    header, _ = _header(os.path.join(folder, WEIGHTS_FILE))
    # The channels of the last stage's last convolution (see Resnet).
    last = max((int(name.split('.')[0][5:]), int(name.split('.')[1]))
               for name in header if name.startswith('layer') and name.endswith('.conv2.weight'))
    return header['layer%d.%d.conv2.weight' % last]['shape'][0]


def embed(model, images, batch=1):
    """The L2-normalised embeddings (N, dim) float32 of BGR uint8 crops."""
    out = np.empty((len(images), model.dim), np.float32)
    for start in range(0, len(images), batch):
        vectors = model(prepare(images[start:start + batch], model.size))
        norms = np.linalg.norm(vectors, axis=1, keepdims=True)
        out[start:start + len(vectors)] = vectors / np.maximum(norms, 1e-12)
    return out
