// The server record, plug-in loading and hook dispatch, connections.
#include "host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <string>

#include "host_private.h"

namespace {

// The map is a function-local static, built on the first call, so a registration made while other
// globals are still being constructed finds it ready.
std::map<std::string, int (*)(plugin*)>& builtin_plugins()
{
  static std::map<std::string, int (*)(plugin*)> registry;
  return registry;
}

// "corvena" and "mod_corvena" both name the module corvena.
std::string module_base_name(std::string const& name)
{
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. One
  // prefix is cut: "mod_mod_x" gives "mod_x".
  return name.rfind("mod_", 0) == 0 ? name.substr(4) : name;
}

// The name becomes part of a file path and of a symbol name in plugin_load. Neither '/' nor '.'
// passes, so a configured name cannot point outside the module directory.
bool module_name_ok(std::string const& base)
{
  if (base.empty())
    return false;
  for (char c : base)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// After dlclose the plug-in's code may be unmapped, so its cleanup hook has to have run before
// this. A built-in plug-in has a null lib and skips that step.
void plugin_release(plugin* p)
{
  buffer_free(p->name);
  if (p->lib)
    dlclose(p->lib);
  std::free(p);
}

void plugins_append(server* srv, plugin* p)
{
  plugins_t& list = srv->plugins;
  // Capacity doubles from 4, so the fifth plug-in grows the list to 8. Growing moves only the
  // pointers; the plugin records keep their addresses.
  if (list.used == list.size) {
    size_t const size = list.size ? list.size * 2 : 4;
    list.ptr = static_cast<plugin**>(std::realloc(list.ptr, size * sizeof(plugin*)));
    list.size = size;
  }
  list.ptr[list.used++] = p;
}

// Loads and registers one module; false with `error` set.
bool plugin_load(server* srv, std::string const& name, std::string const& dir, std::string& error)
{
  std::string const base = module_base_name(name);
  if (!module_name_ok(base)) {
    error = "server.modules: bad module name \"" + name + "\"";
    return false;
  }
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    // Stored names are base names, so listing both "corvena" and "mod_corvena" counts as a
    // duplicate.
    if (buffer_is_equal_string(srv->plugins.ptr[i]->name, base.data(), base.size())) {
      error = "server.modules: module " + base + " is listed twice";
      return false;
    }
  }
  int (*entry)(plugin*) = nullptr;
  void* lib = nullptr;
  // A registered built-in takes precedence over a file of the same name; lib then stays null.
  auto builtin = builtin_plugins().find(base);
  if (builtin != builtin_plugins().end()) {
    entry = builtin->second;
  } else {
    // With an empty dir, corvena gives "./mod_corvena.so". The slash makes dlopen take the text as
    // a path rather than search the library directories.
    std::string const path = (dir.empty() ? std::string(".") : dir) + "/mod_" + base + ".so";
    // RTLD_NOW resolves every undefined symbol here, so a module lacking one is refused at
    // start-up instead of failing in the middle of a request. RTLD_LOCAL keeps its symbols out of
    // the lookups of modules loaded later.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      char const* why = dlerror();
      error = "cannot load module " + base + " from " + path + ": " + (why ? why : "unknown error");
      return false;
    }
    std::string const symbol = "mod_" + base + "_plugin_init";
    entry = reinterpret_cast<int (*)(plugin*)>(dlsym(lib, symbol.c_str()));
    if (!entry) {
      dlclose(lib);
      error = "module " + base + " (" + path + ") has no " + symbol;
      return false;
    }
  }
  // Zeroed memory matters: a hook the registration leaves unset stays null, which the dispatch
  // loops take as "not implemented".
  auto p = static_cast<plugin*>(std::calloc(1, sizeof(plugin)));
  p->lib = lib;
  if (entry(p) != 0) {
    plugin_release(p);
    error = "module " + base + ": registration failed";
    return false;
  }
  if (p->version != PLUGIN_INTERFACE_VERSION) {
    // The message reads p->version, so it is put together before plugin_release frees p.
    error = "module " + base + ": interface version " + std::to_string(p->version) + ", this server offers " +
            std::to_string(PLUGIN_INTERFACE_VERSION);
    plugin_release(p);
    return false;
  }
  // The host's name for the module, whatever the registration set.
  if (!p->name)
    p->name = buffer_init();
  buffer_copy_string_len(p->name, base.data(), base.size());
  plugins_append(srv, p);
  return true;
}

