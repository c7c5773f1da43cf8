#!/usr/bin/env python3
"""Clients that ask for cuts and read nothing cannot make a worker hold
more built answers than corvena.max-pending-bytes: past it new cut
requests get 503 with Retry-After (logged with the file and the reason),
and once those clients go the worker answers again."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cut_tools import movie_with_samples  # noqa: E402
from httpd_harness import (FIXTURES, MODULE_DIR, Server, check, check_equal, finish,  # noqa: E402
                           require_binary, slow_client, status_of, stop_and_inspect)

require_binary()
if not os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")):
    print("note: no plug-in: the budget of built answers not checked")
    finish()


# Chunk offsets of about 5 MB: more than the kernel takes into the send
# buffer of a client with a small receive window.
movie, header = movie_with_samples(os.path.join(FIXTURES, "audio_only.m4a"), 1200000, last_first=True)
budget = header * 5 // 2  # room for two answers

srv = Server(modules=["corvena"],
             plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.max-pending-bytes = %d' % budget,
             files={"small.txt": "small file\n"})
srv.add_file("long.mp4", movie)
with srv:
    socks = []
    for _ in range(6):
        socks.append(slow_client(srv, "/long.mp4?start=3"))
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
