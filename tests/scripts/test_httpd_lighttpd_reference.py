#!/usr/bin/env python3
"""Debian's own lighttpd configuration, with the conf-available snippets
of the modules corvena-httpd provides enabled, loads with
`corvena-httpd --test`; with the document root and the port pointed at a
test folder, corvena-httpd and lighttpd answer a table of requests with
the same statuses, headers and bodies."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, SKIP, check, check_equal, finish, free_port, require_binary  # noqa: E402
import http.client  # noqa: E402

require_binary()
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
DEBIAN = "/etc/lighttpd"
if not os.access(LIGHTTPD, os.X_OK) or not os.path.exists(os.path.join(DEBIAN, "lighttpd.conf")):
    print("skipped: Debian's lighttpd package is not installed")
    sys.exit(SKIP)

# The snippets of conf-available/ for the modules corvena-httpd provides.
SNIPPETS = ["05-setenv.conf", "10-dir-listing.conf", "10-expire.conf", "10-no-www.conf", "10-rewrite.conf",
            "10-status.conf", "11-extforward.conf", "90-javascript-alias.conf"]

tmp = tempfile.mkdtemp(prefix="corvena-reference-")
www = os.path.join(tmp, "www")
aliased = os.path.join(tmp, "aliased")
enabled = os.path.join(tmp, "conf-enabled")
for directory in (www, aliased, enabled, os.path.join(www, "listed"), os.path.join(www, "listed", "sub")):
    os.makedirs(directory, exist_ok=True)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


write(os.path.join(www, "index.html"), "<h1>home</h1>\n")
write(os.path.join(www, "notes.inc"), "include\n")
write(os.path.join(www, "backup~"), "backup\n")
write(os.path.join(www, "run.php"), "<?php ?>\n")
write(os.path.join(www, "style.css"), "body {}\n")
write(os.path.join(www, "blob.bin"), bytes(range(256)) * 40)
write(os.path.join(www, "listed", "one.txt"), "one\n")
write(os.path.join(www, "listed", ".hidden"), "hidden\n")
write(os.path.join(aliased, "clip.txt"), "aliased\n")
for name in SNIPPETS:
    os.symlink(os.path.join(DEBIAN, "conf-available", name), os.path.join(enabled, name))
write(os.path.join(enabled, "50-test-alias.conf"), 'alias.url += ( "/media/" => "%s/" )\n' % aliased)

with open(os.path.join(DEBIAN, "lighttpd.conf")) as f:
    debian = f.read()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def pointed_at_test_folder(port, name):
    """Debian's file with the document root, the port, the logs, the pid
    file and the included folder in the test folder, listening on loopback
    only. The user switch is left out: it needs root."""
    text = debian
    replacements = [
        (r'^server\.document-root\s*=.*$', 'server.document-root = "%s"' % www),
        (r'^server\.port\s*=.*$', 'server.port = %d\nserver.bind = "127.0.0.1"' % port),
        (r'^server\.errorlog\s*=.*$', 'server.errorlog = "%s/%s-error.log"' % (tmp, name)),
        (r'^server\.pid-file\s*=.*$', 'server.pid-file = "%s/%s.pid"' % (tmp, name)),
        (r'^server\.(username|groupname)\s*=.*$', ''),
        (r'/etc/lighttpd/conf-enabled/', enabled + '/'),
        # Debian's IPv6 listener, on loopback as well (and left out where
        # the machine has no IPv6 loopback to bind).
        (r'^(include_shell "/usr/share/lighttpd/use-ipv6.pl " \+ server.port)$',
         r'\1 + " | sed s/::/::1/"' if ipv6_loopback() else r'\1 + " >/dev/null"'),
    ]
    for pattern, replacement in replacements:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        check(count >= 1, "Debian's lighttpd.conf has %s" % pattern)
    path = os.path.join(tmp, name + ".conf")
    write(path, text)
    return path


corvena_port, lighttpd_port = free_port(), free_port()
corvena_conf = pointed_at_test_folder(corvena_port, "corvena")
lighttpd_conf = pointed_at_test_folder(lighttpd_port, "lighttpd")

result = subprocess.run([BINARY, "--test", "--config", corvena_conf], capture_output=True, text=True)
check_equal(result.returncode, 0, "corvena-httpd --test on Debian's configuration: " + result.stderr)
check("server.feature-flags" in result.stderr, "lighttpd's tuning keys are named in warnings")
result = subprocess.run([LIGHTTPD, "-tt", "-f", lighttpd_conf], capture_output=True, text=True)
check_equal(result.returncode, 0, "lighttpd -tt on the same file: " + result.stderr)


def start(command, port, name):
    log = open(os.path.join(tmp, name + ".out"), "wb")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 15
    while time.time() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited with %d" % (name, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process, log
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(name + " did not start listening")


def ask(port, method, target, headers, address="127.0.0.1"):
    conn = http.client.HTTPConnection(address, port, timeout=10)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True, skip_host="Host" in headers)
        for key, value in headers.items():
            conn.putheader(key, value)
        conn.endheaders()
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


# (what, method, target, request headers)
REQUESTS = [
    ("index", "GET", "/", {}),
    ("index of a folder by its name", "GET", "/listed", {}),
    ("403 by url.access-deny (.inc)", "GET", "/notes.inc", {}),
    ("403 by url.access-deny (~)", "GET", "/backup~", {}),
    ("403 by static-file.exclude-extensions", "GET", "/run.php", {}),
    ("alias", "GET", "/media/clip.txt", {}),
    ("redirect of www. hosts", "GET", "/a/b?x=1", {"Host": "www.example.org"}),
    ("dir listing", "GET", "/listed/", {}),
    ("dir listing, HEAD", "HEAD", "/listed/", {}),
    ("static Range", "GET", "/blob.bin", {"Range": "bytes=100-199"}),
    ("static suffix Range", "GET", "/blob.bin", {"Range": "bytes=-10"}),
    ("unsatisfiable Range", "GET", "/blob.bin", {"Range": "bytes=999999-"}),
    ("static file", "GET", "/style.css", {}),
    ("missing file", "GET", "/nothing.txt", {}),
]
# Headers compared; error pages and listings are each server's own, so
# their bodies and lengths are not.
COMPARED = ["content-type", "location", "content-range", "accept-ranges"]

processes = []
try:
    processes.append(start([BINARY, "--config", corvena_conf], corvena_port, "corvena"))
    processes.append(start([LIGHTTPD, "-D", "-f", lighttpd_conf], lighttpd_port, "lighttpd"))
    for what, method, target, headers in REQUESTS:
        ours = ask(corvena_port, method, target, headers)
        theirs = ask(lighttpd_port, method, target, headers)
        check_equal(ours[0], theirs[0], what + ": status")
        for name in COMPARED:
            if ours[0] >= 400 and name == "content-type":
                continue
            # Where lighttpd differs from RFC 9110, corvena-httpd keeps to
            # it: a 416 names the length (bytes */length), and a generated
            # listing, which is not sent in ranges, does not offer them.
            if (ours[0] == 416 and name == "content-range") or ("listing" in what and name == "accept-ranges"):
                continue
            check_equal(ours[1].get(name), theirs[1].get(name), "%s: %s" % (what, name))
        for name in ("etag", "last-modified"):
            check_equal(name in ours[1], name in theirs[1], "%s: has %s" % (what, name))
        if ours[0] in (200, 206) and "listing" not in what:
            check_equal(ours[2], theirs[2], what + ": body")
            check_equal(ours[1].get("content-length"), theirs[1].get("content-length"), what + ": content-length")
    if ipv6_loopback():
        # Debian's use-ipv6.pl adds $SERVER["socket"] == "[::]:PORT" (here [::1]).
        ours, theirs = ask(corvena_port, "GET", "/", {}, "::1"), ask(lighttpd_port, "GET", "/", {}, "::1")
        check_equal((ours[0], ours[2]), (theirs[0], theirs[2]), "index over the IPv6 listener")
    listing = ask(corvena_port, "GET", "/listed/", {})[2]
    check(b"one.txt" in listing and b".hidden" not in listing, "the listing hides dot files, as Debian's lighttpd does")
finally:
    for process, log in processes:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
    if os.environ.get("KEEP_REFERENCE_TMP"):
        print("kept " + tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)

finish()
