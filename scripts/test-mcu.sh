#!/bin/sh
# test-mcu.sh DIR: builds the device applier's test for a Cortex-M3 (-Os, no
# C library, no heap) into DIR, runs it under qemu-system-arm on an
# mps2-an385 board with semihosting, once with the CRC-32's 64-byte table
# and once table-less, and prints the core's code size in each build. The
# applier is built as a firmware's tree takes it: its two files copied into
# a folder of their own and compiled there, with no include path.
set -eu
cd "$(dirname "$0")/.."
out=$1
if ! command -v arm-none-eabi-gcc >/dev/null 2>&1 ||
  ! command -v qemu-system-arm >/dev/null 2>&1; then
  echo "test-mcu: skipped: arm-none-eabi-gcc or qemu-system-arm is missing (Debian: gcc-arm-none-eabi, libnewlib-arm-none-eabi, qemu-system-arm)"
  exit 0
fi
mkdir -p "$out/device"
cp lib/device/pt_device.c lib/device/pt_device.h "$out/device/"
flags="-mcpu=cortex-m3 -mthumb -Os -std=c99 -Wall -Wextra -Werror -ffreestanding
  -ffunction-sections -fdata-sections"
for variant in table bitwise classic; do
  case $variant in
    table) define= ;;
    bitwise) define=-DPTD_CRC_BITWISE ;;
    classic) define=-DPTD_CLASSIC_ONLY ;;
  esac
  # shellcheck disable=SC2086
  (cd "$out/device" && arm-none-eabi-gcc $flags $define -c pt_device.c \
    -o "../pt_device-$variant.o")
  printf 'test-mcu: the device applier, %s: ' "$variant"
  arm-none-eabi-size "$out/pt_device-$variant.o" | awk 'NR == 2 { print $1 + $2 " bytes of code and tables" }'
  [ "$variant" = classic ] && continue # the test's patch is a checked one
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $flags -I"$out/device" -nostdlib -Wl,--gc-sections -T tests/mcu/link.ld \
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
