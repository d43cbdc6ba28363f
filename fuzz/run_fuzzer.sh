#!/bin/sh
# run_fuzzer.sh FUZZER SEEDS WORK
# Runs every input of SEEDS (the regression cases) and then fuzzes for
# FUZZ_SECONDS seconds (default 20), keeping new inputs and crashes in WORK.
set -eu
fuzzer=$1 seeds=$2 work=$3
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=20 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
