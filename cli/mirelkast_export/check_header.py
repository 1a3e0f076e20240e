"""What a picture file says about itself in its first bytes, without decoding
it: its format, its stored width and height, its EXIF orientation, and for a
JPEG the frame's sample precision, colour components and coding, and whether
the file ends where its picture does. The dataset check reads this for every
picture; only `--decode` looks at pixels.

The JPEG walk finds the first frame header the way the module does before it
decodes (bytes that are not a marker, fill bytes and stuffed zeros are passed
over; a segment length below 2 skips nothing), so that the pixels it finds
are the ones the module judges a picture bomb by.

Written for Python 2.7 and 3 alike.
"""
import os
import re
import struct

from mirelkast_export.rules import MAX_PIXELS, NEVER_REFUSED, PIXELS_PER_BYTE, SCAN_LIMIT

# ------------------------------------------------------------ the pixel caps
#
# The module's picture-bomb rule (rules.NEVER_REFUSED and the others): the
# size it judges by is the one the codec reads first: a JPEG's (a file
# starting FF D8 FF) first frame header, if it ends within the first
# SCAN_LIMIT bytes; a PNG's IHDR, a GIF's logical screen, a WebP's picture or
# canvas, which meet MAX_PIXELS alone. tests/data/picture_declared.txt holds
# the cases that this reader and the module's must both pass.
_CAPPED = ('PNG', 'GIF', 'WebP')


def declared_pixels(header):
    """The pixels the module judges the picture by, None when it finds no
    declared size."""
    if header.format == 'JPEG':
        if not (header.signature and header.declared and header.frame_end <= SCAN_LIMIT):
            return None
    elif header.format not in _CAPPED or header.width is None:
        return None
    return header.width * header.height


def refused_as_bomb(header):
    """True when the module refuses the picture of this header unread."""
    pixels = declared_pixels(header)
    if pixels is None or pixels <= NEVER_REFUSED:
        return False
    if pixels > MAX_PIXELS:
        return True
    return header.format == 'JPEG' and header.huffman and pixels > PIXELS_PER_BYTE * header.file_size


# ------------------------------------------------------------ the header

class Header(object):
    """What the first bytes of a picture file declare. `format` is 'JPEG',
    'PNG', 'GIF', 'WebP', 'BMP', 'TIFF', 'PNM', 'JPEG 2000' or None (bytes of no format known
    here); width and height are the stored ones (before any EXIF turning),
    None when the header does not give them."""

    def __init__(self, file_size):
        self.file_size = file_size
        self.format = None
        self.width = self.height = None
        self.orientation = None  # the EXIF orientation tag, when there is one
        # JPEG only
        self.declared = False    # a frame header was found
        self.frame_marker = None
        self.frame_end = None    # the offset just past the frame's size
        self.scan_first = False  # a scan comes before the first frame header
        self.precision = None
        self.components = None
        self.adobe_transform = None
        self.ends = None         # the file ends with its end-of-image marker (or data after it)
        self.signature = False   # it starts FF D8 FF, as the codec requires of a JPEG

    @property
    def huffman(self):
        return self.frame_marker is not None and self.frame_marker < 0xC8

    @property
    def coding(self):
        """The frame's coding as a phrase, for messages."""
        return FRAME_CODINGS.get(self.frame_marker, 'unknown coding')

    def colour(self):
        """'grey-scale', 'YCbCr', 'RGB', 'CMYK', 'YCCK' or None, for a JPEG."""
        if self.components == 1:
            return 'grey-scale'
        if self.components == 3:
            return 'RGB' if self.adobe_transform == 0 else 'YCbCr'
        if self.components == 4:
            return 'YCCK' if self.adobe_transform == 2 else 'CMYK'
        return None


FRAME_CODINGS = {
    0xC0: 'baseline', 0xC1: 'extended sequential', 0xC2: 'progressive', 0xC3: 'lossless',
    0xC5: 'differential sequential', 0xC6: 'differential progressive', 0xC7: 'differential lossless',
    0xC9: 'arithmetic sequential', 0xCA: 'arithmetic progressive', 0xCB: 'arithmetic lossless',
    0xCD: 'arithmetic differential sequential', 0xCE: 'arithmetic differential progressive',
    0xCF: 'arithmetic differential lossless',
}
# The codings a JPEG decoder of the usual kind (libjpeg) decodes.
COMMON_CODINGS = (0xC0, 0xC1, 0xC2, 0xC9, 0xCA)

