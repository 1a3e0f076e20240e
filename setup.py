"""pip install . : builds the extension module and the command-line programs
with CMake (the one build definition) against the installing interpreter,
and installs `mirelkast` (.so, or .pyd on Windows) plus the programs into the
environment's scripts folder, and the export program's package
`mirelkast_export` as plain Python (the program runs its own compiled-in
copy; the installed one is there to be imported)."""
import os
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def read_versions(path):
    """The (major, minor) pairs of python-versions.txt, in its order."""
    with open(path) as f:
        return [tuple(int(n) for n in line.split('.')) for line in f
                if line.strip() and not line.startswith('#')]


def requires_python(versions):
    """pip's form of the same list: from the first to the last, less every
    release between them that is not listed."""
    first, last = min(versions), max(versions)
    refused = ['!=%d.%d.*' % (major, minor) for major in range(first[0], last[0] + 1)
               for minor in range(first[1] if major == first[0] else 0,
                                  last[1] if major == last[0] else max(n for m, n in versions if m == major) + 1)
               if (major, minor) not in versions]
    return ', '.join(['>=%d.%d' % first] + refused + ['<%d.%d' % (last[0], last[1] + 1)])


# The interpreters the module is built for, as (major, minor). Refused before
# anything else happens, so pip shows one line instead of failing later on a
# dependency that does not exist for the interpreter.
SUPPORTED_PYTHONS = read_versions(os.path.join(HERE, 'python-versions.txt'))

if tuple(sys.version_info[:2]) not in SUPPORTED_PYTHONS:
    sys.exit('mirelkast builds for Python %s only, not for Python %d.%d (%s)' % (
        ', '.join('%d.%d' % v for v in SUPPORTED_PYTHONS), sys.version_info[0], sys.version_info[1],
        sys.executable))

from setuptools import Extension, setup  # noqa: E402
from distutils.command.build_scripts import build_scripts  # noqa: E402  (setuptools' own under Python 3.12)
from setuptools.command.build_ext import build_ext  # noqa: E402
from setuptools.command.develop import develop  # noqa: E402

EXE = '.exe' if os.name == 'nt' else ''
# The programs, as (CMake target, file name); pip puts them in the scripts folder.
PROGRAMS = [
    ('mirelkast_cli', 'mirelkast' + EXE),
    ('mirelkast_export_cli', 'mirelkast-export' + EXE),
]
# Where build_ext leaves the programs for build_scripts, which runs after it.
STAGING = os.path.join('build', 'pip-scripts')


def release():
    """The release number, kept in one place: the export package's __version__."""
    with open(os.path.join(HERE, 'cli', 'mirelkast_export', '__init__.py')) as f:
        return re.search(r"^__version__ = '([^']+)'$", f.read(), re.M).group(1)


# What a build from source needs, named where it is missing: pip would
# otherwise end in a bare "No such file or directory: 'cmake'".
BUILD_NEEDS = ('mirelkast builds from source with CMake 3.16 or later, a C++17 compiler and '
               "libjpeg-turbo's headers (Debian: apt-get install cmake g++ libjpeg62-turbo-dev); "
               'a binary wheel of mirelkast (./run wheels makes them) needs none of them')