// Runs the hook in every plug-in that has it, even after one fails, so that each can release its
// own state. Results other than HANDLER_ERROR are ignored.
handler_t call_all(server* srv, connection* con, plugin_connection_hook plugin::*hook)
{
  handler_t result = HANDLER_GO_ON;
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    if (p->*hook && (p->*hook)(srv, con, p->data) == HANDLER_ERROR)
      result = HANDLER_ERROR;
  }
  return result;
}

// Stops at the first plug-in that answers anything but HANDLER_GO_ON, errors included; those later
// in load order are then not asked.
handler_t call_first(server* srv, connection* con, plugin_connection_hook plugin::*hook)
{
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    if (!(p->*hook))
      continue;
    handler_t const r = (p->*hook)(srv, con, p->data);
    if (r != HANDLER_GO_ON)
      return r;
  }
  return HANDLER_GO_ON;
}

// Empties the request's buffers without freeing them, so the connection can use them again. What
// belongs to the connection stays: dst_addr_buf, srv_socket, plugin_ctx and the start times.
void request_clear(connection* con)
{
  buffer* const request_buffers[] = {con->request.request_line, con->request.http_method_name,
                                     con->request.http_version, con->request.uri,
                                     con->uri.scheme,           con->uri.authority,
                                     con->uri.path,             con->uri.path_raw,
                                     con->uri.query,            con->physical.path,
                                     con->physical.doc_root,    con->physical.rel_path,
                                     con->physical.etag};
  for (buffer* b : request_buffers)
    buffer_reset(b);
  con->request.http_method = HTTP_METHOD_UNSET;
  array_reset(con->request.headers);
  array_reset(con->response.headers);
  chunkqueue_reset(con->write_queue);
  con->http_status = 0;
  con->file_finished = 0;
  con->bytes_written = 0;
  con->bytes_written_cur_second = 0;
}

}  // namespace

namespace corvena::host {

server* server_init()
{
  // The record is plain zeroed memory, while priv holds C++ objects and needs new. server_free has
  // to pair them the same way, with free and delete.
  auto srv = static_cast<server*>(std::calloc(1, sizeof(server)));
  srv->priv = new server_private;
  static unsigned long long servers_made = 0;
  // Raised before use, so the first server gets 1 and 0 is left to mean "no server" in
  // server_serial.
  srv->priv->serial = ++servers_made;
  srv->config_context = array_init();
  srv->conns = static_cast<connections*>(std::calloc(1, sizeof(connections)));
  srv->cur_ts = time(nullptr);
  srv->startup_ts = srv->cur_ts;
  server_config& g = srv->srvconf;
  g.bind = buffer_init();
  g.port = 80;
  g.modules = array_init();
  g.module_dir = buffer_init();
  g.max_worker = 0;
  g.max_connections = 1024;
  g.max_read_idle = 60;
  g.max_request_header_time = 10;
  g.max_write_idle = 360;
  g.max_keep_alive_idle = 5;
  g.max_keep_alive_requests = 16;
  g.errorlog = buffer_init();
  g.accesslog = buffer_init();
  g.accesslog_format = buffer_init();
  g.pid_file = buffer_init();
  g.username = buffer_init();
  g.groupname = buffer_init();
  g.chroot = buffer_init();
  g.graceful_shutdown_timeout = 0;
  data_config* global = data_config_init();
  buffer_copy_string(global->key, "global");
  array_insert_unique(srv->config_context, global);
  // Defaults for connections made before (or without) a configuration.
  detail::config_apply_host_keys(srv, srv->priv->config_error);
  return srv;
}

// The order matters: closing connections calls plug-in hooks, so it comes before the plug-ins are
// unloaded, and priv goes last because the caches, settings and date slots are reached through it.
// It also serves after a failed plugins_load.
void server_free(server* srv)
{
  if (!srv)
    return;
  // connection_close takes the entry off the list, which is what ends this loop. Starting from the
  // end leaves nothing to shift.
  while (srv->conns->used)
    connection_close(srv, srv->conns->ptr[srv->conns->used - 1]);
  std::free(srv->conns->ptr);
  std::free(srv->conns);
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    // Without data, init was absent, failed or never reached, so there is nothing for cleanup to
    // release.
    if (p->cleanup && p->data)
      p->cleanup(srv, p->data);
    plugin_release(p);
  }
  std::free(srv->plugins.ptr);
  detail::stat_cache_free(srv);
  detail::config_storage_free(srv);
  for (auto& slot : srv->priv->dates)
    buffer_free(slot.text);
  array_free(srv->config_context);
  server_config& g = srv->srvconf;
  buffer_free(g.bind);
  array_free(g.modules);
  buffer_free(g.module_dir);
  buffer_free(g.errorlog);
  buffer_free(g.accesslog);
  buffer_free(g.accesslog_format);
  buffer_free(g.pid_file);
  buffer_free(g.username);
  buffer_free(g.groupname);
  buffer_free(g.chroot);
  delete srv->priv;
  std::free(srv);
}

