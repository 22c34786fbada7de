#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time.
#   fuzz/run.sh [seconds-per-target]     (default 60, or FUZZ_SECONDS)
# Each target starts from its seed corpus in fuzz/corpus/<target>/; what it
# learns goes to build/fuzz/corpus/<target>/ so the seeds stay as committed.
# A crash, a sanitizer report or a failed check leaves its input in
# build/fuzz/artifacts/ and makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build/fuzz
mkdir -p "$build/artifacts"
status=0
for target in $(cd fuzz/corpus && ls); do
  exe="$build/fuzz/$target"
  work_corpus="$build/corpus/$target"
  mkdir -p "$work_corpus"
  options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1
           -artifact_prefix="$PWD/$build/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then
    options+=(-dict="fuzz/$target.dict")
  fi
  echo "== $target for ${seconds}s"
  log="$build/$target.log"
  if ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "$exe" "${options[@]}" "$work_corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
    echo "   corpus: $(ls "$work_corpus" | wc -l) inputs"
  else
    echo "!! $target found a problem; last lines of $log:"
    tail -n 40 "$log"
    status=1
  fi
done
exit "$status"
