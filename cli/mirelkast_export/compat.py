"""The one place that asks which Python runs the program, and the text
helpers every part shares: names of the file system as text or as the native
str, a name shown with its invisible characters escaped, counted words, an
error's last line. The other modules ask these, never sys.version_info.

Written for Python 2.7 and 3 alike.
"""
import codecs
import os
import re
import sys
import unicodedata

PY3 = sys.version_info[0] >= 3
PY2 = not PY3
# The type of text: unicode under Python 2.
TEXT = type(u'')
# The types of whole numbers: int, and under Python 2 long, which int() makes
# of a text past the machine's integers.
INTEGERS = (int, type(10 ** 100))

def element_tree():
    """The annotation reader of the program's own checks (imported by the
    check alone: an export's own process reads no annotation)."""
    if PY3:
        import xml.etree.ElementTree as reader
    else:  # the reader's C twin, which builds the same tree many times faster
        import xml.etree.cElementTree as reader
    return reader


_sha1 = []  # the SHA-1 constructor, once found


def sha1_hex(data):
    """hashlib.sha1(data).hexdigest(). Under Python 2 from the interpreter's
    own _sha where it has it: a 2.7 without OpenSSL's hashes takes 10 ms to
    import hashlib (it tries them all first), in every worker it starts."""
    if not _sha1:
        try:
            if PY3:
                raise ImportError()
            from _sha import new as sha1
        except ImportError:
            from hashlib import sha1
        _sha1.append(sha1)
    return _sha1[0](data).hexdigest()


# What urllib's quote leaves as it is with safe='': letters, digits and
# '_.-', and '~' under Python 3 (3.7 on), as it does.
_ALWAYS_SAFE = b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-' + (b'~' if PY3 else b'')
_QUOTED = ['%{:02X}'.format(i) for i in range(256)]
for _byte in bytearray(_ALWAYS_SAFE):
    _QUOTED[_byte] = chr(_byte)
_UNSAFE = re.compile(b'[^' + re.escape(_ALWAYS_SAFE) + b']')


def quote(data):
    """urllib's quote(data, safe='') of either Python, of bytes, as the
    native str; made here, since importing urllib.parse (which imports
    ipaddress) would cost each worker more than its pictures' links."""
    if _UNSAFE.search(data) is None:
        return data.decode('ascii') if PY3 else data
    return ''.join(_QUOTED[byte] for byte in bytearray(data))


def names_encoding():
    """The encoding of the file system's names; UTF-8 where that is ASCII
    (Python 2 under the C locale), as the module takes it."""
    encoding = sys.getfilesystemencoding() or 'utf-8'
    try:
        return 'utf-8' if codecs.lookup(encoding).name == 'ascii' else encoding
    except LookupError:
        return 'utf-8'


def text(value):
    """A name or message as text (unicode under Python 2), bytes decoded as
    the file system's names are; None stays None."""
    if value is None or not isinstance(value, bytes):
        return value
    return value.decode(names_encoding(), 'replace')


def native(value):
    """A name from an annotation or the file system as the native str, as
    standard error takes it: UTF-8 bytes under Python 2, text under Python 3
    (bytes that are no UTF-8 escaped)."""
    if PY2 and isinstance(value, TEXT):
        return value.encode('utf-8')
    if PY3 and isinstance(value, bytes):
        return value.decode('utf-8', 'backslashreplace')
    return value


def native_path(path):
    """A path as the host's os functions give it under Python 3: str, the
    file system's bytes of a name that is no valid UTF-8 held as surrogates."""
    if PY3 and isinstance(path, bytes):
        return os.fsdecode(path)
    return path


# Bytes that are no valid UTF-8 in a name, held in text as Python 3's
# surrogateescape holds them (U+DC80 to U+DCFF): ESCAPE names the decoding's
# error handler, Python 3's own, under 2.7 one that does the same (its UTF-8
# encoder writes such a character as three bytes, so encode_escaped puts the
# bytes back itself).
if PY2:
    def _escape_undecodable(error):
        if not isinstance(error, UnicodeDecodeError):
            raise error
        return u''.join(unichr(0xDC00 + ord(b)) for b in error.object[error.start:error.end]), error.end  # noqa: F821

    ESCAPE = 'mirelkast-escape'
    codecs.register_error(ESCAPE, _escape_undecodable)
else:
    ESCAPE = 'surrogateescape'

_ESCAPED = None


def encode_escaped(value):
    """A name held as text (bytes that are no UTF-8 escaped) as its bytes."""
    if isinstance(value, bytes):
        return value
    if PY3:
        return value.encode('utf-8', 'surrogateescape')
    global _ESCAPED
    if _ESCAPED is None:
        import re
        _ESCAPED = re.compile(u'[\udc80-\udcff]')
    if _ESCAPED.search(value) is None:
        return value.encode('utf-8')
    return b''.join(chr(ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else c.encode('utf-8') for c in value)


def fs_bytes(name):
    """The length in bytes the file system sees of a name."""
    if isinstance(name, bytes):
        return len(name)
    try:
        return len(name.encode(names_encoding(), 'surrogateescape' if PY3 else 'strict'))
    except (UnicodeError, LookupError):
        return len(name.encode('utf-8', 'replace'))


_ESCAPES = {u'\\': u'\\\\', u"'": u"\\'", u'\n': u'\\n', u'\r': u'\\r', u'\t': u'\\t'}
_INVISIBLE = {u'\n': u'\\n', u'\r': u'\\r', u'\t': u'\\t'}


def _escape(value, escapes):
    out = []
    for ch in text(value):
        if ch in escapes:
            ch = escapes[ch]
        elif ch.isspace() and ch != u' ' or unicodedata.category(ch)[0] == 'C':
            ch = u'\\x%02x' % ord(ch) if ord(ch) < 0x100 else u'\\u%04x' % ord(ch)
        out.append(ch)
    return u''.join(out)


def shown(value):
    """A label or name as text, in quotes, with escapes for what cannot be
    seen (line breaks, tabs, other control characters)."""
    return u"'%s'" % _escape(value, _ESCAPES)


def escaped(value):
    """A name or a line as text with only what cannot be seen escaped, as
    shown() does: a picture's name reaches the terminal without the escape
    sequences it may hold (a name can hold any byte but / and NUL)."""
    return _escape(value, _INVISIBLE)


def visible(value):
    """escaped(value) as the native str that standard error takes (bytes
    that are no UTF-8 shown as native() shows them)."""
    return native(escaped(native(value)))


def plural(count, word, many=None):
    """'1 box', '2 boxes': the count and its word, of the word's own type."""
    if count != 1:
        word = many or word + ('es' if word.endswith('x') else 's')
    return '%d %s' % (count, word)


def error_line(error=None):
    """An error (by default the one being handled) as the traceback
    module's last line gives it: its type and message, as the native str."""
    if error is None:
        kind, error = sys.exc_info()[:2]
    else:
        kind = type(error)
    import traceback  # only once something failed: the check and a clean export import none of it
    return traceback.format_exception_only(kind, error)[-1].strip()


def error_text(error):
    """error_line(error) as text, for the check's findings and lines."""
    return text(error_line(error))


def other_case(parent, name):
    """A folder of parent whose name is `name` in another case, or None
    (the first in sorted order, so that the message is the same on every
    system)."""
    try:
        entries = os.listdir(parent)
    except EnvironmentError:
        return None
    lower = name.lower()
    return next((entry for entry in sorted(entries) if entry.lower() == lower and entry != name
                 and os.path.isdir(os.path.join(parent, entry))), None)
