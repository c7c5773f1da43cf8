#!/usr/bin/env python3
"""Listeners and TLS: $SERVER["socket"] blocks add listeners (IPv4 and
IPv6), their keys apply to requests arriving there, and ssl.* keys put TLS
on a listener. A certificate is made for the run; answers are checked with
Python's TLS client, curl and ffmpeg (a cut decoded over https)."""

import hashlib
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import (BINARY, FIXTURES, Server, check, check_equal, finish, free_port,  # noqa: E402
                           require_binary)

require_binary(plugin=True)
for tool in ("openssl", "ffmpeg", "curl"):
    if shutil.which(tool) is None:
        print("skipped: %s not installed" % tool)
        sys.exit(77)

keys = tempfile.mkdtemp(prefix="corvena-tls-")
CERT = os.path.join(keys, "server.crt")
KEY = os.path.join(keys, "server.key")
PEM = os.path.join(keys, "server.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=localhost", "-keyout", KEY, "-out", CERT,
                "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"],
               check=True, capture_output=True)
with open(PEM, "w") as out:
    out.write(open(KEY).read() + open(CERT).read())


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HAVE_V6 = ipv6_loopback()
TLS_PORT = free_port()
OTHER_PORT = free_port()
V6_PORT = free_port()
BIG = os.urandom(3 * 1024 * 1024 + 17)

srv = Server(modules=["mod_openssl", "corvena"], plugin_config='corvena.extensions = ( ".mp4" )',
             files={"where.txt": "global root\n", "big.bin": BIG, "slow/part.bin": BIG[:700000]})
other_root = os.path.join(srv.tmp, "other")
os.mkdir(other_root)
with open(os.path.join(other_root, "where.txt"), "w") as f:
    f.write("other root\n")
srv.copy_fixture("h264_aac_bframes.mp4")
blocks = [
    '$SERVER["socket"] == "127.0.0.1:%d" {' % TLS_PORT,
    '  ssl.engine = "enable"',
    '  ssl.pemfile = "%s"' % CERT,
    '  ssl.privkey = "%s"' % KEY,
    '  ssl.cipher-list = "ECDHE+AESGCM"',
    '  ssl.honor-cipher-order = "enable"',
    '  ssl.ec-curve = "X25519:P-256"',
    '  ssl.use-sslv3 = "disable"',
    '  ssl.openssl.ssl-conf-cmd = ( "MinProtocol" => "TLSv1.2", "Options" => "-SessionTicket" )',
    "}",
    '$SERVER["socket"] == "127.0.0.1:%d" {' % OTHER_PORT,
    '  server.document-root = "%s"' % other_root,
    "}",
    '$HTTP["scheme"] == "https" {',
    '  server.range-requests = "disable"',
    "}",
    '$HTTP["url"] =^ "/slow/" {',
    "  connection.kbytes-per-second = 1000",
    "}",
]
if HAVE_V6:
    blocks += ['$SERVER["socket"] == "[::1]:%d" {' % V6_PORT, '  ssl.engine = "enable"',
               '  ssl.pemfile = "%s"' % PEM, '  server.document-root = "%s"' % other_root, "}"]
with open(srv.config_path, "a") as f:
    f.write("\n".join(blocks) + "\n")

client = ssl.create_default_context(cafile=CERT)


