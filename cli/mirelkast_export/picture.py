"""One picture through the module's own `cut`, with its console lines
captured and its writes observed through the module's host services, which
`cut` looks up by name in the module's namespace at call time."""
import os
import sys
import traceback

from mirelkast_export.rules import CROP_NAME, MISSING_ANNOTATION_PREFIX


class _Capture(object):
    """Stands in for sys.stdout during one `cut`: keeps what it prints, in
    the pieces it was written in."""

    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass


class _CountingCodec(object):
    """The codec module as `cut` sees it during one call: everything passes
    through to the module bound before the call; successful writes are
    counted, and every write attempt is kept as (path, width, height, ok)."""

    def __init__(self, codec):
        self._codec = codec
        self.written = 0
        self.writes = []

    def __getattr__(self, name):
        return getattr(self._codec, name)

    def imwrite(self, path, picture, *args, **kwargs):
        ok = self._codec.imwrite(path, picture, *args, **kwargs)
        if ok:
            self.written += 1
        shape = getattr(picture, 'shape', (0, 0))
        self.writes.append((path, shape[1], shape[0], bool(ok)))
        return ok


class _ReadingParser(object):
    """The XML reader as `cut` sees it during one call: everything passes
    through; the tree it parses is kept."""

    def __init__(self, reader):
        self._reader = reader
        self.tree = None

    def __getattr__(self, name):
        return getattr(self._reader, name)

    def parse(self, *args, **kwargs):
        self.tree = self._reader.parse(*args, **kwargs)
        return self.tree


def _text_of(element, tag):
    found = element.find(tag)
    return None if found is None else found.text


def boxes_read(tree):
    """The boxes of a parsed annotation as `cut` numbers them (the objects
    directly under the root that have a bndbox, from 1): (label, (xmin,
    ymin, xmax, ymax)) as texts, None for an element that is missing."""
    if tree is None:
        return []
    boxes = []
    for element in tree.getroot().findall('object'):
        box = element.find('bndbox')
        if box is not None:
            boxes.append((_text_of(element, 'name'),
                          tuple(_text_of(box, tag) for tag in ('xmin', 'ymin', 'xmax', 'ymax'))))
    return boxes


def error_text():
    """The pending exception as one line: its type and message."""
    kind, value = sys.exc_info()[:2]
    return traceback.format_exception_only(kind, value)[-1].strip()


def run_picture(module, in_dir, out_dir, name):
    """`cut` on one picture, with its console lines captured, and the
    picture's record: ('done', result, crops written, lines, seen) or
    ('failed', error, crops written, lines, seen), where seen is (the boxes
    the annotation holds, as boxes_read gives them; the write attempts, as
    (path, width, height, ok)), or None when nothing was seen."""
    capture = _Capture()
    counter = reader = None
    saved_stdout = sys.stdout
    try:
        counter = _CountingCodec(module.cv2)
        reader = _ReadingParser(module.ElementTree)
        module.cv2, module.ElementTree = counter, reader
        sys.stdout = capture
        try:
            idx = module.cut(in_dir, name, out_dir)
        finally:
            sys.stdout = saved_stdout
            if module.cv2 is counter:  # unless the call rebound it itself
                module.cv2 = counter._codec
            if module.ElementTree is reader:
                module.ElementTree = reader._reader
    except Exception:
        return ('failed', error_text(), counter.written if counter else 0, capture.parts,
                _seen(counter, reader))
    return ('done', idx, counter.written, capture.parts, _seen(counter, reader))


def _seen(counter, reader):
    if counter is None or reader is None:
        return None
    return boxes_read(reader.tree), counter.writes


def record_rows(out_dir, entry, name, record):
    """The manifest's rows (report.Row) of one picture's record, worked out
    from what `cut` was seen to read and write: a box with a successful
    write is 'written', one whose every attempt failed 'given up', one
    without any attempt 'refused label' (`cut` passes over no other box
    without an error). A picture that failed keeps the rows of the boxes it
    reached before the error, then one row for the error itself."""
    from mirelkast_export.report import COLUMNS, Row
    kind, value, _, parts, seen = record
    boxes, writes = seen if seen is not None else ([], [])
    rows = []

    def add(**fields):
        values = dict.fromkeys(COLUMNS, '')
        values.update(picture=entry, **fields)
        rows.append(Row(**values))

    attempts = {}
    for path, width, height, ok in writes:
        attempts.setdefault(_path_key(path), []).append((width, height, ok))
    # The boxes `cut` got through: all of them, or up to the last one it
    # tried to write before its error.
    reached = len(boxes)
    if kind == 'failed':
        reached = 0
        for idx, (label, _) in enumerate(boxes, 1):
            if _crop_path(out_dir, name, idx, label) in attempts:
                reached = idx
    for idx, (label, coords) in enumerate(boxes[:reached], 1):
        fields = dict(zip(('xmin', 'ymin', 'xmax', 'ymax'), ['' if c is None else c for c in coords]))
        fields.update(('used_' + key, _integer_text(text)) for key, text in list(fields.items()))
        tried = attempts.get(_crop_path(out_dir, name, idx, label), [])
        done = [(w, h) for w, h, ok in tried if ok]
        if done:
            status = 'written'
            fields.update(crop=u'{}/{}'.format(label, CROP_NAME.format(name, idx, label)),
                          width=str(done[-1][0]), height=str(done[-1][1]))
        else:
            status = 'given up' if tried else 'refused label'
        add(box=str(idx), label=label or '', status=status, **fields)
    if kind == 'failed':
        add(status='error: ' + value)
    elif value == -1:
        line = ''.join(parts).strip()
        add(status='missing annotation' if line.startswith(MISSING_ANNOTATION_PREFIX)
            else 'undecodable picture', detail=line)
    elif value == 0:
        add(status='no boxes')
    return rows


def _crop_path(out_dir, name, idx, label):
    """The path `cut` writes box idx to, joined as it joins it (None for a
    box without a label)."""
    if label is None:
        return None
    return _path_key(os.path.join(_path_key(out_dir), _path_key(label),
                                  CROP_NAME.format(_path_key(name), idx, _path_key(label))))


def _path_key(path):
    """A path as text, whichever of bytes and text Python 2 made it."""
    return path.decode('utf-8', 'replace') if isinstance(path, bytes) else path


def _integer_text(text):
    try:
        return str(int(text))
    except (TypeError, ValueError):
        return ''
