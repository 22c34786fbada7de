"""Many files from Python: filecode.file_codes against what a Python user has.

For each set of page-cached files (400 x 1 MiB and 2,000 x 4 KiB, random
contents), the SHA-1 of every file by:
  - filecode.file_codes(paths, threads=0), one call;
  - the C batch on the same list, filecode_file_codes of the release build's
    libfilecode through ctypes (the list made beforehand, so only the call is
    timed): what the Python layer adds is the difference;
  - a hashlib.file_digest loop, one file after another;
  - a ThreadPoolExecutor over the same per-file function, one worker per CPU;
  - subprocess.run of the tool per file, as a Python caller of the tool does;
and, with distributed installed, the 400 x 1 MiB through filecode.dask on a
LocalCluster of one worker process per CPU (started beforehand), against one
file_codes call.

The commands run interleaved, round after round, each round starting one
command later than the last; the table gives the best
and the median of the rounds, and the ratios of the bests. Every command must
give the same codes. With --doc, the table replaces the generated section of
docs/performance.md.

Usage: bench/python.sh [--rounds N] [--doc]   (builds the release preset first)
"""

import argparse
import concurrent.futures
import ctypes
import datetime
import hashlib
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import filecode

SETS = [(2000, 4096), (400, 1 << 20)]
MARK = "python_files.py"


def cpu_name():
    fields = {}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return platform.processor() or "unknown CPU"
    for line in out.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    name = fields.get("Model name", "unknown CPU")
    return (f"{name} (family {fields.get('CPU family', '?')}, model {fields.get('Model', '?')}), "
            f"{os.cpu_count()} CPUs")


def hashlib_one(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha1").hexdigest().upper()


def make_files(folder, count, size, rng):
    paths = []
    for i in range(count):
        path = folder / f"{size}-{i:05}.bin"
        path.write_bytes(rng.randbytes(size))
        paths.append(str(path))
    for path in paths:  # into the page cache
        Path(path).read_bytes()
    return paths


class CBatch:
    """filecode_file_codes through ctypes, the arrays made once."""

    def __init__(self, library, paths):
        lib = ctypes.CDLL(str(library))
        self.call = lib.filecode_file_codes
        self.call.restype = ctypes.c_int
        self.call.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.POINTER(ctypes.c_char_p),
                              ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.c_uint]
        self.count = len(paths)
        self.paths = (ctypes.c_char_p * self.count)(*(os.fsencode(p) for p in paths))
        self.codes = ctypes.create_string_buffer(41 * self.count)
        self.errors = (ctypes.c_int * self.count)()

    def __call__(self):
        self.call(1, self.count, self.paths, self.codes, self.errors, 0)

    def results(self):
        raw = self.codes.raw
        return [raw[41 * i: 41 * i + 40].decode() for i in range(self.count)]


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--tool-rounds", type=int, default=1,
                        help="rounds of the tool per file, which takes seconds a round")
    parser.add_argument("--library", default="build/release/libfilecode.so.1")
    parser.add_argument("--tool", default="build/release/filecode")
    parser.add_argument("--doc", help="docs/performance.md, to write the table into")
    args = parser.parse_args()

    load_before = os.getloadavg()
    rng = random.Random(2026)
    workers = os.cpu_count() or 1
    rows = []
    cluster = client = None
    try:
        import distributed
    except ImportError:
        distributed = None
    with tempfile.TemporaryDirectory(prefix="filecode-bench-") as folder:
        for count, size in SETS:
            if distributed is not None and size == 1 << 20:
                # Only for its own set: its processes' heartbeats would
                # weigh on the others.
                import filecode.dask as filecode_dask
                cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                                   processes=True, dashboard_address=None,
                                                   silence_logs=40)
                client = distributed.Client(cluster)
            paths = make_files(Path(folder), count, size, rng)
            batch = CBatch(args.library, paths)
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
            commands = {
                "filecode.file_codes(threads=0)": lambda: filecode.file_codes(paths, threads=0),
                "C batch (filecode_file_codes through ctypes)": lambda: (batch(), batch.results())[1],
                "hashlib.file_digest loop": lambda: [hashlib_one(p) for p in paths],
                f"ThreadPoolExecutor({workers}) over hashlib": lambda: list(pool.map(hashlib_one, paths)),
                "subprocess.run of the tool per file": lambda: [
                    subprocess.run([args.tool, "-hash", "sha1", "-inputfile", p],
                                   capture_output=True, check=True).stdout[10:50].decode()
                    for p in paths],
            }
            if client is not None and size == 1 << 20:
                name = f"filecode.dask on a LocalCluster of {workers} processes"
                commands[name] = lambda: [r["code"] for r in filecode_dask.file_codes(
                    paths, partition_size=-(-count // workers)).compute()]
            expected = filecode.file_codes(paths)
            times = {name: [] for name in commands}
            names = list(commands)
            for round_ in range(args.rounds):
                # Each round starts one command later, so that none always
                # follows the same one (a thread pool winding down, say).
                for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                    command = commands[name]
                    if name.startswith("subprocess") and round_ >= args.tool_rounds:
                        continue
                    seconds, result = timed(command)
                    if result != expected:
                        sys.exit(f"{name} gave other codes than file_codes")
                    times[name].append(seconds)
            pool.shutdown()
            best_ours = min(times["filecode.file_codes(threads=0)"])
            for name, samples in times.items():
                best = min(samples)
                rows.append((f"{count} x {size // 1024 if size < 1 << 20 else size >> 20} "
                             f"{'KiB' if size < 1 << 20 else 'MiB'}", name, best,
                             statistics.median(samples), len(samples), best / best_ours))
            for path in paths:
                os.unlink(path)
            if client is not None:
                client.close()
                cluster.close()
                client = cluster = None
    load_after = os.getloadavg()

    import ssl
    lines = [
        f"<!-- Generated by bench/python_files.py on {datetime.date.today()}; "
        "edits here are overwritten. -->",
        "",
        f"Machine: {cpu_name()}; Linux {platform.release()}. Python {platform.python_version()} "
        f"(Debian's), hashlib on {ssl.OPENSSL_VERSION}; filecode {filecode.__version__}, "
        f"SHA-1 variant {filecode.variant('sha1')}.",
        f"Load average before the runs: {' '.join(f'{x:.2f}' for x in load_before)}; "
        f"after: {' '.join(f'{x:.2f}' for x in load_after)}.",
        "",
        f"Page-cached files; best and median of {args.rounds} interleaved rounds "
        f"({args.tool_rounds} for the tool per file). \"Time over file_codes\" is the best "
        "time over file_codes' best in the same run.",
        "",
        "| Files | How | Best | Median | Per file (best) | Time over file_codes |",
        "|---|---|---|---|---|---|",
    ]
    for files, name, best, median, _, ratio in rows:
        count = int(files.split()[0])
        lines.append(f"| {files} | {name} | {best * 1e3:.1f} ms | {median * 1e3:.1f} ms | "
                     f"{best / count * 1e6:.1f} µs | {ratio:.2f} |")
    table = "\n".join(lines) + "\n"
    print(table)
    if args.doc:
        doc = Path(args.doc)
        text = doc.read_text()
        begin, end = f"<!-- {MARK}: begin -->", f"<!-- {MARK}: end -->"
        if begin in text and end in text:
            head, rest = text.split(begin, 1)
            _, tail = rest.split(end, 1)
            text = f"{head}{begin}\n{table}{end}{tail}"
        else:
            text = f"{text.rstrip()}\n\n{begin}\n{table}{end}\n"
        doc.write_text(text)


if __name__ == "__main__":
    main()
