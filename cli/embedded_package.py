"""Makes a package whose sources are compiled into the program importable,
so the program needs no file of the source tree. The program runs this file
and calls install() with the sources; Python 2.7 and 3 alike (3.4 and later
ask a finder for a spec, 2.7 for a loader)."""
import sys


class EmbeddedPackage(object):
    """A finder and loader for the modules of one package, from
    {module name: source bytes}; the package itself is the name without a
    dot (its __init__)."""

    def __init__(self, sources, origin):
        self.sources = sources
        self.origin = origin  # shown as the folder of the files, in tracebacks

    def _is_package(self, fullname):
        return '.' not in fullname

    def _filename(self, fullname):
        parts = fullname.split('.')
        if self._is_package(fullname):
            parts.append('__init__')
        return '/'.join([self.origin] + parts) + '.py'

    # Python 3
    def find_spec(self, fullname, path=None, target=None):
        if fullname not in self.sources:
            return None
        import importlib.util
        return importlib.util.spec_from_loader(fullname, self, origin=self._filename(fullname),
                                               is_package=self._is_package(fullname))

    def create_module(self, spec):
        return None  # the default module

    def exec_module(self, module):
        self._run(module)

    # Python 2.7
    def find_module(self, fullname, path=None):
        return self if fullname in self.sources else None

    def load_module(self, fullname):
        if fullname in sys.modules:
            return sys.modules[fullname]
        import imp
        module = sys.modules[fullname] = imp.new_module(fullname)
        module.__loader__ = self
        if self._is_package(fullname):
            module.__path__ = []
            module.__package__ = fullname
        else:
            module.__package__ = fullname.rpartition('.')[0]
        try:
            self._run(module)
        except BaseException:
            del sys.modules[fullname]
            raise
        return module

    # Both
    def is_package(self, fullname):
        return self._is_package(fullname)

    def get_source(self, fullname):
        return self.sources[fullname].decode('utf-8')

    def _run(self, module):
        filename = self._filename(module.__name__)
        module.__file__ = filename
        code = compile(self.sources[module.__name__], filename, 'exec', 0, True)
        exec(code, module.__dict__)


def install(sources, origin):
    sys.meta_path.insert(0, EmbeddedPackage(sources, origin))
