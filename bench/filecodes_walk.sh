#!/usr/bin/env bash
# The walk of `filecodes -r`, its metadata cold and warm: the folders listed
# ahead on the walk's threads (the program as it is) against one folder at a
# time as the walk gets there (FILECODES_WALK_THREADS=0), a list of the same
# files with no walk (--files-from, sorted by their paths), and find, which
# reads every folder and every file's inode one at a time (-printf of the
# size, times and inode): the floor of a walk that learns what each file is.
# Two trees: the real one (TREES, default /usr/include /usr/share
# /usr/lib/python3), where reading the files weighs most, and its shape, the
# same folders and names with every file empty (cp --attributes-only, made
# on the build's disk), where the walk is most of the run. Then the peak
# memory of a walk of one folder of a million empty files (names of 18
# bytes), both ways, against that of a walk of one file.
#
# A cold run starts with every cache of the machine dropped (sync; echo 3 >
# /proc/sys/vm/drop_caches), which only root may do and which slows whatever
# else the machine runs; not as root, the cold runs are left out, and the
# table says so.
#
# Usage: bench/filecodes_walk.sh
#   Builds the release preset's filecodes first.
# Environment: ROUNDS (cold runs of each command, interleaved, default 3),
#              RUNS (warm runs of each, through hyperfine, default 5),
#              TREES (the real tree's folders), WIDE (entries of the wide
#              folder, default 1000000; 0 leaves it out), COLD (0 leaves the
#              cold runs out).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
runs=${RUNS:-5}
wide=${WIDE:-1000000}
read -r -a trees <<<"${TREES:-/usr/include /usr/share /usr/lib/python3}"
doc=$root/docs/performance.md

say() { printf '== %s\n' "$*" >&2; }
# shellcheck source=bench/report.sh
. "$root/bench/report.sh"

missing=()
command -v jq >/dev/null || missing+=(jq)
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "filecodes_walk.sh needs these packages, which are missing: ${missing[*]}" >&2
  echo "install them with: tools/setup.sh bench" >&2
  exit 1
fi
cold=${COLD:-1}
if [ "$cold" -eq 1 ] && { [ "$(id -u)" -ne 0 ] || ! [ -w /proc/sys/vm/drop_caches ]; }; then
  cold=0
  say "not root: the caches cannot be dropped, so only the warm runs are measured"
fi

say "building the release filecodes"
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target filecodes >/dev/null)
filecodes=$root/build/release/filecodes/filecodes

