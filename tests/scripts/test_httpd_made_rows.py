#!/usr/bin/env python3
"""Large sample table rows of a cut (the chunk map and the chunk offsets of
a five-minute movie) are made from the file while the answer is sent: the
answer is byte for byte the command line's, every byte range of it is the
same slice, ffmpeg decodes it, and a file cut short under a client that
reads slowly ends that answer (the connection closes short of its length)
without harming the worker."""

import os
import random
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (FIXTURES, MODULE_DIR, SKIP, Server, check, check_equal, finish,  # noqa: E402
                           require_binary, slow_client, stop_and_inspect)
from cut_tools import cut, decode_errors, have, movie_with_samples  # noqa: E402

require_binary()
if not os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")) or not have("ffmpeg"):
    print("note: no plug-in, command line or ffmpeg: rows made from the file not checked")
    sys.exit(SKIP)

tmp = tempfile.mkdtemp(prefix="corvena-made-rows-")
movie = os.path.join(tmp, "movie.mp4")
# Five minutes, a key frame a second: about 14,000 chunks, tables of tens
# of kilobytes, above the size from which rows are made from the file.
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=300",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=300",
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "20k",
                "-c:a", "aac", "-b:a", "16k", "-movflags", "+faststart", movie], check=True)
with open(movie, "rb") as f:
    data = f.read()

QUERY = "start=60&end=240"
expected_path = os.path.join(tmp, "expected.mp4")
check_equal(cut(movie, QUERY, expected_path), 0, "the command line cuts the movie")
with open(expected_path, "rb") as f:
    expected = f.read()

srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )',
             files={"small.txt": "small file\n"})
srv.add_file("movie.mp4", data)
# A header of about 5 MB of chunk offsets, more than the socket buffers
# take: most of it is made after the file is cut short.
srv.add_file("long.mp4", movie_with_samples(os.path.join(FIXTURES, "audio_only.m4a"), 1200000)[0])
with srv:
    status, headers, body = srv.get("/movie.mp4?" + QUERY)
    check_equal(status, 200, "the cut is answered")
    check(body == expected, "the answer is the command line's, byte for byte (%d and %d bytes)"
          % (len(body), len(expected)))
    served = os.path.join(tmp, "served.mp4")
    with open(served, "wb") as f:
        f.write(body)
    check_equal(decode_errors(served), "", "ffmpeg decodes the answer")

    # Ranges anywhere in the header, where the made rows lie, and across
    # its end into the media.
    rng = random.Random(7)
    header_end = expected.find(b"mdat") + 4
    spans = [(0, 0), (header_end - 5000, header_end + 5000)]
    for _ in range(12):
        first = rng.randrange(0, header_end)
        spans.append((first, min(first + rng.randrange(1, 70000), len(expected) - 1)))
    for first, last in spans:
        status, _, part = srv.get("/movie.mp4?" + QUERY, {"Range": "bytes=%d-%d" % (first, last)})
        check_equal((status, part == expected[first:last + 1]), (206, True), "bytes %d-%d" % (first, last))

    # A client that reads slowly; meanwhile the file is cut short in place.
    s = slow_client(srv, "/long.mp4?start=3")
    s.settimeout(5)
    received = s.recv(4096)
    time.sleep(0.3)
    with open(os.path.join(srv.root, "long.mp4"), "r+b") as f:
        f.truncate(4096)
    length = int(received.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    got = len(received) - (received.find(b"\r\n\r\n") + 4)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    except socket.timeout:
        pass
    s.close()
    check(got < length, "the answer ends short of its length once the file no longer holds it (%d of %d)"
          % (got, length))
    with open(srv.error_log) as f:
        check("could not be made from the file" in f.read(), "the error log says why the answer ended")
    status, _, small = srv.get("/small.txt")
    check_equal((status, small), (200, b"small file\n"), "the worker goes on serving")
    stop_and_inspect(srv)

finish()
