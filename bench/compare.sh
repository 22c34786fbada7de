#!/usr/bin/env bash
# Whole-process comparison of filecode with the usual tools and with minimal C
# loops over the libraries that set the pace, on a page-cached 1 GiB file and
# on a 4 KiB file (where start-up is nearly all of a run). Results go, as
# ratios, into the generated section of docs/performance.md.
#
# Usage: bench/compare.sh [path/to/filecode]
#   Without a path it builds the release preset's filecode first.
# Environment: ROUNDS (hyperfine runs per comparison, default 10),
#              RUNS (1 GiB runs per command and round, default 1),
#              SMALL_RUNS (4 KiB runs per command and round, default 100).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-10}
runs=${RUNS:-1}
small_runs=${SMALL_RUNS:-100}
doc=$root/docs/performance.md

say() { printf '== %s\n' "$*" >&2; }
# shellcheck source=bench/report.sh
. "$root/bench/report.sh"

# --- tools -----------------------------------------------------------------
missing=()
[ -x /usr/bin/time ] || missing+=(time)
command -v jq >/dev/null || missing+=(jq)
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -f /usr/include/isa-l/crc64.h ] || missing+=(libisal-dev)
[ -f /usr/include/openssl/sha.h ] || missing+=(libssl-dev)
command -v openssl >/dev/null || missing+=(openssl)
command -v cc >/dev/null || missing+=(gcc)
if [ ${#missing[@]} -gt 0 ]; then
  # Installing is the caller's decision, not a side effect of measuring.
  echo "compare.sh needs these packages, which are missing: ${missing[*]}" >&2
  echo "install them with: tools/setup.sh bench" >&2
  exit 1
fi

# --- the tool --------------------------------------------------------------
if [ $# -ge 1 ]; then
  exe=$(realpath "$1")
else
  say "building the release filecode"
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target filecode)
  exe=$root/build/release/filecode
fi
[ -x "$exe" ] || { echo "not an executable: $exe" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the peers -------------------------------------------------------------
say "compiling the C peers"
cflags=(-std=c11 -O2 -Wall -Wextra -Werror)
cc "${cflags[@]}" -o "$work/read_only" "$root/bench/peers/read_only.c"
cc "${cflags[@]}" -o "$work/sha1_libcrypto" "$root/bench/peers/sha1_libcrypto.c" -lcrypto
cc "${cflags[@]}" -o "$work/crc64_isal" "$root/bench/peers/crc64_isal.c" -lisal

# --- the files -------------------------------------------------------------
big=$work/random-1GiB
small=$work/random-4KiB
say "writing 1 GiB of random bytes"
head -c $((1 << 30)) /dev/urandom >"$big"
head -c 4096 /dev/urandom >"$small"
# Warm the page cache, so every run reads from memory.
cat "$big" "$small" >/dev/null

# --- every peer must agree before its time means anything ------------------
code_of() { "$exe" -hash "$1" -inputfile "$2" | sed -n 's/^{ "code":"\(.*\)" }$/\1/p'; }
say "checking that the peers compute the same codes"
fc_sha1=$(code_of sha1 "$big")
sum_sha1=$(sha1sum "$big" | cut -d' ' -f1 | tr a-f A-F)
ssl_sha1=$(openssl dgst -sha1 -r "$big" | cut -d' ' -f1 | tr a-f A-F)
loop_sha1=$("$work/sha1_libcrypto" "$big")
fc_crc64=$(code_of crc64 "$big")
loop_crc64=$("$work/crc64_isal" "$big")
if [ -z "$fc_sha1" ] || [ "$fc_sha1" != "$sum_sha1" ] || [ "$fc_sha1" != "$ssl_sha1" ] ||
  [ "$fc_sha1" != "$loop_sha1" ]; then
  echo "SHA-1 disagrees: filecode $fc_sha1, sha1sum $sum_sha1, openssl $ssl_sha1," \
    "libcrypto loop $loop_sha1" >&2
  exit 1
fi
if [ -z "$fc_crc64" ] || [ "$fc_crc64" != "$loop_crc64" ]; then
  echo "CRC-64 disagrees: filecode $fc_crc64, ISA-L loop $loop_crc64" >&2
  exit 1
fi
[ "$(code_of sha1 "$small")" = "$(sha1sum "$small" | cut -d' ' -f1 | tr a-f A-F)" ] ||
  { echo "SHA-1 of the 4 KiB file disagrees" >&2; exit 1; }

load=$(cut -d' ' -f1-3 /proc/loadavg)

# --- timings ---------------------------------------------------------------
# No shell in between (-N): a shell's start-up would swamp the 4 KiB runs.
# hyperfine still splits each command into words, so paths are quoted.
exe_q=$(printf '%q' "$exe")
# Each comparison is several short hyperfine runs in a row rather than one
# long one, and the statistics come from all of them together: on a shared
# machine, load that comes and goes then falls on every command alike instead
# of on whichever one happened to be running.
compare() {
  local name=$1 warmup=$2 count=$3
  shift 3
  for ((round = 1; round <= rounds; ++round)); do
    say "$name, round $round of $rounds"
    hyperfine -N --style basic --warmup "$warmup" --runs "$count" \
      --export-json "$work/$name.$round.json" "$@" >&2
  done
}
compare sha1 0 "$runs" \
  -n filecode "$exe_q -hash sha1 -inputfile $big" \
  -n sha1sum "sha1sum $big" \
  -n openssl "openssl dgst -sha1 $big" \
  -n libcrypto-loop "$work/sha1_libcrypto $big"
compare crc64 0 "$runs" \
  -n filecode "$exe_q -hash crc64 -inputfile $big" \
  -n isa-l-loop "$work/crc64_isal $big" \
  -n read-loop "$work/read_only $big"
compare small 20 "$small_runs" \
  -n filecode "$exe_q -hash sha1 -inputfile $small" \
  -n sha1sum "sha1sum $small"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
gbps() { awk -v s="$1" 'BEGIN { printf "%.2f", 1.073741824 / s }'; }

# One table row: filecode against one peer from the same hyperfine run.
# row <run> <label> <peer command name> <peer label> <ms|us> [target ratio]
row() {
  local run=$1 label=$2 peer=$3 peer_label=$4 unit=$5 target=${6:-}
  local fc_med peer_med fc_min peer_min scale r verdict=""
  fc_med=$(stat_of "$work/$run" median filecode)
  peer_med=$(stat_of "$work/$run" median "$peer")
  fc_min=$(stat_of "$work/$run" min filecode)
  peer_min=$(stat_of "$work/$run" min "$peer")
  if [ "$unit" = ms ]; then scale=1000; else scale=1000000; unit=µs; fi
  r=$(ratio "$fc_med" "$peer_med")
  if [ -n "$target" ]; then
    verdict="≤ $target: $(awk -v r="$r" -v t="$target" 'BEGIN { print (r <= t ? "met" : "missed") }')"
  fi
  awk -v l="$label" -v p="$peer_label" -v a="$fc_med" -v b="$peer_med" -v c="$fc_min" \
    -v d="$peer_min" -v k="$scale" -v u="$unit" -v r="$r" -v v="$verdict" 'BEGIN {
      f = (u == "ms") ? "%.1f" : "%.0f"
      printf "| %s | %s | " f " %s | " f " %s | %s | %.3f | %s |\n", l, p, a * k, u, b * k, u, r,
        c / d, v }'
}

# --- peak memory -------------------------------------------------------------
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
rss_sha1=$(peak_kib "$exe" -hash sha1 -inputfile "$big")
rss_crc64=$(peak_kib "$exe" -hash crc64 -inputfile "$big")
rss_small=$(peak_kib "$exe" -hash sha1 -inputfile "$small")
rss_sum=$(peak_kib sha1sum "$big")
rss_loop=$(peak_kib "$work/sha1_libcrypto" "$big")
rss_isal=$(peak_kib "$work/crc64_isal" "$big")
rss_max=$(printf '%s\n' "$rss_sha1" "$rss_crc64" "$rss_small" | sort -n | tail -1)

# --- the report ----------------------------------------------------------------
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -1)
model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -1)
cores=$(nproc)
compiler=$(readelf -p .comment "$exe" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p' |
  grep -m1 -E 'GCC|clang' || true)
