"""The Windows program under Wine: names outside the Basic Multilingual Plane
(surrogate pairs in UTF-16) through the command line, a walk and a manifest,
written out as UTF-8; the errors Windows gives their words."""
import hashlib
import os

import pytest

from conftest import records, run, sha1_of, windows_only

NAMES = ["\U0001F600 grin.txt", "\U0001D11E clef", "日本語", "plain", "z-last"]


@pytest.fixture
def tree(tmp_path):
    folder = tmp_path / "t"
    (folder / "\U0001F4C1 sub").mkdir(parents=True)
    for index, name in enumerate(NAMES):
        (folder / name).write_bytes(b"%d" % index * (index + 1))
    (folder / "\U0001F4C1 sub" / "\U00010348 inner").write_bytes(b"inner")
    return tmp_path


@windows_only
def test_a_walk_with_names_outside_the_bmp(tree):
    result = run(["-r", "t"], cwd=tree)
    assert result.returncode == 0, result.stderr
    got = records(result.stdout)
    # The order is that of the names' UTF-8 bytes, as on Linux.
    expected = sorted([name.encode() for name in NAMES] +
                      ["\U0001F4C1 sub".encode() + b"\\" + "\U00010348 inner".encode()])
    assert [r["name"] for r in got] == [b"t\\" + name for name in expected]
    for record in got:
        path = tree / record["path"].replace("\\", "/")
        assert record["code"] == sha1_of(path) and record["size"] == path.stat().st_size


@windows_only
def test_operands_and_check(tree):
    operands = ["t/" + name for name in NAMES]
    result = run(operands + ["t/missing", "t"], cwd=tree)
    assert result.returncode == 1
    got = records(result.stdout)
    assert [r["path"] for r in got] == operands + ["t/missing", "t"]
    assert got[-2]["error"] == "not-found"
    assert got[-1]["error"] == "is-directory"
    for record in got[:-2]:
        assert record["code"] == sha1_of(tree / record["path"])

    # The run's own records, and sha1sum's lines (with a CR LF end), checked.
    (tree / "own.jsonl").write_bytes(run(operands, cwd=tree).stdout)
    gnu = b"".join(b"%s *%s\r\n" % (hashlib.sha1((tree / n).read_bytes()).hexdigest().encode(),
                                    n.encode()) for n in operands)
    (tree / "gnu.sha1").write_bytes(gnu)
    checked = run(["-c", "own.jsonl", "gnu.sha1"], cwd=tree)
    assert checked.returncode == 0, checked.stderr
    assert [r["path"] for r in records(checked.stdout)] == operands * 2
    assert all(r["ok"] for r in records(checked.stdout))
    (tree / operands[0]).write_bytes(b"changed")
    checked = run(["-c", "--quiet", "gnu.sha1"], cwd=tree)
    assert checked.returncode == 1
    assert [r["path"] for r in records(checked.stdout)] == [operands[0]]


@windows_only
def test_a_list_with_crlf_line_ends(tree):
    listing = "".join("t/%s\r\n" % name for name in NAMES).encode()
    result = run(["--files-from", "-", "--format", "sum"], cwd=tree, input=listing)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"".join(b"%s  t/%s\n" % (
        hashlib.sha1((tree / "t" / n).read_bytes()).hexdigest().encode(), n.encode())
        for n in NAMES)
