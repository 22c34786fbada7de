#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy, every finding an error) over the
# project's own sources: cache/, digest/, file_code/, filecodes/, library/, main/,
# options/, platform/. clang-tidy reads clang's compile commands, so this configures
# clang build trees of its own (never built): one for this machine, and one
# for aarch64 Linux where the aarch64 cross headers are installed, so that
# the ARM variants are checked as well as the x86 ones. run-clang-tidy, which
# comes with clang-tidy, runs it over every file of a tree.
set -euo pipefail
cd "$(dirname "$0")/.."

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
  -DFILECODE_BUILD_TESTS=OFF -DFILECODE_STATIC_TOOL=OFF)
trees=(build/clang-tidy)
cmake -S . -B build/clang-tidy "${common[@]}" >/dev/null
if [ -d /usr/aarch64-linux-gnu/include ]; then
  # Only compiled, never linked: clang needs no aarch64 linker for this. So
  # CMake learns no library folder from a link, and is told the multiarch
  # one, where the arm64 SQLite is (tools/setup.sh cross).
  cmake -S . -B build/clang-tidy-aarch64 "${common[@]}" -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER_TARGET=aarch64-linux-gnu \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_LIBRARY_ARCHITECTURE=aarch64-linux-gnu \
    >/dev/null
  trees+=(build/clang-tidy-aarch64)
else
  echo "clang-tidy: no aarch64 cross headers (g++-aarch64-linux-gnu); the ARM variants are not checked"
fi

status=0
for tree in "${trees[@]}"; do
  echo "clang-tidy over $tree"
  # clang-tidy counts what it suppressed in system headers on every file; only
  # findings are worth showing.
  run-clang-tidy-14 -p "$tree" -quiet -j 2 "^$PWD/(cache|digest|file_code|filecodes|library|main|options|platform)/" 2>&1 |
    sed '/^[0-9]* warnings generated\.$/d; /^clang-tidy-14 /d' || status=1
done
[ "$status" -eq 0 ] && echo "clang-tidy: clean"
exit "$status"
