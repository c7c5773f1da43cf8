#!/usr/bin/env python3
"""MP4 cuts served through corvena-httpd decode cleanly with ffmpeg and
are shorter than their source."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)
if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
    print("skipped: ffmpeg is not installed")
    sys.exit(77)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=nw=1:nk=1", path], capture_output=True, text=True)
    try:
        return float(out.stdout.strip())
    except ValueError:
        return None


def decode_errors(path):
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                          capture_output=True, text=True)
    return done.returncode, done.stderr.strip()


work = tempfile.mkdtemp(prefix="corvena-mp4-")
try:
    srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4", ".mov" )')
    srv.copy_fixture("h264_aac_bframes.mp4")
    srv.copy_fixture("quicktime.mov")
    source_duration = duration(os.path.join(FIXTURES, "h264_aac_bframes.mp4"))
    with srv:
        for target in ["/h264_aac_bframes.mp4?start=1.5",
                       "/h264_aac_bframes.mp4?start=0.5&end=2",
                       "/h264_aac_bframes.mp4",
                       "/quicktime.mov?start=1"]:
            status, headers, body = srv.get(target)
            check_equal(status, 200, "status of " + target)
            check_equal(headers.get("content-type"), "video/mp4", "Content-Type of " + target)
            check_equal(headers.get("content-length"), str(len(body)), "Content-Length of " + target)
            check_equal(body[4:8], b"ftyp", "answer starts with ftyp for " + target)
            path = os.path.join(work, "cut.mp4")
            with open(path, "wb") as f:
                f.write(body)
            code, errors = decode_errors(path)
            check(code == 0 and errors == "", "ffmpeg decodes %s cleanly: %s" % (target, errors[:300]))
            if target.endswith("start=1.5"):
                cut = duration(path)
                check(cut is not None and source_duration is not None and cut < source_duration - 0.5,
                      "cut is shorter than its source (%r < %r)" % (cut, source_duration))
finally:
    shutil.rmtree(work, ignore_errors=True)

finish()
