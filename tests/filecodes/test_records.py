"""Every record of a tree with hard names, against hashlib, sha1sum and the
filecode tool; sha1sum -c on --format sum; filecodes -c on sha1sum's own
manifests; the command line's exit statuses."""
import os
import subprocess

import pytest

from conftest import (EMULATED, WINDOWS, posix_only, records, run, sha1_of, tool_code)


def hard_tree(root):
    """A tree whose names break naive tools; returns its files' relative
    paths (bytes) in the order a walk gives them: byte order at each level."""
    names = [b"plain", b"with space", b"-leading-dash", b"back\\slash", b"new\nline",
             b"tab\there", b'quote"and\x01control', b"n" * 255, "é-ünïcode".encode(),
             b"\xff\xfe-not-utf8", b"\xed\xa0\x80-surrogate-bytes"]
    files = {}
    for index, name in enumerate(names):
        files[name] = bytes(range(index % 7)) * (index * 397 + 1)
    files[b"empty"] = b""
    deep = b"/".join([b"d" * 200] * 17)  # 3,400 bytes of folders, below PATH_MAX
    files[deep + b"/deep-file"] = b"deep" * 1000
    files[b"sub/inner"] = b"inner"
    for relative, content in files.items():
        path = os.path.join(os.fsencode(root), relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)

    def walk(folder, prefix):
        out = []
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            if os.path.isdir(path):
                out += walk(path, prefix + entry + b"/")
            else:
                out.append(prefix + entry)
        return out
    return walk(os.fsencode(root), b"")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    if WINDOWS:
        pytest.skip("Linux names; the Wine tests have their own")
    root = tmp_path_factory.mktemp("hard")
    return root, hard_tree(root / "t")


