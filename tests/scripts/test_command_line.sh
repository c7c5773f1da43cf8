#!/bin/bash
# --version, --help and unknown options of corvena-httpd, corvena,
# corvena cut and corvena info. The version is the project's, in one place.
set -u

BUILD="${CORVENA_BUILD:?}"
SOURCE="${CORVENA_SOURCE:?}"
CORVENA="$BUILD/tools/corvena"
HTTPD="$BUILD/host/corvena-httpd"
[ -x "$CORVENA" ] || { echo "no $CORVENA"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvena_cmdline.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

version=$(sed -n 's/^project(corvena VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

# expect WANT-EXIT STREAM PATTERN COMMAND...: the exit status and a line of
# standard output (out) or standard error (err) matching the pattern.
expect() {
  local want=$1 stream=$2 pattern=$3
  shift 3
  "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
  local got=$?
  [ "$got" -eq "$want" ] || fail "$*: exit $got, wanted $want ($(cat "$WORK/err"))"
  grep -q -e "$pattern" "$WORK/$stream" || fail "$*: no '$pattern' on standard $stream: $(cat "$WORK/$stream")"
}

programs=("$CORVENA")
[ -x "$HTTPD" ] && programs+=("$HTTPD")
for program in "${programs[@]}"; do
  name=$(basename "$program")
  expect 0 out "^$name $version\$" "$program" --version
  expect 0 out "^$name $version\$" "$program" -v
  expect 0 out "^usage: $name" "$program" --help
  expect 0 out "^usage: $name" "$program" -h
  expect_status=2
  [ "$name" = corvena-httpd ] && expect_status=1
  expect $expect_status err "^usage: $name" "$program" --no-such-option
done
[ -x "$HTTPD" ] && expect 1 err "^usage: corvena-httpd" "$HTTPD" --config

for command in cut info; do
  expect 0 out "^usage: corvena $command" "$CORVENA" $command --help
  expect 0 out "^usage: corvena $command" "$CORVENA" $command -h
  expect 2 err "unknown option '--bogus'" "$CORVENA" $command --bogus
  expect 2 err "^usage: corvena $command" "$CORVENA" $command --bogus
  expect 2 err "^usage: corvena $command" "$CORVENA" $command
done
# -h is an option, never a file name.
expect 0 out "^usage: corvena info" "$CORVENA" info movie.mp4 -h

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
