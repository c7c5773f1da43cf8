"""What the cut tests share: cutting with the corvena command line, the
facts of an MP4 header that players read (movie and track durations, edit
lists, where the media data lies), and ffprobe's and MediaInfo's view of a
file."""

import functools
import json
import os
import shutil
import struct
import subprocess
import sys

from httpd_harness import BUILD, FIXTURES  # noqa: F401  (FIXTURES for the tests)

CORVENA = os.path.join(BUILD, "tools", "corvena")
RELAYOUT = os.path.join(FIXTURES, "relayout.py")
sys.path.insert(0, FIXTURES)
from relayout import boxes  # noqa: E402  (the box walker of the test media tools)


def have(*tools):
    return all(shutil.which(t) for t in tools) and os.access(CORVENA, os.X_OK)


def cut(source, query, out, exact_start=False):
    """The exit status of corvena cut (0 for 200)."""
    command = [CORVENA, "cut", source, query, "-o", out]
    if exact_start:
        command.append("--exact-start")
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def relayout(source, out, *options):
    subprocess.run(["python3", RELAYOUT, source, out] + list(options), check=True)


def _version_fields(data, pos, header, v0, v1):
    """Unpacks a full box's fields after version and flags."""
    body = pos + header + 4
    if data[pos + header] == 0:
        return struct.unpack(v0, data[body:body + struct.calcsize(v0)])
    return struct.unpack(v1, data[body:body + struct.calcsize(v1)])


class Header:
    """mvhd, and per track tkhd duration, mdhd time scale and duration, and
    the edit list as (segment duration, media time) rows (None: no edts)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.tracks = []
        self.movie_timescale = self.movie_duration = 0
        self.payload = None  # (first byte, size) of the mdat payload
        for kind, pos, header, size in boxes(data, 0, len(data)):
            if kind == b"moov":
                self._moov(data, pos + header, pos + size)
            elif kind == b"mdat":
                self.payload = (pos + header, size - header)

    def _moov(self, data, start, end):
        for kind, pos, header, size in boxes(data, start, end):
            if kind == b"mvhd":
                _, _, self.movie_timescale, self.movie_duration = _version_fields(data, pos, header, ">IIII",
                                                                                  ">QQIQ")
            elif kind == b"trak":
                self.tracks.append(self._trak(data, pos + header, pos + size))

    def _trak(self, data, start, end):
        track = {"edits": None}
        for kind, pos, header, size in boxes(data, start, end):
            if kind == b"tkhd":
                fields = _version_fields(data, pos, header, ">IIIII", ">QQIIQ")
                track["duration"] = fields[4]
            elif kind == b"edts":
                for k, p, h, _ in boxes(data, pos + header, pos + size):
                    if k == b"elst":
                        track["edits"] = self._elst(data, p, h)
            elif kind == b"mdia":
                for k, p, h, _ in boxes(data, pos + header, pos + size):
                    if k == b"mdhd":
                        _, _, track["timescale"], track["media_duration"] = _version_fields(data, p, h, ">IIII",
                                                                                            ">QQIQ")
        return track

    @staticmethod
    def _elst(data, pos, header):
        version = data[pos + header]
        (count,) = struct.unpack(">I", data[pos + header + 4:pos + header + 8])
        rows, at = [], pos + header + 8
        for _ in range(count):
            if version == 0:
                rows.append(struct.unpack(">Ii", data[at:at + 8]))
                at += 12
            else:
                rows.append(struct.unpack(">Qq", data[at:at + 16]))
                at += 20
        return rows


@functools.lru_cache(maxsize=None)
def probe_source(path):
    """probe_packets of a file that does not change (a fixture)."""
    return probe_packets(path)


def probe_packets(path):
    """Per stream: codec type, time base and packets (pts, dts in seconds as
    presented with the edit lists applied, size, key flag, data hash)."""
    output = subprocess.run(
        ["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
         "stream=index,codec_type,time_base:packet=stream_index,pts_time,dts_time,duration_time,size,flags,data_hash",
         "-of", "json", path], capture_output=True, text=True, check=True).stdout
    facts = json.loads(output)
    streams = [{"type": s["codec_type"], "packets": []} for s in facts["streams"]]
    for p in facts.get("packets", []):
        streams[p["stream_index"]]["packets"].append({
            "pts": float(p["pts_time"]), "dts": float(p["dts_time"]), "size": int(p["size"]),
            "key": p["flags"].startswith("K"), "hash": p["data_hash"],
            "duration": float(p.get("duration_time", 0))})
    return streams


def probe_durations(path):
    """ffprobe's format duration and per stream (start time, duration)."""
    output = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                             "format=duration:stream=start_time,duration", "-of", "json", path],
                            capture_output=True, text=True, check=True).stdout
    facts = json.loads(output)
    return (float(facts["format"]["duration"]),
            [(float(s.get("start_time", 0)), float(s.get("duration", 0))) for s in facts["streams"]])


