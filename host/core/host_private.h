// The host's own state behind server::priv, shared by the host sources.
#ifndef CORVENA_HOST_PRIVATE_H
#define CORVENA_HOST_PRIVATE_H

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base.h"
#include "plugin.h"

struct server_private
{
  // Names of the configuration files read; data_unset::file points here.
  std::deque<std::string> file_names;
  // The host's settings per context, in the order of srv->config_context.
  std::vector<specific_config> config_storage;
  // The stat cache, keyed by path.
  std::map<std::string, stat_cache_entry*> stat_cache;
  // The entry filled from the stat the host made of the current request's
  // file, and the connection it serves: that request's lookups of the path
  // are answered without a new stat.
  stat_cache_entry* primed = nullptr;
  connection const* primed_for = nullptr;
  int primed_readable = -1;  // lent by the host, see stat_cache_prime
  bool primed_taken = false;  // handed over to a plug-in since the prime
  // What config_check_cond gave for the request on `conditions_for` since
  // its fields last changed (config_patch_connection, or
  // config_conditions_forget): one slot per context, -1 not asked yet.
  connection const* conditions_for = nullptr;
  std::vector<signed char> conditions;
  // Cached HTTP dates.
  struct date_slot
  {
    time_t t = -1;
    buffer* text = nullptr;
  };
  date_slot dates[8];
  size_t next_date = 0;
  // The message of the last configuration error.
  std::string config_error;
  // Distinct for every server made in this process (server_serial).
  unsigned long long serial = 0;
  // Keys accepted without effect, one "file:line: reason" each.
  std::vector<std::string> config_warnings;
  // Modules of server.modules that the server provides itself, and those
  // it loads unasked, by their full names ("mod_access").
  std::set<std::string> enabled_modules;
};

namespace corvena::host::detail {

// Converts one configuration value into a destination by the row's type;
// false with `error` set to "file:line: reason".
bool config_insert_value(data_unset* value, config_values_t const& row, bool global_context, std::string& error);
// "file:line: " for a value.
std::string config_location(data_unset const* value);
// Applies the host's own keys of every context; false with `error` set.
bool config_apply_host_keys(server* srv, std::string& error);
// The first key of any context that nobody read; false with `error` set.
bool config_check_unknown_keys(server* srv, std::string& error);
void config_storage_free(server* srv);
// The suffix index of a mimetype.assign list (mimetype_for_path).
void const* mimetype_index_make(array const* types);
void mimetype_index_free(void const* index);
// lighttpd's module names (module_names.cpp).
bool module_is_provided(std::string const& name);
bool module_is_lighttpd(std::string const& name);
void modules_enable_defaults(server* srv);
bool modules_load_provided(server* srv, std::string& error);
// The lighttpd module a key belongs to ("mod_access" for
// url.access-deny), or "" when none.
std::string module_of_key(std::string const& key);
void stat_cache_free(server* srv);
void stat_cache_cleanup(server* srv);

}  // namespace corvena::host::detail

#endif