# How far into a file the header reader goes at most: past that, a file
# declares nothing (the codec then gives its own answer). A little past the
# module's limit, so that a frame header across it is still told apart.
READ_LIMIT = SCAN_LIMIT + 64
# How much of a JPEG's end is read to find its end-of-image marker.
TAIL_BYTES = 1024
# What is read at first: a JPEG's header up to its first scan is usually
# shorter, unless it carries an EXIF thumbnail.
_FIRST_READ = 4096


def read_header(path):
    """The Header of the file at `path`. IOError or OSError when it cannot be
    opened or read."""
    # The descriptor's own reads: they ask for what is wanted, and no more.
    f = os.open(path, os.O_RDONLY | getattr(os, 'O_BINARY', 0))
    try:
        header = Header(os.fstat(f).st_size)
        data = _Bytes(f)
        start = data.get(0, 16)
        if start[:2] == b'\xff\xd8':
            header.format = 'JPEG'
            header.signature = start[:3] == b'\xff\xd8\xff'
            _read_jpeg(data, header, f)
        elif start[:8] == b'\x89PNG\r\n\x1a\n':
            header.format = 'PNG'
            _read_png(data, header)
        elif start[:6] in (b'GIF87a', b'GIF89a') and len(start) >= 10:
            header.format = 'GIF'
            header.width, header.height = struct.unpack('<HH', start[6:10])
        elif start[:4] == b'RIFF' and start[8:12] == b'WEBP':
            header.format = 'WebP'
            _read_webp(data, header)
        elif start[:2] == b'BM' and len(start) >= 2:
            header.format = 'BMP'
            head = data.get(0, 26)
            if len(head) == 26:
                header.width, height = struct.unpack('<ii', head[18:26])
                header.height = abs(height)
        elif start[:4] in (b'II*\x00', b'MM\x00*'):
            header.format = 'TIFF'
            _read_tiff(data, header)
        elif start[:1] == b'P' and start[1:2] in b'1234567' and len(start) >= 3 and start[2:3].isspace():
            header.format = 'PNM'
            _read_pnm(data, header)
        elif start[:12] == _JP2_SIGNATURE:
            header.format = 'JPEG 2000'
            _read_jp2(data, header)
        return header
    finally:
        os.close(f)


def read_file(path):
    """The whole file at `path`, as bytes."""
    f = os.open(path, os.O_RDONLY | getattr(os, 'O_BINARY', 0))
    try:
        size = os.fstat(f).st_size
        data = os.read(f, size)
        if len(data) < size or not size:  # a short read, or a size that says nothing (a pipe)
            chunks = [data]
            while chunks[-1]:
                chunks.append(os.read(f, max(size, 65536)))
            data = b''.join(chunks)
        return data
    finally:
        os.close(f)


class _Bytes(object):
    """A file's first bytes, read as far as they are asked for."""

    def __init__(self, f):
        self.f = f
        self.buffer = os.read(f, _FIRST_READ)
        self.complete = not self.buffer  # only an empty read says the file ends

    def get(self, offset, n):
        """Bytes [offset, offset + n), fewer at the end of the file or past
        READ_LIMIT."""
        end = offset + n
        if end <= len(self.buffer):
            return self.buffer[offset:end]
        end = min(end, READ_LIMIT)
        while len(self.buffer) < end and not self.complete:
            more = os.read(self.f, max(end - len(self.buffer), _FIRST_READ))
            self.complete = len(more) == 0
            self.buffer += more
        return self.buffer[offset:end]

    def byte(self, offset):
        chunk = self.get(offset, 1)
        return ord(chunk) if chunk else None


def _is_frame_header(marker):
    return 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC)


def _stands_alone(marker):
    return marker == 0x01 or 0xD0 <= marker <= 0xD7


def _next_marker(data, pos):
    """(marker code, offset just past it), or (None, pos) at the end: bytes
    before a 0xFF are passed over, as are fill bytes and stuffed zeros."""
    pair = data.get(pos, 2)
    if len(pair) == 2 and pair[0:1] == b'\xff' and pair[1:2] not in (b'\xff', b'\x00'):
        return ord(pair[1:2]), pos + 2  # a marker where it is expected: the usual case
    while True:
        byte = data.byte(pos)
        while byte is not None and byte != 0xFF:
            found = data.get(pos, _FIRST_READ).find(b'\xff')
            if found < 0:
                pos += len(data.get(pos, _FIRST_READ))
            else:
                pos += found
            byte = data.byte(pos)
        while byte == 0xFF:
            pos += 1
            byte = data.byte(pos)
        if byte is None:
            return None, pos
        pos += 1
        if byte != 0:
            return byte, pos


