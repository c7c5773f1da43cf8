"""Starts corvena-httpd on 127.0.0.1 with a temporary configuration and
document root, and talks HTTP to it. Shared by the test_httpd_* scripts."""

import http.client
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77

SOURCE = os.path.abspath(os.environ.get("CORVENA_SOURCE",
                                        os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.path.abspath(os.environ.get("CORVENA_BUILD", os.path.join(SOURCE, "build", "server")))
FIXTURES = os.path.abspath(os.environ.get("CORVENA_FIXTURES", os.path.join(SOURCE, "tests", "fixtures")))
BINARY = os.path.join(BUILD, "host", "corvena-httpd")
MODULE_DIR = os.path.join(BUILD, "host")

failures = []


def require_binary(plugin=False):
    if not os.access(BINARY, os.X_OK):
        print("skipped: %s not built" % BINARY)
        sys.exit(SKIP)
    if plugin and not os.path.exists(os.path.join(MODULE_DIR, "mod_corvena.so")):
        print("skipped: mod_corvena.so not built")
        sys.exit(SKIP)


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def short(value, limit=120):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d long)" % len(value)


def check_equal(actual, expected, message):
    return check(actual == expected, "%s: expected %s, got %s" % (message, short(expected), short(actual)))


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")
    sys.exit(0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quote_list(items):
    return "( " + ", ".join('"%s"' % i for i in items) + " )"


class Server:
    """A running corvena-httpd with its own document root (self.root)."""

    def __init__(self, config="", modules=(), files=None, plugin_config=None):
        self.tmp = tempfile.mkdtemp(prefix="corvena-httpd-")
        self.root = os.path.join(self.tmp, "htdocs")
        os.mkdir(self.root)
        for name, content in (files or {}).items():
            self.add_file(name, content)
        self.port = free_port()
        self.error_log = os.path.join(self.tmp, "error.log")
        self.access_log = os.path.join(self.tmp, "access.log")
        lines = [
            'server.document-root = "%s"' % self.root,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % self.port,
            'server.errorlog = "%s"' % self.error_log,
            'accesslog.filename = "%s"' % self.access_log,
            'server.module-dir = "%s"' % MODULE_DIR,
            'mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain", '
            '".gz" => "application/gzip", ".tar.gz" => "application/x-tgz", '
            '".mp4" => "video/mp4", ".flv" => "video/x-flv" )',
        ]
        if modules:
            lines.append("server.modules = " + quote_list(modules))
        if plugin_config:
            lines.append(plugin_config)
        lines.append(config)
        self.config_path = os.path.join(self.tmp, "test.conf")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    def add_file(self, name, content):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        with open(path, "wb") as f:
            f.write(content)
        return path

    def copy_fixture(self, fixture, name=None):
        path = os.path.join(self.root, name or fixture)
        shutil.copyfile(os.path.join(FIXTURES, fixture), path)
        return path

    def start(self):
        self.stdout = open(os.path.join(self.tmp, "stdout.log"), "wb")
        self.process = subprocess.Popen([BINARY, "--config", self.config_path],
                                        stdout=self.stdout, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("corvena-httpd exited with %d:\n%s" %
                                   (self.process.returncode, self.output()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("corvena-httpd did not start listening")

    def output(self):
        text = ""
        for name in ("stdout.log", "error.log"):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        """Ends the server with SIGTERM and returns its exit status."""
        status = None
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                status = "killed"
        elif self.process is not None:
            status = self.process.returncode
        if self.process is not None:
            self.stdout.close()
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, traceback):
        status = self.stop()
        if status not in (0, None):
            check(False, "server exit status %r\n%s" % (status, self.output()))
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- talking to it ---------------------------------------------------

    def request(self, method, target, headers=None):
        """One request on a new connection: (status, headers dict, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            headers = headers or {}
            conn.putrequest(method, target, skip_accept_encoding=True,
                            skip_host=any(k.lower() == "host" for k in headers))
            for name, value in headers.items():
                conn.putheader(name, value)
            conn.endheaders()
            response = conn.getresponse()
            body = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, body
        finally:
            conn.close()

    def get(self, target, headers=None):
        return self.request("GET", target, headers)

    def raw(self, data, timeout=5):
        """Sends bytes on a new connection and reads until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)


def status_of(raw_response):
    """The status code of the first response in raw bytes, or None."""
    line = raw_response.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    if len(parts) >= 2 and parts[0].startswith(b"HTTP/1.") and parts[1].isdigit():
        return int(parts[1])
    return None


def read_response(sock_file, method="GET"):
    """Reads one response from a socket file: (status, headers, body)."""
    status_line = sock_file.readline()
    if not status_line:
        return None, {}, b""
    status = int(status_line.split(b" ")[1])
    headers = {}
    while True:
        line = sock_file.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    body = b"" if method == "HEAD" or status == 304 else sock_file.read(length)
    return status, headers, body


# ---- shared by the abuse tests ---------------------------------------------

def connect(srv, timeout=5):
    return socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)


def slow_client(srv, target):
    """A connection with a small receive window that sends GET target and
    reads nothing yet."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", srv.port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
    return s


def served_promptly(srv, what, limit=2.0, path="/small.txt", expected=b"small file\n"):
    """A plain request for a small file is answered at once."""
    started = time.monotonic()
    status, _, body = srv.get(path)
    elapsed = time.monotonic() - started
    check_equal((status, body), (200, expected), "plain request " + what)
    check(elapsed < limit, "plain request %s answered in %.2f s" % (what, elapsed))


def wait_closed(sockets, within):
    """Reads every socket until the server closes it or `within` seconds
    pass; returns (how many closed, the monotonic time each one closed or
    None, what each one received)."""
    started = time.monotonic()
    open_ones = {}
    data = {}
    closed_at = {}
    with selectors.DefaultSelector() as selector:
        for s in sockets:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            open_ones[s] = True
            data[s] = b""
        while open_ones and time.monotonic() - started < within:
            for key, _ in selector.select(timeout=0.1):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    data[s] += chunk
                    continue
                selector.unregister(s)
                del open_ones[s]
                closed_at[s] = time.monotonic()
    return len(closed_at), [closed_at.get(s) for s in sockets], [data[s] for s in sockets]


def children_of(pid):
    """The processes whose parent is pid (a supervisor's workers), sorted."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def stop_and_inspect(srv):
    check(srv.process.poll() is None, "server still running after the abuse")
    status = srv.stop()
    check_equal(status, 0, "server exit status")
    text = srv.output()
    for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
        check(marker not in text, "no %r in the server's output:\n%s" % (marker, text[-3000:]))
    shutil.rmtree(srv.tmp, ignore_errors=True)
    return text