unsigned long long server_serial(server const* srv)
{
  return srv ? srv->priv->serial : 0;
}

// Registering the same base name again replaces the earlier entry.
void plugin_register_builtin(std::string const& name, int (*plugin_init)(plugin*))
{
  builtin_plugins()[module_base_name(name)] = plugin_init;
}

// Works in phases: load every module, then run every init, then every set_defaults, so no
// set_defaults runs before all plug-ins have their data. On failure the plug-ins loaded so far
// stay in the list, for server_free to release.
bool plugins_load(server* srv, std::string const& fallback_dir, std::string& error)
{
  // connection_init sizes plugin_ctx by the number of plug-ins at that moment, so a later plug-in
  // would have no slot in an existing connection.
  if (srv->conns->used) {
    error = "plug-ins must be loaded before the first connection";
    return false;
  }
  std::string const dir = buffer_is_empty(srv->srvconf.module_dir) ? fallback_dir : srv->srvconf.module_dir->ptr;
  array const* modules = srv->srvconf.modules;
  detail::modules_enable_defaults(srv);
  for (size_t i = 0; i < modules->used; ++i) {
    auto ds = static_cast<data_string const*>(modules->data[i]);
    std::string const name = ds->value->used ? ds->value->ptr : "";
    std::string const where = detail::config_location(ds);
    if (detail::module_is_provided(name)) {
      // The set holds names with their prefix: "access" and "mod_access" are both kept as
      // "mod_access".
      srv->priv->enabled_modules.insert(name.rfind("mod_", 0) == 0 ? name : "mod_" + name);
      continue;
    }
    // Asked only after module_is_provided, so a lighttpd module the host has taken over is not
    // refused here.
    if (detail::module_is_lighttpd(name)) {
      error = where + "server.modules: corvena-httpd does not provide " + name;
      return false;
    }
    if (!plugin_load(srv, name, dir, error)) {
      error = where + error;
      return false;
    }
  }
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    if (!p->init)
      continue;
    // A plug-in without init keeps null data and gets no id; its hooks are then called with null.
    p->data = p->init();
    if (!p->data) {
      error = std::string("module ") + p->name->ptr + ": init failed";
      return false;
    }
    // Every plug-in's data begins with its id.
    *static_cast<size_t*>(p->data) = i;
  }
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    if (!p->set_defaults)
      continue;
    // Cleared for each plug-in, so a message left by an earlier step is not reported as this one's
    // reason.
    srv->priv->config_error.clear();
    if (p->set_defaults(srv, p->data) != HANDLER_GO_ON) {
      error = srv->priv->config_error.empty()
                  ? std::string("module ") + p->name->ptr + ": the configuration was refused"
                  : srv->priv->config_error;
      return false;
    }
  }
  // The provided modules read their keys first, since the second check refuses whatever nobody has
  // read. If the first fails, the second is skipped and its error stands.
  return detail::modules_load_provided(srv, error) && detail::config_check_unknown_keys(srv, error);
}

handler_t plugins_call_handle_physical(server* srv, connection* con)
{
  return call_first(srv, con, &plugin::handle_physical);
}

handler_t plugins_call_handle_uri_clean(server* srv, connection* con)
{
  return call_first(srv, con, &plugin::handle_uri_clean);
}

