#!/usr/bin/env python3
"""Slow clients cannot fill the server: a request header that drips in
is cut off at server.max-request-header-time however steadily it comes;
when every connection slot is taken, the connections still waiting for
their header make room for new clients (oldest first) instead of new
clients getting 503; and evasive.max-conns-per-ip caps what one address
may hold open, also connections that never finish a request."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (Server, check, check_equal, connect, finish,  # noqa: E402
                           require_binary, served_promptly, status_of, stop_and_inspect)

require_binary()


def drip_open(srv, count, address="127.0.0.1"):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n")
        socks.append(s)
    return socks


def drip(socks):
    """One more header line on every connection still open."""
    alive = []
    for s in socks:
        try:
            s.sendall(b"X-Drip: 1\r\n")
            alive.append(s)
        except OSError:
            s.close()
    return alive


def is_closed(s):
    s.setblocking(False)
    try:
        data = s.recv(4096)
        return data == b"" or status_of(data) is not None
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


# The header deadline: a drip that never stops is cut off after 2 s (the
# read deadline alone would allow 60 s).
srv = Server(config="server.max-request-header-time = 2\nserver.max-read-idle = 60",
             files={"small.txt": "small file\n"})
with srv:
    socks = drip_open(srv, 3)
    started = time.monotonic()
    closed_after = None
    while time.monotonic() - started < 6:
        time.sleep(0.25)
        socks = drip(socks)
        if all(is_closed(s) for s in socks):
            closed_after = time.monotonic() - started
            break
    check(closed_after is not None and 1.5 <= closed_after <= 4,
          "dripping headers cut off after the header time (%r s)" % closed_after)
    for s in socks:
        s.close()
    served_promptly(srv, "after the dripping headers")
    stop_and_inspect(srv)

# Every slot taken by dripping headers: a new client still gets its answer,
# the dripping connection that waited longest makes room.
srv = Server(config="server.max-connections = 40", files={"small.txt": "small file\n"})
with srv:
    socks = drip_open(srv, 40)
    time.sleep(0.2)
    socks = drip(socks)
    for i in range(5):
        served_promptly(srv, "with every slot taken by dripping headers (%d)" % i, limit=1.0)
    time.sleep(0.2)
    check(is_closed(socks[0]), "the oldest dripping connection made room")
    check(not is_closed(socks[-1]), "the newest dripping connection is still open")
    for s in socks:
        s.close()
    stop_and_inspect(srv)

# evasive.max-conns-per-ip: the sixth connection of one address is turned
# away at once, whatever the first five do; other addresses are served.
srv = Server(modules=["mod_evasive"], config="evasive.max-conns-per-ip = 5", files={"small.txt": "small file\n"})
with srv:
    socks = drip_open(srv, 5)
    time.sleep(0.1)
    s = connect(srv)
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(3)
    check_equal(status_of(s.recv(4096)), 403, "the sixth connection of one address")
    s.close()
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    other.bind(("127.0.0.2", 0))
    other.settimeout(3)
    other.connect(("127.0.0.1", srv.port))
    other.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    check_equal(status_of(other.recv(4096)), 200, "another address is served")
    other.close()
    for s in socks:
        s.close()
    time.sleep(0.2)
    served_promptly(srv, "once the address's connections are gone")
    time.sleep(0.2)
    with open(srv.error_log) as f:
        check("127.0.0.1 turned away. Too many connections." in f.read(), "the turned-away client is logged")
    stop_and_inspect(srv)

finish()
