"""The cache of codes (--cache): unchanged files come from it and are not
read, every change is read again, racy files are never served stale, bad
caches cost a warning and nothing else, and runs share one cache."""
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import EMULATED, WINDOWS, command, posix_only, records, run

# An entry is trusted only once the file's times are this much older than
# the run that stored it; a file newer than that is read again next time.
RACY_MARGIN = 3.0


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest().upper()


def age(*paths):
    """Waits until every path's times are older than the racy margin."""
    newest = max(max(os.stat(p).st_mtime, os.stat(p).st_ctime) for p in paths)
    time.sleep(max(0.0, newest + RACY_MARGIN + 0.3 - time.time()))


def cached_run(args, cache, cwd, **kwargs):
    result = run(["--cache=" + str(cache)] + args, cwd=cwd, **kwargs)
    assert b"warning" not in result.stderr, result.stderr
    return result


SMILE = "\U0001F600-\U00010348.txt"
MANY = ["f%03d" % index for index in range(300)]


@pytest.fixture(scope="module")
def aged(tmp_path_factory):
    """Every test's files, made at once and aged once (the cache trusts a
    file only once its times are older than the racy margin): the tree the
    cache serves, two copies of it to change, files to change one way each,
    a name outside the BMP, and many small files."""
    base = tmp_path_factory.mktemp("aged")
    contents = {"a": b"alpha", "b": os.urandom(100_000), "empty": b"", "sub/c": b"gamma" * 999}
    if not WINDOWS:
        contents["sub/\xff.bin".encode("latin-1").decode("utf-8", "surrogateescape")] = b"undecodable"
    made = []
    for folder in ("tree", "copy"):
        for name, data in contents.items():
            path = base / folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            made.append(path)
    (base / "changes").mkdir()
    for change in CHANGES:
        made.append(base / "changes" / change.__name__)
        made[-1].write_bytes(os.urandom(5000))
    (base / "smile").mkdir()
    made.append(base / "smile" / SMILE)
    made[-1].write_bytes(b"smile")
    (base / "many").mkdir()
    for index, name in enumerate(MANY):
        made.append(base / "many" / name)
        made[-1].write_bytes(os.urandom(2000 + index))
    age(*made)
    return base, contents


@pytest.fixture
def tree(aged):
    base, contents = aged
    return base / "tree", contents


def test_unchanged_files_come_from_the_cache(tree, tmp_path):
    root, contents = tree
    cache = tmp_path / "codes.sqlite"
    first = cached_run(["-r", "."], cache, root)
    assert first.returncode == 0, first.stderr
    again = cached_run(["-r", "."], cache, root)
    assert again.returncode == 0, again.stderr
    before, after = records(first.stdout), records(again.stdout)
    assert [r["name"] for r in before] == [r["name"] for r in after]
    for old, new in zip(before, after):
        assert "cached" not in old and new["cached"] is True
        assert old["code"] == new["code"] and old["size"] == new["size"]
    # --rehash reads every file again, and keeps what it read.
    rehashed = cached_run(["--rehash", "-r", "."], cache, root)
    assert [r["code"] for r in records(rehashed.stdout)] == [r["code"] for r in before]
    assert not any("cached" in r for r in records(rehashed.stdout))
    # Checking a manifest goes through the cache too.
    manifest = tmp_path / "manifest.jsonl"
    manifest.write_bytes(first.stdout)
    checked = cached_run(["-c", str(manifest)], cache, root)
    assert checked.returncode == 0, checked.stderr
    assert all(r["ok"] and r["cached"] for r in records(checked.stdout))
    # The same codes for the same paths spelled otherwise, from elsewhere.
    absolute = cached_run([str(root / "a")], cache, tmp_path)
    assert records(absolute.stdout)[0]["cached"] is True


@posix_only
@pytest.mark.skipif(EMULATED or shutil.which("strace") is None,
                    reason="strace, natively, to see what is opened")
