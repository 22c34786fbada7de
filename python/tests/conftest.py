"""Files and settings for the tests of the filecode package.

The tests import the filecode that Python finds (the installed one, or the
build's through PYTHONPATH), never the sources beside them; the oracles are
in oracles.py.
"""

import os
import random
import threading

import pytest
from hypothesis import settings

# No example database (the tests run from source, build and installed trees
# alike) and no deadline (the machine is shared).
settings.register_profile("filecode", database=None, deadline=None, max_examples=60)
settings.load_profile("filecode")

# Every test has a time limit (pytest-timeout), so that one that waits for
# what never comes fails by name in minutes, not at CI's limit. The slowest
# take two seconds; the limit is far more, for a slow, loaded machine. A
# test's own timeout marker overrides it, and --timeout replaces both.
# FILECODE_TEST_TIME_FACTOR, a whole number, multiplies the limits where
# everything runs slower; CTest passes its own (docs/testing.md).
TIME_LIMIT = 120
TIME_FACTOR = int(os.environ.get("FILECODE_TEST_TIME_FACTOR") or 1)


def pytest_configure(config):
    # Here, not in pyproject.toml, so that it holds wherever the tests are
    # copied to (pybuild's folder, autopkgtest's).
    config.addinivalue_line(
        "markers", "slow: a test of seconds (a worker killed); -m 'not slow' leaves them out")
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


@pytest.fixture
def make_file(tmp_path):
    """make_file(data, name=None) -> the path of a new file holding data."""
    counter = iter(range(1 << 30))

    def make(data, name=None):
        path = tmp_path / (name if name is not None else f"f{next(counter)}.bin")
        path.write_bytes(data)
        return str(path)

    return make


@pytest.fixture
def random_files(make_file):
    """random_files(count, size) -> [(path, bytes)] of random contents."""
    rng = random.Random(1234)

    def make(count, size):
        out = []
        for _ in range(count):
            data = rng.randbytes(size)
            out.append((make_file(data), data))
        return out

    return make


@pytest.fixture
def open_descriptors():
    """open_descriptors() -> the process's open descriptors, where the OS lists them."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc/self/fd to count open files with")
    return lambda: sorted(os.listdir("/proc/self/fd"))


@pytest.fixture
def growing_file(tmp_path):
    """A large sparse file that a thread appends a byte to every 5 ms while
    the test runs: it changes while any batch reads it."""
    path = tmp_path / "growing.log"
    with open(path, "wb") as file:
        file.truncate(1 << 30)
    stop = threading.Event()

    def append():
        while not stop.wait(0.005):
            with open(path, "ab") as file:
                file.write(b"x")

    writer = threading.Thread(target=append)
    writer.start()
    yield str(path)
    stop.set()
    writer.join()
