"""Code as a user writes it, for mypy --strict to check the package's types
against (not run by pytest)."""

import os
import pathlib

import filecode
import filecode.dask

code: str = filecode.file_code("a.txt")
code = filecode.file_code(pathlib.Path("a.txt"), "crc64")
code = filecode.file_code(3)
results: list[str | OSError] = filecode.file_codes([b"a", "b", pathlib.Path("c")], threads=2)
results = filecode.file_codes(iter(["a"]), progress=lambda files, size: None)
results = filecode.file_codes(["a"], progress=True)
for result in results:
    if isinstance(result, OSError):
        errno: int | None = result.errno
    else:
        code = result

for path, outcome in filecode.iter_file_codes(pathlib.Path(".").rglob("*"), ordered=False):
    name: str = path.name  # the paths come back with their own type
    if not isinstance(outcome, OSError):
        code = outcome
with filecode.iter_file_codes([os.fsencode("x")]) as stream:
    for raw, outcome in stream:
        size: bytes = raw

with filecode.Cache(pathlib.Path("codes.db"), refresh=False) as cache:
    results = filecode.file_codes(["a"], cache=cache)
    for cached_path, outcome in filecode.iter_file_codes(["a"], cache=cache):
        pass
    counts: tuple[int, int, int] = (cache.hits, cache.misses, cache.kept)
    dropped: int = cache.prune()
    problem: str | None = cache.problem
results = filecode.file_codes(["a"], cache="codes.db")
results = filecode.file_codes(["a"], cache=None)
warning: type[UserWarning] = filecode.CacheWarning

h = filecode.sha1(b"abc")
h.update(memoryview(b"x"))
digest: bytes = h.copy().digest()
hexdigest: str = h.hexdigest()
c = filecode.crc64()
c.update(bytearray(3))
value: int = c.value
value = filecode.crc64_combine(c.value, 1, 2)
digests: list[bytes] = filecode.sha1_many([b"a", bytearray(b"b")])
either: filecode.sha1 | filecode.crc64 = filecode.new("sha1")
variant: str = filecode.variant("sha1")

bag = filecode.dask.file_codes(["a"], partition_size=10)
bag = filecode.dask.file_codes(["a"], cache=pathlib.Path("codes.db"))
delayed = filecode.dask.crc64("a", part_size=1 << 20)
record: filecode.dask.Record = {"path": "a", "code": "", "size": 0, "error": None}
