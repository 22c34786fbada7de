"""The walk (-r) against a walk in Python (os.scandir, the names of each
folder sorted by their bytes, depth first): the same records in the same
order whatever the walk's threads (FILECODES_WALK_THREADS: 0 lists each
folder as the walk gets there, on the caller's thread; by default and with
64 the folders ahead are listed on threads of the walk's own), on deep
chains, wide folders, many small folders, names not in UTF-8, FIFOs and
sockets, links and their loops with -L, and unreadable folders; and the
failures of folders that vanish or change while the walk is held back."""
import errno
import fcntl
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import termios
import time

import pytest

from conftest import EMULATED, WINDOWS, command, posix_only, records

SEP = b"\\" if WINDOWS else b"/"
# Under an emulator every run is many times slower: the trees are smaller
# there, though still past the walk's bound of folders listed ahead (1,024).
SMALL = EMULATED
THREADS = ["0", None, "64"]  # None: the program's own number
WORDS = {errno.ENOENT: "not-found", errno.ENOTDIR: "not-found", errno.EACCES: "permission",
         errno.EPERM: "permission", errno.ELOOP: "loop"}
# Root reads any folder, whatever its mode: its runs drop the capabilities
# that let it (setpriv, from util-linux). Under Wine the server opens files,
# with its own rights, so there only a user's run can be refused.
ROOT = not WINDOWS and os.geteuid() == 0
CAN_LOCK = (not ROOT or shutil.which("setpriv") is not None) and not (WINDOWS and os.geteuid() == 0)
AS_A_USER = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"] if ROOT else []


def walk_run(args, cwd, threads=None, stdout=None):
    """filecodes with `args` in `cwd`, as a user who cannot read a mode-0
    folder, with FILECODES_WALK_THREADS=`threads` (None: unset). Under Wine
    the output goes through files, as conftest.run says why."""
    env = dict(os.environ)
    env.pop("FILECODES_WALK_THREADS", None)
    if threads is not None:
        env["FILECODES_WALK_THREADS"] = threads
    argv = AS_A_USER + command(args)
    if stdout is not None:
        return subprocess.Popen(argv, cwd=cwd, env=env, stdout=stdout, stderr=subprocess.PIPE)
    out_file = None if not WINDOWS else open(os.path.join(cwd, ".out"), "w+b")
    err_file = None if not WINDOWS else open(os.path.join(cwd, ".err"), "w+b")
    try:
        result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_file or subprocess.PIPE,
                                stderr=err_file or subprocess.PIPE, timeout=600)
        if WINDOWS:
            out_file.seek(0)
            err_file.seek(0)
            result.stdout, result.stderr = out_file.read(), err_file.read()
        return result
    finally:
        for file in [out_file, err_file]:
            if file is not None:
                file.close()
                os.unlink(file.name)


def oracle(base, top, follow=False, locked=frozenset()):
    """The records of a walk of `top` (bytes, relative to `base`): (name, the
    error word or None), in the walk's order. `locked`: the real paths of the
    folders that the program's run may not read."""
    out = []

    def visit(shown, path, ancestors):
        if os.path.realpath(path) in locked:
            out.append((shown, "permission"))
            return
        try:
            status = os.stat(path)
            identity = (status.st_dev, status.st_ino)
            if identity in ancestors:
                out.append((shown, "loop"))
                return
            with os.scandir(path) as listing:
                entries = sorted((entry.name for entry in listing))
        except OSError as error:
            out.append((shown, WORDS[error.errno]))
            return
        for name in entries:
            inner = os.path.join(path, name)
            try:
                mode = os.stat(inner, follow_symlinks=follow).st_mode
            except OSError as error:
                out.append((shown + SEP + name, WORDS[error.errno]))
                continue
            if stat.S_ISLNK(mode):
                continue
            if stat.S_ISDIR(mode):
                visit(shown + SEP + name, inner, ancestors | {identity})
            elif stat.S_ISREG(mode):
                out.append((shown + SEP + name, None))
            else:
                out.append((shown + SEP + name, "not-a-file"))

    visit(top, os.path.join(os.fsencode(base), top), frozenset())
    return out