def test_one_changed_file_is_the_only_one_read(aged, tmp_path):
    work = aged[0] / "copy"
    cache = tmp_path / "codes.sqlite"
    assert cached_run(["-r", "."], cache, work).returncode == 0
    with open(work / "b", "ab") as file:
        file.write(b"more")
    trace = tmp_path / "trace"
    # LeakSanitizer, in a sanitizer's build, cannot work under ptrace.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(trace)] +
                            command(["--cache=" + str(cache), "-r", "."]), cwd=work,
                            capture_output=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    got = records(result.stdout)
    assert [r["path"] for r in got if "cached" not in r] == ["./b"]
    opened = [line for line in trace.read_text(errors="replace").splitlines()
              if '"./' in line and "O_DIRECTORY" not in line and "= -1" not in line]
    # The changed file alone is opened (read ahead, then hashed).
    assert opened and all('"./b"' in line for line in opened), opened


def rewrite_same_size_time_put_back(path):
    was = os.stat(path)
    data = path.read_bytes()
    path.write_bytes(bytes([data[0] ^ 1]) + data[1:])
    os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))


def replace_by_rename(path):
    was = os.stat(path)
    data = path.read_bytes()
    other = path.with_name(path.name + ".new")
    other.write_bytes(bytes([data[0] ^ 2]) + data[1:])
    os.utime(other, ns=(was.st_atime_ns, was.st_mtime_ns))
    os.replace(other, path)


def chmod_only(path):
    os.chmod(path, 0o600)


def append(path):
    with open(path, "ab") as file:
        file.write(b"!")


CHANGES = [rewrite_same_size_time_put_back, replace_by_rename, append]
if not WINDOWS:
    CHANGES.append(chmod_only)


def test_every_change_is_read_again(aged, tmp_path):
    """A same-size rewrite with its time put back (only the change time
    tells), a file replaced by rename (another inode, the same size and
    times), an append, a chmod (the change time alone): each is read again."""
    folder = aged[0] / "changes"
    names = [change.__name__ for change in CHANGES]
    cache = tmp_path / "codes.sqlite"
    assert cached_run(names, cache, folder).returncode == 0
    for change in CHANGES:
        change(folder / change.__name__)
    result = cached_run(names, cache, folder)
    assert result.returncode == 0, result.stderr
    for record in records(result.stdout):
        assert "cached" not in record, record["path"]
        assert record["code"] == sha1_hex((folder / record["path"]).read_bytes()), record["path"]


def whole_second_file_system(tmp_path):
    """An ext4 made with 128-byte inodes, which keep no nanoseconds, on a
    loop device: times in whole seconds. None where it cannot be had."""
    if WINDOWS or EMULATED or os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        return None
    image, mount = tmp_path / "seconds.img", tmp_path / "seconds"
    mount.mkdir()
    with open(image, "wb") as file:
        file.truncate(16 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)], capture_output=True,
                          timeout=60)
    if made.returncode != 0:
        return None
    if subprocess.run(["mount", "-o", "loop", str(image), str(mount)], capture_output=True,
                      timeout=60).returncode != 0:
        return None
    return mount


