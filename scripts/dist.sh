#!/bin/sh
# dist.sh OUT: the release archives in OUT (made anew).
#
# patchtools-VERSION-linux-ARCH.tar.gz for x86-64, i686, armhf and aarch64:
# the three programs, statically linked, with README.md, LICENSE and the man
# pages in a folder of the same name. The x86 programs are built here; the
# ARM ones and the Windows zips come from their builds (the Makefile's dist
# target makes those first). Then SHA256SUMS of everything.
set -eu
out=$1
jobs=${JOBS:-2}
flags="-DCMAKE_BUILD_TYPE=Release -DPATCHTOOLS_WERROR=ON -DPATCHTOOLS_BUILD_TESTS=OFF"

cmake -S . -B build-dist-x86_64 $flags -DCMAKE_EXE_LINKER_FLAGS="-static -s"
cmake --build build-dist-x86_64 -j "$jobs"
cmake -S . -B build-dist-i686 $flags -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DCMAKE_EXE_LINKER_FLAGS="-static -s"
cmake --build build-dist-i686 -j "$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-dist-x86_64/CMakeCache.txt)
rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

for pair in x86_64:build-dist-x86_64 i686:build-dist-i686 armhf:build-armhf \
            aarch64:build-aarch64; do
  arch=${pair%%:*}
  build=${pair#*:}
  name=patchtools-$version-linux-$arch
  mkdir -p "$stage/$name"
  for program in patchmake patchapply patchlist; do
    cp "$build/$program" "$stage/$name/"
  done
  cp README.md LICENSE "$stage/$name/"
  # The bash completion, to source or to copy into
  # share/bash-completion/completions under each program's name.
  mkdir -p "$stage/$name/bash-completion"
  cp packaging/bash-completion/patchtools "$stage/$name/bash-completion/"
  # Whatever man pages exist, each in the folder of its section.
  for page in docs/man/*.[15]; do
    [ -e "$page" ] || continue
    section=man${page##*.}
    mkdir -p "$stage/$name/man/$section"
    cp "$page" "$stage/$name/man/$section/"
  done
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" "$name"
done
cp build-win32/patchtools-win32.zip build-win64/patchtools-win64.zip "$out/"
(cd "$out" && sha256sum *.tar.gz *.zip > SHA256SUMS)
ls -l "$out"
