#!/bin/sh
# web.sh OUT: builds the library's core for WebAssembly (OUT/patchtools.wasm)
# and the static site (OUT/site/): every file directly under web/ and the
# module's binary beside them. The core is compiled from lib/ as it is for
# the programs, with Debian's clang and lld for wasm32 and wasi-libc's
# headers and memcpy; binaryen's asyncify lets the module's two imports
# (the base's reads, the result's writes) wait for the browser's
# asynchronous file and stream calls.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-web}
rm -rf "$out/site"
mkdir -p "$out/obj" "$out/site"
CXX=${CXX:-clang++-14}
flags="--target=wasm32-wasi --sysroot=/usr -std=c++17 -O2 -fno-exceptions
  -fno-rtti -fvisibility=hidden -I."
objects=
for source in lib/patchtools.cc lib/record_walk.cc lib/applier.cc \
  lib/maker.cc lib/crc32.cc lib/crc32_x86.cc lib/crc32_arm.cc \
  lib/difference_scan.cc lib/difference_scan_neon.cc lib/cpu_features.cc \
  files/checked_patch.cc files/patch_validation.cc files/failure_text.cc \
  web/wasm/exports.cc; do
  object="$out/obj/$(echo "$source" | tr / _ | sed "s/\.cc$/.o/")"
  # shellcheck disable=SC2086
  $CXX $flags -c "$source" -o "$object"
  objects="$objects $object"
done
# A reactor: no main, its static constructors run once by _initialize.
# Its memory is fixed: the static data, a small stack and a little heap
# for messages.
# shellcheck disable=SC2086
$CXX --target=wasm32-wasi --sysroot=/usr -mexec-model=reactor \
  -Wl,--strip-all -Wl,-z,stack-size=262144 -Wl,--initial-memory=4194304 \
  -Wl,--max-memory=4194304 -o "$out/patchtools.core.wasm" $objects -lc++ -lc++abi
wasm-opt -O2 --asyncify \
  --pass-arg=asyncify-imports@env.read_base,env.write_result \
  "$out/patchtools.core.wasm" -o "$out/patchtools.wasm"
for file in web/*; do
  [ -f "$file" ] && cp "$file" "$out/site/"
done
cp "$out/patchtools.wasm" "$out/site/"
