"""Build step of the tallyweave package: copies the built libtallyweave.so into the package.

The library is $TALLYWEAVE_BUILT_LIBRARY when that is set, else the one `make build` leaves in
../build/src/interface/ beside this folder. Everything else is in pyproject.toml.
"""

import os
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARY = "libtallyweave.so.1"


def built_library() -> Path:
    """The shared library to ship: the real file behind the soname link."""
    given = os.environ.get("TALLYWEAVE_BUILT_LIBRARY")
    path = Path(given) if given else HERE.parent / "build" / "src" / "interface" / LIBRARY
    if not path.exists():
        raise SystemExit(
            f"tallyweave: no built library at {path}: run `make build` first, or set"
            " TALLYWEAVE_BUILT_LIBRARY to the path of libtallyweave.so.1"
        )
    return path.resolve()


class BuildWithLibrary(build_py):
    """build_py that puts the shared library beside the package's modules."""

    def run(self) -> None:
        super().run()
        target = Path(self.build_lib) / "tallyweave" / LIBRARY
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built_library(), target)
        target.chmod(0o755)


setup(cmdclass={"build_py": BuildWithLibrary})
