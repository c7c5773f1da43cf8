#!/usr/bin/env python3
"""Headers for caches and CDNs: etag.use-inode/-mtime/-size make identical
files on several origins carry the same entity tag; expire.url and
expire.mimetypes give Expires and Cache-Control; setenv adds and sets
headers. For static files and cut answers alike."""

import email.utils
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, FIXTURES, MODULE_DIR, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()
have_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))
MOVIE = "h264_aac_bframes.mp4"


def two_copies(srv):
    """The same files under /a/ and /b/: same bytes and times, other inodes."""
    for name, content in (("page.txt", "same on every origin\n"),):
        for where in ("a", "b"):
            os.utime(srv.add_file(where + "/" + name, content), (1700000000, 1700000000))
    if have_plugin:
        for where in ("a", "b"):
            path = os.path.join(srv.root, where, MOVIE)
            shutil.copyfile(os.path.join(FIXTURES, MOVIE), path)
            os.utime(path, (1700000000, 1700000000))


def tags(srv, target):
    return [srv.get("/%s/%s" % (where, target))[1].get("etag") for where in ("a", "b")]


targets = ["page.txt"] + (["%s?start=1.5" % MOVIE] if have_plugin else [])
plugin = dict(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )') if have_plugin else {}

for config, same, present in [
    ("", False, True),                              # the inode is part of the tag by default
    ('etag.use-inode = "disable"', True, True),
    ('etag.use-inode = "disable"\netag.use-mtime = "disable"\netag.use-size = "disable"', True, False),
]:
    srv = Server(config=config, **plugin)
    two_copies(srv)
    with srv:
        for target in targets:
            a, b = tags(srv, target)
            what = "%s with %r" % (target, config.replace("\n", "; "))
            check_equal(a is not None, present, "%s: an entity tag" % what)
            check_equal(a == b, same, "%s: same tag on both copies (%r, %r)" % (what, a, b))
            if present and same:
                status, _, _ = srv.get("/b/" + target, {"If-None-Match": a})
                check_equal(status, 304, "%s: the tag of one copy revalidates the other" % what)
        # Without the inode, a changed file still gets a new tag.
        if same and present:
            before = tags(srv, "page.txt")[0]
            os.utime(os.path.join(srv.root, "a", "page.txt"), (1700000100, 1700000100))
            check(tags(srv, "page.txt")[0] != before, "a new modification time gives a new tag")

# ---- expire and setenv ---------------------------------------------------
CONFIG = r'''
server.modules += ( "mod_expire", "mod_setenv" )
expire.url = ( "/a/" => "access plus 1 hours", "/b/" => "modification 2 days" )
expire.mimetypes = ( "text/html" => "access 10 minutes" )
setenv.add-response-header = ( "X-Origin" => "one", "Access-Control-Allow-Origin" => "*" )
$HTTP["url"] =^ "/c/" {
  setenv.set-response-header = ( "Cache-Control" => "public, max-age=60, immutable" )
  expire.url = ( "/c/" => "access 1 years" )
}
setenv.add-request-header = ( "X-Seen-By" => "origin" )
accesslog.format = "%U %{X-Seen-By}i %{Cache-Control}o"
'''
MTIME = 1700000000
modules = ["corvena"] if have_plugin else []
srv = Server(config=CONFIG, modules=modules, plugin_config=plugin.get("plugin_config"))
for where in ("a", "b", "c", "d"):
    os.utime(srv.add_file(where + "/page.txt", "page\n"), (MTIME, MTIME))
    if have_plugin:
        path = os.path.join(srv.root, where, MOVIE)
        shutil.copyfile(os.path.join(FIXTURES, MOVIE), path)
srv.add_file("d/page.html", "<p>page</p>")


def max_age(headers):
    value = headers.get("cache-control", "")
    return int(value.split("max-age=")[1].split(",")[0]) if "max-age=" in value else None


def expires_in(headers):
    return email.utils.parsedate_to_datetime(headers["expires"]).timestamp() - time.time()


with srv:
    for target in targets:
        status, headers, _ = srv.get("/a/" + target)
        check_equal((status, max_age(headers)), (200, 3600), "/a/%s: access plus 1 hours" % target)
        check(abs(expires_in(headers) - 3600) < 5, "/a/%s: Expires in an hour" % target)
        check_equal((headers.get("x-origin"), headers.get("access-control-allow-origin")), ("one", "*"),
                    "/a/%s: the added headers" % target)
        if "etag" in headers:
            status, again, _ = srv.get("/a/" + target, {"If-None-Match": headers["etag"]})
            check_equal((status, max_age(again)), (304, 3600), "/a/%s: a 304 renews the lifetime" % target)
        status, headers, _ = srv.get("/a/" + target, {"Range": "bytes=0-3"})
        check_equal((status, max_age(headers)), (206, 3600), "/a/%s: a part carries the lifetime" % target)

    status, headers, _ = srv.get("/b/page.txt")
    expires = email.utils.parsedate_to_datetime(headers["expires"]).timestamp()
    check_equal((status, expires, max_age(headers)), (200, MTIME + 2 * 86400, 0),
                "modification plus 2 days, long past: expired")
    status, headers, _ = srv.get("/c/page.txt")
    check_equal(headers.get("cache-control"), "public, max-age=60, immutable",
                "setenv.set-response-header has the last word")
    status, headers, _ = srv.get("/d/page.html")
    check_equal(max_age(headers), 600, "expire.mimetypes by the answer's type")
    status, headers, _ = srv.get("/d/page.txt")
    check_equal(("cache-control" in headers, "expires" in headers), (False, False), "no rule, no lifetime")
    status, headers, _ = srv.get("/a/missing.txt")
    check_equal((status, "cache-control" in headers, headers.get("x-origin")), (404, False, "one"),
                "an error gets the added headers, not a lifetime")
    time.sleep(0.2)
    with open(srv.access_log) as f:
        log = f.read()
    check("/a/page.txt origin max-age=3600" in log, "the added request header and the answer's, as logged: " +
          log[:200])

for bad, word in [('setenv.add-response-header = ( "Content-Length" => "1" )', "set by the server"),
                  ('setenv.add-response-header = ( "X-A: b" => "a" )', "not a header name"),
                  ('expire.url = ( "/" => "access plus soon" )', "not a time")]:
    srv = Server(config='server.modules += ( "mod_expire", "mod_setenv" )\n' + bad)
    done = subprocess.run([BINARY, "--test", "--config", srv.config_path], capture_output=True, text=True, timeout=10)
    check(done.returncode == 1 and word in done.stderr and "test.conf:" in done.stderr,
          "refused: %s: %s" % (bad, done.stderr.strip()))
    shutil.rmtree(srv.tmp, ignore_errors=True)

finish()
