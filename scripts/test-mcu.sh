#!/bin/sh
# test-mcu.sh DIR: builds the device applier's test for a Cortex-M3 (-Os, no
# C library, no heap) into DIR, runs it under qemu-system-arm on an
# mps2-an385 board with semihosting, once with the CRC-32's 64-byte table
# and once table-less, and prints the core's code size in each build.
set -eu
cd "$(dirname "$0")/.."
out=$1
if ! command -v arm-none-eabi-gcc >/dev/null 2>&1 ||
  ! command -v qemu-system-arm >/dev/null 2>&1; then
  echo "test-mcu: skipped: arm-none-eabi-gcc or qemu-system-arm is missing (Debian: gcc-arm-none-eabi, libnewlib-arm-none-eabi, qemu-system-arm)"
  exit 0
fi
mkdir -p "$out"
flags="-mcpu=cortex-m3 -mthumb -Os -std=c99 -Wall -Wextra -Werror -ffreestanding
  -ffunction-sections -fdata-sections -I."
for variant in table bitwise classic; do
  case $variant in
    table) define= ;;
    bitwise) define=-DPTD_CRC_BITWISE ;;
    classic) define=-DPTD_CLASSIC_ONLY ;;
  esac
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $flags $define -c lib/device/pt_device.c \
    -o "$out/pt_device-$variant.o"
  printf 'test-mcu: the device applier, %s: ' "$variant"
  arm-none-eabi-size "$out/pt_device-$variant.o" | awk 'NR == 2 { print $1 + $2 " bytes of code and tables" }'
  [ "$variant" = classic ] && continue # the test's patch is a checked one
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $flags -nostdlib -Wl,--gc-sections -T tests/mcu/link.ld \
    tests/mcu/start.c tests/mcu/main.c "$out/pt_device-$variant.o" \
    -o "$out/test-$variant.elf" -lgcc
  status=0
  timeout 120 qemu-system-arm -M mps2-an385 -nographic -semihosting \
    -kernel "$out/test-$variant.elf" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "test-mcu: FAILED ($variant): status $status" >&2
    exit 1
  fi
done
echo "test-mcu: passed"
