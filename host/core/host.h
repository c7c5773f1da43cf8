// The host side for the network server: configuration, plug-ins,
// connections and the hooks, on top of the records of base.h.
//
// Start-up, in this order:
//   server* srv = corvena::host::server_init();
//   std::string error;
//   if (!corvena::host::config_read_file(srv, "/etc/corvena.conf", error) ||
//       !corvena::host::plugins_load(srv, directory_of_the_binary, error))
//     { print error ("file:line: reason" for a bad file); exit 1; }
//   ... srv->srvconf holds bind, port, limits, log names ...
//
// Per connection:
//   connection* con = corvena::host::connection_init(srv);   // accepted
//   con->connection_start = srv->cur_ts; fill con->dst_addr_buf
//   for each request on it:
//     fill con->request.* (method, headers ...), con->uri.authority (Host
//     header, lower case), con->uri.path (decoded), con->uri.query (unset
//     when the target has no '?'), then
//     corvena::host::config_patch_connection(srv, con);      // con->conf
//     build con->physical.path from con->conf.document_root and the path,
//     then handler_t h = corvena::host::plugins_call_handle_physical(srv, con);
//       HANDLER_FINISHED: the plug-in decided the response:
//         - con->file_finished == 1: con->write_queue is the whole body
//           (Content-Length: chunkqueue_length), con->http_status is 0
//           (answer 200) or the status to send;
//         - otherwise con->http_status is set (304, 403, 404, 415, ...) and
//           the body is the server's own (none for 304);
//         - con->response.headers holds the headers the plug-in set;
//         - a HEAD request gets the headers alone in every case.
//       HANDLER_GO_ON: the server answers itself (static file, honouring
//         con->conf.range_requests, mimetypes, index files ...);
//       HANDLER_ERROR: answer 500.
//     While sending: limit the rate to con->conf.kbytes_per_second KiB/s
//     (0: no limit), raise con->bytes_written by every byte sent (headers
//     included), and chunkqueue_mark_written the body bytes.
//     After the response: plugins_call_handle_request_done, then for the
//     next request on a kept-alive connection:
//     corvena::host::connection_reset_request(srv, con);
//   when it ends: corvena::host::connection_close(srv, con);  // releases con
//
// Once a second: set srv->cur_ts = time(nullptr), then
//   corvena::host::server_trigger(srv);   // plug-in triggers, cache upkeep
//
// Shutdown: close every connection, then corvena::host::server_free(srv).
//
// Everything runs on one thread. Host messages (log_error_write) go to
// standard error; point it at server.errorlog to collect them there.
#ifndef CORVENA_HOST_HOST_H
#define CORVENA_HOST_HOST_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base.h"
#include "plugin.h"

