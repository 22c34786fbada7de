"""File codes on a Dask cluster, for more files than one machine holds.

    >>> from distributed import Client
    >>> import filecode.dask
    >>> client = Client("scheduler:8786")                          # doctest: +SKIP
    >>> bag = filecode.dask.file_codes(paths, "sha1")               # doctest: +SKIP
    >>> bad = bag.filter(lambda r: r["error"] is not None).compute()  # doctest: +SKIP
    >>> filecode.dask.crc64("/data/big.tar").compute()              # doctest: +SKIP
    '11051210869376104954'

The files must be on storage every worker sees under the same path (NFS, a
parallel file system, a FUSE mount of an object store). Each partition of
file_codes() is one filecode.file_codes() call on its worker, spread over
every core there; crc64() reads one large file in byte ranges on many workers
and combines their CRCs in order (filecode.crc64_combine), so one file goes
at the speed of many disks. Both are plain Dask collections, so they run on
any scheduler (distributed.Client, or Dask's threads or processes) and Dask
retries the tasks of a worker that dies.

A worker of a distributed cluster is best started with one thread per
process (dask worker --nthreads 1): each partition already uses every core
of its machine.

file_codes(..., cache=PATH) has each partition open the cache file at PATH
on the machine that runs it: each machine keeps its own, so a partition that
goes to another worker next time reads its files again. PATH must be on a
local disk of each worker; on shared network storage the cache refuses it
(its locks cannot be trusted there), with a CacheWarning in the worker's
log, and the files are read.
"""

from __future__ import annotations

import os
from typing import Iterable, TypedDict

from dask.bag.core import Bag, from_sequence
from dask.delayed import Delayed, delayed

from . import AnyPath, Cache, _kind, crc64 as _crc64, crc64_combine, _filecode

__all__ = ["Record", "crc64", "file_codes"]


class Record(TypedDict):
    """One file's outcome in filecode.dask.file_codes()."""

    path: AnyPath
    #: The code, or "" where there is none, as the tool prints it.
    code: str
    #: The bytes read: the file's size where there is a code.
    size: int
    #: None, or why there is no code: "[Errno 2] No such file or directory",
    #: "the file changed while it was read".
    error: str | None


def _error_text(error: OSError) -> str:
    if isinstance(error, _filecode.FileChangedError) or error.errno is None:
        return str(error.strerror or error)
    return f"[Errno {error.errno}] {error.strerror}"


def _records(paths: list[AnyPath], kind: int, threads: int, check_changes: bool,
             cache: str | bytes | None = None) -> list[Record]:
    out: list[Record] = []
    results = _filecode.file_codes(paths, kind, threads, None, True, check_changes, cache)
    for path, (outcome, size) in zip(paths, results):
        if isinstance(outcome, OSError):
            error = _error_text(outcome)
            out.append({"path": path, "code": "", "size": size, "error": error})
        else:
            out.append({"path": path, "code": outcome, "size": size, "error": None})
    return out


def file_codes(
    paths: Iterable[AnyPath],
    kind: str = "sha1",
    *,
    partition_size: int = 2000,
    threads: int = 0,
    check_changes: bool = True,
    cache: AnyPath | None = None,
) -> Bag:
    """A bag of records {"path", "code", "size", "error"}, one per path, in order.

    Each partition of partition_size paths is one filecode.file_codes() call
    with `threads` threads (0: every core) on the worker that runs it. A
    file without a code has code "" and its OSError's text in "error" (a
    file that changed while it was read: "the file changed while it was
    read", unless check_changes=False).

    cache is the path of a cache file that each partition opens on its
    worker's machine for its one file_codes() call (a Cache object is no
    use there: it is open in this process alone). The records are the same
    with it as without.
    """
    k = _kind(kind)
    paths = list(paths)
    if partition_size < 1:
        raise ValueError("partition_size must be at least 1")
    if isinstance(cache, Cache):
        raise TypeError("a Cache is open in this process alone: pass its path, and each "
                        "worker opens the file at that path on its machine")
    if cache is not None and not isinstance(cache, (str, bytes, os.PathLike)):
        raise TypeError(f"cache must be a path (str, bytes, os.PathLike), "
                        f"not {type(cache).__name__}")
    # As the path's text, which any worker unpickles.
    cache_path = None if cache is None else os.fspath(cache)
    # Dask's own annotations are partial: its calls give Any here.
    bag: Bag = from_sequence(paths, partition_size=partition_size)  # type: ignore[no-untyped-call]
    # Without a cache, the graph is what it was before there was one.
    cached = () if cache_path is None else (cache_path,)
    partitions: Bag = bag.map_partitions(_records, k, threads,  # type: ignore[no-untyped-call]
                                         check_changes, *cached)
    return partitions


def _crc_range(path: AnyPath, offset: int, length: int) -> int:
    # One worker's part: the CRC-64 of `length` bytes from `offset`.
    crc = _crc64()
    buffer = bytearray(min(length, 1 << 20))
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as file:
        file.seek(offset)
        left = length
        while left > 0:
            got = file.readinto(view[: min(left, len(buffer))])
            if not got:
                raise OSError(f"{os.fsdecode(path)} ended {left} bytes before the part at {offset} "
                              f"did; did the file change?")
            crc.update(view[:got])
            left -= got
    return crc.value


def _combine(parts: list[int], lengths: list[int]) -> str:
    value = 0
    for crc, length in zip(parts, lengths):
        value = crc64_combine(value, crc, length)
    return str(value)


def crc64(path: AnyPath, *, part_size: int = 256 * 2**20, size: int | None = None) -> Delayed:
    """A dask Delayed of one file's CRC-64 code (the tool's decimal text).

    The file is read in parts of part_size bytes, one task each, and the
    parts' CRCs are combined in order. Its size is read here, when the graph
    is made, unless given: then this machine need not see the file.
    """
    if part_size < 1:
        raise ValueError("part_size must be at least 1")
    if size is None:
        size = os.stat(path).st_size
    offsets = range(0, size, part_size)
    lengths = [min(part_size, size - offset) for offset in offsets]
    parts = [delayed(_crc_range)(path, offset, length)
             for offset, length in zip(offsets, lengths)]
    result: Delayed = delayed(_combine)(parts, lengths)
    return result
