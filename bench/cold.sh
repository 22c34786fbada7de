#!/usr/bin/env bash
# Files that are not in the page cache: filecodes -r with its reads ahead
# (the default) against the same run with none (--io 0, one file in flight a
# hashing thread), against more hashing threads (-j N --io 0, for N up to
# 64), against a bare C reader of the same files with 64 reads in flight
# (bench/peers/read_files.c on 64 threads), and against the peers a user
# would pick (b3sum, xargs -P sha1sum, hashdeep -j, rhash -r); each with the
# data pages dropped (echo 1 > /proc/sys/vm/drop_caches: the metadata still
# in memory) and with everything dropped (echo 3), where a walk that only
# reads the metadata (find -printf of size, times and inode) is the floor.
# Then the same runs with the page cache full, reads ahead against none, and
# the peak memory of both. Every cold run starts from a dropped cache, which
# only root may ask for and which slows whatever else the machine runs: not
# as root, the cold runs are left out, and the table says so.
#
# Usage: bench/cold.sh
# Environment: ROUNDS (cold runs of each command, interleaved, default 2),
#              RUNS (warm runs, through hyperfine, default 5), CPUS (the CPUs
#              the runs are given, default 0,1: two cores), TREES (default
#              "/usr/include /usr/share /usr/lib/python3").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-2}
runs=${RUNS:-5}
cpus_given=${CPUS:-0,1}
read -r -a trees <<<"${TREES:-/usr/include /usr/share /usr/lib/python3}"
doc=$root/docs/performance.md

say() { printf '== %s\n' "$*" >&2; }
# shellcheck source=bench/report.sh
. "$root/bench/report.sh"

missing=()
for tool in jq hyperfine b3sum hashdeep rhash cc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "cold.sh needs these, which are missing: ${missing[*]} (tools/setup.sh bench)" >&2
  exit 1
fi

say "building the release filecodes"
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target filecodes >/dev/null)
filecodes=$root/build/release/filecodes/filecodes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -O2 -pthread -o "$work/read_files" "$root/bench/peers/read_files.c"
n=$(cpus_in "$cpus_given")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
find "${trees[@]}" -type f -print0 >"$work/list"
files=$(tr -cd '\0' <"$work/list" | wc -c)
bytes=$(find "${trees[@]}" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
tree_args=$(for t in "${trees[@]}"; do printf '%q ' "$t"; done)
q() { printf '%q' "$1"; }
pin="taskset -c $cpus_given"

declare -a names commands
add() { names+=("$1"); commands+=("$2"); }
add default "$pin $(q "$filecodes") -r $tree_args >/dev/null"
add io0 "$pin $(q "$filecodes") --io 0 -r $tree_args >/dev/null"
for j in 4 16 64; do
  add "j$j" "$pin $(q "$filecodes") --io 0 -j $j -r $tree_args >/dev/null"
done
add reader "$pin xargs -0 -a $(q "$work/list") $(q "$work/read_files") 64 >/dev/null"
add b3sum "$pin xargs -0 -a $(q "$work/list") b3sum -- >/dev/null 2>&1 || true"
add sha1sum "$pin xargs -0 -a $(q "$work/list") -P $n -n 2000 sha1sum -- >/dev/null 2>&1 || true"
add hashdeep "$pin hashdeep -c sha1 -j $n -r $tree_args >/dev/null 2>&1 || true"
add rhash "$pin rhash --sha1 -r $tree_args >/dev/null 2>&1 || true"
add find "$pin find $tree_args -type f -printf '%s %T@ %C@ %i\\n' >/dev/null"

declare -A took
cold=yes
if [ "$(id -u)" != 0 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
  cold=no
  say "not root: the cold runs are left out (they drop the page cache)"
fi
if [ "$cold" = yes ]; then
  for drop in 1 3; do
    for ((round = 1; round <= rounds; ++round)); do
      for i in "${!names[@]}"; do
        [ "${names[$i]}" != find ] || [ "$drop" = 3 ] || continue
        say "drop $drop, round $round: ${names[$i]}"
        sync
        echo "$drop" >/proc/sys/vm/drop_caches
        start=$(date +%s.%N)
        bash -c "${commands[$i]}"
        end=$(date +%s.%N)
        took[$drop.${names[$i]}]+="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') "
      done
    done
  done
fi
median_of() {  # the median of the times given
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
    print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

say "the page cache full"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/warm.1.json" \
  -n default "${commands[0]}" -n io0 "${commands[1]}" >&2
peak() { /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || true; tail -1 "$work/rss"; }
rss_default=$(peak "$filecodes" -r "${trees[@]}")
rss_io0=$(peak "$filecodes" --io 0 -r "${trees[@]}")

label() {
  case $1 in
  default) echo "\`filecodes -r\` (reads ahead, the default)" ;;
  io0) echo "\`filecodes -r --io 0\` (no reads ahead)" ;;
  j*) echo "\`filecodes -r --io 0 -j ${1#j}\`" ;;
  reader) echo "a bare C reader, 64 reads in flight (\`read_files 64\`)" ;;
  b3sum) echo "\`b3sum\`" ;;
  sha1sum) echo "\`xargs -P $n sha1sum\`" ;;
  hashdeep) echo "\`hashdeep -c sha1 -j $n -r\`" ;;
  rhash) echo "\`rhash --sha1 -r\`" ;;
  find) echo "\`find -printf\` (metadata only)" ;;
  esac
}
section=$work/section
{
  echo "<!-- Generated by bench/cold.sh on $(date -u +%Y-%m-%d); edits here are overwritten. -->"
  echo
  echo "Machine: $cpu; the runs on CPUs $cpus_given ($n); Linux $(uname -r)."
  echo "Load average before the runs: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "The tree: $(printf '%s ' "${trees[@]}")($files files, $((bytes / 1000000)) MB)."
  if [ "$cold" = yes ]; then
    echo "Cold: medians of $rounds runs, each after \`sync\` and a drop of the caches."
    echo
    echo "| How | Data pages dropped | Against the default | Everything dropped | Against the default |"
    echo "|---|---|---|---|---|"
    d1=$(median_of "${took[1.default]}")
    d3=$(median_of "${took[3.default]}")
    for name in "${names[@]}"; do
      one=-
      three=$(median_of "${took[3.$name]}")
      [ "$name" = find ] || one=$(median_of "${took[1.$name]}")
      awk -v l="$(label "$name")" -v a="$one" -v b="$three" -v d1="$d1" -v d3="$d3" 'BEGIN {
        fa = a == "-" ? "-" : sprintf("%.2f s", a); ra = a == "-" ? "-" : sprintf("%.2f", a / d1)
        printf "| %s | %s | %s | %.2f s | %.2f |\n", l, fa, ra, b, b / d3 }'
    done
  else
    echo "Cold runs left out: not run as root."
  fi
  echo
  w=$(stat_of "$work/warm" median default)
  w0=$(stat_of "$work/warm" median io0)
  awk -v a="$w" -v b="$w0" -v r="$rss_default" -v r0="$rss_io0" 'BEGIN {
    printf "Page cache full (medians of hyperfine runs): reads ahead %.0f ms, none %.0f ms (%.2f times);\n", a * 1000, b * 1000, a / b
    printf "peak memory %d MiB with reads ahead, %d MiB without.\n", r / 1024, r0 / 1024 }'
} >"$section"
replace_section "$doc" cold.sh "$section"
say "wrote $doc"
cat "$section"