def mediainfo_durations(path):
    """MediaInfo's general duration and the duration of each track, seconds."""
    output = subprocess.run(["mediainfo", "--Output=JSON", path], capture_output=True, text=True,
                            check=True).stdout
    tracks = json.loads(output)["media"]["track"]
    general = [float(t["Duration"]) for t in tracks if t["@type"] == "General"][0]
    return general, [float(t["Duration"]) for t in tracks if t["@type"] in ("Video", "Audio")]


@functools.lru_cache(maxsize=None)
def decoded_source_frames(path):
    """decoded_frames of a file that does not change (a fixture)."""
    return decoded_frames(path)


def decoded_frames(path, stream="v:0"):
    """(pts in seconds, hash) of every frame the decoder shows, in order."""
    output = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:" + stream,
                             "-f", "framemd5", "-"], capture_output=True, text=True, check=True).stdout
    frames, time_base = [], None
    for line in output.splitlines():
        if line.startswith("#tb"):
            num, den = line.split(":")[1].strip().split("/")
            time_base = float(num) / float(den)
        elif line and not line.startswith("#"):
            fields = [f.strip() for f in line.split(",")]
            frames.append((int(fields[2]) * time_base, fields[5]))
    return frames


def decode_errors(path):
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"],
                            capture_output=True, text=True)
    return result.stderr.strip() or ("exit %d" % result.returncode if result.returncode else "")


_CONTAINERS = (b"moov", b"trak", b"mdia", b"minf", b"stbl")


def _boxes(data):
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8:
            break
        yield kind, data[at + 8:at + size]
        at += size


def _box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def _full(kind, payload):
    return _box(kind, b"\0\0\0\0" + payload)


def _with_tables(kind, payload, tables):
    if kind not in _CONTAINERS:
        return _box(kind, payload)
    children = b""
    for child, inner in _boxes(payload):
        if kind == b"stbl" and child in tables:
            continue
        children += _with_tables(child, inner, tables)
    if kind == b"stbl":
        children += b"".join(tables.values())
    return _box(kind, children)


def movie_with_samples(source, count, last_first=False):
    """The audio movie of `source` with `count` one-byte samples, each in
    a chunk of its own: a chunk offset table of 4 bytes per sample, which
    a cut writes anew, made from the file as it is sent when the chunks lie
    in file order, built in memory when they are stored last first.
    Returns the movie and the size of its chunk offsets."""
    order = reversed if last_first else list
    with open(source, "rb") as f:
        data = f.read()
    top = dict(_boxes(data))
    ftyp = _box(b"ftyp", top[b"ftyp"])

    def tables(offset):
        return {b"stts": _full(b"stts", struct.pack(">III", 1, count, 1024)),
                b"stsc": _full(b"stsc", struct.pack(">IIII", 1, 1, 1, 1)),
                b"stsz": _full(b"stsz", struct.pack(">II", 1, count)),
                b"stco": _full(b"stco", struct.pack(">I", count) +
                              struct.pack(">%dI" % count, *order(range(offset, offset + count))))}
    moov = _with_tables(b"moov", top[b"moov"], tables(0))
    offset = len(ftyp) + len(moov) + 8
    moov = _with_tables(b"moov", top[b"moov"], tables(offset))
    return ftyp + moov + _box(b"mdat", b"\x55" * count), 4 * count
