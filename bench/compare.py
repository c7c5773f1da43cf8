#!/usr/bin/env python3
"""Whole-request comparison of corvena-httpd (with mod_corvena) and nginx
(with its mp4 module) on the benchmark media of bench/make_media.sh.

Three servers run on 127.0.0.1 on their own ports: corvena-httpd as
configured by default (movie cache on), the same with corvena.cache-size = 0
(every request opens and indexes its file; leave it out with
--no-cache-off), and nginx. They serve the same media directory with the
same number of worker processes and no access log, and are measured in the
same run, taking turns test by test, with wrk:

  seek latency p50/p99 and requests a second at 1 and 16 connections
      (?start=3600&end=3601 on the 2-hour moov-first file, and at 1
      connection on the moov-last copy),
  whole-file throughput in MB/s with a few connections (the 1-minute file
      and the 2-hour file, plain and with ?start=0, which makes nginx
      rewrite the movie too), and the 2-hour file over TLS (every server
      also listens with TLS, with one self-signed certificate made for the
      run: ECDSA P-256, TLS 1.3 as the client and servers agree),
  peak resident memory of the server processes (sum of VmHWM, and of
      the largest process: one worker's share),
  adaptive streaming on the 2-hour file: a 6-second HLS segment as MPEG-TS
      and as fragmented MP4 against the progressive cut of the same range,
      at 1 and 8 connections (nginx: that cut, its module has no
      segments), the HLS playlist of
      1,200 segments and the DASH manifest (corvena only),
  server CPU per answer (user + system time of the server processes over
      a run, divided by the answers),
  and the library scenario (--library N, default 40: N distinct copies of
      the 2-hour file in media/library/): random 10-second seeks over the
      N movies at 1 and 8 connections, random ?start=X to the end, a
      plain static Range request of the seek's byte count, and the time
      to the first byte of ?start=60, 1800 and 3600, on the first request
      for a file (the median over a third of the library's files each,
      every one asked for the first time) and on later ones,

and ONE table is printed with the corvena/nginx ratios of every row. When
corvena-httpd does not start or does not answer, its error is printed and
nginx's numbers are still shown.

With --repeat N > 1 it also prints, for every test, the spread of the
corvena/nginx ratio over the N pairs of runs; --only runs a few tests
(e.g. --only short,long,long0 --repeat 9 for the whole-file rows),
--baseline DIR adds corvena-httpd from another build (an older commit) to
the same run, and --pin puts the servers and wrk on fixed CPUs.

Usage: bench/compare.py [--build DIR] [--media DIR] [--workers N]
                        [--duration SECONDS] [--repeat N]
                        [--corvena-env NAME=VALUE]... [--corvena-config LINE]...
                        [--no-cache-off] [--markdown] [--library N]
                        [--only KEY,...] [--baseline DIR] [--pin S:C]
"""

import argparse
import http.client
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORVENA = "corvena-httpd"
NOCACHE = "corvena-httpd (cache off)"
BASELINE = "corvena-httpd (baseline build)"
NGINX = "nginx"
SOURCE = os.path.dirname(HERE)
# Command prefixes that pin the servers and wrk to CPUs (--pin).
PIN = {"server": [], "client": []}

WRK_SCRIPT = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRKRESULT %d %d %d %.1f %.1f %.1f %d %d\n",
    summary.requests, summary.bytes, summary.duration,
    latency:percentile(50), latency:percentile(99), latency.mean,
    e.status, e.connect + e.read + e.write + e.timeout))
end
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def tree_pids(pid):
    """pid and all its descendants."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def peak_rss_mb(pid):
    """(sum, largest) of VmHWM over the process tree, in MB."""
    sizes = []
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        sizes.append(int(line.split()[1]))
        except OSError:
            pass
    return sum(sizes) / 1024.0, (max(sizes) if sizes else 0) / 1024.0


def cpu_seconds(pid):
    """User + system CPU seconds of the process tree so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / ticks


