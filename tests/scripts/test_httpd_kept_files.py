#!/usr/bin/env python3
"""Static files kept open between requests: once a file was served, a
change under its name shows in the very next answer. Renamed over by
another file of the same size and time (new bytes, new entity tag),
written in place, removed, replaced by a link leading out of the document
root, or a directory on its way replaced by one: each answer is what an
answer made from a fresh open of the path would be."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

SECRET = b"SECRET-OUTSIDE-THE-ROOT-1234567"  # as long as the files below
OLD = b"old bytes of the file, 31 long."
NEW = b"NEW BYTES OF THE FILE, 31 LONG!"
assert len(OLD) == len(NEW) == len(SECRET)
STAMP = 1700000000


def write(path, data, stamp=STAMP):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (stamp, stamp))


def renamed_over(srv, name):
    write(os.path.join(srv.tmp, "next"), NEW)
    os.replace(os.path.join(srv.tmp, "next"), os.path.join(srv.root, name))


def written_in_place(srv, name):
    with open(os.path.join(srv.root, name), "r+b") as f:
        f.write(NEW)
    os.utime(os.path.join(srv.root, name), (STAMP + 60, STAMP + 60))


def removed(srv, name):
    os.remove(os.path.join(srv.root, name))


def linked_out(srv, name):
    os.remove(os.path.join(srv.root, name))
    os.symlink(os.path.join(srv.tmp, "outside", "f.txt"), os.path.join(srv.root, name))


def directory_linked_out(srv, name):
    shutil.rmtree(os.path.join(srv.root, os.path.dirname(name)))
    os.symlink(os.path.join(srv.tmp, "outside"), os.path.join(srv.root, os.path.dirname(name)))


# (file, change, status after it, body after it, whether the tag changes)
CASES = [
    ("renamed.txt", renamed_over, 206, NEW[2:9], True),
    ("in_place.txt", written_in_place, 206, NEW[2:9], True),
    ("removed.txt", removed, 404, None, None),
    ("linked.txt", linked_out, 403, None, None),
    ("dir/f.txt", directory_linked_out, 403, None, None),
]

srv = Server()
write(os.path.join(srv.tmp, "outside", "f.txt"), SECRET)
for name, _, _, _, _ in CASES:
    write(os.path.join(srv.root, name), OLD)

with srv:
    for name, change, status, body, new_tag in CASES:
        target = "/" + name
        before = None
        for _ in range(2):  # the second answer comes from the kept file
            got_status, headers, got = srv.get(target, {"Range": "bytes=2-8"})
            check_equal((got_status, got), (206, OLD[2:9]), "%s before the change" % name)
            before = headers.get("etag")
        change(srv, name)
        got_status, headers, got = srv.get(target, {"Range": "bytes=2-8"})
        check_equal(got_status, status, "%s after %s: status" % (name, change.__name__))
        check(SECRET[2:9] not in got, "%s after %s: nothing from outside the root" % (name, change.__name__))
        if body is not None:
            check_equal(got, body, "%s after %s: the new bytes" % (name, change.__name__))
            check(headers.get("etag") != before, "%s after %s: a new entity tag" % (name, change.__name__))
            # A validator of the old file no longer matches.
            got_status, _, got = srv.get(target, {"Range": "bytes=2-8", "If-Range": before})
            check_equal((got_status, got), (200, NEW), "%s after %s: If-Range of the old tag" % (name, change.__name__))

finish()
