"""file_code, file_codes and iter_file_codes: the codes against the oracles and
the real tool, and every failure against what one file gives."""

import errno
import itertools
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

import filecode
from oracles import code_of

KINDS = ("sha1", "crc64")
# Around SHA-1's 64-byte block and the library's 32 KiB read.
SIZES = (0, 1, 55, 56, 63, 64, 65, 1000, 32767, 32768, 32769, 100_000)


@pytest.mark.parametrize("kind", KINDS)
def test_file_code_against_the_oracles(kind, random_files):
    for size in SIZES:
        [(path, data)] = random_files(1, size)
        assert filecode.file_code(path, kind) == code_of(data, kind)
        assert filecode.file_code(pathlib.Path(path), kind.upper()) == code_of(data, kind)


def tool():
    found = os.environ.get("FILECODE_TOOL") or shutil.which("filecode")
    if not found:
        pytest.skip("the filecode tool is not here (FILECODE_TOOL, PATH)")
    return found


@pytest.mark.parametrize("kind", KINDS)
def test_file_code_is_what_the_tool_prints(kind, random_files, tmp_path):
    program = tool()
    paths = [p for p, _ in random_files(3, 40_000)]
    paths += [str(tmp_path / "missing"), str(tmp_path)]
    for path in paths:
        line = subprocess.run([program, "-hash", kind, "-inputfile", path],
                              capture_output=True, text=True).stdout
        printed = json.loads(line)["code"]
        try:
            ours = filecode.file_code(path, kind)
        except OSError:
            ours = ""
        assert ours == printed, path


def outcome(path, kind):
    try:
        return filecode.file_code(path, kind)
    except OSError as error:
        return error


def same(a, b):
    """Two outcomes alike: equal codes, or OSErrors of one type, errno and filename."""
    if isinstance(a, OSError) or isinstance(b, OSError):
        return (type(a) is type(b) and a.errno == b.errno and a.filename == b.filename
                and a.strerror == b.strerror)
    return a == b


@pytest.fixture
def mixed_paths(random_files, tmp_path, make_file):
    """Files of every kind of outcome, each kind a few times, mixed."""
    good = random_files(40, 3000) + random_files(5, 200_000)
    paths = [p for p, _ in good]
    paths.insert(3, str(tmp_path / "missing"))
    paths.insert(10, str(tmp_path))  # a directory: IsADirectoryError
    paths.insert(11, "")  # an empty path: FileNotFoundError, as open("") gives
    paths.insert(20, str(tmp_path / "missing" / "below"))
    undecodable = os.fsencode(str(tmp_path)) + b"/name-\xff\xfe.bin"
    with open(undecodable, "wb") as f:
        f.write(b"bytes that are not UTF-8 name this file")
    paths.insert(15, undecodable)
    paths.insert(16, os.fsencode(str(tmp_path)) + b"/missing-\xff")
    paths.insert(25, pathlib.Path(good[0][0]))
    paths.insert(26, b"")
    if os.geteuid() != 0:  # root reads whatever the mode says
        locked = make_file(b"locked", "locked.bin")
        os.chmod(locked, 0)
        paths.insert(30, locked)
    return paths


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_file_codes_is_file_code_for_each(kind, threads, mixed_paths):
    expected = [outcome(p, kind) for p in mixed_paths]
    assert any(isinstance(e, IsADirectoryError) for e in expected)
    assert sum(isinstance(e, FileNotFoundError) for e in expected) >= 4
    got = filecode.file_codes(mixed_paths, kind, threads=threads)
    assert len(got) == len(expected)
    for path, g, e in zip(mixed_paths, got, expected):
        assert same(g, e), (path, g, e)
        if isinstance(g, OSError):
            assert g.filename is path  # the path as given, str, bytes or Path
    # In order, and the stream gives the same, in order or as the files end.
    streamed = list(filecode.iter_file_codes(iter(mixed_paths), kind, threads=threads))
    assert [p for p, _ in streamed] == mixed_paths
    assert all(same(g, e) for (_, g), e in zip(streamed, expected))
    unordered = list(filecode.iter_file_codes(mixed_paths, kind, threads=threads, ordered=False))
    assert sorted(map(id, (p for p, _ in unordered))) == sorted(map(id, mixed_paths))
    by_path = {id(p): r for p, r in unordered}
    assert all(same(by_path[id(p)], e) for p, e in zip(mixed_paths, expected))


@pytest.mark.parametrize("io", [None, 0, 1, 1000])
def test_reads_ahead_change_no_outcome(io, mixed_paths):
    expected = [outcome(p, "sha1") for p in mixed_paths]
    for got in (filecode.file_codes(mixed_paths, io=io),
                [c for _, c in filecode.iter_file_codes(mixed_paths, io=io)]):
        assert [g if isinstance(g, str) else (type(g), g.errno) for g in got] == [
            e if isinstance(e, str) else (type(e), e.errno) for e in expected]
    with pytest.raises(ValueError, match="io"):
        filecode.file_codes(mixed_paths, io=-5)


