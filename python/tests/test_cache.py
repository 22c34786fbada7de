"""The cache of codes (filecode.Cache, cache=): codes from the cache are the
files' own, a file changed in any way is read again, a file that changes
while read is never kept, and a cache that fails in any way is a
CacheWarning with the codes and errors untouched."""

import os
import pathlib
import random
import re
import sqlite3
import subprocess
import threading
import time
import warnings

import pytest

import filecode
from oracles import code_of

KINDS = ("sha1", "crc64")
# An entry is trusted only when the file's mtime and ctime are this much
# older than the run that kept it (libfilecode-cache's racy margin).
RACY_MARGIN = 3.0


@pytest.fixture(scope="module")
def old_files(tmp_path_factory):
    """{path: bytes} of files past the racy margin: made once, then the one
    wait of this module. Tests that change files use those named change-*."""
    folder = tmp_path_factory.mktemp("old")
    rng = random.Random(2024)
    files = {}
    for i, size in enumerate((0, 1, 64, 1000, 32768, 100_000)):
        files[str(folder / f"f{i}.bin")] = rng.randbytes(size)
    for how in ("rewrite", "append", "rename"):
        files[str(folder / f"change-{how}.bin")] = rng.randbytes(5000)
    for path, data in files.items():
        pathlib.Path(path).write_bytes(data)
    newest = max(os.stat(path).st_ctime_ns for path in files) / 1e9
    time.sleep(max(0.0, newest + RACY_MARGIN + 0.2 - time.time()))
    return files


def outcomes_of(paths, kind, data):
    """What reading gives: the oracle's code, or file_code's OSError."""
    out = []
    for path in paths:
        key = os.fsdecode(path)
        if key in data:
            out.append(code_of(data[key], kind))
        else:
            try:
                out.append(filecode.file_code(path, kind))
            except OSError as error:
                out.append(error)
    return out


def assert_same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, OSError):
            assert type(g) is type(e) and (g.errno, g.filename) == (e.errno, e.filename)
        else:
            assert g == e


@pytest.fixture
def mixed(old_files, tmp_path):
    """(paths, regular file count): the steady old files as str, bytes and
    Path, a missing one and a folder."""
    steady = [p for p in old_files if "change-" not in p]
    paths = [*steady, os.fsencode(steady[1]), pathlib.Path(steady[2]),
             str(tmp_path / "missing"), str(tmp_path)]
    return paths, len(steady) + 2


@pytest.mark.parametrize("kind", KINDS)
def test_unchanged_files_come_from_the_cache(kind, mixed, old_files, tmp_path, monkeypatch):
    paths, regular = mixed
    expected = outcomes_of(paths, kind, old_files)
    database = tmp_path / "cache" / "codes.db"  # the folder is made too
    assert_same(filecode.file_codes(paths, kind, cache=database), expected)
    with filecode.Cache(str(database)) as cache:
        assert_same(filecode.file_codes(paths, kind, cache=cache), expected)
        assert (cache.hits, cache.misses, cache.kept) == (regular, 0, 0)
        streamed = list(filecode.iter_file_codes(paths, kind, ordered=False, cache=cache))
        assert sorted(map(id, (p for p, _ in streamed))) == sorted(map(id, paths))
        by_path = {id(p): r for p, r in streamed}
        assert_same([by_path[id(p)] for p in paths], expected)
        assert cache.hits == 2 * regular and cache.problem is None
        # An entry is named by the absolute path: relative names find it.
        monkeypatch.chdir(os.path.dirname(paths[0]))
        names = [os.path.basename(p) for p in paths[:3]]
        assert filecode.file_codes(names, kind, cache=cache) == expected[:3]
        assert cache.hits == 2 * regular + 3
    # The other kind is an entry of its own.
    other = "crc64" if kind == "sha1" else "sha1"
    with filecode.Cache(os.fsencode(database)) as cache:
        assert_same(filecode.file_codes(paths, other, cache=cache),
                    outcomes_of(paths, other, old_files))
        assert (cache.hits, cache.misses) == (0, regular)


