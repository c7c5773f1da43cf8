#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), replays the saved
# regression inputs, then fuzzes every target for a bounded time. Exits
# non-zero on any crash, leak, timeout, out-of-memory or sanitizer report.
#
# Environment:
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_PARALLEL  targets fuzzed at the same time (default 3)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all built)
#   FUZZ_BUILD     build directory (default build/fuzz-ci)
#   FUZZ_BUILD_JOBS  compile jobs (default 4)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-3}
build=${FUZZ_BUILD:-$root/build/fuzz-ci}

if ! command -v clang++ >/dev/null; then
  echo "fuzz-ci: clang++ not found" >&2
  exit 1
fi

echo "=== building fuzz targets in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVENA_BUILD_FUZZ=ON -DCORVENA_BUILD_TESTS=OFF -DCORVENA_BUILD_HOST=ON >/dev/null || exit 1
# The server and the plug-in too, so that clang sees every source.
cmake --build "$build" --target fuzz_all corvena-httpd mod_corvena corvena_cli -j "${FUZZ_BUILD_JOBS:-4}" || exit 1

bin="$build/fuzz"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=($FUZZ_TARGETS)
else
  targets=()
  for f in "$bin"/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-ci: no targets built" >&2
  exit 1
fi

seeds="$build/seeds"
rm -rf "$seeds"
python3 "$root/fuzz/make_seeds.py" "$root/tests/fixtures" "$seeds" || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1"
limits=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10)
status=0
logs="$build/fuzz-logs"
mkdir -p "$logs"

echo "=== replaying saved inputs"
for t in "${targets[@]}"; do
  dir="$root/fuzz/regressions/$t"
  files=()
  if [ -d "$dir" ]; then
    for f in "$dir"/*; do
      [ -f "$f" ] && [ "$(basename "$f")" != README.md ] && files+=("$f")
    done
  fi
  [ ${#files[@]} -eq 0 ] && continue
  for f in "${files[@]}"; do
    if ! (cd "$logs" && "$bin/fuzz_$t" "${limits[@]}" "$f" >"$logs/replay-$t.log" 2>&1); then
      echo "FAIL $t: $f"
      grep -m3 -E "ERROR|invariant|runtime error" "$logs/replay-$t.log" | sed 's/^/    /'
      status=1
    fi
  done
  echo "replayed $t: ${#files[@]} inputs"
done

dict_for() {
  local d="$root/fuzz/dicts/$1.dict"
  [ -f "$d" ] || d="$root/fuzz/dicts/mp4.dict"
  echo "$d"
}

run_target() {
  local t=$1
  local corpus="$build/corpus/$t"
  local artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts" "$seeds/$t"
  local max_len=4096
  [ "$t" = whole_file ] && max_len=65536
  [ "$t" = cache ] && max_len=65536
  [ "$t" = moov ] && max_len=16384
  (cd "$logs" && "$bin/fuzz_$t" "${limits[@]}" -max_total_time="$seconds" -max_len="$max_len" \
      -dict="$(dict_for "$t")" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" "$seeds/$t" >"$logs/$t.log" 2>&1)
}

echo "=== fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time"
declare -A target_of=()
report() {
  local t=$1 rc=$2
  local runs
  runs=$(grep -m1 "stat::number_of_executed_units" "$logs/$t.log" | awk '{print $2}')
  if [ "$rc" -eq 0 ]; then
    echo "ok   $t: ${runs:-?} executions"
  else
    echo "FAIL $t (exit $rc): see $logs/$t.log"
    grep -m5 -E "ERROR|invariant violated|runtime error|Test unit written" "$logs/$t.log" | sed 's/^/    /'
    status=1
  fi
}
reap_one() {
  local done_pid=""
  wait -n -p done_pid
  local rc=$?
  [ -n "$done_pid" ] || return
  report "${target_of[$done_pid]}" "$rc"
  unset "target_of[$done_pid]"
}
for t in "${targets[@]}"; do
  while [ ${#target_of[@]} -ge "$parallel" ]; do
    reap_one
  done
  run_target "$t" &
  target_of[$!]=$t
done
while [ ${#target_of[@]} -gt 0 ]; do
  reap_one
done

if [ $status -ne 0 ]; then
  echo "fuzz-ci: FAILED"
else
  echo "fuzz-ci: all targets clean"
fi
exit $status