# The codes after 0xFF that start a segment with a length, and those of the
# segments read here (the frame headers, EXIF, Adobe, the first scan).
_SEGMENT_CODES = frozenset(range(256)) - frozenset([0xFF, 0x00, 0xD8, 0xD9, 0x01] + list(range(0xD0, 0xD8)))
_READ_CODES = frozenset([code for code in range(0xC0, 0xD0) if _is_frame_header(code)] + [0xE1, 0xEE, 0xDA])


def _read_jpeg(data, header, f):
    pos = 2
    view = bytearray(data.buffer)
    while True:
        if len(view) != len(data.buffer):  # the buffer grew
            view = bytearray(data.buffer)
        if pos + 4 <= len(view) and view[pos] == 0xFF and view[pos + 1] in _SEGMENT_CODES:
            # Usually the next segment starts right here.
            marker, segment = view[pos + 1], view[pos + 2] << 8 | view[pos + 3]
            pos += 2
        else:
            marker, pos = _next_marker(data, pos)
            if marker is None or marker in (0xD8, 0xD9):
                return
            if _stands_alone(marker):
                continue
            length = data.get(pos, 2)
            if len(length) < 2:
                return
            segment = struct.unpack('>H', length)[0]
        if marker in _READ_CODES:
            if marker == 0xDA:
                if header.declared:
                    header.ends = _ends_with_picture(f, header.file_size, pos)
                    return
                # A scan before any frame: the decoder fails on it, but the
                # module's walk goes on to a frame header after it, which
                # its picture-bomb rule judges.
                header.scan_first = True
            elif marker == 0xE1:
                if header.orientation is None:
                    payload = data.get(pos + 2, max(segment - 2, 0))
                    if payload[:6] == b'Exif\x00\x00':
                        header.orientation = exif_orientation(payload[6:])
            elif marker == 0xEE:
                if header.adobe_transform is None:
                    payload = data.get(pos + 2, max(segment - 2, 0))
                    if payload[:5] == b'Adobe' and len(payload) >= 12:
                        header.adobe_transform = ord(payload[11:12])
            elif not header.declared:
                frame = data.get(pos + 2, 6)
                if len(frame) < 5:
                    return
                header.declared = True
                header.frame_marker = marker
                header.frame_end = pos + 7
                header.precision = ord(frame[0:1])
                header.height, header.width = struct.unpack('>HH', frame[1:5])
                if len(frame) == 6:
                    header.components = ord(frame[5:6])
        pos += segment if segment > 2 else 2


def _ends_with_picture(f, size, scan_start):
    """True when the end-of-image marker is found in the file's last bytes,
    after the first scan started: at the very end, or followed by data that
    some writers append. A file cut short ends inside its scan data."""
    start = max(scan_start, size - TAIL_BYTES)
    os.lseek(f, start, os.SEEK_SET)
    return b'\xff\xd9' in os.read(f, size - start)


def exif_orientation(tiff):
    """The orientation tag (0x0112) of an EXIF block's first directory, or
    None."""
    if len(tiff) < 8 or tiff[:2] not in (b'II', b'MM'):
        return None
    order = '<' if tiff[:2] == b'II' else '>'
    first = struct.unpack(order + 'I', tiff[4:8])[0]
    if first + 2 > len(tiff):
        return None
    count = struct.unpack(order + 'H', tiff[first:first + 2])[0]
    for i in range(count):
        entry = tiff[first + 2 + 12 * i:first + 14 + 12 * i]
        if len(entry) < 12:
            return None
        tag, kind = struct.unpack(order + 'HH', entry[:4])
        if tag == 0x0112:
            if kind == 3:  # SHORT
                return struct.unpack(order + 'H', entry[8:10])[0]
            if kind == 4:  # LONG
                return struct.unpack(order + 'I', entry[8:12])[0]
            return None
    return None


def _read_png(data, header):
    ihdr = data.get(8, 25)
    if len(ihdr) >= 16 and ihdr[4:8] == b'IHDR':
        header.width, header.height = struct.unpack('>II', ihdr[8:16])
    # An eXIf chunk comes before the picture data.
    pos = 8
    while True:
        head = data.get(pos, 8)
        if len(head) < 8:
            return
        length = struct.unpack('>I', head[:4])[0]
        kind = head[4:8]
        if kind == b'eXIf':
            header.orientation = exif_orientation(data.get(pos + 8, length))
            return
        if kind in (b'IDAT', b'IEND'):
            return
        pos += 12 + length


