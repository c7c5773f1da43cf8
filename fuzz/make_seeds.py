#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets from the test media.

usage: make_seeds.py FIXTURES_DIR OUT_DIR

Writes OUT_DIR/<target>/<name> for every target, in the input layout the
target expects (see fuzz/harness.h), and copies the hand-written seeds of
fuzz/seeds/<target>/ next to them.
"""
import os
import shutil
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"dinf", b"edts", b"mvex",
              b"moof", b"traf", b"mfra", b"udta"}

# The order of the movies in harness.cpp (movie_seeds).
MOOF_MOVIES = ["fragmented.mp4", "fragmented_mfra.mp4", "fragmented.ismv", "fragmented_dbmo.mp4"]

QUERIES = [b"", b"start=1.5&end=3", b"start=2", b"end=1", b"adaptive=1&start=1",
           b"vbegin=1&vend=3", b"start=0.5&end=0.6", b"format=ts"]
# Playlists and segments: a third seed per file, chosen by name.
ADAPTIVE_QUERIES = [b"format=m3u8", b"format=mpd", b"format=ts&start=1&end=2", b"format=m4s&track=1&segment=2",
                    b"format=init&track=2", b"format=m3u8&track=2", b"format=ts&segment=3",
                    b"format=m4s&start=2&segment-2.m4s"]


def boxes(data, begin, end):
    """Yields (type, start, header, size) of the boxes in data[begin:end]."""
    pos = begin
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            if pos + 16 > end:
                return
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        if size < header or pos + size > end:
            return
        yield kind, pos, header, size
        pos += size


def walk(data, begin, end, path=()):
    for kind, start, header, size in boxes(data, begin, end):
        yield path + (kind,), start, header, size
        if kind in CONTAINERS:
            yield from walk(data, start + header, start + size, path + (kind,))


def write(out, target, name, payload):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(payload)


def main():
    fixtures, out = sys.argv[1], sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))
    names = sorted(n for n in os.listdir(fixtures) if n.endswith((".mp4", ".mov", ".m4a", ".ismv", ".flv")))
    for name in names:
        data = open(os.path.join(fixtures, name), "rb").read()
        stem = name.replace(".", "_")
        # whole file: two queries per file, chosen by name so that all occur.
        for i in (0, 1 + (sum(name.encode()) % (len(QUERIES) - 1))):
            q = QUERIES[i]
            if name.endswith(".flv"):
                q = b"start=719" if i else b""
            write(out, "whole_file", "%s_q%d" % (stem, i), bytes([len(q)]) + q + data)
            write(out, "cache", "%s_q%d" % (stem, i), bytes([len(q)]) + q + data)
        if not name.endswith(".flv"):
            q = ADAPTIVE_QUERIES[sum(name.encode()) % len(ADAPTIVE_QUERIES)]
            write(out, "whole_file", "%s_adaptive" % stem, bytes([len(q)]) + q + data)
            write(out, "cache", "%s_adaptive" % stem, bytes([len(q)]) + q + data)
        if name.endswith(".flv"):
            continue
        handler = None
        for path, start, header, size in walk(data, 0, len(data)):
            payload = data[start + header:start + size]
            kind = path[-1]
            if path == (b"moov",):
                write(out, "moov", stem, payload)
            elif path == (b"moof",) and name in MOOF_MOVIES:
                sel = MOOF_MOVIES.index(name)
                write(out, "moof", "%s_%d" % (stem, start), bytes([sel]) + payload)
            elif path == (b"mfra",):
                write(out, "mfra", stem, payload)
            elif kind == b"hdlr" and len(path) >= 2 and path[-2] == b"mdia":
                handler = payload[8:12]
            elif kind == b"stsd":
                sel = {b"vide": 0, b"soun": 1}.get(handler, 2)
                write(out, "stsd", "%s_%d" % (stem, start), bytes([sel]) + payload)
    # The hand-written seeds.
    seeds = os.path.join(here, "seeds")
    if os.path.isdir(seeds):
        for target in os.listdir(seeds):
            for name in os.listdir(os.path.join(seeds, target)):
                d = os.path.join(out, target)
                os.makedirs(d, exist_ok=True)
                shutil.copy(os.path.join(seeds, target, name), os.path.join(d, name))


if __name__ == "__main__":
    main()
