#!/bin/sh
# deb.sh OUT: the Debian package, built the Debian way (dpkg-buildpackage
# -b -us -uc with debian/), in OUT (made anew): patchtools_VERSION_ARCH.deb,
# its debug symbols (patchtools-dbgsym_*.ddeb), .buildinfo and .changes.
#
# dpkg-buildpackage writes its results beside the source folder and its
# scratch files inside it, so it runs on a copy of the source in
# OUT/patchtools-VERSION: the files git tracks, as they are in the work tree
# (outside a git checkout, everything but the build folders).
set -eu
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
rm -rf "$out"
mkdir -p "$out/patchtools-$version"
src=$(cd "$out" && pwd)/patchtools-$version
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z | tar -cf - --null --no-recursion --ignore-failed-read -T -) |
    tar -xf - -C "$src"
else
  # An unpacked source archive: everything but the build folders.
  (cd "$root" && tar -cf - --exclude='./build*' --exclude=./dist .) | tar -xf - -C "$src"
fi
cd "$src"
dpkg-buildpackage -b -us -uc -j"${JOBS:-2}"
