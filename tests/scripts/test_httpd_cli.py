#!/usr/bin/env python3
"""The command line: --help, --test on good and bad configurations,
relative document roots, clean shutdown, and worker processes."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (BINARY, MODULE_DIR, Server, check, check_equal, children_of, finish,  # noqa: E402
                           free_port, require_binary)

require_binary()
have_plugin = os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so"))


def run(*args):
    done = subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20)
    return done.returncode, done.stdout + done.stderr


code, out = run("--help")
check_equal(code, 0, "--help exit status")
check("--config" in out and "--test" in out, "--help describes the options")
code, out = run("--bogus")
check(code != 0, "unknown option refused")

work = tempfile.mkdtemp(prefix="corvena-cli-")
try:
    os.mkdir(os.path.join(work, "docs"))
    with open(os.path.join(work, "docs", "hello.txt"), "w") as f:
        f.write("hello\n")

    def config(name, text):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    port = free_port()
    base = 'server.bind = "127.0.0.1"\nserver.port = %d\nserver.module-dir = "%s"\n' % (port, MODULE_DIR)
    good = config("good.conf", base + 'server.document-root = "docs"\n')
    code, out = run("--test", "--config", good)
    check_equal(code, 0, "--test on a good configuration: " + out)

    if have_plugin:
        with_plugin = config("plugin.conf", base + 'server.document-root = "docs"\n'
                             'server.modules = ( "corvena" )\ncorvena.extensions = ( ".mp4" )\n')
        code, out = run("--test", "--config", with_plugin)
        check_equal(code, 0, "--test loads the plug-in: " + out)
        bad_value = config("plugin_bad.conf", base + 'server.document-root = "docs"\n'
                           'server.modules = ( "corvena" )\ncorvena.buffer-seconds = "soon"\n')
        code, out = run("--test", "--config", bad_value)
        check(code == 1 and "buffer-seconds" in out, "--test runs the plug-in's set_defaults: " + out[:200])

    for name, text, word in [
        ("syntax.conf", base + 'server.document-root = "docs"\nserver.port = \n', "syntax.conf"),
        ("noroot.conf", base, "document-root"),
        ("badroot.conf", base + 'server.document-root = "nowhere"\n', "nowhere"),
        ("module.conf", base + 'server.document-root = "docs"\nserver.modules = ( "nosuchmodule" )\n',
         "nosuchmodule"),
        ("unknown.conf", base + 'server.document-root = "docs"\nserver.no-such-key = 1\n', "no-such-key"),
    ]:
        code, out = run("--test", "--config", config(name, text))
        check(code == 1, "--test refuses %s (exit %d)" % (name, code))
        check(word in out, "the reason for %s names %r: %s" % (name, word, out.strip()[:200]))
    code, out = run("--test", "--config", os.path.join(work, "absent.conf"))
    check_equal(code, 1, "--test with a missing file")

    # A relative document root is taken from the configuration's directory,
    # not from the working directory.
    process = subprocess.Popen([BINARY, "--config", good], cwd="/", stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    srv = Server()
    srv.port = port
    try:
        deadline = time.time() + 10
        status = None
        while time.time() < deadline and status is None:
            try:
                status, _, body = srv.get("/hello.txt")
            except OSError:
                time.sleep(0.05)
        check_equal((status, body), (200, b"hello\n"), "relative document root")
    finally:
        process.send_signal(signal.SIGINT)
        check_equal(process.wait(timeout=10), 0, "exit status after SIGINT")
        shutil.rmtree(srv.tmp, ignore_errors=True)
finally:
    shutil.rmtree(work, ignore_errors=True)

# Worker processes share the listening socket; SIGTERM ends them all.
with Server(files={"a.txt": "worker\n"}, config="server.max-worker = 2") as srv:
    for _ in range(6):
        status, _, body = srv.get("/a.txt")
        check_equal((status, body), (200, b"worker\n"), "answer from a worker")
    workers = children_of(srv.process.pid)
    check_equal(len(workers), 2, "two workers running")
    # A worker that dies is replaced.
    if workers:
        os.kill(workers[0], signal.SIGKILL)
        deadline = time.time() + 5
        while time.time() < deadline:
            now = children_of(srv.process.pid)
            if len(now) == 2 and workers[0] not in now:
                break
            time.sleep(0.1)
        check(len(now) == 2 and workers[0] not in now, "a lost worker is replaced: %r" % now)
        status, _, body = srv.get("/a.txt")
        check_equal((status, body), (200, b"worker\n"), "served after a worker was replaced")

# The error log records the start; SIGTERM ends the server cleanly.
with Server(files={"a.txt": "x"}) as srv:
    srv.get("/a.txt")
    status = srv.stop()
    check_equal(status, 0, "exit status after SIGTERM")
    with open(srv.error_log) as f:
        log = f.read()
    check("listening on 127.0.0.1:%d" % srv.port in log, "error log records the start")

finish()
