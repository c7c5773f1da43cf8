#!/usr/bin/env python3
"""Byte ranges of a cut answer through corvena-httpd: the parts of a cut put
together are the whole cut, byte for byte, not parts of the source file."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import FIXTURES, Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary(plugin=True)

TARGET = "/h264_aac_bframes.mp4?start=1.5"
SOURCE_FILE = os.path.join(FIXTURES, "h264_aac_bframes.mp4")

# Ranges of the cut are the default.
srv = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )')
srv.copy_fixture("h264_aac_bframes.mp4")

with srv:
    status, headers, whole = srv.get(TARGET)
    check_equal(status, 200, "status of the whole cut")
    check_equal(headers.get("accept-ranges"), "bytes", "the whole cut offers ranges")
    check_equal(headers.get("content-length"), str(len(whole)), "Content-Length of the whole cut")
    check_equal(whole[4:8], b"ftyp", "the cut starts with its header")
    with open(SOURCE_FILE, "rb") as f:
        source = f.read()
    check(len(whole) < len(source), "the cut (%d bytes) is shorter than the source (%d)" % (len(whole), len(source)))
    total = len(whole)
    etag = headers.get("etag")

    status, head_part, first = srv.get(TARGET, {"Range": "bytes=0-1"})
    check_equal(status, 206, "status of bytes=0-1")
    check_equal(head_part.get("content-range"), "bytes 0-1/%d" % total, "Content-Range of bytes=0-1")
    check_equal(head_part.get("content-length"), "2", "Content-Length of bytes=0-1")
    check_equal(head_part.get("etag"), etag, "one entity tag for the cut and its parts")

    status, rest_headers, rest = srv.get(TARGET, {"Range": "bytes=2-"})
    check_equal(status, 206, "status of bytes=2-")
    check_equal(rest_headers.get("content-range"), "bytes 2-%d/%d" % (total - 1, total),
                "Content-Range of bytes=2-")
    check_equal(rest_headers.get("content-length"), str(total - 2), "Content-Length of bytes=2-")
    check(first + rest == whole, "bytes 0-1 and 2- together are the whole cut (%d + %d of %d bytes)" %
          (len(first), len(rest), total))

    # A range in the middle: from inside the header into the media.
    status, _, middle = srv.get(TARGET, {"Range": "bytes=100-%d" % (total - 100)})
    check_equal(status, 206, "status of a middle range")
    check(middle == whole[100:total - 99], "the middle range is that part of the cut")

    status, _, tail = srv.get(TARGET, {"Range": "bytes=-1000"})
    check_equal(status, 206, "status of a suffix range")
    check(tail == whole[-1000:], "the suffix range is the end of the cut")

    status, bad_headers, _ = srv.get(TARGET, {"Range": "bytes=%d-" % total})
    check_equal(status, 416, "a range past the end of the cut")
    check_equal(bad_headers.get("content-range"), "bytes */%d" % total, "Content-Range of the 416")

    # The source is longer than the cut: its length is no valid end either.
    status, _, _ = srv.get(TARGET, {"Range": "bytes=%d-%d" % (total, len(source) - 1)})
    check_equal(status, 416, "a range inside the source but past the cut")

    status, _, again = srv.get(TARGET, {"Range": "bytes=0-1", "If-Range": etag})
    check_equal(status, 206, "If-Range with the cut's tag")
    status, _, fresh = srv.get(TARGET, {"Range": "bytes=0-1", "If-Range": '"other"'})
    check_equal(status, 200, "If-Range with another tag gets the whole cut")
    check(fresh == whole, "the If-Range mismatch answer is the whole cut")

    status, _, _ = srv.get(TARGET, {"Range": "bytes=0-1", "If-None-Match": etag})
    check_equal(status, 304, "a current copy is not sent again, range or not")

# With the plug-in's ranges off the server answers them from the source file.
plain = Server(modules=["corvena"], plugin_config='corvena.extensions = ( ".mp4" )\n'
                                                  'corvena.range-requests = "disable"')
plain.copy_fixture("h264_aac_bframes.mp4")
with plain:
    status, headers, _ = plain.get(TARGET, {"Range": "bytes=0-1"})
    check_equal(status, 206, "status of a range left to the server")
    check_equal(headers.get("content-range"), "bytes 0-1/%d" % len(source), "the server's range is of the source")
    check_equal(headers.get("x-mod-corvena"), None, "the plug-in stayed out of it")

finish()
