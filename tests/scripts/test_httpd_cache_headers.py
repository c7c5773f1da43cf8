#!/usr/bin/env python3
"""Headers for caches and CDNs: etag.use-inode/-mtime/-size make identical
files on several origins carry the same entity tag, for static files and
cut answers alike."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, MODULE_DIR, Server, check, check_equal, finish, require_binary  # noqa: E402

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

finish()
