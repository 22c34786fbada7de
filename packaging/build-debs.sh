#!/usr/bin/env bash
# Builds the .debs with Debian's own tools: the files git knows, with
# packaging/debian as debian/, are copied to build/deb-<arch>/filecode-<version>/
# and built there with dpkg-buildpackage; the .debs, the .changes and the
# build log (build.log, for blhc) land in build/deb-<arch>/.
#
# Usage: packaging/build-debs.sh [--source-only] [host architecture]
#   (default: this machine's architecture). A foreign one is cross-built with
#   the cross, nocheck and nopython profiles; DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES
#   are passed on. --source-only lays out the tree in build/deb-source/ and
#   prints its path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_only=0
if [ "${1:-}" = --source-only ]; then
  source_only=1
  shift
fi
build_arch=$(dpkg --print-architecture)
host_arch=${1:-$build_arch}
version=$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -SVersion)
out=$root/build/deb-$host_arch
[ "$source_only" = 0 ] || out=$root/build/deb-source
src=$out/filecode-$version

rm -rf "$out"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -C "$src" -xf -
cp -r "$root/packaging/debian" "$src/debian"
if [ "$source_only" = 1 ]; then
  echo "$src"
  exit 0
fi

options=(-b -us -uc)
if [ "$host_arch" != "$build_arch" ]; then
  options+=(--host-arch "$host_arch")
  # nopython: python3-filecode is not cross-built (it would need the
  # host's Python headers and sysconfig data).
  export DEB_BUILD_PROFILES="cross nocheck nopython ${DEB_BUILD_PROFILES:-}"
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
fi
cd "$src"
# Debian's PATH, as a build daemon has it: a python3 of pyenv or a virtual
# environment found first would have pybuild build python3-filecode for
# itself.
PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage "${options[@]}" 2>&1 | tee "$out/build.log"
ls "$out"/*.deb
