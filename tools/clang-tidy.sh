#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the project's own sources:
# digest/, file_code/, library/, main/, options/, platform/. Any finding is an error and
# makes the script exit non-zero. Uses clang build trees of its own, so the compile
# commands carry flags clang understands: one for this machine, and one for
# aarch64 Linux (when the aarch64 cross libraries are installed), so that the
# ARM variants are checked as well as the x86 ones.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
  -DFILECODE_BUILD_TESTS=OFF -DFILECODE_STATIC=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
trees=(build/clang-tidy)
cmake -S . -B build/clang-tidy "${common[@]}" >/dev/null
if [ -d /usr/aarch64-linux-gnu/include ]; then
  # Only compiled, never linked: clang needs no aarch64 linker for this.
  cmake -S . -B build/clang-tidy-aarch64 "${common[@]}" -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER_TARGET=aarch64-linux-gnu \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY >/dev/null
  trees+=(build/clang-tidy-aarch64)
else
  echo "clang-tidy: no aarch64 cross headers (g++-aarch64-linux-gnu); the ARM variants are not checked"
fi

status=0
for tree in "${trees[@]}"; do
  mapfile -t sources < <(python3 - "$tree/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in ("digest", "file_code", "library", "main", "options", "platform"):
        print(path)
PY
  )
  if [ ${#sources[@]} -eq 0 ]; then
    echo "clang-tidy: no sources found in $tree/compile_commands.json" >&2
    exit 1
  fi
  echo "clang-tidy over ${#sources[@]} files ($tree)"
  # clang-tidy counts what it suppressed in system headers on every file; only
  # findings are worth showing.
  printf '%s\n' "${sources[@]}" | xargs -P 2 -n 1 "$tidy" -p "$tree" --quiet 2>&1 |
    sed '/^[0-9]* warnings generated\.$/d' || status=1
done
[ "$status" -eq 0 ] && echo "clang-tidy: clean"
exit "$status"
