# -*- coding: utf-8 -*-
"""Python code that turns the module's own machinery against it: a second
import or init, rebound services that drop what a call holds, keys whose
comparison runs code. Each case runs in a child process, where a crash shows
as a signal instead of ending the tests, and must give the sound answer."""
import os
import subprocess
import sys
import threading

import pytest

import mirelkast
from conftest import PY3, python2_only

# Every case starts from this: a dataset with a one-box picture `p` and a
# picture `ent` whose annotation declares an entity, under the root given on
# the command line.
PRELUDE = r'''
import gc, os, sys
import cv2, numpy as np
import xml.etree.ElementTree as ET
root = sys.argv[1]
voc, out = os.path.join(root, 'voc'), os.path.join(root, 'out')
for d in ('JPEGImages', 'Annotations'):
    os.makedirs(os.path.join(voc, d))
BOX = ('<object><name>dog</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>9</xmax><ymax>9</ymax>'
       '</bndbox></object>')
for name, xml in [('p', '<annotation>%s</annotation>' % BOX),
                  ('ent', '<!DOCTYPE a [<!ENTITY e "dog">]><annotation>%s</annotation>'
                          % BOX.replace('>dog<', '>&e;<'))]:
    cv2.imwrite(os.path.join(voc, 'JPEGImages', name + '.jpg'), np.full((20, 20, 3), 90, np.uint8))
    with open(os.path.join(voc, 'Annotations', name + '.xml'), 'w') as f:
        f.write(xml)
sys.argv = ['prog']
import types
sys.modules['other'] = types.ModuleType('other')  # the package of a second module name
import mirelkast
# The same file under another path string: the import system then runs the
# module's init again instead of reusing the first module.
ALIAS = os.path.join(os.path.dirname(mirelkast.__file__), '.', os.path.basename(mirelkast.__file__))
real_os = os
TEXT = str if sys.version_info[0] >= 3 else unicode
BUILTINS = 'builtins' if sys.version_info[0] >= 3 else '__builtin__'

def load_dynamic(name, path):
    """Loads the extension module at `path` under `name`, as imp.load_dynamic did."""
    try:
        from imp import load_dynamic as load
    except ImportError:
        import importlib.machinery, importlib.util
        def load(name, path):
            spec = importlib.util.spec_from_file_location(
                name, path, loader=importlib.machinery.ExtensionFileLoader(name, path))
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)
            return module
    return load(name, path)

class Os(object):
    """os whose path.join runs `on_join` once, at the first join."""
    def __init__(self, on_join=None, wrap=lambda path: path):
        self.calls, self.on_join, self.wrap = [], on_join, wrap
        outer = self
        class Path(object):
            def __getattr__(self, name):
                outer.calls.append(name)
                return getattr(real_os.path, name)
            def join(self, *parts):
                hook, outer.on_join = outer.on_join, None
                if hook:
                    hook()
                return outer.wrap(real_os.path.join(*parts))
        self.path = Path()
    def __getattr__(self, name):
        return getattr(real_os, name)

def outcome(call):
    try:
        return call()
    except Exception as e:
        return '%s: %s' % (type(e).__name__, e)
'''

REIMPORT = '''
del sys.modules['mirelkast'], mirelkast
import mirelkast
print(mirelkast.cut(voc, 'p', out))
'''

SECOND_INIT_DURING_A_CALL = '''
def reinit():
    del sys.modules['mirelkast']
    globals().pop('mirelkast')
    load_dynamic('mirelkast', ALIAS)
hostile = mirelkast.os = Os(on_join=reinit)
cut = mirelkast.cut
print(cut(voc, 'p', out))
# The rest of the call still ran against its own namespace, the one holding
# the rebound os: the annotation's and the label directory's existence tests.
print(hostile.calls.count('exists'))
'''

SECOND_MODULE_NAME = '''
other = load_dynamic('other.mirelkast', ALIAS)
other.os = None
print(mirelkast.cut(voc, 'p', out))
mirelkast.os = None
print(outcome(lambda: mirelkast.cut(voc, 'p', out)))
print(outcome(lambda: other.cut(voc, 'p', out)))
'''

