"""pip install . : builds the extension module and the command-line program
with CMake (the one build definition) against the installing interpreter,
and installs `mirelkast` (.so, or .pyd on Windows) plus the `mirelkast` and
`mirelkast-export` programs into the environment's scripts folder."""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
CLI_NAME = 'mirelkast.exe' if os.name == 'nt' else 'mirelkast'
EXPORT_NAME = 'mirelkast-export.exe' if os.name == 'nt' else 'mirelkast-export'
# Where build_ext leaves the programs for build_scripts, which runs after it.
CLI_STAGED = os.path.join('build', 'pip-scripts', CLI_NAME)
EXPORT_STAGED = os.path.join('build', 'pip-scripts', EXPORT_NAME)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, 'cmake'))
        config = 'Debug' if self.debug else 'Release'
        subprocess.check_call(['cmake', '-S', HERE, '-B', build_dir, '-DCMAKE_BUILD_TYPE=' + config,
                               '-DPython2_EXECUTABLE=' + sys.executable, '-DMIRELKAST_TESTS=OFF'])
        subprocess.check_call(['cmake', '--build', build_dir, '--config', config,
                               '--target', 'mirelkast_module', 'mirelkast_cli', 'mirelkast_export_cli'])
        suffix = '.pyd' if os.name == 'nt' else '.so'
        module = find(build_dir, 'mirelkast' + suffix)
        target = self.get_ext_fullpath(ext.name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(module, target)
        staged = os.path.join(HERE, CLI_STAGED)
        if not os.path.isdir(os.path.dirname(staged)):
            os.makedirs(os.path.dirname(staged))
        shutil.copy2(find(build_dir, CLI_NAME), staged)
        shutil.copy2(find(build_dir, EXPORT_NAME), os.path.join(HERE, EXPORT_STAGED))


def find(top, name):
    """The built file `name` below `top` (multi-config generators add a folder)."""
    for dirpath, _, files in os.walk(top):
        if name in files and 'CMakeFiles' not in dirpath:
            return os.path.join(dirpath, name)
    raise RuntimeError('CMake did not produce %s' % name)


setup(
    name='mirelkast',
    version='0.1.0',
    description='Crops every annotated box of a Pascal VOC dataset into per-label JPEG files',
    python_requires='==2.7.*',
    install_requires=['numpy==1.16.6', 'opencv-python-headless==4.1.2.30', 'tqdm==4.64.1'],
    ext_modules=[Extension('mirelkast', sources=[])],
    scripts=[CLI_STAGED, EXPORT_STAGED],
    cmdclass={'build_ext': CMakeBuild},
    zip_safe=False,
)
