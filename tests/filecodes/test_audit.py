"""filecodes --audit: a tree against a manifest (the program's own records,
sha1sum's lines, BSD tags), every status in its place, the summary and the
exit status, how paths are matched, and the memory a large manifest costs.
The oracles are hashlib, a CRC-64/XZ written here (checked against the
tool), sha1sum and the file contents the tests wrote."""
import base64
import collections
import hashlib
import json
import os
import subprocess

import pytest

from conftest import EMULATED, WINDOWS, command, posix_only, records, run, tool_code

SEP = b"\\" if WINDOWS else b"/"
ROOT_READS_ALL = not WINDOWS and os.geteuid() == 0
# The sanitizer workflows set these: the peak memory is then partly the
# sanitizer's (shadow memory, redzones), printed but not bounded.
SANITIZED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))


def crc64(data):
    """CRC-64/XZ bit by bit: reflected, all ones in and out."""
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xC96C5795D7870F42 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def code(kind, data):
    return hashlib.sha1(data).hexdigest().upper() if kind == "sha1" else str(crc64(data))


def name_field(key, name):
    try:
        return {key: name.decode("utf-8")}
    except UnicodeDecodeError:
        return {key + "_base64": base64.b64encode(name).decode()}


def audit_records(output):
    """The records, checked for compact JSON in the program's order, as
    dicts in the order of their fields."""
    records(output)
    return [json.loads(line) for line in output.split(b"\n")[:-1]]


def summary(counts, label=b"m"):
    return b"filecodes: %s: %d same, %d changed, %d missing, %d new, %d moved, %d failed\n" % (
        label, *(counts.get(s, 0) for s in ["same", "changed", "missing", "new", "moved",
                                             "failed"]))


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content)


# The tree the manifest is made of. Where names break naive tools (a line
# feed, a backslash, bytes that are not UTF-8) the system must be POSIX.
BEFORE = {
    b"changed.txt": b"before",
    b"dup-a": b"twin", b"dup-b": b"twin",          # one code twice: no move
    b"empty": b"",                                 # 0 bytes: no move
    b"gone.txt": b"gone",
    b"old-name.bin": b"moved content",
    b"same.txt": b"same",
    b"solo": b"solo content",                      # two copies come, it goes
    b"zz-original": b"original",                   # stays, a copy comes before it
}
POSIX_BEFORE = {
    b"pipe": b"a file, then a FIFO",
    b"new\nline": b"line feed", b"back\\slash": b"backslash",
    b"\xff-not-utf8": b"not UTF-8", b"old-\xfe.bin": b"moved, not UTF-8",
}
LOCKED = not WINDOWS and not ROOT_READS_ALL


def before():
    tree = dict(BEFORE)
    if not WINDOWS:
        tree.update(POSIX_BEFORE)
    if LOCKED:
        tree[b"locked"] = b"unreadable later"
    return tree


def change(t):
    """What happened to the tree since the manifest."""
    p = lambda name: os.path.join(os.fsencode(t), name)
    write(p(b"changed.txt"), b"after")
    os.rename(p(b"dup-a"), p(b"dup-c"))
    os.remove(p(b"gone.txt"))
    os.rename(p(b"empty"), p(b"empty-2"))
    os.mkdir(p(b"sub"))
    os.rename(p(b"old-name.bin"), p(b"sub/new-name.bin"))
    os.remove(p(b"solo"))
    write(p(b"solo-copy1"), b"solo content")
    write(p(b"solo-copy2"), b"solo content")
    write(p(b"a-copy"), b"original")
    write(p(b"fresh.txt"), b"fresh")
    if not WINDOWS:
        os.remove(p(b"pipe"))
        os.mkfifo(p(b"pipe"))
        os.rename(p(b"old-\xfe.bin"), p(b"sub/\xfd-new.bin"))
    if LOCKED:
        os.chmod(p(b"locked"), 0)


