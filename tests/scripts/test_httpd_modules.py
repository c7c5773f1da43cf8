#!/usr/bin/env python3
"""The modules corvena-httpd provides under lighttpd's names: mod_access,
mod_alias, mod_redirect, mod_rewrite, mod_dirlisting and mod_staticfile,
with their keys in conditions, against one table of requests."""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

CONFIG = r'''
server.modules += ( "mod_access", "mod_alias", "mod_redirect", "mod_rewrite" )
index-file.names = ( "index.html", "index.inc" )
url.access-deny = ( "~", ".inc" )
static-file.exclude-extensions = ( ".php" )
$HTTP["url"] =^ "/private/" {
  url.access-allow = ( ".txt" )
}
alias.url = ( "/media/" => "ALIASED/", "/js" => "ALIASED/js", "/m" => "ALIASED/" )
$HTTP["host"] =~ "^www\.(.*)$" {
  url.redirect = ( "^/(.*)" => "http://%1/$1" )
}
$HTTP["host"] == "moved.example" {
  url.redirect = ( "^/old/(\d+)" => "/new/$1" )
  url.redirect-code = 302
}
url.rewrite-once = ( "^/id/(\d+)$" => "/show.txt?id=$1" )
url.redirect = ( "^/go/([^?]*)" => "/there/$1${qsa}", "^/parts/" => "/p?${url.path}&${url.query}&${nothing}" )
url.rewrite-repeat = ( "^/a/(.*)" => "/b/$1", "^/b/(.*)" => "/plain/$1" )
url.rewrite-if-not-file = ( "^/app/(.*)" => "/front.txt?route=$1" )
$HTTP["url"] == "/show.txt" {
  static-file.etags = "disable"
}
$HTTP["url"] =^ "/listed/" {
  dir-listing.activate = "enable"
  dir-listing.encoding = "utf-8"
  dir-listing.exclude = ( "\.bak$" )
}
'''

srv = Server(files={
    "index.html": "home\n",
    "notes~": "backup\n",
    "conf.inc": "secret include\n",
    "run.php": "<?php ?>\n",
    "show.txt": "show\n",
    "front.txt": "front controller\n",
    "app/real.txt": "a real file\n",
    "plain/x.txt": "plain x\n",
    "private/ok.txt": "ok\n",
    "private/no.html": "no\n",
    "incdir/index.inc": "index include\n",
    "listed/one.txt": "1\n",
    "listed/<b>&.txt": "2\n",
    "listed/.hidden": "3\n",
    "listed/old.bak": "4\n",
    "listed/sub/deep.txt": "5\n",
    "unlisted/one.txt": "1\n",
})
aliased = os.path.join(srv.tmp, "aliased")
os.makedirs(os.path.join(aliased, "js"))
with open(os.path.join(aliased, "clip.txt"), "w") as f:
    f.write("aliased clip\n")
with open(os.path.join(aliased, "js", "lib.js"), "w") as f:
    f.write("lib\n")
with open(os.path.join(srv.tmp, "secret.txt"), "w") as f:
    f.write("SECRET\n")
with open(srv.config_path, "a") as f:
    f.write(CONFIG.replace("ALIASED", aliased))

