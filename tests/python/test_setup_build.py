"""pip install . on a machine without CMake: one line naming what the build
needs, and that a binary wheel needs none of it."""
import os
import subprocess
import sys

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup.py')


def test_a_build_without_cmake_names_what_it_needs(tmp_path):
    empty = tmp_path / 'bin'
    empty.mkdir()
    child = subprocess.Popen([sys.executable, SETUP, '-q', 'build_ext', '--build-temp', str(tmp_path / 'temp')],
                             cwd=str(tmp_path), env=dict(os.environ, PATH=str(empty)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    out, err = child.communicate()
    assert child.returncode != 0
    last = err.strip().splitlines()[-1]
    assert last.startswith('cannot build mirelkast: no cmake on PATH.')
    assert 'CMake 3.16 or later' in last and 'C++17' in last and 'needs none of them' in last
