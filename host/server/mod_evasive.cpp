// mod_evasive: evasive.max-conns-per-ip caps the connections one client
// address may hold open (0: no cap); a client over it is turned away with
// 403, or sent to evasive.location with 302, and logged unless
// evasive.silent is set. The cap of the global context applies as soon as
// a connection is accepted, so that connections which never complete a
// request count as well; a cap set in a conditional context applies to
// the requests it matches.
#include "connection_limits.h"
#include "logs.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"evasive.max-conns-per-ip", key_kind::number},
    {"evasive.silent", key_kind::flag},
    {"evasive.location", key_kind::text},
};
module_keys keys(rows);

evasive_settings global;

const key_value* global_value(const char* key)
{
  for (const key_value& value : keys.all(key))
    if (value.context == 0)
      return &value;
  return nullptr;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  global = {};
  if (const key_value* cap = global_value("evasive.max-conns-per-ip"))
    global.max_conns_per_ip = static_cast<size_t>(cap->number);
  if (const key_value* silent = global_value("evasive.silent"))
    global.silent = silent->flag;
  if (const key_value* location = global_value("evasive.location"))
    global.location = location->text;
  return true;
}

std::optional<module_answer> turn_away_over_cap(module_request& request)
{
  const key_value* cap = keys.get(request, "evasive.max-conns-per-ip");
  if (!cap || cap->number <= 0)
    return std::nullopt;
  const std::string address = text_of_buffer(request.con->dst_addr_buf);
  // This connection is among those counted: the others reach the cap.
  if (process_connection_limits().from(address) <= static_cast<size_t>(cap->number))
    return std::nullopt;
  const key_value* silent = keys.get(request, "evasive.silent");
  if (!silent || !silent->flag)
    log_error("%s turned away. Too many connections.", address.c_str());
  module_answer answer;
  const key_value* location = keys.get(request, "evasive.location");
  if (location && !location->text.empty()) {
    answer.status = 302;
    answer.headers.emplace_back("Location", location->text);
  } else {
    answer.status = 403;
  }
  return answer;
}

}  // namespace

evasive_settings evasive_global_settings()
{
  return global;
}

const provided_module mod_evasive_module = {"mod_evasive", load, turn_away_over_cap};

}  // namespace corvena_httpd
