// The listeners of a configuration: the global one (server.bind,
// server.port) and every $SERVER["socket"] block's, each plain or with TLS
// (ssl.* keys), and their listening sockets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tls.h"

struct server;

namespace corvena_httpd {

struct listener_config
{
  std::string name;     // "0.0.0.0:80", "[::1]:8443": what $SERVER["socket"] compares with
  std::string address;  // numeric, without brackets
  bool ipv6 = false;
  unsigned port = 0;
  tls_settings tls;
  // Made by listeners_load_tls from `tls` when it is enabled.
  std::shared_ptr<tls_context> context;
};

// Reads the listeners and their ssl.* keys, marking the keys read. TLS
// keys belong in the global context (for the global listener) or in a
// $SERVER["socket"] block, which takes ssl.pemfile, ssl.privkey,
// ssl.ca-file and ssl.openssl.ssl-conf-cmd from the global context unless
// it sets them, but ssl.engine only from itself. False with `error` as
// "file:line: reason".
bool listeners_read(server* srv, std::vector<listener_config>& out, std::string& error);

// Makes the TLS context of every listener with ssl.engine enabled (loading
// certificates and keys, so before privileges are dropped).
bool listeners_load_tls(std::vector<listener_config>& listeners, std::string& error);

// The listening sockets, in the order of the listeners they serve.
using listen_sockets = std::vector<int>;

// Binds and listens on every listener; false with `reason` (and nothing
// left open) when one fails.
bool open_listen_sockets(const std::vector<listener_config>& listeners, listen_sockets& out, std::string& reason);

// The sockets for `next` when `running` is served on `current`: the socket
// of a listener that stays is kept, new ones are opened. False with
// `reason`, and nothing opened, when one cannot be.
bool reopen_listen_sockets(const std::vector<listener_config>& running, const listen_sockets& current,
                           const std::vector<listener_config>& next, listen_sockets& out, std::string& reason);

// Closes the sockets of `sockets` that `keep` does not hold.
void close_listen_sockets(const listen_sockets& sockets, const listen_sockets& keep = {});

// "0.0.0.0:80, [::1]:8443 (TLS)" for the start-up message.
std::string listeners_text(const std::vector<listener_config>& listeners);

}  // namespace corvena_httpd