def _tiff_directory(tiff, offset, order):
    """{tag: first value} of the TIFF directory at offset (SHORT and LONG
    values only, the ones read here)."""
    head = tiff[offset:offset + 2]
    if len(head) < 2:
        return {}
    values = {}
    for i in range(struct.unpack(order + 'H', head)[0]):
        entry = tiff[offset + 2 + 12 * i:offset + 14 + 12 * i]
        if len(entry) < 12:
            break
        tag, kind = struct.unpack(order + 'HH', entry[:4])
        if kind == 3:
            values[tag] = struct.unpack(order + 'H', entry[8:10])[0]
        elif kind == 4:
            values[tag] = struct.unpack(order + 'I', entry[8:12])[0]
    return values


def _read_tiff(data, header):
    """A TIFF's first directory: the size and orientation of its first
    picture, the one the codec decodes."""
    order = '<' if data.get(0, 2) == b'II' else '>'
    first = struct.unpack(order + 'I', data.get(4, 4))[0]
    values = _tiff_directory(data.get(0, first + 2 + 12 * 64), first, order)
    if 256 in values and 257 in values:
        header.width, header.height = values[256], values[257]
    header.orientation = values.get(0x0112)


_PNM_TOKEN = re.compile(br'(?:\s|#[^\n]*\n?)*([0-9]+)')


def _read_pnm(data, header):
    """A PBM, PGM, PPM (P1 to P6) or PAM (P7): the width and height after
    the magic number (comments passed over); for the binary ones, whether
    the file is shorter than its picture (`ends` False), which the codec
    then decodes not at all."""
    text = data.get(0, 1024)
    kind = text[1:2]
    if kind == b'7':
        head_end = text.find(b'ENDHDR\n')
        fields = dict(line.split(None, 1) for line in text[:max(head_end, 0)].split(b'\n')[1:]
                      if len(line.split(None, 1)) == 2)
        try:
            header.width, header.height, depth, maxval = [
                int(fields.get(name, b'')) for name in (b'WIDTH', b'HEIGHT', b'DEPTH', b'MAXVAL')]
        except ValueError:
            return
        start, size = head_end + 7, depth * (2 if maxval > 255 else 1)
    else:
        values, pos = [], 2
        for _ in range(2 if kind in b'14' else 3):
            match = _PNM_TOKEN.match(text, pos)
            if match is None:
                return
            values.append(int(match.group(1)))
            pos = match.end()
        header.width, header.height = values[:2]
        if kind in b'123' or pos >= len(text):
            return  # plain (text) samples: their length says nothing
        start = pos + 1
        if kind == b'4':
            header.ends = header.file_size >= start + (header.width + 7) // 8 * header.height
            return
        size = (3 if kind == b'6' else 1) * (2 if values[2] > 255 else 1)
    header.ends = header.file_size >= start + header.width * header.height * size


_JP2_SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'


def _read_jp2(data, header):
    head = data.get(0, _FIRST_READ)
    at = head.find(b'ihdr')
    if at >= 0 and len(head) >= at + 12:
        header.height, header.width = struct.unpack('>II', head[at + 4:at + 12])


