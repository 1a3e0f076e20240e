"""The picture-bomb rule, one table for all its implementations: the cases of
tests/data/picture_declared.txt, which the module's C++ test reads too, through
the dataset check's header reader (what the check predicts) and the reliability
suite's reference walk (what the suite judges the module by)."""
import os
import struct
import sys

import pytest

from mirelkast_export import check_header

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, os.pardir, 'data', 'picture_declared.txt')
sys.path.insert(0, os.path.join(HERE, os.pardir, 'reliability'))
import suite  # noqa: E402

_NUMBERS = {'be16': '>H', 'be32': '>I', 'le16': '<H', 'le32': '<I'}


def table_bytes(spec, blocks):
    """The bytes a case's column spells (the table's head says how)."""
    data = b''
    for token in spec.split():
        fields = token.split(':')
        if token in blocks:
            data += blocks[token]
        elif token.startswith('"'):
            data += token[1:-1].encode('ascii')
        elif '*' in token:
            byte, count = token.split('*')
            data += bytearray.fromhex(byte) * int(count)
        elif fields[0] == 'pad':
            data += b'\0' * (int(fields[1]) - len(data))
        elif fields[0] == 'frame':
            marker, width, height = int(fields[1], 16), int(fields[2]), int(fields[3])
            data += struct.pack('>BBHBHHBBBB', 0xFF, marker, 11, 8, height, width, 1, 1, 0x11, 0)
        elif fields[0] == 'le24':
            data += struct.pack('<I', int(fields[1]))[:3]
        elif fields[0] in _NUMBERS:
            data += struct.pack(_NUMBERS[fields[0]], int(fields[1]))
        else:
            data += bytes(bytearray.fromhex(token))
    return bytes(data)


def cases():
    blocks, found = {}, []
    with open(TABLE) as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            if line.startswith('='):
                name, _, rest = line[1:].strip().partition(' ')
                blocks[name] = table_bytes(rest, blocks)
                continue
            what, spec, declared, refused = [column.strip() for column in line.split('|')]
            if declared == 'none':
                expected = None
            else:
                width, height, coding = declared.split()
                expected = (int(width), int(height), coding == 'huffman')
            found.append(pytest.param(table_bytes(spec, blocks), expected, refused == 'yes', id=what))
    return found


CASES = cases()


def test_the_table_is_read_whole():
    assert len(CASES) >= 50


@pytest.mark.parametrize('data, declared, refused', CASES)
def test_the_checks_reader_and_the_suites_walk_agree_with_the_table(tmp_root, data, declared, refused):
    path = os.path.join(tmp_root, 'picture.jpg')
    with open(path, 'wb') as f:
        f.write(data)
    header = check_header.read_header(path)
    pixels = check_header.declared_pixels(header)
    if declared is None:
        assert pixels is None
    else:
        assert (header.width, header.height) == declared[:2] and pixels == declared[0] * declared[1]
        assert (header.format == 'JPEG' and header.huffman) == declared[2]
    assert check_header.refused_as_bomb(header) == refused
    # The suite's walk knows no scan limit: its pictures are all far shorter.
    if len(data) < check_header.SCAN_LIMIT:
        assert suite.declared_frame(data) == declared
        assert suite.is_bomb(data) == refused
