#!/usr/bin/env python3
"""The corvena plug-in inside corvena-httpd: FLV from a byte offset,
fragments from a .rxs index, the requests it declines or refuses, its
validators, and conditional configuration."""

import http.client
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)

VERSION = "version=2.2.9"
plugin_config = ('corvena.extensions = ( ".mp4", ".flv" )\n'
                 '$HTTP["host"] == "plain.example" { corvena.extensions = ( ".none" ) }')


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


flv = fixture("sample.flv")
mp4 = fixture("h264_baseline.mp4")

srv = Server(modules=["corvena"], plugin_config=plugin_config,
             files={"bad.mp4": "this is no movie\n"})
srv.copy_fixture("sample.flv")
srv.copy_fixture("sample.flv", "upper.FLV")
srv.copy_fixture("h264_baseline.mp4")
# Fragment index beside the media: (time, offset, size) big-endian records.
records = [(400, 100, 2000), (800, 2100, 500), (1200, 40000, 10 ** 9)]
with open(os.path.join(srv.root, "h264_baseline.mp4.0.rxs"), "wb") as f:
    for record in records:
        f.write(struct.pack(">QQQ", *record))

with srv:
    # FLV from byte 1000: a fresh 13-byte header and the file from 1000 on.
    status, headers, body = srv.get("/sample.flv?start=1000")
    check_equal(status, 200, "FLV status")
    check_equal(headers.get("x-mod-corvena"), VERSION, "FLV X-Mod-Corvena")
    check_equal(headers.get("content-type"), "video/x-flv", "FLV Content-Type")
    check_equal(len(body), 13 + len(flv) - 1000, "FLV body length")
    check_equal(headers.get("content-length"), str(len(body)), "FLV Content-Length")
    check_equal(body[:3], b"FLV", "FLV header signature")
    check_equal(body[13:], flv[1000:], "FLV body after the header")
    etag = headers.get("etag")
    check(etag is not None and "last-modified" in headers, "FLV validators")

    # The whole FLV without a start, and HEAD.
    status, headers, body = srv.get("/sample.flv")
    check_equal((status, body == flv), (200, True), "whole FLV")
    status, headers, body = srv.request("HEAD", "/sample.flv?start=1000")
    check_equal((status, body), (200, b""), "HEAD on FLV")
    check_equal(headers.get("content-length"), str(13 + len(flv) - 1000), "HEAD FLV length")

    # The client's copy is current: 304 from the plug-in's validators.
    status, headers, body = srv.get("/sample.flv?start=1000", {"If-None-Match": etag})
    check_equal((status, body), (304, b""), "conditional FLV request")
    status, _, body = srv.get("/sample.flv?start=1000", {"If-None-Match": '"stale"'})
    check_equal((status, len(body)), (200, 13 + len(flv) - 1000), "stale tag gets the body")

    # Fragments from the .rxs index.
    for query, offset, size in [("video=400", 100, 2000), ("video=800", 2100, 500)]:
        status, headers, body = srv.get("/h264_baseline.mp4?" + query)
        check_equal(status, 200, "fragment " + query)
        check_equal(body, mp4[offset:offset + size], "fragment body " + query)
        check_equal(headers.get("content-type"), "video/mp4", "fragment Content-Type")
        check_equal(headers.get("x-mod-corvena"), VERSION, "fragment X-Mod-Corvena")
    status, headers, _ = srv.get("/h264_baseline.mp4?video=999")
    check_equal(status, 404, "fragment missing from the index")
    check_equal(headers.get("x-mod-corvena"), VERSION, "404 from the plug-in carries its header")
    status, _, _ = srv.get("/h264_baseline.mp4?video=1200")
    check(status >= 400, "fragment beyond the file is refused (%d)" % status)

    # Refusals from the plug-in.
    status, headers, _ = srv.get("/h264_baseline.mp4?vbegin=100&start=-5")
    check_equal(status, 403, "virtual clip bounds")
    check_equal(headers.get("x-mod-corvena"), VERSION, "403 carries the plug-in header")
    status, headers, _ = srv.get("/bad.mp4?start=1")
    check_equal(status, 415, "a .mp4 that is no movie")
    status, headers, _ = srv.get("/missing.mp4?start=1")
    check_equal(status, 404, "missing media file")

    # Byte ranges are answered from the plug-in's answer: without a query
    # that is the whole movie rewritten, not the source file.
    status, headers, whole = srv.get("/h264_baseline.mp4")
    status, headers, body = srv.get("/h264_baseline.mp4", {"Range": "bytes=0-99"})
    check_equal((status, body), (206, whole[:100]), "Range on a media file")
    check_equal(headers.get("x-mod-corvena"), VERSION, "Range request claimed")

    # Not a configured extension (case matters): served as a plain file.
    status, headers, body = srv.get("/upper.FLV?start=1000")
    check_equal((status, body == flv), (200, True), "upper-case extension served whole")
    check("x-mod-corvena" not in headers, "upper-case extension not claimed")

    # A conditional context that changes the extensions for one host.
    status, headers, body = srv.get("/sample.flv?start=1000", {"Host": "plain.example"})
    check_equal((status, body == flv), (200, True), "other host: plain file")
    check("x-mod-corvena" not in headers, "other host: not claimed")

    # Several plug-in answers on one kept-alive connection.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
    for target, expected in [("/sample.flv?start=1000", flv[1000:]),
                             ("/h264_baseline.mp4?video=800", mp4[2100:2600]),
                             ("/sample.flv?start=2000", flv[2000:])]:
        conn.request("GET", target)
        response = conn.getresponse()
        body = response.read()
        check(response.status == 200 and body.endswith(expected), "kept-alive plug-in answer " + target)
    conn.close()

finish()
