#!/usr/bin/env python3
"""Static files: bodies, lengths, media types, HEAD, byte ranges,
conditional requests, directories and missing files."""

import email.utils
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

DATA = bytes(range(256)) * 40  # 10240 bytes
files = {
    "data.bin": DATA,
    "page.html": "<p>hello</p>\n",
    "notes.txt": "plain text\n",
    "archive.tar.gz": b"\x1f\x8b" + b"x" * 98,
    "single.gz": b"\x1f\x8b" + b"y" * 48,
    "empty.txt": b"",
    "dir/index.html": "<p>index</p>\n",
    "bare/readme.txt": "no index here\n",
}

with Server(files=files, config='index-file.names = ( "index.html" )') as srv:
    # Bodies, lengths and types (longest suffix wins; unknown: octet-stream).
    for target, body, ctype in [
        ("/data.bin", DATA, "application/octet-stream"),
        ("/page.html", b"<p>hello</p>\n", "text/html"),
        ("/notes.txt", b"plain text\n", "text/plain"),
        ("/archive.tar.gz", files["archive.tar.gz"], "application/x-tgz"),
        ("/single.gz", files["single.gz"], "application/gzip"),
        ("/empty.txt", b"", "text/plain"),
        ("/dir/", b"<p>index</p>\n", "text/html"),
        ("/notes.txt?some=query", b"plain text\n", "text/plain"),
    ]:
        status, headers, got = srv.get(target)
        check_equal(status, 200, "status of " + target)
        check_equal(got, body, "body of " + target)
        check_equal(headers.get("content-length"), str(len(body)), "Content-Length of " + target)
        check_equal(headers.get("content-type"), ctype, "Content-Type of " + target)
        check_equal(headers.get("accept-ranges"), "bytes", "Accept-Ranges of " + target)
        check("x-mod-corvena" not in headers, "no plug-in header without the plug-in")

    # HEAD: same headers, no body.
    status, headers, got = srv.request("HEAD", "/data.bin")
    check_equal(status, 200, "HEAD status")
    check_equal(headers.get("content-length"), str(len(DATA)), "HEAD Content-Length")
    check_equal(got, b"", "HEAD body")

    # Missing files, directories.
    for target, expected in [
        ("/missing.txt", 404),
        ("/dir/missing.txt", 404),
        ("/notes.txt/", 404),
        ("/notes.txt/more", 404),
        ("/bare/", 403),
    ]:
        status, headers, got = srv.get(target)
        check_equal(status, expected, "status of " + target)
        check(b"%d" % expected in got, "error page names the status for " + target)
    status, headers, _ = srv.get("/dir?x=1")
    check_equal(status, 301, "directory without slash")
    check_equal(headers.get("location"), "/dir/?x=1", "redirect target")

    # Byte ranges.
    size = len(DATA)
    for value, first, last in [
        ("bytes=0-99", 0, 99),
        ("bytes=100-", 100, size - 1),
        ("bytes=-10", size - 10, size - 1),
        ("bytes=10000-20000", 10000, size - 1),
        ("bytes=-20000", 0, size - 1),
        ("bytes=5-5", 5, 5),
    ]:
        status, headers, got = srv.get("/data.bin", {"Range": value})
        check_equal(status, 206, "status for " + value)
        check_equal(got, DATA[first:last + 1], "body for " + value)
        check_equal(headers.get("content-range"), "bytes %d-%d/%d" % (first, last, size),
                    "Content-Range for " + value)
        check_equal(headers.get("content-length"), str(last - first + 1), "length for " + value)
    for value in ["bytes=10240-", "bytes=99999-100000", "bytes=-0"]:
        status, headers, got = srv.get("/data.bin", {"Range": value})
        check_equal(status, 416, "status for " + value)
        check_equal(headers.get("content-range"), "bytes */%d" % size, "416 Content-Range " + value)
    # Ranges we do not serve as such: the whole file.
    for value in ["bytes=0-1,5-6", "items=0-5", "bytes=9-3", "bytes=abc"]:
        status, headers, got = srv.get("/data.bin", {"Range": value})
        check_equal(status, 200, "status for " + value)
        check_equal(len(got), size, "whole body for " + value)

    # Conditional requests.
    status, headers, _ = srv.get("/data.bin")
    etag = headers.get("etag")
    modified = headers.get("last-modified")
    check(etag is not None and etag.startswith('"'), "strong ETag present")
    check(modified is not None and modified.endswith("GMT"), "Last-Modified present")
    for request_headers, expected in [
        ({"If-None-Match": etag}, 304),
        ({"If-None-Match": '"other", ' + etag}, 304),
        ({"If-None-Match": "W/" + etag}, 304),
        ({"If-None-Match": "*"}, 304),
        ({"If-None-Match": '"other"'}, 200),
        ({"If-Modified-Since": modified}, 304),
        ({"If-Modified-Since": email.utils.formatdate(time.time(), usegmt=True)}, 304),
        ({"If-Modified-Since": email.utils.formatdate(time.time() + 3600, usegmt=True)}, 200),
        ({"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}, 200),
        ({"If-Modified-Since": "not a date"}, 200),
        # If-None-Match decides when both are present.
        ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200),
    ]:
        status, headers, got = srv.get("/data.bin", request_headers)
        check_equal(status, expected, "conditional %r" % request_headers)
        if expected == 304:
            check_equal(got, b"", "304 has no body")
            check_equal(headers.get("etag"), etag, "304 carries the ETag")
    # If-Range: a matching tag serves the range, another tag the whole file.
    status, _, got = srv.get("/data.bin", {"Range": "bytes=0-9", "If-Range": etag})
    check_equal((status, len(got)), (206, 10), "If-Range with the current tag")
    status, _, got = srv.get("/data.bin", {"Range": "bytes=0-9", "If-Range": '"old"'})
    check_equal((status, len(got)), (200, size), "If-Range with another tag")

    # The access log has one line per request in Common Log Format.
    time.sleep(0.2)
    with open(srv.access_log) as f:
        lines = f.read().splitlines()
    check(any('"GET /data.bin HTTP/1.1" 200 10240' in line for line in lines),
          "access log line for /data.bin")
    check(all(line.startswith("127.0.0.1 - - [") for line in lines), "access log lines start with the client")

# Range requests switched off: Range is ignored.
with Server(files={"data.bin": DATA}, config='server.range-requests = "disable"') as srv:
    status, headers, got = srv.get("/data.bin", {"Range": "bytes=0-9"})
    check_equal((status, len(got)), (200, len(DATA)), "Range ignored when disabled")
    check("accept-ranges" not in headers, "no Accept-Ranges when disabled")

finish()
