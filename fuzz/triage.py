#!/usr/bin/env python3
"""Groups crashing inputs by cause.

usage: triage.py TARGET_BINARY FILE... [--limit N]

Runs the target on each file (one at a time), reads the sanitizer or
invariant report and groups the files by the kind of report and the first
frame in the project's own code. Prints one line per group: the count,
the signature and the smallest file.
"""
import os
import re
import subprocess
import sys

FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (.+?) (/\S+?):(\d+)")


def signature(output):
    kind = "unknown"
    for line in output.splitlines():
        if "invariant violated" in line:
            kind = line.split("invariant violated:", 1)[1].strip()
            break
        m = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", line)
        if m:
            kind = "asan " + m.group(1)
            break
        m = re.search(r"ERROR: LeakSanitizer", line)
        if m:
            kind = "leak"
            break
        m = re.search(r"runtime error: (.*)", line)
        if m:
            kind = "ubsan " + re.sub(r"0x[0-9a-f]+", "X", m.group(1))[:80]
            loc = line.split(": runtime error")[0]
            return kind + " @ " + os.path.basename(loc)
        if "ERROR: libFuzzer: timeout" in line:
            kind = "timeout"
            break
        if "out-of-memory" in line or "malloc(" in line and "exceeds" in line:
            kind = "oom"
            break
    for m in FRAME.finditer(output):
        fn, path = m.group(1), m.group(2)
        if "/work/main/src/" in path or "/work/main/host/" in path:
            return "%s @ %s:%s (%s)" % (kind, os.path.basename(path), m.group(3), fn[:60])
    return kind


def main():
    args = sys.argv[1:]
    limit = None
    if "--limit" in args:
        i = args.index("--limit")
        limit = int(args[i + 1])
        del args[i:i + 2]
    binary, files = args[0], args[1:]
    if limit:
        files = files[:limit]
    groups = {}
    for f in files:
        try:
            r = subprocess.run([binary, "-malloc_limit_mb=512", "-rss_limit_mb=2048", "-timeout=10", f],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                               env=dict(os.environ, UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"))
            out = r.stdout.decode("latin-1")
            sig = signature(out) if r.returncode != 0 else "passes"
        except subprocess.TimeoutExpired:
            sig = "hang (60 s)"
        groups.setdefault(sig, []).append(f)
    for sig, fs in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        fs.sort(key=os.path.getsize)
        print("%4d  %s\n      %s (%d bytes)" % (len(fs), sig, fs[0], os.path.getsize(fs[0])))


if __name__ == "__main__":
    main()
