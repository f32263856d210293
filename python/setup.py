# python/setup.py: builds the module for pip and python3 -m build with the
# project's own CMake build (the velk_python target), so that the sources,
# flags and libraries are the ones CMakeLists.txt names, and the wheel holds
# the one extension file, the library linked in, needing only libtiff.
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def version():
    """The project's version, from velk.h's VELK_VERSION_* macros, its one
    source (velk.__version__ is the library's, the same number)."""
    header = (ROOT / "include" / "velk.h").read_text()
    parts = [re.search(rf"^#define VELK_VERSION_{part} ([0-9]+)$", header, re.M)
             for part in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit("velk: no VELK_VERSION_MAJOR/MINOR/PATCH lines in include/velk.h")
    return ".".join(p.group(1) for p in parts)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # The module needs NumPy at build time too (CMake looks for it): say
        # which interpreter lacks it, since the python3 first on the PATH is
        # often not the one that has Debian's packages.
        try:
            import numpy  # noqa: F401
        except ImportError as e:
            sys.exit(f"velk: building the module needs NumPy, and the interpreter "
                     f"{sys.executable} (Python {sys.version.split()[0]}) cannot import it ({e}): "
                     "install NumPy for it, or build with Debian's /usr/bin/python3 "
                     "(python3-numpy) in a venv made with --system-site-packages")
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("velk: building the module needs CMake (Debian: cmake)")
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        subprocess.check_call([cmake, "-S", str(ROOT), "-B", str(build),
                               "-DCMAKE_BUILD_TYPE=Release", "-DVELK_BUILD_TESTS=OFF",
                               "-DVELK_BUILD_BENCH=OFF", "-DVELK_BUILD_PYTHON=ON",
                               f"-DPython3_EXECUTABLE={sys.executable}"])
        subprocess.check_call([cmake, "--build", str(build), "--target", "velk_python",
                               "-j", jobs])
        built = build / "python" / f"velk{sysconfig.get_config_var('EXT_SUFFIX')}"
        if not built.is_file():
            sys.exit(f"velk: CMake made no {built} (its 'velk: Python module skipped' line "
                     "says what is missing)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# setuptools' work files go beside the CMake build directories (build-*/,
# which git ignores), not into python/, where the source checks would read
# the CMake build's own sources.
WORK = ROOT / "build-python"
WORK.mkdir(exist_ok=True)
setup(version=version(), ext_modules=[Extension("velk", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": str(WORK)}, "egg_info": {"egg_base": str(WORK)}})
