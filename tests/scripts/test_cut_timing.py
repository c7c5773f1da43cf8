#!/usr/bin/env python3
"""The timeline of a cut as players see it: edit lists rewritten for the
cut, durations that MediaInfo and ffprobe agree with, the source's
audio/video sync kept, every kept frame of a .mov with a non-zero edit
shown, and exact starts presented from the requested time."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import check, check_equal, finish  # noqa: E402
from cut_tools import (FIXTURES, Header, cut, decode_errors, decoded_frames, decoded_source_frames,  # noqa: E402
                       have, mediainfo_durations, probe_durations, probe_packets, probe_source)

if not have("ffmpeg", "ffprobe", "mediainfo"):
    print("skipped: needs ffmpeg, ffprobe, mediainfo and the corvena tool")
    sys.exit(77)

MS = 0.0015  # the movie time scale of the fixtures is 1000: a tick and rounding
AUDIO_FRAME = 1024 / 44100.0

# (fixture, source has edit lists, queries, sync tolerance)
CASES = [
    ("h264_aac_bframes.mp4", True, ["", "start=1.5", "start=2", "start=1.5&end=3.2"], MS),
    ("h264_baseline.mp4", True, ["start=1.5&end=3.2"], MS),
    ("quicktime.mov", True, ["start=2.5"], MS),
    # ffmpeg's stream copy from 1.5 s: edits with media times that hide the
    # frames before 1.5 s of the original. Its video edit starts inside a
    # frame, which ffmpeg (unlike the file) moves to that frame's start:
    # ffprobe sees the source's video 20 ms off its audio.
    ("edit_offset.mov", True, ["", "start=1.2", "start=0.6&end=2"], AUDIO_FRAME),
    # audio delayed by an empty edit
    ("delayed_audio.mp4", True, ["start=0.2", "start=1.5&end=3.2"], MS),
    # without edit lists a stream may start up to one of its samples apart
    ("no_edits.mp4", False, ["start=1.5", "start=1.5&end=3.2"], AUDIO_FRAME + MS),
    ("two_audio.mp4", True, ["start=2.2"], MS),
    ("audio_only.m4a", True, ["start=1.3"], MS),
]


def first_in_source(source_packets, cut_packets):
    """The source packet the cut's first packet is (by bytes, followed by the
    same next packets)."""
    hashes = [p["hash"] for p in cut_packets[:3]]
    for i in range(len(source_packets) - len(hashes) + 1):
        if [p["hash"] for p in source_packets[i:i + len(hashes)]] == hashes:
            return source_packets[i]
    return None


def check_header(label, header):
    """Track durations are the sum of their edits; the movie's the longest."""
    longest = 0
    for n, track in enumerate(header.tracks):
        if track["edits"] is not None:
            check_equal(sum(row[0] for row in track["edits"]), track["duration"],
                        "%s: track %d duration = its edits" % (label, n))
        longest = max(longest, track["duration"])
    check_equal(header.movie_duration, longest, "%s: movie duration = longest track" % label)


def check_durations(label, path, header):
    scale = float(header.movie_timescale)
    general, tracks = mediainfo_durations(path)
    check(abs(general - header.movie_duration / scale) <= MS,
          "%s: MediaInfo duration %.3f = mvhd %.3f" % (label, general, header.movie_duration / scale))
    for n, (seconds, track) in enumerate(zip(tracks, header.tracks)):
        check(abs(seconds - track["duration"] / scale) <= MS,
              "%s: MediaInfo track %d duration %.3f = tkhd %.3f" % (label, n, seconds, track["duration"] / scale))
    movie, streams = probe_durations(path)
    check(abs(movie - header.movie_duration / scale) <= MS,
          "%s: ffprobe duration %.3f = mvhd %.3f" % (label, movie, header.movie_duration / scale))
    for n, ((start, seconds), track) in enumerate(zip(streams, header.tracks)):
        if track["edits"] is None:
            continue
        segment = track["edits"][-1][0] / scale
        check(abs(seconds - segment) <= MS,
              "%s: ffprobe stream %d duration %.4f = its edit %.4f" % (label, n, seconds, segment))
        empty = sum(row[0] for row in track["edits"] if row[1] == -1) / scale
        check(abs(start - empty) <= MS, "%s: stream %d starts %.4f after its empty edit %.4f" % (label, n, start, empty))


