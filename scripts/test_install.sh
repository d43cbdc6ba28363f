#!/bin/sh
# test_install.sh: `make install` with PREFIX and DESTDIR into a scratch
# root puts exactly the programs, the manual pages, the bash completion, the
# documents (their links leading to each other) and the library (shared and static, header, pkg-config file,
# CMake package, Python module) under DESTDIR/PREFIX; a C program builds
# against the installed library through pkg-config and through CMake's
# find_package, with the shared library and with the static one; then
# `make uninstall` removes every file it put, and a file of someone else's
# in the same folders stays.
set -eu
cd "$(dirname "$0")/.."
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
make -s install PREFIX=/opt/pt DESTDIR="$stage" >/dev/null
found=$(cd "$stage" && find . \( -type f -o -type l \) | sort)
expected=$(
  {
    for p in patchmake patchapply patchlist; do
      echo "./opt/pt/bin/$p"
      echo "./opt/pt/share/man/man1/$p.1.gz"
      echo "./opt/pt/share/bash-completion/completions/$p"
    done
    echo ./opt/pt/share/man/man5/patchformat.5.gz
    echo ./opt/pt/share/doc/patchtools/README.md
    echo ./opt/pt/share/doc/patchtools/LICENSE
    for d in library programs patch_format performance internals web; do
      echo "./opt/pt/share/doc/patchtools/docs/$d.md"
    done
    echo ./opt/pt/share/doc/patchtools/docs/web-page.png
    echo ./opt/pt/include/patchtools.h
    echo ./opt/pt/share/patchtools/device/pt_device.c
    echo ./opt/pt/share/patchtools/device/pt_device.h
    for f in libpatchtools.so libpatchtools.so.0 libpatchtools.so.0.1.0 libpatchtools.a \
      pkgconfig/patchtools.pc cmake/patchtools/patchtoolsConfig.cmake \
      cmake/patchtools/patchtoolsConfigVersion.cmake cmake/patchtools/patchtoolsTargets.cmake \
      cmake/patchtools/patchtoolsTargets-release.cmake python3/dist-packages/patchtools/__init__.py; do
      echo "./opt/pt/lib/$f"
    done
  } | sort
)
if [ "$found" != "$expected" ]; then
  printf 'test_install.sh: make install put:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
# The documents' links lead to documents installed beside them.
python3 scripts/check_doc_links.py "$stage/opt/pt/share/doc/patchtools"
# A program of a user's, against the installed library: the documents'
# example, built with pkg-config and with find_package.
example=docs/examples/apply_stdin.c
PKG_CONFIG_PATH="$stage/opt/pt/lib/pkgconfig" \
  sh -c 'cc -std=c99 -Wall -Werror -o "$1/by-pkg-config" "$2" $(pkg-config --cflags --libs patchtools)' \
  sh "$stage" "$example"
cmake -S tests/consumer -B "$stage/consumer" -DCMAKE_PREFIX_PATH="$stage/opt/pt" \
  -DPATCHTOOLS_EXAMPLE="$PWD/$example" >/dev/null
cmake --build "$stage/consumer" >/dev/null
for program in "$stage/by-pkg-config" "$stage/consumer/apply_stdin"; do
  LD_LIBRARY_PATH="$stage/opt/pt/lib" "$program" --version >/dev/null || {
    echo "test_install.sh: $program does not run against the installed library" >&2
    exit 1
  }
done
# pt_apply_file from a C program linked with the static library, through
# find_package's patchtools::patchtools_static and through
# `pkg-config --static` (a wholly static program): each must link with
# what the package names alone, and apply a small patch.
static_example=tests/consumer/apply_file.c
PKG_CONFIG_PATH="$stage/opt/pt/lib/pkgconfig" \
  sh -c 'cc -static -std=c99 -Wall -Wextra -Werror -o "$1/by-pkg-config-static" "$2" $(pkg-config --static --cflags --libs patchtools)' \
  sh "$stage" "$static_example"
printf 'a base of a few bytes, to be patched\n' > "$stage/base"
printf 'a target of a few bytes, now patched, and longer\n' > "$stage/target"
"$stage/opt/pt/bin/patchmake" "$stage/target" "$stage/base" "$stage/patch" 2>/dev/null
for program in "$stage/by-pkg-config-static" "$stage/consumer/apply_file_static"; do
  if readelf -d "$program" | grep -q 'NEEDED.*libpatchtools'; then
    echo "test_install.sh: $program needs the shared library" >&2
    exit 1
  fi
  rm -f "$stage/result"
  "$program" "$stage/base" "$stage/patch" "$stage/result" >/dev/null &&
    cmp -s "$stage/result" "$stage/target" || {
    echo "test_install.sh: $program does not apply the patch" >&2
    exit 1
  }
done
rm -rf "$stage/consumer" "$stage/by-pkg-config" "$stage/by-pkg-config-static" \
  "$stage/base" "$stage/target" "$stage/patch" "$stage/result"
echo keep > "$stage/opt/pt/bin/other-program"
make -s uninstall DESTDIR="$stage" >/dev/null
left=$(cd "$stage" && find . -type f)
if [ "$left" != ./opt/pt/bin/other-program ]; then
  printf 'test_install.sh: after make uninstall:\n%s\n' "$left" >&2
  exit 1
fi
for folder in share/doc/patchtools share/patchtools; do
  [ ! -e "$stage/opt/pt/$folder" ] || {
    echo "test_install.sh: make uninstall left $folder" >&2
    exit 1
  }
done
echo "test_install.sh: make install and make uninstall as expected"
