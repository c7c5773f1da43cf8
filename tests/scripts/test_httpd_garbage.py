#!/usr/bin/env python3
"""Hostile input: requests stitched together from fragments of request
syntax (fixed seed, bounded count) never bring the server down, and it
answers a plain request afterwards."""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import MODULE_DIR, Server, check, finish, require_binary  # noqa: E402

require_binary()

PIECES = [b"GET", b"HEAD", b"POST", b" ", b"/", b"%", b"%2", b"%2f", b"%00", b"..", b"?", b"#",
          b"HTTP/1.1", b"HTTP/1.0", b"HTTP/9.9", b"\r\n", b"\n", b"\r", b"Host: x", b"Host:",
          b"Range: bytes=", b"0-", b"-5", b",", b"If-None-Match: ", b'"a"', b"W/", b"*",
          b"If-Modified-Since: ", b"Sun, 06 Nov 1994 08:49:37 GMT", b"Content-Length: ",
          b"99999999999999999999", b"-1", b"Transfer-Encoding: chunked", b"Connection: close",
          b"\x00", b"\xff", b":", b"a.txt", b"sample.flv", b"h264_baseline.mp4", b"?start=", b"1000",
          b"-3", b"1e40", b"video=", b"400", b"&", b"=", b"\t", b"dir/", b"x" * 300]

rng = random.Random(20240101)
with_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))
srv = Server(modules=["corvena"] if with_plugin else [],
             plugin_config='corvena.extensions = ( ".flv", ".mp4" )' if with_plugin else None,
             files={"a.txt": "abc", "dir/index.html": "index"})
srv.copy_fixture("sample.flv")
srv.copy_fixture("h264_baseline.mp4")
with srv:
    for _ in range(800):
        data = b"".join(rng.choice(PIECES) for _ in range(rng.randint(1, 30)))
        if rng.random() < 0.5:
            data = b"GET /" + data + b" HTTP/1.1\r\nHost: x\r\n" + data + b"\r\n\r\n"
        try:
            srv.raw(data, timeout=0.3)
        except OSError:
            pass
        if srv.process.poll() is not None:
            break
    check(srv.process.poll() is None, "server survived the garbage")
    status, _, body = srv.get("/a.txt")
    check(status == 200 and body == b"abc", "plain request answered afterwards")

finish()
