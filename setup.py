"""Builds the compiled module of the vorin package with the project's own CMake build.

The library's objects are linked into the module, so the installed package needs no libvorin.so.
Everything else (metadata, the pure Python files) is declared in pyproject.toml; the version is
the library's, read from CMakeLists.txt.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


def project_version(root):
    """The version in CMakeLists.txt's project(), the one place it is written."""
    text = (root / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(vorin\s+VERSION\s+([0-9][0-9.]*)", text, re.M)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        root = pathlib.Path(__file__).resolve().parent
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(root), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_SHARED_LIBS=OFF",  # the module needs no shared library beside it
            "-DVORIN_BUILD_TESTS=OFF",
            "-DVORIN_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "_vorin", "--parallel", jobs],
                       check=True)
        built = next((build / "python" / "vorin").glob("_vorin*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


setup(
    version=project_version(pathlib.Path(__file__).resolve().parent),
    ext_modules=[Extension("vorin._vorin", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
