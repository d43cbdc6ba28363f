#!/bin/sh
# check_abi.sh BASELINE LIBRARY SUPPRESSIONS: compares the built library's
# ABI with the baseline in abi/ (abidiff; the opaque objects' layout, which
# callers never see, is left out by SUPPRESSIONS). Passes when
# nothing changed or when the only changes are additions (new functions or
# variables); fails on anything removed or changed. docs/internals.md says how to update the
# baseline on purpose.
set -u
baseline=$1
library=$2
suppressions=$3
if ! command -v abidiff >/dev/null 2>&1; then
  echo "check_abi.sh: abidiff not found (Debian: abigail-tools)" >&2
  exit 1
fi
report=$(abidiff --suppressions "$suppressions" --no-show-locs "$baseline" \
  "$library" 2>&1)
status=$?
# Bit 0: abidiff's own error, bit 1: usage; bits 2 and 3: ABI changes.
if [ $((status & 3)) -ne 0 ]; then
  printf 'check_abi.sh: abidiff failed:\n%s\n' "$report" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "check_abi.sh: the ABI is the baseline's"
  exit 0
fi
# A pure addition: no summary line counts anything removed or changed.
if [ $((status & 8)) -eq 0 ] &&
  ! printf '%s\n' "$report" | grep 'summary:' |
    grep -Ev ' 0 Removed' | grep -q . &&
  ! printf '%s\n' "$report" | grep 'summary:' | grep 'Changed' |
    grep -Ev ' 0 Changed' | grep -q .; then
  printf 'check_abi.sh: additions only:\n%s\n' "$report"
  exit 0
fi
printf 'check_abi.sh: the ABI changed in more than additions:\n%s\n' "$report" >&2
exit 1
