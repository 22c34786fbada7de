"""What a batch does to the process: the GIL released, Ctrl-C, no file left open,
no reference or memory left behind."""

import gc
import itertools
import os
import signal
import sys
import threading
import time
import tracemalloc
import warnings

import pytest

import filecode


class Counter(threading.Thread):
    """A Python thread that notes the time, about every millisecond, as long as
    it gets the GIL."""

    def __init__(self):
        super().__init__(daemon=True)
        self.times = [0.0]
        self.running = True

    def run(self):
        times = self.times
        while self.running:
            now = time.monotonic()
            if now - times[-1] > 0.001:
                times.append(now)

    def ran_inside(self, call):
        """Whether it ran in the middle third of call()'s time: it cannot if
        call() holds the GIL throughout. (At either end it may: the thread
        switch that hands the GIL over can come just before the call or
        just after it.)"""
        start = time.monotonic()
        call()
        end = time.monotonic()
        third = (end - start) / 3
        return any(start + third < t < end - third for t in self.times[-20000:])


@pytest.fixture
def counter():
    c = Counter()
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    c.start()
    yield c
    c.running = False
    c.join()
    sys.setswitchinterval(old)


@pytest.fixture
def big_file(tmp_path):
    """A sparse file of 64 MiB: hashing it takes a while, making it none."""
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    return str(path)


def test_the_gil_is_released(counter, big_file):
    data = b"\x01" * (128 << 20)
    part = data[: 64 << 20]  # made here: a copy in the call would hold the GIL
    time.sleep(0.05)
    calls = {
        "file_codes": lambda: filecode.file_codes([big_file], threads=1),
        "iter_file_codes": lambda: list(filecode.iter_file_codes([big_file], threads=1)),
        "file_code": lambda: filecode.file_code(big_file),
        "sha1": lambda: filecode.sha1(part),
        "crc64": lambda: filecode.crc64(data),
        "sha1_many": lambda: filecode.sha1_many([part] * 2),
    }
    # A busy machine may leave the counter without a core for a while, GIL
    # or not: several tries each. A call that holds the GIL fails every one.
    for name, call in calls.items():
        assert any(counter.ran_inside(call) for _ in range(10)), name
    # And the check sees a call that holds the GIL.
    assert not counter.ran_inside(lambda: data.count(b"x"))


def interrupt_after(delay):
    """Sends SIGINT to this process after delay seconds; its time, in a list."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    return sent


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt, as in an interactive Python, whatever
    this process inherited: a job started in the background has SIGINT
    ignored, and Python then sets no handler of its own. The old one is put
    back after."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old if old is not None else signal.SIG_DFL)


@pytest.fixture
def many_files(tmp_path):
    """One MiB-file named 100,000 times: some 20 seconds of hashing."""
    path = tmp_path / "mib.bin"
    path.write_bytes(os.urandom(1 << 20))
    return [str(path)] * 100_000


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach the main thread only")
@pytest.mark.parametrize("how", ["file_codes", "iter_file_codes", "unordered", "large files"])
def test_ctrl_c_stops_a_batch(how, many_files, tmp_path, open_descriptors, sigint_raises):
    large = []
    for i in range(4):
        # Sparse: no disk, but a minute of hashing, with no file ending soon.
        large.append(tmp_path / f"large{i}")
        with open(large[-1], "wb") as f:
            f.truncate(16 << 30)
    before = open_descriptors()
    sent = interrupt_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        if how == "large files":
            filecode.file_codes(large)
        elif how == "file_codes":
            filecode.file_codes(many_files)
        else:
            # A list that ends, not an endless one: if the signal is lost, the
            # batch ends and the test fails instead of waiting for ever.
            for _ in filecode.iter_file_codes(iter(many_files),
                                              ordered=how == "iter_file_codes"):
                pass
    raised = time.monotonic()
    assert sent, "the batch ended before the signal came"
    # Not a speed figure: without the stop the batch runs on for seconds.
    # The aim is 0.2 s; a shared machine gets leeway here, and the figure is
    # printed for the log.
    print(f"KeyboardInterrupt {raised - sent[0]:.3f} s after SIGINT "
          f"({raised - start:.2f} s into the batch)")
    assert raised - sent[0] < 1.0
    assert open_descriptors() == before


def test_no_references_or_memory_left_behind(tmp_path):
    good = tmp_path / "good.bin"
    good.write_bytes(b"z" * 5000)
    paths = [str(good), str(tmp_path / "missing"), str(tmp_path), os.fsencode(str(good))]
    cache = filecode.Cache(tmp_path / "codes.db")
    not_a_cache = tmp_path / "not-a-cache.db"
    not_a_cache.write_bytes(b"not a cache" * 100)

    def work():
        filecode.file_codes(paths, "sha1", threads=2)
        filecode.file_codes(paths, cache=cache)
        filecode.file_codes(paths, cache=tmp_path / "opened-for-the-call.db")
        with filecode.iter_file_codes(itertools.cycle(paths), cache=cache) as cached:
            next(cached)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", filecode.CacheWarning)
            filecode.file_codes(paths, cache=not_a_cache)
            filecode.Cache(not_a_cache).close()
        filecode.file_codes(paths, "crc64", progress=lambda n, b: None)
        list(filecode.iter_file_codes(iter(paths), ordered=False))
        codes = filecode.iter_file_codes(itertools.cycle(paths))
        next(codes)
        codes.close()
        for path in paths:
            try:
                filecode.file_code(path)
            except OSError:
                pass
        h = filecode.sha1(b"x" * 3000)
        h.copy().update(b"y")
        h.hexdigest()
        filecode.crc64(b"abc").copy().code()
        filecode.sha1_many([b"a", bytearray(100)])
        filecode.crc64_combine(1, 2, 3)
        try:
            filecode.file_codes([str(good), None])
        except TypeError:
            pass

    for _ in range(20):
        work()
    gc.collect()
    total_refs = getattr(sys, "gettotalrefcount", None)
    refs_before = total_refs() if total_refs else 0
    tracemalloc.start()
    try:
        start = tracemalloc.take_snapshot()
        for _ in range(300):
            work()
        gc.collect()
        end = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    grown = sum(s.size_diff for s in end.compare_to(start, "filename"))
    # A leak of one object a call would be 300 objects, tens of KiB.
    assert grown < 16 * 1024, end.compare_to(start, "lineno")[:5]
    if total_refs:  # a debug build of CPython
        assert total_refs() - refs_before < 100
    cache.close()
