#!/usr/bin/env python3
"""Range headers from hostile clients on static files: empty and inverted
ranges, numbers past 64 bits, long lists of ranges, malformed syntax, an
empty file and a sparse file past 4 GiB. Each gets a consistent answer
(206 with the right bytes, 416 with the size, or the whole file), and the
server goes on serving."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (MODULE_DIR, Server, check, check_equal, finish, require_binary, status_of, stop_and_inspect)  # noqa: E402

require_binary()

DATA = bytes(range(256)) * 40  # 10240 bytes
SIZE = len(DATA)
BIG = 5 * 1024 ** 3 + 10  # sparse
TAIL = b"end-of-big"

# (Range value, expected status, (first, last) of a 206).
cases = [
    ("bytes=-0", 416, None),
    ("bytes=999999999999999999999-", 416, None),
    ("bytes=18446744073709551615-", 416, None),
    ("bytes=18446744073709551616-", 416, None),
    ("bytes=%d-" % SIZE, 416, None),
    ("bytes=%d-%d" % (SIZE, SIZE + 5), 416, None),
    ("bytes=0-18446744073709551616", 206, (0, SIZE - 1)),
    ("bytes=0-99999999999999999999999999", 206, (0, SIZE - 1)),
    ("bytes=-99999999999999999999999999", 206, (0, SIZE - 1)),
    ("bytes=-%d" % (SIZE + 1), 206, (0, SIZE - 1)),
    ("bytes=%d-" % (SIZE - 1), 206, (SIZE - 1, SIZE - 1)),
    ("bytes=00000000000000000000000007-9", 206, (7, 9)),
    ("bytes=7-00000000000000000000000009", 206, (7, 9)),
    ("bytes= 7 - 9 ", 206, (7, 9)),
    ("BYTES=7-9", 206, (7, 9)),
    # Not a single valid range: the whole file.
    ("bytes=5-1", 200, None),
    ("bytes=18446744073709551616-5", 200, None),
    ("bytes=" + ",".join("%d-%d" % (i, i) for i in range(600)), 200, None),
    ("bytes=" + ",".join("0-%d" % SIZE for _ in range(500)), 200, None),
    ("bytes=0-0,-1", 200, None),
    ("bytes=--5", 200, None),
    ("bytes=-", 200, None),
    ("bytes=", 200, None),
    ("bytes=-5-", 200, None),
    ("bytes=1-2-3", 200, None),
    ("bytes=+1-2", 200, None),
    ("bytes=-+1", 200, None),
    ("bytes=0x10-", 200, None),
    ("bytes=1e3-", 200, None),
    ("bytes=1.5-3", 200, None),
    ("bytes =0-1", 200, None),
    ("bits=0-1", 200, None),
    ("=0-1", 200, None),
    ("bytes=\xff-1", 200, None),
]


with_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))
srv = Server(modules=["corvena"] if with_plugin else [],
             plugin_config=('corvena.extensions = ( ".mp4" )\n'
                            'corvena.range-requests = "disable"') if with_plugin else None,
             files={"data.bin": DATA, "empty.bin": b"", "data.mp4": DATA})
with open(os.path.join(srv.root, "big.bin"), "wb") as f:
    f.truncate(BIG - len(TAIL))
    f.seek(BIG - len(TAIL))
    f.write(TAIL)
srv.start()
try:
    # With its ranges off, the plug-in leaves them to the server.
    for target in ("/data.bin", "/data.mp4?start=1"):
        for value, expected, span in cases:
            label = "%s with %r" % (target, value[:50])
            status, headers, body = srv.get(target, {"Range": value})
            check_equal(status, expected, "status for " + label)
            if expected == 206:
                first, last = span
                check_equal(body, DATA[first:last + 1], "body for " + label)
                check_equal(headers.get("content-range"), "bytes %d-%d/%d" % (first, last, SIZE),
                            "Content-Range for " + label)
            elif expected == 416:
                check_equal(headers.get("content-range"), "bytes */%d" % SIZE, "416 Content-Range for " + label)
            else:
                check_equal(body, DATA, "whole body for " + label)
            check("x-mod-corvena" not in headers, "range request left to the server: " + label)
            status, _, body = srv.get("/data.bin")
            check_equal((status, body), (200, DATA), "plain request after " + label)

    # HEAD answers a range with the same head and no body.
    status, headers, body = srv.request("HEAD", "/data.bin", {"Range": "bytes=999999999999999999999-"})
    check_equal((status, body, headers.get("content-range")), (416, b"", "bytes */%d" % SIZE), "HEAD, huge range")
    status, headers, body = srv.request("HEAD", "/data.bin", {"Range": "bytes=-5"})
    check_equal((status, body, headers.get("content-length")), (206, b"", "5"), "HEAD, suffix range")

    # An empty file has no satisfiable range.
    for value in ("bytes=0-", "bytes=-5", "bytes=0-0", "bytes=99999999999999999999999-"):
        status, headers, body = srv.get("/empty.bin", {"Range": value})
        check_equal((status, headers.get("content-range")), (416, "bytes */0"), "empty file with " + value)
    status, _, body = srv.get("/empty.bin", {"Range": "bytes=5-1"})
    check_equal((status, body), (200, b""), "empty file with an inverted range")

    # Past 4 GiB: offsets keep all 64 bits.
    for value, first in [("bytes=%d-" % (BIG - len(TAIL)), BIG - len(TAIL)), ("bytes=-4", BIG - 4),
                         ("bytes=%d-%d" % (BIG - 3, BIG + 100), BIG - 3)]:
        status, headers, body = srv.get("/big.bin", {"Range": value})
        check_equal(status, 206, "big file with " + value)
        check_equal(body, TAIL[first - (BIG - len(TAIL)):], "tail of the big file with " + value)
        check_equal(headers.get("content-range"), "bytes %d-%d/%d" % (first, BIG - 1, BIG), "big Content-Range " + value)
    status, headers, body = srv.get("/big.bin", {"Range": "bytes=%d-" % BIG})
    check_equal((status, headers.get("content-range")), (416, "bytes */%d" % BIG), "big file, range at its end")
    status, headers, _ = srv.request("HEAD", "/big.bin")
    check_equal((status, headers.get("content-length")), (200, str(BIG)), "HEAD of the big file")

    # A Range with a NUL or a range list past the header limit is refused outright.
    answer = srv.raw(b"GET /data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\x00\r\nConnection: close\r\n\r\n")
    check_equal(status_of(answer), 400, "Range with a NUL")
    answer = srv.raw(b"GET /data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=" +
                     b",".join(b"%d-%d" % (i, i) for i in range(3000)) + b"\r\nConnection: close\r\n\r\n")
    check_equal(status_of(answer), 431, "a list of ranges past the header limit")
    status, _, body = srv.get("/data.bin")
    check_equal((status, body), (200, DATA), "plain request at the end")
finally:
    stop_and_inspect(srv)

finish()
