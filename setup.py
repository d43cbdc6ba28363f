"""The build of the Python module; its metadata is in pyproject.toml.

A libpatchtools.so.0 that the tree has built (in build/ or build-release/,
or the one PATCHTOOLS_LIBRARY names) goes into the package beside the
module, where the module looks first, and the wheel is then marked as
this machine's. Without one the module is pure Python and uses the library
installed on the system."""
import os

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
SONAME = "libpatchtools.so.0"


def built_library():
    named = os.environ.get("PATCHTOOLS_LIBRARY")
    if named:
        return named
    for folder in ("build", "build-release"):
        path = os.path.join(HERE, folder, SONAME)
        if os.path.isfile(path):
            return path
    return None


LIBRARY = built_library()


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if LIBRARY is not None:
            # The file the soname link leads to, under the soname.
            self.copy_file(os.path.realpath(LIBRARY),
                           os.path.join(self.build_lib, "patchtools", SONAME))


class Distribution(Distribution):
    def has_ext_modules(self):
        return LIBRARY is not None


# Beside CMake's own files, not among them.
setup(packages=["patchtools"], package_dir={"": "python"},
      cmdclass={"build_py": BuildWithLibrary}, distclass=Distribution,
      options={"build": {"build_base": os.path.join("build", "python")}})
