#!/bin/sh
# dist_demo.sh OUT: checks the archives that dist.sh made in OUT against
# SHA256SUMS, then runs the demo with each Linux archive's programs: under
# qemu-user for another CPU, and for i686 also where this machine's kernel
# runs no 32-bit x86 programs, after a look at their hardening (readelf).
set -eu
out=$1
here=$(pwd)
(cd "$out" && sha256sum -c --quiet SHA256SUMS)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for archive in "$out"/patchtools-*-linux-*.tar.gz; do
  name=$(basename "$archive" .tar.gz)
  arch=${name##*-linux-}
  tar -C "$work" -xzf "$archive"
  for file in patchmake patchapply patchlist README.md LICENSE; do
    test -f "$work/$name/$file" || { echo "$name: $file missing" >&2; exit 1; }
  done
  case $arch in
    x86_64) runner= ;;
    i686) if "$work/$name/patchlist" >/dev/null 2>&1 || [ $? -eq 2 ]; then
            runner=
          else
            runner=qemu-i386
          fi ;;
    armhf) runner=qemu-arm ;;
    aarch64) runner=qemu-aarch64 ;;
    *) echo "$name: unknown architecture" >&2; exit 1 ;;
  esac
  echo "== $name${runner:+ (under $runner)}"
  # Hardened as dist.sh builds them: read-only relocations bound at start,
  # and position-independent where the C library allows (all but armhf).
  for program in patchmake patchapply patchlist; do
    file=$work/$name/$program
    readelf -lW "$file" | grep -q GNU_RELRO || { echo "$name: $program lacks RELRO" >&2; exit 1; }
    if [ "$arch" != armhf ]; then
      readelf -dW "$file" | grep -q 'Flags: NOW PIE' ||
        { echo "$name: $program is not a static PIE bound now" >&2; exit 1; }
    fi
  done
  PATCHTOOLS_RUNNER=$runner sh "$here/scripts/demo.sh" "$work/$name"
done

# The site: its files, and its module under Node making and applying the
# demo's kind of patch as the x86-64 programs do.
for archive in "$out"/patchtools-*-web.tar.gz; do
  name=$(basename "$archive" .tar.gz)
  tar -C "$work" -xzf "$archive"
  for file in patchtools.js patchtools.wasm LICENSE; do
    test -f "$work/$name/$file" || { echo "$name: $file missing" >&2; exit 1; }
  done
  echo "== $name (under Node)"
  programs=$(ls -d "$work"/patchtools-*-linux-x86_64)
  node "$here/scripts/web_demo.mjs" "$work/$name" "$programs"
done

# The Windows zips under Wine, in a Wine prefix of their own. 32-bit Wine
# needs a kernel that runs 32-bit x86 programs.
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for bits in 64 32; do
  zip=$out/patchtools-win$bits.zip
  case $zip in /*) ;; *) zip=$here/$zip ;; esac
  if [ $bits = 64 ]; then
    wine=/usr/lib/wine/wine64
  elif [ -z "$(sh "$here/scripts/i386-runner.sh")" ]; then
    wine=wine
  else
    echo "== patchtools-win32.zip: skipped: this machine's kernel runs no 32-bit x86 programs"
    continue
  fi
  mkdir -p "$work/win$bits"
  (cd "$work/win$bits" && unzip -q "$zip")
  echo "== patchtools-win$bits.zip (under Wine)"
  # The prefix is made, and its server started, before the first program.
  PATCHTOOLS_WINE=$wine sh "$here/cmake/wine_session.sh" start
  PATCHTOOLS_RUNNER=$wine PATCHTOOLS_EXE_SUFFIX=.exe sh "$here/scripts/demo.sh" "$work/win$bits"
  sh "$here/cmake/wine_session.sh" stop
done
