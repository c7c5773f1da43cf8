// What keeps slow or numerous clients from filling the server: the
// connections open per client address, and the connections still reading
// a request header in the order they began, so that when every slot is
// taken the one waiting longest for a header makes room first.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace corvena_httpd {

class session;

class connection_limits
{
 public:
  using reading_slot = std::list<session*>::iterator;

  // Connections open now from the address.
  size_t from(const std::string& address) const;
  void opened(const std::string& address);
  void closed(const std::string& address);

  // A connection begins to wait for a request header, or has one (or
  // closes); its slot in the reading order.
  reading_slot reading_started(session* s);
  void reading_ended(reading_slot slot);
  // The connection that has waited longest for its header; null if none.
  session* oldest_reading() const;
  reading_slot none() { return reading_.end(); }

 private:
  std::unordered_map<std::string, size_t> per_address_;
  std::list<session*> reading_;
  std::list<session*> spare_;  // nodes of ended readings, for the next ones
};

// The limits of this process (one event loop per process).
connection_limits& process_connection_limits();

// mod_evasive's settings of the global context (all off when the module
// is not loaded).
struct evasive_settings
{
  size_t max_conns_per_ip = 0;  // 0: no cap
  bool silent = false;
  std::string location;  // empty: 403
};
evasive_settings evasive_global_settings();

}  // namespace corvena_httpd
