#!/usr/bin/env python3
"""Hostile request heads: oversized and numerous headers, broken request
lines and versions, bodies and lengths a GET cannot have, control bytes
in names and values, pipelined floods. Each gets its status at once, a
request that cannot be trusted closes its connection without anything
after it being read as a request, and a plain request works afterwards."""

import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary, status_of, stop_and_inspect  # noqa: E402

require_binary()

BODY = b"the file\n"
HEAD = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
# Appended to a request that could be smuggled in behind another one.
SMUGGLED = b"GET /a.txt?smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(srv, data, timeout=3):
    """Sends `data`, reads until the server closes or `timeout` passes:
    (bytes received, whether the server closed, seconds until then)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                chunks.append(chunk)
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            pass
        return b"".join(chunks), closed, time.monotonic() - started


# (request, expected status or statuses). Every one of these is refused and
# its connection closed right after the answer.
REFUSED_AND_CLOSED = [
    # Oversized heads: one huge header, a huge line, very many small headers.
    (HEAD + b"X-Big: " + b"a" * 9000 + b"\r\n\r\n", 431),
    (HEAD + b"X-Big: " + b"a" * 200000 + b"\r\n\r\n", 431),
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", (414, 431)),
    (HEAD + b"a: b\r\n" * 3000 + b"\r\n", 431),
    (HEAD + b"Cookie: " + b"c=1; " * 3000 + b"\r\n\r\n", 431),
    # Broken request lines.
    (b"GET  /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt  HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b" GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET\t/a.txt\tHTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1 \r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt\x00 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"G\x00T /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET /a\x7f.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"\r\n" * 5000, (400, 431)),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64, 400),  # a TLS hello
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", (400, 505)),
    # Bad versions.
    (b"GET /a.txt HTTP/1.10\r\nHost: x\r\n\r\n", (400, 505)),
    (b"GET /a.txt HTTP/01.1\r\nHost: x\r\n\r\n", (400, 505)),
    (b"GET /a.txt http/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt HTTP/0.9\r\nHost: x\r\n\r\n", (400, 505)),
    (b"GET /a.txt HTTP/1\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt HTTP/\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt HTTP/3.0\r\nHost: x\r\n\r\n", (400, 505)),
    # Lengths and bodies a GET cannot have; what follows is not a request.
    (HEAD + b"Content-Length: 99999999999999999999999\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 18446744073709551615\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 9223372036854775807\r\n\r\n" + SMUGGLED, (400, 413)),
    (HEAD + b"Content-Length: -1\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 0x10\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 1, 2\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 0\r\nContent-Length: 40\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Content-Length: 42\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Transfer-Encoding: chunked\r\n\r\n2a\r\n" + SMUGGLED + b"\r\n0\r\n\r\n", 400),
    (HEAD + b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Transfer-Encoding: identity\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Transfer-Encoding: gzip\r\n\r\n" + SMUGGLED, 400),
    (HEAD + b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    (b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    # NUL and other control bytes in header names and values.
    (HEAD + b"X-Nul: a\x00b\r\n\r\n", 400),
    (HEAD + b"X-N\x00l: ab\r\n\r\n", 400),
    (HEAD + b"\x00: ab\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\x00.example\r\n\r\n", 400),
    (HEAD + b"X-CR: a\rb\r\n\r\n", 400),
    (HEAD + b"X-\x80: a\r\n\r\n", 400),
    (HEAD + b"X Sp: a\r\n\r\n", 400),
    (HEAD + b": no name\r\n\r\n", 400),
    (HEAD + b" X-Leading-Space: a\r\n\r\n", 400),
    (HEAD + b"No colon here\r\n\r\n", 400),
    # Hosts that are no host name.
    (b"GET /a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\nHost: ../../etc\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400),
    # Targets that are no path.
    (b"GET http://evil/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
    (b"GET https://x?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
    (b"GET ftp://x/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
    (b"GET http:/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
]

# Odd but harmless: answered normally (asked to close, so nothing waits).
SERVED = [
    HEAD + b"a:b\r\n" * 1200 + b"Connection: close\r\n\r\n",  # many small headers within the limit
    HEAD + b"X-Empty:\r\n" * 500 + b"Connection: close\r\n\r\n",
    HEAD + b"X-High: \x80\xff\xfe\r\nConnection: close\r\n\r\n",
    HEAD + b"X-Fold: a\r\n b\r\nConnection: close\r\n\r\n",
    HEAD + b"Connection: " + b"keep-alive, " * 400 + b"close\r\n\r\n",
    b"GET /a.txt HTTP/1.1\r\nHost: " + b"h" * 5000 + b"\r\nConnection: close\r\n\r\n",
    HEAD + b"Content-Length: 0\r\nConnection: close\r\n\r\n",
    HEAD + b"Content-Length: 000\r\nConnection: close\r\n\r\n",
    b"GET /a.txt HTTP/1.0\r\n\r\n",
    # Validators that are no validators never make a 304 or a 206.
    HEAD + b"If-None-Match: " + b'"a",' * 1500 + b"\r\nConnection: close\r\n\r\n",
    HEAD + b"If-None-Match: " + b"W/" * 3000 + b"\r\nConnection: close\r\n\r\n",
    HEAD + b'If-None-Match: "\r\nConnection: close\r\n\r\n',
    HEAD + b"If-Modified-Since: %n%n%n%s\r\nConnection: close\r\n\r\n",
    HEAD + b"If-Modified-Since: Sun, 99 Nov 99999 99:99:99 GMT\r\nConnection: close\r\n\r\n",
    HEAD + b'If-Range: "\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n',
    # Absolute forms of a path inside the root.
    b"GET http://elsewhere.example/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET //a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
]

srv = Server(files={"a.txt": BODY}, config="server.max-read-idle = 2\n").start()
try:
    for request, expected in REFUSED_AND_CLOSED:
        answer, closed, elapsed = exchange(srv, request)
        got = status_of(answer)
        label = repr(request[:60])
        if isinstance(expected, tuple):
            check(got in expected, "status for %s: %r not in %r" % (label, got, expected))
        else:
            check_equal(got, expected, "status for " + label)
        check(closed and elapsed < 1.5, "connection closed after the answer to %s (%.2f s)" % (label, elapsed))
        check_equal(answer.count(b"HTTP/1.1 "), 1, "one answer only for " + label)
        check(b"the file\n" not in answer, "nothing served for " + label)
        status, _, body = srv.get("/a.txt")
        check_equal((status, body), (200, BODY), "plain request after " + label)

    for request in SERVED:
        answer, closed, elapsed = exchange(srv, request)
        label = repr(request[:60])
        check_equal(status_of(answer), 200, "status for " + label)
        check(answer.endswith(b"\r\n\r\n" + BODY), "body for " + label)
        check(closed and elapsed < 1.5, "closed as asked for " + label)

    # A pipelined flood on one connection, never read until the end: it
    # gets as many answers as a connection may carry, then the close.
    answer, closed, elapsed = exchange(srv, (HEAD + b"\r\n") * 400, timeout=5)
    answers = answer.count(b"HTTP/1.1 200 OK")
    check(closed, "the flooded connection is closed (%.2f s)" % elapsed)
    check(1 <= answers <= 16, "a bounded number of pipelined answers (%d)" % answers)
    print("pipelined flood: %d answers" % answers)

    status, _, body = srv.get("/a.txt")
    check_equal((status, body), (200, BODY), "plain request at the end")
finally:
    stop_and_inspect(srv)

finish()
