# Helpers that the bench scripts share; sourced, not run. They count the
# CPUs a run is given, read hyperfine's JSON exports and write
# docs/performance.md.

# cpus_in <list>: how many CPUs a taskset list such as "0,1" or "2-7,9" names.
cpus_in() {
  awk -F, '{ n = 0; for (i = 1; i <= NF; ++i) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }' <<<"$1"
}

# stat_of <json files prefix> <median|min> <command name>: the median or the
# fastest wall time, in seconds, over every run of that command in all the
# files <prefix>.*.json (one per hyperfine round).
stat_of() {
  jq -rs --arg n "$3" --arg s "$2" '
    [.[].results[] | select(.command == $n) | .times[]] | sort
    | if $s == "min" then .[0]
      elif length % 2 == 1 then .[length / 2 | floor]
      else (.[length / 2 - 1] + .[length / 2]) / 2 end' "$1".*.json
}

# replace_section <document> <name> <section file>: the text between the
# markers "<!-- <name>: begin -->" and "<!-- <name>: end -->" becomes the
# section's; without the markers the section is appended with them. The
# hand-written text around it stays.
replace_section() {
  local doc=$1 begin="<!-- $2: begin -->" end="<!-- $2: end -->" section=$3
  local out
  out=$(mktemp)
  if [ -f "$doc" ] && grep -qF "$begin" "$doc" && grep -qF "$end" "$doc"; then
    awk -v begin="$begin" -v end="$end" -v section="$section" '
      $0 == begin { print; while ((getline line < section) > 0) print line; skipping = 1; next }
      $0 == end { skipping = 0 }
      !skipping { print }' "$doc" >"$out"
  else
    { [ -f "$doc" ] && cat "$doc" && echo; echo "$begin"; cat "$section"; echo "$end"; } >"$out"
  fi
  mkdir -p "$(dirname "$doc")"
  cp "$out" "$doc"
  rm -f "$out"
}
