#!/usr/bin/env bash
# filecodes against the programs a user would pick instead, on page-cached
# files: 2,000 x 4 KiB, 400 x 1 MiB, and a real tree (/usr/include and
# /usr/share). Peers: sha1sum given every file (through one xargs), sha1sum
# on as many processes as CPUs (xargs -P), hashdeep -c sha1 -r -j <cpus>,
# rhash --sha1 -r, b3sum (another hash, the fastest general tool), and the
# library's streamed batch called directly on the same list, with no order
# kept and no records (bench/peers/library_stream_list.c, one call for the
# whole list file, where library_stream.c's arguments would be split over
# several calls by xargs), which filecodes aims to stay within 10 % of. Then
# --check against sha1sum -c on one manifest.
#
# Ratios come from one hyperfine run per round, every command of a set
# interleaved round by round; the table gives medians over every round and
# the load average before and after, since the machine may be shared.
#
# Usage: bench/filecodes.sh
#   Builds the release preset's filecodes and libfilecode first.
# Environment: ROUNDS (hyperfine runs per set, default 3), RUNS (runs per
#              command and round, default 3; TREE_RUNS for the real tree,
#              default 1), TREES (the real tree's folders, default
#              "/usr/include /usr/share").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
runs=${RUNS:-3}
read -r -a trees <<<"${TREES:-/usr/include /usr/share}"
doc=$root/docs/performance.md

say() { printf '== %s\n' "$*" >&2; }
# shellcheck source=bench/report.sh
. "$root/bench/report.sh"

missing=()
for tool in jq:jq hyperfine:hyperfine cc:gcc hashdeep:hashdeep rhash:rhash b3sum:b3sum; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "filecodes.sh needs these packages, which are missing: ${missing[*]}" >&2
  echo "install them with: tools/setup.sh bench" >&2
  exit 1
fi

say "building the release filecodes and libfilecode"
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target filecodes filecode_shared >/dev/null)
build=$root/build/release
filecodes=$build/filecodes/filecodes

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -O2 -Wall -Wextra -Werror -I"$root/include" -o "$work/library_stream_list" \
  "$root/bench/peers/library_stream_list.c" -L"$build" -lfilecode -Wl,-rpath,"$build"
cpus=$(nproc)

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -1)
model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
section=$work/section.md
rows=$work/rows.md
: >"$rows"

