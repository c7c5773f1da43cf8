#!/usr/bin/env python3
"""Runs bench_stages twice, once with glibc's default allocator settings and
once with a fixed mmap threshold (big blocks reused from the heap instead of
fresh, zero-filled mappings for every movie), and prints one Markdown table
of the median times of every stage.

Usage: bench/stages_table.py [--binary PATH] [--media DIR] [--repetitions N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TUNED = "glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456"


def run(binary, media, repetitions, tunables):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        argv = [binary, "--benchmark_repetitions=%d" % repetitions,
                "--benchmark_report_aggregates_only=true",
                "--benchmark_out=" + out, "--benchmark_out_format=json"]
        if media:
            argv.append("--media=" + media)
        p = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit("stages_table: %s failed:\n%s" % (binary, p.stderr))
        # Missing media is reported on standard error; the context lines are not.
        for line in p.stderr.splitlines():
            if line.startswith("bench_stages:"):
                print(line, file=sys.stderr)
        if not os.path.getsize(out):
            return {}, {}
        with open(out) as f:
            data = json.load(f)
    finally:
        os.unlink(out)
    times, errors = {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
        elif b.get("aggregate_name") == "median" or (repetitions == 1 and b.get("run_type") == "iteration"):
            times[name] = (b["real_time"], b["time_unit"])
    return times, errors


def ms(value):
    t, unit = value
    v = t * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
    for limit, scale, name in ((1e-3, 1e6, "us"), (1.0, 1e3, "ms")):
        if v < limit:
            v *= scale
            return ("%.2f %s" if v < 10 else "%.1f %s" if v < 100 else "%.0f %s") % (v, name)
    return "%.2f s" % v


def short_name(name):
    # "long/index/iterations:20/manual_time" -> "long/index"
    parts = [p for p in name.split("/") if not p.startswith("iterations:") and p != "manual_time"]
    return "/".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(HERE), "build", "bench", "bench",
                                                     "bench_stages"))
    ap.add_argument("--media", default="")
    ap.add_argument("--repetitions", type=int, default=3)
    args = ap.parse_args()

    default, errors_default = run(args.binary, args.media, args.repetitions, None)
    tuned, errors_tuned = run(args.binary, args.media, args.repetitions, TUNED)
    names = list(dict.fromkeys(list(default) + list(tuned) + list(errors_default)))
    print("| stage | glibc defaults | fixed mmap threshold |")
    print("|---|---:|---:|")
    for n in names:
        a = ms(default[n]) if n in default else "error: " + errors_default.get(n, "-")
        b = ms(tuned[n]) if n in tuned else "error: " + errors_tuned.get(n, "-")
        print("| %s | %s | %s |" % (short_name(n), a, b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