def time_to_first_byte(srv, path):
    """Seconds from sending the request to the first byte of the answer
    (a fresh connection each time), reading the rest away."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()
        t0 = time.perf_counter()
        s.sendall(request)
        first = s.recv(65536)
        t1 = time.perf_counter()
        if not first.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("GET %s answered %r" % (path, first[:40]))
        while s.recv(1 << 20):
            pass
    return t1 - t0


def make_library(media, count):
    """media/library/m0.mp4 ... distinct copies of long.mp4, and a copy
    the MP4 module does not handle (static answers). Returns the names."""
    lib = os.path.join(media, "library")
    os.makedirs(lib, exist_ok=True)
    source = os.path.join(media, "long.mp4")
    size = os.path.getsize(source)
    names = []
    for i in range(count):
        dst = os.path.join(lib, "m%d.mp4" % i)
        if not os.path.exists(dst) or os.path.getsize(dst) != size:
            shutil.copyfile(source, dst + ".part")
            os.replace(dst + ".part", dst)
        names.append("/library/m%d.mp4" % i)
    static = os.path.join(lib, "static.bin")
    if not os.path.exists(static) or os.path.getsize(static) != size:
        shutil.copyfile(source, static + ".part")
        os.replace(static + ".part", static)
    # Warm the page cache for both servers.
    for name in os.listdir(lib):
        with open(os.path.join(lib, name), "rb") as f:
            while f.read(1 << 24):
                pass
    return names


LIBRARY_SCRIPT = r"""
local count = %d
local length = %d
local mode = "%s"
local range = "%s"
math.randomseed(%d)
request = function()
  if mode == "range" then
    return wrk.format("GET", "/library/static.bin", {["Range"] = range})
  end
  local i = math.random(0, count - 1)
  if mode == "seek" then
    local t = math.random(0, length - 11)
    return wrk.format("GET", string.format("/library/m%%d.mp4?start=%%d&end=%%d", i, t, t + 10))
  end
  local t = math.random(0, length - 60)
  return wrk.format("GET", string.format("/library/m%%d.mp4?start=%%d", i, t))
end
"""


class Server:
    def __init__(self, name, tmp, port):
        self.name = name
        self.tmp = tmp
        self.port = port
        self.tls_port = free_port()
        self.proc = None
        self.error = None
        self.log_paths = []

    def output(self):
        text = ""
        for path in self.log_paths:
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    data = f.read()
                if data.strip():
                    text += "--- %s\n%s" % (os.path.basename(path), data[-4000:])
        return text

    def launch(self, argv, env=None):
        out_path = os.path.join(self.tmp, "stdout.log")
        self.log_paths.insert(0, out_path)
        self.out = open(out_path, "wb")
        try:
            self.proc = subprocess.Popen(PIN["server"] + argv, stdout=self.out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env)
        except OSError as e:
            self.error = "cannot run %s: %s" % (argv[0], e)
            return False
        if not wait_listening(self.proc, self.port):
            code = self.proc.poll()
            self.error = "%s %s:\n%s" % (
                self.name,
                "exited with status %s" % code if code is not None else "did not start listening",
                self.output())
            self.stop()
            return False
        return True

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def url(self, path, tls=False):
        if tls:
            return "https://127.0.0.1:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.proc = None


def make_certificate(tmp):
    """A self-signed certificate and its key for 127.0.0.1: (cert, key) paths."""
    cert, key = os.path.join(tmp, "bench.crt"), os.path.join(tmp, "bench.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def start_corvena(build, media, workers, tmp, certificate, env=None, extra=(), name="corvena-httpd",
                  subdir="corvena"):
    srv = Server(name, os.path.join(tmp, subdir), free_port())
    os.mkdir(srv.tmp)
    binary = os.path.join(build, "host", "corvena-httpd")
    module_dir = os.path.join(build, "host")
    if not os.access(binary, os.X_OK):
        srv.error = "%s is not built (ninja -C %s corvena-httpd mod_corvena)" % (binary, build)
        return srv
    if not os.path.exists(os.path.join(module_dir, "mod_corvena.so")):
        srv.error = "%s/mod_corvena.so is not built" % module_dir
        return srv
    error_log = os.path.join(srv.tmp, "error.log")
    srv.log_paths.append(error_log)
    conf = os.path.join(srv.tmp, "corvena.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            'server.document-root = "%s"' % media,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % srv.port,
            'server.module-dir = "%s"' % module_dir,
            'server.errorlog = "%s"' % error_log,
            # One worker is the single serving process itself; more are
            # forked children of a supervisor.
            "server.max-worker = %d" % (workers if workers > 1 else 0),
            "server.max-connections = 1024",
            "server.max-keep-alive-requests = 1000",
            'server.modules = ( "corvena" )',
            'mimetype.assign = ( ".mp4" => "video/mp4", ".flv" => "video/x-flv" )',
            'corvena.extensions = ( ".mp4", ".flv" )',
            '$SERVER["socket"] == "127.0.0.1:%d" {' % srv.tls_port,
            '  ssl.engine = "enable"',
            '  ssl.pemfile = "%s"' % certificate[0],
            '  ssl.privkey = "%s"' % certificate[1],
            "}",
        ] + list(extra) + [""]))
    srv.launch([binary, "--config", conf], env)
    return srv


def start_nginx(media, workers, tmp, certificate):
    srv = Server("nginx", os.path.join(tmp, "nginx"), free_port())
    os.mkdir(srv.tmp)
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(binary, os.X_OK):
        srv.error = "nginx is not installed (apt-get install nginx-extras)"
        return srv
    error_log = os.path.join(srv.tmp, "error.log")
    srv.log_paths.append(error_log)
    conf = os.path.join(srv.tmp, "nginx.conf")
    t = srv.tmp
    with open(conf, "w") as f:
        f.write("""