def test_racy_files_are_never_served_stale(tmp_path):
    """Written, hashed and written again within one second, with the same
    size: the same inode, size and times as when the code was kept. On a
    file system of whole seconds the second code must still be read, then
    and later."""
    mount = whole_second_file_system(tmp_path)
    if mount is None:
        pytest.skip("no loop mount of a whole-second ext4 here (root, mkfs.ext4, natively)")
    try:
        cache = tmp_path / "codes.sqlite"
        racy = mount / "racy"
        for attempt in range(5):
            racy.write_bytes(b"first!")
            stamp = os.stat(racy)
            assert cached_run(["racy"], cache, mount).returncode == 0
            racy.write_bytes(b"second")
            again = os.stat(racy)
            if (again.st_mtime_ns, again.st_ctime_ns) == (stamp.st_mtime_ns, stamp.st_ctime_ns):
                break  # the same facts: only the racy rule keeps the old code out
        else:
            pytest.skip("every rewrite fell into another second")
        assert stamp.st_mtime_ns % 1_000_000_000 == 0, "not a whole-second file system"
        for _ in range(3):
            got = records(cached_run(["racy"], cache, mount).stdout)[0]
            assert got["code"] == sha1_hex(b"second")
        age(racy)
        got = records(cached_run(["racy"], cache, mount).stdout)[0]
        assert got["code"] == sha1_hex(b"second")
        got = records(cached_run(["racy"], cache, mount).stdout)[0]
        assert got["code"] == sha1_hex(b"second") and got["cached"] is True
    finally:
        subprocess.run(["umount", str(mount)], capture_output=True, timeout=60)


def garbage(path):
    path.write_bytes(b"not a database at all\n" * 100)


def another_programs_database(path):
    with sqlite3.connect(path) as db:
        db.execute("create table notes(text)")
        db.execute("insert into notes values ('mine')")
    db.close()


@pytest.mark.parametrize("make", [garbage, another_programs_database])
def test_a_file_that_is_no_cache_of_ours_is_left_alone(tree, tmp_path, make):
    root, contents = tree
    cache = tmp_path / "notes.db"
    make(cache)
    before = cache.read_bytes()
    plain = run(["-r", "."], cwd=root)
    result = run(["--cache=" + str(cache), "-r", "."], cwd=root)
    assert result.returncode == 0 and result.stdout == plain.stdout
    assert b"warning: cache" in result.stderr and b"going on without it" in result.stderr
    assert cache.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["notes.db"], "files made beside it"


def small_tmpfs(tmp_path, options):
    if WINDOWS or os.geteuid() != 0:
        return None
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount)],
                          capture_output=True, timeout=60)
    return mount if done.returncode == 0 else None


@pytest.mark.parametrize("options", ["ro,size=1m", "size=96k"])
def test_a_folder_that_takes_no_cache_costs_a_warning_only(tree, tmp_path, options):
    """A read-only folder, and a disk that fills up: the codes are right and
    the status is 0; only standard error tells."""
    root, contents = tree
    mount = small_tmpfs(tmp_path, options)
    if mount is None:
        pytest.skip("needs root to mount a small tmpfs")
    try:
        if "ro" not in options:
            # Most of the disk taken, so that the cache fills it.
            (mount / "ballast").write_bytes(b"x" * (80 << 10))
        plain = run(["-r", "."], cwd=root)
        result = run(["--cache=" + str(mount / "codes.sqlite"), "-r", "."], cwd=root)
        assert result.returncode == 0, result.stderr
        assert result.stdout == plain.stdout or all(
            r["code"] == p["code"] for r, p in zip(records(result.stdout), records(plain.stdout)))
        assert b"warning: cache" in result.stderr, result.stderr
    finally:
        subprocess.run(["umount", str(mount)], capture_output=True, timeout=60)


