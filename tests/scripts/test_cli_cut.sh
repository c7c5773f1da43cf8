#!/bin/bash
# End to end through `corvena cut`: FLV answers, fragment answers from a
# hand-made .rxs index, progressive MP4 answers, refusals and exit codes.
set -u

CORVENA="${CORVENA_BUILD:?}/tools/corvena"
FIXTURES="${CORVENA_FIXTURES:?}"
[ -x "$CORVENA" ] || { echo "no $CORVENA"; exit 77; }
[ -f "$FIXTURES/sample.flv" ] || { echo "no sample.flv"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvena_cli.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_exit WANT DESCRIPTION COMMAND...
expect_exit() {
  local want=$1 what=$2
  shift 2
  "$@" 2>"$WORK/stderr"
  local got=$?
  [ "$got" -eq "$want" ] || fail "$what: exit $got, wanted $want ($(cat "$WORK/stderr"))"
}

# One big-endian 64-bit field as 8 raw bytes.
be64() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x' \
    $(( ($1 >> 56) & 255 )) $(( ($1 >> 48) & 255 )) $(( ($1 >> 40) & 255 )) $(( ($1 >> 32) & 255 )) \
    $(( ($1 >> 24) & 255 )) $(( ($1 >> 16) & 255 )) $(( ($1 >> 8) & 255 )) $(( $1 & 255 )))"
}

FLV="$FIXTURES/sample.flv"
FLV_SIZE=$(stat -c %s "$FLV")

# Whole FLV file without a start, to a file and through a pipe.
expect_exit 0 "whole flv" "$CORVENA" cut "$FLV" -o "$WORK/whole.flv"
cmp -s "$WORK/whole.flv" "$FLV" || fail "whole flv differs from the source"
grep -q "status: 200" "$WORK/stderr" || fail "whole flv: no status line"
"$CORVENA" cut "$FLV" 2>/dev/null | cat >"$WORK/piped.flv"
cmp -s "$WORK/piped.flv" "$FLV" || fail "flv through a pipe differs from the source"

# From the key frame at byte 10777: the 13-byte header, then the file from there.
expect_exit 0 "flv from 10777" "$CORVENA" cut "$FLV" "start=10777" -o "$WORK/seek.flv"
printf 'FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09' >"$WORK/expected.flv"
tail -c +10778 "$FLV" >>"$WORK/expected.flv"
cmp -s "$WORK/seek.flv" "$WORK/expected.flv" || fail "flv from 10777 is not header + tail"
[ "$(stat -c %s "$WORK/seek.flv")" -eq $((FLV_SIZE - 10777 + 13)) ] || fail "flv from 10777: wrong size"
"$CORVENA" cut "$FLV" "?start=10777" 2>/dev/null >"$WORK/seek_stdout.flv"
cmp -s "$WORK/seek_stdout.flv" "$WORK/expected.flv" || fail "flv from 10777 to standard output differs"
# Appending to standard output: neither kernel copy primitive takes an
# O_APPEND target, so the plain copy is used.
printf 'prefix' >"$WORK/appended.flv"
"$CORVENA" cut "$FLV" "start=10777" 2>/dev/null >>"$WORK/appended.flv"
{ printf 'prefix'; cat "$WORK/expected.flv"; } | cmp -s - "$WORK/appended.flv" || fail "appended flv differs"

# A start at the end of the file is refused, and no output file is made.
expect_exit 5 "flv start at the end" "$CORVENA" cut "$FLV" "start=$FLV_SIZE" -o "$WORK/none.flv"
grep -q "status: 415" "$WORK/stderr" || fail "flv start at the end: no 415 status line"
[ ! -e "$WORK/none.flv" ] || fail "a refused request created its output file"
grep -q "cannot be served for this request: start=$FLV_SIZE lies at or beyond the end of the file" "$WORK/stderr" ||
  fail "flv start at the end: the reason is not given"

# A refused cut names the reason the library found.
expect_exit 5 "inverted range" "$CORVENA" cut "$FIXTURES/h264_baseline.mp4" "start=3&end=1" -o "$WORK/none.mp4"
grep -q "cannot be served for this request: end=1.00 is not after start=3.00" "$WORK/stderr" ||
  fail "inverted range: the reason is not given"

