#!/usr/bin/env python3
"""What an adaptive segment costs against the progressive cut of the same
range, measured in alternating rounds on one corvena-httpd per build.

Every round runs wrk on the cut, the MPEG-TS segment and the fMP4 segment
of the same 6 seconds one after the other, so that a machine whose load
drifts weighs on the three alike; the ratios (segment/cut: p50 latency,
requests a second, server CPU per answer) are taken within a round and
their median over the rounds is shown, with their spread.

By default wrk asks for the same segment again and again, which the
segment cache answers from what it kept (a hit); --distinct makes every
request a random segment of one of many movies (the library of
bench/compare.py, or links to --movie), held against the cut of the same
random ranges, so that nearly every segment is made afresh (a miss).
--cache-off adds the first build again with the segment cache off. The
share of the segments answered from the segment cache (read from the
status page around every run) and, at the end, each server's peak RSS
and what its segment cache holds are printed too.

  bench/segment_cost.py --build build/bench --build build/old \\
      --movie long.mp4:3600 --rounds 7 --pin 7:1-4
  bench/segment_cost.py --distinct --cache-off --rounds 5
"""

import argparse
import http.client
import os
import statistics
import subprocess
import sys
import shutil
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

ANSWERS = (("cut", "cut"), ("ts", "MPEG-TS segment"), ("m4s", "fMP4 segment"))


# Random segments (6 s, on a key frame) of random movies; every wrk thread
# draws its own sequence.
DISTINCT_SCRIPT = r"""
local movies = %d
local segments = %d
local prefix = "%s"
local kind = "%s"
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
init = function(args)
  math.randomseed(%d + 7919 * seed)
end
request = function()
  local i = math.random(0, movies - 1)
  local k = math.random(0, segments - 1)
  local t = k * 6
  local path
  if kind == "cut" then
    path = string.format("%%s%%d.mp4?start=%%d&end=%%d", prefix, i, t, t + 6)
  else
    path = string.format("%%s%%d.mp4?format=%%s&start=%%d.000&end=%%d.000&segment-%%d.%%s",
                         prefix, i, kind, t, t + 6, k + 1, kind)
  end
  return wrk.format("GET", path)
end
"""


def distinct_scripts(media, movie, links_wanted):
    """The Lua scripts by answer kind and a description: the library of
    long.mp4 copies when there is one, else links to the movie."""
    library = os.path.join(media, "library")
    count = 0
    while movie == "long.mp4" and os.path.exists(os.path.join(library, "m%d.mp4" % count)):
        count += 1
    if count:
        prefix, seconds = "/library/m", 7200
    else:
        count, prefix = links_wanted, "/segment-cost-links/m"
        links = os.path.join(media, "segment-cost-links")
        os.makedirs(links, exist_ok=True)
        for i in range(count):
            link = os.path.join(links, "m%d.mp4" % i)
            if not os.path.lexists(link):
                os.symlink(os.path.join("..", movie), link)
        seconds = int(float(subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
             os.path.join(media, movie)], capture_output=True, text=True, check=True).stdout))
    segments = seconds // 6 - 1
    scripts = {key: DISTINCT_SCRIPT % (count, segments, prefix, key, 12345) for key, _ in ANSWERS}
    # One cut of every movie before the rounds: its first opening is not
    # what is measured.
    warm = ["%s%d.mp4?start=0&end=6" % (prefix, i) for i in range(count)]
    return scripts, warm, "%d movies x %d segments (%s)" % (count, segments, prefix)


# The status module's statistics page, where the segment cache's hits and
# misses are read around every run.
STATUS_CONFIG = ('server.modules += ( "mod_status" )', 'status.statistics-url = "/segment-cost-statistics"')