def find_program(name):
    """The path of the program `name` on PATH, or None."""
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        for candidate in [os.path.join(folder, name + suffix) for suffix in ('', EXE) if folder]:
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
    return None


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if find_program('cmake') is None:
            sys.exit('cannot build mirelkast: no cmake on PATH. ' + BUILD_NEEDS)
        build_dir = os.path.abspath(os.path.join(self.build_temp, 'cmake'))
        config = 'Debug' if self.debug else 'Release'
        subprocess.check_call(['cmake', '-S', HERE, '-B', build_dir, '-DCMAKE_BUILD_TYPE=' + config,
                               '-DPython_EXECUTABLE=' + sys.executable, '-DMIRELKAST_TESTS=OFF']
                              + cmake_arguments())
        subprocess.check_call(['cmake', '--build', build_dir, '--config', config,
                               '--target', 'mirelkast_module'] + [target for target, _ in PROGRAMS])
        with open(os.path.join(build_dir, 'module-path-%s.txt' % config)) as f:
            module = f.read()
        target = self.get_ext_fullpath(ext.name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(module, target)
        staging = os.path.join(HERE, STAGING)
        if not os.path.isdir(staging):
            os.makedirs(staging)
        for _, name in PROGRAMS:
            shutil.copy2(find(build_dir, name), os.path.join(staging, name))


class CopyPrograms(build_scripts):
    """The programs are executables, copied as they are. The stock command
    reads every script as Python source, to point a first line that names
    Python at the installing interpreter; under Python 3 it decodes the file
    as source text for that, which fails on an executable."""

    def copy_scripts(self):
        self.mkpath(self.build_dir)
        outfiles = []
        for script in self.scripts:
            outfile = os.path.join(self.build_dir, os.path.basename(script))
            self.copy_file(script, outfile)  # mode kept: the programs stay executable
            outfiles.append(outfile)
        return outfiles, outfiles


def refusing(command):
    """`command` made to stop with one line: the module and the programs are
    CMake's output, not files of this folder that an editable install could
    point at."""
    class Refused(command):
        def run(self):
            sys.exit('mirelkast cannot be installed in editable mode (pip install -e); '
                     'use pip install . (or ./run, which builds in place)')
    return Refused


COMMANDS = {'build_ext': CMakeBuild, 'build_scripts': CopyPrograms, 'develop': refusing(develop)}
try:  # setuptools 64 and later: editable installs through the build backend
    from setuptools.command.editable_wheel import editable_wheel
    COMMANDS['editable_wheel'] = refusing(editable_wheel)
except ImportError:
    pass


def cmake_arguments():
    """Extra CMake arguments from the environment variable CMAKE_ARGS, as
    other CMake-built packages take them (./run wheels passes its own)."""
    return shlex.split(os.environ.get('CMAKE_ARGS', ''))


def find(top, name):
    """The built file `name` below `top` (multi-config generators add a folder)."""
    for dirpath, _, files in os.walk(top):
        if name in files and 'CMakeFiles' not in dirpath:
            return os.path.join(dirpath, name)
    raise RuntimeError('CMake did not produce %s' % name)


setup(
    name='mirelkast',
    version=release(),
    description='Crops every annotated box of a Pascal VOC dataset into per-label JPEG files',
    python_requires=requires_python(SUPPORTED_PYTHONS),
    install_requires=[
        # Python 2.7: the last releases with its wheels (requirements.txt).
        'numpy==1.16.6; python_version < "3"',
        'opencv-python-headless==4.1.2.30; python_version < "3"',
        'tqdm==4.64.1; python_version < "3"',
        # Python 3: any release from those on with wheels for the interpreter
        # (the project environment pins its own: requirements-py3.txt).
        'numpy>=1.17; python_version >= "3"',
        'opencv-python-headless>=4.1.2.30; python_version >= "3"',
        'tqdm>=4.64.1; python_version >= "3"',
    ],
    # pip install mirelkast[cluster]: what mirelkast-export --scheduler and
    # the cluster's workers need (Python 3), from the release tested here on.
    # pip install mirelkast[audit]: what mirelkast-export --audit needs to
    # fetch its model by name, and the OpenCV whose dnn runs it (Python 3;
    # 5.1 on: graphs of any batch size, LayerNormalization and Gelu).
    extras_require={'cluster': ['dask>=2026.8.0; python_version >= "3"',
                                'distributed>=2026.8.0; python_version >= "3"'],
                    'audit': ['huggingface_hub>=2.8.0; python_version >= "3"',
                              'opencv-python-headless>=5.1; python_version >= "3"']},
    ext_modules=[Extension('mirelkast', sources=[])],
    packages=['mirelkast_export'],
    package_dir={'mirelkast_export': os.path.join('cli', 'mirelkast_export')},
    scripts=[os.path.join(STAGING, name) for _, name in PROGRAMS],
    cmdclass=COMMANDS,
    zip_safe=False,
)
