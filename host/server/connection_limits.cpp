/*
 * Counts open connections per client address and keeps the sessions still reading a header in a
 * list, oldest first. Each opened needs one closed with the same address, or the count stays too
 * high. The slot from reading_started goes back once through reading_ended.
 */
#include "connection_limits.h"

#include <iterator>

namespace corvena_httpd {

size_t connection_limits::from(const std::string& address) const
{
  auto found = per_address_.find(address);
  return found == per_address_.end() ? 0 : found->second;
}

void connection_limits::opened(const std::string& address)
{
  ++per_address_[address];
}

void connection_limits::closed(const std::string& address)
{
  auto found = per_address_.find(address);
  if (found == per_address_.end())
    return;
  // Addresses without connections are dropped, so the map does not grow with every client ever
  // seen.
  if (--found->second == 0)
    per_address_.erase(found);
}

// Every request starts and ends a reading: its list node is moved between
// the lists rather than made anew.
connection_limits::reading_slot connection_limits::reading_started(session* s)
{
  if (spare_.empty())
    return reading_.insert(reading_.end(), s);
  // Splicing moves the node without allocating and leaves iterators to other nodes valid, so slots
  // held by other sessions still work.
  reading_.splice(reading_.end(), spare_, spare_.begin());
  reading_slot slot = std::prev(reading_.end());
  *slot = s;
  return slot;
}

void connection_limits::reading_ended(reading_slot slot)
{
  // The end iterator is what none() returns, so a session without a slot may pass it here.
  if (slot != reading_.end())
    spare_.splice(spare_.begin(), reading_, slot);
}

session* connection_limits::oldest_reading() const
{
  return reading_.empty() ? nullptr : reading_.front();
}

connection_limits& process_connection_limits()
{
  static connection_limits limits;
  return limits;
}

}  // namespace corvena_httpd
