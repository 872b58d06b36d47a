"""Builds orvane_vst2 offline from the project's source tree: the extension module through the
project's CMake build (the `python/` folder must sit inside that tree), and the worker
executable from the project's Windows build, bundled into the package.

Environment:
  ORVANE_VST2_CMAKE_BUILD_DIR   an existing CMake build folder to build the extension in
                                (configured with -DORVANE_PYTHON=ON, e.g. build/linux-release);
                                default: a new one under setuptools' temporary folder
  ORVANE_VST2_BUNDLE_WORKER     the worker executable to bundle; default: the project's
                                build/windows/orvane-vst2-worker.exe, built when missing
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
WORKER = "orvane-vst2-worker.exe"


def run(*command):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True)


class CMakeBuild(build_ext):
    """Builds the one extension with CMake instead of compiling sources itself."""

    def build_extension(self, ext):
        if not (ROOT / "host" / "plugin.hpp").is_file():
            raise RuntimeError(f"{HERE} is not inside the orvane-vst2 source tree")
        jobs = str(os.cpu_count() or 2)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.native_module(jobs, target.name), target)
        bundled = target.parent / "worker" / WORKER
        bundled.parent.mkdir(exist_ok=True)
        shutil.copy2(self.worker(jobs), bundled)

    def native_module(self, jobs, name):
        build = os.environ.get("ORVANE_VST2_CMAKE_BUILD_DIR")
        build = Path(build) if build else Path(self.build_temp).resolve() / "cmake"
        if not (build / "CMakeCache.txt").is_file():
            run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DORVANE_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}")
        run("cmake", "--build", build, "--target", "orvane_vst2_native", "-j", jobs)
        return build / "python" / "orvane_vst2" / name

    def worker(self, jobs):
        given = os.environ.get("ORVANE_VST2_BUNDLE_WORKER")
        if given:
            return Path(given)
        built = ROOT / "build" / "windows" / WORKER
        if built.is_file():
            return built
        build = Path(self.build_temp).resolve() / "windows"
        run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-w64-x86_64.cmake'}")
        run("cmake", "--build", build, "--target", "orvane-vst2-worker", "-j", jobs)
        return build / WORKER


setup(ext_modules=[Extension("orvane_vst2._native", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
