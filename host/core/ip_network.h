// Addresses and networks as the configuration writes them ("10.0.0.0/8",
// "2001:db8::/32", "192.0.2.7"), and whether a client address lies in one.
#ifndef CORVENA_HOST_IP_NETWORK_H
#define CORVENA_HOST_IP_NETWORK_H

#include <string>
#include <string_view>

namespace corvena::host {

struct ip_network
{
  int family = 0;  // AF_INET or AF_INET6
  unsigned bits = 0;
  unsigned char address[16] = {};
};

// "address" or "address/bits"; false for anything else (host names, a
// prefix longer than the address).
bool ip_network_parse(std::string const& text, ip_network& out);

// Whether the numeric address is in the network; an IPv4 client reached
// over an IPv6 socket ("::ffff:192.0.2.7") counts as IPv4.
bool ip_network_contains(ip_network const& network, std::string_view address);

}  // namespace corvena::host

#endif
