"""Whole runs: the order kept whatever the threads, failures in the middle of a
list, a long list from a pipe, the status line, a reader that goes away."""
import os
import pty
import select
import stat
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import (EMULATED, WINDOWS, command, posix_only, records, run, sha1_of,
                      tool_code)


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """Files of very different sizes, so that they end out of order: small
    ones finish while large ones, listed before them, are still read."""
    root = tmp_path_factory.mktemp("mixed")
    names = []
    for index in range(240):
        size = 2 << 20 if index % 60 == 0 else (index * 7919) % 20000
        name = "f%03d" % index
        (root / name).write_bytes(os.urandom(64) * (size // 64) + b"x" * (size % 64))
        names.append(name)
    return root, names


def test_order_is_the_lists_whatever_the_threads(mixed):
    root, names = mixed
    outputs = {}
    for threads in ["1", "2", "0"]:
        result = run(["-j", threads, "--files-from", "-"], cwd=root,
                     input="".join(n + "\n" for n in names).encode())
        assert result.returncode == 0, result.stderr
        outputs[threads] = result.stdout
    assert outputs["1"] == outputs["2"] == outputs["0"]
    got = records(outputs["1"])
    assert [r["path"] for r in got] == names
    for record in got[::17]:
        assert record["code"] == sha1_of(root / record["path"])
    unordered = run(["--unordered", "-j", "2"] + names, cwd=root)
    assert unordered.returncode == 0, unordered.stderr
    assert sorted(unordered.stdout.split(b"\n")) == sorted(outputs["1"].split(b"\n"))


@pytest.mark.parametrize("kind", ["sha1", "crc64"])
def test_large_files_that_end_long_apart(tmp_path, kind):
    """Sparse files that take far longer to read than the library waits before
    it asks whether to stop, so that it asks with no file ended; small files
    listed after them come out after them."""
    size = (64 if EMULATED else 768) << 20
    names = []
    for index in range(3):
        name = "large%d" % index
        with open(tmp_path / name, "wb") as file:
            file.truncate(size + index)
            file.seek(size // 2)
            file.write(b"%d" % index)
        names += [name, "small%d" % index]
        (tmp_path / ("small%d" % index)).write_bytes(b"s" * index)
    result = run(["--hash", kind, "-j", "2"] + names, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr
    got = records(result.stdout)
    assert [r["path"] for r in got] == names
    for record in got:
        assert record["code"] == tool_code(record["path"], kind, cwd=tmp_path)


@pytest.mark.parametrize("kind", ["sha1", "crc64"])
def test_a_file_that_grows_while_read_is_changing(tmp_path, kind):
    """A log written to while it is read: by default a failure that says so,
    between files that are fine; with --no-change-check, the code of what
    was read."""
    growing = tmp_path / "growing.log"
    with open(growing, "wb") as file:
        file.truncate((256 if EMULATED else 1024) << 20)
    (tmp_path / "still").write_bytes(b"still")
    stop = threading.Event()

    def append():
        while not stop.wait(0.005):
            with open(growing, "ab") as file:
                file.write(b"x")

    writer = threading.Thread(target=append)
    writer.start()
    try:
        names = ["still", "growing.log", "still"]
        checked = run(["--hash", kind] + names, cwd=tmp_path, timeout=600)
        unchecked = run(["--hash", kind, "--no-change-check"] + names, cwd=tmp_path,
                        timeout=600)
    finally:
        stop.set()
        writer.join()
    assert checked.returncode == 1, checked.stderr
    got = records(checked.stdout)
    assert [r["path"] for r in got] == names
    assert got[1]["code"] == "" and got[1]["error"] == "changing"
    assert got[1]["message"] == "the file changed while it was read"
    assert got[0]["code"] == got[2]["code"] == tool_code("still", kind, cwd=tmp_path)
    assert unchecked.returncode == 0, unchecked.stderr
    assert records(unchecked.stdout)[1]["code"] != ""


@posix_only
def test_failures_in_the_middle_of_a_list(tmp_path):
    (tmp_path / "good1").write_bytes(b"one")
    (tmp_path / "good2").write_bytes(b"two")
    (tmp_path / "locked").write_bytes(b"secret")
    os.chmod(tmp_path / "locked", 0)
    (tmp_path / "folder").mkdir()
    walked = tmp_path / "walked"
    walked.mkdir()
    (walked / "a").write_bytes(b"a")
    os.mkfifo(walked / "b-fifo")
    (walked / "c").write_bytes(b"c")
    os.symlink("a", walked / "d-link")
    os.symlink("missing", walked / "e-dangling")
    try:
        listed = run(["good1", "missing", "locked", "folder", "good2"], cwd=tmp_path)
        walk = run(["-r", "good1", "walked", "good2"], cwd=tmp_path)
        followed = run(["-r", "-L", "walked"], cwd=tmp_path)
    finally:
        os.chmod(tmp_path / "locked", stat.S_IRUSR)
    for result in [listed, walk, followed]:
        assert result.returncode == 1
        assert b"could not be hashed" in result.stderr
    got = records(listed.stdout) + records(walk.stdout)
    by_path = {r["path"]: r for r in got}
    assert [r["path"] for r in got] == ["good1", "missing", "locked", "folder", "good2",
                                        "good1", "walked/a", "walked/b-fifo", "walked/c", "good2"]
    for name in ["good1", "good2", "walked/a", "walked/c"]:
        assert by_path[name]["code"] == sha1_of(tmp_path / name)
    failure_keys = {"path", "code", "error", "message", "name"}
    assert set(by_path["missing"]) == failure_keys and by_path["missing"]["code"] == ""
    assert by_path["missing"]["error"] == "not-found"
    assert by_path["missing"]["message"] == "No such file or directory"
    # Root reads what it likes: the unreadable file is only unreadable to others.
    if os.geteuid() != 0:
        assert by_path["locked"]["error"] == "permission"
    assert by_path["folder"]["error"] == "is-directory"
    assert by_path["walked/b-fifo"]["error"] == "not-a-file"
    assert "FIFO" in by_path["walked/b-fifo"]["message"]
    # -L follows the link to a file; the dangling one is a record of its own.
    assert [r["path"] for r in records(followed.stdout)] == [
        "walked/a", "walked/b-fifo", "walked/c", "walked/d-link", "walked/e-dangling"]
    assert records(followed.stdout)[3]["code"] == sha1_of(walked / "a")
    assert records(followed.stdout)[4]["error"] == "not-found"


@posix_only
def test_link_loops_are_found(tmp_path):
    (tmp_path / "top" / "inner").mkdir(parents=True)
    (tmp_path / "top" / "inner" / "file").write_bytes(b"f")
    os.symlink("..", tmp_path / "top" / "inner" / "up")
    plain = run(["-r", "top"], cwd=tmp_path)
    assert plain.returncode == 0 and len(records(plain.stdout)) == 1
    followed = run(["-r", "-L", "top"], cwd=tmp_path, timeout=60)
    got = records(followed.stdout)
    assert [(r["path"], r.get("error")) for r in got] == [
        ("top/inner/file", None), ("top/inner/up", "loop")]
    assert followed.returncode == 1


@posix_only
def test_a_long_list_from_a_pipe(tmp_path):
    """200,000 NUL-separated paths through a pipe, in order; the peak memory
    (printed, not judged) against that of 20,000 (both fill the reorder
    window), measured by GNU time, which
    forks the program from a process far smaller than this one."""
    for index in range(100):
        (tmp_path / ("%02d" % index)).write_bytes(b"%d" % index)
    codes = {("%02d" % i): sha1_of(tmp_path / ("%02d" % i)) for i in range(100)}
    peaks = {}
    # Under an emulator every system call is slow and the peak is the
    # emulator's: one list of 20,000 (more than the window holds) there.
    for count in [20_000] if EMULATED else [20_000, 200_000]:
        listing = b"".join(b"%02d\0" % (i % 100) for i in range(count))
        peak = tmp_path / "peak"
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak] +
                                   command(["--files-from", "-", "-0"]), cwd=tmp_path,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        # The list goes in from another thread while the output is read: the
        # program must read it as it hashes, not first and whole.
        feeder = threading.Thread(target=lambda: (process.stdin.write(listing),
                                                  process.stdin.close()))
        feeder.start()
        out = process.stdout.read()
        err = process.stderr.read()
        feeder.join()
        assert process.wait() == 0, err
        lines = out.split(b"\n")[:-1]
        assert len(lines) == count
        for index in range(0, count, 997):
            name = "%02d" % (index % 100)
            assert lines[index] == b'{"path":"%s","code":"%s","size":%d}' % (
                name.encode(), codes[name].encode(), len(b"%d" % (index % 100)))
        peaks[count] = int(peak.read_text().split()[-1])
    print("\npeak resident memory: " + ", ".join(
        "%d KiB for %d paths" % (peak, count) for count, peak in peaks.items()) +
        (" (the emulator's)" if EMULATED else ""))


def _run_on_terminal(args, cwd, feed, stderr_terminal):
    """Runs filecodes with its list fed slowly: `feed[0]`, then, once their
    records are out (before the list has ended), a pause longer than a
    second, then `feed[1]`. Standard error is a pseudo-terminal or a pipe.
    Returns (stdout, what stderr got)."""
    if stderr_terminal:
        master, slave = pty.openpty()
    else:
        master, slave = os.pipe()
    process = subprocess.Popen(command(args), cwd=cwd, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    process.stdin.write(feed[0])
    process.stdin.flush()
    seen = b""
    out = b""

    def gather(seconds):
        nonlocal seen
        ready, _, _ = select.select([master], [], [], seconds)
        if ready:
            try:
                piece = os.read(master, 65536)
            except OSError:  # the terminal's other side is gone
                return False
            seen += piece
            return bool(piece)
        return False
    # The records of the first paths come while the list is still open.
    deadline = time.monotonic() + 60
    while out.count(b"\n") < feed[0].count(b"\n"):
        assert time.monotonic() < deadline, "no records before the list ended"
        ready, _, _ = select.select([process.stdout], [], [], 0.05)
        if ready:
            out += os.read(process.stdout.fileno(), 65536)
        gather(0)
    deadline = time.monotonic() + 1.6
    while time.monotonic() < deadline:
        gather(0.05)
    process.stdin.write(feed[1])
    process.stdin.close()
    out += process.stdout.read()
    process.wait(timeout=60)
    while gather(0.2):
        pass
    os.close(master)
    assert process.returncode == 0, seen
    return out, seen


@posix_only
def test_progress_on_a_terminal_only(tmp_path):
    (tmp_path / "a").write_bytes(b"a" * 5000)
    feed = (b"a\n" * 3, b"a\n" * 2)
    cases = [([], True), ([], False), (["--no-progress"], True), (["--progress"], False)]
    # The four wait out the second before a status line at the same time.
    with ThreadPoolExecutor(len(cases)) as pool:
        runs = list(pool.map(lambda case: _run_on_terminal(
            case[0] + ["--files-from", "-"], tmp_path, feed, stderr_terminal=case[1]), cases))
    for out, _ in runs:
        assert len(records(out)) == 5
    shown = runs[0][1]
    assert b"3 files, 15.0 kB" in shown, shown
    # Erased at the end: the last thing written is blank over the line.
    assert shown.endswith(b"\r") and shown.rstrip(b"\r ").count(b"\r") >= 1
    assert runs[1][1] == b"" and runs[2][1] == b""
    assert b"3 files, 15.0 kB" in runs[3][1]


@posix_only
def test_a_reader_that_goes_away_ends_the_run(tmp_path):
    """An endless list into `head -n 1`: the run ends when head does, killed
    by SIGPIPE as filters are, with nothing said."""
    (tmp_path / "a").write_bytes(b"a")
    shell = 'yes a | "$@" --files-from - | head -n 1; echo "${PIPESTATUS[1]}" >&2'
    result = subprocess.run(["bash", "-c", shell, "bash"] + command([]), cwd=tmp_path,
                            capture_output=True, timeout=60)
    assert result.stdout == b'{"path":"a","code":"%s","size":1}\n' % sha1_of(tmp_path / "a").encode()
    assert result.stderr == b"141\n"