def check_sync(label, source, path, tolerance, origin):
    """Every stream moves by the same time from the source to the cut; with
    `origin` set the cut presents that source time at 0."""
    source_streams = probe_source(source)
    cut_streams = probe_packets(path)
    check_equal(len(cut_streams), len(source_streams), "%s: streams" % label)
    shifts = []
    for n, (src, got) in enumerate(zip(source_streams, cut_streams)):
        same = first_in_source(src["packets"], got["packets"])
        check(same is not None, "%s: stream %d's first packet is one of the source's" % (label, n))
        if same is None:
            return
        shifts.append((got["packets"][0]["pts"] - same["pts"], got["type"]))
    for shift, kind in shifts[1:]:
        check(abs(shift - shifts[0][0]) <= tolerance,
              "%s: %s moved by %.4f s, the first stream by %.4f s" % (label, kind, shift, shifts[0][0]))
    if origin is not None:
        check(abs(shifts[0][0] + origin) <= MS,
              "%s: the cut presents source time %.4f at 0 (moved by %.4f)" % (label, origin, shifts[0][0]))


def video_key_frame_time(path):
    """Presentation time of the first video packet (a key frame), or None."""
    for stream in probe_packets(path):
        if stream["type"] == "video":
            return stream["packets"][0]["pts"]
    return None


def check_cut(directory, name, had_edits, query, tolerance):
    source = os.path.join(FIXTURES, name)
    label = "%s?%s" % (name, query)
    out = os.path.join(directory, "cut-%s-%s" % (query.replace("&", "-"), name))
    if cut(source, query, out) != 0:
        check(False, label + ": cut")
        return
    check_equal(decode_errors(out), "", label + ": decodes cleanly")
    header = Header(out)
    check_header(label, header)
    check_durations(label, out, header)

    # The cut begins where its first key frame was presented in the source.
    origin = None
    if had_edits and query:
        src_packets = probe_source(source)
        cut_packets = probe_packets(out)
        video = [i for i, s in enumerate(cut_packets) if s["type"] == "video"]
        n = video[0] if video else 0
        first = first_in_source(src_packets[n]["packets"], cut_packets[n]["packets"])
        # (a key frame the source hides: the cut starts where the source does)
        origin = max(first["pts"], 0.0) if first else None
    check_sync(label, source, out, tolerance, origin)
    if had_edits:
        for n, track in enumerate(header.tracks):
            check(track["edits"] is not None, "%s: track %d has an edit list" % (label, n))
    elif "end" not in query:
        for n, track in enumerate(header.tracks):
            check(track["edits"] is None, "%s: track %d has no edit list, as the source" % (label, n))


def check_all_frames_shown(directory):
    """edit_offset.mov hides its first frames by its edits; a cut from a later
    key frame shows every frame it carries."""
    out = os.path.join(directory, "shown.mov")
    if cut(os.path.join(FIXTURES, "edit_offset.mov"), "start=1.2", out) != 0:
        check(False, "cut of edit_offset.mov")
        return
    carried = [s for s in probe_packets(out) if s["type"] == "video"][0]["packets"]
    shown = decoded_frames(out)
    check_equal(len(shown), len(carried), "edit_offset.mov?start=1.2: every kept frame is shown")
    check(shown and abs(shown[0][0]) <= MS, "the first frame is shown at 0: %r" % (shown[:1],))


def check_exact_start(directory, name, query, requested):
    """Decoding starts at the key frame, presentation at the requested start:
    the first frame shown is the source's frame at that time."""
    source = os.path.join(FIXTURES, name)
    out = os.path.join(directory, "exact-" + name)
    label = "%s?%s exact" % (name, query)
    if cut(source, query, out, exact_start=True) != 0:
        check(False, label + ": cut")
        return
    check_equal(decode_errors(out), "", label + ": decodes cleanly")
    header = Header(out)
    check_header(label, header)
    check_durations(label, out, header)
    # Presentation begins with the frame shown at the requested time.
    frames = decoded_source_frames(source)
    begins, at = [(t, h) for t, h in frames if t <= requested + MS][-1]
    check(requested - begins < 0.04, "%s: the frame at %.2f s begins at %.3f s" % (label, requested, begins))
    check_sync(label, source, out, MS, begins)
    shown = decoded_frames(out)
    check(shown and abs(shown[0][0]) <= 0.04, "%s: the first frame is shown at 0: %r" % (label, shown[:1]))
    check(shown and shown[0][1] == at, "%s: the first frame shown is the source's at %.2f s" % (label, requested))
    key = video_key_frame_time(out)
    check(key is not None and key < -0.1, "%s: the key frame before the start is decoded, not shown (%r)" %
          (label, key))
    # Without an exact start the same request presents the key frame.
    plain = os.path.join(directory, "plain-" + name)
    cut(source, query, plain)
    check(Header(plain).movie_duration > header.movie_duration, label + ": shorter than the key-frame cut")


with tempfile.TemporaryDirectory(prefix="corvena-timing-") as work:
    for fixture, edits, queries, tolerance in CASES:
        for q in queries:
            check_cut(work, fixture, edits, q, tolerance)
    check_all_frames_shown(work)
    check_exact_start(work, "h264_aac_bframes.mp4", "start=1.5", 1.5)
    check_exact_start(work, "no_edits.mp4", "start=2.3&end=3.6", 2.3)

finish()