@posix_only
def test_every_record_is_the_files_code(tree):
    root, files = tree
    result = run(["-r", "t"], cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    got = records(result.stdout)
    assert [r["name"] for r in got] == [b"t/" + f for f in files]
    sha1sum = subprocess.run(["sha1sum", "--"] + [b"t/" + f for f in files if b"\n" not in f
                                                 and b"\\" not in f],
                             cwd=root, capture_output=True, check=True).stdout.split(b"\n")
    by_sha1sum = {line[42:]: line[:40].decode().upper() for line in sha1sum if line}
    for record in got:
        path = root / os.fsdecode(record["name"])
        assert set(record) == {"path" if "path" in record else "path_base64", "code", "size",
                               "name"}
        assert record["code"] == sha1_of(path)
        assert record["size"] == path.stat().st_size
        if record["name"] in by_sha1sum:
            assert record["code"] == by_sha1sum[record["name"]]
    # The tool, the library's own oracle, on a few of them: the same text.
    for record in got[:4] + got[-3:]:
        assert record["code"] == tool_code(record["name"], "sha1", cwd=root)


@posix_only
def test_crc64_codes_are_the_tools(tree):
    root, files = tree
    paths = [b"t/" + f for f in files]
    result = run(["--hash", "crc64", "--"] + paths, cwd=root)
    assert result.returncode == 0, result.stderr
    got = records(result.stdout)
    assert [r["name"] for r in got] == paths
    for record in got[::3]:
        assert record["code"] == tool_code(record["name"], "crc64", cwd=root)


@posix_only
def test_sum_format_is_checked_by_sha1sum(tree):
    root, files = tree
    result = run(["--format", "sum", "-r", "t"], cwd=root)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split(b"\n")[:-1]
    assert len(lines) == len(files)
    assert any(line.startswith(b"\\") for line in lines)  # the escaped names
    check = subprocess.run(["sha1sum", "--strict", "-c", "-"], cwd=root, input=result.stdout,
                           capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout.count(b": OK\n") == len(files)


@posix_only
def test_gnu_and_bsd_manifests_are_checked(tree):
    root, files = tree
    paths = [b"t/" + f for f in files]
    gnu = subprocess.run(["sha1sum", "--"] + paths, cwd=root, capture_output=True,
                         check=True).stdout
    binary = subprocess.run(["sha1sum", "-b", "--"] + paths[:5], cwd=root, capture_output=True,
                            check=True).stdout
    tags = subprocess.run(["sha1sum", "--tag", "--"] + paths[5:], cwd=root, capture_output=True,
                          check=True).stdout
    assert gnu.count(b"\n\\") >= 2  # sha1sum escaped the newline and the backslash
    upper = gnu.split(b"\n")[0]
    upper = upper[:40].upper() + upper[40:] + b"\r\n"  # upper case, a CR LF line end
    manifest = root / "all.sha1"
    manifest.write_bytes(gnu + binary + tags + upper + b"# a comment\n\n")
    result = run(["-c", "all.sha1"], cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    got = records(result.stdout)
    expected_names = paths + paths[:5] + paths[5:] + paths[:1]
    assert [r["name"] for r in got] == expected_names
    assert all(r["ok"] and r["code"] == r["expected"] for r in got)

    # One file changed, one gone, one line broken: each said, the rest checked.
    changed = root / os.fsdecode(paths[2])
    original = changed.read_bytes()
    changed.write_bytes(original + b"!")
    broken = gnu.split(b"\n")
    plain = broken.index(next(line for line in broken if line.endswith(b"  t/plain")))
    broken[plain] = broken[plain][:42] + b"t/gone"
    broken.insert(3, b"0123xyz not-a-code")
    manifest.write_bytes(b"\n".join(broken))
    try:
        result = run(["-c", "all.sha1"], cwd=root)
        quiet = run(["-c", "--quiet", "--ignore-missing", "all.sha1"], cwd=root)
    finally:
        changed.write_bytes(original)
    assert result.returncode == 1
    got = records(result.stdout)
    assert len(got) == len(paths)
    by_name = {r["name"]: r for r in got}
    assert by_name[paths[2]]["ok"] is False and by_name[paths[2]]["code"] != ""
    assert by_name[b"t/gone"]["error"] == "not-found" and by_name[b"t/gone"]["ok"] is False
    assert sum(r["ok"] for r in got) == len(paths) - 2
    assert b"all.sha1:4: improperly formatted line" in result.stderr
    assert b"1 computed code did NOT match" in result.stderr
    assert quiet.returncode == 1
    assert [r["name"] for r in records(quiet.stdout)] == [paths[2]]


@posix_only
def test_own_manifest_round_trips(tree):
    """JSON Lines written by one run, names not in UTF-8 among them, check in
    the next, in the sha1sum -c layout too."""
    root, files = tree
    made = run(["-r", "t"], cwd=root)
    (root / "own.jsonl").write_bytes(made.stdout)
    result = run(["-c", "own.jsonl"], cwd=root)
    assert result.returncode == 0, result.stderr
    assert all(r["ok"] for r in records(result.stdout))
    assert len(records(result.stdout)) == len(files)
    # The same records as another program might write them: keys in another
    # order, spaces, escapes where none are needed.
    import json
    rewritten = b"".join(json.dumps(json.loads(line), sort_keys=True, indent=None).encode() +
                         b"\n" for line in made.stdout.split(b"\n")[:-1])
    (root / "rewritten.jsonl").write_bytes(rewritten)
    again = run(["-c", "rewritten.jsonl"], cwd=root)
    assert again.returncode == 0, again.stderr
    assert again.stdout == result.stdout.replace(b"own.jsonl", b"rewritten.jsonl")
    crc = run(["--hash", "crc64", "-r", "t"], cwd=root)
    (root / "own.crc").write_bytes(crc.stdout)
    result = run(["-c", "--format", "sum", "own.crc"], cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(b": OK\n") == len(files)


@pytest.mark.parametrize("args, status, says", [
    (["--bogus"], 2, b"--bogus"),
    (["--hash", "md5", "x"], 2, b"md5"),
    # The values the names stand for are no names.
    (["--hash", "1", "x"], 2, b"1 not in"),
    (["--format", "0", "x"], 2, b"0 not in"),
    (["-j"], 2, b"threads"),
    (["-j", "many"], 2, b"many"),
    # Options that need another, or exclude one, in CLI11's words.
    (["--quiet", "x"], 2, b"--quiet requires --check"),
    (["--ignore-missing", "x"], 2, b"--ignore-missing requires --check"),
    (["-0", "x"], 2, b"--null requires --files-from"),
    (["-L", "x"], 2, b"--follow requires --recursive"),
    (["-c", "-r", "x"], 2, b"--recursive excludes --check"),
    (["--files-from", "list", "-c"], 2, b"--files-from excludes --check"),
    (["--no-progress", "--progress", "x"], 2, b"--progress excludes --no-progress"),
    # Help wins over a clash, an unknown option over both.
    (["--quiet", "--help"], 0, b""),
    (["--help", "--quiet", "--bogus"], 2, b"--bogus"),
    (["--files-from", "does-not-exist"], 2, b"does-not-exist"),
    (["-c", "does-not-exist"], 2, b"does-not-exist"),
    (["--files-from", "-", "-"], 2, b"standard input"),
    (["--help"], 0, b""),
    (["--version"], 0, b""),
])
def test_command_line_statuses(tmp_path, args, status, says):
    if WINDOWS and args not in (["--bogus"], ["--version"]):
        pytest.skip("the same parser; two cases show it under Wine")
    result = run(args, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert says in result.stderr
    if status == 0:
        assert result.stderr == b"" and result.stdout.startswith((b"Usage:", b"filecodes "))
