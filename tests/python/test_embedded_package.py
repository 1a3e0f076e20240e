"""The importer that serves mirelkast-export's package from the program:
a module runs the code the build compiled when the magic number is this
interpreter's, and is compiled from its source otherwise; either way its
tracebacks show its source."""
import marshal
import os
import sys
import traceback

import pytest

CLI = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cli')


def _load(name, path):
    if sys.version_info[0] >= 3:
        import importlib.util
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    import imp
    return imp.load_source(name, path)


embedded_package = _load('embedded_package_under_test', os.path.join(CLI, 'embedded_package.py'))

SOURCE = b'WHO = "source"\n\ndef fail():\n    raise ValueError("from the package")\n'
BUILT = b'WHO = "built"\n\ndef fail():\n    raise ValueError("from the package")\n'
FILENAME = '<test>/pkg_embedded/m.py'


def magic():
    return embedded_package._magic_number()


@pytest.fixture
def installed():
    """Installs a package pkg_embedded with the module m, given its codes;
    removes it after."""
    finders = []

    def install(code):
        finder = embedded_package.EmbeddedPackage(
            {'pkg_embedded': b'', 'pkg_embedded.m': SOURCE}, '<test>', {'pkg_embedded.m': code})
        sys.meta_path.insert(0, finder)
        finders.append(finder)
        import pkg_embedded.m
        return pkg_embedded.m

    yield install
    for finder in finders:
        sys.meta_path.remove(finder)
    for name in ('pkg_embedded.m', 'pkg_embedded'):
        sys.modules.pop(name, None)


@pytest.mark.parametrize('code, who', [
    (lambda: magic() + marshal.dumps(compile(BUILT, FILENAME, 'exec', 0, True)), 'built'),
    (lambda: b'\x00\x00\x0d\x0a' + marshal.dumps(compile(BUILT, FILENAME, 'exec', 0, True)), 'source'),
    (lambda: magic() + b'\xff not marshalled', 'source'),
    (lambda: None, 'source'),
], ids=['its-own-magic', 'another-magic', 'damaged', 'none'])
def test_the_built_code_or_the_source(installed, code, who):
    module = installed(code())
    assert module.WHO == who
    assert module.__file__ == FILENAME
    with pytest.raises(ValueError) as raised:
        module.fail()
    text = ''.join(traceback.format_exception(raised.type, raised.value, raised.tb))
    assert 'File "%s", line 4, in fail' % FILENAME in text
    assert 'raise ValueError("from the package")' in text
