#!/usr/bin/env python3
"""Only the kept bytes: cuts of files whose tracks are stored one after the
other, or whose media has unreferenced bytes before and between the
samples, carry the kept samples and nothing else, and show the same frames
and sound as the cut of the interleaved original."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import check, check_equal, finish  # noqa: E402
from cut_tools import FIXTURES, Header, cut, have, probe_packets, relayout  # noqa: E402

if not have("ffmpeg", "ffprobe"):
    print("skipped: needs ffmpeg, ffprobe and the corvena tool")
    sys.exit(77)

ORIGINAL = os.path.join(FIXTURES, "h264_aac_bframes.mp4")
QUERIES = ["", "start=1.5", "start=1.3&end=3.2"]
LAYOUTS = {
    "tracks apart": ["--tracks-apart"],
    # 1 MiB before the first sample, 64 MiB halfway (holes of the file)
    "gapped": ["--lead", "1048576", "--gap", "67108864", "--sparse"],
    "tracks apart and gapped": ["--tracks-apart", "--lead", "1048576", "--gap", "67108864", "--sparse"],
}


def decoded(path):
    """Hashes of every decoded frame and sound packet with their times, and
    what the decoder complained about."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"],
                            capture_output=True, text=True)
    return result.stdout, result.stderr.strip()


with tempfile.TemporaryDirectory(prefix="corvena-layout-") as work:
    expected = {}
    for query in QUERIES:
        out = os.path.join(work, "original.mp4")
        check_equal(cut(ORIGINAL, query, out), 0, "cut of the original ?" + query)
        expected[query] = decoded(out)

    for name, options in LAYOUTS.items():
        source = os.path.join(work, name.replace(" ", "_") + ".mp4")
        relayout(ORIGINAL, source, *options)
        check_equal(decoded(source), decoded(ORIGINAL), name + ": the rewritten source plays as the original")
        for query in QUERIES:
            label = "%s ?%s" % (name, query)
            out = os.path.join(work, "cut.mp4")
            if cut(source, query, out) != 0:
                check(False, label + ": cut")
                continue
            frames, errors = decoded(out)
            check_equal(errors, "", label + ": decodes cleanly")
            check(frames == expected[query][0], label + ": the same frames and sound as the original's cut")
            kept = sum(p["size"] for s in probe_packets(out) for p in s["packets"])
            start, payload = Header(out).payload
            # Samples stored back to back with a few bytes between (of other
            # samples) are sent with those bytes: at most 1/256 of the kept.
            check(kept <= payload <= kept + kept // 256,
                  "%s: the mdat holds the kept samples' %d bytes, not %d" % (label, kept, payload))
            if "--tracks-apart" in options:
                check_equal(payload, kept, label + ": nothing but the kept samples")
            check_equal(os.path.getsize(out), start + payload, label + ": nothing after the mdat")

finish()
