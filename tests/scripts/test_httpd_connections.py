#!/usr/bin/env python3
"""Connections: keep-alive, pipelining, HTTP/1.0, malformed and oversized
requests, refused methods, idle timeouts and connection limits."""

import http.client
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (Server, check, check_equal, finish, read_response,  # noqa: E402
                           require_binary, status_of)

require_binary()

files = {"a.txt": "first file\n", "b.txt": "second file, a little longer\n"}


def connect(srv, timeout=5):
    return socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)


def closed_by_server(sock, within):
    """True when the server closes the connection within `within` seconds."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


with Server(files=files) as srv:
    # Two requests on one kept-alive connection.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
    conn.request("GET", "/a.txt")
    r1 = conn.getresponse()
    b1 = r1.read()
    first_socket = conn.sock
    conn.request("GET", "/b.txt")
    r2 = conn.getresponse()
    b2 = r2.read()
    check_equal((r1.status, b1), (200, b"first file\n"), "first kept-alive response")
    check_equal((r2.status, b2), (200, b"second file, a little longer\n"), "second kept-alive response")
    check(conn.sock is first_socket and first_socket is not None, "both on the same connection")
    conn.close()

    # Pipelining: three requests in one write, answered in order.
    with connect(srv) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"HEAD /b.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        f = s.makefile("rb")
        got = [read_response(f, "GET"), read_response(f, "HEAD"), read_response(f, "GET")]
        check_equal([g[0] for g in got], [200, 200, 200], "pipelined statuses")
        check_equal(got[0][2], b"first file\n", "first pipelined body")
        check_equal(got[1][2], b"", "pipelined HEAD has no body")
        check_equal(got[1][1].get("content-length"), str(len(files["b.txt"])), "HEAD length")
        check_equal(got[2][2], files["b.txt"].encode(), "third pipelined body")
        check_equal(got[2][1].get("connection"), "close", "Connection: close answered")
        check_equal(f.read(), b"", "closed after Connection: close")

    # HTTP/1.0: closed unless keep-alive is asked for.
    with connect(srv) as s:
        s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
        f = s.makefile("rb")
        status, headers, body = read_response(f)
        check_equal((status, body), (200, b"first file\n"), "HTTP/1.0 response")
        check(f.read() == b"", "HTTP/1.0 connection closed")
    with connect(srv) as s:
        s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        f = s.makefile("rb")
        status, headers, body = read_response(f)
        check_equal(headers.get("connection"), "keep-alive", "HTTP/1.0 keep-alive confirmed")
        s.sendall(b"GET /b.txt HTTP/1.0\r\n\r\n")
        status, headers, body = read_response(f)
        check_equal((status, body), (200, files["b.txt"].encode()), "second HTTP/1.0 request")

    # Malformed, oversized and refused requests.
    for request, expected in [
        (b"GARBAGE\r\n\r\n", 400),
        (b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400),
        (b"GET /a.txt\r\n\r\n", 400),
        (b"GET /a.txt HTTP/x.y\r\nHost: x\r\n\r\n", 400),
        (b"GET /a.txt HTTP/2.0\r\nHost: x\r\n\r\n", (400, 505)),
        (b"GET /a.txt HTTP/1.2\r\nHost: x\r\n\r\n", (400, 505)),
        (b"GET /a.txt HTTP/1.1\r\n\r\n", 400),  # no Host
        (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
        (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400),
        (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 10000 + b"\r\n\r\n", 431),
        (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
        (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400),
        (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405),
        (b"DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        (b"BREW /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 501),
    ]:
        answer = srv.raw(request)
        got = status_of(answer)
        if isinstance(expected, tuple):
            check(got in expected, "status for %r: %r not in %r" % (request[:40], got, expected))
        else:
            check_equal(got, expected, "status for %r" % request[:40])
    answer = srv.raw(b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    check(b"\r\nAllow: GET, HEAD\r\n" in answer, "405 names the allowed methods")

    # Many idle and half-finished connections do not hold up a new client.
    idle = [connect(srv) for _ in range(60)]
    for i, s in enumerate(idle[:20]):
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + str(i).encode())
    started = time.time()
    status, _, body = srv.get("/a.txt")
    elapsed = time.time() - started
    check_equal((status, body), (200, b"first file\n"), "new client among idle ones")
    check(elapsed < 2, "new client answered promptly (%.2f s)" % elapsed)
    for s in idle:
        s.close()

limits = ("server.max-keep-alive-requests = 2\n"
          "server.max-keep-alive-idle = 1\n"
          "server.max-read-idle = 2\n"
          "server.max-connections = 4\n")
with Server(files=dict(files, **{"big.bin": b"b" * (8 << 20)}), config=limits) as srv:
    # The second request on a connection is its last.
    with connect(srv) as s:
        f = s.makefile("rb")
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, _ = read_response(f)
        check("connection" not in headers, "first response keeps the connection")
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, _ = read_response(f)
        check_equal(headers.get("connection"), "close", "last allowed request closes")
        check(f.read() == b"", "closed after the last allowed request")

    # Idle connections are closed: silent ones after the read timeout,
    # kept-alive ones after the keep-alive timeout.
    with connect(srv) as silent:
        check(closed_by_server(silent, 4), "silent connection closed by the server")
    with connect(srv) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        read_response(s.makefile("rb"))
        started = time.time()
        check(closed_by_server(s, 4), "idle kept-alive connection closed")
        check(time.time() - started < 3, "keep-alive timeout is short")
    with connect(srv) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n")  # never finished
        check(closed_by_server(s, 4), "unfinished request closed by the server")

    # Beyond server.max-connections, connections still waiting for their
    # header make room; when every one is busy with an answer, new clients
    # are turned away with 503.
    held = [connect(srv) for _ in range(4)]
    time.sleep(0.2)
    answer = srv.raw(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    check_equal(status_of(answer), 200, "a new client in the place of one waiting for its header")
    for s in held:
        s.close()
    time.sleep(0.3)
    held = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")  # and read nothing
        held.append(s)
    time.sleep(0.3)
    answer = srv.raw(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    check_equal(status_of(answer), 503, "connection beyond the limit")
    for s in held:
        s.close()
    time.sleep(0.3)
    status, _, _ = srv.get("/a.txt")
    check_equal(status, 200, "served again once connections were released")

# A client that stops reading is dropped after server.max-write-idle.
huge = b"z" * (16 * 1024 * 1024)
with Server(files={"huge.bin": huge}, config="server.max-write-idle = 1") as srv:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    s.connect(("127.0.0.1", srv.port))
    s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(3)
    s.settimeout(5)
    total = 0
    ended = False
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                ended = True
                break
            total += len(chunk)
    except ConnectionResetError:
        ended = True
    except socket.timeout:
        pass
    s.close()
    check(ended and total < len(huge), "stalled reader dropped (%d of %d bytes)" % (total, len(huge)))
    status, _, _ = srv.request("HEAD", "/huge.bin")
    check_equal(status, 200, "server fine after dropping a stalled reader")

finish()
