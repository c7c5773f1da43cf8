#!/usr/bin/env python3
"""Files that change while they are sent, as static files and as the
plug-in's FLV and MP4 answers (sent slowly, under a rate cap): truncated
ones end their connection promptly and cleanly, ones renamed over or
grown are sent as they were when the answer started, and the server
serves the next request, and the changed files, correctly."""

import os
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (FIXTURES, MODULE_DIR, Server, check, check_equal, finish, require_binary, stop_and_inspect)  # noqa: E402

require_binary()
with_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


flv = fixture("sample.flv")
mp4 = fixture("h264_baseline.mp4")
blob = os.urandom(48 * 1024)
srv = Server(modules=["corvena"] if with_plugin else [],
             plugin_config='corvena.extensions = ( ".mp4", ".flv" )' if with_plugin else None,
             config='server.max-read-idle = 2\n$HTTP["host"] == "slow" { connection.kbytes-per-second = 32 }\n',
             files={"a.txt": "still here\n"})


def truncate_to(size):
    return lambda path: os.truncate(path, size)


def rename_over(content):
    def act(path):
        with open(path + ".new", "wb") as f:
            f.write(content)
        os.rename(path + ".new", path)
    return act


def append(content):
    def act(path):
        with open(path, "ab") as f:
            f.write(content)
    return act


def overwrite_in_place(offset, length):
    def act(path):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(b"\0" * length)
    return act


# (file name, its content, request target, what happens to the file once
# the answer is under way, how the answer must end: "cut" short, "whole" as
# it was, or of the announced "length").
cases = [
    ("trunc.bin", blob, "/trunc.bin", truncate_to(10000), "cut"),
    ("zero.bin", blob, "/zero.bin", truncate_to(0), "cut"),
    ("renamed.bin", blob, "/renamed.bin", rename_over(b"new content\n"), "whole"),
    ("grown.bin", blob, "/grown.bin", append(b"g" * 100000), "whole"),
]
if with_plugin:
    cases += [
        ("trunc.flv", flv, "/trunc.flv?start=1000", truncate_to(5000), "cut"),
        ("zero.flv", flv, "/zero.flv?start=1000", truncate_to(0), "cut"),
        ("renamed.flv", flv, "/renamed.flv?start=1000", rename_over(os.urandom(3000)), "whole"),
        ("trunc.mp4", mp4, "/trunc.mp4?start=1", truncate_to(5000), "cut"),
        ("trunc_mid.mp4", mp4, "/trunc_mid.mp4?start=1", truncate_to(20000), "cut"),
        ("zero.mp4", mp4, "/zero.mp4?start=0", truncate_to(0), "cut"),
        ("renamed.mp4", mp4, "/renamed.mp4?start=1", rename_over(b"no movie now"), "whole"),
        ("grown.mp4", mp4, "/grown.mp4?start=1", append(b"g" * 100000), "whole"),
        ("scribbled.mp4", mp4, "/scribbled.mp4?start=1", overwrite_in_place(30000, 4000), "length"),
    ]
for name, content, _, _, _ in cases:
    srv.add_file(name, content)
    srv.add_file("reference-" + name, content)


def head_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return head, length, body


results = {}


def download(name, target, action):
    """Starts the download, changes the file after the first bytes, reads
    the rest: (head, announced length, body, closed, seconds after the
    change until the end)."""
    path = os.path.join(srv.root, name)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: slow\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 2048:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        action(path)
        changed = time.monotonic()
        closed = False
        s.settimeout(4)
        try:
            while True:
                head, length, body = head_and_body(data)
                if length is not None and len(body) >= length:
                    break  # complete; the connection stays open
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                data += chunk
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            pass
        head, length, body = head_and_body(data)
        results[name] = (head, length, body, closed, time.monotonic() - changed)


srv.start()
try:
    # What each answer holds when nothing changes.
    expected = {}
    for name, _, target, _, _ in cases:
        status, _, body = srv.get(target.replace("/" + name, "/reference-" + name))
        check_equal(status, 200, "reference answer for " + target)
        expected[name] = body

    threads = [threading.Thread(target=download, args=(name, target, action))
               for name, _, target, action, _ in cases]
    for t in threads:
        t.start()
    # Others are served meanwhile.
    for _ in range(3):
        status, _, body = srv.get("/a.txt")
        check_equal((status, body), (200, b"still here\n"), "plain request during the changing downloads")
        time.sleep(0.2)
    for t in threads:
        t.join(15)

    for name, _, target, _, ending in cases:
        if not check(name in results, "download of %s finished" % target):
            continue
        head, length, body, closed, after = results[name]
        check(head.startswith(b"HTTP/1.1 200"), "%s started as a 200 answer" % target)
        check_equal(length, len(expected[name]), "length announced for " + target)
        if ending == "cut":
            check(closed and len(body) < length,
                  "%s: connection closed short of the length (%d of %r bytes, closed %r)" %
                  (target, len(body), length, closed))
            check(after < 3.0, "%s: closed promptly after the change (%.2f s)" % (target, after))
            check(body == expected[name][:len(body)], "%s: what was sent is the start of the answer" % target)
        elif ending == "length":
            check_equal(len(body), length, "%s: the announced length sent" % target)
        else:
            check(body == expected[name], "%s: the answer as it was when it started (%d of %d bytes)" %
                  (target, len(body), len(expected[name])))

    # The changed files are served as they are now.
    for name, _, target, _, _ in cases:
        with open(os.path.join(srv.root, name), "rb") as f:
            now = f.read()
        status, headers, body = srv.get(target)
        if name.endswith(".bin"):
            check_equal((status, body), (200, now), "the changed %s served as it is now" % name)
        elif name.endswith(".flv"):
            check(status in (200, 415), "status of the changed %s: %r" % (target, status))
            if status == 200:
                check_equal(len(body), int(headers.get("content-length", -1)), "complete answer for the changed " + target)
                check(len(body) <= 13 + max(0, len(now) - 1000), "nothing beyond the changed file for " + target)
        else:
            check(status in (200, 415), "status of the changed %s: %r" % (target, status))
            if len(now) < len(mp4) and not name.startswith("scribbled"):
                check_equal(status, 415, "a cut-short movie is refused: " + target)
            if status == 200:
                check_equal(len(body), int(headers.get("content-length", -1)), "complete answer for the changed " + target)
    status, _, body = srv.get("/a.txt")
    check_equal((status, body), (200, b"still here\n"), "plain request at the end")
finally:
    stop_and_inspect(srv)

finish()
