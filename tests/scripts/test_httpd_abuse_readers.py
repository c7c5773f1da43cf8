#!/usr/bin/env python3
"""Readers that take an answer a few bytes at a time or not at all: they
keep no other client waiting, and the write deadline drops them together
with what was still queued for them."""

import os
import selectors
import shutil
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import MODULE_DIR, SOURCE, Server, check, check_equal, connect, finish, require_binary, served_promptly, stop_and_inspect, wait_closed  # noqa: E402

require_binary()

SMALL = b"small file\n"
HUGE = b"h" * (16 * 1024 * 1024)
WRITE_IDLE = 1
LIMITS = "server.max-read-idle = 2\nserver.max-write-idle = %d\n" % WRITE_IDLE


# ---- slow readers ------------------------------------------------------------

srv = Server(files={"small.txt": SMALL, "huge.bin": HUGE}, config=LIMITS).start()
try:
    def stalled_reader():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    # Ten that never read and two that take 16 bytes every 0.25 s.
    never = [stalled_reader() for _ in range(10)]
    trickles = [stalled_reader() for _ in range(2)]
    started = time.monotonic()
    trickled = 0
    for s in trickles:
        s.settimeout(0.05)
    while time.monotonic() - started < WRITE_IDLE + 2:
        for s in trickles:
            try:
                trickled += len(s.recv(16))
            except (socket.timeout, ConnectionResetError):
                pass
        served_promptly(srv, "while slow readers hold %d answers" % (len(never) + len(trickles)))
        time.sleep(0.25)
    check(trickled > 0, "the trickling readers got the start of the answer")

    # Past the write limit every one of them is gone: reading at full speed
    # now brings at most what had already reached the client, not the
    # megabytes the server had queued, and the connection ends.
    count, _, data = wait_closed(never + trickles, 3)
    check_equal(count, len(never) + len(trickles), "slow readers dropped by the server")
    most = max(len(d) for d in data)
    check(most < 1024 * 1024, "nothing more was sent after the write limit (up to %d bytes)" % most)
    for s in never + trickles:
        s.close()
    served_promptly(srv, "after the slow readers")
    status, headers, _ = srv.request("HEAD", "/huge.bin")
    check_equal((status, headers.get("content-length")), (200, str(len(HUGE))), "HEAD after the slow readers")
    status, _, body = srv.get("/huge.bin")
    check(status == 200 and body == HUGE, "a reader that keeps up gets the whole file")
finally:
    stop_and_inspect(srv)

# ---- readers that go away --------------------------------------------------

# Clients that reset the connection in the middle of an answer (static,
# and the plug-in's FLV and MP4 answers) leave no descriptor behind, and
# ones that close their sending side still get the whole answer.
media = os.path.join(SOURCE, "examples", "media")
with_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")) and os.path.isdir(media)
srv = Server(modules=["corvena"] if with_plugin else [],
             plugin_config='corvena.extensions = ( ".mp4", ".flv" )' if with_plugin else None,
             files={"small.txt": SMALL, "huge.bin": HUGE}, config=LIMITS)
targets = ["/huge.bin"]
if with_plugin:
    srv.copy_fixture(os.path.join(media, "sample.mp4"), "clip.mp4")
    srv.copy_fixture(os.path.join(media, "sample.flv"), "clip.flv")
    targets += ["/clip.mp4?start=3", "/clip.mp4", "/clip.flv?start=5000"]
srv.start()
try:
    fd_dir = "/proc/%d/fd" % srv.process.pid
    served_promptly(srv, "before the vanishing readers")
    time.sleep(0.3)  # the server has seen that plain request's connection close
    baseline = len(os.listdir(fd_dir)) if os.path.isdir(fd_dir) else None
    for target in targets:
        request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode()
        for i in range(30):
            s = connect(srv)
            s.sendall(request)
            if i % 2:
                s.recv(1000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()  # a reset, with the answer under way
        with connect(srv) as s:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 200") and b"Content-Length: %d" % len(body) in head.split(b"\r\n"),
              "%s: the whole answer for a client that closed its sending side" % target)
        served_promptly(srv, "after readers of %s vanished" % target)
    if baseline is not None:
        # The static files kept open between requests are closed within 3 s.
        deadline = time.monotonic() + 4
        while len(os.listdir(fd_dir)) > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        now = len(os.listdir(fd_dir))
        check(now <= baseline, "descriptors after the vanished readers: %d, before them %d" % (now, baseline))
finally:
    stop_and_inspect(srv)

finish()