mkdir -p "$root/build"
work=$(mktemp -d "$root/build/walk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
rows=$work/rows.md
: >"$rows"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

q() { printf '%q' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One tree: $1 its label, $2 the folder the walks start in, the rest the
# folders walked, relative to it.
measure() {
  local label=$1 top=$2
  shift 2
  local dirs=("$@") name=set$RANDOM
  say "$label: listing"
  (cd "$top" && find "${dirs[@]}" -type f -print0 | LC_ALL=C sort -z) >"$work/$name.list"
  local count folders
  count=$(tr -cd '\0' <"$work/$name.list" | wc -c)
  folders=$(cd "$top" && find "${dirs[@]}" -type d | wc -l)
  local walked cd_top
  walked=$(for dir in "${dirs[@]}"; do printf '%q ' "$dir"; done)
  cd_top="cd $(q "$top") &&"
  local names=(find list serial ahead)
  local commands=(
    "$cd_top find $walked -type f -printf '%s %T@ %C@ %i\n' >/dev/null"
    "$cd_top $(q "$filecodes") --files-from $(q "$work/$name.list") -0 >/dev/null"
    "$cd_top FILECODES_WALK_THREADS=0 $(q "$filecodes") -r $walked >/dev/null"
    "$cd_top $(q "$filecodes") -r $walked >/dev/null"
  )
  # A file the run cannot read is a record like any other, and its status
  # no reason to stop.
  for i in "${!commands[@]}"; do commands[i]="${commands[$i]} || true"; done
  # Both walks must give the very same records.
  (cd "$top" && FILECODES_WALK_THREADS=0 "$filecodes" -r "${dirs[@]}") >"$work/serial" || true
  (cd "$top" && "$filecodes" -r "${dirs[@]}") >"$work/ahead" || true
  cmp -s "$work/serial" "$work/ahead" ||
    { echo "the walks' records differ on $label" >&2; exit 1; }
  local i round
  if [ "$cold" -eq 1 ]; then
    for ((round = 1; round <= rounds; ++round)); do
      for i in "${!names[@]}"; do
        say "$label, cold, round $round of $rounds: ${names[$i]}"
        sync
        echo 3 >/proc/sys/vm/drop_caches
        /usr/bin/time -f %e -a -o "$work/$name.${names[$i]}.cold" bash -c "${commands[$i]}" || true
      done
    done
  fi
  local args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
  say "$label, warm"
  hyperfine -i --style basic --warmup 1 --runs "$runs" --export-json "$work/$name.warm.1.json" \
    "${args[@]}" >&2
  local how=("\`find -type f -printf '%s %T@ %C@ %i'\`" "\`filecodes --files-from LIST -0\` (no walk)"
    "\`filecodes -r\`, one folder at a time (\`FILECODES_WALK_THREADS=0\`)"
    "\`filecodes -r\`, folders listed ahead")
  for i in "${!names[@]}"; do
    local warm cold_s=n/a
    warm=$(stat_of "$work/$name.warm" median "${names[$i]}")
    if [ "$cold" -eq 1 ]; then
      cold_s=$(median <"$work/$name.${names[$i]}.cold")
      cold_s=$(awk -v s="$cold_s" 'BEGIN { printf "%.2f s", s }')
    fi
    awk -v t="$label ($count files, $folders folders)" -v h="${how[$i]}" -v c="$cold_s" -v w="$warm" 'BEGIN {
      printf "| %s | %s | %s | %.0f ms |\n", t, h, c, w * 1000 }' >>"$rows"
  done
}

tree_dirs=()
for dir in "${trees[@]}"; do tree_dirs+=("${dir#/}"); done
measure "$(printf '%s ' "${trees[@]}" | sed 's/ $//')" / "${tree_dirs[@]}"

say "making the tree's shape, every file empty"
for dir in "${tree_dirs[@]}"; do
  mkdir -p "$work/shape/$(dirname "$dir")"
  cp -r --no-dereference --attributes-only "/$dir" "$work/shape/$dir" 2>/dev/null || true
done
measure "its shape, every file empty" "$work/shape" "${tree_dirs[@]}"
rm -rf "$work/shape"

memory=""
if [ "$wide" -gt 0 ]; then
  say "a folder of $wide empty files"
  mkdir -p "$work/wide" "$work/one"
  (cd "$work/wide" && python3 -c 'import sys
for i in range(int(sys.argv[1])): open("entry-%07d.data" % i, "wb").close()' "$wide")
  : >"$work/one/file"
  peak() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null; cat "$work/peak"; }
  one=$(peak "$filecodes" -r "$work/one")
  serial=$(peak env FILECODES_WALK_THREADS=0 "$filecodes" -r "$work/wide")
  ahead=$(peak "$filecodes" -r "$work/wide")
  memory=$(awk -v n="$wide" -v o="$one" -v s="$serial" -v a="$ahead" 'BEGIN {
    printf "Peak resident memory of `filecodes -r` over one folder of %d empty files (names of 18 bytes): %d KiB one folder at a time, %d KiB with folders listed ahead, against %d KiB for a folder of one file: %.0f and %.0f bytes an entry.", n, s, a, o, (s - o) * 1024 / n, (a - o) * 1024 / n }')
  rm -rf "$work/wide"
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
disk=$(df --output=source "$root/build" | tail -1)
fs=$(df --output=fstype "$root/build" | tail -1)
section=$work/section.md
{
  echo "<!-- Generated by bench/filecodes_walk.sh on $(date -u +%Y-%m-%d); edits here are overwritten. -->"
  echo
  echo "Machine: $cpu, $(nproc) CPUs to run on of $(nproc --all); Linux $(uname -r); $fs on $disk."
  echo "Load average before the runs: $load_before; after: $load_after."
  if [ "$cold" -eq 1 ]; then
    echo "Cold: every cache dropped before each run, medians of $rounds runs, the commands"
    echo "interleaved. Warm: medians of $runs hyperfine runs after one to warm up."
  else
    echo "No cold runs (not root, or COLD=0). Warm: medians of $runs hyperfine runs."
  fi
  echo
  echo "| Tree | How | Cold | Warm |"
  echo "|---|---|---|---|"
  cat "$rows"
  if [ -n "$memory" ]; then
    echo
    echo "$memory"
  fi
} >"$section"
replace_section "$doc" filecodes_walk.sh "$section"
say "wrote $doc"
cat "$section"
