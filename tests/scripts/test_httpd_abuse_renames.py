#!/usr/bin/env python3
"""A movie renamed over by another one while it is asked for, again and
again: every answer is one file's, whole (the header and the media of the
same movie), never a mix of the two, and no request is refused for the
swap. Both movies are given the name in turn through hard links, so the
same two files come back under it; with the movie cache and without."""

import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (MODULE_DIR, Server, check, check_equal, finish,  # noqa: E402
                           require_binary, stop_and_inspect)

require_binary()
if not os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")):
    print("note: no plug-in: renames under load not checked")
    finish()

QUERY = "?start=0.5"
CLIENTS = 6
SECONDS = 2.5


def fetch(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", target)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body


def hammer(srv, expected, results, stop):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    counts = {"whole": 0, "mixed": 0}
    while not stop.is_set():
        try:
            conn.request("GET", "/m.mp4" + QUERY)
            response = conn.getresponse()
            body = response.read()
        except (OSError, http.client.HTTPException) as error:
            counts["error " + type(error).__name__] = counts.get("error " + type(error).__name__, 0) + 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
            continue
        if response.status != 200:
            counts[response.status] = counts.get(response.status, 0) + 1
        elif body in expected:
            counts["whole"] += 1
        else:
            counts["mixed"] += 1
    conn.close()
    results.append(counts)


def swap_names(root, stop, swaps):
    # m.mp4 starts as a.mp4: b.mp4 first, then in turn. (Renaming a link
    # over another link of the same file would do nothing.)
    names = ("a.mp4", "b.mp4")
    i = 1
    while not stop.is_set():
        temporary = os.path.join(root, "m.tmp")
        os.link(os.path.join(root, names[i % 2]), temporary)
        os.rename(temporary, os.path.join(root, "m.mp4"))
        i += 1
        time.sleep(0.0005)
    swaps.append(i - 1)


for label, cache in (("with the movie cache", ""), ("without the movie cache", "\ncorvena.cache-size = 0")):
    srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )' + cache,
                 config="server.max-worker = 2")
    srv.copy_fixture("h264_baseline.mp4", "a.mp4")
    srv.copy_fixture("h264_aac_bframes.mp4", "b.mp4")
    os.link(os.path.join(srv.root, "a.mp4"), os.path.join(srv.root, "m.mp4"))
    srv.start()
    try:
        expected = []
        for name in ("a.mp4", "b.mp4"):
            status, body = fetch(srv.port, "/" + name + QUERY)
            check_equal(status, 200, "answer for " + name)
            expected.append(body)
        check(expected[0] != expected[1], "the two movies give different answers")

        stop = threading.Event()
        results, swaps = [], []
        threads = [threading.Thread(target=hammer, args=(srv, expected, results, stop)) for _ in range(CLIENTS)]
        threads.append(threading.Thread(target=swap_names, args=(srv.root, stop, swaps)))
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join()
        total = {}
        for counts in results:
            for key, value in counts.items():
                total[key] = total.get(key, 0) + value
        print("%s: %d renames, answers %r" % (label, swaps[0], total))
        check(total["whole"] > 200, "%s: enough answers to tell (%d)" % (label, total["whole"]))
        check_equal(total["mixed"], 0, label + ": answers mixing the two movies")
        others = {k: v for k, v in total.items() if k not in ("whole", "mixed")}
        check_equal(others, {}, label + ": answers other than a whole movie")
    finally:
        stop_and_inspect(srv)

finish()
