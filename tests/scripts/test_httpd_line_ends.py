#!/usr/bin/env python3
"""Line ends of requests: a bare LF ends a request line or header line as
CRLF does (RFC 9112 allows it; lighttpd and nginx accept it), for static
files and cuts, alone and pipelined; what is still no request is refused."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary, status_of  # noqa: E402

require_binary(plugin=True)

srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )',
             files={"a.txt": "hello\n"})
srv.copy_fixture("h264_aac_bframes.mp4")

CLOSE = b"Connection: close"
CASES = [
    # (raw request, statuses of the answers in order, what)
    (b"GET /a.txt HTTP/1.1\nHost: x\n" + CLOSE + b"\n\n", [200], "every line ends in LF"),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\n" + CLOSE + b"\r\n\n", [200], "CRLF and LF mixed"),
    (b"GET /a.txt HTTP/1.1\nHost: x\n" + CLOSE + b"\n\r\n", [200], "LF lines, CRLF empty line"),
    (b"GET /a.txt HTTP/1.0\n\n", [200], "HTTP/1.0 without headers"),
    (b"\r\n\nGET /a.txt HTTP/1.0\n\n", [200], "empty lines before the request line"),
    (b"GET /a.txt HTTP/1.1\nHost: x\n\nHEAD /a.txt HTTP/1.1\nHost: x\n\nGET /a.txt HTTP/1.1\nHost: x\n"
     + CLOSE + b"\n\n", [200, 200, 200], "three pipelined requests"),
    (b"GET /a.txt HTTP/1.1\nHost: x\nRange: bytes=1-2\n" + CLOSE + b"\n\n", [206], "a range"),
    (b"GET /h264_aac_bframes.mp4?start=1.5 HTTP/1.1\nHost: x\n" + CLOSE + b"\n\n", [200], "a cut"),
    # Still refused.
    (b"GET /a.txt HTTP/1.1\rHost: x\r\r", [400], "bare CR"),
    (b"GET /a.txt HTTP/1.1\nHost: x\nHost: y\n\n", [400], "two Host lines"),
    (b"\n\n\n\n\n\n\n\n\n\nGET /a.txt HTTP/1.0\n\n", [400], "many empty lines"),
    (b"GET /a.txt HTTP/1.1\nHost: x\n" + b"X-Long: " + b"a" * 9000 + b"\n\n", [431], "a header too long"),
]



def answer_statuses(raw, answer):
    """The statuses of the answers in a byte stream, bodies skipped."""
    methods = re.findall(rb"(?:^|\n)(GET|HEAD) ", raw)
    got = []
    while answer:
        status = status_of(answer)
        if status is None:
            break
        head, _, answer = answer.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(got) >= len(methods) or methods[len(got)] != b"HEAD":
            answer = answer[length:]
        got.append(status)
    return got


with srv:
    for raw, statuses, what in CASES:
        check_equal(answer_statuses(raw, srv.raw(raw)), statuses, what)
    check(b"hello\n" in srv.raw(b"GET /a.txt HTTP/1.1\nHost: x\n" + CLOSE + b"\n\n"), "the body of an LF request")
    _, _, whole = srv.get("/h264_aac_bframes.mp4?start=1.5")
    lf_answer = srv.raw(b"GET /h264_aac_bframes.mp4?start=1.5 HTTP/1.1\nHost: x\n" + CLOSE + b"\n\n")
    check_equal(lf_answer.partition(b"\r\n\r\n")[2], whole, "the cut asked for with LF line ends")

finish()