def put(root, relative, content=None):
    """A file at `relative` (bytes, '/'-separated) under `root`, holding its
    own name unless told otherwise, so that each code tells its file."""
    path = os.path.join(os.fsencode(root), relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(relative if content is None else content)


def deep(root):
    """A chain of folders hundreds deep, a file before and after each."""
    levels = 60 if WINDOWS else 100 if SMALL else 400
    for depth in range(levels):
        prefix = b"d/" * depth
        put(root, prefix + b"a")
        put(root, prefix + b"z")
    os.makedirs(os.path.join(os.fsencode(root), b"d/" * levels + b"empty"))


def wide(root):
    """Folders of tens of thousands of entries, past the walk's bound of
    entries held ahead, with folders among them."""
    count = 2_000 if SMALL else 20_000
    for folder in [b"w1", b"w2", b"w3", b"w4"]:
        for index in range(count):
            put(root, b"%s/%05d" % (folder, index), b"")
        for index in range(0, count, count // 4):
            put(root, b"%s/%05d-sub/file" % (folder, index))


def bushy(root):
    """Folders many more than the walk lists ahead, a few files in each."""
    fan = 11 if SMALL else 13
    for one in range(fan):
        for two in range(fan):
            for three in range(10):
                put(root, b"%d/%d/%d/f" % (one, two, three))
            put(root, b"%d/%d/g" % (one, two))


def names(root):
    """Names that are not UTF-8, and names whose bytes sort otherwise than
    their characters."""
    for name in [b"\xff", b"\xc3\xa9", b"z", b"Z", b"_", b"\x01", b"a b", b"\xe2\x82\xac",
                 b"\xed\xa0\x80", b"-"]:
        put(root, name)
        put(root, name + b".d/" + name)


def specials(root):
    """A FIFO and a socket among files: never opened."""
    put(root, b"a")
    os.mkfifo(os.path.join(root, "b-fifo"))
    # A socket's path is short (108 bytes): it is bound from its folder.
    here = os.getcwd()
    os.chdir(root)
    try:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind("c-socket")
        listener.close()
    finally:
        os.chdir(here)
    put(root, b"d/e")
    os.mkfifo(os.path.join(root, "d", "f-fifo"))


def links(root):
    """Links back into the walk at every height, to a sibling (followed
    twice, no loop), to a file, and to nothing."""
    put(root, b"top/inner/file")
    put(root, b"top/other/file")
    os.symlink("..", os.path.join(root, "top", "inner", "up"))
    os.symlink("../..", os.path.join(root, "top", "inner", "upper"))
    os.symlink(".", os.path.join(root, "top", "inner", "self"))
    os.symlink("../other", os.path.join(root, "top", "inner", "sideways"))
    os.symlink("file", os.path.join(root, "top", "inner", "to-file"))
    os.symlink("missing", os.path.join(root, "top", "inner", "dangling"))
    os.symlink("inner", os.path.join(root, "top", "z-inner"))


def unreadable(root):
    """Folders the run may not read, at several depths, with folders after
    them; returns their real paths."""
    locked = [b"b", b"c/d/e", b"c/z"]
    for name in [b"a", b"b/x", b"c/d/e/x", b"c/d/f", b"c/z/x", b"y"]:
        put(root, name)
    return [os.path.realpath(os.path.join(os.fsencode(root), name)) for name in locked]


TREES = {
    "deep": (deep, False),
    "wide": (wide, False),
    "bushy": (bushy, False),
    "names": (names, False),
    "specials": (specials, False),
    "links": (links, False),
    "links-followed": (links, True),
    "unreadable": (unreadable, False),
}
POSIX_TREES = {"names", "specials", "links", "links-followed"}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", list(TREES))
def test_the_walks_records_in_order(tmp_path, case):
    if WINDOWS and case in POSIX_TREES:
        pytest.skip("POSIX names, FIFOs, sockets and links")
    if case == "unreadable" and not CAN_LOCK:
        pytest.skip("no way here to make a folder unreadable to the run")
    make, follow = TREES[case]
    locked = make(tmp_path / "t") or []
    for path in locked:
        os.chmod(path, 0)
    try:
        expected = oracle(tmp_path, b"t", follow, frozenset(locked))
        runs = {threads: walk_run(["-r"] + (["-L"] if follow else []) + ["t"], tmp_path, threads)
                for threads in THREADS}
    finally:
        for path in locked:
            os.chmod(path, 0o755)
    outputs = set()
    for threads, result in runs.items():
        failed = any(word for _, word in expected)
        assert result.returncode == (1 if failed else 0), (threads, result.stderr)
        got = records(result.stdout)
        assert [(r["name"], r.get("error")) for r in got] == expected, threads
        outputs.add(result.stdout)
    assert len(outputs) == 1, "the runs' outputs differ"
    for record in got[::max(1, len(got) // 500)]:
        if "error" not in record:
            real = os.path.join(os.fsencode(tmp_path), record["name"].replace(SEP, b"/"))
            with open(real, "rb") as file:
                assert record["code"] == hashlib.sha1(file.read()).hexdigest().upper()


@posix_only
@pytest.mark.parametrize("threads", THREADS)
def test_folders_that_change_while_the_walk_is_held_back(tmp_path, threads):
    """The output is not read, so the walk cannot get past the first folder's
    20,000 files: their records fill the pipe and the output buffer (some
    1,600), and the library asks at most 8,192 paths ahead of them. The
    folders after it are listed ahead 1,024 at most, so those after the
    1,100 small ones are listed only once the output is read, after they
    have changed: one removed, one replaced by a FIFO (which is not opened,
    even to be told from a folder) and, where the run can be refused, one
    made unreadable."""
    root = tmp_path / "t"
    for index in range(20_000):
        put(root, b"a/%05d" % index, b"")
    for index in range(1_100):
        put(root, b"b%04d/f" % index)
    for name in [b"c-removed", b"d-fifo", b"e-locked"]:
        put(root, name + b"/inner")
    put(root, b"f")
    read_end, write_end = os.pipe()
    try:
        process = walk_run(["-r", "t"], tmp_path, threads, stdout=write_end)
        os.close(write_end)
        write_end = None
        # Once output has come, the top folder has been listed.
        waiting = bytearray(4)
        deadline = time.monotonic() + 120
        while True:
            fcntl.ioctl(read_end, termios.FIONREAD, waiting)
            if int.from_bytes(waiting, "little") > 0:
                break
            assert process.poll() is None and time.monotonic() < deadline, "no output"
            time.sleep(0.01)
        shutil.rmtree(root / "c-removed")
        shutil.rmtree(root / "d-fifo")
        os.mkfifo(root / "d-fifo")
        if CAN_LOCK:
            os.chmod(root / "e-locked", 0)
        with os.fdopen(read_end, "rb") as reader:
            read_end = None
            out = reader.read()
        err = process.stderr.read()
        process.stderr.close()
        assert process.wait(timeout=120) == 1, err
    finally:
        os.chmod(root / "e-locked", 0o755)
        for end in [read_end, write_end]:
            if end is not None:
                os.close(end)
    got = [(r["name"], r.get("error")) for r in records(out)]
    expected = oracle(tmp_path, b"t")
    place = expected.index((b"t/d-fifo", "not-a-file"))
    expected[place] = (b"t/d-fifo", "not-found")  # a walk opens what was a folder as one
    expected.insert(place, (b"t/c-removed", "not-found"))
    if CAN_LOCK:
        assert expected[place + 2] == (b"t/e-locked/inner", None)
        expected[place + 2] = (b"t/e-locked", "permission")
    assert got == expected