@posix_only
def test_runs_at_once_and_one_killed(aged, tmp_path):
    files = MANY
    folder = aged[0] / "many"
    cache = tmp_path / "codes.sqlite"
    # One run killed with SIGKILL mid-way, its list still coming.
    victim = subprocess.Popen(command(["--cache=" + str(cache), "--files-from", "-"]),
                              cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    victim.stdin.write("".join(name + "\n" for name in files[:150]).encode())
    victim.stdin.flush()
    victim.stdout.readline()
    time.sleep(1.5)  # long enough for it to keep a batch of codes
    victim.send_signal(signal.SIGKILL)
    victim.wait(timeout=60)
    victim.stdin.close()
    victim.stdout.close()
    # Two at once, then a third that must find every code right.
    both = [subprocess.Popen(command(["--cache=" + str(cache)] + files), cwd=folder,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
    outputs = [p.communicate(timeout=300) for p in both]
    for process, (out, err) in zip(both, outputs):
        assert process.returncode == 0 and b"warning" not in err, err
    third = cached_run(files, cache, folder)
    got = records(third.stdout)
    assert all(r["cached"] for r in got)
    for record in got:
        assert record["code"] == sha1_hex((folder / record["path"]).read_bytes())
    for out, _ in outputs:
        assert [r["code"] for r in records(out)] == [r["code"] for r in got]


def test_prune_drops_the_entries_of_files_that_are_gone(tmp_path):
    names = ["keep", "gone1", "gone2"]
    for name in names:
        (tmp_path / name).write_bytes(name.encode())
    cache = tmp_path / "codes.sqlite"
    assert cached_run(names, cache, tmp_path).returncode == 0
    os.remove(tmp_path / "gone1")
    os.remove(tmp_path / "gone2")
    pruned = run(["--cache=" + str(cache), "--cache-prune"], cwd=tmp_path, input=b"")
    assert pruned.returncode == 0 and pruned.stdout == b""
    assert b"2 entries of files that are gone dropped" in pruned.stderr, pruned.stderr
    again = run(["--cache=" + str(cache), "--cache-prune"], cwd=tmp_path, input=b"")
    assert b"0 entries of files that are gone dropped" in again.stderr, again.stderr


@posix_only
def test_the_default_place_and_a_value_only_after_equals(tree, tmp_path):
    root, contents = tree
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "xdg"))
    # "--cache a" keeps a a file to hash: the cache goes to its default place.
    result = run(["--cache", "a"], cwd=root, env=env)
    assert result.returncode == 0, result.stderr
    assert [r["path"] for r in records(result.stdout)] == ["a"]
    assert (tmp_path / "xdg" / "filecodes" / "codes.sqlite").is_file()
    again = run(["--cache", "a"], cwd=root, env=env)
    assert records(again.stdout)[0]["cached"] is True
    for args, says in [(["--rehash", "a"], b"--rehash requires --cache"),
                       (["--cache-prune"], b"--cache-prune requires --cache")]:
        refused = run(args, cwd=root, env=env)
        assert refused.returncode == 2 and says in refused.stderr, refused.stderr


def test_names_outside_the_bmp(aged, tmp_path):
    """A file and a cache named with characters outside the Basic
    Multilingual Plane: UTF-16 surrogate pairs on Windows."""
    folder = aged[0] / "smile"
    cache = tmp_path / "\U0001F4BE.sqlite"
    first = cached_run([SMILE], cache, folder)
    assert first.returncode == 0, first.stderr
    again = records(cached_run([SMILE], cache, folder).stdout)[0]
    assert again["path"] == SMILE and again["cached"] is True
    assert again["code"] == sha1_hex(b"smile")


def test_a_file_changing_while_read_is_never_kept(tmp_path):
    growing = tmp_path / "growing.log"
    with open(growing, "wb") as file:
        file.truncate((256 if EMULATED else 1024) << 20)
    age(growing)
    cache = tmp_path / "codes.sqlite"
    writer = subprocess.Popen(["python3", "-c",
                               "import sys, time\n"
                               "while True:\n"
                               "    open(sys.argv[1], 'ab').write(b'x'); time.sleep(0.005)\n",
                               str(growing)])
    try:
        for args in (["growing.log"], ["--no-change-check", "growing.log"]):
            got = records(cached_run(args, cache, tmp_path, timeout=600).stdout)[0]
            assert "cached" not in got
    finally:
        writer.kill()
        writer.wait(timeout=60)
    age(growing)
    # Nothing was kept: the file is read, then kept, then served.
    assert "cached" not in records(cached_run(["growing.log"], cache, tmp_path).stdout)[0]
    assert records(cached_run(["growing.log"], cache, tmp_path).stdout)[0]["cached"] is True
