// mod_extforward: behind trusted proxies, the client is the address they
// name in X-Forwarded-For (or Forwarded-For, or the for= of an RFC 7239
// Forwarded header, when extforward.headers lists it), and the scheme the
// one X-Forwarded-Proto or proto= names. Conditions, modules, the access
// log and the status page all see that client.
#include <strings.h>

#include "base.h"
#include "ip_network.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Replaces the connection's peer address, and where one is named its scheme, by what a trusted
// proxy reports in a header. load checks the forwarder entries at startup, so a bad one stops the
// server and not a request. take_client first tests the peer itself, then takes the first header
// with a value, lets hops_of split it and walks the hops from the last to the first. The result is
// written over dst_addr_buf and uri.scheme, and refresh_changed must follow those writes.
// take_client never answers the request itself.
const key_row rows[] = {
    {"extforward.forwarder", key_kind::pairs},
    {"extforward.headers", key_kind::texts},
};
module_keys keys(rows);

const std::vector<std::string> default_headers = {"X-Forwarded-For", "Forwarded-For"};

std::string trim(const std::string& s)
{
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool is_address(const std::string& text)
{
  corvena::host::ip_network net;
  return text.find('/') == std::string::npos && corvena::host::ip_network_parse(text, net);
}

bool trusted(const key_value& forwarders, const std::string& address)
{
  // One matching "trust" entry is enough, whatever its place in the list. An entry with another
  // word is skipped and grants nothing.
  for (const auto& [who, trust] : forwarders.pairs) {
    if (strcasecmp(trust.c_str(), "trust") != 0)
      continue;
    corvena::host::ip_network net;
    if (strcasecmp(who.c_str(), "all") == 0 ||
        (corvena::host::ip_network_parse(who, net) && corvena::host::ip_network_contains(net, address)))
      return true;
  }
  return false;
}

// for="[2001:db8::1]:4711", for=192.0.2.7:80, for=192.0.2.7
std::string forwarded_node(std::string value)
{
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  // Brackets set an IPv6 address apart from its port: [2001:db8::1]:4711 gives 2001:db8::1.
  // Without the closing bracket the result is empty.
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    return close == std::string::npos ? std::string() : value.substr(1, close - 1);
  }
  const size_t colon = value.find(':');
  return colon != std::string::npos && value.find(':', colon + 1) == std::string::npos ? value.substr(0, colon)
                                                                                         : value;
}

// The hops of one header, nearest the client first, and the protocol the
// last hop names (Forwarded's proto=).
void hops_of(const std::string& name, const std::string& value, std::vector<std::string>& hops, std::string& proto)
{
  const bool rfc7239 = strcasecmp(name.c_str(), "Forwarded") == 0;
  size_t start = 0;
  // With <= a trailing comma still yields its empty last element: "a," gives "a" and "". The loop
  // ends because start becomes size + 1 after the last element.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos)
      end = value.size();
    const std::string element = value.substr(start, end - start);
    if (!rfc7239) {
      hops.push_back(trim(element));
    } else {
      std::string node;
      size_t at = 0;
      while (at <= element.size()) {
        size_t semi = element.find(';', at);
        if (semi == std::string::npos)
          semi = element.size();
        const std::string pair = trim(element.substr(at, semi - at));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
          const std::string key = pair.substr(0, equals);
          if (strcasecmp(key.c_str(), "for") == 0)
            node = forwarded_node(pair.substr(equals + 1));
          else if (strcasecmp(key.c_str(), "proto") == 0)
            proto = trim(pair.substr(equals + 1));
        }
        at = semi + 1;
      }
      // An element without for= is pushed as an empty hop, so it keeps its place in the chain and
      // its neighbours do not close up over it.
      hops.push_back(node);
    }
    start = end + 1;
  }
}

std::string request_header(const module_request& request, const std::string& name)
{
  const data_unset* du = array_get_element(request.con->request.headers, name.c_str());
  return du && du->type == TYPE_STRING ? text_of_buffer(static_cast<const data_string*>(du)->value) : "";
}

std::optional<module_answer> take_client(module_request& request)
{
  const key_value* forwarders = keys.get(request, "extforward.forwarder");
  const std::string peer = text_of_buffer(request.con->dst_addr_buf);
  if (!forwarders || !trusted(*forwarders, peer))
    return std::nullopt;
  const key_value* listed = keys.get(request, "extforward.headers");
  // The first header with a value decides alone. If its hops yield no client, the names after it
  // are not tried.
  for (const std::string& name : listed && !listed->texts.empty() ? listed->texts : default_headers) {
    const std::string value = request_header(request, name);
    if (value.empty())
      continue;
    std::vector<std::string> hops;
    std::string proto = request_header(request, "X-Forwarded-Proto");
    hops_of(name, value, hops, proto);
    // From the nearest hop back: the first one not itself a trusted proxy.
    std::string client;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
      if (!is_address(*hop))
        break;  // a name or garbage: trust ends here
      client = *hop;
      if (!trusted(*forwarders, *hop))
        break;
    }
    // The nearest hop was no address, so the peer stays the client and the scheme is left as it
    // was.
    if (client.empty())
      return std::nullopt;
    buffer_copy_string_len(request.con->dst_addr_buf, client.data(), client.size());
    // Of a list such as "https, http" only the first value counts. Anything but http or https
    // leaves the scheme alone.
    proto = trim(proto.substr(0, proto.find(',')));
    if (strcasecmp(proto.c_str(), "https") == 0 || strcasecmp(proto.c_str(), "http") == 0) {
      // Setting bit 0x20 lowers ASCII letters, and the comparison above has left nothing but the
      // letters of http or https.
      for (char& c : proto)
        c = static_cast<char>(c | 0x20);
      buffer_copy_string_len(request.con->uri.scheme, proto.data(), proto.size());
    }
    request.refresh_changed();
    return std::nullopt;
  }
  return std::nullopt;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_value& forwarders : keys.all("extforward.forwarder")) {
    for (const auto& [who, trust] : forwarders.pairs) {
      corvena::host::ip_network net;
      if (strcasecmp(who.c_str(), "all") != 0 && !corvena::host::ip_network_parse(who, net)) {
        error = forwarders.where + "extforward.forwarder: \"" + who + "\" is not an address, a network or \"all\"";
        return false;
      }
      if (strcasecmp(trust.c_str(), "trust") != 0 && strcasecmp(trust.c_str(), "untrusted") != 0) {
        error = forwarders.where + "extforward.forwarder: \"" + who + "\" => must be \"trust\"";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const provided_module mod_extforward_module = {"mod_extforward", load, take_client};

}  // namespace corvena_httpd
