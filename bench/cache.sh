#!/usr/bin/env bash
# The cache of codes against the runs it spares: filecodes -r with --cache
# over a real tree where nothing changed, against the same run without the
# cache, against a walk that only reads each file's metadata (find -printf
# of size, times and inode: the floor), and against b3sum; the same with
# every cache of the system dropped (as root: sync and drop_caches before
# each run; said and skipped where that is not allowed); 400 x 1 MiB with
# and without the cache; a first run into an empty cache against a run
# without one; which files a run opens after one changed (strace); and the
# peak memory of a run over a cache of a million entries (made by
# cache_bench, from the bench preset).
#
# Ratios come from hyperfine runs with the commands of a set interleaved;
# the table goes into the generated section of docs/performance.md.
#
# Usage: bench/cache.sh
# Environment: RUNS (runs per command, default 3; COLD_RUNS for the cold
#              runs, default 2), CPUS (the CPUs the runs are given, default
#              0,1: two cores), TREES (default "/usr/include /usr/share
#              /usr/lib/python3").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
cold_runs=${COLD_RUNS:-2}
cpus_given=${CPUS:-0,1}
read -r -a trees <<<"${TREES:-/usr/include /usr/share /usr/lib/python3}"
doc=$root/docs/performance.md

say() { printf '== %s\n' "$*" >&2; }
# shellcheck source=bench/report.sh
. "$root/bench/report.sh"

missing=()
for tool in jq hyperfine b3sum strace; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "cache.sh needs these, which are missing: ${missing[*]} (tools/setup.sh bench)" >&2
  exit 1
fi

say "building the release filecodes and the bench preset's cache_bench"
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target filecodes >/dev/null &&
  cmake --preset bench >/dev/null && cmake --build --preset bench --target cache_bench >/dev/null)
filecodes=$root/build/release/filecodes/filecodes
cache_bench=$root/build/bench/bench/cache_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=$(cpus_in "$cpus_given")
pin="taskset -c $cpus_given"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=$work/rows
: >"$rows"

q() { printf '%q' "$1"; }
tree_args=$(for t in "${trees[@]}"; do printf '%q ' "$t"; done)
tree_label=$(printf '%s ' "${trees[@]}" | sed 's/ $//')
files=$(find "${trees[@]}" -type f | wc -l)

drop=""
if [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
  drop="sync; echo 3 > /proc/sys/vm/drop_caches"
else
  say "not root: the cold runs are left out (they drop the page cache)"
fi

median() { stat_of "$1" median "$2"; }
row() {  # row <what> <how> <seconds> <against seconds> <against what>
  awk -v w="$1" -v h="$2" -v s="$3" -v a="$4" -v n="$5" 'BEGIN {
    printf "| %s | %s | %.0f ms | %.2f (%s) |\n", w, h, s * 1000, s / a, n }' >>"$rows"
}

cached="$pin $(q "$filecodes") --cache=$(q "$work/tree.sqlite") -r $tree_args >/dev/null"
plain="$pin $(q "$filecodes") -r $tree_args >/dev/null"
walk="$pin find $tree_args -type f -printf '%s %T@ %C@ %i\\n' >/dev/null"
b3="$pin find $tree_args -type f -print0 | $pin xargs -0 b3sum -- >/dev/null 2>&1 || true"

say "the tree ($files files), page cache full"
eval "$cached" || true  # the cache filled once; its files older than the racy margin
sleep 4
eval "$cached" || true
hyperfine -i --style basic --warmup 1 --runs "$runs" --export-json "$work/warm.1.json" \
  -n walk "$walk" -n cached "$cached" -n plain "$plain" -n b3sum "$b3" >&2
w=$(median "$work/warm" walk)
c=$(median "$work/warm" cached)
row "$tree_label, unchanged, cached" "\`find -printf\` (metadata only)" "$w" "$c" "over the cached run"
row "$tree_label, unchanged, cached" "\`filecodes -r --cache\`" "$c" "$w" "over the walk"
row "$tree_label, unchanged, cached" "\`filecodes -r\`, no cache" "$(median "$work/warm" plain)" "$c" "over the cached run"
row "$tree_label, unchanged, cached" "\`b3sum\`" "$(median "$work/warm" b3sum)" "$c" "over the cached run"

