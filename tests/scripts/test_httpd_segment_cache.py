#!/usr/bin/env python3
"""The segment cache through corvena-httpd: segments, playlists and
manifests answered again from what was kept are the bytes a server without
the cache sends, with the same ETag, Range and conditional answers, and
decode with ffmpeg; a file replaced under its name is answered afresh."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)

PLUGIN = 'corvena.extensions = ( ".mp4" )\ncorvena.segment-seconds = 2\n'
# Another site serving the same file with other segments and playlists.
OTHER_SITE = '$HTTP["host"] == "other.example" {\n  corvena.segment-seconds = 3\n  corvena.hls-container = "fmp4"\n}\n'
URLS = ["/movie.mp4?format=ts&segment=1", "/movie.mp4?format=ts&start=1000&end=3000&segment-2.ts",
        "/movie.mp4?format=m4s&track=1&segment=2", "/movie.mp4?format=m4s&segment=1",
        "/movie.mp4?format=init&track=2", "/movie.mp4?format=m3u8", "/movie.mp4?format=mpd"]


def settled_copy(srv, fixture):
    """The fixture as movie.mp4, last written an hour ago: the cache keeps
    nothing of a file written in the last seconds."""
    path = os.path.join(srv.root, "movie.mp4")
    next_path = path + ".next"
    shutil.copyfile(os.path.join(FIXTURES, fixture), next_path)
    then = time.time() - 3600
    os.utime(next_path, (then, then))
    os.replace(next_path, path)


STATUS = 'status.statistics-url = "/server-statistics"'
kept = Server(modules=["mod_status", "corvena"], plugin_config=PLUGIN + OTHER_SITE, config=STATUS)
fresh = Server(modules=["corvena"], plugin_config=PLUGIN + OTHER_SITE + "corvena.segment-cache-size = 0\n")
for srv in (kept, fresh):
    settled_copy(srv, "h264_aac_bframes.mp4")

with kept, fresh:
    for url in URLS:
        status, headers, made = fresh.get(url)
        check_equal(status, 200, url + " without the cache")
        _, first_headers, first = kept.get(url)
        status, again_headers, again = kept.get(url)
        check_equal(status, 200, url + " answered again")
        check(first == made and again == made, url + ": the kept answer is the answer made afresh")
        tag = again_headers.get("etag", "")
        check(tag.startswith('"') and tag == first_headers.get("etag"), url + ": the same strong ETag: " + tag)
        check_equal(again_headers.get("content-length"), str(len(made)), url + " length")
        check_equal(again_headers.get("content-type"), headers.get("content-type"), url + " content type")

        status, headers, part = kept.get(url, {"Range": "bytes=10-59"})
        check_equal((status, part), (206, made[10:60]), url + ": a range of the kept answer")
        check_equal(headers.get("content-range"), "bytes 10-59/%d" % len(made), url + " Content-Range")
        status, _, _ = kept.get(url, {"If-None-Match": tag})
        check_equal(status, 304, url + ": If-None-Match with its tag")
        status, _, part = kept.get(url, {"Range": "bytes=0-99", "If-Range": tag})
        check_equal((status, part), (206, made[:100]), url + ": If-Range with its tag")

    # What the worker holds and how often it was asked, on the status page.
    _, _, body = kept.get("/server-statistics")
    figures = dict(line.split(": ") for line in body.decode().splitlines())
    check(int(figures.get("corvena.segment-cache.entries", 0)) == len(URLS),
          "one kept answer per URL: %r" % figures)
    check(int(figures.get("corvena.segment-cache.bytes", 0)) > 0, "the bytes the kept answers hold")
    check(int(figures.get("corvena.segment-cache.hits", 0)) >= 4 * len(URLS), "hits counted")
    check_equal(int(figures.get("corvena.segment-cache.misses", 0)), len(URLS), "misses counted")

    # The same URLs on a site with other segment settings: its own answers,
    # not the first site's kept ones.
    other = {"Host": "other.example"}
    for url in ["/movie.mp4?format=m3u8", "/movie.mp4?format=mpd", "/movie.mp4?format=ts&segment=2",
                "/movie.mp4?format=m4s&track=1&segment=2"]:
        _, _, made = fresh.get(url, other)
        _, _, first = kept.get(url, other)
        _, _, again = kept.get(url, other)
        _, _, mine = kept.get(url)
        check(first == made and again == made, url + " on the other site: its own answer, kept")
        check(mine != made, url + ": the two sites' answers differ")
    _, _, playlist = kept.get("/movie.mp4?format=m3u8", other)
    check(b"#EXT-X-MAP" in playlist, "the other site's playlist names fMP4 segments")

    if shutil.which("ffmpeg"):
        # The whole playlist, every segment of it kept by now.
        for url in URLS[:1] + ["/movie.mp4?format=m3u8"]:
            kept.get(url)
            done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "http://127.0.0.1:%d%s" % (kept.port, url),
                                   "-map", "0", "-f", "null", "-"], capture_output=True, text=True)
            check(done.returncode == 0 and done.stderr.strip() == "", "ffmpeg decodes the kept %s: %s"
                  % (url, done.stderr[:300]))
    else:
        print("NOTE: no ffmpeg: the kept segments are not decoded")

    # Another movie under the same name: answered from it, not from what
    # was kept of the one before.
    for srv in (kept, fresh):
        settled_copy(srv, "two_audio.mp4")
    for url in URLS:
        _, _, made = fresh.get(url)
        _, _, answer = kept.get(url)
        check(answer == made, url + ": the replaced file is answered afresh")

finish()
