#!/bin/sh
# Makes two small versions of a file, a patch between them with the new
# version's CRC-32, lists the patch and applies it to the old version into a
# new file, checked against that CRC-32. PATCHTOOLS_RUNNER, e.g.
# qemu-aarch64, runs the programs through another program.
set -eu
bin=${1:-build}
run=${PATCHTOOLS_RUNNER:-}
exe=${PATCHTOOLS_EXE_SUFFIX:-}  # ".exe" for the Windows programs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# old.bin: 200000 bytes; new.bin: a few bytes changed and 100 bytes appended.
head -c 200000 /dev/zero | tr '\0' 'a' > "$work/old.bin"
cp "$work/old.bin" "$work/new.bin"
printf 'XYZ' | dd of="$work/new.bin" bs=1 seek=37 conv=notrunc 2>/dev/null
printf 'Q' | dd of="$work/new.bin" bs=1 seek=65536 conv=notrunc 2>/dev/null
head -c 100 /dev/zero | tr '\0' 'b' >> "$work/new.bin"

echo "\$ patchmake --print-crc new.bin old.bin upd.pat"
crc_line=$($run "$bin/patchmake$exe" --print-crc "$work/new.bin" "$work/old.bin" "$work/upd.pat")
echo "$crc_line"
# A Windows program ends its lines in CR LF.
crc=$(printf '%s' "${crc_line#Target crc32=}" | tr -d '\r')
echo "\$ patchlist upd.pat"
$run "$bin/patchlist$exe" "$work/upd.pat"
echo "\$ patchapply --expect-crc=$crc old.bin upd.pat out.bin"
$run "$bin/patchapply$exe" --expect-crc="$crc" "$work/old.bin" "$work/upd.pat" "$work/out.bin"
cmp "$work/out.bin" "$work/new.bin" && echo "out.bin equals new.bin"