daemon off;
master_process on;
user root root;
worker_processes %(workers)d;
pid %(t)s/nginx.pid;
error_log %(error_log)s warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush off;
    keepalive_requests 1000;
    types { video/mp4 mp4; video/x-flv flv; }
    default_type application/octet-stream;
    client_body_temp_path %(t)s/body;
    proxy_temp_path %(t)s/proxy;
    fastcgi_temp_path %(t)s/fastcgi;
    uwsgi_temp_path %(t)s/uwsgi;
    scgi_temp_path %(t)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        listen 127.0.0.1:%(tls_port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(media)s;
        location ~ \\.mp4$ {
            mp4;
            mp4_buffer_size 1m;
            mp4_max_buffer_size 64m;
        }
        location ~ \\.flv$ { flv; }
    }
}
""" % {"workers": workers, "t": t, "error_log": error_log, "port": srv.port, "media": media,
       "tls_port": srv.tls_port, "cert": certificate[0], "key": certificate[1]})
    srv.launch([binary, "-p", t, "-c", conf, "-e", error_log])
    return srv


def fetch(srv, path):
    """(status, body length) on a new connection, or raises."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        n = 0
        while True:
            chunk = r.read(1 << 20)
            if not chunk:
                break
            n += len(chunk)
        return r.status, n
    finally:
        conn.close()


def run_wrk(srv, path, connections, duration, tls=False, requests_script=""):
    """One wrk run: dict with p50/p99 (ms), rps, MBps, CPU per answer (us),
    errors; or None. requests_script (Lua) may choose the requests."""
    threads = min(connections, 4)
    script = os.path.join(os.path.dirname(srv.tmp), "report%d.lua" % (hash(requests_script) & 0xffff))
    if not os.path.exists(script):
        with open(script, "w") as f:
            f.write(requests_script + WRK_SCRIPT)
    cpu0 = cpu_seconds(srv.proc.pid)
    argv = PIN["client"] + ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % duration,
            "--timeout", "60s", "-s", script, srv.url(path, tls)]
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return {"error": str(e)}
    for line in out.stdout.splitlines():
        if line.startswith("WRKRESULT"):
            f = line.split()
            requests, nbytes, duration_us = int(f[1]), int(f[2]), int(f[3])
            seconds = duration_us / 1e6 if duration_us else float("nan")
            cpu = cpu_seconds(srv.proc.pid) - cpu0
            return {
                "cpu_us": cpu / requests * 1e6 if requests else float("nan"),
                "requests": requests,
                "p50": float(f[4]) / 1000.0,
                "p99": float(f[5]) / 1000.0,
                "rps": requests / seconds,
                "MBps": nbytes / seconds / 1e6,
                "non2xx": int(f[7]),
                "sockerr": int(f[8]),
            }
    return {"error": (out.stdout + out.stderr).strip()[-2000:]}


# Segment 601 of the 2-hour file's playlist: its boundaries as the playlist
# writes them, and the same range as a cut (--segment-movie moves them).
CORVENA_KIND = "corvena"


def segment_paths(movie, start):
    """The cut, TS and fMP4 segment paths of the 6-second segment of movie
    (a file of the media directory) that begins at start."""
    times = "start=%d.000&end=%d.000" % (start, start + 6)
    cut = "/%s?start=%d&end=%d" % (movie, start, start + 6)
    number = start // 6 + 1
    return (cut,
            {CORVENA_KIND: "/%s?format=ts&%s&segment-%d.ts" % (movie, times, number), NGINX: cut},
            {CORVENA_KIND: "/%s?format=m4s&%s&segment-%d.m4s" % (movie, times, number), NGINX: cut})


def path_for(paths, srv):
    """The test's path on this server: one for all, or one per kind."""
    if isinstance(paths, str):
        return paths
    return paths.get(NGINX if srv.name == NGINX else CORVENA_KIND)