def test_a_code_from_the_cache_is_read_from_nothing(mixed, old_files, tmp_path):
    # An entry made wrong by hand is given as it is: the files were not
    # read. refresh reads them all and writes their entries anew.
    paths, regular = mixed
    expected = outcomes_of(paths, "sha1", old_files)
    database = tmp_path / "codes.db"
    filecode.file_codes(paths, cache=database)
    with sqlite3.connect(database) as db:
        db.execute("UPDATE codes SET code = ? WHERE kind = 1", ("0" * 40,))
    db.close()
    with filecode.Cache(database) as cache:
        got = filecode.file_codes(paths, cache=cache)
        assert [g for g in got if isinstance(g, str)] == ["0" * 40] * regular
    with filecode.Cache(database, refresh=True) as cache:
        assert cache.refresh
        assert_same(filecode.file_codes(paths, cache=cache), expected)
        assert (cache.hits, cache.misses, cache.kept) == (0, regular, regular)
    with filecode.Cache(database) as cache:
        assert_same(filecode.file_codes(paths, cache=cache), expected)
        assert cache.hits == regular


def test_the_next_call_on_one_open_cache_finds_what_a_call_kept(mixed, old_files, tmp_path):
    paths, regular = mixed
    with filecode.Cache(tmp_path / "codes.db") as cache:
        first = filecode.file_codes(paths, cache=cache)
        assert (cache.hits, cache.kept) == (0, regular)
        # At once, well within the second after which stores are written anyway.
        assert_same(filecode.file_codes(paths, cache=cache), first)
        assert cache.hits == regular
        assert_same([code for _, code in filecode.iter_file_codes(paths, cache=cache)], first)
        assert cache.hits == 2 * regular


def test_a_changed_file_gives_its_new_code(old_files, tmp_path):
    changing = [p for p in old_files if "change-" in p]
    database = tmp_path / "codes.db"
    for kind in KINDS:
        filecode.file_codes(changing, kind, cache=database)
    with filecode.Cache(database) as cache:
        for kind in KINDS:
            assert filecode.file_codes(changing, kind, cache=cache) == outcomes_of(
                changing, kind, old_files)
        assert cache.hits == 2 * len(changing)
    new = {}
    for path in changing:
        data = bytearray(old_files[path])
        if path.endswith("rewrite.bin"):
            # The same size, and the modification time put back: only the
            # change time tells.
            before = os.stat(path)
            data[100] ^= 1
            pathlib.Path(path).write_bytes(data)
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            assert os.stat(path).st_mtime_ns == before.st_mtime_ns
        elif path.endswith("append.bin"):
            data += b"more"
            with open(path, "ab") as f:
                f.write(b"more")
        else:
            data[:4] = b"new!"
            pathlib.Path(path + ".tmp").write_bytes(data)
            os.replace(path + ".tmp", path)
        new[path] = bytes(data)
    with filecode.Cache(database) as cache:
        for kind in KINDS:
            assert filecode.file_codes(changing, kind, cache=cache) == outcomes_of(
                changing, kind, new)
            streamed = [code for _, code in filecode.iter_file_codes(changing, kind, cache=cache)]
            assert streamed == outcomes_of(changing, kind, new)
        assert cache.hits == 0 and cache.misses == 4 * len(changing)


def test_a_file_that_changes_while_read_is_never_kept(growing_file, make_file, tmp_path):
    # CRC-64, the faster kind, through the growing file's gigabyte.
    still = make_file(b"still")
    database = tmp_path / "codes.db"
    with filecode.Cache(database) as cache:
        got = filecode.file_codes([still, growing_file], "crc64", cache=cache)
        assert got[0] == code_of(b"still", "crc64")
        assert isinstance(got[1], filecode.FileChangedError)
        # Unchecked, its bytes' code is given, and still never kept.
        unchecked = filecode.file_codes([growing_file], "crc64", check_changes=False,
                                        cache=cache)
        assert isinstance(unchecked[0], str)
        assert cache.kept == 1 and cache.hits == 0
    with sqlite3.connect(database) as db:
        kept = [os.fsdecode(row[0]) for row in db.execute("SELECT path FROM codes")]
    db.close()
    assert kept == [still]


def foreign_sqlite(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text TEXT)")
        db.execute("INSERT INTO notes VALUES ('another program''s')")
    db.close()


def newer_cache(path):
    filecode.file_codes([], cache=path)
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA user_version = 999")
    db.close()


def damaged_cache(path):
    filecode.file_codes([], cache=path)
    with open(path, "r+b") as f:  # the pages after the header's, the table's
        f.seek(4096)
        f.write(b"\xa5" * 4096)


