#!/usr/bin/env bash
# Fetches the target's own copies of the libraries a cross build links
# (SQLite, for the cache of file codes) and of those the tests check against
# (GoogleTest, OpenSSL's libcrypto, liblzma), and unpacks them into a folder
# of their own:
#   tools/cross-sysroot.sh <debian architecture> <folder>
#
# Nothing on the machine changes: apt reads the package lists into a private
# folder instead of adding a foreign architecture to dpkg, and the packages
# are unpacked, not installed (installing them would drag the host's own
# libraries to the target's versions, or fail where those differ). Their
# shared-library links are removed, so the tests link the static copies and
# run under qemu-user without the target's dynamic loader; all but SQLite's,
# which is linked by name (cmake/sqlite.cmake): the static programs take its
# archive all the same, and the cache's shared library the shared one. The
# folder's .complete lists the packages it holds; a folder made for another
# list is made again.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <debian architecture> <folder>" >&2
  exit 2
fi
arch=$1
dest=$2
packages=(libsqlite3-dev libsqlite3-0 libgtest-dev libssl-dev liblzma-dev)

if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "${packages[*]}" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
host_arch=$(dpkg --print-architecture)
apt_options=(-q -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  -o "APT::Architectures::=$host_arch" -o "APT::Architectures::=$arch")
if [ "$(id -u)" -eq 0 ]; then
  # The download goes into a folder of ours, which apt's own user cannot write.
  apt_options+=(-o APT::Sandbox::User=root)
fi

echo "cross-sysroot: fetching ${packages[*]} for $arch into $dest"
apt-get "${apt_options[@]}" update >"$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; exit 1; }
(cd "$work/debs" && apt-get "${apt_options[@]}" download "${packages[@]/%/:$arch}")

rm -rf "$dest"
mkdir -p "$dest"
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dest"
  dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ' >>"$dest/.packages"
  echo >>"$dest/.packages"
done
find "$dest" -name '*.so' ! -name libsqlite3.so -type l -delete
echo "${packages[*]}" >"$dest/.complete"