# Fragments from a hand-made index beside a copy of a media file.
MEDIA="$WORK/movie.ismv"
cp "$FIXTURES/fragmented.ismv" "$MEDIA"
MEDIA_SIZE=$(stat -c %s "$MEDIA")
{
  be64 0; be64 0; be64 100
  be64 20000000; be64 1234; be64 4321
  be64 40000000; be64 $((MEDIA_SIZE - 10)); be64 10
  be64 60000000; be64 $((MEDIA_SIZE - 10)); be64 11
  printf 'xyz'
} >"$MEDIA.0.rxs"
expect_exit 0 "fragment 20000000" "$CORVENA" cut "$MEDIA" "video=20000000" -o "$WORK/fragment"
tail -c +1235 "$MEDIA" | head -c 4321 >"$WORK/expected_fragment"
cmp -s "$WORK/fragment" "$WORK/expected_fragment" || fail "fragment 20000000 is not bytes 1234..5554"
expect_exit 0 "fragment at the end" "$CORVENA" cut "$MEDIA" "audio=40000000&video=0" -o "$WORK/last"
tail -c 10 "$MEDIA" | cmp -s - "$WORK/last" || fail "fragment at the end of the file differs"
expect_exit 4 "unknown fragment" "$CORVENA" cut "$MEDIA" "video=1" -o "$WORK/missing"
[ ! -e "$WORK/missing" ] || fail "a 404 created its output file"
expect_exit 4 "fragment past the end" "$CORVENA" cut "$MEDIA" "video=60000000"

# Progressive MP4 from a time range; a peer decoder checks it when present.
MP4="$FIXTURES/h264_aac_bframes.mp4"
expect_exit 0 "mp4 range" "$CORVENA" cut "$MP4" "start=1&end=3" -o "$WORK/cut.mp4"
head -c 8 "$WORK/cut.mp4" | tail -c 4 | grep -q ftyp || fail "mp4 range does not start with ftyp"
if command -v ffprobe >/dev/null 2>&1; then
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$WORK/cut.mp4")
  awk -v d="$duration" 'BEGIN { exit !(d > 1.8 && d < 2.3) }' || fail "mp4 range lasts $duration s, not about 2 s"
  errors=$(ffmpeg -v error -i "$WORK/cut.mp4" -map 0 -f null - 2>&1)
  [ -z "$errors" ] || fail "mp4 range does not decode cleanly: $errors"
fi

# Refusals and usage errors.
expect_exit 3 "outside the virtual clip" "$CORVENA" cut "$MP4" "vend=2&start=3"
grep -q "status: 403" "$WORK/stderr" || fail "virtual clip refusal: no 403 status line"
expect_exit 0 "mpeg-ts range" "$CORVENA" cut "$MP4" "format=ts&start=1&end=3" -o "$WORK/cut.ts"
head -c 1 "$WORK/cut.ts" | od -An -tx1 | grep -q 47 || fail "mpeg-ts range does not start with a sync byte"
if command -v ffmpeg >/dev/null 2>&1; then
  errors=$(ffmpeg -v error -i "$WORK/cut.ts" -map 0 -f null - 2>&1)
  [ -z "$errors" ] || fail "mpeg-ts range does not decode cleanly: $errors"
fi
expect_exit 5 "a format without a writer" "$CORVENA" cut "$MP4" "format=flv&start=1"
expect_exit 5 "inverted range" "$CORVENA" cut "$MP4" "start=3&end=1"
expect_exit 1 "missing source" "$CORVENA" cut "$WORK/does-not-exist.mp4"
grep -q "does-not-exist.mp4" "$WORK/stderr" || fail "missing source: the message does not name it"
expect_exit 1 "directory source" "$CORVENA" cut "$WORK"
expect_exit 2 "no source" "$CORVENA" cut
expect_exit 2 "unknown option" "$CORVENA" cut "$MP4" --bogus

# Diagnostics never mix with a body on standard output.
"$CORVENA" cut "$MP4" "start=1" -vvv 2>"$WORK/diagnostics" >"$WORK/verbose.mp4"
head -c 8 "$WORK/verbose.mp4" | tail -c 4 | grep -q ftyp || fail "verbose output does not start with ftyp"
grep -q "(info)" "$WORK/diagnostics" || fail "-vvv shows no information messages"
"$CORVENA" cut "$MP4" "start=1" >"$WORK/quiet.mp4" 2>/dev/null
cmp -s "$WORK/quiet.mp4" "$WORK/verbose.mp4" || fail "verbosity changes the body"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
