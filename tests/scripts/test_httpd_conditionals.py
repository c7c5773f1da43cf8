#!/usr/bin/env python3
"""Conditional and range requests through corvena-httpd: one table of
requests, sent for a static file and for a cut, gets the same answers from
both (the server's file handler and the plug-in share one set of rules)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)

MODIFIED = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
IMF = "Tue, 14 Nov 2023 22:13:20 GMT"
RFC850 = "Tuesday, 14-Nov-23 22:13:20 GMT"
ASCTIME = "Tue Nov 14 22:13:20 2023"
EARLIER = "Tue, 14 Nov 2023 22:13:19 GMT"
FUTURE = "Fri, 01 Jan 2100 00:00:00 GMT"

srv = Server(modules=["corvena"],
             plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.range-requests = "enable"')
srv.add_file("data.bin", bytes(range(256)) * 40)
srv.copy_fixture("h264_aac_bframes.mp4")
for name in ("data.bin", "h264_aac_bframes.mp4"):
    os.utime(os.path.join(srv.root, name), (MODIFIED, MODIFIED))

# (request headers, status); {etag} stands for the answer's own tag.
CASES = [
    ({}, 200),
    ({"If-None-Match": "{etag}"}, 304),
    ({"If-None-Match": '"x", W/{etag}'}, 304),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": '"x"'}, 200),
    ({"If-Modified-Since": IMF}, 304),
    ({"If-Modified-Since": RFC850}, 304),
    ({"If-Modified-Since": ASCTIME}, 304),
    ({"If-Modified-Since": IMF + "; length=5"}, 304),
    ({"If-Modified-Since": EARLIER}, 200),
    ({"If-Modified-Since": FUTURE}, 200),
    ({"If-Modified-Since": "not a date"}, 200),
    ({"If-None-Match": '"x"', "If-Modified-Since": IMF}, 200),
    ({"If-Match": "{etag}"}, 200),
    ({"If-Match": "W/{etag}"}, 412),
    ({"If-Match": '"x"'}, 412),
    ({"If-Unmodified-Since": IMF}, 200),
    ({"If-Unmodified-Since": EARLIER}, 412),
    ({"If-Unmodified-Since": EARLIER, "If-None-Match": "{etag}"}, 412),
    ({"Range": "bytes=0-9"}, 206),
    ({"Range": "bytes=-5"}, 206),
    ({"Range": "bytes=0-1,5-6"}, 200),
    ({"Range": "bytes=99999999-"}, 416),
    ({"Range": "bytes=0-9", "If-Range": "{etag}"}, 206),
    ({"Range": "bytes=0-9", "If-Range": '"x"'}, 200),
    ({"Range": "bytes=0-9", "If-Range": "W/{etag}"}, 200),
    ({"Range": "bytes=0-9", "If-Range": IMF}, 206),
    ({"Range": "bytes=0-9", "If-Range": ASCTIME}, 206),
    ({"Range": "bytes=0-9", "If-Range": EARLIER}, 200),
    ({"Range": "bytes=0-9", "If-None-Match": "{etag}"}, 304),
]

with srv:
    for target in ("/data.bin", "/h264_aac_bframes.mp4?start=1.5"):
        status, headers, whole = srv.get(target)
        etag = headers.get("etag", "")
        check_equal(headers.get("last-modified"), IMF, target + ": Last-Modified")
        check_equal(etag[:1], '"', target + ": a strong entity tag")
        for request_headers, expected in CASES:
            sent = {name: value.replace("{etag}", etag) for name, value in request_headers.items()}
            what = "%s %r" % (target, request_headers)
            status, headers, body = srv.get(target, sent)
            check_equal(status, expected, what)
            if expected == 304:
                check_equal((body, headers.get("etag")), (b"", etag), what + ": empty, with the tag")
            elif expected == 206:
                first, last = (0, 9) if sent["Range"] == "bytes=0-9" else (len(whole) - 5, len(whole) - 1)
                check_equal(headers.get("content-range"), "bytes %d-%d/%d" % (first, last, len(whole)),
                            what + ": Content-Range")
                check_equal(body, whole[first:last + 1], what + ": the part")
            elif expected == 416:
                check_equal(headers.get("content-range"), "bytes */%d" % len(whole), what + ": Content-Range")
            elif expected == 200:
                check_equal(body, whole, what + ": the whole answer")
        status, headers, body = srv.request("HEAD", target, {"Range": "bytes=0-9"})
        check_equal((status, headers.get("content-length"), body), (206, "10", b""), target + ": HEAD of a range")

finish()
