#!/usr/bin/env python3
"""The bytes a cut carries: 10-second cuts of the 2-hour benchmark movie,
interleaved (long.mp4) and with its tracks stored one after the other
(long-apart.mp4, made by make_media.sh), from corvena and from nginx's mp4
module in the same run. For each cut: the bytes of the samples it keeps
(as ffprobe counts them), its header (everything before the media data),
what the answer carries beyond the two, and the size of nginx's answer.

Usage: bench/cut_size.py [--build DIR] [--media DIR] [--markdown]

Needs ffprobe, nginx (nginx-extras, for its mp4 module) and a build with
the corvena tool (default build/bench or build/dev)."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FILES = ["long.mp4", "long-apart.mp4"]
QUERIES = ["start=600&end=610", "start=3600&end=3610", "start=7000&end=7010"]


def argument(name, default):
    if name in sys.argv:
        return sys.argv[sys.argv.index(name) + 1]
    return default


def corvena_tool():
    build = argument("--build", None)
    for candidate in ([build] if build else []) + [os.path.join(ROOT, "build", "bench"),
                                                   os.path.join(ROOT, "build", "dev")]:
        tool = os.path.join(candidate, "tools", "corvena")
        if os.access(tool, os.X_OK):
            return tool
    sys.exit("cut_size.py: no corvena tool built (--build DIR)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(media, work):
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(binary, os.X_OK):
        return None, None
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off;
master_process off;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(w)s/body;
    proxy_temp_path %(w)s/proxy;
    fastcgi_temp_path %(w)s/fastcgi;
    uwsgi_temp_path %(w)s/uwsgi;
    scgi_temp_path %(w)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(media)s;
        location ~ \\.mp4$ { mp4; mp4_max_buffer_size 64m; }
    }
}
""" % {"w": work, "port": port, "media": media})
    process = subprocess.Popen([binary, "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    return None, None


def nginx_size(port, name, query):
    with urllib.request.urlopen("http://127.0.0.1:%d/%s?%s" % (port, name, query)) as answer:
        size = 0
        while True:
            piece = answer.read(1 << 20)
            if not piece:
                return size
            size += len(piece)


def media_data(path):
    """(first byte, size) of the mdat payload."""
    with open(path, "rb") as f:
        at = 0
        while True:
            head = f.read(16)
            if len(head) < 8:
                return None
            size, kind = struct.unpack(">I4s", head[:8])
            header = 8
            if size == 1:
                size = struct.unpack(">Q", head[8:16])[0]
                header = 16
            if kind == b"mdat":
                return at + header, size - header
            at += size
            f.seek(at)


def kept_bytes(path):
    output = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "json", path],
                            capture_output=True, text=True, check=True).stdout
    return sum(int(p["size"]) for p in json.loads(output)["packets"])


def main():
    media = os.path.abspath(argument("--media", os.path.join(HERE, "media")))
    missing = [f for f in FILES if not os.path.exists(os.path.join(media, f))]
    if missing:
        sys.exit("cut_size.py: %s missing in %s (bench/make_media.sh)" % (", ".join(missing), media))
    tool = corvena_tool()
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvena-cut-size-") as work:
        nginx, port = start_nginx(media, work)
        try:
            for name in FILES:
                for query in QUERIES:
                    out = os.path.join(work, "cut.mp4")
                    subprocess.run([tool, "cut", os.path.join(media, name), query, "-o", out], check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    size = os.path.getsize(out)
                    start, payload = media_data(out)
                    kept = kept_bytes(out)
                    theirs = nginx_size(port, name, query) if nginx else None
                    rows.append((name, query, kept, start, size, size - kept - start, theirs))
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait()

    markdown = "--markdown" in sys.argv
    head = ["file", "query", "kept sample bytes", "header", "answer", "beyond kept + header", "nginx answer",
            "answer / nginx"]
    if markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
    else:
        print("\t".join(head))
    for name, query, kept, header, size, extra, theirs in rows:
        cells = [name, query, str(kept), str(header), str(size), "%d (%.3f %%)" % (extra, 100.0 * extra / kept),
                 str(theirs) if theirs is not None else "-",
                 "%.4f" % (float(size) / theirs) if theirs else "-"]
        print(("| " + " | ".join(cells) + " |") if markdown else "\t".join(cells))


if __name__ == "__main__":
    main()
