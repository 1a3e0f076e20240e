"""Makes a package whose sources are compiled into the program importable,
so the program needs no file of the source tree. The program runs this file
and calls install() with the sources; Python 2.7 and 3 alike (3.4 and later
ask a finder for a spec, 2.7 for a loader)."""
import sys


class EmbeddedPackage(object):
    """A finder and loader for the modules of one package, from
    {module name: source bytes}; the package itself is the name without a
    dot (its __init__). `codes`, {module name: magic number and marshalled
    code}, holds the modules compiled when the program was built: a module
    runs that code when the magic number is this interpreter's, and is
    compiled from its source otherwise."""

    def __init__(self, sources, origin, codes=None):
        self.sources = sources
        self.origin = origin  # shown as the folder of the files, in tracebacks
        self.codes = codes or {}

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
        exec(self._code(module.__name__, filename), module.__dict__)

    def _code(self, fullname, filename):
        data = self.codes.get(fullname)
        magic = _magic_number()
        if data is not None and data[:len(magic)] == magic:
            import marshal
            try:
                return marshal.loads(data[len(magic):])
            except (EOFError, TypeError, ValueError):
                pass  # not this interpreter's marshal: the source is at hand
        return compile(self.sources[fullname], filename, 'exec', 0, True)


def _magic_number():
    try:
        from importlib.util import MAGIC_NUMBER
        return MAGIC_NUMBER
    except ImportError:  # Python 2
        import imp
        return imp.get_magic()


def install(sources, origin, codes=None):
    sys.meta_path.insert(0, EmbeddedPackage(sources, origin, codes))
