#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the project's own sources:
# digest/, main/, options/, platform/. Any finding is an error and makes the
# script exit non-zero. Uses its own clang build tree, so the compile commands
# carry flags clang understands and every compiled-in digest variant is seen.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
build=build/clang-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DFILECODE_BUILD_TESTS=OFF -DFILECODE_STATIC=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

mapfile -t sources < <(python3 - "$build/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in ("digest", "main", "options", "platform"):
        print(path)
PY
)
if [ ${#sources[@]} -eq 0 ]; then
  echo "clang-tidy: no sources found in $build/compile_commands.json" >&2
  exit 1
fi

echo "clang-tidy over ${#sources[@]} files"
# clang-tidy counts what it suppressed in system headers on every file; only
# findings are worth showing.
printf '%s\n' "${sources[@]}" | xargs -P 2 -n 1 "$tidy" -p "$build" --quiet 2>&1 |
  sed '/^[0-9]* warnings generated\.$/d'
echo "clang-tidy: clean"
