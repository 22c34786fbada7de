#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the checks and the
# cross builds need, by group; the one list of them, used by the README's
# commands and by .ci/run. Only what is missing is installed, and the script
# says what that is; run again, it installs nothing. If apt cannot install,
# its error is shown and the script fails.
#
# Usage: tools/setup.sh GROUP...
#   build     the release build and all its tests (cmake --workflow --preset release)
#   checks    the sanitizer workflow, the fuzzers, clang-tidy
#   windows   the Windows build and its tests under Wine, and SQLite's
#             amalgamation for it, made from Debian's source package
#             (tools/sqlite-source.sh, into build/sqlite-source)
#   packages  building the .debs with Debian's tools and checking them
#             (lintian, autopkgtest, reprotest, blhc, hardening-check),
#             building them and the archives twice (reprotest), and the
#             Python wheel in a venv
#   cross     the cross builds (compilers, and qemu to run what they build),
#             and the arm64 .debs (the arm64 architecture is added to dpkg)
#   bench     the benchmarks (bench preset) and bench/compare.sh
#   all       every group above
set -euo pipefail

declare -A group=(
  # strace lets the fault-injection tests run instead of skipping; abigail-tools
  # (abidw, abidiff) checks the library's ABI against its baseline.
  # The Python package (python/): Debian's CPython and its headers, setuptools
  # and build to make the sdist and wheel, pytest and hypothesis for its
  # tests, mypy for its types, Dask and distributed for filecode.dask and its
  # LocalCluster tests, tqdm for progress=True. filecodes is built with CLI11
  # and nlohmann-json (header-only, so the cross builds use them too) and
  # tested with pytest, GNU time measuring its memory. pytest-timeout gives
  # every pytest test a time limit, so that one that waits for what never
  # comes fails by name instead of running until CI's limit. The cache of
  # codes (cache/) is a library over SQLite.
  [build]="cmake ninja-build g++ pkg-config libgtest-dev libssl-dev liblzma-dev strace abigail-tools
    python3-dev python3-setuptools python3-wheel python3-build python3-pytest python3-pytest-timeout
    python3-hypothesis python3-mypy python3-dask python3-distributed python3-tqdm libcli11-dev
    nlohmann-json3-dev time libsqlite3-dev"
  # The asan workflow builds with GCC; clang is for the fuzzers and clang-tidy,
  # libclang-rt for the fuzzers' sanitizer runtimes; ccache spares CI the
  # second compile of the release's sources for the x86 CPU models.
  [checks]="clang clang-tidy libclang-rt-14-dev ccache"
  # The cross compiler (posix thread model), GoogleTest's sources to build with
  # it, Wine to run the result (wine64 the loader, wine the launcher scripts);
  # groff renders the manual page for the zip, strip-nondeterminism fixes it.
  # No SQLite is packaged for mingw-w64: the source package of the installed
  # libsqlite3-dev's version is fetched (apt-get source, which unpacks with
  # dpkg-dev's dpkg-source) and made into its amalgamation, whose generators
  # are C programs (gcc, make) and Tcl scripts (tcl's tclsh).
  [windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64
    groff-base strip-nondeterminism libsqlite3-dev dpkg-dev gcc make tcl"
  # Installed without recommends (diffoscope's pull in hundreds of packages);
  # reprotest varies time with faketime and locales with locales-all; git
  # lists the files packaging/build-debs.sh copies.
  # dh-python (pybuild, with its PEP 517 plugin) builds python3-filecode;
  # python3-venv gives the wheel a virtual environment to be installed into.
  [packages]="debhelper dpkg-dev fakeroot lintian autopkgtest reprotest diffoscope-minimal
    faketime locales-all blhc devscripts strip-nondeterminism man-db groff-base git
    dh-python pybuild-plugin-pyproject python3-all-dev python3-venv"
  # The arm64 .debs link against the multiarch C library, where dpkg-shlibdeps
  # finds it, and build-depend on the multiarch SQLite. The presets' target
  # libraries are not installed that way: tools/cross-sysroot.sh fetches and
  # unpacks them when a cross build configures (see there why).
  [cross]="qemu-user-static g++-aarch64-linux-gnu g++-s390x-linux-gnu
    crossbuild-essential-arm64 libc6-dev:arm64 libsqlite3-dev:arm64"
  # nasm and make build isa-l_crypto from its source for
  # bench/peers/sha1_many_isal.cpp, which is built only when pointed at it;
  # hashdeep, rhash and b3sum are filecodes' peers in bench/filecodes.sh.
  [bench]="libbenchmark-dev hyperfine jq time libisal-dev libssl-dev openssl gcc 7zip nasm make
    hashdeep rhash b3sum"
)
order=(build checks windows packages cross bench)

usage() {
  sed -n '/^# Usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

[ $# -gt 0 ] || usage
names=()
for name in "$@"; do
  if [ "$name" = all ]; then
    names+=("${order[@]}")
  elif [ -n "${group[$name]+set}" ]; then
    names+=("$name")
  else
    echo "setup: no group named '$name'" >&2
    usage
  fi
done

wanted=()
for name in "${names[@]}"; do
  for package in ${group[$name]}; do
    [[ " ${wanted[*]} " == *" $package "* ]] || wanted+=("$package")
  done
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# What the groups need beyond packages, once these are installed.
after_packages() {
  if [[ " ${names[*]} " == *" windows "* ]]; then
    "$(dirname "$0")/sqlite-source.sh" "$(cd "$(dirname "$0")/.." && pwd)/build/sqlite-source"
  fi
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#wanted[@]} packages for ${names[*]} are installed"
  after_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: installing packages needs root; run as root, or install them yourself:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for package in "${missing[@]}"; do
  arch=${package#*:}
  if [ "$arch" != "$package" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
apt-get update -qq
plain=() bare=()
for package in "${missing[@]}"; do
  if [[ " ${group[packages]} " == *[[:space:]]$package[[:space:]]* ]]; then
    bare+=("$package")
  else
    plain+=("$package")
  fi
done
[ ${#plain[@]} -eq 0 ] || apt-get install -y -qq "${plain[@]}" </dev/null
[ ${#bare[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${bare[@]}" </dev/null
for package in "${missing[@]}"; do
  installed "$package" || { echo "setup: $package is still not installed" >&2; exit 1; }
done
echo "setup: installed ${#missing[@]} packages"
after_packages