[ -n "$compiler" ] || compiler=$(c++ --version | head -1)
versions="$(sha1sum --version | head -1); $(openssl version | cut -d' ' -f1-2);"
versions+=" ISA-L $(dpkg-query -W -f='${Version}' libisal2 2>/dev/null || echo '?');"
versions+=" $(hyperfine --version)"

section=$work/section.md
{
  echo "<!-- Generated by bench/compare.sh on $(date -u +%Y-%m-%d); edits here are overwritten. -->"
  echo
  echo "Machine: $cpu (family $family, model $model), $cores cores; Linux $(uname -r);"
  echo "filecode built by $compiler. Peers: $versions."
  echo "Load average before the runs: $load (other work on the machine shows up as noise)."
  echo
  echo "Medians of $((rounds * runs)) runs on a 1 GiB page-cached random file and of"
  echo "$((rounds * small_runs)) runs on a 4 KiB file, each spread over $rounds hyperfine runs. A ratio"
  echo "is filecode's median wall time divided by the peer's: below 1 filecode is faster."
  echo "The ratio of the fastest runs is less sensitive to other load."
  echo
  echo "| Code | Peer | filecode | peer | ratio | ratio of fastest | target |"
  echo "|---|---|---|---|---|---|---|"
  row sha1 "sha1, 1 GiB" libcrypto-loop "libcrypto loop" ms 1.02
  row sha1 "sha1, 1 GiB" sha1sum "\`sha1sum\`" ms
  row sha1 "sha1, 1 GiB" openssl "\`openssl dgst -sha1\`" ms
  row crc64 "crc64, 1 GiB" isa-l-loop "ISA-L loop" ms 1.05
  row crc64 "crc64, 1 GiB" read-loop "read loop, no hashing" ms
  row small "sha1, 4 KiB" sha1sum "\`sha1sum\`" us 0.8
  echo
  echo "Median throughput on the 1 GiB file: filecode sha1" \
    "$(gbps "$(stat_of "$work/sha1" median filecode)") GB/s," \
    "crc64 $(gbps "$(stat_of "$work/crc64" median filecode)") GB/s;"
  echo "libcrypto loop $(gbps "$(stat_of "$work/sha1" median libcrypto-loop)") GB/s," \
    "ISA-L loop $(gbps "$(stat_of "$work/crc64" median isa-l-loop)") GB/s," \
    "read loop $(gbps "$(stat_of "$work/crc64" median read-loop)") GB/s."
  echo
  echo "Peak resident set size (\`/usr/bin/time -v\`):"
  echo
  echo "| Run | Peak RSS |"
  echo "|---|---|"
  echo "| filecode sha1, 1 GiB | $(mib "$rss_sha1") MiB |"
  echo "| filecode crc64, 1 GiB | $(mib "$rss_crc64") MiB |"
  echo "| filecode sha1, 4 KiB | $(mib "$rss_small") MiB |"
  echo "| \`sha1sum\`, 1 GiB | $(mib "$rss_sum") MiB |"
  echo "| libcrypto loop, 1 GiB | $(mib "$rss_loop") MiB |"
  echo "| ISA-L loop, 1 GiB | $(mib "$rss_isal") MiB |"
  echo
  echo "Largest filecode peak: $(mib "$rss_max") MiB (target ≤ 1.5 MiB:" \
    "$(awk -v k="$rss_max" 'BEGIN { print (k <= 1536 ? "met" : "missed") }'))."
} >"$section"

replace_section "$doc" compare.sh "$section"
say "wrote $doc"
cat "$section"
