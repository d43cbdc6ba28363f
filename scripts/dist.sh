#!/bin/sh
# dist.sh OUT: the release archives in OUT (made anew).
#
# patchtools-VERSION-linux-ARCH.tar.gz for x86-64, i686, armhf and aarch64:
# the three programs, statically linked, with README.md, LICENSE and the man
# pages in a folder of the same name. The programs are built here, with
# Debian's hardening flags from dpkg-buildflags for each CPU (fortify, stack
# protector, relro, bindnow) and as static PIE where the C library has it
# (all but armhf); the ARM ones with the cross toolchains of the tested cross
# builds. The Windows zips come from their builds, and
# patchtools-VERSION-web.tar.gz, the static site (the page, patchtools.js
# and patchtools.wasm) with LICENSE, from build-web/site (the Makefile's
# dist target makes those first). Then SHA256SUMS of everything.
set -eu
out=$1
jobs=${JOBS:-2}
root=$(pwd)

# build ARCH DEB_ARCH LINK [CMAKE ARGUMENTS...]: the programs alone in
# build-dist-ARCH, with the flags dpkg-buildflags gives for DEB_ARCH;
# LINK is -static-pie or -static.
build() {
  arch=$1 deb_arch=$2 link=$3
  shift 3
  flags() {
    DEB_HOST_ARCH=$deb_arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
  }
  pie=
  [ "$link" = -static-pie ] && pie=-fPIE
  cxxflags="$(flags CXXFLAGS) $(flags CPPFLAGS) $pie"
  cflags="$(flags CFLAGS) $(flags CPPFLAGS) $pie"
  rm -rf "build-dist-$arch"
  cmake -S . -B "build-dist-$arch" -DCMAKE_BUILD_TYPE=Release -DPATCHTOOLS_WERROR=ON \
    -DBUILD_TESTING=OFF "$@" -DCMAKE_C_FLAGS="$extra $cflags" -DCMAKE_CXX_FLAGS="$extra $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS) $link -s"
  cmake --build "build-dist-$arch" -j "$jobs" --target patchmake patchapply patchlist
}
extra=
build x86_64 amd64 -static-pie
extra=-m32
build i686 i386 -static-pie
extra=
build armhf armhf -static \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-arm-linux-gnueabihf.cmake"
build aarch64 arm64 -static-pie \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-dist-x86_64/CMakeCache.txt)
rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

for arch in x86_64 i686 armhf aarch64; do
  build=build-dist-$arch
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
# The site's files at the archive's top folder, ready to be served.
name=patchtools-$version-web
mkdir -p "$stage/$name"
cp build-web/site/* LICENSE "$stage/$name/"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" "$name"
cp build-win32/patchtools-win32.zip build-win64/patchtools-win64.zip "$out/"
(cd "$out" && sha256sum *.tar.gz *.zip > SHA256SUMS)
ls -l "$out"