def _read_webp(data, header):
    chunk = data.get(12, 18)
    kind = chunk[:4]
    body = chunk[8:]
    if kind == b'VP8 ' and len(body) >= 10 and body[3:6] == b'\x9d\x01\x2a':
        width, height = struct.unpack('<HH', body[6:10])
        header.width, header.height = width & 0x3FFF, height & 0x3FFF
    elif kind == b'VP8L' and len(body) >= 5 and body[0:1] == b'\x2f':
        bits = struct.unpack('<I', body[1:5])[0]
        header.width, header.height = (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    elif kind == b'VP8X' and len(body) >= 10:
        width = struct.unpack('<I', body[4:7] + b'\x00')[0]
        height = struct.unpack('<I', body[7:10] + b'\x00')[0]
        header.width, header.height = width + 1, height + 1
        if ord(body[0:1]) & 0x08:  # the picture carries EXIF data, in a chunk of its own
            header.orientation = _webp_orientation(data)


def _webp_orientation(data):
    pos = 12
    while True:
        head = data.get(pos, 8)
        if len(head) < 8:
            return None
        length = struct.unpack('<I', head[4:8])[0]
        if head[:4] == b'EXIF':
            block = data.get(pos + 8, length)
            return exif_orientation(block[6:] if block[:6] == b'Exif\x00\x00' else block)
        pos += 8 + length + (length & 1)


# ------------------------------------------------------------ EXIF turning

# The orientations that swap width and height (a quarter turn, with or without
# a mirror).
SWAPPING = (5, 6, 7, 8)
ORIENTATIONS = {
    1: 'upright', 2: 'mirrored left to right', 3: 'turned half a turn', 4: 'mirrored top to bottom',
    5: 'mirrored along the main diagonal', 6: 'turned a quarter turn clockwise',
    7: 'mirrored along the other diagonal', 8: 'turned a quarter turn counter-clockwise',
}


def turns(orientation):
    return orientation in ORIENTATIONS and orientation != 1


def turned_size(width, height, orientation):
    """(width, height) once the orientation is applied."""
    if orientation in SWAPPING:
        return height, width
    return width, height


# ------------------------------------------------------------ flat JPEGs

def _segment(marker, payload):
    return b'\xff' + struct.pack('>BH', marker, len(payload) + 2) + payload


def flat_jpeg(width, height, components=3, precision=8, frame_marker=0xC0, adobe_transform=None, exif=None):
    """A small, valid JPEG of uniform mid-grey: every 8 x 8 block codes a DC
    difference of 0 and an end of block, one bit each. Any frame header
    (precision, components, coding marker) can be given, and an Adobe
    colour transform and an EXIF block (the TIFF bytes) put in its header, so
    that what a codec makes of such a picture can be tried in memory."""
    out = b'\xff\xd8'
    if exif is not None:
        out += _segment(0xE1, b'Exif\x00\x00' + exif)
    if adobe_transform is not None:
        out += _segment(0xEE, b'Adobe' + struct.pack('>HHHB', 100, 0, 0, adobe_transform))
    out += _segment(0xDB, b'\x00' + b'\x01' * 64)
    ids = range(1, components + 1)
    out += _segment(frame_marker, struct.pack('>BHHB', precision, height, width, components) +
                    b''.join(struct.pack('>BBB', i, 0x11, 0) for i in ids))
    table = b'\x01' + b'\x00' * 15 + b'\x00'  # one code, of one bit, for the symbol 0
    out += _segment(0xC4, b'\x00' + table + b'\x10' + table)
    out += _segment(0xDA, struct.pack('>B', components) + b''.join(struct.pack('>BB', i, 0) for i in ids) +
                    b'\x00\x3f\x00')
    bits = 2 * ((width + 7) // 8) * ((height + 7) // 8) * components
    scan = bytearray((bits + 7) // 8)
    if bits % 8:
        scan[-1] = (1 << (8 - bits % 8)) - 1  # the last byte filled with ones
    return out + bytes(scan) + b'\xff\xd9'


def exif_block(orientation, big_endian=True):
    """The TIFF bytes of an EXIF block holding only an orientation tag."""
    order = '>' if big_endian else '<'
    return ((b'MM' if big_endian else b'II') + struct.pack(order + 'HI', 42, 8) +
            struct.pack(order + 'H', 1) + struct.pack(order + 'HHIHH', 0x0112, 3, 1, orientation, 0) +
            struct.pack(order + 'I', 0))


def flat_tiff(width, height, orientation=None):
    """A small, valid uncompressed RGB TIFF of uniform mid-grey, with an
    orientation tag when one is given."""
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 2), (273, 4, 0),
               (277, 3, 3), (278, 4, height), (279, 4, width * height * 3)]
    if orientation is not None:
        entries.append((0x0112, 3, orientation))
    entries.sort()
    data_at = 8 + 2 + 12 * len(entries) + 4
    out = b'II*\x00' + struct.pack('<IH', 8, len(entries))
    for tag, kind, value in entries:
        value = data_at if tag == 273 else value
        # BitsPerSample is given once: a reader takes one value for every sample.
        out += struct.pack('<HHIHH', tag, kind, 1, value, 0) if kind == 3 else struct.pack('<HHII', tag, kind, 1, value)
    return out + struct.pack('<I', 0) + b'\x80' * (width * height * 3)


def webp_with_exif(data, width, height, orientation):
    """The WebP `data` (a simple one: a single VP8 or VP8L chunk) of the
    given size as an extended one carrying an EXIF orientation."""
    block = exif_block(orientation)
    exif = b'EXIF' + struct.pack('<I', len(block)) + block + (b'\x00' if len(block) % 2 else b'')
    vp8x = b'VP8X' + struct.pack('<I', 10) + b'\x08\x00\x00\x00' + \
        struct.pack('<I', width - 1)[:3] + struct.pack('<I', height - 1)[:3]
    body = b'WEBP' + vp8x + data[12:] + exif
    return b'RIFF' + struct.pack('<I', len(body)) + body
