#!/bin/sh
# A short run of one fuzz target for the test suite:
#   bounded-run.sh <target> <seed corpus> <working corpus> <inputs> <seconds>
# The working corpus starts empty each time (the seeds in the source tree are never written);
# a crash, leak or sanitizer report is kept in it and fails the test.
set -eu
target=$1 seeds=$2 work=$3 runs=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$target" -seed=1 -runs="$runs" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
