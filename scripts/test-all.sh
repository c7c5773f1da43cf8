#!/usr/bin/env bash
# Installs what the build and the tests need (on Debian 12), builds the
# project twice (a normal build and an ASan+UBSan build) and runs every
# test in both. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-dev ffmpeg
  python3 curl chromium chromium-driver python3-selenium libpcre2-dev pkg-config lighttpd libssl-dev zlib1g-dev
  goaccess openssl dpkg-dev systemd mediainfo)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
status=0

run_build() {
  local name=$1; shift
  local dir="$root/build/ci-$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests ==="
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600; then
    status=1
  fi
}

run_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build asan -DCMAKE_BUILD_TYPE=Debug -DCORVENA_SANITIZE=ON

# Bounded fuzzing of every input surface (clang + libFuzzer).
if [ -x scripts/fuzz-ci.sh ] && [ "${CORVENA_SKIP_FUZZ:-0}" != 1 ]; then
  echo "=== fuzzing ==="
  if ! scripts/fuzz-ci.sh; then
    echo "fuzzing found a problem"
    status=1
  fi
fi

if [ $status -ne 0 ]; then
  echo "FAILED: some tests did not pass"
else
  echo "All tests passed"
fi
exit $status
