#!/usr/bin/env bash
# The Python wheel as a user installs it: pip puts it, from the file alone,
# into a new venv of Debian's Python (with the system's site packages, where
# pytest, hypothesis and Dask come from: there is no package index here),
# and its tests run from a folder outside the sources against what was
# installed, but for the slow one and the Dask ones (filecode.dask is plain
# Python, which the release workflow tests from the same wheel). The
# extension must need no libfilecode or libsqlite3 beside it: what it uses
# of either is linked in statically, and it exports nothing but its entry
# point.
#
# Usage: tools/check-wheel.sh [wheel]   (default: the release build's)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shopt -s nullglob
wheels=("$@")
[ $# -gt 0 ] || wheels=(build/release/python/dist/filecode-*.whl)
if [ ${#wheels[@]} -ne 1 ]; then
  echo "check-wheel: no one wheel to check (build the release preset first)" >&2
  exit 1
fi
wheel=$(realpath "${wheels[0]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python=$work/venv/bin/python
PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install --quiet --no-index --no-deps \
  --root-user-action=ignore "$wheel"
cp -r python/tests "$work/tests"
cd "$work"
extension=$("$python" -c '
import sys, filecode._filecode as e
assert e.__file__.startswith(sys.prefix), e.__file__
print(e.__file__)')
for library in libfilecode libsqlite3; do
  if readelf --dynamic "$extension" | grep -q "NEEDED.*$library"; then
    echo "check-wheel: the wheel's extension needs a $library beside it" >&2
    exit 1
  fi
done
# Its parts call each other by name, and none of those names may leave it.
exported=$(nm -D --defined-only "$extension" | awk '{ print $3 }')
if [ "$exported" != PyInit__filecode ]; then
  echo "check-wheel: the wheel's extension exports more than PyInit__filecode:" $exported >&2
  exit 1
fi
FILECODE_TOOL=$root/build/release/filecode "$python" -m pytest -p no:cacheprovider -ra -q \
  -m "not slow" --ignore=tests/test_dask.py tests
