#!/usr/bin/env python3
"""Request paths: escapes from the document root are refused and nothing
outside it is ever served; harmless spellings of inside paths work."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary, status_of  # noqa: E402

require_binary()

SECRET = b"TOP-SECRET-CONTENT"

# A site whose document root is a link to its current release.
RELEASES = {"one": b"release one\n", "two": b"release two\n"}
srv_tmp_config = '$HTTP["host"] == "releases.example" {\n  server.document-root = "%s"\n}\n'

srv = Server(files={"notes.txt": "inside\n", "sub/page.txt": "sub page\n"}, config=srv_tmp_config % "@CURRENT@")
current = os.path.join(srv.tmp, "current")
for name, body in RELEASES.items():
    os.mkdir(os.path.join(srv.tmp, name))
    with open(os.path.join(srv.tmp, name, "index.txt"), "wb") as f:
        f.write(body)
os.symlink(os.path.join(srv.tmp, "one"), current)
with open(srv.config_path) as f:
    config_text = f.read().replace("@CURRENT@", current)
with open(srv.config_path, "w") as f:
    f.write(config_text)
outside_dir = os.path.join(srv.tmp, "outside")
os.mkdir(outside_dir)
with open(os.path.join(srv.tmp, "secret.txt"), "wb") as f:
    f.write(SECRET)
with open(os.path.join(outside_dir, "secret.txt"), "wb") as f:
    f.write(SECRET)
os.symlink(outside_dir, os.path.join(srv.root, "link_out"))
os.symlink(os.path.join(srv.tmp, "secret.txt"), os.path.join(srv.root, "link_file.txt"))
os.symlink("../secret.txt", os.path.join(srv.root, "relative_link.txt"))
os.symlink(os.path.join(srv.root, "notes.txt"), os.path.join(srv.root, "link_in.txt"))
os.mkfifo(os.path.join(srv.root, "fifo"))

with srv:
    cases = [
        # Climbing out, plainly or encoded.
        (b"/../secret.txt", 400),
        (b"/sub/../../secret.txt", 400),
        (b"/%2e%2e/secret.txt", 400),
        (b"/%2E%2E/secret.txt", 400),
        (b"/sub/%2e%2e/%2e%2e/secret.txt", 400),
        (b"/..", 400),
        # Encoded slashes, NUL bytes, malformed escapes.
        (b"/sub%2fpage.txt", 400),
        (b"/..%2fsecret.txt", 400),
        (b"/sub%2F..%2F..%2Fsecret.txt", 400),
        (b"/notes.txt%00.html", 400),
        (b"/%00", 400),
        (b"/%zz", 400),
        (b"/notes.txt%4", 400),
        (b"/notes.txt%", 400),
        # Not an absolute path.
        (b"notes.txt", 400),
        (b"../secret.txt", 400),
        # Symbolic links that lead outside, and things that are not files.
        (b"/link_out/secret.txt", 403),
        (b"/link_file.txt", 403),
        (b"/relative_link.txt", 403),
        (b"/fifo", 403),
        # Harmless spellings of inside paths.
        (b"/link_in.txt", 200),
        (b"/sub/../notes.txt", 200),
        (b"/./notes.txt", 200),
        (b"//notes.txt", 200),
        (b"/sub//page.txt", 200),
        (b"/%6eotes.txt", 200),
        (b"/sub/./page.txt?x=/../secret", 200),
        (b"http://localhost/notes.txt", 200),
    ]
    for target, expected in cases:
        answer = srv.raw(b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        check_equal(status_of(answer), expected, "status of %r" % target)
        check(SECRET not in answer, "nothing from outside the root for %r" % target)

    # The root's link replaced (as a deployment does) is followed by new
    # connections within a second.
    release = {"Host": "releases.example"}
    check_equal(srv.get("/index.txt", release)[2], RELEASES["one"], "the root's first release")
    os.symlink(os.path.join(srv.tmp, "two"), current + ".new")
    os.rename(current + ".new", current)
    time.sleep(1.1)
    check_equal(srv.get("/index.txt", release)[2], RELEASES["two"], "the root's next release")

    # The server is still fine afterwards.
    status, _, body = srv.get("/notes.txt")
    check_equal((status, body), (200, b"inside\n"), "plain request after the attempts")

finish()
