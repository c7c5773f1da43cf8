#!/usr/bin/env python3
"""Media files and query strings from people we do not control: random
bytes under a media name, movies cut short anywhere, boxes and tables
that claim gigabytes, queries with absurd numbers. The plug-in refuses
what it cannot read at once with 415, whatever it answers is complete,
and the server goes on serving."""

import os
import random
import shutil
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (FIXTURES, Server, check, check_equal, finish, require_binary, status_of, stop_and_inspect)  # noqa: E402

require_binary(plugin=True)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def with_field(data, box, offset, value):
    """`data` with the 32-bit field `offset` bytes after the first `box`
    type code replaced by `value`."""
    at = data.index(box) + offset
    return data[:at] + struct.pack(">I", value) + data[at + 4:]


def all_chunks_at(data, offset):
    """`data` with every entry of the first stco set to `offset`."""
    at = data.index(b"stco")
    count = struct.unpack(">I", data[at + 8:at + 12])[0]
    return data[:at + 12] + struct.pack(">I", offset) * count + data[at + 12 + 4 * count:]


mp4 = fixture("h264_baseline.mp4")      # ftyp(32) moov(3900) free mdat
moov_last = fixture("moov_last.mp4")    # ftyp free mdat(at 40) moov
flv = fixture("sample.flv")
rng = random.Random(20261222)

bad = {
    "random.mp4": bytes(rng.getrandbits(8) for _ in range(50000)),
    "empty.mp4": b"",
    "ftyp_only.mp4": mp4[:32],
    "moov_header_only.mp4": mp4[:40],
    # Top-level boxes claiming more than the file holds.
    "moov_4g.mp4": mp4[:32] + struct.pack(">I4s", 0xFFFFFFF0, b"moov") + mp4[40:],
    "moov_1t.mp4": mp4[:32] + struct.pack(">I4sQ", 1, b"moov", 1 << 40) + mp4[40:],
    "moov_64bit_small.mp4": mp4[:32] + struct.pack(">I4sQ", 1, b"moov", 9) + mp4[40:],
    "moov_size_4.mp4": mp4[:32] + struct.pack(">I4s", 4, b"moov") + mp4[40:],
    "mdat_1t.mp4": moov_last[:40] + struct.pack(">I4sQ", 1, b"mdat", 1 << 40) + moov_last[48:],
    # Sample tables whose counts claim gigabytes of entries.
    "stsz_count.mp4": with_field(mp4, b"stsz", 12, 0x3FFFFFFF),
    "stco_count.mp4": with_field(mp4, b"stco", 8, 0x3FFFFFFF),
    "stts_count.mp4": with_field(mp4, b"stts", 8, 0x3FFFFFFF),
    "stsc_count.mp4": with_field(mp4, b"stsc", 8, 0x3FFFFFFF),
    "stss_count.mp4": with_field(mp4, b"stss", 8, 0x3FFFFFFF),
    # Every chunk of the first track far past the end of the file.
    "stco_past_end.mp4": all_chunks_at(mp4, 0xFFFFFF00),
}
# Damaged, but maybe still answerable: whatever the answer, it is prompt
# and complete.
odd = {
    "stco_first_past_end.mp4": with_field(mp4, b"stco", 12, 0xFFFFFF00),
    "mdhd_scale_0.mp4": with_field(mp4, b"mdhd", 16, 0),
    "mvhd_scale_0.mp4": with_field(mp4, b"mvhd", 16, 0),
    "stsz_zero_sizes.mp4": with_field(mp4, b"stsz", 8, 0),
    "moov_last_mdat_short.mp4": moov_last[:40] + struct.pack(">I4s", 16, b"mdat") + moov_last[48:],
}
# Real movies cut short: in the header, in the moov, in the media.
for cut in (8, 40, 1000, 3931, 3940, 4000, 20000, len(mp4) - 1):
    bad["cut_%d.mp4" % cut] = mp4[:cut]
for cut in (1000, 37969, 38000, len(moov_last) - 1):
    bad["moov_last_cut_%d.mp4" % cut] = moov_last[:cut]

srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4", ".flv" )',
             config="server.max-read-idle = 2\n", files={"a.txt": "still here\n"})
for name, content in list(bad.items()) + list(odd.items()):
    srv.add_file(name, content)
srv.add_file("good.mp4", mp4)
srv.add_file("good.flv", flv)
srv.add_file("random.flv", bytes(rng.getrandbits(8) for _ in range(5000)))
srv.add_file("empty.flv", b"")


def fetch(target):
    started = time.monotonic()
    answer = srv.raw(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode(), timeout=5)
    elapsed = time.monotonic() - started
    head, _, body = answer.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return status_of(answer), length, body, elapsed


def plain_request_works(after):
    status, _, body = srv.get("/a.txt")
    check_equal((status, body), (200, b"still here\n"), "plain request after " + after)


srv.start()
try:
    # Every bad movie: 415 at once, with or without a time range.
    for name in sorted(bad):
        for query in ("?start=1", "?start=0&end=2", ""):
            status, _, _, elapsed = fetch("/" + name + query)
            check_equal(status, 415, "status of /%s%s" % (name, query))
            check(elapsed < 1.0, "/%s%s refused at once (%.2f s)" % (name, query, elapsed))
        plain_request_works(name)

    # Absurd queries: whatever the answer, it comes at once, it is one of
    # the plug-in's statuses, and a 200 carries the body it announces.
    queries = ["", "start=1e40", "start=-1e40", "start=nan", "start=inf", "start=-inf&end=inf",
               "start=3&end=1", "start=-1", "end=0", "end=-5", "start=99999", "start=4.0001",
               "start=" + "9" * 400, "start=0x10", "start=1%00", "start=%ff%fe", "start=&end=",
               "start", "=1", "&&&", "start=1&" * 500, "video=-1", "video=99999999999999999999",
               "audio=1e30", "vbegin=1e40&vend=-1e40", "vbegin=2&vend=1", "format=%00", "input=flv",
               "bitrate=-1", "client=" + "c" * 2000, "adaptive=true&start=1"]
    for name in ["good.mp4", "good.flv", "random.flv", "empty.flv"] + sorted(odd):
        for query in queries:
            target = "/%s?%s" % (name, query)
            status, length, body, elapsed = fetch(target)
            check(status in (200, 403, 404, 415), "status of %s: %r" % (target[:80], status))
            check(elapsed < 1.0, "%s answered at once (%.2f s)" % (target[:80], elapsed))
            if status == 200:
                check(length == len(body), "%s: body of %d bytes for a length of %r" %
                      (target[:80], len(body), length))
        plain_request_works("queries on " + name)

    # FLV offsets past the end or of random files never stream anything else.
    for target in ["/good.flv?start=%d" % len(flv), "/good.flv?start=%d" % (len(flv) + 1),
                   "/good.flv?start=18446744073709551617", "/empty.flv?start=1"]:
        status, length, body, _ = fetch(target)
        check(status in (403, 415) or (status == 200 and length == len(body) and len(body) <= 13 + len(flv)),
              "%s: %r with %d bytes" % (target, status, len(body)))

    # The good files are still served whole after all this.
    status, _, body, _ = fetch("/good.flv?start=1000")
    check_equal((status, body[:3], body[13:]), (200, b"FLV", flv[1000:]), "FLV from byte 1000")
    status, length, body, _ = fetch("/good.mp4?start=1")
    check(status == 200 and length == len(body) and body[4:8] == b"ftyp", "a cut of the good movie")
    plain_request_works("everything")
finally:
    stop_and_inspect(srv)

finish()