@pytest.mark.parametrize("kind", KINDS)
def test_a_file_that_changes_while_read(kind, growing_file, make_file):
    still = make_file(b"still")
    paths = [still, growing_file, still]
    batched = filecode.file_codes(paths, kind)
    streamed = [outcome for _, outcome in filecode.iter_file_codes(paths, kind)]
    for outcomes in (batched, streamed):
        assert outcomes[0] == outcomes[2] == filecode.file_code(still, kind)
        error = outcomes[1]
        assert isinstance(error, filecode.FileChangedError) and isinstance(error, OSError)
        assert error.errno == errno.EAGAIN and error.filename == growing_file
        assert error.strerror == "the file changed while it was read"
    # As it was read, when asked so.
    unchecked = filecode.file_codes([growing_file], kind, check_changes=False)
    assert isinstance(unchecked[0], str) and unchecked[0] != ""
    [(_, code)] = list(filecode.iter_file_codes([growing_file], kind, check_changes=False))
    assert isinstance(code, str) and code != ""


def test_undecodable_names(tmp_path):
    name = os.fsencode(str(tmp_path)) + b"/\xff\xfe\x80.bin"
    with open(name, "wb") as f:
        f.write(b"abc")
    assert filecode.file_code(name) == code_of(b"abc", "sha1")
    # os.fsdecode's surrogates name the same file.
    assert filecode.file_codes([os.fsdecode(name)]) == [code_of(b"abc", "sha1")]


def test_bad_arguments(make_file):
    path = make_file(b"x")
    with pytest.raises(ValueError, match="kind"):
        filecode.file_code(path, "md5")
    with pytest.raises(ValueError, match="kind"):
        filecode.file_codes([path], "sha256")
    with pytest.raises(ValueError, match="kind"):
        filecode.iter_file_codes([path], "")
    with pytest.raises(ValueError, match="null"):
        filecode.file_code(path + "\0")
    with pytest.raises(ValueError, match="null"):
        filecode.file_codes([path, b"a\0b"])
    with pytest.raises(TypeError):
        filecode.file_codes([path, 3.5])
    with pytest.raises(TypeError):
        filecode.file_codes(5)
    with pytest.raises(ValueError, match="threads"):
        filecode.file_codes([path], threads=-1)
    assert filecode.file_codes([]) == []
    assert list(filecode.iter_file_codes([])) == []


def test_file_code_of_a_descriptor(make_file, tmp_path):
    path = make_file(b"0123456789")
    with open(path, "rb") as f:
        f.seek(4)
        assert filecode.file_code(f.fileno(), "crc64") == code_of(b"456789", "crc64")
        os.fstat(f.fileno())  # still open
    r, w = os.pipe()
    os.write(w, b"piped")
    os.close(w)
    assert filecode.file_code(r) == code_of(b"piped", "sha1")
    os.close(r)
    with pytest.raises(OSError) as caught:
        filecode.file_code(r)
    assert caught.value.errno == errno.EBADF


def test_stream_is_lazy_and_bounded(make_file):
    path = make_file(b"same file")
    taken = 0

    def endless():
        nonlocal taken
        for _ in itertools.count():
            taken += 1
            yield path

    codes = filecode.iter_file_codes(endless(), "crc64")
    first = list(itertools.islice(codes, 5000))
    assert first == [(path, code_of(b"same file", "crc64"))] * 5000
    assert 5000 <= taken <= 5000 + 1024 + 64  # the window and one chunk ahead
    codes.close()
    left = taken
    assert list(codes) == []
    assert taken == left


def test_stream_raises_what_the_iterable_raises(make_file):
    path = make_file(b"x")

    def failing():
        yield path
        yield path
        raise RuntimeError("the walk broke")

    got = []
    with pytest.raises(RuntimeError, match="the walk broke"):
        for item in filecode.iter_file_codes(failing()):
            got.append(item)
    assert len(got) <= 2
    with pytest.raises(TypeError):
        list(filecode.iter_file_codes([path, None]))


def test_stream_as_context_manager(make_file, open_descriptors):
    path = make_file(b"y" * 100_000)
    before = open_descriptors()
    with filecode.iter_file_codes(itertools.repeat(path), ordered=False) as codes:
        for _ in itertools.islice(codes, 100):
            pass
    assert open_descriptors() == before
    # Dropped half way: the batch ends with it.
    codes = filecode.iter_file_codes(itertools.repeat(path))
    next(codes)
    del codes
    assert open_descriptors() == before


def test_progress(random_files):
    files = random_files(300, 64 * 1024)
    paths = [p for p, _ in files] * 40
    calls, times = [], []

    def progress(done, size):
        calls.append((done, size))
        times.append(time.monotonic())

    got = filecode.file_codes(paths, "sha1", threads=1, progress=progress)
    assert got == [code_of(d, "sha1") for _, d in files] * 40
    assert calls[-1] == (len(paths), 64 * 1024 * len(paths))
    # At most ten a second, but for the last, which gives the totals.
    assert all(b - a >= 0.099 for a, b in zip(times, times[1:-1]))
    assert [c[0] for c in calls] == sorted({c[0] for c in calls})  # rising
    assert all(size == 64 * 1024 * done for done, size in calls)


def test_progress_that_raises_stops_the_batch(random_files, open_descriptors):
    paths = [p for p, _ in random_files(20, 1 << 20)] * 50
    before = open_descriptors()

    def progress(done, size):
        raise LookupError("stop here")

    with pytest.raises(LookupError):
        filecode.file_codes(paths, progress=progress)
    assert open_descriptors() == before


def test_progress_bar(random_files, capsys):
    paths = [p for p, _ in random_files(30, 4096)]
    assert filecode.file_codes(paths, progress=True) == filecode.file_codes(paths)
    err = capsys.readouterr().err
    assert "30/30" in err
