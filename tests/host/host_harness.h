// A host for the tests: a server read from configuration text with the
// corvena plug-in linked in, and connections whose request fields are
// filled the way the network server fills them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base.h"
#include "host.h"
#include "plugin.h"

#include "moov.h"

extern "C" int mod_corvena_plugin_init(plugin* p);

namespace corvena_test {

// The plug-in's per-connection state as it lies in plugin_ctx.
struct corvena_handler_ctx
{
  mp4_split_options_t* options;
  int play_position;
  unsigned short buffer_seconds;
  uint64_t range_start;
  int range_second;
  bool answered;       // the request's answer is the plug-in's
  time_t answer_start; // and was made then: playback counts from it
};

inline std::string text(buffer const* b)
{
  return (b && b->used) ? std::string(b->ptr, b->used - 1) : std::string();
}

class Host
{
public:
  // Reads the configuration and loads the plug-ins; `ok()` tells whether
  // that worked and `error()` why not.
  explicit Host(std::string const& config)
  {
    corvena::host::plugin_register_builtin("corvena", mod_corvena_plugin_init);
    srv_ = corvena::host::server_init();
    ok_ = corvena::host::config_read_string(srv_, config, "test.conf", error_) &&
          corvena::host::plugins_load(srv_, "", error_);
  }
  ~Host() { corvena::host::server_free(srv_); }
  Host(Host const&) = delete;
  Host& operator=(Host const&) = delete;

  bool ok() const { return ok_; }
  std::string const& error() const { return error_; }
  server* srv() const { return srv_; }

  connection* connect() { return corvena::host::connection_init(srv_); }

  // Fills the request fields of `con` and runs the physical-path hooks.
  handler_t request(connection* con, std::string const& path, char const* query = nullptr,
                    std::vector<std::pair<std::string, std::string>> const& headers = {},
                    std::string const& host = "www.example")
  {
    con->request.http_method = HTTP_METHOD_GET;
    buffer_copy_string(con->uri.authority, host.c_str());
    buffer_copy_string(con->uri.path, path.c_str());
    if (query)
      buffer_copy_string(con->uri.query, query);
    for (auto const& [name, value] : headers) {
      data_string* ds = data_string_init();
      buffer_copy_string(ds->key, name.c_str());
      buffer_copy_string(ds->value, value.c_str());
      array_insert_unique(con->request.headers, ds);
    }
    corvena::host::config_patch_connection(srv_, con);
    if (after_uri_)
      after_uri_(con);
    buffer_copy_string(con->physical.path, path.c_str());
    return corvena::host::plugins_call_handle_physical(srv_, con);
  }

  // Runs the hooks for a parsed URI as well, before the physical path is
  // set; `between` is called after them.
  handler_t request_from_uri(connection* con, std::string const& path, char const* query,
                             std::function<void(connection*)> between)
  {
    after_uri_ = [this, between](connection* c) {
      corvena::host::plugins_call_handle_uri_clean(srv_, c);
      between(c);
    };
    handler_t const h = request(con, path, query);
    after_uri_ = nullptr;
    return h;
  }

  // The plug-in's id (its plugin_ctx slot).
  size_t corvena_id() const
  {
    for (size_t i = 0; i < srv_->plugins.used; ++i)
      if (text(srv_->plugins.ptr[i]->name) == "corvena")
        return i;
    return SIZE_MAX;
  }

  corvena_handler_ctx* ctx(connection* con) const
  {
    return static_cast<corvena_handler_ctx*>(con->plugin_ctx[corvena_id()]);
  }

private:
  std::function<void(connection*)> after_uri_;
  server* srv_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

// The response header's value, or "<none>".
inline std::string response_header(connection const* con, char const* name)
{
  data_unset const* du = array_get_element(con->response.headers, name);
  if (!du || du->type != TYPE_STRING)
    return "<none>";
  return text(static_cast<data_string const*>(du)->value);
}

inline std::vector<chunk const*> chunks(connection const* con)
{
  std::vector<chunk const*> list;
  for (chunk const* c = con->write_queue->first; c; c = c->next)
    list.push_back(c);
  return list;
}

}  // namespace corvena_test
