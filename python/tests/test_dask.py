"""filecode.dask on a distributed.LocalCluster of two worker processes, and on
Dask's local schedulers."""

import os
import random
import signal
import time

import pytest

import filecode

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import filecode.dask  # noqa: E402  (after the skips: it needs Dask)

GIB = 1 << 30


@pytest.fixture(scope="module")
def client():
    # Worker processes, as on a real cluster: each loads filecode itself.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def local_records(paths, kind):
    out = []
    for path, (result, size) in zip(paths, filecode._filecode.file_codes(
            paths, filecode._KINDS[kind], 0, None, True, True)):
        if isinstance(result, OSError):
            out.append({"path": path, "code": "", "size": size,
                        "error": f"[Errno {result.errno}] {result.strerror}"})
        else:
            out.append({"path": path, "code": result, "size": size, "error": None})
    return out


def test_crc64_on_local_schedulers(make_file, random_files):
    [(path, data)] = random_files(1, 1_000_003)
    expected = filecode.crc64(data).code()
    for scheduler in ("sync", "threads"):
        for part_size in (999, 333_333, 1_000_003, 5_000_000):
            got = filecode.dask.crc64(path, part_size=part_size,
                                      size=len(data)).compute(scheduler=scheduler)
            assert got == expected
    empty = make_file(b"")
    assert filecode.dask.crc64(empty).compute(scheduler="sync") == "0"
    bag = filecode.dask.file_codes([path, empty], partition_size=1)
    assert [r["code"] for r in bag.compute(scheduler="sync")] == filecode.file_codes([path, empty])


def test_records_say_why_in_words(growing_file, make_file):
    missing = make_file(b"") + ".absent"
    records = filecode.dask.file_codes([growing_file, missing]).compute(scheduler="sync")
    assert records[0]["code"] == "" and records[0]["error"] == "the file changed while it was read"
    assert records[1]["error"] == "[Errno 2] No such file or directory"
    unchecked = filecode.dask.file_codes([growing_file], check_changes=False)
    assert unchecked.compute(scheduler="sync")[0]["error"] is None


def test_crc64_of_a_file_that_shrank(make_file):
    path = make_file(b"x" * 5000)
    with pytest.raises(OSError, match="ended"):
        filecode.dask.crc64(path, part_size=1000, size=6000).compute(scheduler="sync")


@pytest.mark.parametrize("kind", ["sha1", "crc64"])
def test_records_are_local_file_codes(client, random_files, tmp_path, kind):
    paths = [p for p, _ in random_files(60, 5000)] + [p for p, _ in random_files(3, 300_000)]
    paths[7:7] = [str(tmp_path / "missing"), str(tmp_path), ""]
    bag = filecode.dask.file_codes(paths, kind, partition_size=9)
    assert bag.npartitions == -(-len(paths) // 9)
    records = bag.compute()
    assert records == local_records(paths, kind)
    # Against file_codes itself, too: the code or the error, and the size.
    for record, expected in zip(records, filecode.file_codes(paths, kind)):
        if isinstance(expected, OSError):
            assert record["code"] == "" and str(expected.errno) in record["error"]
        else:
            assert record["code"] == expected and record["error"] is None
            assert record["size"] == os.path.getsize(record["path"])


def test_records_with_a_cache(client, random_files, make_file, tmp_path):
    # Each partition opens the cache file on its worker: two processes here,
    # at once, on one file.
    paths = [p for p, _ in random_files(30, 2000)] + [str(tmp_path / "missing")]
    expected = local_records(paths, "sha1")
    database = tmp_path / "codes.db"
    for _ in range(2):
        bag = filecode.dask.file_codes(paths, partition_size=4, cache=database)
        assert bag.compute() == expected
    assert database.is_file()
    # A cache that fails is the worker's warning (in its log), not an error.
    not_a_cache = make_file(b"not a cache" * 100)
    assert filecode.dask.file_codes(paths, cache=not_a_cache).compute() == expected
    with pytest.warns(filecode.CacheWarning, match="not a cache"):
        bag = filecode.dask.file_codes(paths, cache=not_a_cache)
        assert bag.compute(scheduler="sync") == expected
    with filecode.Cache(database) as cache:
        with pytest.raises(TypeError, match="its path"):
            filecode.dask.file_codes(paths, cache=cache)
    with pytest.raises(TypeError, match="path"):
        filecode.dask.file_codes(paths, cache=7)


@pytest.fixture(scope="module")
def gib_file(tmp_path_factory):
    """1 GiB, sparse but for random islands, a few across the part edges
    below: made in milliseconds, and no two parts alike."""
    path = tmp_path_factory.mktemp("big") / "gib.bin"
    rng = random.Random(7)
    with open(path, "wb") as f:
        f.truncate(GIB)
        for offset in [0, 100_000_007 - 3, 256 << 20, (512 << 20) - 10, GIB - 4096]:
            f.seek(offset)
            f.write(rng.randbytes(4096))
        for _ in range(60):
            f.seek(rng.randrange(GIB - 65536))
            f.write(rng.randbytes(rng.randrange(1, 65536)))
    return str(path)


@pytest.mark.parametrize("part_size", [256 << 20, 100_000_007])
def test_crc64_of_a_gib_in_parts(client, gib_file, part_size):
    expected = filecode.file_code(gib_file, "crc64")
    delayed = filecode.dask.crc64(gib_file, part_size=part_size)
    assert delayed.compute() == expected


@pytest.mark.slow
def test_a_worker_killed_mid_run(client, tmp_path):
    # Partitions of a few tenths of a second each; once the first is back,
    # one worker is killed with the others in progress. The nanny starts a
    # new one and the scheduler runs the lost tasks again.
    path = tmp_path / "mib.bin"
    path.write_bytes(os.urandom(1 << 20))
    paths = [str(path)] * 1200
    expected = local_records(paths, "sha1")
    futures = client.compute(filecode.dask.file_codes(paths, partition_size=100).to_delayed())
    done = distributed.as_completed(futures)
    next(done)
    pids = client.run(os.getpid)
    victim_address, victim = sorted(pids.items())[0]
    processing = client.processing()
    os.kill(victim, signal.SIGKILL)
    records = [r for part in client.gather(futures) for r in part]
    assert records == expected
    # The worker really died and came back: a new process.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = client.run(os.getpid)
        if len(now) == 2 and victim not in now.values():
            break
        time.sleep(0.2)
    assert victim not in client.run(os.getpid).values()
    assert processing[victim_address], "the killed worker had nothing in progress"
