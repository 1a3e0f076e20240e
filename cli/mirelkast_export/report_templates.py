# -*- coding: utf-8 -*-
"""The report page's templates: its style sheet and script, the escaping of
every text from the dataset, the links to the export's own files.

The page's HTML holds only what the program writes (the header and the
controls); every text from the dataset reaches it as JSON data, which the
script puts on the page as text nodes, never as markup.

Written for Python 2.7 and 3 alike.
"""
from __future__ import division, unicode_literals

import json

from mirelkast_export import compat
from mirelkast_export.compat import encode_escaped
from mirelkast_export.report_data import safe_segments, text


def esc(value):
    """Text for HTML content and quoted attribute values."""
    return (text(value).replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
            .replace('"', '&quot;').replace("'", '&#39;'))


def quoted(segment):
    """One segment of a relative link, URL-quoted (so a label such as 'a:b'
    or '#1' stays a path). A name that is no valid UTF-8 is text with the
    file system's bytes escaped: those bytes are what the link names."""
    return compat.quote(encode_escaped(segment))


def crop_href(crop):
    """The link from the report to a crop: each segment quoted, joined by
    '/'; None for a path that is no crop's."""
    segments = safe_segments(crop)
    if segments is None:
        return None
    return '/'.join(quoted(s) for s in segments)


def data_script(data, name='data'):
    """The page's data as a JSON block that is never run: ASCII only, and
    no '<', '>' or '&' in it, so no text of the dataset can end the block."""
    encoded = _encoded(data)
    encoded = encoded.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')
    return '<script type="application/json" id="%s">%s</script>' % (name, encoded)


def _encoded(value):
    """JSON of `value`, the keys of its mappings sorted: the mappings (and
    the lists that hold some) by hand, so that the rest goes through the C
    encoder, which Python 2's json takes only without sort_keys (its own, in
    Python, takes seconds for a large export's rows). The page's data holds
    no mapping deeper in a list."""
    if isinstance(value, dict):
        return '{%s}' % ','.join('%s:%s' % (_encoded(key), _encoded(value[key])) for key in sorted(value))
    if isinstance(value, (list, tuple)) and any(isinstance(item, dict) for item in value):
        return '[%s]' % ','.join(_encoded(item) for item in value)
    return json.dumps(value, ensure_ascii=True, separators=(',', ':'))


STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.5em;margin-bottom:.2em}h2{margin-top:1.6em;border-bottom:1px solid #ccc}
.meta{display:grid;grid-template-columns:max-content auto;gap:0 1em;margin:.3em 0}
.meta dt{color:#666}.meta dd{margin:0;word-break:break-all}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #ddd;padding:2px 8px;text-align:right;vertical-align:top}
th{background:#f3f3f3}th button{all:unset;cursor:pointer;font-weight:bold}
th button:focus{outline:2px solid #2a6fb0}
td.text,th.text{text-align:left}
.label{white-space:pre;outline:1px dotted #bbb;padding:0 1px}
.summary{list-style:none;padding:0;margin:.3em 0}
.summary .trouble strong{color:#b00}
.controls{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:center;margin:.5em 0}
.controls input[type=search]{width:22em}
.pager{margin:.4em 0}.pager button{margin-right:.3em}
.tiles{display:flex;flex-wrap:wrap;gap:3px;max-width:1100px}
.tile{display:inline-flex;width:72px;height:72px;align-items:center;justify-content:center;
background:#eee;text-decoration:none;color:#b00;font-size:10px;overflow:hidden;text-align:center}
.tile:focus,.tile:hover{outline:2px solid #2a6fb0}
.tile.odd{background:#fdd}
img.px{image-rendering:pixelated;image-rendering:crisp-edges}
#info{min-height:2.8em;white-space:pre-wrap;color:#444;font-size:.9em}
.plot .axis{stroke:#888;fill:none}.plot .tick{font-size:9px;fill:#666}
.plot .axis-name{font-size:10px;fill:#444}
.plot .dot{fill:#2a6fb0;fill-opacity:.5;cursor:pointer}
.plot .odd{fill:#e01010;stroke:#600;stroke-width:1;cursor:pointer}
.plot circle:focus{stroke:#000;stroke-width:2;outline:none}
.note,.none{color:#666;font-size:.9em}
.detail,.messages,.names{white-space:pre-wrap;word-break:break-word;text-align:left}
button{font:inherit}
#context{position:fixed;inset:3% 5%;background:#fff;border:1px solid #888;box-shadow:0 0 0 100vmax #0006;
padding:1em;overflow:auto;z-index:10}
#context .pair{display:flex;flex-wrap:wrap;gap:1.5em;align-items:flex-start}
.view{position:relative;display:inline-block;line-height:0;max-width:100%}
.view img{max-width:100%;height:auto}
.view svg{position:absolute;left:0;top:0;width:100%;height:100%}
.view rect{fill:none;stroke:#ffd400;stroke-width:1.5;vector-effect:non-scaling-stroke;cursor:pointer}
.view rect.this{stroke:#ff2020;stroke-width:3}
.boxes button{margin:2px}
"""

SCRIPT = r"""
(function () {
'use strict';
var D = JSON.parse(document.getElementById('data').textContent);
var MORE = JSON.parse(document.getElementById('more').textContent);
for (var k in MORE) D[k] = MORE[k];
var P = D.pictures, L = D.labels, S = D.statuses, R = D.rows;
var PAGE = D.page || 100, TABLE_PAGE = 50, TILE = 64, SMALL = 32, BIG = 256, VIEW = 512;
var WRITTEN = S.indexOf('written');

function el(tag, attrs, kids) {
  var e = tag.indexOf('svg:') === 0 ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
                                     : document.createElement(tag);
  for (var k in attrs || {}) {
    if (attrs[k] === null || attrs[k] === undefined) continue;
    if (k === 'text') e.textContent = attrs[k]; else e.setAttribute(k, attrs[k]);
  }
  (kids || []).forEach(function (c) { e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c); });
  return e;
}
function $(id) { return document.getElementById(id); }
function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }

// Blanks and invisible characters made visible: spaces at either end or
// doubled as an open box, tabs and line feeds as arrows, every other control
// or zero-width character as its \\u code (marks that common fonts have).
function shown(t) {
  if (t === '') return '(empty)';
  return t.replace(/^ +| +$| {2,}/g, function (m) { return m.replace(/ /g, '\u2423'); })
    .replace(/\t/g, '\u21e5').replace(/\n/g, '\u21b5')
    .replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u00a0\u00ad\u034f\u115f\u1160\u180e\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\ufeff\ufff0-\ufffb]/g,
      function (c) { return '\\u' + ('000' + c.charCodeAt(0).toString(16)).slice(-4); });
}
function labelNode(li) { return li < 0 ? el('span', {'class': 'none', text: '\u2013'}) : el('span', {'class': 'label', text: shown(L[li][0])}); }
function href(i) {
  var r = R[i], c = r[7];
  if (c === 1) { var lq = L[r[2]][1]; return lq + '/' + P[r[0]][1] + '_' + r[1] + '_' + lq + '.jpg'; }
  return c || '';
}
function cropName(i) { var h = href(i); try { return decodeURIComponent(h); } catch (e) { return h; } }
function sizeText(r) { return r[8] === null ? '\u2013' : r[8] + '\u00d7' + r[9]; }
function coordsText(r) { return (r[13] || r.slice(3, 7)).map(function (v) { return v === null ? '?' : v; }).join(', '); }
function isWritten(r) { return r[10] === WRITTEN; }
function describe(i) {
  var r = R[i], lines = [];
  if (isWritten(r)) lines.push(cropName(i));
  lines.push(P[r[0]][0] + (r[1] === '' ? '' : ' box ' + r[1] + ' (' + coordsText(r) + ')'));
  if (r[2] >= 0) lines.push('label ' + shown(L[r[2]][0]) + (r[15] >= 0 ? ' used as ' + shown(L[r[15]][0]) : ''));
  if (r[14] >= 0) lines.push('split ' + D.splits[r[14]]);
  lines.push(isWritten(r) ? sizeText(r) + ((r[12] & 1) ? ', an outlier' : '') + ((r[12] & 2) ? ', not found on disk' : '')
                          : S[r[10]] + (r[11] ? ': ' + r[11] : ''));
  return lines.join('\n');
}
function area(i) { var r = R[i]; return r[8] === null ? -1 : r[8] * r[9]; }
function bySize(a, b) { return area(a) - area(b) || R[a][8] - R[b][8] || a - b; }

// A crop drawn to fit `side`: scaled down, or a small one scaled up a
// whole number of times, pixel by pixel.
function cropImage(i, side, small) {
  var r = R[i], w = r[8] || side, h = r[9] || side, m = Math.max(w, h);
  var k = m < small ? Math.floor(side / m) : Math.min(1, side / m);
  return el('img', {src: href(i), alt: cropName(i), width: Math.max(1, Math.round(w * k)),
                    height: Math.max(1, Math.round(h * k)), 'class': k > 1 ? 'px' : null});
}

// ---------------------------------------------------------------- pager, table
function pager(box, page, count, size, go) {
  clear(box);
  var pages = Math.max(1, Math.ceil(count / size));
  if (pages < 2) return;
  [['first', 0], ['previous', page - 1], ['next', page + 1], ['last', pages - 1]].forEach(function (b) {
    var button = el('button', {type: 'button', 'data-go': b[0], text: b[0]});
    button.disabled = b[1] < 0 || b[1] >= pages || b[1] === page;
    button.addEventListener('click', function () { go(b[1]); });
    box.appendChild(button);
  });
  box.appendChild(el('span', {text: 'page ' + (page + 1) + ' of ' + pages + ' (' + (page * size + 1) + '\u2013' +
                                    Math.min(count, (page + 1) * size) + ' of ' + count + ')'}));
}

// A table of `items`, sorted by a column on a click on its heading
// (ascending first, then descending), shown a page at a time.
function Table(box, columns, items, id) {
  this.box = box; this.columns = columns; this.items = items; this.order = items.slice();
  this.sorted = -1; this.down = false; this.page = 0; this.id = id;
  this.render();
}
Table.prototype.sortBy = function (c) {
  var col = this.columns[c];
  this.down = this.sorted === c ? !this.down : false;
  this.sorted = c;
  var down = this.down, key = col.key;
  this.order = this.items.slice().sort(function (a, b) {
    var x = key(a), y = key(b);
    var o = typeof x === 'string' ? (x < y ? -1 : x > y ? 1 : 0) : x - y;
    return (down ? -o : o) || 0;
  });
  this.page = 0;
  this.render();
};
Table.prototype.render = function () {
  var self = this, box = clear(this.box);
  var head = el('tr', {}, this.columns.map(function (col, c) {
    var b = el('button', {type: 'button', text: col.name});
    b.addEventListener('click', function () { self.sortBy(c); });
    var th = el('th', {'class': col.text ? 'text' : null, 'aria-sort': self.sorted === c ? (self.down ? 'descending' : 'ascending') : null}, [b]);
    return th;
  }));
  var body = el('tbody');
  this.order.slice(this.page * TABLE_PAGE, (this.page + 1) * TABLE_PAGE).forEach(function (item) {
    body.appendChild(el('tr', {}, self.columns.map(function (col) {
      var v = col.cell(item);
      return el('td', {'class': col.text ? 'text' : null}, [typeof v === 'object' ? v : String(v)]);
    })));
  });
  box.appendChild(el('table', {id: this.id}, [el('thead', {}, [head]), body]));
  var p = el('div', {'class': 'pager'});
  box.appendChild(p);
  pager(p, this.page, this.order.length, TABLE_PAGE, function (n) { self.page = n; self.render(); });
};

// ---------------------------------------------------------------- the labels
var stats = L.map(function (l, li) { return {li: li, w: [], refused: 0, givenUp: 0, bad: 0}; });
var KIND = {'refused label': 'refused', 'given up': 'givenUp', 'bad box skipped': 'bad'};
R.forEach(function (r, i) {
  if (r[2] < 0) return;
  var s = stats[r[2]];
  if (r[10] === WRITTEN) s.w.push(i); else if (KIND[S[r[10]]]) s[KIND[S[r[10]]]]++;
  // A crop written under another label (--labels...) is that label's too.
  if (r[15] >= 0 && r[15] !== r[2] && r[10] === WRITTEN) stats[r[15]].w.push(i);
});
stats.forEach(function (s) {
  var sized = s.w.filter(function (i) { return R[i][8] !== null; }).sort(bySize);
  s.sized = sized;
  s.pick = sized.length ? [sized[0], sized[(sized.length - 1) >> 1], sized[sized.length - 1]] : [-1, -1, -1];
});
function pickCell(s, n) {
  var i = s.pick[n];
  return i < 0 ? '\u2013' : el('a', {href: '#crops', 'data-i': i, text: sizeText(R[i])});
}
var ranked = stats.slice().sort(function (a, b) {
  return b.w.length - a.w.length || (b.refused + b.givenUp + b.bad) - (a.refused + a.givenUp + a.bad) ||
         (L[a.li][0] < L[b.li][0] ? -1 : L[a.li][0] > L[b.li][0] ? 1 : 0);
});
function pickArea(s, n) { return s.pick[n] < 0 ? -1 : area(s.pick[n]); }
if (L.length) {
  new Table($('label-table'), [
    {name: 'label', text: true, key: function (s) { return L[s.li][0]; },
     cell: function (s) { var a = el('a', {href: '#crops', 'data-label': s.li}, [labelNode(s.li)]); return a; }},
    {name: 'written', key: function (s) { return s.w.length; }, cell: function (s) { return s.w.length; }},
    {name: 'refused', key: function (s) { return s.refused; }, cell: function (s) { return s.refused; }},
    {name: 'given up', key: function (s) { return s.givenUp; }, cell: function (s) { return s.givenUp; }},
    {name: 'bad box', key: function (s) { return s.bad; }, cell: function (s) { return s.bad; }},
    {name: 'smallest', key: function (s) { return pickArea(s, 0); }, cell: function (s) { return pickCell(s, 0); }},
    {name: 'median', key: function (s) { return pickArea(s, 1); }, cell: function (s) { return pickCell(s, 1); }},
    {name: 'largest', key: function (s) { return pickArea(s, 2); }, cell: function (s) { return pickCell(s, 2); }}
  ], ranked, 'labels-table');
} else {
  $('labels').hidden = true;
}
// The labels as written and as used (--strip-labels, --lower-labels, --labels).
if (D.mapping && D.mapping.length) {
  var mapBox = $('label-mapping');
  mapBox.hidden = false;
  mapBox.appendChild(el('h3', {}, ['Labels as used: ', el('span', {'data-count': 'mapped', text: D.mapping.length})]));
  new Table(mapBox.appendChild(el('div')), [
    {name: 'as written', text: true, key: function (m) { return L[m[0]][0]; }, cell: function (m) { return labelNode(m[0]); }},
    {name: 'as used', text: true, key: function (m) { return m[1] < 0 ? '' : L[m[1]][0]; },
     cell: function (m) { return m[1] < 0 ? el('span', {'class': 'none', text: 'dropped'}) : labelNode(m[1]); }},
    {name: 'boxes', key: function (m) { return m[2]; }, cell: function (m) { return m[2]; }}
  ], D.mapping, 'mapping-table');
}

// ---------------------------------------------------------------- the crops
var state = {q: '', label: -1, status: -1, split: -1, odd: false, sort: 'listing', page: 0};
var found = [], hay = null;
var labelSelect = $('f-label'), statusSelect = $('f-status'), splitSelect = $('f-split');
var MOST_IN_SELECT = 1000;
function addOption(select, value, name) { select.appendChild(el('option', {value: value, text: name})); }
if (L.length <= MOST_IN_SELECT) ranked.forEach(function (s) { addOption(labelSelect, s.li, shown(L[s.li][0])); });
S.forEach(function (s, si) { addOption(statusSelect, si, s); });
if (D.splits && D.splits.length) D.splits.forEach(function (s, i) { addOption(splitSelect, i, s); });
else $('split-filter').hidden = true;

function haystack(i) {
  var r = R[i];
  return (P[r[0]][0] + '\n' + (r[2] < 0 ? '' : L[r[2]][0]) + '\n' + S[r[10]] + '\n' + (r[11] || '') +
          (isWritten(r) ? '\n' + cropName(i) : '') + (r[15] >= 0 ? '\n' + L[r[15]][0] : '') +
          (r[14] >= 0 ? '\n' + D.splits[r[14]] : '')).toLowerCase();
}
function select() {
  var q = state.q.toLowerCase(), out = [];
  if (q && !hay) hay = R.map(function (r, i) { return haystack(i); });
  for (var i = 0; i < R.length; i++) {
    var r = R[i];
    if (state.label >= 0 && r[2] !== state.label && !(r[15] === state.label)) continue;
    if (state.status >= 0 && r[10] !== state.status) continue;
    if (state.split >= 0 && r[14] !== state.split) continue;
    if (state.odd && !(r[12] & 1)) continue;
    if (q && hay[i].indexOf(q) < 0) continue;
    out.push(i);
  }
  if (state.sort === 'small') out.sort(bySize);
  else if (state.sort === 'large') out.sort(function (a, b) { return bySize(b, a); });
  else if (state.sort === 'picture') out.sort(function (a, b) {
    var x = P[R[a][0]][0], y = P[R[b][0]][0]; return x < y ? -1 : x > y ? 1 : a - b; });
  found = out;
}
function tile(i) {
  var r = R[i], ok = isWritten(r) && !(r[12] & 2);
  var a = el('a', {'class': 'tile' + ((r[12] & 1) ? ' odd' : ''), href: ok ? href(i) : '#crops',
                   title: describe(i), 'data-i': i},
             ok ? [cropImage(i, TILE, SMALL)] : [isWritten(r) ? '? not on disk' : S[r[10]]]);
  a.addEventListener('focus', function () { $('info').textContent = describe(i); });
  a.addEventListener('mouseenter', function () { $('info').textContent = describe(i); });
  return a;
}
function renderCrops() {
  var tiles = clear($('tiles'));
  var shownRows = found.slice(state.page * PAGE, (state.page + 1) * PAGE);
  shownRows.forEach(function (i) { tiles.appendChild(tile(i)); });
  $('found').textContent = found.length + ' of ' + R.length + ' rows' +
    (found.length ? '' : ': none matches');
  var go = function (n) { state.page = n; renderCrops(); };
  pager($('pager-top'), state.page, found.length, PAGE, go);
  pager($('pager'), state.page, found.length, PAGE, go);
}
function update() { select(); state.page = 0; renderCrops(); plot(); }

function chooseLabel(li) {
  if (li >= 0 && !labelSelect.querySelector('option[value="' + li + '"]')) addOption(labelSelect, li, shown(L[li][0]));
  labelSelect.value = String(li);
  state.label = li;
  update();
}
$('f-q').addEventListener('input', function () { state.q = this.value; update(); });
labelSelect.addEventListener('change', function () { state.label = Number(this.value); update(); });
statusSelect.addEventListener('change', function () { state.status = Number(this.value); update(); });
splitSelect.addEventListener('change', function () { state.split = Number(this.value); update(); });
$('f-odd').addEventListener('change', function () { state.odd = this.checked; update(); });
$('f-sort').addEventListener('change', function () { state.sort = this.value; update(); });

// ---------------------------------------------------------------- the plot
var largest = 1;
R.forEach(function (r) { if (r[10] === WRITTEN && r[8] !== null) largest = Math.max(largest, r[8], r[9]); });
var SIDE = 200, MARGIN = 30, CELL = 2, TOP = Math.log(Math.max(2, largest));
function at(v) { return SIDE * Math.log(Math.max(1, v)) / TOP; }
function plot() {
  var box = clear($('plot'));
  var rows = found.filter(function (i) { return R[i][10] === WRITTEN && R[i][8] !== null; });
  if (!rows.length) return;
  var cells = {}, keys = [];
  rows.forEach(function (i) {
    var r = R[i], key = Math.floor(at(r[8]) / CELL) + ',' + Math.floor(at(r[9]) / CELL), c = cells[key];
    if (!c) { c = cells[key] = {n: 0, odd: false, i: i, x: r[8], y: r[9]}; keys.push(key); }
    c.n++;
    if ((R[i][12] & 1) && !c.odd) { c.odd = true; c.i = i; }
  });
  var full = SIDE + MARGIN + 10, base = SIDE + 10;
  var svg = el('svg:svg', {'class': 'plot', width: full, height: full, viewBox: '0 0 ' + full + ' ' + full, role: 'img'});
  svg.appendChild(el('svg:title', {text: 'widths against heights of the crops shown (log scales; red: outliers)'}));
  svg.appendChild(el('svg:path', {d: 'M' + MARGIN + ' 10V' + base + 'H' + (MARGIN + SIDE), 'class': 'axis'}));
  var last = null;
  for (var t = 1, s = 0; t <= largest; t *= [2, 2.5, 2][s++ % 3]) {
    var x = at(t);
    if (last !== null && x - last < 16) continue;
    last = x;
    svg.appendChild(el('svg:text', {x: MARGIN + x, y: base + 12, 'class': 'tick', 'text-anchor': 'middle', text: Math.round(t)}));
    svg.appendChild(el('svg:text', {x: MARGIN - 3, y: base - x + 3, 'class': 'tick', 'text-anchor': 'end', text: Math.round(t)}));
  }
  svg.appendChild(el('svg:text', {x: MARGIN + SIDE - 30, y: base + 24, 'class': 'axis-name', text: 'width'}));
  svg.appendChild(el('svg:text', {x: MARGIN + 5, y: 16, 'class': 'axis-name', text: 'height'}));
  keys.forEach(function (key) {
    var c = cells[key], xy = key.split(',');
    var circle = el('svg:circle', {cx: MARGIN + xy[0] * CELL + CELL / 2, cy: base - xy[1] * CELL - CELL / 2,
      r: Math.min(7, (c.odd ? 3.5 : 2.5) + Math.log(c.n) / Math.log(4)), 'class': c.odd ? 'odd' : 'dot',
      'data-i': c.i, tabindex: c.odd ? 0 : null},
      [el('svg:title', {text: sizeText(R[c.i]) + (c.n > 1 ? ' and ' + (c.n - 1) + ' more' : '') + (c.odd ? ' (outlier): show it' : '')})]);
    circle.addEventListener('click', function () { openContext(c.i); });
    circle.addEventListener('keydown', function (e) { if (e.key === 'Enter') openContext(c.i); });
    svg.appendChild(circle);
  });
  box.appendChild(svg);
}

// ---------------------------------------------------------------- context
var byPicture = null;
function rowsOf(pi) {
  if (!byPicture) { byPicture = {}; R.forEach(function (r, i) { (byPicture[r[0]] = byPicture[r[0]] || []).push(i); }); }
  return byPicture[pi] || [];
}
// A coordinate as a slice's bound on a side of n pixels, as the crop took it.
function bound(v, n) { if (v < 0) v = Math.max(0, v + n); return Math.min(v, n); }
var opener = null;
function openContext(i) {
  var r = R[i], p = P[r[0]], box = clear($('context-body'));
  if ($('context').hidden) opener = document.activeElement;
  box.appendChild(el('h2', {text: p[0] + (r[1] === '' ? '' : ' box ' + r[1])}));
  var pair = el('div', {'class': 'pair'});
  var crop = el('div', {'class': 'crop'});
  if (isWritten(r) && !(r[12] & 2)) {
    crop.appendChild(el('a', {href: href(i), title: 'open the crop itself'}, [cropImage(i, BIG, BIG / 2)]));
  }
  crop.appendChild(el('p', {'class': 'detail', id: 'context-text', text: describe(i)}));
  pair.appendChild(crop);
  var view = el('div', {});
  if (p[2]) {
    var frame = el('div', {'class': 'view'});
    var k = VIEW / Math.max(p[3], p[4]);
    frame.appendChild(el('img', {src: p[2], alt: 'the picture ' + p[0], id: 'context-view',
                                 width: Math.round(p[3] * k), height: Math.round(p[4] * k)}));
    var svg = el('svg:svg', {viewBox: '0 0 ' + p[3] + ' ' + p[4], preserveAspectRatio: 'none'});
    rowsOf(r[0]).forEach(function (j) {
      var b = R[j];
      if (b[1] === '' || b.slice(3, 7).some(function (v) { return v === null; })) return;
      var x1 = bound(b[3], p[3]), y1 = bound(b[4], p[4]), x2 = bound(b[5], p[3]), y2 = bound(b[6], p[4]);
      var rect = el('svg:rect', {x: x1, y: y1, width: Math.max(0, x2 - x1), height: Math.max(0, y2 - y1),
        'class': j === i ? 'this' : null, 'data-i': j}, [el('svg:title', {text: 'box ' + b[1] + ': ' + (b[2] < 0 ? '' : shown(L[b[2]][0]))})]);
      rect.addEventListener('click', function () { openContext(j); });
      if (j === i) { svg.appendChild(rect); } else { svg.insertBefore(rect, svg.firstChild); }
    });
    frame.appendChild(svg);
    view.appendChild(frame);
  } else {
    view.appendChild(el('p', {'class': 'note', id: 'no-view', text: 'No view of this picture: it was exported without --report (or its view could not be made).'}));
  }
  var others = el('p', {'class': 'boxes'});
  rowsOf(r[0]).forEach(function (j) {
    var b = R[j];
    var button = el('button', {type: 'button', 'data-i': j, text: (b[1] === '' ? S[b[10]] : 'box ' + b[1] + ' ' +
      (b[2] < 0 ? '' : shown(L[b[2]][0])) + (b[10] === WRITTEN ? '' : ' (' + S[b[10]] + ')'))});
    button.disabled = j === i;
    button.addEventListener('click', function () { openContext(j); });
    others.appendChild(button);
  });
  view.appendChild(others);
  pair.appendChild(view);
  box.appendChild(pair);
  $('context').hidden = false;
  $('context-close').focus();
}
function closeContext() {
  $('context').hidden = true;
  if (opener && opener.focus) opener.focus();
}
$('context-close').addEventListener('click', closeContext);
document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && !$('context').hidden) closeContext(); });
document.addEventListener('click', function (e) {
  var a = e.target.closest ? e.target.closest('[data-i],[data-label]') : null;
  if (!a || a.tagName === 'circle' || a.tagName === 'rect' || a.closest('#context-body .boxes')) return;
  if (a.hasAttribute('data-i') && isNaN(Number(a.getAttribute('data-i')))) return;
  if (a.hasAttribute('data-label')) { e.preventDefault(); chooseLabel(Number(a.getAttribute('data-label'))); $('crops').scrollIntoView(); return; }
  if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
  e.preventDefault();
  openContext(Number(a.getAttribute('data-i')));
});

// ---------------------------------------------------------------- trouble
var FAILURES = ['missing annotation', 'undecodable picture'];
function kindOf(r) {
  var s = S[r[10]];
  if (s.indexOf('error:') === 0 || FAILURES.indexOf(s) >= 0) return 'failures';
  if (KIND[s]) return KIND[s];
  if (s === 'written') return (r[12] & 2) ? 'missing' : null;
  if (s === 'no boxes' && r[1] === '') return 'noBoxes';
  if (s === 'filtered' && r[1] !== '') return 'filtered';
  if (s === 'label dropped' && r[1] !== '') return 'dropped';
  return 'other';
}
var trouble = {failures: [], refused: [], givenUp: [], bad: [], missing: [], noBoxes: [], other: [], filtered: [], dropped: []};
R.forEach(function (r, i) { var k = kindOf(r); if (k) trouble[k].push(i); });
var show = {name: '', cell: function (i) { return el('a', {href: '#crops', 'data-i': i, text: 'show'}); }, key: function (i) { return i; }};
var picture = {name: 'picture', text: true, key: function (i) { return P[R[i][0]][0]; }, cell: function (i) { return P[R[i][0]][0]; }};
var boxNo = {name: 'box', key: function (i) { return R[i][1] === '' ? -1 : Number(R[i][1]); }, cell: function (i) { return R[i][1]; }};
var label = {name: 'label', text: true, key: function (i) { return R[i][2] < 0 ? '' : L[R[i][2]][0]; }, cell: function (i) { return labelNode(R[i][2]); }};
var status = {name: 'status', text: true, key: function (i) { return S[R[i][10]]; }, cell: function (i) { return S[R[i][10]]; }};
var detail = {name: 'detail', text: true, key: function (i) { return R[i][11] || ''; }, cell: function (i) { return el('span', {'class': 'detail', text: R[i][11] || ''}); }};
var coords = {name: 'coordinates', text: true, key: function (i) { return coordsText(R[i]); }, cell: function (i) { return coordsText(R[i]); }};
var crop = {name: 'crop', text: true, key: function (i) { return cropName(i); }, cell: function (i) { return cropName(i); }};
var box = $('trouble-tables');
[['Failed or skipped pictures', 'failures', [show, picture, boxNo, status, detail]],
 ['Refused labels', 'refused', [show, label, picture, boxNo, detail]],
 ['Given-up writes', 'givenUp', [show, picture, boxNo, label, detail]],
 ['Bad boxes skipped', 'bad', [show, picture, boxNo, label, coords, detail]],
 ['Crops not found on disk', 'missing', [show, crop, picture, boxNo]],
 ['Boxes filtered', 'filtered', [show, picture, boxNo, label, detail]],
 ['Boxes of dropped labels', 'dropped', [show, picture, boxNo, label, detail]],
 ['Rows of an unknown status', 'other', [show, picture, boxNo, status, detail]],
 ['Pictures without boxes', 'noBoxes', [show, picture]]].forEach(function (t) {
  var items = trouble[t[1]];
  if (!R.length) return;  // the check's page: its findings say it
  if (!items.length && ['missing', 'other', 'noBoxes', 'filtered', 'dropped'].indexOf(t[1]) >= 0) return;
  box.appendChild(el('h3', {id: 'trouble-' + t[1]}, [t[0] + ': ', el('span', {'data-count': 'trouble-' + t[1], text: items.length})]));
  if (items.length) new Table(box.appendChild(el('div')), t[2], items);
});

// The dataset check's findings: what would stop the export or lose or
// damage crops, by kind, and the notes apart.
if (D.findings) {
  var F = D.findings, part = $('findings');
  part.hidden = false;
  part.appendChild(el('h3', {}, ['Dataset check findings: ', el('span', {'data-count': 'check-findings', text: F.length})]));
  [['Would stop the export, lose crops or damage them', function (f) { return f[4] !== 'note'; }, 'harmful'],
   ['Notes (the crops are as the annotations say)', function (f) { return f[4] === 'note'; }, 'notes']].forEach(function (g) {
    var items = F.filter(g[1]);
    part.appendChild(el('h3', {id: 'findings-' + g[2]}, [g[0] + ': ', el('span', {'data-count': 'findings-' + g[2], text: items.length})]));
    var kinds = {}, order = [];
    items.forEach(function (f) { if (!kinds[f[0]]) { kinds[f[0]] = []; order.push(f[0]); } kinds[f[0]].push(f); });
    order.forEach(function (k) {
      part.appendChild(el('h4', {text: k + ': ' + kinds[k].length}));
      new Table(part.appendChild(el('div')), [
        {name: 'picture', text: true, key: function (f) { return f[1]; }, cell: function (f) { return f[1] || 'the dataset'; }},
        {name: 'box', key: function (f) { return f[2] === null ? -1 : Number(f[2]); }, cell: function (f) { return f[2] === null ? '' : f[2]; }},
        {name: 'detail', text: true, key: function (f) { return f[3]; }, cell: function (f) { return el('span', {'class': 'detail', text: f[3]}); }},
        {name: 'severity', text: true, key: function (f) { return f[4]; }, cell: function (f) { return f[4]; }}], kinds[k]);
    });
  });
}
// The audit's findings (OUT/audit.json): suspects with their neighbours,
// groups of near-duplicates, crops too small to compare; each crop a link
// to its context.
if (D.audit) {
  var A = D.audit, part = $('audit-body');
  $('audit').hidden = false;
  var cropLink = function (c) {
    return typeof c === 'number' ? el('a', {href: '#crops', 'data-i': c, text: cropName(c)}) : el('span', {text: String(c)});
  };
  part.appendChild(el('p', {text: 'model ' + A.model + ': ' + A.counts.map(function (c) { return c[1] + ' ' + c[0].replace(/_/g, ' '); }).join(', ')}));
  part.appendChild(el('h3', {}, ['Suspects: ', el('span', {'data-count': 'audit-suspects', text: A.suspects.length})]));
  if (A.suspects.length) new Table(part.appendChild(el('div')), [
    {name: 'crop', text: true, key: function (s) { return String(s[0]); }, cell: function (s) { return cropLink(s[0]); }},
    {name: 'label', text: true, key: function (s) { return s[1]; }, cell: function (s) { return el('span', {'class': 'label', text: shown(s[1])}); }},
    {name: 'score', key: function (s) { return s[2] || 0; }, cell: function (s) { return s[2]; }},
    {name: 'suggested', text: true, key: function (s) { return s[3]; }, cell: function (s) { return el('span', {'class': 'label', text: shown(s[3])}); }},
    {name: 'neighbours', text: true, key: function (s) { return s[4].length; }, cell: function (s) {
      var box = el('span');
      s[4].forEach(function (n) { box.appendChild(cropLink(n[0])); box.appendChild(document.createTextNode(' (' + shown(n[1]) + ', ' + n[2] + ') ')); });
      return box; }}], A.suspects);
  part.appendChild(el('h3', {}, ['Groups of near-duplicates: ', el('span', {'data-count': 'audit-groups', text: A.groups.length})]));
  if (A.groups.length) new Table(part.appendChild(el('div')), [
    {name: 'crops', key: function (g) { return g.length; }, cell: function (g) { return g.length - 1; }},
    {name: 'across splits', text: true, key: function (g) { return g[g.length - 1] ? 'yes' : ''; }, cell: function (g) { return g[g.length - 1] ? 'yes' : ''; }},
    {name: 'members', text: true, key: function (g) { return String(g[0]); }, cell: function (g) {
      var box = el('span');
      g.slice(0, -1).forEach(function (c) { box.appendChild(cropLink(c)); box.appendChild(document.createTextNode(' ')); });
      return box; }}], A.groups);
  part.appendChild(el('h3', {}, ['Too small to compare: ', el('span', {'data-count': 'audit-small', text: A.small.length})]));
}
if (D.messages) { $('messages').hidden = false; $('messages').appendChild(el('pre', {'class': 'messages', text: D.messages})); }
if (!R.length) { $('crops').hidden = true; if (!D.findings) box.appendChild(el('p', {'class': 'none', text: 'nothing'})); }
else update();
document.body.setAttribute('data-ready', 'yes');
})();
"""


def source_hash(source):
    """The policy's hash of an inline script or style. Imported here: the
    workers, which make the pictures' parts with this module, need none."""
    import base64
    import hashlib
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(source.encode('utf-8')).digest()).decode('ascii')