BAD_CACHES = {
    "garbage": (lambda p: p.write_bytes(random.Random(5).randbytes(5000)), "not an SQLite"),
    "another program's database": (foreign_sqlite, "another program's SQLite database"),
    "a newer cache": (newer_cache, "newer version"),
    "a folder": (lambda p: p.mkdir(), "not a regular file"),
}


@pytest.mark.parametrize("bad", BAD_CACHES)
def test_a_bad_cache_is_a_warning_and_left_as_it_is(bad, mixed, old_files, tmp_path):
    paths, _ = mixed
    expected = outcomes_of(paths, "sha1", old_files)
    make, words = BAD_CACHES[bad]
    database = tmp_path / "place" / "codes.db"
    database.parent.mkdir()
    make(database)
    listing = sorted(os.listdir(database.parent))
    before = None if database.is_dir() else database.read_bytes()
    with pytest.warns(filecode.CacheWarning, match=words):
        assert_same(filecode.file_codes(paths, cache=database), expected)
    with pytest.warns(filecode.CacheWarning, match=words):
        assert_same([c for _, c in filecode.iter_file_codes(paths, cache=database)], expected)
    with pytest.warns(filecode.CacheWarning, match=words) as told:
        cache = filecode.Cache(database)
    assert str(told[0].message).endswith("; going on without it")
    assert words in cache.problem and repr(cache).endswith("not open>")
    with cache:
        assert_same(filecode.file_codes(paths, cache=cache), expected)
        assert (cache.hits, cache.misses, cache.kept, cache.prune()) == (0, 0, 0, 0)
    if before is not None:
        assert database.read_bytes() == before
    assert sorted(os.listdir(database.parent)) == listing
    # Where warnings are errors, the cache's is raised.
    with warnings.catch_warnings():
        warnings.simplefilter("error", filecode.CacheWarning)
        with pytest.raises(filecode.CacheWarning):
            filecode.file_codes(paths, cache=database)
        with pytest.raises(filecode.CacheWarning):
            filecode.iter_file_codes(paths, cache=database)


def test_a_damaged_cache_is_a_warning(mixed, old_files, tmp_path):
    paths, _ = mixed
    database = tmp_path / "codes.db"
    damaged_cache(database)
    with pytest.warns(filecode.CacheWarning, match="malformed"):
        assert_same(filecode.file_codes(paths, cache=database),
                    outcomes_of(paths, "sha1", old_files))


@pytest.fixture
def read_only_place(tmp_path):
    """(folder, make_read_only): a tmpfs of the test's own as root, remounted
    read-only (root writes whatever the modes say); a folder whose mode says
    so otherwise."""
    folder = tmp_path / "place"
    folder.mkdir()
    if os.geteuid() != 0:
        yield folder, lambda: folder.chmod(0o555)
        folder.chmod(0o755)
        return
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)],
                           capture_output=True, text=True)
    if mount.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.strip()}")
    try:
        yield folder, lambda: subprocess.run(["mount", "-o", "remount,ro", str(folder)],
                                             check=True)
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def test_a_read_only_place_is_a_warning(read_only_place, mixed, old_files):
    folder, make_read_only = read_only_place
    paths, regular = mixed
    expected = outcomes_of(paths, "sha1", old_files)
    existing = folder / "codes.db"
    filecode.file_codes(paths, cache=existing)
    before = existing.read_bytes()
    make_read_only()
    for database in (existing, folder / "new.db", folder / "sub" / "new.db"):
        with pytest.warns(filecode.CacheWarning, match=re.escape(str(folder))):
            assert_same(filecode.file_codes(paths, cache=database), expected)
    assert existing.read_bytes() == before
    assert sorted(os.listdir(folder)) == ["codes.db"]


def test_a_cache_of_the_wrong_type_is_an_error(make_file):
    path = make_file(b"x")
    for wrong in (3, 2.5, object(), [b"codes.db"]):
        with pytest.raises(TypeError, match="filecode.Cache"):
            filecode.file_codes([path], cache=wrong)
        with pytest.raises(TypeError, match="filecode.Cache"):
            filecode.iter_file_codes([path], cache=wrong)
        with pytest.raises(TypeError):
            filecode.Cache(wrong)
    # A path no file can have is a warning: the batch still runs.
    with pytest.warns(filecode.CacheWarning, match="null"):
        assert filecode.file_codes([path], cache="codes\0.db") == [code_of(b"x", "sha1")]