# What the audit says, in its order: the walk's records as they come; the
# new files held back for being possible moves, in walk order, once the walk
# has ended; then the missing entries in the manifest's order.
# (name, status, content now, content the manifest had, moved from, failure)
FIFO = ("not-a-file", "a FIFO, not opened in a walk")
POSIX_ONLY = {b"back\\slash", b"new\nline", b"pipe", b"\xff-not-utf8", b"sub/\xfd-new.bin"}
ROWS = [
    (b"back\\slash", "same", b"backslash", None, None, None),
    (b"changed.txt", "changed", b"after", b"before", None, None),
    (b"dup-b", "same", b"twin", None, None, None),
    (b"dup-c", "new", b"twin", None, None, None),
    (b"empty-2", "new", b"", None, None, None),
    (b"fresh.txt", "new", b"fresh", None, None, None),
    (b"locked", "failed", None, b"unreadable later", None, ("permission", "Permission denied")),
    (b"new\nline", "same", b"line feed", None, None, None),
    (b"pipe", "failed", None, b"a file, then a FIFO", None, FIFO),
    (b"same.txt", "same", b"same", None, None, None),
    # The second copy of solo's code is new at once: the first claimed it.
    (b"solo-copy2", "new", b"solo content", None, None, None),
    (b"zz-original", "same", b"original", None, None, None),
    (b"\xff-not-utf8", "same", b"not UTF-8", None, None, None),
    # Held: zz-original came after all; solo's code came twice.
    (b"a-copy", "new", b"original", None, None, None),
    (b"solo-copy1", "new", b"solo content", None, None, None),
    (b"sub/new-name.bin", "moved", b"moved content", None, b"old-name.bin", None),
    (b"sub/\xfd-new.bin", "moved", b"moved, not UTF-8", None, b"old-\xfe.bin", None),
    (b"dup-a", "missing", None, b"twin", None, None),
    (b"empty", "missing", None, b"", None, None),
    (b"gone.txt", "missing", None, b"gone", None, None),
    (b"solo", "missing", None, b"solo content", None, None),
]


def expected(kind, walked, spelled):
    """`walked(name)`: the path the walk gives t/name; `spelled(name)`: the
    manifest's spelling of it."""
    out = []
    for name, status, now, was, moved_from, failure in ROWS:
        if (WINDOWS and name in POSIX_ONLY) or (name == b"locked" and not LOCKED):
            continue
        record = name_field("path", spelled(name) if status == "missing" else walked(name))
        record["status"] = status
        if moved_from is not None:
            record.update(name_field("from", spelled(moved_from)))
        if was is not None:
            record["was"] = code(kind, was)
        if failure:
            record.update(code="", error=failure[0], message=failure[1])
        elif status != "missing":
            record.update(code=code(kind, now), size=len(now))
        out.append(record)
    return out


def make_manifest(root, form, folder=b"t", name="m"):
    """The manifest of root/folder, by filecodes itself or by sha1sum."""
    paths = []
    for top, dirs, files in os.walk(os.path.join(os.fsencode(root), folder)):
        dirs.sort()
        paths += [os.path.relpath(os.path.join(top, f), os.fsencode(root)) for f in files]
    paths.sort()
    if form in ("own", "crc64"):
        args = ["-r", folder] + (["--hash", "crc64"] if form == "crc64" else [])
        made = run(args, cwd=root)
        assert made.returncode == 0, made.stderr
        content = made.stdout
    else:
        content = subprocess.run(["sha1sum"] + (["--tag"] if form == "bsd" else []) + ["--"] +
                                 paths, cwd=root, capture_output=True, check=True).stdout
    (root / name).write_bytes(content)
    return content


@pytest.mark.parametrize("form", ["own", "crc64", "gnu", "bsd"])
def test_every_status_in_its_place(tmp_path, form):
    for name, content in before().items():
        write(os.path.join(os.fsencode(tmp_path), b"t", name), content)
    manifest = make_manifest(tmp_path, form)
    if form == "gnu" and not WINDOWS:
        # sha1sum's own escapes: a backslash, and a line feed as \n.
        assert b"\n\\" in manifest and b"new\\nline" in manifest and b"back\\\\slash" in manifest
    change(tmp_path / "t")
    try:
        result = run(["--audit", "m", "-r", "t"], cwd=tmp_path)
    finally:
        if LOCKED:
            os.chmod(tmp_path / "t" / "locked", 0o600)
    kind = "crc64" if form == "crc64" else "sha1"
    walked = lambda name: b"t" + SEP + name.replace(b"/", SEP)
    spelled = walked if form in ("own", "crc64") else (lambda name: b"t/" + name)
    want = expected(kind, walked, spelled)
    got = audit_records(result.stdout)
    assert got == want
    assert [list(r) for r in got] == [list(r) for r in want]  # the fields' order
    counts = collections.Counter(r["status"] for r in want)
    assert result.stderr == summary(counts)
    assert result.returncode == 1
    if form == "crc64":
        # The oracle against the library's own, on one file.
        assert code("crc64", b"after") == tool_code(os.path.join("t", "changed.txt"), "crc64",
                                                   cwd=tmp_path)


@pytest.fixture
def small(tmp_path):
    for name in ["a", "b", "sub/c"]:
        write(os.path.join(tmp_path, "t", name), name.encode() * 3)
    return tmp_path