# One set: the files under $1, listed NUL-separated in byte order.
measure() {
  local label=$1 dir=$2 q list count bytes
  say "$label: listing and caching"
  (cd "$dir/.." && find "${@:3}" -type f -print0 | LC_ALL=C sort -z) >"$work/list"
  list=$work/list
  count=$(tr -cd '\0' <"$list" | wc -c)
  bytes=$(cd "$dir/.." && xargs -0 -a "$list" -r cat -- | wc -c)

  say "$label: checking that the codes agree ($count files)"
  local top
  top=$(cd "$dir/.." && pwd)
  (cd "$top" && "$filecodes" --files-from "$list" -0 --format sum) >"$work/ours.sha1"
  (cd "$top" && xargs -0 -a "$list" sha1sum --) >"$work/sha1sum.sha1"
  cmp -s "$work/ours.sha1" "$work/sha1sum.sha1" ||
    { echo "filecodes and sha1sum disagree on $label" >&2; exit 1; }

  q() { printf '%q' "$1"; }
  local cd_top="cd $(q "$top") &&"
  local per=$(((count + cpus - 1) / cpus))
  [ "$per" -le 2000 ] || per=2000
  local commands=(
    -n filecodes-list "$cd_top $(q "$filecodes") --files-from $(q "$list") -0 >/dev/null"
    -n filecodes-walk "$cd_top $(q "$filecodes") -r ${*:3} >/dev/null"
    -n stream "$cd_top $(q "$work/library_stream_list") sha1 0 $(q "$list") >/dev/null"
    -n sha1sum "$cd_top xargs -0 -a $(q "$list") sha1sum -- >/dev/null"
    -n sha1sum-P "$cd_top xargs -0 -a $(q "$list") -P $cpus -n $per sha1sum -- >/dev/null"
    -n hashdeep "$cd_top hashdeep -c sha1 -r -j $cpus ${*:3} >/dev/null"
    -n rhash "$cd_top rhash --sha1 -r ${*:3} >/dev/null"
    -n b3sum "$cd_top xargs -0 -a $(q "$list") b3sum -- >/dev/null"
    -n check "$cd_top $(q "$filecodes") -c --quiet $(q "$work/sha1sum.sha1") >/dev/null"
    -n sha1sum-c "$cd_top sha1sum -c --quiet $(q "$work/sha1sum.sha1") >/dev/null"
  )
  local name=set$count
  for ((round = 1; round <= rounds; ++round)); do
    say "$label, round $round of $rounds"
    # -i: a peer that finds an unreadable file in the tree says so in its
    # status; its time still counts.
    hyperfine -i --style basic --warmup 1 --runs "${RUNS_HERE:-$runs}" \
      --export-json "$work/$name.$round.json" "${commands[@]}" >&2
  done
  local ours
  ours=$(stat_of "$work/$name" median filecodes-list)
  row() {
    local med
    med=$(stat_of "$work/$name" median "$1")
    awk -v f="$label" -v l="$2" -v m="$med" -v o="$ours" -v b="$bytes" 'BEGIN {
      printf "| %s | %s | %.0f ms | %.2f GB/s | %.2f |\n", f, l, m * 1000, b / m / 1e9, m / o }'
  }
  {
    row filecodes-list "\`filecodes --files-from LIST -0\`"
    row filecodes-walk "\`filecodes -r\`"
    row stream "the streamed batch called directly (no order, no records)"
    row sha1sum "\`sha1sum\`, every file in one run"
    row sha1sum-P "\`xargs -P $cpus sha1sum\`"
    row hashdeep "\`hashdeep -c sha1 -r -j $cpus\`"
    row rhash "\`rhash --sha1 -r\`"
    row b3sum "\`b3sum\` (BLAKE3)"
    row check "\`filecodes -c\` on sha1sum's manifest"
    row sha1sum-c "\`sha1sum -c\` on the same manifest"
  } >>"$rows"
}

make_set() {
  local count=$1 size=$2 dir=$work/$3
  mkdir -p "$dir"
  head -c "$size" /dev/urandom >"$work/one"
  for ((i = 0; i < count; ++i)); do
    { printf '%08d' "$i"; tail -c +9 "$work/one"; } >"$dir/$(printf '%05d' "$i")"
  done
}
make_set 2000 4096 small
make_set 400 1048576 large
measure "2,000 x 4 KiB" "$work/small" small
measure "400 x 1 MiB" "$work/large" large
tree_dirs=()
for dir in "${trees[@]}"; do tree_dirs+=("${dir#/}"); done
RUNS_HERE=${TREE_RUNS:-1} measure "$(printf '%s ' "${trees[@]}" | sed 's/ $//')" / "${tree_dirs[@]}"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "<!-- Generated by bench/filecodes.sh on $(date -u +%Y-%m-%d); edits here are overwritten. -->"
  echo
  echo "Machine: $cpu (family $family, model $model), $cpus cores; Linux $(uname -r)."
  echo "Load average before the runs: $load_before; after: $load_after."
  echo "Peers: $(sha1sum --version | head -1); hashdeep $(hashdeep -V); $(rhash --version);"
  echo "b3sum $(b3sum --version | cut -d' ' -f2); $(hyperfine --version)."
  echo
  echo "Page-cached files; medians over $rounds hyperfine runs of $runs runs each (the real tree:"
  echo "${TREE_RUNS:-1} each), every"
  echo "command of a set interleaved in each. \"Against filecodes\" is the time over"
  echo "\`filecodes --files-from\`'s; the list commands take the set's files as a"
  echo "NUL-separated list in byte order, the walking ones (\`-r\`) the folders."
  echo
  echo "| Files | How | Whole run | GB/s | Against filecodes |"
  echo "|---|---|---|---|---|"
  cat "$rows"
} >"$section"
replace_section "$doc" filecodes.sh "$section"
say "wrote $doc"
cat "$section"