handler_t plugins_call_handle_request_done(server* srv, connection* con)
{
  return call_all(srv, con, &plugin::handle_request_done);
}

handler_t plugins_call_connection_reset(server* srv, connection* con)
{
  return call_all(srv, con, &plugin::connection_reset);
}

handler_t plugins_call_handle_connection_close(server* srv, connection* con)
{
  return call_all(srv, con, &plugin::handle_connection_close);
}

// This hook takes no connection, so it cannot go through call_all, but it follows the same rule:
// every plug-in runs and one error marks the result.
handler_t plugins_call_handle_trigger(server* srv)
{
  handler_t result = HANDLER_GO_ON;
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    plugin* p = srv->plugins.ptr[i];
    if (p->handle_trigger && p->handle_trigger(srv, p->data) == HANDLER_ERROR)
      result = HANDLER_ERROR;
  }
  return result;
}

// The triggers' result is dropped, so a failing plug-in does not hold up the cache upkeep.
void server_trigger(server* srv)
{
  plugins_call_handle_trigger(srv);
  detail::stat_cache_cleanup(srv);
}

connection* connection_init(server* srv)
{
  auto con = static_cast<connection*>(std::calloc(1, sizeof(connection)));
  // Zero would be a valid descriptor, so "none yet" has to be set explicitly.
  con->fd = -1;
  // Addresses of the fields, because the loop stores a new buffer in each. A buffer added here
  // also belongs in connection_close, and in request_clear if it lives for one request only.
  buffer** const buffers[] = {&con->request.request_line, &con->request.http_method_name,
                              &con->request.http_version, &con->request.uri,
                              &con->uri.scheme,           &con->uri.authority,
                              &con->uri.path,             &con->uri.path_raw,
                              &con->uri.query,            &con->physical.path,
                              &con->physical.doc_root,    &con->physical.rel_path,
                              &con->physical.etag,        &con->dst_addr_buf,
                              &con->srv_socket};
  for (buffer** b : buffers)
    *b = buffer_init();
  con->request.headers = array_init();
  con->response.headers = array_init();
  con->write_queue = chunkqueue_init();
  // Ids run from 0 to used - 1 and fit in these slots; the extra one keeps the size above zero
  // when no plug-in is loaded.
  con->plugin_ctx = static_cast<void**>(std::calloc(srv->plugins.used + 1, sizeof(void*)));
  con->connection_start = srv->cur_ts;
  con->request_start = srv->cur_ts;
  if (!srv->priv->config_storage.empty())
    con->conf = srv->priv->config_storage[0];
  connections& list = *srv->conns;
  if (list.used == list.size) {
    size_t const size = list.size ? list.size * 2 : 16;
    list.ptr = static_cast<connection**>(std::realloc(list.ptr, size * sizeof(connection*)));
    list.size = size;
  }
  list.ptr[list.used++] = con;
  return con;
}

// Acts only when the prime belongs to this connection. The descriptor is not closed: until a
// plug-in takes it, it is merely lent by the caller of stat_cache_prime. Clearing primed_for also
// keeps a later connection at the same address from matching.
static void stat_cache_forget_prime(server* srv, connection const* con)
{
  if (srv->priv->primed_for == con) {
    srv->priv->primed = nullptr;
    srv->priv->primed_for = nullptr;
    srv->priv->primed_readable = -1;
  }
}

void connection_reset_request(server* srv, connection* con)
{
  stat_cache_forget_prime(srv, con);
  config_conditions_forget(srv, con);
  // The hooks run before request_clear, so plug-ins still see the finished request's fields.
  plugins_call_connection_reset(srv, con);
  request_clear(con);
  // Back to the global settings, so nothing patched in for the last request carries over to the
  // next.
  if (!srv->priv->config_storage.empty())
    con->conf = srv->priv->config_storage[0];
}

