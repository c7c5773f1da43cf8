#!/usr/bin/env python3
"""mod_secdownload: signed, expiring links by md5, hmac-sha1 and
hmac-sha256, working together with cut queries."""

import base64
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)

SECRET = "not-so-public"

srv = Server(modules=["corvena", "mod_secdownload"], files={"open.txt": "open\n"},
             plugin_config='corvena.extensions = ( ".mp4" )')
protected = os.path.join(srv.tmp, "protected")
os.mkdir(protected)
with open(os.path.join(protected, "notes.txt"), "w") as f:
    f.write("protected notes\n")
shutil.copyfile(os.path.join(FIXTURES, "h264_baseline.mp4"), os.path.join(protected, "movie.mp4"))
with open(srv.config_path, "a") as f:
    f.write('''
secdownload.secret = "%s"
secdownload.document-root = "%s"
secdownload.uri-prefix = "/dl/"
secdownload.timeout = 120
$HTTP["host"] == "sha1.example" {
  secdownload.algorithm = "hmac-sha1"
}
$HTTP["host"] == "sha256.example" {
  secdownload.algorithm = "hmac-sha256"
}
''' % (SECRET, protected))


def link(path, algorithm="md5", stamp=None, secret=SECRET):
    stamp = "%08x" % (int(time.time()) if stamp is None else stamp)
    if algorithm == "md5":
        token = hashlib.md5((secret + path + stamp).encode()).hexdigest()
    else:
        digest = hmac.new(secret.encode(), ("/" + stamp + path).encode(),
                          hashlib.sha1 if algorithm == "hmac-sha1" else hashlib.sha256).digest()
        token = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
    return "/dl/%s/%s%s" % (token, stamp, path)


now = int(time.time())
good = link("/notes.txt")
with srv:
    cases = [
        # (target, host, status, body)
        (good, None, 200, b"protected notes\n"),
        (link("/notes.txt", "hmac-sha1"), "sha1.example", 200, b"protected notes\n"),
        (link("/notes.txt", "hmac-sha256"), "sha256.example", 200, b"protected notes\n"),
        (link("/notes.txt", "hmac-sha1"), None, 403, None),          # md5 expected here
        (link("/notes.txt", stamp=now - 1000), None, 410, None),      # expired
        (link("/notes.txt", stamp=now + 1000), None, 410, None),      # from the future
        (link("/notes.txt", secret="guess"), None, 403, None),
        (good.replace("notes.txt", "movie.mp4"), None, 403, None),   # signed for another file
        ("/dl/short/1234/notes.txt", None, 403, None),
        (link("/missing.txt"), None, 404, None),
        (link("/../open.txt"), None, 400, None),
        ("/open.txt", None, 200, b"open\n"),                          # outside the prefix
        ("/notes.txt", None, 404, None),
    ]
    for target, host, status, body in cases:
        got_status, _, got_body = srv.get(target, {"Host": host} if host else {})
        check_equal(got_status, status, "%s (host %s)" % (target, host))
        if body is not None:
            check_equal(got_body, body, target + " body")

    # A cut of a signed movie: the query is not part of the signature.
    status, headers, body = srv.get(link("/movie.mp4") + "?start=2")
    check_equal(status, 200, "signed cut")
    check_equal(headers.get("content-type"), "video/mp4", "signed cut type")
    check("x-mod-corvena" in headers, "the cut comes from the plug-in")
    whole = os.path.getsize(os.path.join(protected, "movie.mp4"))
    check(0 < len(body) < whole, "the cut is shorter than the movie (%d of %d)" % (len(body), whole))
    if shutil.which("ffprobe"):
        cut = os.path.join(srv.tmp, "cut.mp4")
        with open(cut, "wb") as f:
            f.write(body)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", cut],
                               capture_output=True, text=True)
        check(probe.returncode == 0 and probe.stdout.strip() not in ("", "N/A"),
              "ffprobe reads the signed cut: " + probe.stderr)

# Bad settings are refused with their file and line.
for setting, message in [('secdownload.algorithm = "sha512"', 'secdownload.algorithm must be'),
                         ('secdownload.document-root = "relative"', "secdownload.document-root must be an absolute path")]:
    bad = Server(modules=["mod_secdownload"], config=setting)
    line = open(bad.config_path).read().splitlines().index(setting) + 1
    result = subprocess.run([BINARY, "--test", "--config", bad.config_path], capture_output=True, text=True)
    check("test.conf:%d: %s" % (line, message) in result.stderr, "refused: " + result.stderr)
    shutil.rmtree(bad.tmp, ignore_errors=True)

finish()
