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
# A pure addition: no function or variable removed, and every change a
# field added at the end of a struct that opens with struct_size (the caller
# says how much of it it knows). Any other line of the report is a change.
grown_only() {
  printf '%s\n' "$report" | awk '
    { sub(/^[ \t]+/, "") }
    /^$/ || /^Functions changes summary: 0 Removed,/ ||
      /^Variables changes summary: 0 Removed,/ ||
      /functions? with some indirect sub-type changes?:$/ || /^\[C\] / ||
      /^parameter [0-9]+ of type .* has sub-type changes:$/ ||
      /^in (pointed to|unqualified underlying|referenced) type/ ||
      /^[0-9]+ data member insertions?:$/ ||
      /^[0-9]+ Added (functions?|variables?):$/ || /^\[A\] / { next }
    /^(underlying )?type .struct pt_(patch_info|target_ops|apply_options|make_options). changed:$/ {
      grown = 1; next
    }
    grown && /^type size changed from [0-9]+ to [0-9]+ \(in bits\)$/ {
      old_size = $5 + 0; next
    }
    grown && old_size > 0 && /, at offset [0-9]+ \(in bits\)$/ {
      n = split($0, w, " "); if (w[n - 2] + 0 >= old_size) next
    }
    { bad = 1; print "not an addition: " $0 }
    END { exit bad }'
}
if [ $((status & 8)) -eq 0 ] && grown_only; then
  printf 'check_abi.sh: additions only:\n%s\n' "$report"
  exit 0
fi
printf 'check_abi.sh: the ABI changed in more than additions:\n%s\n' "$report" >&2
exit 1
