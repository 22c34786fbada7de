#!/usr/bin/env bash
# Many files from Python (bench/python_files.py): builds the release preset's
# tool, shared library and Python wheel first, then runs the script on the
# wheel's contents. --doc docs/performance.md writes the table there.
#
# Usage: bench/python.sh [--rounds N] [--tool-rounds N] [--doc docs/performance.md]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
echo "== building the release tool, libfilecode and the Python wheel" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target filecode filecode_shared python_dist >/dev/null
PYTHONPATH=$root/build/release/python/site exec /usr/bin/python3 bench/python_files.py \
  --library build/release/libfilecode.so.1 --tool build/release/filecode "$@"
