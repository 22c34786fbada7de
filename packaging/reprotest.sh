#!/usr/bin/env bash
# Builds the .debs twice with reprotest, the second time under varied
# conditions, and fails unless both builds give the same bytes; diffoscope
# shows any difference. The builds skip the tests (nocheck): they change
# nothing that is packaged.
#
# Every variation is applied but these, which this machine cannot offer:
#   user_group    needs a second account to build as, and sudo;
#   fileordering  needs disorderfs, a FUSE file system, and /dev/fuse, which a
#                 container has not.
# Usage: packaging/reprotest.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$("$root/packaging/build-debs.sh" --source-only)
store=$root/build/reprotest
rm -rf "$store"
# Debian's PATH, for the reason packaging/build-debs.sh gives.
PATH=/usr/sbin:/usr/bin:/sbin:/bin reprotest --store-dir "$store" --vary=-user_group,-fileordering \
  --build-command 'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck' \
  "$src" '../*.deb' -- null
