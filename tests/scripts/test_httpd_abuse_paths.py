#!/usr/bin/env python3
"""Hostile paths and things in the document root that are no plain file:
encoded backslashes and dots, double encoding, overlong paths, symbolic
links that leave the root (to files, directories, devices), loops, fifos,
device nodes and sockets, also under the plug-in's extensions. Nothing
outside the root is ever sent, nothing hangs, and links that stay inside
the root are followed."""

import os
import shutil
import socket
import stat
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (FIXTURES, MODULE_DIR, Server, check, check_equal, finish,  # noqa: E402
                           require_binary, status_of, stop_and_inspect)

require_binary()

SECRET = b"TOP-SECRET-CONTENT"
with_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))
srv = Server(modules=["corvena"] if with_plugin else [],
             plugin_config='corvena.extensions = ( ".mp4", ".flv" )' if with_plugin else None,
             config='server.max-read-idle = 2\nindex-file.names = ( "missing.html", "index.html" )\n',
             files={"a.txt": "inside\n", "sub/page.txt": "sub page\n", "withindex/index.html": "the index\n",
                    "noindex/other.txt": "x", "clip.mp4/index.html": "index of a directory named clip.mp4\n"})
root, tmp = srv.root, srv.tmp
os.mkdir(os.path.join(tmp, "outside"))
for name in ("secret.txt", "outside/secret.txt", "outside/index.html", "outside/secret.mp4"):
    with open(os.path.join(tmp, name), "wb") as f:
        f.write(SECRET)


def link(target, name):
    os.symlink(target, os.path.join(root, name))


# Links that leave the root: to a file, a directory, the file system root,
# devices, relatively and absolutely, directly or through a chain.
link(os.path.join(tmp, "secret.txt"), "abs_out.txt")
link("../secret.txt", "rel_out.mp4")
link("../outside", "out_dir")
link("/", "fs_root")
link("/dev/zero", "zero.mp4")
link("/dev/zero", "zero.txt")
link("/dev/urandom", "random.flv")
link("/dev/urandom", "random.bin")
link("abs_out.txt", "chain1.txt")
link("chain1.txt", "chain2.flv")
link("loop_b", "loop_a.mp4")
link("loop_a.mp4", "loop_b")
link("missing-target", "dangling.txt")
os.mkdir(os.path.join(root, "index_out"))
link(os.path.join(tmp, "outside", "index.html"), "index_out/index.html")
# Links that stay inside: followed.
link("a.txt", "in_file.txt")
link("sub", "in_dir")
link("in_file.txt", "in_chain.txt")
link("../a.txt", "sub/up.txt")
# A fragment index beside a movie that is a link out of the root: the
# plug-in reads it under the same rules (one inside the root is read).
if with_plugin:
    shutil.copyfile(os.path.join(FIXTURES, "h264_baseline.mp4"), os.path.join(root, "frag.mp4"))
    shutil.copyfile(os.path.join(FIXTURES, "h264_baseline.mp4"), os.path.join(root, "frag_in.mp4"))
    for name in ("outside/frag.rxs", "htdocs/sub/frag.rxs"):
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(struct.pack(">QQQ", 400, 100, 2000))
    link(os.path.join(tmp, "outside", "frag.rxs"), "frag.mp4.0.rxs")
    link("sub/frag.rxs", "frag_in.mp4.0.rxs")
# Things that are not regular files.
for name in ("fifo.mp4", "fifo.flv", "fifo.txt"):
    os.mkfifo(os.path.join(root, name))
link("fifo.mp4", "fifo_link.mp4")
os.mkdir(os.path.join(root, "index_fifo"))
os.mkfifo(os.path.join(root, "index_fifo", "index.html"))
unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
unix.bind(os.path.join(root, "socket.flv"))
os.mkdir(os.path.join(root, "empty.mp4"))
have_device = True
try:
    os.mknod(os.path.join(root, "device.mp4"), stat.S_IFCHR | 0o644, os.makedev(1, 5))  # /dev/zero's numbers
except OSError:
    have_device = False

