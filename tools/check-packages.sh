#!/usr/bin/env bash
# Checks the Linux packages as a distribution would: lintian on every .deb
# given (by default every build/*/packages/*.deb), failing on any error or
# warning; and the manual pages under man's own warnings.
#
# Usage: tools/check-packages.sh [package.deb...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  debs=("$@")
else
  shopt -s nullglob
  debs=(build/*/packages/*.deb)
fi
if [ ${#debs[@]} -eq 0 ]; then
  echo "check-packages: no .deb to check; build one with" \
    "cmake --build --preset release --target package" >&2
  exit 1
fi
for tool in lintian man; do
  command -v "$tool" >/dev/null ||
    { echo "check-packages: $tool is missing (tools/setup.sh packages)" >&2; exit 1; }
done

status=0
# What man says about each page on its way to the screen; lintian runs the
# same on the installed copies, this catches it before anything is packaged.
for page in docs/filecode.1 docs/libfilecode.3; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || true
  if [ -n "$warnings" ]; then
    printf 'check-packages: %s renders with warnings:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done

for deb in "${debs[@]}"; do
  echo "lintian $deb"
  # Information tags are shown too; only errors and warnings fail. (With
  # --show-overrides lintian would count the overridden tags as failures.)
  rc=0
  report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || rc=$?
  printf '%s\n' "$report" | grep -v '^running with root privileges is not recommended!$' || true
  if [ "$rc" -ne 0 ]; then
    echo "check-packages: lintian finds errors or warnings in $deb (status $rc)" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-packages: ${#debs[@]} package(s) clean"
exit "$status"
