#!/bin/sh
# deb.sh OUT: the Debian package, built the Debian way (dpkg-buildpackage
# -b -us -uc with debian/), in OUT (made anew): patchtools_VERSION_ARCH.deb,
# its debug symbols (patchtools-dbgsym_*.ddeb), .buildinfo and .changes.
#
# dpkg-buildpackage writes its results beside the source folder and its
# scratch files inside it, so it runs on a copy of the source in
# OUT/patchtools-VERSION: the files git tracks, as they are in the work tree.
set -eu
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
rm -rf "$out"
mkdir -p "$out/patchtools-$version"
src=$(cd "$out" && pwd)/patchtools-$version
(cd "$root" && git ls-files -z | tar -cf - --null --no-recursion --ignore-failed-read -T -) |
  tar -xf - -C "$src"
cd "$src"
dpkg-buildpackage -b -us -uc -j"${JOBS:-2}"
