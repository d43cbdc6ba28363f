#!/bin/sh
# Prints what runs 32-bit x86 programs here: nothing where the machine runs
# them itself, "qemu-i386" where its kernel cannot (no IA-32 emulation; the
# program then fails with "Exec format error").
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 0; }\n' > "$work/probe.c"
if ! cc -m32 -o "$work/probe" "$work/probe.c" 2>/dev/null; then
  exit 0  # no 32-bit compiler yet: the build will say so
fi
"$work/probe" 2>/dev/null && exit 0
command -v qemu-i386 >/dev/null 2>&1 && echo qemu-i386
exit 0
