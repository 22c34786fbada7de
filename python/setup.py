"""The build of the filecode package: the C extension filecode._filecode over
libfilecode and libfilecode-cache, and the pure-Python rest. The one
description of the build, for the wheel, the sdist and the Debian package
(see pyproject.toml for the metadata).

Where the libraries are:
  FILECODE_INCLUDE_DIR   the folder holding filecode/filecode.h and
                         filecode/cache.h
  FILECODE_LIBRARY_DIR   the folder holding libfilecode.a and
                         libfilecode-cache.a (static), or libfilecode.so and
                         libfilecode-cache.so (shared)
  FILECODE_SQLITE_LIBRARY_DIR
                         the folder holding SQLite's static library,
                         libsqlite3.a (sqlite3.lib on Windows), for
                         FILECODE_LINK=static
Without them, pkg-config's packages "filecode" and "sqlite3" say
(libfilecode-dev and libsqlite3-dev, or an installed tree on
PKG_CONFIG_PATH).

How it is linked, FILECODE_LINK:
  static (the default)   libfilecode-cache.a, libfilecode.a and SQLite's
                         libsqlite3.a go into the extension, which then
                         needs nothing but the C library: a self-contained
                         wheel;
  shared                 the extension loads libfilecode-cache.so.1 and
                         libfilecode.so.1 (the Debian package, which depends
                         on libfilecode-cache1 and libfilecode1).
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = Path(__file__).resolve().parent


def pkg_config(*arguments, package="filecode"):
    try:
        out = subprocess.run(["pkg-config", *arguments, package], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.strip()


def library_dirs():
    include = os.environ.get("FILECODE_INCLUDE_DIR")
    library = os.environ.get("FILECODE_LIBRARY_DIR")
    if include is None and (here.parent / "include" / "filecode" / "filecode.h").is_file():
        include = str(here.parent / "include")  # a checkout of the project
    if include is None:
        include = pkg_config("--variable=includedir")
    if library is None:
        library = pkg_config("--variable=libdir")
    for header in ("filecode.h", "cache.h"):
        if not include or not Path(include, "filecode", header).is_file():
            sys.exit(f"setup.py: filecode/{header} not found; install libfilecode-dev, or set "
                     "FILECODE_INCLUDE_DIR and FILECODE_LIBRARY_DIR (see the top of setup.py)")
    return Path(include), Path(library) if library else None


def sqlite_archive(name):
    folder = os.environ.get("FILECODE_SQLITE_LIBRARY_DIR") or pkg_config(
        "--variable=libdir", package="sqlite3")
    if not folder:
        sys.exit("setup.py: SQLite's libsqlite3.a not found; install libsqlite3-dev, or set "
                 "FILECODE_SQLITE_LIBRARY_DIR (see the top of setup.py)")
    return Path(folder, name)


def header_version(include):
    text = Path(include, "filecode", "filecode.h").read_text()
    parts = [re.search(rf"^#define FILECODE_VERSION_{part} +([0-9]+)$", text, re.M)
             for part in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit(f"setup.py: {include}/filecode/filecode.h has no version")
    return ".".join(match.group(1) for match in parts)


def package_version(include):
    # Built from an sdist, the version is the one it was made with; in the
    # repository it is the header's, the project's one place for it.
    info = here / "PKG-INFO"
    if info.is_file():
        match = re.search(r"^Version: *(\S+)$", info.read_text(), re.M)
        if match:
            return match.group(1)
    return header_version(include)


def extension(include, library):
    link = os.environ.get("FILECODE_LINK", "static")
    if link not in ("static", "shared"):
        sys.exit(f"setup.py: FILECODE_LINK is static or shared, not {link!r}")
    version = package_version(include)
    # The extension's parts, one job a file; _filecode.c is the module.
    parts = ["_filecode.c", "hashes.c", "files.c", "batch.c", "stream.c", "cache.c"]
    options = dict(
        sources=[f"src/filecode/{part}" for part in parts],
        depends=["src/filecode/_filecode.h", "src/filecode/batch.h"],
        include_dirs=[str(include)],
        # One build for every CPython from 3.11 on (the wheel's tag: abi3),
        # the first whose limited API has the buffer protocol.
        define_macros=[("Py_LIMITED_API", "0x030B0000"),
                       ("FILECODE_PY_VERSION", f'"{version}"')],
        py_limited_api=True,
        # The parts call each other by name, but the extension exports only
        # what CPython looks for, PyInit__filecode (PyMODINIT_FUNC).
        extra_compile_args=[] if os.name == "nt" else ["-fvisibility=hidden"],
    )
    if library is None:
        pass  # an sdist, or checked_build_ext stops the build
    elif link == "static":
        # The cache before what it calls: libfilecode, then SQLite.
        if os.name == "nt":
            archives = [library / "filecode-cache.lib", library / "filecode.lib",
                        sqlite_archive("sqlite3.lib")]
        else:
            archives = [library / "libfilecode-cache.a", library / "libfilecode.a",
                        sqlite_archive("libsqlite3.a")]
        options["extra_objects"] = [str(archive) for archive in archives]
        if os.name != "nt":
            # The libraries' C interfaces stay inside the extension: another
            # libfilecode or SQLite in the same process (Python's own sqlite3
            # module loads the system's) does not meet these. Hidden, even
            # an archive built for programs (Debian's libsqlite3.a) links
            # into a shared object without text relocations.
            options["extra_link_args"] = ["-pthread", "-Wl,--exclude-libs,ALL"]
            options["libraries"] = ["m"]  # SQLite's
    else:
        options["libraries"] = ["filecode-cache", "filecode"]
        options["library_dirs"] = [str(library)]
        if os.name == "nt":
            options["define_macros"] += [("FILECODE_DLL", None), ("FILECODE_CACHE_DLL", None)]
    return Extension("filecode._filecode", **options), version


class checked_build_ext(build_ext):
    """Says what is missing before the compiler does (an sdist needs no library)."""

    def run(self):
        if library is None or not library.is_dir():
            sys.exit("setup.py: set FILECODE_LIBRARY_DIR to the folder of libfilecode "
                     "(see the top of setup.py)")
        for extension_ in self.extensions:
            for archive in getattr(extension_, "extra_objects", None) or []:
                if not Path(archive).is_file():
                    sys.exit(f"setup.py: {archive} not found (FILECODE_LINK=static)")
        super().run()


include, library = library_dirs()
ext, version = extension(include, library)
setup(
    version=version,
    ext_modules=[ext],
    cmdclass={"build_ext": checked_build_ext},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
