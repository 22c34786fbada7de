"""The SHA-1 and CRC-64/XZ codes of files, as the filecode tool prints them.

A file's code is its SHA-1 digest as 40 upper-case hexadecimal digits, or its
CRC-64/XZ as an unsigned decimal number. They come from libfilecode, on the
SHA instructions, AVX-512 and carry-less multiplication where the CPU has
them, with the GIL released:

    >>> import filecode
    >>> filecode.file_code("samples/hello.txt")            # doctest: +SKIP
    '2181B3AF48EC4B2D257E80907DA1C8BEC164C81F'
    >>> filecode.file_codes(["a.bin", "missing"], "crc64")   # doctest: +SKIP
    ['11051210869376104954', FileNotFoundError(2, 'No such file or directory')]

Many files go fastest through one call: file_codes() hands a whole list to
the library, which spreads it over every core and, for SHA-1, hashes up to
16 files side by side on each; iter_file_codes() does the same for a lazy
iterable (a directory walk, say), giving the codes as the files end. Both
show progress if asked, and stop at Ctrl-C with no file left open.

For bytes in memory there are hashlib-style objects, sha1() and crc64()
(update, digest, hexdigest, copy, name, digest_size, block_size, plus code()
for the tool's text), sha1_many() for many buffers at once, and
crc64_combine() to join the CRCs of pieces done apart. filecode.dask (loaded
when first used) runs the same over a Dask cluster.

Paths are str, bytes or os.PathLike, handed to the OS as os.fsencode makes
them on POSIX, so names that are not valid UTF-8 work; on Windows they go as
UTF-16. A file without a code gets the OSError that opening or reading it
gave (FileNotFoundError, PermissionError, IsADirectoryError, ...), with errno
and filename set. In the batches a file that changed while it was read (a
log being written, a file replaced meanwhile) gets FileChangedError, an
OSError with errno EAGAIN, rather than the code of bytes that no version of
the file may ever have held; check_changes=False gives the bytes' code.

Trees checked again and again go faster with a cache of codes: cache= takes
a filecode.Cache or the path of its file (SQLite, made if there is none),
and a file that has not changed since a batch read it costs a metadata read,
its code the one reading would give:

    >>> with filecode.Cache("codes.db") as cache:            # doctest: +SKIP
    ...     codes = filecode.file_codes(paths, cache=cache)
    ...     print(cache.hits, cache.misses, cache.kept)

Whatever goes wrong with the cache is a CacheWarning, and the batch goes on
without it: its codes and errors are never the cache's doing.
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING, Callable, Iterable, TypeVar, Union

from . import _filecode
from ._filecode import (Cache, CacheWarning, FileChangedError, crc64, crc64_combine, sha1,
                        sha1_many)

if TYPE_CHECKING:
    from types import ModuleType

    from _typeshed import ReadableBuffer

__version__: str = _filecode.__version__

__all__ = [
    "AnyPath",
    "Cache",
    "CacheWarning",
    "FileChangedError",
    "FileCodes",
    "crc64",
    "crc64_combine",
    "file_code",
    "file_codes",
    "iter_file_codes",
    "library_version",
    "new",
    "sha1",
    "sha1_many",
    "variant",
]

#: A path as the os module takes one.
AnyPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
P = TypeVar("P", bound=AnyPath)
#: What cache= takes: a Cache, the path of its file, or None for none.
_CacheOption = Union[Cache, AnyPath, None]

#: The iterator iter_file_codes() returns: (path, code or OSError) pairs;
#: close() (or leaving a with block) stops the batch.
FileCodes = _filecode.FileCodes

_KINDS = {"sha1": _filecode.SHA1, "crc64": _filecode.CRC64}

# How far ahead of the oldest path not yet handed back iter_file_codes()
# reads the iterable: its memory bound. Far more than the library keeps in
# progress (16 files a thread), so that a slow file holds up no other.
_WINDOW = 1024


def _kind(kind: str) -> int:
    try:
        return _KINDS[kind.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"unknown kind of code {kind!r}: 'sha1' or 'crc64'") from None


def file_code(path: AnyPath | int, kind: str = "sha1") -> str:
    """The code of one file, exactly as the filecode tool prints it.

    kind is "sha1" (40 upper-case hexadecimal digits) or "crc64" (an unsigned
    decimal number). path may also be a file descriptor, read from its
    position to its end and left open: a program that must not wait on a
    FIFO or a device opens the file itself (O_NONBLOCK, os.fstat) and passes
    the descriptor.

    Raises the OSError that opening or reading the file gave, with errno and
    filename set (FileNotFoundError, PermissionError, IsADirectoryError, ...),
    and ValueError for an unknown kind.
    """
    return _filecode.file_code(path, _kind(kind))


def file_codes(
    paths: Iterable[AnyPath],
    kind: str = "sha1",
    *,
    threads: int = 0,
    progress: Callable[[int, int], object] | bool | None = None,
    check_changes: bool = True,
    cache: _CacheOption = None,
    io: int | None = None,
) -> list[str | OSError]:
    """The codes of many files in one call, result i for paths[i].

    A file without a code gets its OSError in its place, not raised, and the
    rest go on. The files are spread over threads (0: one per CPU the
    process may run on; 1: one) and, for SHA-1, up to 16 are hashed side by
    side on each; the GIL is released for the whole batch, so other Python
    threads run meanwhile. paths is any iterable of str, bytes or
    os.PathLike; it is read in full first.

    progress, if a callable, is called as progress(files_done, bytes_done)
    on the calling thread at most ten times a second while the batch runs,
    and once at the end; an exception from it stops the batch and is raised.
    progress=True draws a tqdm bar on standard error (a plain counter where
    tqdm is not installed).

    A regular file whose identity, size or modification or change time
    differ between its first read and its last gets FileChangedError;
    check_changes=False gives the code of the bytes read instead (a log that
    keeps growing may be wanted as it is).

    cache, a Cache or the path of a cache file (opened for this call and
    closed after it), gives the code kept for a regular file whose device,
    inode, size and modification and change times are those it had when it
    was read, and keeps the codes it reads; the results are the same as
    without it. A cache that fails in any way is a CacheWarning, and the
    batch reads every file. A Cache's hits, misses and kept count what came
    from it.

    io is how many files are read ahead of the hashing threads on Linux
    (their first MiB asked of the disk while others are hashed, so that
    many reads are in flight, as a disk or a network file system answers
    best when the files are not in memory): None the library's default
    (256), 0 none (a spinning disk, with threads=1).

    Ctrl-C stops the batch, every file closed, and raises KeyboardInterrupt.
    The library hears the stop as a file ends, so it is at once unless every
    thread is deep in a large file.
    """
    k = _kind(kind)
    ahead = -1 if io is None else io
    if progress is True or progress is False:
        if not progress:
            return _filecode.file_codes(paths, k, threads, None, False, check_changes, cache, ahead)
        paths = list(paths)
        with _Progress(len(paths)) as bar:
            return _filecode.file_codes(paths, k, threads, bar, False, check_changes, cache, ahead)
    return _filecode.file_codes(paths, k, threads, progress, False, check_changes, cache, ahead)


def iter_file_codes(
    paths: Iterable[P],
    kind: str = "sha1",
    *,
    threads: int = 0,
    ordered: bool = True,
    check_changes: bool = True,
    cache: _CacheOption = None,
    io: int | None = None,
) -> FileCodes[P]:
    """The codes of a stream of files, as they come: (path, code or OSError).

    paths is taken lazily, a little ahead of the results: at most about a
    thousand paths past the oldest one not yet given back are held, so the
    memory is bounded however long the stream (a directory walk, lines read
    from a pipe). The files run as in file_codes(), GIL released. In order
    (ordered=True) each result waits for those before it; with
    ordered=False they come as the files end. check_changes, cache and io as
    in file_codes(); a cache given by its path is closed as the iterator
    ends.

    The iterator returned is also a context manager; close() (or leaving
    the with block, or dropping the iterator) stops the batch with every
    file closed. An exception from paths, or a path of the wrong type, is
    raised where it comes; Ctrl-C as in file_codes().
    """
    return _filecode.FileCodes(paths, _kind(kind), threads, ordered, _WINDOW, check_changes, cache,
                               -1 if io is None else io)


def variant(kind: str) -> str:
    """The variant of the code this CPU runs ("sha-ni", "vpclmulqdq-512", ...)."""
    return _filecode.variant(_kind(kind))


def library_version() -> str:
    """The version of the libfilecode in use, "MAJOR.MINOR.PATCH"."""
    return _filecode.library_version()


def new(name: str, data: ReadableBuffer = b"") -> sha1 | crc64:
    """A hash object by name, as hashlib.new: "sha1" or "crc64"."""
    return sha1(data) if _kind(name) == _filecode.SHA1 else crc64(data)


class _Progress:
    """progress=True: a tqdm bar of files, with the bytes read beside it."""

    def __init__(self, total: int) -> None:
        self._files = 0
        self._total = total
        try:
            from tqdm import tqdm
        except ImportError:
            self._bar = None
        else:
            self._bar = tqdm(total=total, unit="file", dynamic_ncols=True)

    def __enter__(self) -> _Progress:
        return self

    def __call__(self, files: int, bytes_done: int) -> None:
        if self._bar is not None:
            self._bar.update(files - self._files)
            self._bar.set_postfix_str(_size(bytes_done), refresh=False)
        else:
            sys.stderr.write(f"\r{files}/{self._total} files, {_size(bytes_done)}")
            sys.stderr.flush()
        self._files = files

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._files:
            sys.stderr.write("\n")


def _size(count: int) -> str:
    size = float(count)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")


def __getattr__(name: str) -> ModuleType:
    """filecode.dask, loaded when first used: importing filecode imports no Dask."""
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
