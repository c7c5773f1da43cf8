#!/usr/bin/env python3
"""Signals against a running server with downloads in flight: SIGHUP
reopens the logs, SIGUSR1 restarts gracefully (a broken configuration is
refused), SIGINT lets answers finish (bounded by
server.graceful-shutdown-timeout), SIGTERM stops at once; workers never
outlive the supervisor; the pid file; giving up root."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import threading
import time

import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import BINARY, Server, check, check_equal, children_of, finish, require_binary  # noqa: E402

require_binary()

BIG = 2 * 1024 * 1024          # sent at 1 MiB/s: about two seconds in flight
RATE = "connection.kbytes-per-second = 1024"


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(condition, within=5.0):
    deadline = time.time() + within
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Download(threading.Thread):
    """GET of a path on its own connection, in the background: .received
    counts the body bytes, .complete tells whether all of them came."""

    def __init__(self, srv, path="/big.bin"):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
        self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        self.received = 0
        self.length = None
        self.started = threading.Event()
        self.start()
        self.started.wait(5)

    def run(self):
        data = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                if self.length is None:
                    data += chunk
                    if b"\r\n\r\n" in data:
                        head, _, rest = data.partition(b"\r\n\r\n")
                        for line in head.split(b"\r\n"):
                            if line.lower().startswith(b"content-length:"):
                                self.length = int(line.split(b":")[1])
                        self.received = len(rest)
                        self.started.set()
                else:
                    self.received += len(chunk)
        except OSError:
            pass
        self.started.set()
        self.sock.close()

    @property
    def complete(self):
        return self.length is not None and self.received == self.length


def refused(srv):
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=1) as s:
            s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(100) == b""
    except OSError:
        return True


def error_log(srv):
    with open(srv.error_log, errors="replace") as f:
        return f.read()


def write_config(srv, extra):
    """Rewrites the server's configuration: the harness lines plus `extra`."""
    with open(srv.config_path) as f:
        lines = f.read().split("\n# extra\n")[0]
    with open(srv.config_path, "w") as f:
        f.write(lines + "\n# extra\n" + extra + "\n")


def make_server(config, **kwargs):
    srv = Server(config=config, files={"small.txt": "small\n"}, **kwargs)
    srv.add_file("big.bin", b"\x01" * BIG)
    return srv