BUILTINS_SWAPPED_DURING_THE_IMPORT = '''
import types
# A second init that binds a stand-in for the built-ins and then fails; its
# module, and with it the stand-in, is gone afterwards.
real = sys.modules[BUILTINS]
stand_in = types.ModuleType(BUILTINS)
stand_in.__dict__.update(real.__dict__)
sys.modules[BUILTINS], sys.modules['numpy'] = stand_in, None
try:
    load_dynamic('other.mirelkast', ALIAS)
except ImportError:
    print('ImportError')
if hasattr(sys, 'exc_clear'):
    sys.exc_clear()
sys.modules[BUILTINS], sys.modules['numpy'] = real, np
sys.modules.pop('other.mirelkast', None)  # Python 3 keeps no module whose init failed
del stand_in
gc.collect()
# Modules that would answer, should a lookup read freed memory.
junk = [types.ModuleType('junk') for _ in range(200)]
for m in junk:
    m.cut = lambda *args: 'junk answered'
del mirelkast.cut
print(outcome(lambda: mirelkast.export_bbox(voc)))
'''

ENTITY_HANDLER_DROPPED_WHILE_IT_RUNS = '''
class Path(str):
    def __format__(self, spec):
        for o in gc.get_objects():
            if type(o).__name__ == 'xmlparser':
                o.EntityDeclHandler = None
        gc.collect()
        junk = [(object(), 'x' * i) for i in range(1000)]
        return str.__format__(str(self), spec)

class LazyTree(object):
    """Parses at the first search, after the module's parse call returned."""
    def __init__(self, path, parser):
        self.path, self.parser = path, parser
    def findall(self, tag):
        with open(self.path, 'rb') as f:
            self.parser.feed(f.read())
        return self.parser.close().findall(tag)

class Reader(object):
    XMLParser, ParseError, parse = ET.XMLParser, ET.ParseError, LazyTree

mirelkast.os = Os(wrap=lambda path: Path(path) if path.endswith('.xml') else path)
mirelkast.ElementTree = Reader
print(outcome(lambda: mirelkast.cut(voc, 'ent', out)))
'''

WRITER_QUALITY_ID_WALKS_THE_HEAP = '''
real_cv2 = cv2
class Codec(object):
    def __getattr__(self, name):
        return getattr(real_cv2, name)
    @property
    def IMWRITE_JPEG_QUALITY(self):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 2:
                list(o)
        return real_cv2.IMWRITE_JPEG_QUALITY
mirelkast.cv2 = Codec()
print(mirelkast.cut(voc, 'p', out))
'''

KEY_THAT_CLEARS_EVERY_DICT_HOLDING_IT = '''
events = []
class Key(TEXT):
    def __eq__(self, other):
        if not events:  # no local may hold a referrer: this frame is one of them
            list(map(dict.clear, filter(lambda holder: type(holder) is dict, gc.get_referrers(self))))
        events.append('compared')
        return TEXT.__eq__(self, other)
    __hash__ = TEXT.__hash__
    def __del__(self):
        events.append('freed')
print(outcome(lambda: mirelkast.cut('a', 'b', 'c', **{Key(u'\\u0444' * 300): 1})))
print(events)
'''

NON_ASCII_UNICODE_DATASET_ROOT = '''
import shutil
u_voc = os.path.join(root if TEXT is str else root.decode('utf-8'), u'\\u6570\\u636e')
shutil.copytree(voc, u_voc)
print(outcome(lambda: mirelkast.cut(u_voc, 'ent', out)))
print(mirelkast.cut(u_voc, 'nosuch', out))
'''

KEYWORDS_IN_THE_DICTS_OWN_ORDER = '''
kwargs = {}
for k in ('f0', 'f1', 'f2'):
    kwargs[k] = 0
kwargs['aa'], kwargs['bb'] = 1, 2
for k in ('f0', 'f1', 'f2'):
    del kwargs[k]
print('%s, copied %s' % (list(kwargs), list(dict(kwargs))))
print(outcome(lambda: mirelkast.cut('a', 'b', 'c', **kwargs)))
'''

KEYWORD_WITH_AN_EMBEDDED_NUL = '''
print(outcome(lambda: mirelkast.cut(**{'in_dir': voc, 'name': 'p', 'out_dir': out, 'name\\x00zz': 1})))
'''

C_ELEMENT_TREE_READER = '''
import xml.etree.cElementTree as cET
mirelkast.ElementTree = cET
print(mirelkast.cut(voc, 'p', out))
try:
    mirelkast.cut(voc, 'ent', out)
except cET.ParseError as e:
    print('cElementTree.ParseError: %s' % e)
'''

