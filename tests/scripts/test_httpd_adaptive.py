#!/usr/bin/env python3
"""HLS (MPEG-TS and fragmented MP4 segments) and DASH made on request from a
progressive MP4 served by corvena-httpd, read by ffmpeg over HTTP: every
stream decodes with no error output and with the source's frame count;
each MPEG-TS segment's timestamps and clock references continue the
previous segment's; playlists and segments carry their content types,
strong ETags that tell them apart, and answer Range requests."""

import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)
if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
    print("skipped: ffmpeg is not installed")
    sys.exit(77)

SEGMENT_SECONDS = 6


def make_minute(path):
    """One minute of H.264 (B-frames, a key frame every 2 s) and mono AAC."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "60",
                    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-bf", "2",
                    "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-b:v", "100k",
                    "-c:a", "aac", "-b:a", "24k", "-ac", "1", path], check=True)


def make_hevc_mp3(path):
    """Four seconds of HEVC (B-frames, a key frame a second) and MP3."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4",
                    "-c:v", "libx265", "-preset", "ultrafast",
                    "-x265-params", "log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=2",
                    "-tag:v", "hvc1", "-c:a", "libmp3lame", "-b:a", "32k", "-ac", "1", path], check=True)


def have_encoders(*names):
    done = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True)
    return all(" %s " % name in done.stdout for name in names)


def read_frames(url):
    """Frames decoded per stream kind, in stream order: {"video": [n], "audio": [n, ...]}."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_type,nb_read_frames", "-of", "json", url],
                          capture_output=True, text=True)
    counts = {}
    for stream in json.loads(done.stdout or "{}").get("streams", []):
        counts.setdefault(stream["codec_type"], []).append(int(stream.get("nb_read_frames", 0)))
    return counts


def stream_packets(path):
    """Packet counts per stream kind as the file's own tables give them."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,nb_frames",
                           "-of", "json", path], capture_output=True, text=True)
    counts = {}
    for stream in json.loads(done.stdout)["streams"]:
        counts.setdefault(stream["codec_type"], []).append(int(stream["nb_frames"]))
    return counts


def decode_errors(url):
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-map", "0", "-f", "null", "-"],
                          capture_output=True, text=True)
    return done.returncode, done.stderr.strip()


def playlist_uris(text):
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def ts_packets(data):
    """(pid, continuity counter, has payload, pcr or None, PES PTS or None, DTS or None) per packet."""
    rows = []
    for at in range(0, len(data), 188):
        p = data[at:at + 188]
        pid = ((p[1] & 0x1f) << 8) | p[2]
        control = (p[3] >> 4) & 3
        pcr = None
        payload = 4
        if control & 2:
            length = p[4]
            if length >= 7 and p[5] & 0x10:
                base = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
                pcr = base
            payload = 5 + length
        pts = dts = None
        if p[1] & 0x40 and p[payload:payload + 3] == b"\x00\x00\x01" and p[payload + 3] >= 0xc0:
            flags = p[payload + 7]

            def stamp(b):
                return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
            if flags & 0x80:
                pts = stamp(p[payload + 9:payload + 14])
                dts = stamp(p[payload + 14:payload + 19]) if flags & 0x40 else pts
        rows.append((pid, p[3] & 15, bool(control & 1), pcr, pts, dts))
    return rows


def check_ts_segment(name, data, previous):
    """Structure of one segment, and its continuation of the one before:
    per stream, the first decoding time after the previous segment's last."""
    check_equal(len(data) % 188, 0, name + ": a whole number of packets")
    check(all(data[i] == 0x47 for i in range(0, len(data), 188)), name + ": every packet starts with 0x47")
    rows = ts_packets(data)
    check(rows and rows[0][0] == 0 and rows[1][0] == 0x1000, name + ": PAT and PMT come first")
    counters = {}
    last_pcr = None
    first_dts = {}
    last_dts = {}
    video_pid = None
    for pid, cc, payload, pcr, pts, dts in rows:
        if payload:
            if pid in counters:
                check_equal(cc, (counters[pid] + 1) % 16, "%s: continuity of pid %d" % (name, pid))
            counters[pid] = cc
        if pcr is not None:
            if last_pcr is not None:
                check(pcr >= last_pcr, "%s: PCR goes back" % name)
            last_pcr = pcr
            video_pid = pid
            check(dts is not None and pcr <= dts, "%s: PCR %s is not before the DTS %s" % (name, pcr, dts))
        if dts is not None:
            if pid in last_dts:
                check(dts > last_dts[pid], "%s: DTS of pid %d goes back" % (name, pid))
            first_dts.setdefault(pid, dts)
            last_dts[pid] = dts
    check(video_pid is not None, name + ": carries a PCR")
    if previous is not None:
        for pid, dts in first_dts.items():
            if pid in previous:
                check(dts > previous[pid], "%s: pid %d starts at %d, not after the previous segment's %d"
                      % (name, pid, dts, previous[pid]))
    return last_dts


