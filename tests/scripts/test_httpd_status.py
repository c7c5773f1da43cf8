#!/usr/bin/env python3
"""mod_status: the human page, ?auto, the statistics page and the
Prometheus exposition show the whole server (summed over the workers) and
each worker, the movie cache's figures among them; a conditional block
limits who sees them; a graceful restart never takes the counters back."""

import http.client
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import MODULE_DIR, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()
have_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))
MOVIE = "h264_aac_bframes.mp4"

CONFIG = '''
server.max-worker = 2
$HTTP["remoteip"] == "127.0.0.1" {
  status.status-url = "/server-status"
  status.statistics-url = "/server-statistics"
  status.prometheus-url = "/metrics"
}
'''

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*)\})? '
                    r'(-?[0-9]+(\.[0-9]+)?)$')


def prometheus(text):
    """Strict reading of the text exposition: {(name, labels): value};
    every sample's family is typed before it and has help."""
    samples, typed, helped = {}, {}, set()
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split(" ")[2])
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            check(kind in ("counter", "gauge"), "type of %s: %s" % (name, kind))
            check(name not in typed, "%s typed once" % name)
            typed[name] = kind
            continue
        match = SAMPLE.match(line)
        if not check(match is not None, "a Prometheus sample line: %r" % line):
            continue
        name, labels = match.group(1), match.group(3) or ""
        check(name in typed and name in helped, "%s has HELP and TYPE before its samples" % name)
        check((name, labels) not in samples, "one sample of %s{%s}" % (name, labels))
        samples[(name, labels)] = float(match.group(5))
    return samples


def workers_of(samples, name):
    return {labels: value for (n, labels), value in samples.items() if n == name and labels}


def get_from(srv, source, target):
    """A GET from another loopback address (a client the condition leaves out)."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5, source_address=(source, 0))
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


plugin = dict(modules=["mod_status", "corvena"], plugin_config='corvena.extensions = ( ".mp4" )') if have_plugin \
    else dict(modules=["mod_status"])
srv = Server(config=CONFIG, files={"page.txt": "page\n"}, **plugin)
if have_plugin:
    # A file changed just now is not kept by the movie cache: this one is older.
    os.utime(srv.copy_fixture(MOVIE), (1700000000, 1700000000))
with srv:
    answers = {"2xx": 0, "4xx": 0}
    for _ in range(6):
        check_equal(srv.get("/page.txt")[0], 200, "a page")
        answers["2xx"] += 1
    for _ in range(3):
        check_equal(srv.get("/missing")[0], 404, "a missing page")
        answers["4xx"] += 1
    cuts = 0
    if have_plugin:
        for _ in range(4):
            check_equal(srv.get("/%s?start=1.5" % MOVIE)[0], 200, "a cut")
            cuts += 1
            answers["2xx"] += 1
    time.sleep(1.3)  # every worker copies its movie cache figures once a second

    status, headers, body = srv.get("/metrics")
    check_equal(status, 200, "the Prometheus page")
    check(headers.get("content-type", "").startswith("text/plain; version=0.0.4"), "exposition content type")
    check_equal(headers.get("cache-control"), "no-store", "status pages are not cached")
    samples = prometheus(body.decode())
    check_equal(samples.get(("corvena_requests_total", "")), float(sum(answers.values())), "requests of the server")
    for cls, count in answers.items():
        check_equal(samples.get(("corvena_answers_total", 'class="%s"' % cls)), float(count), "answers " + cls)
    per_worker = workers_of(samples, "corvena_worker_requests_total")
    check_equal(len(per_worker), 2, "a series per worker: %r" % per_worker)
    check_equal(sum(per_worker.values()), samples.get(("corvena_requests_total", "")),
                "the server's requests are the workers' sum")
    check(samples.get(("corvena_sent_bytes_total", ""), 0) > 0, "bytes out")
    check_equal(samples.get(("corvena_workers", "")), 2.0, "two workers")
    check(samples.get(("corvena_connections", ""), 0) >= 1, "the connection asking is open")
    if have_plugin:
        hits = samples.get(("corvena_movie_cache_hits_total", ""), -1)
        misses = samples.get(("corvena_movie_cache_misses_total", ""), -1)
        check_equal(hits + misses, float(cuts), "every cut was a movie cache hit or miss")
        check(1 <= misses <= 2, "one miss per worker at most: %r" % misses)
        check(samples.get(("corvena_movie_cache_entries", ""), 0) >= 1, "the movie is held")
        check(samples.get(("corvena_movie_cache_bytes", ""), 0) > 0, "the bytes held")
        check(("corvena_movie_cache_evictions_total", "") in samples, "evictions")

    # An answer is counted once it is out: the worker that sent /metrics may
    # count it a moment after another worker is asked for ?auto.
    time.sleep(0.3)
    status, headers, body = srv.get("/server-status?auto")
    check_equal(status, 200, "?auto")
    auto = dict(line.split(": ", 1) for line in body.decode().splitlines())
    check_equal(int(auto["Total Accesses"]), sum(answers.values()) + 1, "Total Accesses (with /metrics)")
    for key in ("Total kBytes", "Uptime", "BusyServers", "Workers", "Answers2xx", "CacheHits", "CacheMisses",
                "CacheEntries", "CacheBytes", "CacheEvictions"):
        check(auto.get(key, "").isdigit(), "?auto has %s: %r" % (key, auto.get(key)))

    status, headers, body = srv.get("/server-status")
    check_equal((status, headers.get("content-type")), (200, "text/html; charset=utf-8"), "the human page")
    check(b"<table>" in body and b"Movie cache hits" in body and b"Answers 4xx" in body, "the page's table")

    status, _, body = srv.get("/server-statistics")
    lines = body.decode().splitlines()
    check(all(re.match(r"^corvena\.[a-z0-9.x-]+: \d+$", line) for line in lines), "statistics lines: %r" % lines[:3])
    check(any(line.startswith("corvena.worker.") for line in lines), "per worker statistics")

    # Another client address: the condition does not hold, no status page.
    check_equal(get_from(srv, "127.0.0.2", "/metrics"), 404, "status pages only for the addresses allowed")
    check_equal(get_from(srv, "127.0.0.2", "/page.txt"), 200, "the other client is served otherwise")

    # A graceful restart: new workers, the server's counters keep going.
    before = prometheus(srv.get("/metrics")[2].decode())[("corvena_requests_total", "")]
    srv.process.send_signal(signal.SIGUSR1)
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(srv.error_log) as f:
            if "graceful restart: 2 new workers" in f.read():
                break
        time.sleep(0.05)
    time.sleep(0.5)
    after = prometheus(srv.get("/metrics")[2].decode())
    check(after[("corvena_requests_total", "")] >= before + 1, "the counters survive a restart: %r then %r" %
          (before, after[("corvena_requests_total", "")]))
    check(sum(workers_of(after, "corvena_worker_requests_total").values()) < after[("corvena_requests_total", "")],
          "the new workers start from zero, the server's sums keep the old ones'")

# One process, no workers: the same pages.
with Server(config='status.status-url = "/s"', modules=["mod_status"], files={"a.txt": "a"}) as srv:
    srv.get("/a.txt")
    time.sleep(0.1)
    status, _, body = srv.get("/s?auto")
    check_equal(status, 200, "one process: ?auto")
    check("Total Accesses: 1\n" in body.decode(), "one process counts: " + body.decode()[:80])

finish()