with srv:
    cases = [
        # (target, host, status, body or None, location or None)
        ("/", None, 200, b"home\n", None),
        ("/notes~", None, 403, None, None),
        ("/conf.inc", None, 403, None, None),
        ("/incdir/", None, 403, None, None),          # the index file found is denied too
        ("/run.php", None, 403, None, None),
        ("/private/ok.txt", None, 200, b"ok\n", None),
        ("/private/no.html", None, 403, None, None),
        ("/media/clip.txt", None, 200, b"aliased clip\n", None),
        ("/media/../secret.txt", None, 404, None, None),   # normalised before the alias
        ("/media..%2fsecret.txt", None, 400, None, None),
        ("/js/lib.js", None, 200, b"lib\n", None),
        ("/media/js?x=1", None, 301, None, "/media/js/?x=1"),  # a directory below an alias
        ("/js../secret.txt", None, 404, None, None),      # ".../js../secret.txt"
        ("/m../secret.txt", None, 403, None, None),       # ".../aliased/../secret.txt" is refused
        ("/mclip.txt", None, 200, b"aliased clip\n", None),
        ("/x/y?z=1", "www.example.org", 301, None, "http://example.org/x/y?z=1"),
        ("/old/42", "moved.example", 302, None, "/new/42"),
        ("/go/clip.mp4?start=10", None, 301, None, "/there/clip.mp4?start=10"),
        ("/go/clip.mp4", None, 301, None, "/there/clip.mp4"),
        ("/parts/a?b=1", None, 301, None, "/p?/parts/a&b=1&${nothing}"),
        ("/old/x", "moved.example", 404, None, None),
        ("/id/7", None, 200, b"show\n", None),
        ("/a/x.txt", None, 200, b"plain x\n", None),
        ("/app/real.txt", None, 200, b"a real file\n", None),
        ("/app/some/route", None, 200, b"front controller\n", None),
    ]
    for target, host, status, body, location in cases:
        headers = {"Host": host} if host else {}
        got_status, got_headers, got_body = srv.get(target, headers)
        check_equal(got_status, status, "%s (host %s)" % (target, host))
        if body is not None:
            check_equal(got_body, body, "%s body" % target)
        if location is not None:
            check_equal(got_headers.get("location"), location, "%s location" % target)
        check(b"SECRET" not in got_body, "%s: nothing outside the roots" % target)

    # static-file.etags in a condition.
    _, shown, _ = srv.get("/show.txt")
    _, other, _ = srv.get("/front.txt")
    check("etag" not in shown and "etag" in other, "static-file.etags = \"disable\" drops the ETag")

    # The listing: escaped names, hidden and excluded entries left out.
    status, headers, page = srv.get("/listed/")
    check_equal(status, 200, "listing status")
    check_equal(headers.get("content-type"), "text/html;charset=utf-8", "listing type")
    check(b'href="./one.txt"' in page and b"sub/" in page, "listing names files and directories")
    check(b"&lt;b&gt;&amp;.txt" in page and b"<b>&" not in page, "listing escapes names")
    check(b"%3Cb%3E" in page, "listing encodes links")
    check(b".hidden" not in page and b"old.bak" not in page, "listing hides dot files and excluded names")
    status, _, _ = srv.get("/unlisted/")
    check_equal(status, 403, "a directory without an index and no listing")
    status, _, page = srv.request("HEAD", "/listed/")
    check_equal((status, page), (200, b""), "HEAD of a listing")

# A graceful restart with a configuration that leaves a module out: none
# of the module's old settings apply any more.
restart = Server(config='\n# extra\nserver.modules += ( "mod_access" )\nurl.access-deny = ( ".txt" )',
                 files={"a.txt": "a\n"})
with open(restart.config_path) as f:
    harness_lines = f.read().split("\n# extra\n")[0]


def restart_with(extra, count):
    with open(restart.config_path, "w") as f:
        f.write(harness_lines + "\n" + extra + "\n")
    restart.process.send_signal(signal.SIGUSR1)
    deadline = time.time() + 10
    while time.time() < deadline and restart.output().count("configuration read again") < count:
        time.sleep(0.05)
    check(restart.output().count("configuration read again") == count, "restarted: " + restart.output())


with restart:
    check_equal(restart.get("/a.txt")[0], 403, "denied before the restart")
    restart_with("", 1)
    check_equal(restart.get("/a.txt")[0], 200, "mod_access left out after the restart")
    restart_with('server.modules += ( "mod_access" )\nurl.access-deny = ( "a.txt" )', 2)
    check_equal(restart.get("/a.txt")[0], 403, "and read again after the next one")

# A lighttpd module the server does not provide is refused by name, with
# the file and line of its entry.
bad = Server(config='server.modules += ( "mod_access",\n  "mod_fastcgi" )\n')
result = subprocess.run([BINARY, "--test", "--config", bad.config_path], capture_output=True, text=True)
check_equal(result.returncode, 1, "mod_fastcgi refused")
check("test.conf:%d: server.modules: corvena-httpd does not provide mod_fastcgi"
      % (open(bad.config_path).read().count("\n") - 1) in result.stderr, "refusal names the module: " + result.stderr)
shutil.rmtree(bad.tmp, ignore_errors=True)

finish()