def test_no_path_audits_the_manifests_own_paths(small):
    """Without PATH the manifest's paths, in its order, each once; a path
    listed again is left out and said; missing entries at the end."""
    manifest = make_manifest(small, "own")
    lines = manifest.split(b"\n")
    (small / "m").write_bytes(lines[2] + b"\n" + lines[0] + b"\n" + lines[1] + b"\n" +
                              lines[0] + b"\n")
    os.remove(small / "t" / "b")
    write(small / "t" / "sub" / "c", b"new c")
    write(small / "t" / "unlisted", b"never looked at")
    result = run(["--audit", "m"], cwd=small)
    c = b"t" + SEP + b"sub" + SEP + b"c"
    a = b"t" + SEP + b"a"
    assert audit_records(result.stdout) == [
        dict(name_field("path", c), status="changed", was=code("sha1", b"sub/c" * 3),
             code=code("sha1", b"new c"), size=5),
        dict(name_field("path", a), status="same", code=code("sha1", b"aaa"), size=3),
        dict(name_field("path", b"t" + SEP + b"b"), status="missing", was=code("sha1", b"bbb")),
    ]
    assert result.stderr == (b"filecodes: m: 1 line names a path again; the first line with a "
                             b"path is the one audited\n" +
                             summary({"same": 1, "changed": 1, "missing": 1}))
    assert result.returncode == 1


def test_manifest_from_standard_input(small):
    """Spooled, since its lines are read again: the same records as from a
    file."""
    manifest = make_manifest(small, "own")
    write(small / "t" / "sub" / "c", b"changed")
    from_file = run(["--audit", "m", "-r", "t"], cwd=small)
    from_pipe = run(["--audit", "-", "-r", "t"], cwd=small, input=manifest)
    assert from_pipe.stdout == from_file.stdout
    assert [r["status"] for r in audit_records(from_pipe.stdout)] == ["same", "same", "changed"]
    assert from_pipe.stderr == summary({"same": 2, "changed": 1}, b"standard input")
    assert from_pipe.returncode == from_file.returncode == 1


# How the manifest's paths and the audited ones meet: by their keys, with
# "." components and repeated separators gone, relative never meeting
# absolute; entries outside the paths audited are left out.
@pytest.mark.parametrize("made_from, audited, statuses, outside", [
    ("t", ["-r", "t"], ["same"] * 3, 0),
    ("./t", ["-r", "t"], ["same"] * 3, 0),
    ("t", ["-r", ".//t/"], ["same"] * 3, 0),
    ("t", ["-r", "t/sub"], ["same"], 2),
    ("t", ["t/b", "./t/a"], ["same"] * 2, 1),
    ("t", ["t/a", "t/sub"], ["same", "failed"], 2),     # a folder without -r: is-directory
    ("t", ["-r", "."], ["new"] + ["same"] * 3, 0),      # "." holds the manifest, ./m
    ("t", ["-r", "ABS"], ["new"] * 3, 3),
    ("ABS", ["-r", "ABS"], ["same"] * 3, 0),
])
def test_paths_meet_however_spelled(small, made_from, audited, statuses, outside):
    absolute = os.path.join(str(small), "t")
    made_from = absolute if made_from == "ABS" else made_from
    made = run(["-r", made_from], cwd=small)
    (small / "m").write_bytes(made.stdout)
    result = run(["--audit", "m"] + [absolute if a == "ABS" else a for a in audited], cwd=small)
    got = audit_records(result.stdout)
    assert [r["status"] for r in got] == statuses
    assert all(r["error"] == "is-directory" for r in got if r["status"] == "failed")
    counts = collections.Counter(statuses)
    note = b"filecodes: m: %d %s outside the paths audited, left out\n" % (
        outside, b"entry" if outside == 1 else b"entries")
    assert result.stderr == (note if outside else b"") + summary(counts)
    assert result.returncode == (0 if statuses == ["same"] * len(statuses) else 1)


def test_a_manifest_with_a_bad_line_fails_the_audit(small):
    """As -c: the line is told by number, the rest audited, the status 1."""
    manifest = make_manifest(small, "own")
    (small / "m").write_bytes(manifest + b"not a line of a manifest\n")
    result = run(["--audit", "m", "-r", "t"], cwd=small)
    assert [r["status"] for r in audit_records(result.stdout)] == ["same"] * 3
    assert result.stderr == (b"filecodes: m:4: improperly formatted line (the code is neither "
                             b"SHA-1 nor CRC-64)\n"
                             b"filecodes: WARNING: 1 line is improperly formatted\n" +
                             summary({"same": 3}))
    assert result.returncode == 1


