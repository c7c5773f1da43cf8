#!/usr/bin/env python3
"""A crowd of idle connections larger than the descriptors the server was
started with: a new client still gets an answer at once (served, or
refused with 503 when the descriptors cannot be had), and is served
normally once the crowd is gone."""

import os
import resource
import socket
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpd_harness  # noqa: E402
from httpd_harness import Server, check, check_equal, finish, require_binary, status_of, stop_and_inspect  # noqa: E402

require_binary()

LIMIT = 128
CROWD = 300
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard != resource.RLIM_INFINITY and hard < CROWD + 64:
    print("skipped: this process may open only %d descriptors" % hard)
    sys.exit(httpd_harness.SKIP)
if soft < CROWD + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (CROWD + 64, hard))
    soft = CROWD + 64


def ask(srv):
    """One request on a new connection: (status, seconds)."""
    started = time.monotonic()
    answer = srv.raw(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=5)
    return status_of(answer), time.monotonic() - started


def crowd_then_client(srv, label, allowed):
    crowd = [socket.create_connection(("127.0.0.1", srv.port), timeout=5) for _ in range(CROWD)]
    time.sleep(0.3)
    status, elapsed = ask(srv)
    check(status in allowed, "%s: status %r for a new client among %d idle ones" % (label, status, CROWD))
    check(elapsed < 1.0, "%s: the new client was answered at once (%.2f s)" % (label, elapsed))
    for s in crowd:
        s.close()
    time.sleep(0.3)
    check_equal(ask(srv)[0], 200, label + ": served once the crowd is gone")


config = "server.max-read-idle = 10\n"

# A low soft limit under a high hard one: the server raises its own.
srv = Server(files={"a.txt": "abc"}, config=config)
resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))
try:
    srv.start()
finally:
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
try:
    crowd_then_client(srv, "low soft limit", (200,))
finally:
    stop_and_inspect(srv)

# Both limits low: the connection limit is fitted to them, and clients
# beyond it are refused at once.
srv = Server(files={"a.txt": "abc"}, config=config)
wrapper = os.path.join(srv.tmp, "limited-httpd")
with open(wrapper, "w") as f:
    f.write('#!/bin/sh\nulimit -S -n %d && ulimit -H -n %d && exec "%s" "$@"\n' % (LIMIT, LIMIT, httpd_harness.BINARY))
os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
binary = httpd_harness.BINARY
httpd_harness.BINARY = wrapper
try:
    srv.start()
finally:
    httpd_harness.BINARY = binary
try:
    crowd_then_client(srv, "low hard limit", (200, 503))
finally:
    text = stop_and_inspect(srv)
check("server.max-connections lowered" in text, "the lowered connection limit is logged")
check("Too many open files" not in text, "no descriptor ran out:\n" + text[-2000:])

finish()
