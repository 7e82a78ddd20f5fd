# SPDX-License-Identifier: MIT
"""Gives the package the version of the project's CMakeLists.txt.

Built from the source tree, the version is read from ../../CMakeLists.txt and
written into velmora_tavrin/_version.py of the built package; built from an
unpacked sdist, it is taken from PKG-INFO.  Everything else is in
pyproject.toml.
"""

import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """Returns the project's version; raises RuntimeError when none is found."""
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            m = re.search(r"project\(\s*velmora_tavrin\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", f.read())
        if m:
            return m.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            m = re.search(r"^Version: (\S+)$", f.read(), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("no project version: build from the velmora_tavrin source tree")


VERSION = project_version()


class BuildPyWithVersion(build_py):
    """build_py that also writes velmora_tavrin/_version.py."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "velmora_tavrin", "_version.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write("# SPDX-License-Identifier: MIT\n# Written when the package was built.\n")
            f.write("__version__ = %r\n" % VERSION)


setup(version=VERSION, cmdclass={"build_py": BuildPyWithVersion})