@pytest.mark.parametrize("args, says", [
    (["--audit", "m", "-c", "t"], b"excludes"),
    (["--audit", "m", "--files-from", "list"], b"excludes"),
    (["--audit", "m", "--format", "sum", "t"], b"--format sum"),
    (["--audit", "m", "-"], b"standard input"),
    (["--audit", "m", "--quiet", "t"], b"--quiet requires --check"),
    (["--audit"], b"--audit"),
    (["--audit", "absent", "t"], b"absent: "),
    (["--audit", "t", "t"], b"t: "),  # a folder is no manifest
])
def test_command_line(small, args, says):
    make_manifest(small, "own")
    result = run(args, cwd=small)
    assert result.returncode == 2, result.stderr
    assert says in result.stderr and result.stdout == b""


@posix_only
def test_names_not_in_utf8_round_trip(tmp_path):
    """A name that is not UTF-8 goes into the manifest as path_base64 and
    comes back as the same file; moved, as from_base64."""
    t = os.path.join(os.fsencode(tmp_path), b"t")
    write(os.path.join(t, b"\xe9t\xe9"), b"latin-1 name")
    write(os.path.join(t, b"\x80\x81"), b"moved")
    made = make_manifest(tmp_path, "own")
    assert made.count(b"path_base64") == 2
    os.rename(os.path.join(t, b"\x80\x81"), os.path.join(t, b"\xfe"))
    result = run(["--audit", "m", "-r", "t"], cwd=tmp_path)
    assert audit_records(result.stdout) == [
        dict(name_field("path", b"t/\xe9t\xe9"), status="same", code=code("sha1", b"latin-1 name"),
             size=12),
        dict(name_field("path", b"t/\xfe"), status="moved", **name_field("from", b"t/\x80\x81"),
             code=code("sha1", b"moved"), size=5),
    ]
    assert result.returncode == 1


def test_a_large_manifest_costs_a_compact_index(tmp_path):
    """1,000,000 entries (20,000 under an emulator, 200,000 under a
    sanitizer), nearly all missing, so that each is read back from the
    manifest, and one new file, so that the index by code is built too. The
    peak resident memory, from GNU time, is printed against that of 10,000
    entries; natively each entry may cost at most 80 bytes (the index needs
    44), less than a std::string of each path alone would come to."""
    count = 20_000 if EMULATED else 200_000 if SANITIZED else 1_000_000
    present = 50
    for index in range(present):
        write(tmp_path / "t" / ("file-%07d.dat" % index), b"%d" % index)
    write(tmp_path / "t" / "new-file", b"new")
    peaks = {}
    for entries in [10_000, count]:
        manifest = tmp_path / "m"
        with open(manifest, "wb") as file:
            for index in range(entries):
                name = "t%sfile-%07d.dat" % ("/" if index < present else "/gone/dir-%03d/" % (
                    index % 1000), index)
                file.write(b'{"path":"%s","code":"%s","size":%d}\n' % (
                    name.encode(), hashlib.sha1(b"%d" % index).hexdigest().upper().encode(),
                    len(b"%d" % index)))
        peak = tmp_path / "peak"
        with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
            status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] +
                                    command(["--audit", "m", "-r", "t"]), cwd=tmp_path,
                                    stdout=out, stderr=err, timeout=600).returncode
        assert status == 1, (tmp_path / "err").read_bytes()
        assert (tmp_path / "err").read_bytes() == summary(
            {"same": present, "missing": entries - present, "new": 1})
        with open(tmp_path / "out", "rb") as out:
            lines = out.readlines()
        assert len(lines) == entries + 1
        last = json.loads(lines[-1])
        assert last["status"] == "missing" and last["path"] == "t/gone/dir-%03d/file-%07d.dat" % (
            (entries - 1) % 1000, entries - 1)
        assert last["was"] == hashlib.sha1(b"%d" % (entries - 1)).hexdigest().upper()
        peaks[entries] = int(peak.read_text().split()[-1])
    per_entry = (peaks[count] - peaks[10_000]) * 1024 / (count - 10_000)
    print("\npeak resident memory: %d KiB for 10,000 entries, %d KiB for %d: %.1f bytes an entry%s"
          % (peaks[10_000], peaks[count], count, per_entry,
             " (the emulator's)" if EMULATED else " (with the sanitizer's)" if SANITIZED else ""))
    if not EMULATED and not SANITIZED:
        assert per_entry < 80