REFUSING_PARSER_FED_FROM_INSIDE_ITS_CHECK = '''
import xml.etree.cElementTree as reader  # under either interpreter a reader with no expat parser of its own
seen = []
def kind(call):
    try:
        return type(call()).__name__
    except Exception as e:
        return type(e).__name__
class Path(str):
    """Finds the module's refusing parser while its check runs (the refusal's
    message formats the path), and feeds it: the chunk goes on to the reader's
    parser, never into the busy expat parser, and the call is still refused."""
    def __format__(self, spec):
        for o in gc.get_objects():
            if type(o).__name__ == 'EntityRefusingParser':
                seen.append(kind(lambda: type(o)()))
                seen.append(kind(lambda: o.feed(b'<!DOCTYPE b [<!ENTITY f "x">]><b>&f;</b>')))
                seen.append(kind(o.close))
                seen.append(kind(o.feed))
        return str.__format__(str(self), spec)
mirelkast.os = Os(wrap=lambda path: Path(path) if path.endswith('.xml') else path)
mirelkast.ElementTree = reader
print(outcome(lambda: mirelkast.cut(voc, 'ent', out)))
print(seen)
'''

REFUSED = 'ParseError: entity declaration refused: {root}/voc/Annotations/ent.xml'

CASES = [
    ('re-import', REIMPORT, ['1']),
    ('second init during a call', SECOND_INIT_DURING_A_CALL, ['1', '2']),
    ('second module name', SECOND_MODULE_NAME,
     ['1', "AttributeError: 'NoneType' object has no attribute 'path'",
      "AttributeError: 'NoneType' object has no attribute 'path'"]),
    ('built-ins swapped during the import', BUILTINS_SWAPPED_DURING_THE_IMPORT,
     ['ImportError', "NameError: name 'cut' is not defined"]),
    ('entity handler dropped while it runs', ENTITY_HANDLER_DROPPED_WHILE_IT_RUNS, [REFUSED]),
    ('refusing parser fed from inside its check', REFUSING_PARSER_FED_FROM_INSIDE_ITS_CHECK,
     [REFUSED, "['TypeError', 'NoneType', 'Element', 'TypeError']"]),
    ('writer quality id walks the heap', WRITER_QUALITY_ID_WALKS_THE_HEAP, ['1']),
    ('key that clears every dict holding it', KEY_THAT_CLEARS_EVERY_DICT_HOLDING_IT,
     ["TypeError: cut() got an unexpected keyword argument '%s'" % (u'\u0444' * 100 if PY3 else
                                                                   (u'\u0444' * 100).encode('utf-8')),
      "['compared', 'compared', 'compared', 'freed']"]),
    ('non-ASCII unicode dataset root', NON_ASCII_UNICODE_DATASET_ROOT,
     [line if PY3 else line.encode('utf-8') for line in [
         u'ParseError: entity declaration refused: {root}/数据/Annotations/ent.xml',
         u'xml not found: {root}/数据/Annotations/nosuch.xml', u'-1']]),
    pytest.param(KEYWORDS_IN_THE_DICTS_OWN_ORDER,
                 ["['bb', 'aa'], copied ['aa', 'bb']", "TypeError: cut() got an unexpected keyword argument 'bb'"],
                 id='keywords in the dict\'s own order',
                 marks=python2_only('Python 3 dicts, and their copies, keep the order of insertion')),
    ('keyword with an embedded NUL', KEYWORD_WITH_AN_EMBEDDED_NUL,
     ["TypeError: cut() got an unexpected keyword argument 'name'"]),
    pytest.param(C_ELEMENT_TREE_READER, ['1', 'cElementTree.' + REFUSED], id='cElementTree as the reader',
                 marks=python2_only('Python 3 has no cElementTree, and its default reader is the C one')),
]


@pytest.mark.parametrize('script, expected', [c if hasattr(c, 'marks') else pytest.param(*c[1:], id=c[0])
                                              for c in CASES])
def test_hostile_code_gets_the_sound_answer_and_no_crash(tmp_root, script, expected):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelkast.__file__))
    child = subprocess.Popen([sys.executable, '-c', PRELUDE + script, tmp_root], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    watchdog = threading.Timer(60, child.kill)  # a corrupted heap can leave the child spinning
    watchdog.start()
    try:
        out, err = child.communicate()
    finally:
        watchdog.cancel()
    assert (child.returncode, out.splitlines()) == (0, [line.format(root=tmp_root) for line in expected]), err
