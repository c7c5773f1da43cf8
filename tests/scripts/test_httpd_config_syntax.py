#!/usr/bin/env python3
"""The configuration syntax against lighttpd's own reading of the same
files: what `lighttpd -tt` accepts, `corvena-httpd --test` accepts, and
what it refuses, corvena-httpd refuses too, except where corvena-httpd is
deliberately stricter (each such case says why)."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, SKIP, check, finish, free_port, require_binary  # noqa: E402

require_binary()
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
if not os.access(LIGHTTPD, os.X_OK):
    print("skipped: lighttpd is not installed")
    sys.exit(SKIP)

ALL_FIELDS = r'''
$HTTP["host"] =^ "www." { }
$HTTP["host"] =$ ".example" { }
$HTTP["url"] =~ "(?i)^/v/(?:\d+)/(?<name>[^/]+)\.mp4$" { }
$HTTP["url"] !~ "^/(?=private)" { }
$HTTP["querystring"] =^ "start=" { }
$HTTP["remoteip"] == "10.0.0.0/8" { }
$HTTP["remoteip"] != "2001:db8::/32" { }
$HTTP["remoteip"] =~ "^192\.0\.2\." { }
$HTTP["referer"] == "" { }
$HTTP["useragent"] =~ "Flash" { }
$HTTP["user-agent"] !~ "curl" { }
$HTTP["cookie"] =~ "session=" { }
$HTTP["request-method"] == "HEAD" { }
$HTTP["scheme"] == "https" { }
$HTTP["language"] =^ "de" { }
$REQUEST_HEADER["X-Player"] == "yes" { }
$SERVER["socket"] == "127.0.0.1:%(port2)d" { }
'''

# (what, configuration text, files, lighttpd accepts, corvena accepts)
CASES = [
    ("variables and arithmetic", 'var.a = 3 + "x"\nvar.b = "y" + 4 + var.a\nvar.c = var.CWD + "/" + var.PID\n'
     'var.l = ( "a" )\nvar.l += ( "b" )\nvar.l := ( "c" )', {}, True, True),
    ("a variable without its prefix", 'var.base = "/srv"\nvar.d = base + "/x"', {}, True, True),
    ("the environment", 'var.e = env.CORVENA_SYNTAX_TEST + "/x"', {}, True, True),
    ("include by pattern", 'include "inc/*.conf"', {"inc/a.conf": "var.i = 1\n", "inc/b.conf": "var.j = 2\n"},
     True, True),
    ("a pattern matching nothing", 'include "nothing-*.conf"', {}, True, True),
    ("include_shell", 'include_shell "echo var.s = 1"', {}, True, True),
    ("global inside a condition", '$HTTP["host"] == "a" {\n  global {\n    var.g = 1\n  }\n}', {}, True, True),
    ("else chains", '$HTTP["host"] == "a" {\n}\nelse $HTTP["host"] == "b" {\n}\nelse {\n}', {}, True, True),
    ("else if", '$HTTP["host"] == "a" {\n} else if $HTTP["host"] == "b" {\n}', {}, True, True),
    # lighttpd 1.4.69 does not read "elseif" as a keyword (it takes it for
    # a name); corvena-httpd reads it as "else if".
    ("elseif", '$HTTP["host"] == "a" {\n}\nelseif $HTTP["host"] == "c" {\n}', {}, False, True),
    ("every condition field", ALL_FIELDS, {}, True, True),
    ("an unterminated string", 'var.a = "abc', {}, False, False),
    ("a missing brace", '$HTTP["host"] == "a" {\n', {}, False, False),
    ("a key set twice", 'var.a = 1\nvar.a = 2', {}, False, False),
    ("a list plus a string", 'var.a = ( "a" ) + "b"', {}, False, False),
    ("an unknown condition", '$PHYSICAL["path"] == "/x" { }', {}, False, False),
    ("a remoteip that is no address", '$HTTP["remoteip"] == "example.org" { }', {}, False, False),
    ("an unset environment variable", 'var.e = env.CORVENA_SURELY_UNSET', {}, False, False),
    ("a missing include", 'include "missing.conf"', {}, False, False),
    ("a failing include_shell", 'include_shell "exit 3"', {}, False, False),
    ("a bad regular expression", '$HTTP["url"] =~ "(" { }', {}, False, False),
    # corvena-httpd is stricter here:
    ("a prefix longer than the address (no network can match it)",
     '$HTTP["remoteip"] == "10.0.0.0/33" { }', {}, True, False),
    ("an unknown key (lighttpd ignores it with a warning; here nothing is ignored silently)",
     'server.no-such-key = 1', {}, True, False),
    ("a number that overflows (lighttpd wraps it to a negative)", 'var.n = 2147483647 + 1', {}, True, False),
    ("an else with no condition before it (lighttpd drops the block)", 'else { }', {}, True, False),
    ("a listener matched by a pattern (a listener is named, not matched)",
     '$SERVER["socket"] =~ ":80" { }', {}, True, False),
]

tmp = tempfile.mkdtemp(prefix="corvena-syntax-")
os.environ["CORVENA_SYNTAX_TEST"] = "/from/env"
try:
    port, port2 = free_port(), free_port()
    for index, (what, text, files, lighttpd_accepts, corvena_accepts) in enumerate(CASES):
        folder = os.path.join(tmp, str(index))
        os.makedirs(folder)
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "w") as f:
                f.write(content)
        path = os.path.join(folder, "test.conf")
        with open(path, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n%s\n'
                    % (folder, port, text % {"port2": port2} if "%(" in text else text))
        theirs = subprocess.run([LIGHTTPD, "-tt", "-f", path], cwd=folder, capture_output=True, text=True)
        ours = subprocess.run([BINARY, "--test", "--config", path], cwd=folder, capture_output=True, text=True)
        check((theirs.returncode == 0) == lighttpd_accepts,
              "lighttpd %s %s: %s" % ("accepts" if lighttpd_accepts else "refuses", what, theirs.stderr.strip()))
        check((ours.returncode == 0) == corvena_accepts,
              "corvena-httpd %s %s: %s" % ("accepts" if corvena_accepts else "refuses", what, ours.stderr.strip()))
        if not corvena_accepts:
            check("test.conf:" in ours.stderr, "%s: the refusal names the file and line: %s" % (what, ours.stderr))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish()