# ---- workers: HUP, USR1 (good and broken), USR2, INT --------------------
srv = make_server("server.max-worker = 2\n" + RATE)
pid_path = os.path.join(srv.tmp, "run", "corvena.pid")
os.mkdir(os.path.dirname(pid_path))
write_config(srv, 'server.pid-file = "%s"' % pid_path)
srv.start()
try:
    with open(pid_path) as f:
        check_equal(f.read(), "%d\n" % srv.process.pid, "the pid file names the supervisor")
    check(wait_for(lambda: len(children_of(srv.process.pid)) == 2), "two workers")
    workers = children_of(srv.process.pid)

    # SIGHUP: a rotated access log is opened again by name; nothing else changes.
    download = Download(srv)
    os.rename(srv.access_log, srv.access_log + ".1")
    srv.process.send_signal(signal.SIGHUP)
    check(wait_for(lambda: error_log(srv).count("signal HUP") >= 3), "HUP logged by the supervisor and both workers")
    status, _, _ = srv.get("/small.txt?after-hup")
    check_equal(status, 200, "served after HUP")
    download.join(10)
    check(download.complete, "the download in flight over HUP is complete (%d bytes)" % download.received)
    check_equal(children_of(srv.process.pid), workers, "HUP keeps the workers")
    check(wait_for(lambda: os.path.exists(srv.access_log) and "after-hup" in open(srv.access_log).read()),
          "after HUP the access log is written to the file of its name")
    with open(srv.access_log + ".1") as f:
        check("after-hup" not in f.read(), "the rotated log gets no new lines")

    # SIGUSR2 is not a stop.
    srv.process.send_signal(signal.SIGUSR2)
    check(wait_for(lambda: "signal USR2 ignored" in error_log(srv)), "USR2 logged as ignored")
    check_equal(srv.get("/small.txt")[0], 200, "served after USR2")

    # SIGUSR1 with a new configuration: new workers, the download finishes.
    download = Download(srv)
    write_config(srv, 'server.pid-file = "%s"\nmimetype.assign := ( ".txt" => "text/x-reloaded" )' % pid_path)
    srv.process.send_signal(signal.SIGUSR1)
    check(wait_for(lambda: "graceful restart: 2 new workers" in error_log(srv)), "USR1 restarts the workers")
    status, headers, _ = srv.get("/small.txt")
    check_equal((status, headers.get("content-type")), (200, "text/x-reloaded"),
                "the new workers serve the configuration read again")
    download.join(10)
    check(download.complete, "the download in flight over USR1 is complete (%d bytes)" % download.received)
    check(wait_for(lambda: len(children_of(srv.process.pid)) == 2 and
                   not set(workers) & set(children_of(srv.process.pid))),
          "the old workers end once their answers are out")
    workers = children_of(srv.process.pid)

    # SIGUSR1 with a broken configuration: refused, the workers keep serving.
    write_config(srv, 'server.pid-file = "%s"\nserver.port = ' % pid_path)
    srv.process.send_signal(signal.SIGUSR1)
    check(wait_for(lambda: "graceful restart refused" in error_log(srv)), "a broken configuration is refused")
    check("test.conf:" in error_log(srv).split("graceful restart refused")[-1].split("\n")[0],
          "the refusal gives the file and line")
    check_equal(children_of(srv.process.pid), workers, "the workers stay after a refused restart")
    status, headers, _ = srv.get("/small.txt")
    check_equal((status, headers.get("content-type")), (200, "text/x-reloaded"), "served after the refusal")

    # SIGINT: no new connections, the download finishes, exit 0.
    download = Download(srv)
    started = time.time()
    srv.process.send_signal(signal.SIGINT)
    check(wait_for(lambda: refused(srv), 1.0), "new connections are refused once SIGINT is handled")
    download.join(10)
    check(download.complete, "the download in flight over INT is complete (%d bytes)" % download.received)
    check_equal(srv.process.wait(10), 0, "exit status after SIGINT")
    check(time.time() - started > 0.5, "SIGINT waited for the download")
    check(not os.path.exists(pid_path), "the pid file is removed at the end")
    check(not any(alive(w) for w in workers), "no worker outlives the stop")
finally:
    srv.stop()
    shutil.rmtree(srv.tmp, ignore_errors=True)

# ---- workers: TERM stops at once; a killed supervisor takes its workers --
with make_server("server.max-worker = 2\n" + RATE) as srv:
    download = Download(srv)
    started = time.time()
    srv.process.send_signal(signal.SIGTERM)
    check_equal(srv.process.wait(10), 0, "exit status after SIGTERM")
    check(time.time() - started < 1.5, "SIGTERM stops at once (%.2f s)" % (time.time() - started))
    download.join(5)
    check(not download.complete, "SIGTERM cuts the download in flight")
    check("signal TERM" in error_log(srv), "TERM logged")