def https(host, port, target, headers=None):
    conn = http.client.HTTPSConnection(host, port, context=client, timeout=10)
    try:
        conn.request("GET", target, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def plain(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


with srv:
    # Each listener serves with its own block's keys.
    check_equal(plain(srv.port, "/where.txt"), (200, b"global root\n"), "the global listener")
    check_equal(plain(OTHER_PORT, "/where.txt"), (200, b"other root\n"), "a second plain listener, its own root")
    status, headers, body = https("127.0.0.1", TLS_PORT, "/where.txt")
    check_equal((status, body), (200, b"global root\n"), "the TLS listener")

    # A large body over TLS arrives whole; keys of $HTTP["scheme"] apply.
    status, headers, body = https("127.0.0.1", TLS_PORT, "/big.bin", {"Range": "bytes=0-9"})
    check_equal((status, len(body)), (200, len(BIG)), "https: server.range-requests off by $HTTP[\"scheme\"]")
    check_equal(hashlib.sha256(body).hexdigest(), hashlib.sha256(BIG).hexdigest(), "https: the large body")
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    conn.request("GET", "/big.bin", headers={"Range": "bytes=0-9"})
    check_equal(conn.getresponse().status, 206, "http: ranges stay on")
    conn.close()

    # A rate limit cuts TLS writes short and makes them wait: nothing is lost.
    status, _, body = https("127.0.0.1", TLS_PORT, "/slow/part.bin")
    check_equal((status, body == BIG[:700000]), (200, True), "https under connection.kbytes-per-second")

    # Keep-alive over TLS, and the cut.
    conn = http.client.HTTPSConnection("127.0.0.1", TLS_PORT, context=client, timeout=10)
    for _ in range(3):
        conn.request("GET", "/where.txt")
        response = conn.getresponse()
        check_equal((response.status, response.read()), (200, b"global root\n"), "https keep-alive")
    conn.request("GET", "/h264_aac_bframes.mp4?start=1.5")
    response = conn.getresponse()
    cut_tls = response.read()
    check_equal(response.status, 200, "a cut over TLS")
    conn.close()
    check_equal(cut_tls, srv.get("/h264_aac_bframes.mp4?start=1.5")[2], "the same cut over TLS and plain")

    # ffmpeg fetches and decodes the cut over https; curl checks the chain.
    url = "https://127.0.0.1:%d/h264_aac_bframes.mp4?start=1.5" % TLS_PORT
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-ca_file", CERT, "-tls_verify", "1", "-i", url,
                              "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    check_equal((decoded.returncode, decoded.stderr.strip()), (0, ""), "ffmpeg decodes the cut over https")
    fetched = subprocess.run(["curl", "-sS", "--cacert", CERT, "-o", "/dev/null", "-w", "%{http_code} %{scheme}",
                              "https://127.0.0.1:%d/where.txt" % TLS_PORT], capture_output=True, text=True)
    check_equal(fetched.stdout, "200 HTTPS", "curl over TLS, certificate verified")
    # ssl.cipher-list decides what TLS 1.2 clients may use.
    for cipher, allowed in (("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-CHACHA20-POLY1305", False)):
        tls12 = ssl.create_default_context(cafile=CERT)
        tls12.maximum_version = ssl.TLSVersion.TLSv1_2
        tls12.set_ciphers(cipher)
        try:
            with socket.create_connection(("127.0.0.1", TLS_PORT), timeout=5) as raw:
                with tls12.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    got = tls.cipher()[0]
        except (ssl.SSLError, OSError):
            got = None
        check_equal(got, cipher if allowed else None, "TLS 1.2 with %s" % cipher)
    refused = subprocess.run(["curl", "-sS", "--tls-max", "1.1", "--cacert", CERT,
                              "https://127.0.0.1:%d/where.txt" % TLS_PORT], capture_output=True, text=True)
    check(refused.returncode != 0, "TLS 1.1 is refused")

    # Plain HTTP on the TLS port is closed; the server goes on serving.
    with socket.create_connection(("127.0.0.1", TLS_PORT), timeout=5) as s:
        s.sendall(b"GET /where.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            answer = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            answer = b""
        check(not answer.startswith(b"HTTP/"), "no plain answer on the TLS port")
    check_equal(https("127.0.0.1", TLS_PORT, "/where.txt")[0], 200, "TLS after a plain client")

    if HAVE_V6:
        status, _, body = https("::1", V6_PORT, "/where.txt")
        check_equal((status, body), (200, b"other root\n"), "an IPv6 TLS listener with its own root")
    else:
        print("note: no IPv6 loopback, the [::1] listener is not tried")

# A graceful restart opens the listeners the configuration gained and
# closes those it lost.
def answers_https(port, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            return https("127.0.0.1", port, "/where.txt")[0] == 200
        except OSError:
            time.sleep(0.1)
    return False


restarted = Server(files={"where.txt": "global root\n"})
with open(restarted.config_path) as f:
    plain_config = f.read()
with restarted:
    added = free_port()
    with open(restarted.config_path, "a") as f:
        f.write('$SERVER["socket"] == "127.0.0.1:%d" {\n  ssl.engine = "enable"\n  ssl.pemfile = "%s"\n}\n'
                % (added, PEM))
    restarted.process.send_signal(signal.SIGUSR1)
    check(answers_https(added, 5), "a TLS listener added by a graceful restart answers")
    with open(restarted.config_path, "w") as f:
        f.write(plain_config)
    restarted.process.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while answers_https(added, 0.2) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(not answers_https(added, 0.2), "the listener dropped by the next restart is closed")
    check_equal(restarted.get("/where.txt")[0], 200, "the global listener serves on")

# Configurations that must be refused, each with the file and line.
for name, text, expected in [
    ("no certificate", '$SERVER["socket"] == "127.0.0.1:%d" {\n  ssl.engine = "enable"\n}\n' % TLS_PORT,
     "without ssl.pemfile"),
    ("a missing certificate", 'ssl.engine = "enable"\nssl.pemfile = "%s/none.pem"\n' % keys, "ssl.pemfile"),
    ("a key of another certificate", 'ssl.engine = "enable"\nssl.pemfile = "%s"\nssl.privkey = "%s"\n'
     % (CERT, os.path.join(keys, "other.key")), "ssl.privkey"),
    ("a bad conf command", 'ssl.engine = "enable"\nssl.pemfile = "%s"\n'
     'ssl.openssl.ssl-conf-cmd = ( "NoSuchCommand" => "1" )\n' % PEM, "NoSuchCommand"),
    ("SSL 3", 'ssl.engine = "enable"\nssl.pemfile = "%s"\nssl.use-sslv3 = "enable"\n' % PEM, "ssl.use-sslv3"),
    ("a bad cipher list", 'ssl.engine = "enable"\nssl.pemfile = "%s"\nssl.cipher-list = "NOSUCH"\n' % PEM,
     "ssl.cipher-list"),
    ("TLS keys by host name", '$HTTP["host"] == "a.example" {\n  ssl.pemfile = "%s"\n}\n' % PEM,
     "$SERVER[\"socket\"]"),
]:
    subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-out", os.path.join(keys, "other.key")], check=True, capture_output=True)
    bad = Server()
    with open(bad.config_path, "a") as f:
        f.write(text)
    result = subprocess.run([BINARY, "--test", "--config", bad.config_path], capture_output=True, text=True)
    message = result.stderr.strip()
    check(result.returncode != 0 and expected in message and "test.conf:" in message,
          "%s is refused with file, line and reason: %r" % (name, message))
    shutil.rmtree(bad.tmp, ignore_errors=True)

shutil.rmtree(keys, ignore_errors=True)
finish()
