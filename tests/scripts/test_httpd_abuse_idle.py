#!/usr/bin/env python3
"""Clients that hold connections without finishing a request: silent
sockets, half request lines, requests dripped in a few bytes at a time.
None of them keeps a new client waiting, and the read deadline closes
them all."""

import os
import selectors
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, connect, finish, require_binary, served_promptly, stop_and_inspect, wait_closed  # noqa: E402

require_binary()

SMALL = b"small file\n"
LIMITS = ("server.max-read-idle = 2\n"
          "server.max-write-idle = 2\n"
          "server.max-keep-alive-idle = 1\n")


# ---- idle crowds and slowloris ---------------------------------------------

srv = Server(files={"small.txt": SMALL}, config=LIMITS).start()
try:
    # 200 silent sockets and 100 that stop in the middle of the request line.
    silent = [connect(srv) for _ in range(200)]
    half = [connect(srv) for _ in range(100)]
    for s in half:
        s.sendall(b"GET /small.t")
    opened = time.monotonic()
    for i in range(3):
        served_promptly(srv, "among 300 idle connections (%d)" % i)
    # Nothing is closed long before the read limit, everything soon after.
    count, when, data = wait_closed(silent + half, 8)
    check_equal(count, 300, "idle connections closed by the server")
    done = [t - opened for t in when if t is not None]
    if done:
        check(min(done) > 1.0, "idle connections kept until the read limit (first closed after %.2f s)" % min(done))
        check(max(done) < 5.0, "idle connections closed soon after the read limit (last after %.2f s)" % max(done))
    check(all(d == b"" for d in data), "idle connections got no answer")
    for s in silent + half:
        s.close()
    served_promptly(srv, "after the idle connections were closed")

    # Slowloris: requests dripped in a few bytes a second, faster than any
    # per-read timer, slower than the whole-header deadline allows.
    request = b"GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 40 + b"\r\n\r\n"
    drips = [connect(srv) for _ in range(10)]
    # One more that drips its second request on a kept-alive connection.
    kept = connect(srv)
    kept.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    first_answer = b""
    while b"small file\n" not in first_answer:
        chunk = kept.recv(4096)
        if not chunk:
            break
        first_answer += chunk
    check(first_answer.startswith(b"HTTP/1.1 200"), "kept-alive connection answered first")
    drips.append(kept)
    started = time.monotonic()
    alive = list(drips)
    sent = 0
    closed_after = {}
    while alive and time.monotonic() - started < 8 and sent < len(request):
        for s in list(alive):
            try:
                s.send(request[sent:sent + 1])
            except OSError:
                closed_after[s] = time.monotonic() - started
                alive.remove(s)
        sent += 1
        if sent % 4 == 0:
            served_promptly(srv, "during a slowloris drip", limit=1.0)
        time.sleep(0.25)
    check(sent < len(request), "the drip never finished a request (%d of %d bytes)" % (sent, len(request)))
    count, when, data = wait_closed(alive, 4)
    check_equal(count, len(alive), "dripping connections closed by the server")
    check(all(b"200 OK" not in d for d in data), "no dripped request was answered")
    done = [t - started for t in when if t is not None] + list(closed_after.values())
    check(bool(done) and max(done) < 6.0,
          "slowloris cut off by the header deadline (last after %.2f s)" % max(done or [0]))
    for s in drips:
        s.close()
    served_promptly(srv, "after the slowloris")
finally:
    stop_and_inspect(srv)

finish()
