#!/usr/bin/env bash
# Makes the example clips served by the example configuration:
#   sample.mp4  320x180, 25 fps, 30 s, H.264 Main + AAC stereo, key frame
#               every 2 s, moov before mdat
#   sample.flv  the first 10 s of the same picture as H.264 + AAC in FLV,
#               with a key frame index in onMetaData
# Everything comes from ffmpeg's built-in test sources. A caption is burnt
# in when the drawtext filter can find a font; otherwise it is left out.
#
# Usage: examples/media/make_sample.sh [output-dir]   (default: this dir)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here}"
mkdir -p "$out"

FF=(ffmpeg -hide_banner -loglevel error -nostdin -y)
RATE=25
GOP=50   # 2 s

caption="drawtext=text='Corvena sample  %{pts\\:hms}':x=(w-tw)/2:y=h-th-8:fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"
vf="null"
if "${FF[@]}" -f lavfi -i "testsrc2=size=320x180:rate=${RATE}:duration=0.1" \
     -vf "$caption" -f null - >/dev/null 2>&1; then
  vf="$caption"
else
  echo "drawtext unavailable: making the clips without a caption" >&2
fi

# 440 Hz left, 660 Hz right, each with a short beep every second.
audio_src() { # audio_src SECONDS
  echo "sine=frequency=440:beep_factor=4:sample_rate=44100:duration=$1[l];sine=frequency=660:beep_factor=3:sample_rate=44100:duration=$1[r];[l][r]join=inputs=2:channel_layout=stereo"
}

EXACT=(-fflags +bitexact -flags +bitexact -map_metadata -1 -map_chapters -1)
X264=(-c:v libx264 -threads 1 -pix_fmt yuv420p -profile:v main -bf 2
      -r "$RATE" -g "$GOP" -keyint_min "$GOP" -sc_threshold 0
      -x264-params "open-gop=0")

echo "making sample.mp4" >&2
"${FF[@]}" -f lavfi -i "testsrc2=size=320x180:rate=${RATE}:duration=30" \
  -filter_complex "$(audio_src 30)[a]" -map 0:v -map "[a]" -vf "$vf" \
  "${X264[@]}" -b:v 150k -maxrate 200k -bufsize 400k \
  -c:a aac -b:a 40k -ar 44100 -ac 2 \
  "${EXACT[@]}" -movflags +faststart "$out/sample.mp4"

echo "making sample.flv" >&2
"${FF[@]}" -f lavfi -i "testsrc2=size=320x180:rate=${RATE}:duration=10" \
  -filter_complex "$(audio_src 10)[a]" -map 0:v -map "[a]" -vf "$vf" \
  "${X264[@]}" -b:v 110k -maxrate 150k -bufsize 300k \
  -c:a aac -b:a 40k -ar 44100 -ac 2 \
  "${EXACT[@]}" -flvflags add_keyframe_index -f flv "$out/sample.flv"

for f in sample.mp4 sample.flv; do
  msg="$(ffmpeg -hide_banner -nostdin -v error -i "$out/$f" -map 0 -f null - 2>&1 || true)"
  if [[ -n "$msg" ]]; then
    echo "decode check failed for $f:" >&2
    echo "$msg" >&2
    exit 1
  fi
done
ls -l "$out/sample.mp4" "$out/sample.flv" >&2
