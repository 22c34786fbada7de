"""How the filecodes tests start the programs under test.

CTest passes, in the environment:
  FILECODES_EXE     the filecodes program;
  FILECODE_EXE      the filecode tool, the library's oracle for single files;
  FILECODES_LAUNCHER what runs the build's programs, ';'-separated, empty for
                    none (qemu-user for another CPU, Wine for Windows);
  FILECODES_WINDOWS 1 when the programs are Windows programs;
  FILECODE_TEST_TIME_FACTOR the build's multiplier of the time limits below.
"""
import hashlib
import json
import os
import subprocess
import tempfile

import pytest

EXE = os.environ["FILECODES_EXE"]
TOOL = os.environ.get("FILECODE_EXE", "")
LAUNCHER = [part for part in os.environ.get("FILECODES_LAUNCHER", "").split(";") if part]
WINDOWS = os.environ.get("FILECODES_WINDOWS") == "1"
EMULATED = bool(LAUNCHER)

windows_only = pytest.mark.skipif(not WINDOWS, reason="a Windows program's behaviour")
posix_only = pytest.mark.skipif(WINDOWS, reason="POSIX names, FIFOs and signals")

# Every test has a time limit (pytest-timeout), so that one that waits for
# what never comes fails by name in minutes, not at CI's limit. The slowest
# take seconds, under an emulator or a sanitizer too; the limit is far more,
# for a slow, loaded machine. FILECODE_TEST_TIME_FACTOR, from CTest
# (docs/testing.md), multiplies it where everything runs slower. A test's own
# timeout marker overrides it, and --timeout replaces both.
TIME_LIMIT = 120
TIME_FACTOR = int(os.environ.get("FILECODE_TEST_TIME_FACTOR") or 1)


def pytest_configure(config):
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("the tests need pytest-timeout (python3-pytest-timeout) "
                                "for their time limits")


def pytest_collection_modifyitems(config, items):
    if config.getoption("timeout") is not None:
        return
    for item in items:
        marker = item.get_closest_marker("timeout")
        seconds = marker.args[0] if marker else TIME_LIMIT
        item.add_marker(pytest.mark.timeout(seconds * TIME_FACTOR), append=False)


def pytest_report_header(config):
    if config.getoption("timeout") is None:
        return f"time limit: {TIME_LIMIT * TIME_FACTOR} s a test"
    return None


@pytest.fixture(scope="session", autouse=True)
def wine_server():
    """Under Wine, a wineserver that outlives each program, so that the next
    one does not start its own (which takes seconds)."""
    if not WINDOWS or not LAUNCHER:
        return
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prefix = os.environ.get("WINEPREFIX") or "%s/filecode-wine-%d" % (
        os.environ.get("TMPDIR", "/tmp"), os.getuid())
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run(command(["--version"]), timeout=300, **quiet)
    for server in ["/usr/lib/wine/wineserver", "wineserver"]:
        try:
            # A server already running stays as it is.
            subprocess.run([server, "-p30"], env=dict(os.environ, WINEPREFIX=prefix), timeout=60,
                           **quiet)
            break
        except FileNotFoundError:
            continue


def command(args, program=None):
    return LAUNCHER + [program or EXE] + [os.fsencode(a) if isinstance(a, str) else a for a in args]


def run(args, cwd=None, input=None, timeout=120, **kwargs):
    """filecodes with `args`; stdout and stderr as bytes. Under Wine they go
    through files: the Wine services a program may start inherit its output
    and would hold a pipe open until they end."""
    if not WINDOWS:
        return subprocess.run(command(args), cwd=cwd, input=input, capture_output=True,
                              timeout=timeout, **kwargs)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run(command(args), cwd=cwd, input=input, stdout=out, stderr=err,
                                timeout=timeout, **kwargs)
        out.seek(0)
        err.seek(0)
        result.stdout, result.stderr = out.read(), err.read()
        return result


def records(output):
    """The JSON Lines of `output` (bytes), each with "name" set to the path's
    bytes, from "path" or "path_base64"."""
    assert output.endswith(b"\n") or output == b""
    result = []
    for line in output.split(b"\n")[:-1]:
        record = json.loads(line.decode("utf-8"))
        assert line == json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode(), \
            "not compact JSON in the program's field order"
        if "path" in record:
            assert "path_base64" not in record
            record["name"] = record["path"].encode("utf-8")
        else:
            import base64
            record["name"] = base64.b64decode(record["path_base64"], validate=True)
            with pytest.raises(UnicodeDecodeError):
                record["name"].decode("utf-8")
        result.append(record)
    return result


def sha1_of(path):
    with open(path, "rb") as file:
        return hashlib.sha1(file.read()).hexdigest().upper()


def tool_code(path, kind="sha1", cwd=None):
    """What the filecode tool prints for the file."""
    out = subprocess.run(command(["-hash", kind, "-inputfile", path], TOOL), cwd=cwd,
                         capture_output=True, check=True, timeout=60).stdout
    assert out.startswith(b'{ "code":"') and out.endswith(b'" }\n'), out
    return out[len(b'{ "code":"'):-len(b'" }\n')].decode()