long_name = b"n" * 255
cases = [
    # Encoded backslashes name files with a backslash in them: none exists.
    (b"/sub%5C..%5C..%5Csecret.txt", (400, 404)),
    (b"/%5C..%5Csecret.txt", (400, 404)),
    (b"/..%5csecret.txt", (400, 404)),
    (b"/\\..\\secret.txt", (400, 404)),
    # Double encoding is decoded once: a literal "%2e%2e" name.
    (b"/%252e%252e/secret.txt", (400, 404)),
    (b"/%252e%252e%252fsecret.txt", (400, 404)),
    (b"/sub/%252e%252e/a.txt", (400, 404)),
    (b"/%25%32%65%25%32%65/secret.txt", (400, 404)),
    # Dots spelled half encoded, overlong UTF-8 dots, encoded slashes and NULs.
    (b"/%2e./secret.txt", 400),
    (b"/.%2e/secret.txt", 400),
    (b"/sub/.%2E/.%2e/secret.txt", 400),
    (b"/%C0%AE%C0%AE/secret.txt", (400, 404)),
    (b"/%c0%2f..%c0%2fsecret.txt", 400),
    (b"/sub/page.txt%2f", 400),
    (b"/%2fetc/passwd", 400),
    (b"/a.txt%00", 400),
    (b"/a.txt%00.mp4", 400),
    (b"/..", 400),
    (b"/" + b"../" * 100 + b"etc/passwd", 400),
    # Overlong paths: many segments, one name too long, longer than PATH_MAX.
    (b"/" + b"a/" * 2100 + b"a.txt", (404, 414)),
    (b"/" + long_name + b"x", (404, 414)),
    (b"/sub/" + long_name + b".mp4", (404, 414)),
    (b"/" + b"%6e" * 2000, (404, 414)),
    (b"/" + b"./" * 2000 + b"a.txt", 200),
    # Links out of the root.
    (b"/abs_out.txt", 403),
    (b"/rel_out.mp4", 403),
    (b"/rel_out.mp4?start=1", 403),
    (b"/out_dir/secret.txt", 403),
    (b"/out_dir/secret.mp4?start=1", 403),
    (b"/out_dir/", 403),
    (b"/fs_root/etc/passwd", 403),
    (b"/fs_root/dev/zero", 403),
    (b"/chain1.txt", 403),
    (b"/chain2.flv?start=3", 403),
    (b"/index_out/", 403),
    (b"/frag.mp4.0.rxs", 403),
    # Devices reached through links: refused at once, never streamed.
    (b"/zero.mp4", 403),
    (b"/zero.mp4?start=10", 403),
    (b"/zero.txt", 403),
    (b"/random.flv", 403),
    (b"/random.flv?start=100", 403),
    (b"/random.bin", 403),
    # Loops and dangling links.
    (b"/loop_a.mp4", (403, 404)),
    (b"/loop_a.mp4?start=1", (403, 404)),
    (b"/dangling.txt", 404),
    # Fifos, a socket, a directory named like media.
    (b"/fifo.mp4", 403),
    (b"/fifo.mp4?start=1", 403),
    (b"/fifo.flv", 403),
    (b"/fifo.flv?start=100", 403),
    (b"/fifo.txt", 403),
    (b"/fifo_link.mp4?start=2", 403),
    (b"/index_fifo/", 403),
    (b"/socket.flv", 403),
    (b"/socket.flv?start=5", 403),
    (b"/empty.mp4/", 403),
    (b"/empty.mp4?start=1", 301),
    (b"/clip.mp4/", 200),
    # Links inside the root are followed.
    (b"/in_file.txt", 200),
    (b"/in_chain.txt", 200),
    (b"/in_dir/page.txt", 200),
    (b"/sub/up.txt", 200),
    (b"/withindex/", 200),
    (b"/noindex/", 403),
]
if have_device:
    cases += [(b"/device.mp4", 403), (b"/device.mp4?start=1", 403)]


srv.start()
try:
    for target, expected in cases:
        started = time.monotonic()
        answer = srv.raw(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=3)
        elapsed = time.monotonic() - started
        got = status_of(answer)
        label = repr(target[:70])
        if isinstance(expected, tuple):
            check(got in expected, "status of %s: %r not in %r" % (label, got, expected))
        else:
            check_equal(got, expected, "status of " + label)
        check(SECRET not in answer, "nothing from outside the root for " + label)
        check(len(answer) < 4096, "no stream of bytes for %s (%d bytes)" % (label, len(answer)))
        check(elapsed < 1.0, "answered at once for %s (%.2f s)" % (label, elapsed))
        status, _, body = srv.get("/a.txt")
        check_equal((status, body), (200, b"inside\n"), "plain request after " + label)

    # A followed link serves the file it leads to.
    status, _, body = srv.get("/in_dir/page.txt")
    check_equal((status, body), (200, b"sub page\n"), "body through a directory link inside the root")
    status, _, body = srv.get("/clip.mp4/")
    check_equal(body, b"index of a directory named clip.mp4\n", "index of a directory named like media")
    if with_plugin:
        with open(os.path.join(FIXTURES, "h264_baseline.mp4"), "rb") as f:
            movie = f.read()
        status, _, body = srv.get("/frag_in.mp4?video=400")
        check_equal((status, body == movie[100:2100]), (200, True), "fragment through an index link inside the root")
        # As if there were no index: the fragment it names is not served.
        status, _, body = srv.get("/frag.mp4?video=400")
        check(body != movie[100:2100], "no fragment from an index out of the root (status %d)" % status)
        time.sleep(0.2)
        with open(srv.error_log) as f:
            log = f.read()
        check("frag.mp4.0.rxs" in log and "document root" in log,
              "the refused index is in the error log with its reason:\n" + log[-2000:])
finally:
    stop_and_inspect(srv)
    unix.close()
    shutil.rmtree(tmp, ignore_errors=True)

finish()
