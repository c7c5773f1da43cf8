#!/usr/bin/env python3
"""mod_extforward: behind a trusted proxy the client is the address it
names, for conditions, modules and the access log; untrusted peers and
malformed headers change nothing."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpd_harness import Server, check, check_equal, finish, require_binary  # noqa: E402

require_binary()

CONFIG = r'''
server.modules += ( "mod_extforward", "mod_access", "mod_redirect" )
extforward.forwarder = ( "127.0.0.0/8" => "trust", "10.1.1.1" => "trust" )
$HTTP["host"] == "rfc7239.example" {
  extforward.headers = ( "Forwarded" )
}
$HTTP["host"] == "untrusted.example" {
  extforward.forwarder = ( "10.0.0.1" => "trust" )
}
$HTTP["remoteip"] == "203.0.113.0/24" {
  url.access-deny = ( "" )
}
$HTTP["scheme"] == "https" {
  url.redirect = ( "^/where$" => "/was-https" )
}
'''

srv = Server(config=CONFIG, files={"page.txt": "page\n"})
with srv:
    cases = [
        # (headers, status, what)
        ({}, 200, "no header: the peer"),
        ({"X-Forwarded-For": "203.0.113.9"}, 403, "the client the proxy names"),
        ({"X-Forwarded-For": "198.51.100.1"}, 200, "another client"),
        ({"X-Forwarded-For": "203.0.113.9, 10.1.1.1"}, 403, "trusted hops are skipped"),
        ({"X-Forwarded-For": "203.0.113.9, 198.51.100.1"}, 200, "the nearest untrusted hop counts"),
        ({"X-Forwarded-For": "not-an-address"}, 200, "garbage leaves the peer"),
        ({"Forwarded-For": "203.0.113.9"}, 403, "Forwarded-For"),
        ({"Host": "rfc7239.example", "Forwarded": 'for=198.51.100.1, for="203.0.113.9:4711";proto=http'}, 403,
         "Forwarded for="),
        ({"Host": "rfc7239.example", "X-Forwarded-For": "203.0.113.9"}, 200, "only the listed headers"),
        ({"Host": "untrusted.example", "X-Forwarded-For": "203.0.113.9"}, 200, "an untrusted peer is not believed"),
    ]
    for headers, status, what in cases:
        got, _, _ = srv.get("/page.txt", headers)
        check_equal(got, status, what)
    status, headers, _ = srv.get("/where", {"X-Forwarded-For": "198.51.100.7", "X-Forwarded-Proto": "https"})
    check_equal((status, headers.get("location")), (301, "/was-https"), "X-Forwarded-Proto sets the scheme")
    status, _, _ = srv.get("/where")
    check_equal(status, 404, "and only for that request")
    time.sleep(0.2)
    with open(srv.access_log) as f:
        clients = [line.split(" ", 1)[0] for line in f]
    check("203.0.113.9" in clients and "198.51.100.7" in clients, "the access log names the clients: %s" % clients)
    check_equal(clients[:1], ["127.0.0.1"], "the access log names the peer without a header")

finish()
