#!/usr/bin/env python3
"""Send-rate limits: connection.kbytes-per-second caps a response, and the
plug-in's buffer-seconds keeps a player only a few seconds ahead."""

import os
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import MODULE_DIR, SOURCE, Server, check, finish, read_response, require_binary  # noqa: E402

require_binary()


def received_over(srv, target, seconds):
    """Bytes of body received for `target` during `seconds` after the first byte."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return 0, 0.0, data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        received = len(body)
        started = time.monotonic()
        s.settimeout(0.5)
        while time.monotonic() - started < seconds:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            received += len(chunk)
        return received, time.monotonic() - started, head


def body_bytes_over(socks, request, seconds):
    """Sends `request` on every socket at once; the body bytes each one
    receives within `seconds` of the first response's header."""
    counts = [0] * len(socks)
    pending = [b""] * len(socks)
    in_body = [False] * len(socks)
    for s in socks:
        s.sendall(request)
        s.setblocking(False)
    started = None
    with selectors.DefaultSelector() as selector:
        for i, s in enumerate(socks):
            selector.register(s, selectors.EVENT_READ, i)
        deadline = time.monotonic() + seconds + 5
        while time.monotonic() < deadline and (started is None or time.monotonic() - started < seconds):
            for key, _ in selector.select(timeout=0.1):
                i = key.data
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                if in_body[i]:
                    counts[i] += len(chunk)
                    continue
                pending[i] += chunk
                if b"\r\n\r\n" in pending[i]:
                    in_body[i] = True
                    counts[i] += len(pending[i].partition(b"\r\n\r\n")[2])
                    if started is None:
                        started = time.monotonic()
    return counts


# A fixed cap of 64 KiB/s on a 400 KB file, measured over about 3 seconds.
blob = os.urandom(400 * 1024)
with Server(files={"big.bin": blob}, config="connection.kbytes-per-second = 64") as srv:
    received, elapsed, head = received_over(srv, "/big.bin", 3.0)
    rate = received / elapsed / 1024
    print("capped static response: %d bytes in %.2f s = %.1f KiB/s" % (received, elapsed, rate))
    check(40 <= rate <= 100, "rate %.1f KiB/s within 40..100" % rate)
    check(received < len(blob), "the file was not sent at full speed")

# server.kbytes-per-second caps all connections together.
with Server(files={"big.bin": blob}, config="server.kbytes-per-second = 64") as srv:
    socks = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.setblocking(False)
        socks.append(s)
    counts = [0, 0]
    started = time.monotonic()
    with selectors.DefaultSelector() as selector:
        for i, s in enumerate(socks):
            selector.register(s, selectors.EVENT_READ, i)
        while time.monotonic() - started < 3.0:
            for key, _ in selector.select(timeout=0.2):
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                counts[key.data] += len(chunk)
    elapsed = time.monotonic() - started
    for s in socks:
        s.close()
    rate = sum(counts) / elapsed / 1024
    print("shared cap: %r bytes in %.2f s = %.1f KiB/s together" % (counts, elapsed, rate))
    check(40 <= rate <= 100, "combined rate %.1f KiB/s within 40..100" % rate)
    check(min(counts) > 16 * 1024, "both connections make progress")

# A file that shrinks while it is sent: the connection ends early and
# cleanly, and the server goes on serving.
with Server(files={"big.bin": blob, "small.txt": "still here\n"},
            config="connection.kbytes-per-second = 64") as srv:
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        data = s.recv(65536)
        os.truncate(os.path.join(srv.root, "big.bin"), 100 * 1024)
        s.settimeout(10)
        started = time.monotonic()
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        check(b"Content-Length: %d" % len(blob) in head, "the full length was announced")
        check(len(body) < len(blob), "the connection ended before the announced length")
        check(time.monotonic() - started < 8, "the connection ended promptly")
    status, _, body = srv.get("/small.txt")
    check(status == 200 and body == b"still here\n", "server still serves after a shrunk file")
    time.sleep(0.2)
    with open(srv.access_log) as f:
        log = f.read()
    check('"GET /big.bin HTTP/1.1" 200 ' in log, "the cut-short response is in the access log")

# Without a cap the same file arrives at once.
with Server(files={"big.bin": blob}) as srv:
    received, elapsed, _ = received_over(srv, "/big.bin", 2.0)
    check(received == len(blob) and elapsed < 1.5, "uncapped response arrives at once (%.2f s)" % elapsed)

# The plug-in: with buffer-seconds 2 a 30-second clip goes out at about
# playback speed, a few seconds ahead, instead of all at once.
sample = os.path.join(SOURCE, "examples", "media", "sample.mp4")
if os.path.exists(sample) and os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")):
    srv = Server(modules=["corvena"],
                 plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.buffer-seconds = 2')
    srv.copy_fixture(sample, "sample.mp4")
    size = os.path.getsize(sample)
    with srv:
        received, elapsed, head = received_over(srv, "/sample.mp4?start=0", 3.0)
        print("plug-in paced response: %d of %d bytes in %.2f s" % (received, size, elapsed))
        check(b"X-Mod-Corvena" in head, "the plug-in answered")
        # 3 s into a 30 s clip, with 2 s of buffer: about 5-6 s of playback,
        # a fifth of the file; allow a wide margin either way.
        check(size * 0.05 < received < size * 0.5,
              "paced to playback: %d bytes of %d after %.1f s" % (received, size, elapsed))

    # The playback clock starts with each answer: a connection kept alive
    # for a while with small requests gets the same head start as a fresh
    # one, not the seconds it spent on the others as well.
    srv = Server(modules=["corvena"],
                 plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.buffer-seconds = 2',
                 files={"small.txt": "small file\n"})
    srv.copy_fixture(sample, "sample.mp4")
    with srv:
        kept = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        kept_file = kept.makefile("rb")
        for _ in range(5):
            kept.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, body = read_response(kept_file)
            check(status == 200 and body == b"small file\n", "small request on the kept connection")
            time.sleep(1.0)
        fresh = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        request = b"GET /sample.mp4?start=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        counts = body_bytes_over([kept, fresh], request, 3.0)
        kept_file.close()
        kept.close()
        fresh.close()
        print("paced answers: kept alive 5 s %d bytes, fresh %d bytes" % (counts[0], counts[1]))
        check(counts[1] > 0, "the fresh connection got its answer")
        check(counts[0] < counts[1] * 1.25 + 16384,
              "kept-alive answer paced like a fresh one: %d vs %d bytes" % (counts[0], counts[1]))
else:
    print("note: no %s or no plug-in: plug-in pacing not checked" % sample)

finish()