def segment_figures(srv):
    """The segment cache's counters of the server: {"hits": n, "misses": n}."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    try:
        conn.request("GET", "/segment-cost-statistics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    figures = {}
    for line in text.splitlines():
        name, _, value = line.partition(": ")
        if name.startswith("corvena.segment-cache.") and value.isdigit():
            figures[name[len("corvena.segment-cache."):]] = int(value)
    return figures


def paths(movie, start):
    cut, ts, m4s = compare.segment_paths(movie, start)
    return {"cut": cut, "ts": ts[compare.CORVENA_KIND], "m4s": m4s[compare.CORVENA_KIND]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", action="append", default=[],
                    help="build directory holding host/corvena-httpd (repeatable; default build/bench)")
    ap.add_argument("--media", default=os.path.join(compare.HERE, "media"),
                    help="media directory (default bench/media)")
    ap.add_argument("--movie", default="long.mp4:3600", metavar="FILE:START",
                    help="the file and the start of the 6-second segment (default long.mp4:3600)")
    ap.add_argument("--rounds", type=int, default=7, help="rounds (default 7)")
    ap.add_argument("--duration", type=int, default=2, help="seconds of every wrk run (default 2)")
    ap.add_argument("--connections", default="1,8", help="connection counts (default 1,8)")
    ap.add_argument("--pin", metavar="SERVER_CPUS:CLIENT_CPUS", help="taskset lists, as bench/compare.py takes")
    ap.add_argument("--distinct", action="store_true",
                    help="random segments of many movies (segment cache misses) instead of one segment")
    ap.add_argument("--links", type=int, default=2000,
                    help="--distinct on a movie without a library: links to it to draw from (default 2000)")
    ap.add_argument("--cache-off", action="store_true",
                    help="also run the first build with corvena.segment-cache-size = 0")
    args = ap.parse_args()
    builds = args.build or [os.path.join(compare.SOURCE, "build", "bench")]
    if args.pin:
        server_cpus, _, client_cpus = args.pin.partition(":")
        compare.PIN["server"] = ["taskset", "-c", server_cpus]
        compare.PIN["client"] = ["taskset", "-c", client_cpus]
    movie, _, start = args.movie.rpartition(":")
    urls = paths(movie, int(start))
    media = os.path.abspath(args.media)
    tmp = tempfile.mkdtemp(prefix="corvena-segment-cost-")
    servers = []
    variants = [(build, build, ()) for build in builds]
    if args.cache_off:
        variants.append((builds[0], builds[0] + " (segment cache off)", ("corvena.segment-cache-size = 0",)))
    scripts = {}
    try:
        if args.distinct:
            scripts, warm, described = distinct_scripts(media, movie, args.links)
        certificate = compare.make_certificate(tmp)
        for i, (build, name, extra) in enumerate(variants):
            srv = compare.start_corvena(build, media, 1, tmp, certificate, name=name, subdir="corvena%d" % i,
                                        extra=extra + STATUS_CONFIG)
            servers.append(srv)
            if srv.error or not compare.wait_listening(srv.proc, srv.port):
                print("segment_cost: %s did not start: %s" % (build, srv.error or srv.output()))
                return 2
        for srv in servers:
            for path in warm if args.distinct else ():
                compare.fetch(srv, path)
        sizes = {}
        for srv in servers:
            for key, _ in ANSWERS:
                status, sizes[key] = compare.fetch(srv, urls[key])
                if status != 200:
                    print("segment_cost: %s answered %d to %s" % (srv.name, status, urls[key]))
                    return 2
        print("%s, %d rounds of wrk runs of %d s, %s" % (args.movie, args.rounds, args.duration,
                                                          ", ".join("%s %d bytes" % (k, sizes[k]) for k, _ in ANSWERS)))
        if args.distinct:
            print("distinct segments: %s" % described)
        for conns in [int(c) for c in args.connections.split(",")]:
            ratios = {srv.name: {} for srv in servers}
            absolute = {srv.name: {} for srv in servers}
            for rnd in range(args.rounds):
                turn = servers if rnd % 2 == 0 else servers[::-1]
                for srv in turn:
                    got = {}
                    for key, _ in ANSWERS:
                        before = segment_figures(srv)
                        r = compare.run_wrk(srv, urls[key], conns, args.duration,
                                            requests_script=scripts.get(key, ""))
                        after = segment_figures(srv)
                        asked = sum(after.get(f, 0) - before.get(f, 0) for f in ("hits", "misses"))
                        if key != "cut" and asked:
                            absolute[srv.name].setdefault((key, "hit"), []).append(
                                (after.get("hits", 0) - before.get("hits", 0)) / asked)
                        if r.get("error") or r["non2xx"] or r["sockerr"]:
                            print("segment_cost: %s %s: %s" % (srv.name, key, r))
                            return 2
                        got[key] = r
                        for field in ("p50", "rps", "cpu_us"):
                            absolute[srv.name].setdefault((key, field), []).append(r[field])
                    for key, _ in ANSWERS[1:]:
                        for field in ("p50", "rps", "cpu_us"):
                            ratios[srv.name].setdefault((key, field), []).append(got[key][field] / got["cut"][field])
            print()
            print("%d connection(s): median over the rounds (segment/cut: median, spread)" % conns)
            for srv in servers:
                a = absolute[srv.name]
                print("  %s" % srv.name)
                for key, label in ANSWERS:
                    hit = a.get((key, "hit"))
                    print("    %-16s p50 %.3f ms, %7.0f req/s, server CPU %.1f us per answer%s"
                          % (label, statistics.median(a[(key, "p50")]), statistics.median(a[(key, "rps")]),
                             statistics.median(a[(key, "cpu_us")]),
                             ", %.1f %% from the segment cache" % (100 * statistics.median(hit)) if hit else ""))
                for key, label in ANSWERS[1:]:
                    cells = []
                    for field, name in (("p50", "p50"), ("rps", "rate"), ("cpu_us", "CPU")):
                        q = sorted(ratios[srv.name][(key, field)])
                        cells.append("%s %.2f (%.2f-%.2f)" % (name, statistics.median(q), q[0], q[-1]))
                    print("    %-16s / cut: %s" % (label, ", ".join(cells)))
        print()
        for srv in servers:
            figures = segment_figures(srv)
            print("%s: peak RSS %.1f MB; segment cache holds %d answers, %.1f MB" % (
                srv.name, compare.peak_rss_mb(srv.proc.pid)[1], figures.get("entries", 0),
                figures.get("bytes", 0) / 1e6))
    finally:
        for srv in servers:
            srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
