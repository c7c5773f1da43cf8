#!/usr/bin/env python3
"""accesslog.format: the combined format read back by a strict parser (and
by goaccess when installed), the other specifiers with values known from the
request, escaping of what the client sent, and a refused format."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

COMBINED = r'%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"'
QUOTED = r'"((?:[^"\\]|\\.)*)"'
COMBINED_LINE = re.compile(r'^(\S+) (\S+) (\S+) \[(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] ' +
                           QUOTED + r' (\d{3}) (\d+|-) ' + QUOTED + ' ' + QUOTED + '$')


def log_lines(srv, count, within=5):
    deadline = time.time() + within
    while True:
        with open(srv.access_log) as f:
            lines = f.read().splitlines()
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.05)


def raw_exchange(srv, request):
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


# ---- the combined format ------------------------------------------------
with Server(config='accesslog.format = "%s"' % COMBINED, files={"page.txt": "0123456789"}) as srv:
    requests = [
        ("/page.txt", {"Referer": "http://example.org/list", "User-Agent": "Player/1.0"}, 200, "10"),
        ("/missing", {"User-Agent": "Player/1.0"}, 404, None),
        ("/page.txt", {"Range": "bytes=2-4"}, 206, "3"),
        ("/page.txt?x=1", {"User-Agent": 'evil" 200 1 "x\\'}, 200, "10"),
    ]
    for target, headers, _, _ in requests:
        srv.get(target, headers)
    lines = log_lines(srv, len(requests))
    check_equal(len(lines), len(requests), "one line per request")
    for line, (target, headers, status, size) in zip(lines, requests):
        match = COMBINED_LINE.match(line)
        if not check(match is not None, "a combined line: %r" % line):
            continue
        host, ident, user, _, request, got_status, got_size, referer, agent = match.groups()
        check_equal((host, ident, user), ("127.0.0.1", "-", "-"), "client, ident and user")
        check_equal(request, "GET %s HTTP/1.1" % target, "request line")
        check_equal(int(got_status), status, "status of " + target)
        if size is not None:
            check_equal(got_size, size, "body bytes of " + target)
        check_equal(referer, headers.get("Referer", "-"), "referer")
        if '"' not in headers.get("User-Agent", ""):
            check_equal(agent, headers.get("User-Agent", "-"), "user agent")
    check('\\x22 200 1 \\x22x\\x5c' in lines[-1], "quotes and backslashes of the client are escaped: " + lines[-1])

    goaccess = shutil.which("goaccess")
    if goaccess:
        report = os.path.join(srv.tmp, "report.json")
        done = subprocess.run([goaccess, srv.access_log, "--log-format=COMBINED", "--no-global-config",
                               "-o", report], capture_output=True, text=True, timeout=30)
        if check_equal(done.returncode, 0, "goaccess reads the log: " + done.stderr[-300:]):
            with open(report) as f:
                general = json.load(f)["general"]
            check_equal((general["total_requests"], general["failed_requests"]), (len(requests), 0),
                        "goaccess parses every line as COMBINED")

# ---- the other specifiers ------------------------------------------------
fields = ["%a", "%A", "%p", "%m", "%U", "%q", "%H", "%V", "%v", "%s", "%b", "%B", "%O", "%I", "%X",
          "%{Content-Type}o", "%{X-Missing}i", "%f", "%D", "%T", "%{ms}T", "%{%Y}t", "%%"]
with Server(config='accesslog.format = "%s"' % "|".join(fields),
            files={"page.txt": "0123456789", "big.bin": b"\0" * (8 << 20)}) as srv:
    request = b"GET /page.txt?a=1&b=%20 HTTP/1.1\r\nHost: Media.Example:8080\r\n\r\n"
    raw_exchange(srv, request + b"GET /page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    # A download the client drops half way.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(1000)
    lines = log_lines(srv, 3)
    check_equal(len(lines), 3, "three lines")
    first = lines[0].split("|")
    check_equal(len(first), len(fields), "one field per specifier: " + lines[0])
    values = dict(zip(fields, first))
    expected = {
        "%a": "127.0.0.1", "%A": "127.0.0.1", "%p": str(srv.port), "%m": "GET", "%U": "/page.txt",
        "%q": "a=1&b=%20", "%H": "HTTP/1.1", "%V": "media.example:8080", "%v": "media.example:8080",
        "%s": "200", "%b": "10", "%B": "10", "%I": str(len(request)), "%X": "+",
        "%{Content-Type}o": "text/plain", "%{X-Missing}i": "-",
        "%f": os.path.join(os.path.realpath(srv.root), "page.txt"), "%T": "0", "%{%Y}t": time.strftime("%Y"),
        "%%": "%",
    }
    for specifier, want in expected.items():
        check_equal(values.get(specifier), want, specifier)
    check(int(values["%O"]) > 10 + 100, "%%O counts the header too: %s" % values["%O"])
    check(values["%D"].isdigit() and int(values["%D"]) < 5000000, "%%D in microseconds: %s" % values["%D"])
    check(values["%{ms}T"].isdigit(), "%{ms}T in milliseconds")
    second = dict(zip(fields, lines[1].split("|")))
    check_equal((second["%q"], second["%X"], second["%V"]), ("", "-", "x"), "no query, connection closed after")
    third = dict(zip(fields, lines[2].split("|")))
    check_equal(third["%X"], "X", "a download cut short is marked X")
    check(int(third["%b"]) < (8 << 20), "the bytes of the cut download are what was sent")

# ---- a format that is not understood ---------------------------------------
srv = Server(config='accesslog.format = "%h %Z"')
done = subprocess.run([BINARY, "--test", "--config", srv.config_path], capture_output=True, text=True, timeout=10)
check(done.returncode == 1 and re.search(r"test\.conf:\d+: accesslog\.format: .*%Z", done.stderr),
      "an unknown specifier is refused with its place: " + done.stderr)
shutil.rmtree(srv.tmp, ignore_errors=True)

finish()