def check_ts_timing(name, data, previous_end):
    """With ffprobe: the segment's first video DTS is where the previous
    segment's video ended (its last DTS plus one frame)."""
    path = os.path.join(work, "segment.ts")
    with open(path, "wb") as f:
        f.write(data)
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                           "packet=dts_time,duration_time", "-of", "csv=p=0", path],
                          capture_output=True, text=True)
    rows = [line.split(",") for line in done.stdout.split() if line]
    check(rows, name + ": ffprobe reads video packets")
    if not rows:
        return previous_end
    first = float(rows[0][0])
    if previous_end is not None:
        check(abs(first - previous_end) < 0.002, "%s: video starts at %.3f, the previous ended at %.3f"
              % (name, first, previous_end))
    return float(rows[-1][0]) + float(rows[-1][1])


srv = Server(modules=["corvena"],
             plugin_config='corvena.extensions = ( ".mp4", ".m4a" )\n'
                           'corvena.segment-seconds = %d\n'
                           '$HTTP["url"] =~ "^/fmp4/" { corvena.hls-container = "fmp4" }' % SEGMENT_SECONDS)
work = srv.tmp
minute = os.path.join(srv.root, "minute.mp4")
make_minute(minute)
os.mkdir(os.path.join(srv.root, "fmp4"))
shutil.copyfile(minute, os.path.join(srv.root, "fmp4", "minute.mp4"))
srv.copy_fixture("two_audio.mp4")
# The audio sample description renamed to a codec without an MPEG-TS
# mapping here.
with open(os.path.join(FIXTURES, "h264_aac_bframes.mp4"), "rb") as f:
    alac = f.read().replace(b"mp4a", b"alac", 1)
srv.add_file("alac.mp4", alac)
hevc = have_encoders("libx265", "libmp3lame")
if hevc:
    make_hevc_mp3(os.path.join(srv.root, "hevc_mp3.mp4"))
else:
    print("NOTE: no libx265 or libmp3lame: HEVC and MP3 are not checked")
source = stream_packets(minute)
base = "http://127.0.0.1:%d" % srv.port

