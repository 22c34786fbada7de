#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) for the
# Windows build, which no Debian package carries for mingw-w64, from Debian's
# own source package of the SQLite that this machine's libsqlite3-dev holds,
# Debian's patches applied; so every build links the same SQLite:
#   tools/sqlite-source.sh <folder>
#
# Nothing on the machine changes: apt-get source reads a private copy of
# apt's sources, each entry turned into its deb-src twin, and keeps their
# lists in a private folder, so no deb-src entry is added to /etc/apt and the
# machine's own updates do not start fetching every source index. Debian's
# tree is configured and made as far as the amalgamation, whose generators
# are host C programs and tclsh scripts. The folder's .complete names the
# source package and version; run again for the same version, the script
# does nothing.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <folder>" >&2
  exit 2
fi
dest=$1

# The source that built the installed libsqlite3-dev: a binNMU would give
# the binary a version of its own.
development=libsqlite3-dev:$(dpkg --print-architecture)
if ! wanted=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$development" 2>/dev/null) ||
  [ -z "$wanted" ]; then
  echo "sqlite-source: $development is not installed (tools/setup.sh build installs it)" >&2
  exit 1
fi
if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$wanted" ]; then
  exit 0
fi
read -r package version <<<"$wanted"
for tool in tclsh make gcc dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "sqlite-source: $tool is missing (tools/setup.sh windows installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d" \
  "$work/download" "$work/build"
shopt -s nullglob
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >>"$work/sources.list"
done
touch "$work/sources.list"
for file in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$work/sources.list.d/${file##*/}"
done
apt_options=(-q -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.list.d")
if [ "$(id -u)" -eq 0 ]; then
  # The download goes into a folder of ours, which apt's own user cannot write.
  apt_options+=(-o APT::Sandbox::User=root)
fi

echo "sqlite-source: fetching Debian's $package $version source and making its amalgamation in $dest"
log=$work/log
if ! apt-get "${apt_options[@]}" update >"$log" 2>&1 ||
  ! (cd "$work/download" && apt-get "${apt_options[@]}" source --download-only \
    "$package=$version") >>"$log" 2>&1; then
  cat "$log" >&2
  echo "sqlite-source: cannot fetch Debian's source package $package $version, the one" \
    "$development was built from. If the archive has moved on to a newer $package," \
    "upgrade the installed one (apt-get install $development) and run this again." >&2
  exit 1
fi
if ! dpkg-source -x "$work/download/${package}_${version#*:}.dsc" "$work/source" >>"$log" 2>&1 ||
  ! (cd "$work/build" && "$work/source/configure" --disable-tcl && make sqlite3.c) \
    >>"$log" 2>&1; then
  cat "$log" >&2
  echo "sqlite-source: Debian's $package $version source did not make sqlite3.c" >&2
  exit 1
fi

rm -rf "$dest"
mkdir -p "$dest"
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$work/build/sqlite3ext.h" "$dest/"
echo "$wanted" >"$dest/.complete"