if [ -n "$drop" ]; then
  say "the tree, every cache dropped before each run"
  hyperfine -i --style basic --runs "$cold_runs" --prepare "$drop" --export-json "$work/cold.1.json" \
    -n walk "$walk" -n cached "$cached" -n plain "$plain" >&2
  w=$(median "$work/cold" walk)
  c=$(median "$work/cold" cached)
  row "$tree_label, unchanged, dropped" "\`find -printf\` (metadata only)" "$w" "$c" "over the cached run"
  row "$tree_label, unchanged, dropped" "\`filecodes -r --cache\`" "$c" "$w" "over the walk"
  row "$tree_label, unchanged, dropped" "\`filecodes -r\`, no cache" "$(median "$work/cold" plain)" "$c" "over the cached run"
fi

say "a first run into an empty cache, page cache full"
hyperfine -i --style basic --warmup 1 --runs "$runs" --export-json "$work/first.1.json" \
  --prepare "rm -f $(q "$work/first.sqlite")*" \
  -n first "$pin $(q "$filecodes") --cache=$(q "$work/first.sqlite") -r $tree_args >/dev/null" \
  -n plain "$plain" >&2
row "$tree_label, empty cache" "\`filecodes -r --cache\`, first run" \
  "$(median "$work/first" first)" "$(median "$work/first" plain)" "over no cache"

say "400 x 1 MiB, page cache full"
mkdir -p "$work/large"
head -c 1048576 /dev/urandom >"$work/one"
for ((i = 0; i < 400; ++i)); do
  { printf '%08d' "$i"; tail -c +9 "$work/one"; } >"$work/large/$(printf '%05d' "$i")"
done
large_cached="$pin $(q "$filecodes") --cache=$(q "$work/large.sqlite") -r $(q "$work/large") >/dev/null"
large_plain="$pin $(q "$filecodes") -r $(q "$work/large") >/dev/null"
sleep 4
eval "$large_cached"
hyperfine --style basic --warmup 1 --runs "$((runs * 3))" --export-json "$work/large.1.json" \
  -n cached "$large_cached" -n plain "$large_plain" >&2
c=$(median "$work/large" cached)
row "400 x 1 MiB, unchanged" "\`filecodes -r --cache\`" "$c" "$(median "$work/large" plain)" "over no cache"
row "400 x 1 MiB, unchanged" "\`filecodes -r\`, no cache" "$(median "$work/large" plain)" "$c" "over the cached run"

say "one file changed: what the next run opens"
printf 'more' >>"$work/large/00007"
strace -f -qq -e trace=openat -o "$work/trace" \
  "$filecodes" --cache="$work/large.sqlite" -r "$work/large" >"$work/changed.jsonl"
# Distinct files: the one changed is opened twice, read ahead and hashed.
opened=$(grep -o "\"$work/large/[0-9]*\"" "$work/trace" | sort -u | wc -l)
uncached=$(grep -vc '"cached":true' "$work/changed.jsonl" || true)

say "the peak memory over a cache of a million entries"
mkdir -p "$work/million"
"$cache_bench" 1000000 "$work/million" >/dev/null
big=$work/million/cache_bench.db
/usr/bin/time -f '%M' -o "$work/rss" "$filecodes" --cache="$big" -r "${trees[@]}" >/dev/null 2>&1 || true
rss=$(tail -1 "$work/rss")

section=$work/section
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "<!-- Generated by bench/cache.sh on $(date -u +%Y-%m-%d); edits here are overwritten. -->"
  echo
  echo "Machine: $cpu; the runs on CPUs $cpus_given ($n); Linux $(uname -r)."
  echo "Load average before the runs: $load_before; after: $load_after."
  echo "The tree: $tree_label, $files files. Medians of $runs runs (cold: $cold_runs), every"
  echo "command of a set interleaved; a ratio is the row's time over the one named."
  echo
  echo "| Files | How | Whole run | Ratio |"
  echo "|---|---|---|---|"
  cat "$rows"
  echo
  echo "One of 400 files changed: the next run opened $opened of the set's files, and $uncached"
  echo "of its records lack \`\"cached\":true\`. A run over the tree with a cache of a million"
  echo "entries (made by \`cache_bench\`) peaked at $((rss / 1024)) MiB resident."
} >"$section"
replace_section "$doc" cache.sh "$section"
say "wrote $doc"
cat "$section"
