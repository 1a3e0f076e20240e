# -*- coding: utf-8 -*-
"""The report page's templates: its style sheet and script, the escaping of
every text from the dataset, the links to crops, and the small pieces of
HTML that the page repeats.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import base64
import hashlib

from mirelkast_export import compat
from mirelkast_export.compat import PY2
from mirelkast_export.report_data import safe_segments, text

def esc(value):
    """Text for HTML content and quoted attribute values."""
    return (text(value).replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
            .replace('"', '&quot;').replace("'", '&#39;'))


def crop_href(crop):
    """The link from the report to a crop: each segment URL-quoted (so a
    label such as 'a:b' or '#1' stays a relative path), joined by '/'."""
    segments = safe_segments(crop)
    if segments is None:
        return None
    # A name that is no valid UTF-8 is, under Python 3, text with the file
    # system's bytes escaped: those bytes are what the link names.
    errors = 'strict' if PY2 else 'surrogateescape'
    return '/'.join(compat.quote(s.encode('utf-8', errors), safe=b'' if PY2 else '') for s in segments)


def size_text(size):
    return '%d×%d' % size if size else '–'


def box_text(row):
    coords = ', '.join(text(v) for v in (row.xmin, row.ymin, row.xmax, row.ymax))
    return '%s box %s (%s)' % (row.picture, row.box, coords)


def label_html(label):
    return '<span class="label">%s</span>' % esc(label)


STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.5em}h2{margin-top:2em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #ddd;padding:2px 8px;text-align:right;vertical-align:top}
th{background:#f3f3f3;cursor:pointer;user-select:none}
td:first-child,th:first-child,.trouble td,.trouble th{text-align:left}
.label{white-space:pre-wrap;outline:1px dotted #bbb}
.summary{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.5em 1.5em}
.summary .trouble strong{color:#b00}
.pair{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}
.sheet{display:flex;flex-wrap:wrap;gap:3px;max-width:760px}
.thumb{display:inline-flex;width:64px;height:64px;align-items:center;justify-content:center;
background:#eee;text-decoration:none;color:#b00}
.thumb img{max-width:64px;max-height:64px;min-width:8px;min-height:8px;image-rendering:pixelated}
.plot .axis{stroke:#888;fill:none}.plot .tick{font-size:9px;fill:#666}
.plot .axis-name{font-size:10px;fill:#444}
.plot .dot{fill:#2a6fb0;fill-opacity:.5}.plot .odd{fill:#e01010;stroke:#600;stroke-width:1}
.note,.none{color:#666;font-size:.9em}
.detail,.messages,.names{white-space:pre-wrap;word-break:break-word}
.trouble{max-width:100%}
"""

SCRIPT = """
document.querySelectorAll('table.sortable').forEach(function (table) {
  table.querySelectorAll('th').forEach(function (th, column) {
    th.addEventListener('click', function () {
      var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
      var text = th.getAttribute('data-kind') === 'text';
      var down = th.getAttribute('data-down') !== 'yes';
      table.querySelectorAll('th').forEach(function (o) { o.removeAttribute('data-down'); });
      if (down) th.setAttribute('data-down', 'yes');
      rows.sort(function (a, b) {
        var x = a.cells[column].getAttribute('data-value'), y = b.cells[column].getAttribute('data-value');
        var order = text ? x.localeCompare(y) : Number(x) - Number(y);
        return down ? -order : order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
"""


def source_hash(source):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(source.encode('utf-8')).digest()).decode('ascii')
