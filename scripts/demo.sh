#!/bin/sh
# Makes two small versions of a file and a checked patch between them (it
# carries both versions' lengths and CRC-32s), lists it, applies it to the
# old version into a new file, and shows that the new version is left alone;
# then the same with a classic patch and the new version's CRC-32. PATCHTOOLS_RUNNER, e.g.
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

echo "\$ patchmake --checked new.bin old.bin upd.pat"
$run "$bin/patchmake$exe" --checked "$work/new.bin" "$work/old.bin" "$work/upd.pat"
echo "\$ patchlist --summary upd.pat"
$run "$bin/patchlist$exe" --summary "$work/upd.pat"
echo "\$ patchapply old.bin upd.pat out.bin"
$run "$bin/patchapply$exe" "$work/old.bin" "$work/upd.pat" "$work/out.bin"
cmp "$work/out.bin" "$work/new.bin"
echo "\$ patchapply new.bin upd.pat"
$run "$bin/patchapply$exe" "$work/new.bin" "$work/upd.pat" 2>&1
rm "$work/out.bin"

echo "\$ patchmake --print-crc new.bin old.bin classic.pat"
crc_line=$($run "$bin/patchmake$exe" --print-crc "$work/new.bin" "$work/old.bin" "$work/classic.pat")
echo "$crc_line"
# A Windows program ends its lines in CR LF.
crc=$(printf '%s' "${crc_line#Target crc32=}" | tr -d '\r')
echo "\$ patchlist classic.pat"
$run "$bin/patchlist$exe" "$work/classic.pat"
echo "\$ patchapply --expect-crc=$crc old.bin classic.pat out.bin"
$run "$bin/patchapply$exe" --expect-crc="$crc" "$work/old.bin" "$work/classic.pat" "$work/out.bin"
cmp "$work/out.bin" "$work/new.bin" && echo "out.bin equals new.bin"
