#!/usr/bin/env python3
"""mod_deflate: text answers compressed by gzip or deflate as the client
accepts, never media, never ranges; the compressed answer has its own
entity tag and varies by Accept-Encoding."""

import gzip
import os
import shutil
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

TEXT = ("".join("line %d of a page that compresses well\n" % i for i in range(300))).encode()
MEDIA = bytes(range(256)) * 40

srv = Server(config='''
server.modules += ( "mod_deflate" )
deflate.mimetypes = ( "text/", "video/" )
deflate.allowed-encodings = ( "gzip", "deflate" )
deflate.min-compress-size = 100
''', files={"page.txt": TEXT, "tiny.txt": "tiny\n", "clip.mp4": MEDIA})

with srv:
    status, headers, body = srv.get("/page.txt", {"Accept-Encoding": "gzip, deflate"})
    check_equal((status, headers.get("content-encoding")), (200, "gzip"), "gzip chosen")
    check_equal(gzip.decompress(body), TEXT, "gzip body")
    check_equal(int(headers.get("content-length")), len(body), "length of the compressed body")
    check(len(body) < len(TEXT) // 4, "compressed: %d of %d" % (len(body), len(TEXT)))
    check_equal(headers.get("vary"), "Accept-Encoding", "Vary")
    check("accept-ranges" not in headers, "no ranges offered on a compressed answer")
    _, plain, plain_body = srv.get("/page.txt")
    check_equal(plain_body, TEXT, "identity without Accept-Encoding")
    check_equal(plain.get("vary"), "Accept-Encoding", "identity varies too")
    check_equal(headers.get("etag"), plain.get("etag", "")[:-1] + '-gzip"', "own entity tag")

    _, headers, body = srv.get("/page.txt", {"Accept-Encoding": "gzip;q=0, deflate"})
    check_equal(headers.get("content-encoding"), "deflate", "deflate when gzip is refused")
    check_equal(zlib.decompress(body), TEXT, "deflate body")
    _, headers, body = srv.get("/page.txt", {"Accept-Encoding": "br, identity"})
    check_equal((headers.get("content-encoding"), body), (None, TEXT), "nothing we offer")
    _, headers, _ = srv.get("/page.txt", {"Accept-Encoding": "*"})
    check_equal(headers.get("content-encoding"), "gzip", "* accepts gzip")

    status, headers, body = srv.get("/page.txt", {"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    check_equal((status, headers.get("content-encoding"), body), (206, None, TEXT[:10]), "ranges stay identity")
    _, headers, body = srv.get("/tiny.txt", {"Accept-Encoding": "gzip"})
    check_equal((headers.get("content-encoding"), body), (None, b"tiny\n"), "below the minimum size")
    _, headers, body = srv.get("/clip.mp4", {"Accept-Encoding": "gzip"})
    check_equal((headers.get("content-encoding"), body), (None, MEDIA), "media never, even when listed")
    status, head_headers, head_body = srv.request("HEAD", "/page.txt", {"Accept-Encoding": "gzip"})
    _, get_headers, _ = srv.get("/page.txt", {"Accept-Encoding": "gzip"})
    check_equal((status, head_body, head_headers.get("content-length")),
                (200, b"", get_headers.get("content-length")), "HEAD as GET")

bad = Server(config='server.modules += ( "mod_deflate" )\ndeflate.allowed-encodings = ( "gzip", "br" )')
result = subprocess.run([BINARY, "--test", "--config", bad.config_path], capture_output=True, text=True)
line = open(bad.config_path).read().splitlines().index('deflate.allowed-encodings = ( "gzip", "br" )') + 1
check("test.conf:%d: deflate.allowed-encodings: corvena-httpd compresses with gzip and deflate, not br" % line
      in result.stderr, "refused: " + result.stderr)
shutil.rmtree(bad.tmp, ignore_errors=True)

finish()