void connection_close(server* srv, connection* con)
{
  if (!con)
    return;
  stat_cache_forget_prime(srv, con);
  config_conditions_forget(srv, con);
  // Called while the connection is still listed and its buffers are alive, as the hooks receive
  // con itself.
  plugins_call_handle_connection_close(srv, con);
  connections& list = *srv->conns;
  for (size_t i = 0; i < list.used; ++i) {
    if (list.ptr[i] == con) {
      // Closes the gap and keeps the order: with 5 connections and i = 1, the 3 pointers behind it
      // move down.
      std::memmove(list.ptr + i, list.ptr + i + 1, (list.used - i - 1) * sizeof(connection*));
      --list.used;
      break;
    }
  }
  buffer* const buffers[] = {con->request.request_line, con->request.http_method_name,
                             con->request.http_version, con->request.uri,
                             con->uri.scheme,           con->uri.authority,
                             con->uri.path,             con->uri.path_raw,
                             con->uri.query,            con->physical.path,
                             con->physical.doc_root,    con->physical.rel_path,
                             con->physical.etag,        con->dst_addr_buf,
                             con->srv_socket};
  for (buffer* b : buffers)
    buffer_free(b);
  array_free(con->request.headers);
  array_free(con->response.headers);
  chunkqueue_free(con->write_queue);
  // Frees the slot array alone. Whatever a plug-in hung in its slot has to be released by its own
  // hooks before this point.
  std::free(con->plugin_ctx);
  std::free(con);
}

namespace detail {

// Types by suffix, and the lengths of the suffixes from the longest: a
// lookup tries each length once.
struct mimetype_index
{
  // Keys are views into the array's key buffers and values point at its entries, so the array must
  // outlive the index and stay unchanged.
  std::unordered_map<std::string_view, buffer const*> by_suffix;
  std::vector<size_t> lengths;
};

void const* mimetype_index_make(array const* types)
{
  auto index = new mimetype_index;
  for (size_t i = 0; types && i < types->used; ++i) {
    data_unset const* du = types->data[i];
    size_t const k = buffer_string_length(du->key);
    if (du->type != TYPE_STRING || k == 0)
      continue;
    // The first entry of a suffix wins, as in the search entry by entry.
    if (index->by_suffix.emplace(std::string_view(du->key->ptr, k), static_cast<data_string const*>(du)->value).second)
      index->lengths.push_back(k);
  }
  std::sort(index->lengths.begin(), index->lengths.end(), std::greater<>());
  // std::unique drops only neighbouring repeats, hence the sort before it. Suffixes .css, .html
  // and .png give 4, 5, 4, sorted 5, 4, 4, and leave 5, 4.
  index->lengths.erase(std::unique(index->lengths.begin(), index->lengths.end()), index->lengths.end());
  return index;
}

void mimetype_index_free(void const* index)
{
  delete static_cast<mimetype_index const*>(index);
}

}  // namespace detail

// Uses the index when the settings carry one and otherwise scans the entries; both ways the
// longest suffix wins, and the first entry among equal keys. The result belongs to the
// configuration, so the caller must not free it.
buffer const* mimetype_for_path(connection const* con, buffer const* path)
{
  array const* types = con->conf.mimetypes;
  size_t const n = buffer_string_length(path);
  if (!types || n == 0)
    return nullptr;
  if (auto const* index = static_cast<detail::mimetype_index const*>(con->conf.mimetype_index)) {
    for (size_t const k : index->lengths) {
      if (k > n)
        continue;
      // For "/a/x.tar.gz", n is 11 and length 7 looks up ".tar.gz". Lengths run downwards, so that
      // is found before ".gz" is tried.
      auto const found = index->by_suffix.find(std::string_view(path->ptr + n - k, k));
      if (found != index->by_suffix.end())
        return found->second;
    }
    return nullptr;
  }
  buffer const* best = nullptr;
  size_t best_len = 0;
  for (size_t i = 0; i < types->used; ++i) {
    data_unset const* du = types->data[i];
    if (du->type != TYPE_STRING)
      continue;
    size_t const k = buffer_string_length(du->key);
    // Only a strictly longer suffix replaces the best so far, which keeps the first of equal keys.
    // The test k > n also keeps the comparison below from starting before the path.
    if (k == 0 || k > n || k <= best_len)
      continue;
    if (std::memcmp(path->ptr + n - k, du->key->ptr, k) == 0) {
      best = static_cast<data_string const*>(du)->value;
      best_len = k;
    }
  }
  return best;
}

}  // namespace corvena::host

extern "C" buffer const* mimetype_get(connection const* con, buffer const* path)
{
  return corvena::host::mimetype_for_path(con, path);
}
