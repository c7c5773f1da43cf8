/*
 * Turns an address with an optional "/bits" into a binary network, and tests whether a textual
 * address lies inside one. Parsing stores family, bytes and prefix length, the full width when
 * there is no slash, and writes its output only on success. The test compares just the leading
 * bits, so host bits left in the network do not matter.
 */
#include "ip_network.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvena::host {

bool ip_network_parse(std::string const& text, ip_network& out)
{
  size_t const slash = text.find('/');
  std::string const address = text.substr(0, slash);
  ip_network net;
  unsigned width = 0;
  if (inet_pton(AF_INET, address.c_str(), net.address) == 1) {
    net.family = AF_INET;
    width = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), net.address) == 1) {
    net.family = AF_INET6;
    width = 128;
  } else {
    return false;
  }
  net.bits = width;
  if (slash != std::string::npos) {
    std::string const count = text.substr(slash + 1);
    // At most three digits get through, so std::stoul cannot throw.
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos)
      return false;
    net.bits = static_cast<unsigned>(std::stoul(count));
    if (net.bits > width)
      return false;
  }
  out = net;
  return true;
}

bool ip_network_contains(ip_network const& network, std::string_view text)
{
  std::string const address(text);
  unsigned char bytes[16] = {};
  int family = 0;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    family = AF_INET6;
    static unsigned char const mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (network.family == AF_INET && std::memcmp(bytes, mapped, sizeof mapped) == 0) {
      std::memmove(bytes, bytes + 12, 4);
      family = AF_INET;
    }
  }
  if (family == 0 || family != network.family)
    return false;
  unsigned const whole = network.bits / 8, rest = network.bits % 8;
  if (std::memcmp(bytes, network.address, whole) != 0)
    return false;
  // Returning here also keeps a /128 from indexing bytes[16], past the end.
  if (rest == 0)
    return true;
  // For a /20 two whole bytes are compared, then mask 0xf0 on the third.
  unsigned char const mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (network.address[whole] & mask);
}

}  // namespace corvena::host
