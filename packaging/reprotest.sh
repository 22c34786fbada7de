#!/usr/bin/env bash
# Checks that the packages are reproducible: reprotest builds them twice, the
# second time under varied conditions, and fails unless both builds give the
# same bytes; diffoscope shows any difference. Both builds start from a copy
# of the files git knows (packaging/build-debs.sh --source-only).
#   debs      the .debs, built by dpkg-buildpackage;
#   archives  the archives of the release, windows and linux-arm64 presets,
#             and the libraries and programs in them or, for Linux, beside
#             them (the .tar.gz carries the tool alone).
# The builds skip the tests, and the archives' builds the Python wheel: they
# change nothing that is compared.
#
# Every variation is applied but these, which this machine cannot offer:
#   user_group    needs a second account to build as, and sudo;
#   fileordering  needs disorderfs, a FUSE file system, and /dev/fuse, which a
#                 container has not.
# Usage: packaging/reprotest.sh [debs|archives]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$("$root/packaging/build-debs.sh" --source-only)
vary=--vary=-user_group,-fileordering
# Debian's PATH, for the reason packaging/build-debs.sh gives.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Patterns for reprotest, which expands them in each build's tree.
archives="build/release/packages/* build/windows/packages/* build/linux-arm64/packages/*"
archives+=" build/release/libfilecode.so.*.*.* build/release/libfilecode.a"
archives+=" build/linux-arm64/libfilecode.so.*.*.* build/linux-arm64/libfilecode.a"
archives+=" build/windows/filecode.exe build/windows/filecodes/filecodes.exe"
archives+=" build/windows/libfilecode-*.dll"
archives+=" build/windows/libfilecode.dll.a build/windows/libfilecode.a"

archives+=" build/release/libfilecode-cache.so.*.*.* build/release/libfilecode-cache.a"
archives+=" build/linux-arm64/libfilecode-cache.so.*.*.* build/linux-arm64/libfilecode-cache.a"

whats=("$@")
[ $# -gt 0 ] || whats=(debs archives)
for what in "${whats[@]}"; do
  case $what in
  debs | archives) ;;
  *)
    echo "usage: $0 [debs|archives]..." >&2
    exit 2
    ;;
  esac
done

# Each reprotest's first build runs on one CPU (its num_cpus variation gives
# the second more), so the two run at once, each from a tree of its own, and
# their logs are shown in turn as they end.
logs=$root/build/reprotest-logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for what in "${whats[@]}"; do
  case $what in
  debs)
    rm -rf "$root/build/reprotest"
    reprotest --store-dir "$root/build/reprotest" "$vary" \
      --build-command 'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck' \
      "$src" '../*.deb' -- null >"$logs/debs" 2>&1 &
    pids+=("$!")
    ;;
  archives)
    # The aarch64 toolchain fetches the target's libraries when it
    # configures, and the Windows build makes SQLite's amalgamation from
    # Debian's source, which both need the network and the true time;
    # fetched here once, and copied in.
    "$root/tools/cross-sysroot.sh" arm64 "$root/build/sysroot-arm64"
    "$root/tools/sqlite-source.sh" "$root/build/sqlite-source"
    tree=$src-archives
    rm -rf "$tree"
    cp -a "$src" "$tree"
    mkdir -p "$tree/build"
    cp -a "$root/build/sysroot-arm64" "$root/build/sqlite-source" "$tree/build/"
    rm -rf "$root/build/reprotest-archives"
    reprotest --store-dir "$root/build/reprotest-archives" "$vary" \
      --build-command 'for preset in release windows linux-arm64; do
          cmake --preset $preset -DFILECODE_BUILD_TESTS=OFF -DFILECODE_BUILD_PYTHON=OFF >/dev/null
          cmake --build --preset $preset --target all archives >/dev/null
        done' \
      "$tree" "$archives" -- null >"$logs/archives" 2>&1 &
    pids+=("$!")
    ;;
  esac
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "== reprotest ${whats[$i]}"
  cat "$logs/${whats[$i]}"
done
exit "$status"