namespace corvena::host {

// A server with the defaults of every setting and the global context.
server* server_init();
// Calls every plug-in's cleanup, unloads them, releases the server.
void server_free(server* srv);

// A number distinct for every server made in this process: state read
// for one server (a module's settings) is told apart from a later server
// that happens to get the same address, as after a graceful restart.
unsigned long long server_serial(server const* srv);

// Reads a configuration file in the lighttpd 1.4 syntax into the server's
// contexts and settings. On failure returns false with `error` set to
// "file:line: reason"; the server is then to be freed, not used.
bool config_read_file(server* srv, std::string const& path, std::string& error);
// The same from text; `name` stands for the file name in messages and
// relative includes are resolved from the working directory.
bool config_read_string(server* srv, std::string const& text, std::string const& name, std::string& error);

// A listening socket of the configuration.
struct config_socket
{
  // Canonical "address:port": "0.0.0.0:80" (every IPv4 address, also for
  // ":80"), "127.0.0.1:8080", "[::]:443" (every IPv6 address: open it
  // IPV6_V6ONLY, so that it can live beside the IPv4 one), "[::1]:8443".
  // A connection's srv_socket holds this text for $SERVER["socket"].
  std::string name;
  std::string address;  // numeric, without brackets
  bool ipv6 = false;
  unsigned port = 0;
  // The $SERVER["socket"] == blocks naming this socket, in order (their
  // keys, such as ssl.*, are the listener's settings); empty for the
  // global listener when no block names it.
  std::vector<size_t> contexts;
};

// Reads "address:port", ":port", "[ipv6]:port", "address" or "[ipv6]"
// (then with `default_port`); false with `error` set for anything else
// (host names included: listeners take numeric addresses).
bool config_socket_parse(std::string const& text, unsigned default_port, config_socket& out, std::string& error);

// Every listener the configuration asks for: first the global one
// (server.bind, server.port), then each further socket named by a
// $SERVER["socket"] == "..." block, in the order first named. false with
// `error` set when server.bind is not a numeric address.
bool config_sockets(server const* srv, std::vector<config_socket>& out, std::string& error);

// Fills the stat cache entry of `path` with `st`, a stat of it the host
// has just made for the request on `con`; that request's lookups of the
// path then use it. Forgotten when the request ends. `readable`, when not
// -1, is the regular file open for reading that `st` describes, reached
// from the connection's document root without symbolic links: the
// request's first stat_cache_open_rdonly_fstat of the path is handed that
// descriptor instead of opening the file again. Until then it stays the
// caller's, lent until stat_cache_withdraw_descriptor or the next prime.
void stat_cache_prime(server* srv, connection* con, std::string const& path, struct stat const& st,
                      int readable = -1);
// Ends the loan of the prime's descriptor: true when a plug-in was handed
// it (it is the plug-in's now, and the caller must not close it).
bool stat_cache_withdraw_descriptor(server* srv);

// The part of a body of `total` bytes http_response_select_range decides
// for the request in con, without setting Content-Range.
http_range_part response_range(server const* srv, connection const* con, buffer const* mtime, uint64_t total);

// Lexical check that `path` is `root` or lies below it (both absolute,
// without trailing slashes except for "/").
bool path_is_inside(const std::string& path, const std::string& root);

// A plug-in linked into the program instead of loaded from a file: a
// module named `name` in server.modules uses this entry rather than
// dlopen. For tests and static builds; call before plugins_load.
void plugin_register_builtin(std::string const& name, int (*plugin_init)(plugin*));
// Names a module (lighttpd's name, "mod_access") whose work the server
// does itself: listed in server.modules it loads no file, and plugins_load
// calls `load` (when set) to read and check the module's keys of every
// context, after the plug-ins' set_defaults and before unknown keys are
// refused. `load` returns false with `error` as "file:line: reason".
// Call before plugins_load.
using module_loader = bool (*)(server* srv, std::string& error);
void module_provide(std::string const& name, module_loader load = nullptr);
// Whether a provided module is in use: listed in server.modules, or one
// of those lighttpd loads unasked (mod_indexfile, mod_dirlisting,
// mod_staticfile). Valid after plugins_load.
bool module_enabled(server const* srv, std::string const& name);

// Keys that were accepted without effect (settings that only tune
// lighttpd's internals), one "file:line: reason" each.
std::vector<std::string> const& config_warnings(server const* srv);

// The captures of the regular expression condition nearest to the
// context (itself or an enclosing one) for the current request: what %1
// stands for in rules set in that context. Empty when there is none or it
// does not match.
std::vector<std::string> config_cond_captures(server* srv, connection* con, size_t context_ndx);

// Loads server.modules in order ("corvena" or "mod_corvena" loads
// mod_corvena.so from server.module-dir, or else from `fallback_dir`, and
// calls its mod_corvena_plugin_init; a provided module loads nothing; any
// other module of lighttpd's is refused by name), calls every init and
// then every set_defaults and the loaders of the provided modules in use,
// and finally refuses configuration keys that nobody read. false with
// `error` set on any failure.
bool plugins_load(server* srv, std::string const& fallback_dir, std::string& error);

// Hook dispatch over the loaded plug-ins, in load order.
// handle_physical: the first result other than HANDLER_GO_ON is returned.
handler_t plugins_call_handle_physical(server* srv, connection* con);
handler_t plugins_call_handle_uri_clean(server* srv, connection* con);
// The following call every plug-in; HANDLER_ERROR if any failed.
handler_t plugins_call_handle_request_done(server* srv, connection* con);
handler_t plugins_call_connection_reset(server* srv, connection* con);
handler_t plugins_call_handle_connection_close(server* srv, connection* con);
handler_t plugins_call_handle_trigger(server* srv);

// Once a second, after srv->cur_ts was set: plug-in triggers and the
// upkeep of the host's caches.
void server_trigger(server* srv);

// A new connection, registered in srv->conns, with one plugin_ctx slot per
// loaded plug-in and every buffer allocated.
connection* connection_init(server* srv);
// Runs the connection-reset hooks, then clears everything of the request
// and the response (headers, paths, status, file_finished, queue,
// bytes_written) for the next request; connection_start stays.
void connection_reset_request(server* srv, connection* con);
// Runs the connection-close hooks, removes the connection from srv->conns
// and releases it.
void connection_close(server* srv, connection* con);

// Merges con->conf from the contexts that apply to the current request:
// the global settings, then every conditional context that sets a
// setting, in order. The conditions are looked at afresh, and what they
// give is kept for the request's config_check_cond calls until its
// fields change again.
void config_patch_connection(server* srv, connection* con);

// Forgets what the conditions gave for the request on `con`: for code
// that changes a field they look at (a rewritten URL, another client
// address) and then asks config_check_cond without a patch.
void config_conditions_forget(server* srv, connection const* con);

// The type from con->conf.mimetypes for the path (longest matching
// suffix, case-sensitive), or null.
buffer const* mimetype_for_path(connection const* con, buffer const* path);

}  // namespace corvena::host

#endif
