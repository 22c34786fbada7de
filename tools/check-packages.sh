#!/usr/bin/env bash
# Checks the .debs that packaging/build-debs.sh made, as a distribution would:
#   lintian         no error or warning in any .deb (overrides carry a reason);
#   blhc            every compile and link in the build log got Debian's
#                   hardening flags (--bindnow: the rules ask for it; --debian:
#                   Debian's compiler makes PIE without a flag);
#   hardening-check the shared library and the Python extension: stack
#                   protector, RELRO and BIND_NOW;
#                   not control-flow protection, which Debian 12's compiler
#                   does not turn on by default, nor Fortify: the library's
#                   few fortifiable calls (read, memcpy, memset) all write to
#                   buffers whose size the compiler cannot see at the call,
#                   so _FORTIFY_SOURCE=2 has no checked form to put there and
#                   hardening-check would fail it; blhc checks that the flag
#                   reached every compile;
#   readelf         the tool and filecodes, which hardening-check misreads as
#                   shared libraries: static PIEs (type DYN, no interpreter), with
#                   GNU_RELRO and BIND_NOW, and __stack_chk_fail among the
#                   symbols of each debug file (the stripped programs have none);
#   man             the manual pages render without warnings;
#   autopkgtest     packaging/debian/tests on this machine (the null server),
#                   for its own architecture and as root only: the packages
#                   are installed for the tests and purged again (copies
#                   installed before are purged first).
#
# Usage: tools/check-packages.sh [build/deb-<arch>...]   (default: every build/deb-*)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  dirs=("$@")
else
  shopt -s nullglob
  dirs=()
  for dir in build/deb-*; do
    [ "$dir" = build/deb-source ] || dirs+=("$dir")
  done
fi
if [ ${#dirs[@]} -eq 0 ]; then
  echo "check-packages: nothing to check; build the .debs with packaging/build-debs.sh" >&2
  exit 1
fi
for tool in lintian blhc hardening-check readelf man autopkgtest; do
  command -v "$tool" >/dev/null ||
    { echo "check-packages: $tool is missing (tools/setup.sh packages)" >&2; exit 1; }
done

status=0
failures=()
fail() {
  echo "check-packages: $*" >&2
  failures+=("$*")
  status=1
}

for page in docs/filecode.1 docs/filecodes.1 docs/libfilecode.3 docs/filecode_cache.3; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "$page renders with warnings:"$'\n'"$warnings"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in "${dirs[@]}"; do
  echo "== $dir"
  changes=$(echo "$dir"/*.changes)
  [ -f "$changes" ] || { fail "$dir holds no .changes file"; continue; }

  # With --show-overrides lintian would count the overridden tags as failures.
  lint_status=0
  lint=$(lintian --display-info --fail-on error,warning "$changes" 2>&1) || lint_status=$?
  grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true
  [ "$lint_status" -eq 0 ] ||
    fail "lintian finds errors or warnings in $changes:"$'\n'"$(grep -E '^[EW]: ' <<<"$lint" || true)"

  blhc_out=$(blhc --debian --bindnow "$dir/build.log" 2>&1) ||
    fail "blhc finds flags missing in $dir/build.log:"$'\n'"$(head -20 <<<"$blhc_out")"

  rm -rf "${work:?}"/*
  shopt -s nullglob
  python_debs=("$dir"/python3-filecode_*.deb)  # not in cross builds (the nopython profile)
  shopt -u nullglob
  for deb in "$dir"/libfilecode[0-9]*_*.deb "$dir"/libfilecode-cache[0-9]*_*.deb \
    "$dir"/filecode_*.deb "$dir"/filecode-dbgsym_*.deb "${python_debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
  done
  shopt -s nullglob
  extensions=("$work"/root/usr/lib/python3/dist-packages/filecode/_filecode*.so)
  shopt -u nullglob
  for library in "$work"/root/usr/lib/*/libfilecode.so.*.*.* \
    "$work"/root/usr/lib/*/libfilecode-cache.so.*.*.* "${extensions[@]}"; do
    hardening-check --nocfprotection --nofortify "$library" || fail "hardening-check: ${library#"$work"/root}"
  done

  for program in filecode filecodes; do
    tool=$work/root/usr/bin/$program
    headers=$(readelf --file-header --program-headers --dynamic "$tool")
    build_id=$(readelf --notes "$tool" | sed -n 's/^ *Build ID: *//p')
    debug=$work/root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent"
    ! grep -q 'INTERP' <<<"$headers" || fail "$program asks for a dynamic loader"
    grep -q 'GNU_RELRO' <<<"$headers" || fail "$program has no RELRO segment"
    grep -q 'BIND_NOW' <<<"$headers" || fail "$program does not bind immediately"
    if [ ! -f "$debug" ]; then
      fail "no debug file for $program (build ID $build_id)"
    elif ! readelf --symbols --wide "$debug" | grep ' __stack_chk_fail$' >/dev/null; then
      fail "$program has no stack protector (__stack_chk_fail)"
    fi
    [ "$status" != 0 ] || echo "$program: static PIE, RELRO, BIND_NOW, stack protector"
  done

  arch=$(dpkg-deb -f "$dir"/filecode_*.deb Architecture)
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "autopkgtest: not on this machine, which is not $arch"
  elif [ "$(id -u)" -ne 0 ]; then
    echo "autopkgtest: skipped, installing the packages needs root"
  else
    # autopkgtest installs its tests' dependencies through a package of its
    # own, autopkgtest-satdep, and removes it afterwards; a run cut short
    # leaves it half-installed, and apt then refuses every later install.
    if dpkg-query -W autopkgtest-satdep >/dev/null 2>&1; then
      echo "autopkgtest: purging autopkgtest-satdep, left behind by a run cut short"
      dpkg --purge autopkgtest-satdep >/dev/null
    fi
    packages=(filecode libfilecode1 libfilecode-cache1 libfilecode-dev)
    [ ${#python_debs[@]} -eq 0 ] || packages+=(python3-filecode)
    # Installed ones go first: at the version built here apt would keep
    # them, and the tests would run on whatever they were built from.
    installed=()
    for package in "${packages[@]}"; do
      ! dpkg-query -W "$package" >/dev/null 2>&1 || installed+=("$package")
    done
    if [ ${#installed[@]} -gt 0 ]; then
      echo "autopkgtest: purging the installed ${installed[*]} first"
      DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" </dev/null >/dev/null
    fi
    # Debian's PATH: the Python test runs py3versions' pythons by name.
    PATH=/usr/sbin:/usr/bin:/sbin:/bin autopkgtest --no-built-binaries \
      "$dir"/{filecode,libfilecode1,libfilecode-cache1,libfilecode-dev}_*.deb \
      "${python_debs[@]}" "$dir"/filecode-*/ -- null || fail "autopkgtest fails on $dir"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" </dev/null >/dev/null
  fi
done
if [ "$status" -eq 0 ]; then
  echo "check-packages: ${dirs[*]} clean"
else
  # Said again last: a log cut to its end still shows what failed.
  printf 'check-packages: failed: %s\n' "${failures[@]}" >&2
fi
exit "$status"
