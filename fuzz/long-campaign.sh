#!/usr/bin/env bash
# A long fuzzing campaign over every target that reads files (not run in
# CI): each target fuzzed for FUZZ_SECONDS (default 1200, twenty minutes),
# FUZZ_PARALLEL of them side by side (default all), one process each, at
# the lowest scheduling priority so that the machine stays usable. The
# build, corpora, logs and artifacts go to build/fuzz-long; the result
# table is printed at the end and written to build/fuzz-long/campaign.txt.
#
#   fuzz/long-campaign.sh                      # all file targets, 20 minutes each
#   FUZZ_PARALLEL=4 FUZZ_SECONDS=1800 fuzz/long-campaign.sh
#   FUZZ_TARGETS="moov moof" fuzz/long-campaign.sh
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
targets=${FUZZ_TARGETS:-"whole_file cache moov moof mfra stsd rxs"}
count=$(wc -w <<<"$targets")
export FUZZ_SECONDS=${FUZZ_SECONDS:-1200}
export FUZZ_PARALLEL=${FUZZ_PARALLEL:-$count}
export FUZZ_TARGETS=$targets
export FUZZ_BUILD=${FUZZ_BUILD:-$root/build/fuzz-long}
started=$(date -u +%FT%TZ)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
nice -n 19 "$root/scripts/fuzz-ci.sh" 2>&1 | tee "$FUZZ_BUILD.out"
status=${PIPESTATUS[0]}
{
  echo "campaign of $started at $commit: $FUZZ_SECONDS s per target, $FUZZ_PARALLEL side by side"
  grep -E "^(ok|FAIL) " "$FUZZ_BUILD.out"
} | tee "$FUZZ_BUILD/campaign.txt"
exit $status
