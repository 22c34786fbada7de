#!/usr/bin/env bash
# Builds the archives of one commit twice and compares them byte for byte:
# the .tar.gz of the release and linux-arm64 presets, the .zips of the
# windows preset, and the programs and libraries in them as built:
# libfilecode.so and libfilecode.a of the release and linux-arm64 presets;
# filecode.exe, libfilecode-1.dll, its import library and the archive. The
# two builds come from two clones in folders of different names and lengths,
# one after the other (so at different times), under different umasks and
# time zones; any difference between them is a build that depends on where,
# when or by whom it ran, and fails the script. (The .debs have reprotest:
# packaging/reprotest.sh.)
#
# Usage: tools/reproducible.sh [commit]      (default: HEAD)
# Environment: KEEP=1 keeps the two trees for a closer look (diffoscope).
#
# The test suites are not built: they are not packaged, and the packaged files
# are built exactly as with the presets alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/filecode-reproducible.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "reproducible: keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

say() { printf '== %s\n' "$*" >&2; }

# build <folder> <umask> <time zone>: clone, build, package; lists the files
# to compare, relative to the clone, in <folder>.files.
build() {
  local tree=$1
  (
    umask "$2"
    export TZ=$3
    say "cloning $commit into $tree"
    git clone --quiet --no-checkout "$root" "$tree"
    git -C "$tree" checkout --quiet --detach "$commit"
    cd "$tree"
    # The aarch64 toolchain fetches the target's test libraries, which no
    # package contains; a copy already fetched saves a download.
    if [ -f "$root/build/sysroot-arm64/.complete" ]; then
      mkdir -p build
      cp -a "$root/build/sysroot-arm64" build/
    fi
    for preset in release windows linux-arm64; do
      say "building the $preset packages in $tree (umask $2, TZ $3)"
      cmake --preset "$preset" -DFILECODE_BUILD_TESTS=OFF >/dev/null
      cmake --build --preset "$preset" -j2 --target all archives >/dev/null
    done
    find build/release/packages build/windows/packages build/linux-arm64/packages -maxdepth 1 \
      -type f | sort
    printf '%s\n' build/{release,linux-arm64}/libfilecode.so.*.*.* \
      build/{release,linux-arm64}/libfilecode.a build/windows/filecode.exe \
      build/windows/libfilecode-*.dll build/windows/libfilecode.dll.a build/windows/libfilecode.a
  ) >"$tree.files"
}

build "$work/a" 022 UTC
# At least a second apart, so that anything stamped with the time of the build
# shows up.
sleep 2
# A time zone 13 hours ahead, written so that it needs no time zone data.
build "$work/second-clone-in-a-longer-folder-name" 077 XYZ-13

if ! cmp -s "$work/a.files" "$work/second-clone-in-a-longer-folder-name.files"; then
  echo "reproducible: the two builds made different sets of packages:" >&2
  diff "$work/a.files" "$work/second-clone-in-a-longer-folder-name.files" >&2 || true
  exit 1
fi

status=0
while read -r file; do
  if cmp -s "$work/a/$file" "$work/second-clone-in-a-longer-folder-name/$file"; then
    printf 'same       %s  %s\n' "$(sha256sum <"$work/a/$file" | cut -d' ' -f1)" "$file"
  else
    printf 'DIFFERENT  %s\n' "$file"
    status=1
  fi
done <"$work/a.files"

if [ "$status" -ne 0 ]; then
  echo "reproducible: the builds differ; KEEP=1 keeps both trees for diffoscope" >&2
  exit 1
fi
echo "reproducible: $(wc -l <"$work/a.files") files identical in both builds of $commit"