with make_server("server.max-worker = 2") as srv:
    check(wait_for(lambda: len(children_of(srv.process.pid)) == 2), "two workers before the kill")
    workers = children_of(srv.process.pid)
    srv.process.kill()
    srv.process.wait()
    check(wait_for(lambda: not any(alive(w) for w in workers), 3), "the workers die with their supervisor")
    again = subprocess.Popen([BINARY, "--config", srv.config_path], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        check(wait_for(lambda: not refused(srv), 5), "a new start finds the port free")
    finally:
        again.send_signal(signal.SIGTERM)
        check_equal(again.wait(10), 0, "the new start stops cleanly")
    srv.process = None

# ---- one process: USR1 in place, INT bounded by the timeout ------------
with make_server(RATE) as srv:
    download = Download(srv)
    write_config(srv, 'mimetype.assign := ( ".txt" => "text/x-reloaded" )')
    srv.process.send_signal(signal.SIGUSR1)
    download.join(10)
    check(download.complete, "one process: the download over USR1 is complete")
    check(wait_for(lambda: "serving with the configuration read again" in error_log(srv)), "one process restarts")
    status, headers, _ = srv.get("/small.txt")
    check_equal((status, headers.get("content-type")), (200, "text/x-reloaded"), "one process: new configuration")
    check(srv.process.poll() is None, "one process: same process after USR1")

# Signals during the restart itself (logrotate's HUP at that moment) wait
# for the new server instead of ending the process.
with make_server("") as srv:
    srv.process.send_signal(signal.SIGUSR1)
    deadline = time.time() + 1.5
    while time.time() < deadline and srv.process.poll() is None:
        srv.process.send_signal(signal.SIGHUP)
        time.sleep(0.002)
    check(srv.process.poll() is None, "one process: HUP during a restart is not fatal")
    check(wait_for(lambda: "serving with the configuration read again" in error_log(srv)), "the restart happened")
    check_equal(srv.get("/small.txt")[0], 200, "served after HUPs during a restart")

with make_server(RATE + "\nserver.graceful-shutdown-timeout = 1") as srv:
    srv.add_file("bigger.bin", b"\x02" * (4 * BIG))
    download = Download(srv, "/bigger.bin")
    started = time.time()
    srv.process.send_signal(signal.SIGINT)
    check_equal(srv.process.wait(10), 0, "exit status after SIGINT with a timeout")
    elapsed = time.time() - started
    check(0.8 < elapsed < 3, "server.graceful-shutdown-timeout bounds the wait (%.2f s)" % elapsed)
    download.join(5)
    check(not download.complete, "the timeout cuts the download")
    check("graceful-shutdown-timeout (1 s) reached" in error_log(srv), "the cut is logged")

# ---- giving up root ------------------------------------------------------
if os.geteuid() == 0:
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        nobody = None
    if nobody is not None:
        srv = make_server('server.max-worker = 1\nserver.username = "nobody"')
        pid_path = os.path.join(srv.tmp, "corvena.pid")
        write_config(srv, 'server.pid-file = "%s"' % pid_path)
        with srv:
            os.chmod(srv.tmp, 0o755)
            check_equal(srv.get("/small.txt")[0], 200, "served as nobody")
            with open(pid_path) as f:
                check_equal(f.read(), "%d\n" % srv.process.pid, "the pid file, written as root")

            def uids(pid):
                with open("/proc/%d/status" % pid) as f:
                    return [line.split()[1:] for line in f if line.startswith(("Uid:", "Gid:"))]
            for pid in [srv.process.pid] + children_of(srv.process.pid):
                check_equal(uids(pid), [[str(nobody.pw_uid)] * 4, [str(nobody.pw_gid)] * 4],
                            "process %d serves as nobody" % pid)
            check_equal(srv.stop(), 0, "stopped as nobody")
            # nobody may not remove a file from root's directory: it is emptied.
            check(not os.path.exists(pid_path) or os.path.getsize(pid_path) == 0, "the pid file is let go")
    for extra, word in [('server.username = "root"', "is root"),
                        ('server.username = "no-such-user-here"', "no user"),
                        ('server.groupname = "nogroup"', "without server.username")]:
        srv = make_server(extra)
        done = subprocess.run([BINARY, "--config", srv.config_path], capture_output=True, text=True, timeout=10)
        check(done.returncode == 1 and word in done.stderr, "refused to serve: %s: %s" % (extra, done.stderr))
        shutil.rmtree(srv.tmp, ignore_errors=True)

srv = make_server('server.chroot = "/srv"')
done = subprocess.run([BINARY, "--test", "--config", srv.config_path], capture_output=True, text=True, timeout=10)
check(done.returncode == 1 and "server.chroot is not supported" in done.stderr, "server.chroot refused: " + done.stderr)
shutil.rmtree(srv.tmp, ignore_errors=True)

finish()
