"""A damaged picture is named, not hidden: its crops stay the serial
program's (cut from the pixels as decoded), and the manifest's rows, the
summary and the page say which picture and what damage, by the codec that
decoded it (the library's warning) or by the file's end (no end marker)."""
import os

import cv2
import numpy as np
import pytest

from conftest import obj
from helpers import export, export_bbox_in_a_child, files_under, plain, counted, summary
from mirelkast_export import manifest, report

NO_END = 'the file ends without its end-of-image marker (cut short?)'
LIBRARY_EOF = 'Premature end of JPEG file'


def _jpeg():
    pixels = np.random.RandomState(7).randint(0, 256, (200, 300, 3)).astype(np.uint8)
    ok, data = cv2.imencode('.jpg', pixels)
    assert ok
    return data.tobytes()


# (case, bytes of the picture from the good file's, damage by codec)
CASES = [
    ('mid-scan', lambda data: data[:len(data) // 2], {'libjpeg': LIBRARY_EOF, 'opencv': NO_END}),
    ('no end marker', lambda data: data[:-2], {'libjpeg': LIBRARY_EOF, 'opencv': NO_END}),
    ('good', lambda data: data, {'libjpeg': None, 'opencv': None}),
]


@pytest.mark.parametrize('codec', ['libjpeg', 'opencv'])
@pytest.mark.parametrize('case, damaged, damage', CASES, ids=[case[0] for case in CASES])
def test_a_damaged_picture_is_named_in_the_manifest_the_summary_and_the_page(ds, tmp_root, codec, case,
                                                                             damaged, damage):
    with open(os.path.join(ds.images, 'p.jpg'), 'wb') as f:
        f.write(damaged(_jpeg()))
    ds.annotate('p', obj('top', (0, 0, 50, 20)), obj('bottom', (0, 180, 300, 200)))
    ds.picture('q')
    ds.annotate('q', obj('top', (0, 0, 10, 10)))
    serial = os.path.join(tmp_root, 'serial')
    assert export_bbox_in_a_child(ds.root, serial)[0] == 0
    path = os.path.join(tmp_root, 'm.csv')
    rc, out, err = export(ds.root, ds.out, '--codec', codec, '--jobs', '2', '--manifest', path)
    assert rc == 0, err
    made = files_under(ds.out)
    assert made == files_under(serial)
    expected = damage[codec]
    rows = manifest.read_manifest(path)
    details = [row[15] for row in rows if row[0] == 'p.jpg']
    statuses = [row[14] for row in rows if row[0] == 'p.jpg']
    assert statuses == ['written', 'written']
    assert details == (['damaged picture: ' + expected] * 2 if expected else ['', ''])
    assert [row[15] for row in rows if row[0] == 'q.jpg'] == ['']
    counts = summary(err)
    assert plain(counts) == counted(listed=2, exported=2, boxes=3, crops=3)
    named = [line for line in counts['named'] if 'damaged' in line]
    if expected:
        assert named == ['1 picture damaged, their crops cut from the pixels as decoded',
                         'damaged picture: p.jpg (%s)' % expected]
    else:
        assert named == []
    # The page's counts, from the manifest's rows read back.
    page = report.export_summary([report.as_row(row) for row in rows])
    assert ('data-count="damaged">1<' in page) == bool(expected)