with srv:
    # Every road a player takes, read whole by ffmpeg.
    for url in ["/minute.mp4?format=m3u8", "/fmp4/minute.mp4?format=m3u8", "/minute.mp4?format=mpd"]:
        code, errors = decode_errors(base + url)
        check(code == 0 and errors == "", "ffmpeg reads %s cleanly: %s" % (url, errors[:400]))
        check_equal(read_frames(base + url), source, "frames decoded from " + url)

    # The media playlist: segments of about the configured length, the
    # last one running to the end.
    status, headers, body = srv.get("/minute.mp4?format=m3u8")
    check_equal(headers.get("content-type"), "application/vnd.apple.mpegurl", "playlist content type")
    text = body.decode()
    check("#EXT-X-ENDLIST" in text and "#EXT-X-PLAYLIST-TYPE:VOD" in text, "a complete VOD playlist")
    uris = playlist_uris(text)
    check_equal(len(uris), 60 // SEGMENT_SECONDS, "segments in the playlist")
    durations = [float(d) for d in re.findall(r"#EXTINF:([0-9.]+),", text)]
    check(all(abs(d - SEGMENT_SECONDS) < 0.05 for d in durations[:-1]), "segment durations %r" % durations)

    # Each MPEG-TS segment continues the previous one.
    previous = None
    video_end = None
    tags = set()
    for n, uri in enumerate(uris):
        status, headers, data = srv.get("/" + uri)
        name = "segment %d" % (n + 1)
        check_equal(status, 200, name + " status")
        check_equal(headers.get("content-type"), "video/mp2t", name + " content type")
        check_equal(headers.get("content-length"), str(len(data)), name + " length")
        tag = headers.get("etag", "")
        check(tag.startswith('"') and tag not in tags, name + ": a strong ETag of its own: " + tag)
        tags.add(tag)
        previous = check_ts_segment(name, data, previous)
        video_end = check_ts_timing(name, data, video_end)

    # Range and conditional requests on a segment answer from its bytes.
    status, headers, whole = srv.get("/" + uris[1])
    status, headers, part = srv.get("/" + uris[1], {"Range": "bytes=188-375"})
    check_equal(status, 206, "range status")
    check_equal(part, whole[188:376], "range bytes")
    check_equal(headers.get("content-range"), "bytes 188-375/%d" % len(whole), "Content-Range")
    status, _, _ = srv.get("/" + uris[1], {"If-None-Match": headers.get("etag", "")})
    check_equal(status, 304, "If-None-Match with the segment's tag")

    # DASH: the manifest, an init segment without samples, media segments.
    status, headers, body = srv.get("/minute.mp4?format=mpd")
    check_equal(headers.get("content-type"), "application/dash+xml", "manifest content type")
    manifest = body.decode()
    check('type="static"' in manifest and manifest.count("<AdaptationSet") == 2, "static MPD, two adaptation sets")
    status, headers, init = srv.get("/minute.mp4?format=init&track=1")
    check_equal((status, init[4:8]), (200, b"ftyp"), "init segment")
    check(b"mvex" in init and b"moof" not in init and b"mdat" not in init, "init segment: mvex, no media")
    status, headers, media = srv.get("/minute.mp4?format=m4s&track=1&segment=2")
    check_equal((status, media[4:8]), (200, b"moof"), "media segment starts with moof")
    status, _, _ = srv.get("/minute.mp4?format=m4s&track=1&segment=11")
    check_equal(status, 404, "a segment past the last")
    status, _, _ = srv.get("/minute.mp4?format=init&track=9")
    check_equal(status, 404, "an init segment of a track the movie lacks")

    # Several audio tracks: a master playlist with an audio group; every
    # track decodes.
    status, headers, body = srv.get("/two_audio.mp4?format=m3u8")
    text = body.decode()
    check(text.count("#EXT-X-MEDIA:TYPE=AUDIO") == 2 and "#EXT-X-STREAM-INF" in text,
          "master playlist with an audio group:\n" + text)
    code, errors = decode_errors(base + "/two_audio.mp4?format=m3u8")
    check(code == 0 and errors == "", "ffmpeg reads the master playlist cleanly: " + errors[:300])
    check_equal(read_frames(base + "/two_audio.mp4?format=m3u8"), stream_packets(os.path.join(FIXTURES, "two_audio.mp4")),
                "frames decoded through the master playlist")

    # A refusal names the file and the reason in the error log.
    status, _, _ = srv.get("/alac.mp4?format=ts&start=1&end=2")
    check_equal(status, 415, "MPEG-TS of a codec without a mapping")
    with open(srv.error_log, errors="replace") as f:
        log = f.read()
    check("alac.mp4" in log and "has no MPEG-TS mapping" in log, "the refusal in the error log:\n" + log[-1000:])

    # HEVC in Annex B with its parameter sets, MP3 as it is; the DASH
    # manifest names the HEVC codec.
    if hevc:
        url = base + "/hevc_mp3.mp4?format=m3u8"
        code, errors = decode_errors(url)
        check(code == 0 and errors == "", "ffmpeg reads the HEVC and MP3 playlist cleanly: " + errors[:300])
        check_equal(read_frames(url), stream_packets(os.path.join(srv.root, "hevc_mp3.mp4")),
                    "frames decoded from HEVC and MP3 segments")
        code, errors = decode_errors(base + "/hevc_mp3.mp4?format=mpd")
        check(code == 0 and errors == "", "ffmpeg reads the HEVC and MP3 manifest cleanly: " + errors[:300])
        status, headers, body = srv.get("/hevc_mp3.mp4?format=mpd")
        check(re.search(r'codecs="hvc1\.1\.6\.L[0-9]+', body.decode()) is not None and 'codecs="mp4a.6B"' in body.decode(),
              "HEVC and MP3 codecs in the manifest")

finish()
