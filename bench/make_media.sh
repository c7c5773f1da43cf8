#!/usr/bin/env bash
# Makes the benchmark media with ffmpeg into bench/media/ (or $1).
#
#   long-moovlast.mp4   2 hours, H.264 128x72 at 25 fps with a key frame every
#                       second (so that start=3600&end=3601 keeps exactly one
#                       group of pictures: the end is aligned down to a key
#                       frame), AAC 44.1 kHz mono; the movie box at the end
#   long.mp4            the same streams with the movie box first
#   short.mp4           1 minute, the same kind of streams, movie box first
#   long.flv            the 2-hour streams in FLV
#   long-apart.mp4      long.mp4 with its tracks stored one after the other
#                       (all video chunks, then all audio chunks)
#   ordinary.mp4        3 minutes at a usual bit rate: H.264 1280x720 at
#                       25 fps, 1.8 Mb/s, a key frame every 2 seconds, AAC
#                       48 kHz stereo at 128 kb/s (for the adaptive rows of
#                       bench/segment_cost.py --movie ordinary.mp4:60)
#
# Files that already exist are kept. At the end it prints, for every MP4,
# the sample count of each track and the size and place of the movie box.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/media}"
mkdir -p "$out"

duration="${CORVENA_BENCH_DURATION:-7200}"   # seconds of the long file
threads="${CORVENA_BENCH_THREADS:-$(nproc)}"

command -v ffmpeg >/dev/null || { echo "make_media.sh: ffmpeg is not installed" >&2; exit 1; }

ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)

# Video: a moving test pattern, small and cheap to encode. Audio: a tone.
encode() { # encode SECONDS [extra muxer options...] OUTPUT
  local secs="$1"; shift
  "${ff[@]}" \
    -f lavfi -i "testsrc2=size=128x72:rate=25:duration=$secs" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$secs" \
    -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline \
    -g 25 -keyint_min 25 -sc_threshold 0 -b:v 48k -maxrate 64k -bufsize 128k \
    -pix_fmt yuv420p -threads "$threads" \
    -c:a aac -b:a 24k -ac 1 -ar 44100 \
    "$@"
}

make() { # make FILE DESCRIPTION COMMAND...
  local dst="$1" what="$2"; shift 2
  if [[ -s "$dst" ]]; then
    echo "keep  $(basename "$dst") ($what)"
    return
  fi
  echo "make  $(basename "$dst") ($what) ..."
  local t0=$SECONDS
  "$@" "$dst.part.${dst##*.}"
  mv "$dst.part.${dst##*.}" "$dst"
  echo "      done in $((SECONDS - t0)) s"
}

make "$out/long-moovlast.mp4" "${duration} s, moov last" \
  encode "$duration"
make "$out/long.mp4" "${duration} s, moov first" \
  "${ff[@]}" -i "$out/long-moovlast.mp4" -c copy -map 0 -movflags +faststart
make "$out/short.mp4" "60 s, moov first" \
  encode 60 -movflags +faststart
make "$out/long.flv" "${duration} s, FLV" \
  "${ff[@]}" -i "$out/long-moovlast.mp4" -c copy -map 0 -f flv
make "$out/long-apart.mp4" "${duration} s, tracks one after the other" \
  python3 "$here/../tests/fixtures/relayout.py" "$out/long.mp4" --tracks-apart
make "$out/ordinary.mp4" "180 s, 720p at 1.8 Mb/s" \
  "${ff[@]}" -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=180" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=180" \
  -c:v libx264 -preset veryfast -b:v 1800k -maxrate 2000k -bufsize 4000k \
  -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -threads "$threads" \
  -c:a aac -b:a 128k -ac 2 -movflags +faststart

# Report: sample counts per track and the movie box of each MP4.
echo
python3 - "$out" <<'EOF'
import os, struct, subprocess, sys
d = sys.argv[1]

def top_boxes(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        pos = 0
        while pos + 8 <= size:
            f.seek(pos)
            n, t = struct.unpack(">I4s", f.read(8))
            if n == 1:
                n = struct.unpack(">Q", f.read(8))[0]
            elif n == 0:
                n = size - pos
            if n < 8:
                break
            yield t.decode("latin-1"), pos, n
            pos += n

for name in sorted(os.listdir(d)):
    p = os.path.join(d, name)
    if ".part." in name or not os.path.isfile(p):
        continue
    line = f"{name:20s} {os.path.getsize(p) / 1e6:9.1f} MB"
    if name.endswith(".mp4"):
        boxes = list(top_boxes(p))
        order = " ".join(t for t, _, _ in boxes)
        moov = [(pos, n) for t, pos, n in boxes if t == "moov"]
        if moov:
            line += f"  moov {moov[0][1] / 1e6:.2f} MB  [{order}]"
    try:
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-count_packets",
             "-show_entries", "stream=codec_type,nb_read_packets",
             "-of", "csv=p=0", p],
            capture_output=True, text=True, timeout=600).stdout.split()
        counts = [s.split(",") for s in out if "," in s]
        total = sum(int(c[1]) for c in counts if c[1].isdigit())
        line += "  samples " + " + ".join(f"{c[0]} {c[1]}" for c in counts)
        line += f" = {total}"
    except Exception as e:  # ffprobe missing or too slow: sizes only
        line += f"  (no sample count: {e})"
    print(line)
EOF
