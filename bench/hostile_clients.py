#!/usr/bin/env python3
"""Hostile clients against corvena-httpd and nginx (with its mp4 module),
same media, same run, one worker each (not run in CI):

  pending    N clients ask for /long.mp4?start=3 and read nothing: the
             worker's resident memory per client while they wait, and
             10 s after they all disconnected;
  ranges     8 connections ask for "Range: bytes=0-0" of cuts with a new
             start each time: latency of small requests (a 1 KB file) on
             the same worker, p50/p99;
  slowloris  2,000 connections drip header bytes (first from 127.0.0.1,
             then spread over 50 loopback addresses 127.0.0.2 and up) and
             reconnect when closed: latency of a fresh client's 10-second
             cut (/long.mp4?start=600&end=610, read whole), p50/p99.

The media comes from bench/make_media.sh (bench/media). One table is
printed with the corvena/nginx ratios.

Usage: bench/hostile_clients.py [--build DIR] [--media DIR] [--clients N] [--nginx-clients N]
                                [--tests pending,ranges,slowloris]
                                [--corvena-config LINE]...
"""

import argparse
import http.client
import multiprocessing
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402


def worker_pid(srv):
    """The serving process: the one worker under a master, else the server."""
    pids = compare.tree_pids(srv.proc.pid)
    return pids[1] if len(pids) > 1 else pids[0]


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def get(port, target, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", target, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# ---- pending ----------------------------------------------------------------

def pending(srv, clients):
    pid = worker_pid(srv)
    get(srv.port, "/long.mp4?start=3")  # index the movie once (the cache)
    time.sleep(1)
    before = rss_mb(pid)
    socks, statuses = [], {}
    for _ in range(clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /long.mp4?start=3 HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    time.sleep(3)
    for s in socks:
        s.settimeout(0.5)
        try:
            status = int(s.recv(64).split(b" ")[1])
        except (OSError, IndexError, ValueError):
            status = 0
        statuses[status] = statuses.get(status, 0) + 1
    time.sleep(1)
    held = rss_mb(pid)
    peak = held
    for s in socks:
        s.close()
    time.sleep(10)
    after = rss_mb(pid)
    return {"rss before MB": before, "rss held MB": held, "per client MB": (peak - before) / clients,
            "rss 10 s after MB": after, "answers": statuses}


# ---- ranges -----------------------------------------------------------------

def range_load(port, index, stop, counts):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = 3 + index
    n = 0
    while not stop.is_set():
        start = (start + 8) % 7000
        try:
            conn.request("GET", "/long.mp4?start=%d" % start, headers={"Range": "bytes=0-0"})
            conn.getresponse().read()
            n += 1
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    counts.put(n)


def ranges(srv, seconds=6.0):
    # The load runs in processes of its own, so that the client measuring
    # the small requests does not wait for them.
    stop = multiprocessing.Event()
    counts = multiprocessing.Queue()
    loads = [multiprocessing.Process(target=range_load, args=(srv.port, i, stop, counts)) for i in range(8)]
    for p in loads:
        p.start()
    time.sleep(0.5)
    latencies = []
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    ended = time.monotonic() + seconds
    while time.monotonic() < ended:
        started = time.perf_counter()
        conn.request("GET", "/small.txt")
        conn.getresponse().read()
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(0.01)
    stop.set()
    total = sum(counts.get(timeout=60) for _ in loads)
    for p in loads:
        p.join()
    return {"small p50 ms": percentile(latencies, 50), "small p99 ms": percentile(latencies, 99),
            "range requests/s": total / (seconds + 0.5)}


# ---- slowloris --------------------------------------------------------------

def dripper(port, addresses, count, stop):
    socks = []

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((address, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return None
        return [s, address, 0]

    for i in range(count):
        one = open_one(addresses[i % len(addresses)])
        if one:
            socks.append(one)
    while not stop.is_set():
        for entry in socks:
            s, address, sent = entry
            piece = b"GET / HTTP/1.1\r\nHost: x\r\n" if sent == 0 else b"X-a: b\r\n"
            try:
                s.send(piece)
                entry[2] += 1
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                replacement = open_one(address)
                if replacement:
                    entry[:] = replacement
        stop.wait(1.0)
    for s, _, _ in socks:
        s.close()


def slowloris(srv, addresses, count=2000, probes=100):
    stop = multiprocessing.Event()
    proc = multiprocessing.Process(target=dripper, args=(srv.port, addresses, count, stop))
    proc.start()
    time.sleep(3)
    latencies, failures = [], 0
    for _ in range(probes):
        started = time.perf_counter()
        try:
            status, body = get(srv.port, "/long.mp4?start=600&end=610", timeout=10)
            if status != 200 or len(body) < 1000:
                failures += 1
        except (OSError, http.client.HTTPException):
            failures += 1
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(0.02)
    stop.set()
    proc.join()
    return {"cut p50 ms": percentile(latencies, 50), "cut p99 ms": percentile(latencies, 99),
            "failed": failures}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(compare.SOURCE, "build", "bench"))
    parser.add_argument("--media", default=os.path.join(HERE, "media"))
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--nginx-clients", type=int, default=300,
                        help="non-reading clients for nginx, which holds about 4.6 MB for each")
    parser.add_argument("--tests", default="pending,ranges,slowloris")
    parser.add_argument("--corvena-config", action="append", default=[])
    args = parser.parse_args()
    media = os.path.abspath(args.media)
    if not os.path.exists(os.path.join(media, "long.mp4")):
        sys.exit("no %s/long.mp4: run bench/make_media.sh" % media)
    with open(os.path.join(media, "small.txt"), "w") as f:
        f.write("x" * 1024)
    tests = args.tests.split(",")
    one = ["127.0.0.1"]
    spread = ["127.0.0.%d" % i for i in range(2, 52)]
    rows = []
    certificate_dir = tempfile.mkdtemp(prefix="corvena-hostile-cert-")
    certificate = compare.make_certificate(certificate_dir)
    for name, start in (("corvena-httpd", lambda tmp: compare.start_corvena(args.build, media, 1, tmp, certificate,
                                                                             extra=args.corvena_config)),
                        ("nginx", lambda tmp: compare.start_nginx(media, 1, tmp, certificate))):
        results = {}
        for test in tests:
            tmp = tempfile.mkdtemp(prefix="corvena-hostile-")
            srv = start(tmp)
            if srv.error:
                print("%s: %s" % (name, srv.error))
                break
            try:
                if test == "pending":
                    results.update(pending(srv, args.clients if name != "nginx" else args.nginx_clients))
                elif test == "ranges":
                    results.update(ranges(srv))
                elif test == "slowloris":
                    for label, addresses in (("one address", one), ("50 addresses", spread)):
                        for key, value in slowloris(srv, addresses).items():
                            results["%s, %s" % (key, label)] = value
            finally:
                srv.stop()
                shutil.rmtree(tmp, ignore_errors=True)
        rows.append((name, results))
        print(name, results, flush=True)
    keys = [k for k in rows[0][1]] if rows else []
    print("\n| measure | corvena-httpd | nginx | ratio |\n|---|---:|---:|---:|")
    for key in keys:
        ours = rows[0][1].get(key)
        theirs = rows[1][1].get(key) if len(rows) > 1 else None
        if isinstance(ours, dict) or isinstance(theirs, dict):
            print("| %s | %s | %s | |" % (key, ours, theirs))
            continue
        ratio = "%.2f" % (ours / theirs) if isinstance(ours, float) and theirs else ""
        fmt = lambda v: "%.2f" % v if isinstance(v, float) else str(v)  # noqa: E731
        print("| %s | %s | %s | %s |" % (key, fmt(ours), fmt(theirs) if theirs is not None else "-", ratio))


if __name__ == "__main__":
    main()