def fmt(v, digits):
    if v is None:
        return "-"
    if v >= 1000:
        return "%.0f" % v
    return "%.*f" % (digits, v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "bench"),
                    help="build directory holding host/corvena-httpd (default build/bench)")
    ap.add_argument("--media", default=os.path.join(HERE, "media"),
                    help="media directory made by make_media.sh (default bench/media)")
    ap.add_argument("--workers", type=int, default=1,
                    help="worker processes of each server (default 1)")
    ap.add_argument("--duration", type=int, default=5, help="seconds of every wrk run (default 5)")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs of every test per server, the median is shown (default 3)")
    ap.add_argument("--throughput-connections", type=int, default=4,
                    help="connections of the whole-file downloads (default 4)")
    ap.add_argument("--corvena-env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of corvena-httpd, e.g. GLIBC_TUNABLES=... (repeatable)")
    ap.add_argument("--corvena-config", action="append", default=[], metavar="LINE",
                    help="extra line of corvena-httpd's configuration (repeatable)")
    ap.add_argument("--segment-movie", default="long.mp4:3600", metavar="FILE:START",
                    help="the file of the media directory and the start (seconds, a multiple of 6 on a key frame) "
                         "of the 6-second segment the adaptive rows ask for (default long.mp4:3600)")
    ap.add_argument("--no-cache-off", action="store_true",
                    help="leave out the second corvena-httpd with corvena.cache-size = 0")
    ap.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    ap.add_argument("--library", type=int, default=40,
                    help="distinct copies of the 2-hour file for the library scenario (default 40, 0: none)")
    ap.add_argument("--pin", metavar="SERVER_CPUS:CLIENT_CPUS",
                    help="run every server on SERVER_CPUS and wrk on CLIENT_CPUS (taskset lists, e.g. 2:3-6), "
                         "so that all servers meet the same placement; the ratios of a pair then spread far less")
    ap.add_argument("--baseline", metavar="DIR",
                    help="also run corvena-httpd from this build directory (e.g. of an older commit)")
    ap.add_argument("--only", default="", metavar="KEY,...",
                    help="run only these tests (keys: seek1 seek16 seekml short long long0 longtls cut6 segts "
                         "segm4s cut6x8 segtsx8 segm4sx8 m3u8 mpd lib_seek1 lib_seek8 lib_start range1 range6, and ttfb for the "
                         "times to the first byte of ?start=X); "
                         "e.g. --only short,long --repeat 9 for the whole-file rows")
    args = ap.parse_args()

    media = os.path.abspath(args.media)
    build = os.path.abspath(args.build)
    if args.pin:
        server_cpus, _, client_cpus = args.pin.partition(":")
        if not server_cpus or not client_cpus or shutil.which("taskset") is None:
            print("compare: --pin needs SERVER_CPUS:CLIENT_CPUS and taskset")
            return 1
        PIN["server"] = ["taskset", "-c", server_cpus]
        PIN["client"] = ["taskset", "-c", client_cpus]
    files = {"long": "long.mp4", "moovlast": "long-moovlast.mp4", "short": "short.mp4"}
    missing = [n for n in files.values() if not os.path.isfile(os.path.join(media, n))]
    if missing:
        print("compare: %s missing in %s: run bench/make_media.sh" % (", ".join(missing), media))
        return 1
    if shutil.which("wrk") is None:
        print("compare: wrk is not installed (apt-get install wrk)")
        return 1

    seek = "start=3600&end=3601"
    segment_movie, _, segment_start = args.segment_movie.rpartition(":")
    segment_cut, segment_ts, segment_m4s = segment_paths(segment_movie, int(segment_start))
    tests = [
        # key, label, path, connections, fields
        ("seek1", "seek, 1 conn", "/long.mp4?" + seek, 1),
        ("seek16", "seek, 16 conn", "/long.mp4?" + seek, 16),
        ("seekml", "seek moov-last, 1 conn", "/long-moovlast.mp4?" + seek, 1),
        ("short", "1-min file, %d conn" % args.throughput_connections, "/short.mp4",
         args.throughput_connections),
        ("long", "2-h file, %d conn" % args.throughput_connections, "/long.mp4",
         args.throughput_connections),
        # Without a query nginx sends the file as it is; start=0 makes it
        # rewrite the whole movie as corvena always does.
        ("long0", "2-h file ?start=0, %d conn" % args.throughput_connections, "/long.mp4?start=0",
         args.throughput_connections),
        ("longtls", "2-h file over TLS, %d conn" % args.throughput_connections, "/long.mp4",
         args.throughput_connections),
        # Segment 601 of the playlist (6-second segments, a key frame a
        # second) and the cut of the same range; a path per server kind,
        # None where a server has no such answer.
        ("cut6", "cut 6 s, 1 conn", segment_cut, 1),
        ("segts", "TS segment, 1 conn", segment_ts, 1),
        ("segm4s", "fMP4 segment, 1 conn", segment_m4s, 1),
        ("cut6x8", "cut 6 s, 8 conn", segment_cut, 8),
        ("segtsx8", "TS segment, 8 conn", segment_ts, 8),
        ("segm4sx8", "fMP4 segment, 8 conn", segment_m4s, 8),
        ("m3u8", "HLS playlist, 1 conn", {CORVENA_KIND: "/long.mp4?format=m3u8", NGINX: None}, 1),
        ("mpd", "DASH manifest, 1 conn", {CORVENA_KIND: "/long.mp4?format=mpd", NGINX: None}, 1),
    ]

    only = set(k for k in args.only.split(",") if k)
    library_keys = {"lib_seek1", "lib_seek8", "lib_start", "range1", "range6", "ttfb"}
    if only and not only & library_keys:
        args.library = 0
    library = make_library(media, args.library) if args.library > 0 else []
    movie_seconds = 7200

    tmp = tempfile.mkdtemp(prefix="corvena-compare-")
    servers = []
    try:
        env = dict(os.environ)
        for item in args.corvena_env:
            name, _, value = item.partition("=")
            env[name] = value
        certificate = make_certificate(tmp)
        servers.append(start_corvena(build, media, args.workers, tmp, certificate, env, args.corvena_config))
        if not args.no_cache_off:
            # The same server with the movie cache turned off: every request
            # opens and indexes its file.
            servers.append(start_corvena(build, media, args.workers, tmp, certificate, env,
                                         list(args.corvena_config) + ["corvena.cache-size = 0"],
                                         NOCACHE, "corvena-nocache"))
        if args.baseline:
            # The same server from another build (an older commit), measured
            # in the same run to tell a change from the machine's drift.
            servers.append(start_corvena(os.path.abspath(args.baseline), media, args.workers, tmp, certificate, env,
                                         args.corvena_config, BASELINE, "corvena-baseline"))
        servers.append(start_nginx(media, args.workers, tmp, certificate))

        # All must answer 200 with bodies of the same size order.
        sizes = {}
        for srv in servers:
            if srv.error:
                continue
            for path in ("/long.mp4?" + seek, "/long-moovlast.mp4?" + seek, "/short.mp4"):
                try:
                    status, n = fetch(srv, path)
                except Exception as e:  # noqa: BLE001 - any failure disqualifies
                    status, n = None, 0
                    srv.error = "%s: GET %s failed: %s\n%s" % (srv.name, path, e, srv.output())
                    break
                if status != 200:
                    srv.error = "%s: GET %s answered %s\n%s" % (srv.name, path, status, srv.output())
                    break
                sizes.setdefault(path, {})[srv.name] = n
        for path, by in sizes.items():
            for name in (CORVENA, NOCACHE, BASELINE):
                if name in by and NGINX in by:
                    a, b = by[name], by[NGINX]
                    if not (0.25 <= a / max(b, 1) <= 4):
                        print("compare: warning: bodies of GET %s differ in size order: "
                              "%s %d bytes, nginx %d bytes" % (path, name, a, b))

        # Time to the first byte of ?start=X to the end: the first request
        # for a file (nothing of it kept by the server) and later ones.
        ttfb = {s.name: {} for s in servers}
        if library:
            for k, start in enumerate((60, 1800, 3600) if not only or "ttfb" in only else ()):
                # Every start asks for its own files, each for the first time.
                own = library[k::3] or library[:1]
                path = "%s?start=%d" % (own[0], start)
                # The servers take turns file by file (in the reverse order
                # every other time), so that the machine's drift over the
                # run weighs on all alike.
                firsts = {s.name: [] for s in servers}
                laters = {s.name: [] for s in servers}
                for turn, target in enumerate([("first", f) for f in own] + [("later", own[0])] * 15):
                    kind, f = target
                    for srv in (servers if turn % 2 == 0 else servers[::-1]):
                        if srv.error:
                            continue
                        try:
                            t = time_to_first_byte(srv, "%s?start=%d" % (f, start))
                        except Exception as e:  # noqa: BLE001
                            srv.error = "%s: GET %s failed: %s\n%s" % (srv.name, path, e, srv.output())
                            continue
                        (firsts if kind == "first" else laters)[srv.name].append(t)
                for srv in servers:
                    if srv.error is None and firsts[srv.name] and laters[srv.name]:
                        ttfb[srv.name][start] = (statistics.median(firsts[srv.name]) * 1000.0,
                                                 statistics.median(laters[srv.name]) * 1000.0)
            # The static Range answer is as long as a 10-second seek.
            seek_bytes = fetch(servers[-1], "%s?start=3600&end=3610" % library[0])[1]
            if servers[0].error is None:
                seek_bytes = fetch(servers[0], "%s?start=3600&end=3610" % library[0])[1]
            byte_range = "bytes=1000000-%d" % (1000000 + seek_bytes - 1)
            lua = lambda mode, byte_range=byte_range: LIBRARY_SCRIPT % (  # noqa: E731
                len(library), movie_seconds, mode, byte_range, random.randrange(1 << 30))
            # And one as long as corvena's 6-second cut, to set beside the
            # cut's own CPU per answer.
            cut_bytes = fetch(servers[0] if servers[0].error is None else servers[-1],
                              path_for(segment_cut, servers[0]))[1]
            cut_range = "bytes=1000000-%d" % (1000000 + cut_bytes - 1)
            tests += [
                ("lib_seek1", "library seek, 1 conn", "/", 1, lua("seek")),
                ("lib_seek8", "library seek, 8 conn", "/", 8, lua("seek")),
                ("lib_start", "library ?start=X, 1 conn", "/", 1, lua("start")),
                ("range1", "static Range, 1 conn", "/", 1, lua("range")),
                ("range6", "static Range of the cut's bytes, 1 conn", "/", 1, lua("range", cut_range)),
            ]
            sizes.setdefault("static Range", {})["bytes"] = seek_bytes
            sizes.setdefault("static Range of the cut's bytes", {})["bytes"] = cut_bytes

        # Every test runs `repeat` times per server, the servers taking
        # turns (in the reverse order every other time, as the first of a
        # pair tends to come out ahead), so that a busy machine weighs on
        # all alike; the table shows the median of the runs.
        if only:
            tests = [t for t in tests if t[0] in only]
        runs = {s.name: {} for s in servers}
        pair_ratios = {}
        for test in tests:
            key, label, paths, conns = test[:4]
            script = test[4] if len(test) > 4 else ""
            for rep in range(args.repeat):
                turn = servers if rep % 2 == 0 else servers[::-1]
                for srv in turn:
                    path = path_for(paths, srv)
                    if path is None:
                        continue
                    if srv.error or not srv.alive():
                        if not srv.error:
                            srv.error = "%s ended during the run:\n%s" % (srv.name, srv.output())
                        continue
                    if rep == 0 and not script:
                        try:
                            fetch(srv, path)  # warm the page cache and the server
                        except Exception as e:  # noqa: BLE001
                            srv.error = "%s: GET %s failed: %s\n%s" % (srv.name, path, e, srv.output())
                            continue
                    r = run_wrk(srv, path, conns, args.duration, tls=key.endswith("tls"), requests_script=script)
                    if r.get("error"):
                        srv.error = "%s: wrk on %s failed: %s" % (srv.name, path, r["error"])
                        continue
                    if r["non2xx"] or r["sockerr"]:
                        print("compare: warning: %s %s: %d non-2xx answers, %d socket errors"
                              % (srv.name, label, r["non2xx"], r["sockerr"]))
                    runs[srv.name].setdefault(key, []).append(r)
                for name in (CORVENA, BASELINE):
                    mine, theirs = runs.get(name, {}).get(key, []), runs.get(NGINX, {}).get(key, [])
                    if len(mine) == rep + 1 and len(theirs) == rep + 1:
                        field = "rps"
                        pair_ratios.setdefault((key, name), (label, field, []))[2].append(
                            mine[-1][field] / theirs[-1][field] if theirs[-1][field] else float("nan"))
        results = {name: {key: {f: statistics.median(r[f] for r in rs) for f in rs[0]}
                          for key, rs in by.items()}
                   for name, by in runs.items()}
        rss = {}
        for srv in servers:
            if srv.alive():
                rss[srv.name] = peak_rss_mb(srv.proc.pid)
    finally:
        for srv in servers:
            srv.stop()

    names = [srv.name for srv in servers]
    columns = [n for n in (CORVENA, NOCACHE, BASELINE, NGINX) if n in names]
    heads = {CORVENA: "corvena", NOCACHE: "corvena cache off", BASELINE: "corvena baseline", NGINX: "nginx"}
    ratios = [n for n in (CORVENA, NOCACHE, BASELINE) if n in names]
    rows = []

    def row(label, unit, key, field, digits, lower_is_better):
        if only and key not in only:
            return
        v = {n: (results.get(n, {}).get(key, {}).get(field) if key else rss.get(n, (None, None))[field])
             for n in columns}
        cells = ["%s (%s)" % (label, unit)] + [fmt(v[n], digits) for n in columns]
        for n in ratios:
            cells.append("%.2f" % (v[n] / v[NGINX]) if v[n] is not None and v.get(NGINX) else "-")
        cells.append("lower" if lower_is_better else "higher")
        rows.append(tuple(cells))

    row("seek p50, 1 conn", "ms", "seek1", "p50", 2, True)
    row("seek p99, 1 conn", "ms", "seek1", "p99", 2, True)
    row("seek rate, 1 conn", "req/s", "seek1", "rps", 1, False)
    row("seek p50, 16 conn", "ms", "seek16", "p50", 2, True)
    row("seek p99, 16 conn", "ms", "seek16", "p99", 2, True)
    row("seek rate, 16 conn", "req/s", "seek16", "rps", 1, False)
    row("seek moov-last p50, 1 conn", "ms", "seekml", "p50", 2, True)
    row("whole 1-min file, %d conn" % args.throughput_connections, "MB/s", "short", "MBps", 1, False)
    row("whole 1-min file, %d conn" % args.throughput_connections, "req/s", "short", "rps", 1, False)
    row("whole 2-h file, %d conn" % args.throughput_connections, "MB/s", "long", "MBps", 1, False)
    row("whole 2-h file ?start=0, %d conn" % args.throughput_connections, "MB/s", "long0", "MBps", 1, False)
    row("whole 2-h file over TLS, %d conn" % args.throughput_connections, "MB/s", "longtls", "MBps", 1, False)
    row("cut 6 s p50, 1 conn", "ms", "cut6", "p50", 3, True)
    row("cut 6 s rate, 1 conn", "req/s", "cut6", "rps", 1, False)
    row("TS segment 6 s p50 (nginx: the cut), 1 conn", "ms", "segts", "p50", 3, True)
    row("TS segment 6 s rate (nginx: the cut), 1 conn", "req/s", "segts", "rps", 1, False)
    row("fMP4 segment 6 s p50 (nginx: the cut), 1 conn", "ms", "segm4s", "p50", 3, True)
    row("fMP4 segment 6 s rate (nginx: the cut), 1 conn", "req/s", "segm4s", "rps", 1, False)
    row("cut 6 s p50, 8 conn", "ms", "cut6x8", "p50", 3, True)
    row("cut 6 s rate, 8 conn", "req/s", "cut6x8", "rps", 1, False)
    row("TS segment 6 s p50 (nginx: the cut), 8 conn", "ms", "segtsx8", "p50", 3, True)
    row("TS segment 6 s rate (nginx: the cut), 8 conn", "req/s", "segtsx8", "rps", 1, False)
    row("fMP4 segment 6 s p50 (nginx: the cut), 8 conn", "ms", "segm4sx8", "p50", 3, True)
    row("fMP4 segment 6 s rate (nginx: the cut), 8 conn", "req/s", "segm4sx8", "rps", 1, False)
    for suffix, conns in (("", 1), ("x8", 8)):
        row("cut 6 s server CPU per answer, %d conn" % conns, "us", "cut6" + suffix, "cpu_us", 1, True)
        row("TS segment 6 s server CPU per answer, %d conn" % conns, "us", "segts" + suffix, "cpu_us", 1, True)
        row("fMP4 segment 6 s server CPU per answer, %d conn" % conns, "us", "segm4s" + suffix, "cpu_us", 1, True)
    row("HLS playlist, 1,200 segments, p50", "ms", "m3u8", "p50", 3, True)
    row("DASH manifest p50", "ms", "mpd", "p50", 3, True)
    row("seek CPU per answer, 1 conn", "us", "seek1", "cpu_us", 1, True)
    if library:
        row("library seek rate, 1 conn", "req/s", "lib_seek1", "rps", 1, False)
        row("library seek rate, 8 conn", "req/s", "lib_seek8", "rps", 1, False)
        row("library seek p50, 1 conn", "ms", "lib_seek1", "p50", 2, True)
        row("library seek CPU per answer, 1 conn", "us", "lib_seek1", "cpu_us", 1, True)
        row("library ?start=X rate, 1 conn", "req/s", "lib_start", "rps", 1, False)
        row("library ?start=X, 1 conn", "MB/s", "lib_start", "MBps", 1, False)
        row("static Range of the seek's bytes rate, 1 conn", "req/s", "range1", "rps", 1, False)
        row("static Range of the seek's bytes CPU per answer", "us", "range1", "cpu_us", 1, True)
        row("static Range of the 6 s cut's bytes rate, 1 conn", "req/s", "range6", "rps", 1, False)
        row("static Range of the 6 s cut's bytes CPU per answer", "us", "range6", "cpu_us", 1, True)
        for start in (60, 1800, 3600) if not only or "ttfb" in only else ():
            for i, when in ((0, "first request"), (1, "later")):
                v = {n: ttfb.get(n, {}).get(start, (None, None))[i] for n in columns}
                cells = ["?start=%d time to first byte, %s (ms)" % (start, when)] + [fmt(v[n], 2) for n in columns]
                for n in ratios:
                    cells.append("%.2f" % (v[n] / v[NGINX]) if v[n] is not None and v.get(NGINX) else "-")
                cells.append("lower")
                rows.append(tuple(cells))
    if not only:
        row("peak RSS, all server processes", "MB", None, 0, 1, True)
        row("peak RSS, largest process", "MB", None, 1, 1, True)

    print()
    print("corvena-httpd (movie cache at its default, and off) vs nginx %s, %d worker(s), median of %d wrk runs of %d s, %s"
          % (nginx_version(), args.workers, args.repeat, args.duration,
             time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    for path, by in sizes.items():
        print("  %s%s: %s" % ("GET " if path.startswith("/") else "", path,
                               ", ".join("%s %d bytes" % kv for kv in sorted(by.items()))))
    head = tuple(["metric"] + [heads[n] for n in columns] + ["%s/nginx" % heads[n] for n in ratios] + ["better"])
    k = len(head)
    if args.markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join(["---"] + ["---:"] * (k - 2) + ["---"]) + "|")
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        w = [max(len(x[i]) for x in rows + [head]) for i in range(k)]
        line = lambda r: "  ".join(  # noqa: E731
            r[i].ljust(w[i]) if i in (0, k - 1) else r[i].rjust(w[i]) for i in range(k))
        print(line(head))
        print("  ".join("-" * x for x in w))
        for r in rows:
            print(line(r))
    # The spread of corvena/nginx over the pairs of runs of this session.
    if args.repeat > 1 and pair_ratios:
        print()
        print("corvena/nginx per pair of runs (%d pairs a test, alternating who goes first):" % args.repeat)
        for (key, name), (label, field, rs) in pair_ratios.items():
            q = sorted(rs)
            print("  %-16s %-28s %-5s median %.2f, min %.2f, max %.2f, middle half %.2f-%.2f  [%s]"
                  % (heads[name], label, field, statistics.median(q), q[0], q[-1], q[len(q) // 4], q[(3 * len(q)) // 4],
                     " ".join("%.2f" % r for r in rs)))
    # The adaptive goals, within corvena's own numbers of this run.
    mine = results.get(CORVENA, {})
    for suffix, conns in (("", 1), ("x8", 8)):
        cut = mine.get("cut6" + suffix, {})
        if not cut:
            continue
        print()
        for key, what in (("segts", "MPEG-TS"), ("segm4s", "fMP4")):
            seg = mine.get(key + suffix)
            if seg:
                print("%s segment / progressive cut of the same range, %d conn: p50 %.2f, rate %.2f, server CPU %.2f "
                      "(goal: p50 <= 1, rate >= 1)" % (what, conns, seg["p50"] / cut["p50"], seg["rps"] / cut["rps"],
                                                      seg["cpu_us"] / cut["cpu_us"]))
    if mine.get("m3u8"):
        print("HLS playlist of 1,200 segments: p50 %.3f ms (goal: under 1 ms, cached movie)" % mine["m3u8"]["p50"])
    status = 0
    for srv in servers:
        if srv.error:
            print()
            print("%s failed: %s" % (srv.name, srv.error.strip()))
            status = 2
    shutil.rmtree(tmp, ignore_errors=True)
    return status


def nginx_version():
    try:
        out = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        return out.split("/")[-1]
    except OSError:
        return "?"


if __name__ == "__main__":
    sys.exit(main())
