#!/usr/bin/env python3
"""Clients that ask for cuts and read nothing cannot make a worker hold
more built answers than corvena.max-pending-bytes: past it new cut
requests get 503 with Retry-After (logged with the file and the reason),
and once those clients go the worker answers again."""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (FIXTURES, MODULE_DIR, Server, check, check_equal, finish,  # noqa: E402
                           require_binary, status_of, stop_and_inspect)

require_binary()
if not os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")):
    print("note: no plug-in: the budget of built answers not checked")
    finish()


CONTAINERS = (b"moov", b"trak", b"mdia", b"minf", b"stbl")


def boxes(data):
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8:
            break
        yield kind, data[at + 8:at + size]
        at += size


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def full(kind, payload):
    return box(kind, b"\0\0\0\0" + payload)


def with_tables(kind, payload, tables):
    if kind not in CONTAINERS:
        return box(kind, payload)
    children = b""
    for child, inner in boxes(payload):
        if kind == b"stbl" and child in tables:
            continue
        children += with_tables(child, inner, tables)
    if kind == b"stbl":
        children += b"".join(tables.values())
    return box(kind, children)


def movie_with_samples(source, count):
    """The audio movie of `source` with `count` one-byte samples, each in
    a chunk of its own and the chunks stored last first: a chunk offset
    table of 4 bytes per sample, which a cut builds anew in memory (chunk
    offsets in file order could go out rewritten from the file as they are
    sent)."""
    with open(source, "rb") as f:
        data = f.read()
    top = dict(boxes(data))
    ftyp = box(b"ftyp", top[b"ftyp"])

    def tables(offset):
        return {b"stts": full(b"stts", struct.pack(">III", 1, count, 1024)),
                b"stsc": full(b"stsc", struct.pack(">IIII", 1, 1, 1, 1)),
                b"stsz": full(b"stsz", struct.pack(">II", 1, count)),
                b"stco": full(b"stco", struct.pack(">I", count) +
                              struct.pack(">%dI" % count, *reversed(range(offset, offset + count))))}
    moov = with_tables(b"moov", top[b"moov"], tables(0))
    offset = len(ftyp) + len(moov) + 8
    moov = with_tables(b"moov", top[b"moov"], tables(offset))
    return ftyp + moov + box(b"mdat", b"\x55" * count), 4 * count


# Chunk offsets of about 5 MB: more than the kernel takes into the send
# buffer of a client with a small receive window.
movie, header = movie_with_samples(os.path.join(FIXTURES, "audio_only.m4a"), 1200000)
budget = header * 5 // 2  # room for two answers

srv = Server(modules=["corvena"],
             plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.max-pending-bytes = %d' % budget,
             files={"small.txt": "small file\n"})
srv.add_file("long.mp4", movie)
with srv:
    socks = []
    for _ in range(6):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /long.mp4?start=3 HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
        time.sleep(0.05)
    answers = []
    for s in socks:
        s.settimeout(2)
        answers.append(s.recv(2048))
    statuses = [status_of(a) for a in answers]
    print("statuses of six clients that read nothing: %r (budget %d, header %d)" % (statuses, budget, header))
    check_equal(statuses.count(200), 2, "answers held within the budget")
    check_equal(statuses.count(503), 4, "the others are asked to come back")
    check(all(b"\r\nRetry-After: 1\r\n" in a for a, st in zip(answers, statuses) if st == 503),
          "503 carries Retry-After")
    status, _, body = srv.get("/small.txt")
    check_equal((status, body), (200, b"small file\n"), "other requests are served meanwhile")
    for s in socks:
        s.close()
    time.sleep(0.5)
    status, _, body = srv.get("/long.mp4?start=3")
    check_equal(status, 200, "a cut is answered again once those clients are gone")
    time.sleep(0.2)
    with open(srv.error_log) as f:
        log = f.read()
    check("long.mp4" in log and "corvena.max-pending-bytes" in log, "the refusals are logged with the file and why")
    stop_and_inspect(srv)

finish()