def fds_of(path):
    folder = "/proc/self/fd"
    if not os.path.isdir(folder):
        pytest.skip("no /proc/self/fd to see open files in")
    found = []
    for fd in os.listdir(folder):
        try:
            if os.readlink(f"{folder}/{fd}").startswith(str(path)):
                found.append(fd)
        except OSError:
            pass
    return found


def test_one_cache_for_many_calls_and_threads(mixed, old_files, tmp_path):
    paths, regular = mixed
    expected = outcomes_of(paths, "sha1", old_files)
    database = tmp_path / "codes.db"
    filecode.file_codes(paths, cache=database)
    cache = filecode.Cache(database)
    assert cache.path is database and not cache.closed and not cache.refresh
    assert repr(cache) == f"<filecode.Cache {database!r}, open>"
    results, rounds = [], 10

    def batches():
        for _ in range(rounds):
            results.append(filecode.file_codes(paths, threads=2, cache=cache))

    def streams():
        for _ in range(rounds):
            results.append([c for _, c in filecode.iter_file_codes(paths, threads=2, cache=cache)])

    with cache:
        workers = [threading.Thread(target=batches), threading.Thread(target=streams)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert len(results) == 2 * rounds
        for result in results:
            assert_same(result, expected)
        assert (cache.hits, cache.misses, cache.kept) == (2 * rounds * regular, 0, 0)
        # Closed while a stream holds it: the stream goes on with it, and
        # the last user closes the file.
        stream = filecode.iter_file_codes(paths, cache=cache)
        first = next(stream)
    assert cache.closed and repr(cache).endswith("closed>")
    assert fds_of(database)
    assert_same([first[1]] + [c for _, c in stream], expected)
    assert cache.hits == (2 * rounds + 1) * regular
    assert fds_of(database) == []
    for use in (lambda: filecode.file_codes(paths, cache=cache),
                lambda: filecode.iter_file_codes(paths, cache=cache),
                cache.prune, cache.__enter__):
        with pytest.raises(ValueError, match="closed"):
            use()
    cache.close()  # again: nothing
    # A path's cache is the call's alone: closed after it.
    before = fds_of(database)
    stream = filecode.iter_file_codes(paths, cache=database)
    next(stream)
    assert len(fds_of(database)) > len(before)
    stream.close()
    assert fds_of(database) == before


def test_prune_drops_the_files_that_are_gone(random_files, tmp_path):
    files = [p for p, _ in random_files(5, 100)]
    database = tmp_path / "codes.db"
    for kind in KINDS:
        filecode.file_codes(files, kind, cache=database)
    os.remove(files[0])
    os.rename(files[1], files[1] + ".moved")
    with filecode.Cache(database) as cache:
        assert cache.prune() == 4  # two files, two kinds each
        assert cache.prune() == 0
        # Pending codes are written before the prune looks.
        filecode.file_codes([files[1] + ".moved"], cache=cache)
        os.remove(files[1] + ".moved")
        assert cache.prune() == 1
    with sqlite3.connect(database) as db:
        left = sorted({os.fsdecode(row[0]) for row in db.execute("SELECT path FROM codes")})
    db.close()
    assert left == sorted(files[2:])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_child_goes_on_without_its_parents_cache(mixed, old_files, tmp_path):
    paths, regular = mixed
    expected = outcomes_of(paths, "sha1", old_files)
    database = tmp_path / "codes.db"
    filecode.file_codes(paths, cache=database)
    with filecode.Cache(database) as cache:
        assert_same(filecode.file_codes(paths, cache=cache), expected)
        pid = os.fork()
        if pid == 0:  # the child: its exit status says what it saw
            status = 1
            try:
                with warnings.catch_warnings(record=True) as told:
                    warnings.simplefilter("always")
                    assert_same(filecode.file_codes(paths, cache=cache), expected)
                    assert_same(filecode.file_codes(paths, cache=cache), expected)
                [warning] = told
                assert warning.category is filecode.CacheWarning
                assert "another process" in str(warning.message) and cache.hits == regular
                cache.close()
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert_same(filecode.file_codes(paths, cache=cache), expected)
        assert cache.hits == 2 * regular and cache.problem is None
