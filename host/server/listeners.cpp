/*
 * Works out which addresses the server listens on and with which TLS settings, then opens the
 * sockets. listeners_read checks where the ssl.* keys stand and merges each block's keys with the
 * global ones into a listener_config. listeners_load_tls then makes the contexts of the listeners
 * with TLS enabled. Sockets are opened separately: open_listen_sockets is reopen_listen_sockets
 * with nothing running, and close_listen_sockets closes those that a new set does not keep. A
 * listener is recognised by its name across configurations.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base.h"
#include "host.h"
#include "plugin.h"

namespace corvena_httpd {

namespace {

std::string text_of(const buffer* b)
{
  return buffer_is_empty(b) ? std::string() : std::string(b->ptr, buffer_string_length(b));
}

std::string location_of(const data_unset* value)
{
  return std::string(value->file != nullptr ? value->file : "") + ":" + std::to_string(value->line) + ": ";
}

// The ssl.* keys one context sets.
struct tls_keys
{
  // The object owns the buffers and the array it creates here, and read_tls_keys has them filled
  // in place.
  unsigned short engine = 0;
  buffer* pemfile = buffer_init();
  buffer* privkey = buffer_init();
  buffer* ca_file = buffer_init();
  buffer* cipher_list = buffer_init();
  buffer* ec_curve = buffer_init();
  unsigned short honor_cipher_order = 1;
  unsigned short use_sslv2 = 0;
  unsigned short use_sslv3 = 0;
  unsigned short disable_client_renegotiation = 1;
  array* conf_cmds = array_init();
  tls_keys() = default;
  // A copy would share the pointers, and the destructor would free them twice.
  tls_keys(const tls_keys&) = delete;
  tls_keys& operator=(const tls_keys&) = delete;
  ~tls_keys()
  {
    buffer_free(pemfile);
    buffer_free(privkey);
    buffer_free(ca_file);
    buffer_free(cipher_list);
    buffer_free(ec_curve);
    array_free(conf_cmds);
  }
};

// Has the same keys as the table in read_tls_keys. A key added only there would not be refused in
// a block where it has no effect.
const char* const tls_key_names[] = {"ssl.engine",      "ssl.pemfile",          "ssl.privkey",
                                     "ssl.ca-file",     "ssl.cipher-list",      "ssl.ec-curve",
                                     "ssl.honor-cipher-order", "ssl.use-sslv2", "ssl.use-sslv3",
                                     "ssl.disable-client-renegotiation", "ssl.openssl.ssl-conf-cmd"};

// Reads the ssl.* keys of one context into keys and refuses what cannot be served. It runs on the
// global context and on each socket block before fill_tls uses the result.
bool read_tls_keys(server* srv, const data_config* context, tls_keys& keys, std::string& error)
{
  // The entries point into keys, with switches given by address and buffers as the pointers they
  // already are. The entry with the null key ends the table.
  const config_values_t table[] = {
      {"ssl.engine", &keys.engine, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.pemfile", keys.pemfile, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.privkey", keys.privkey, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.ca-file", keys.ca_file, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.cipher-list", keys.cipher_list, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.ec-curve", keys.ec_curve, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.honor-cipher-order", &keys.honor_cipher_order, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.use-sslv2", &keys.use_sslv2, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
      {"ssl.use-sslv3", &keys.use_sslv3, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
      // Client renegotiation is refused whatever this says.
      {"ssl.disable-client-renegotiation", &keys.disable_client_renegotiation, T_CONFIG_BOOLEAN,
       T_CONFIG_SCOPE_CONNECTION},
      {"ssl.openssl.ssl-conf-cmd", keys.conf_cmds, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
      {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
  };
  if (config_insert_values_global(srv, context->value, table) != 0) {
    error = "the ssl.* keys of a listener were refused";
    return false;
  }
  const std::pair<const char*, unsigned short> broken_protocols[] = {{"ssl.use-sslv2", keys.use_sslv2},
                                                                     {"ssl.use-sslv3", keys.use_sslv3}};
  // Writing either key with a disabled value is accepted; only enabling it is an error.
  for (const auto& [broken, enabled] : broken_protocols) {
    const data_unset* value = array_get_element(context->value, broken);
    if (value != nullptr && enabled != 0) {
      error = location_of(value) + broken +
              " = \"enable\": SSL 2 and 3 are broken and not offered; TLS 1.2 is the oldest protocol served";
      return false;
    }
  }
  // fill_tls casts each entry to data_string without looking, so this test is what makes that cast
  // valid.
  for (size_t i = 0; i < keys.conf_cmds->used; ++i) {
    const data_unset* command = keys.conf_cmds->data[i];
    if (command->type != TYPE_STRING || buffer_is_empty(command->key)) {
      const data_unset* where = array_get_element(context->value, "ssl.openssl.ssl-conf-cmd");
      error = (where != nullptr ? location_of(where) : std::string()) +
              "ssl.openssl.ssl-conf-cmd takes ( \"Command\" => \"value\", ... )";
      return false;
    }
  }
  return true;
}

// A key of `context` set by the block itself, or else by the global one.
std::string inherited(const data_config* context, const data_config* global, const char* key, const buffer* own,
                      const buffer* global_value)
{
  // The presence of the key decides, not its value: a block that sets ssl.ca-file to "" gets an
  // empty value and not the global one.
  return array_get_element(context->value, key) != nullptr ? text_of(own)
         : array_get_element(global->value, key) != nullptr ? text_of(global_value)
                                                             : std::string();
}

// Overwrites out with the keys of one context, taking unset ones from the global context and not
// from what an earlier block left in out. The engine switch is the exception: it is taken from own
// as it stands, so the caller settles it beforehand.
void fill_tls(tls_settings& out, const data_config* context, const tls_keys& own, const data_config* global,
              const tls_keys& global_keys, bool is_global)
{
  out.engine = own.engine != 0;
  // Without ssl.engine in this context the earlier location is kept, so that messages point at the
  // last line that set it.
  if (const data_unset* engine = array_get_element(context->value, "ssl.engine"))
    out.where = location_of(engine);
  const data_config* fallback = is_global ? context : global;
  out.pemfile = inherited(context, fallback, "ssl.pemfile", own.pemfile, global_keys.pemfile);
  out.privkey = inherited(context, fallback, "ssl.privkey", own.privkey, global_keys.privkey);
  out.ca_file = inherited(context, fallback, "ssl.ca-file", own.ca_file, global_keys.ca_file);
  out.cipher_list = inherited(context, fallback, "ssl.cipher-list", own.cipher_list, global_keys.cipher_list);
  out.ec_curve = inherited(context, fallback, "ssl.ec-curve", own.ec_curve, global_keys.ec_curve);
  out.honor_cipher_order = (array_get_element(context->value, "ssl.honor-cipher-order") != nullptr
                                ? own.honor_cipher_order
                                : global_keys.honor_cipher_order) != 0;
  // The list is taken whole and not merged: a block with one command replaces two global ones.
  const array* commands =
      array_get_element(context->value, "ssl.openssl.ssl-conf-cmd") != nullptr ? own.conf_cmds : global_keys.conf_cmds;
  // The same listener can be filled several times; without this the commands of earlier blocks
  // would pile up.
  out.conf_cmds.clear();
  for (size_t i = 0; i < commands->used; ++i) {
    const auto* command = static_cast<const data_string*>(commands->data[i]);
    out.conf_cmds.emplace_back(text_of(command->key), text_of(command->value));
  }
}

const data_config* context_at(const server* srv, size_t index)
{
  return static_cast<const data_config*>(srv->config_context->data[index]);
}

// Returns a listening descriptor that the caller owns, or -1 with a reason and nothing left open.
int open_one(const listener_config& l, std::string& reason)
{
  // Large enough for either family, and zeroed so that the fields not set below are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (l.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(l.port));
    // inet_pton takes numeric addresses only and does no name lookup. Brackets would make it fail,
    // so the address comes without them.
    if (inet_pton(AF_INET6, l.address.c_str(), &v6->sin6_addr) != 1) {
      reason = "not a numeric IPv6 address: " + l.address;
      return -1;
    }
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(l.port));
    if (inet_pton(AF_INET, l.address.c_str(), &v4->sin_addr) != 1) {
      reason = "not a numeric IPv4 address: " + l.address;
      return -1;
    }
    length = sizeof *v4;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Lets bind succeed while connections of an earlier run on the port are still in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]:443" beside "0.0.0.0:443": each family on its own socket.
  if (l.ipv6)
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1024) != 0) {
    // The reason is built before the close, which could change errno.
    reason = "cannot listen on " + l.name + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Refuses misplaced keys first, then reads the global ones, then builds the listeners one by one.
// A failure in a later block leaves the listeners already finished in out.
bool listeners_read(server* srv, std::vector<listener_config>& out, std::string& error)
{
  std::vector<corvena::host::config_socket> sockets;
  if (!corvena::host::config_sockets(srv, sockets, error))
    return false;
  // Marks each context that names a listener, by its index. The loop that looks for misplaced keys
  // starts at 1, since the global context may hold them.
  std::vector<char> is_socket_context(srv->config_context->used, 0);
  for (const auto& socket : sockets)
    for (size_t context : socket.contexts) is_socket_context[context] = 1;
  // TLS is a listener's: keys in a block of another kind would change
  // nothing, so they are refused.
  for (size_t i = 1; i < srv->config_context->used; ++i) {
    if (is_socket_context[i])
      continue;
    for (const char* key : tls_key_names) {
      if (const data_unset* value = array_get_element(context_at(srv, i)->value, key)) {
        error = location_of(value) + key +
                ": TLS keys belong in the global context or directly in a $SERVER[\"socket\"] block "
                "(certificates chosen by host name are not provided)";
        return false;
      }
    }
  }
  const data_config* global = context_at(srv, 0);
  tls_keys global_keys;
  if (!read_tls_keys(srv, global, global_keys, error))
    return false;
  out.clear();
  for (size_t n = 0; n < sockets.size(); ++n) {
    const auto& socket = sockets[n];
    listener_config l;
    l.name = socket.name;
    l.address = socket.address;
    l.ipv6 = socket.ipv6;
    l.port = socket.port;
    // The first socket is the global listener, so it starts out with the global ssl.* keys,
    // ssl.engine included. Other listeners get their TLS settings only through their blocks.
    if (n == 0)
      fill_tls(l.tls, global, global_keys, global, global_keys, true);
    // The last block naming the listener decides, as with every key.
    for (size_t context : socket.contexts) {
      // Fresh for each block, so nothing read from one block leaks into the next.
      tls_keys keys;
      if (!read_tls_keys(srv, context_at(srv, context), keys, error))
        return false;
      // fill_tls would otherwise switch TLS off here. With ssl.engine enabled globally and a block
      // for the same address that sets only ssl.pemfile, the engine stays on and just the
      // certificate changes.
      if (n == 0 && array_get_element(context_at(srv, context)->value, "ssl.engine") == nullptr)
        keys.engine = l.tls.engine ? 1 : 0;
      fill_tls(l.tls, context_at(srv, context), keys, global, global_keys, false);
    }
    out.push_back(std::move(l));
  }
  return true;
}

// Stops at the first listener that fails; those before it keep the contexts just made.
bool listeners_load_tls(std::vector<listener_config>& listeners, std::string& error)
{
  for (auto& l : listeners) {
    // A context from an earlier load is dropped first, so a plain listener ends up with none.
    l.context.reset();
    if (!l.tls.engine)
      continue;
    l.context = tls_context::make(l.tls, error);
    if (!l.context) {
      // Puts the place of ssl.engine and the listener's name before the reason given by
      // tls_context::make.
      error = l.tls.where + "TLS on " + l.name + ": " + error;
      return false;
    }
  }
  return true;
}

bool open_listen_sockets(const std::vector<listener_config>& listeners, listen_sockets& out, std::string& reason)
{
  return reopen_listen_sockets({}, {}, listeners, out, reason);
}

// Takes over the descriptor of each running listener with the same name and opens the rest. Going
// from ports 80 and 443 to 443 and 8443 keeps the socket of 443 and opens 8443. The one for 80
// stays open here; passing the new set as keep to close_listen_sockets closes it.
bool reopen_listen_sockets(const std::vector<listener_config>& running, const listen_sockets& current,
                           const std::vector<listener_config>& next, listen_sockets& out, std::string& reason)
{
  listen_sockets made;
  listen_sockets opened;
  for (const auto& l : next) {
    int fd = -1;
    // current is matched to running by position, so both must be in the same order.
    for (size_t i = 0; i < running.size() && i < current.size(); ++i)
      if (running[i].name == l.name)
        fd = current[i];
    if (fd < 0) {
      fd = open_one(l, reason);
      if (fd < 0) {
        // Closes only what this call opened. Sockets taken over are still serving, and out has not
        // been touched.
        close_listen_sockets(opened);
        return false;
      }
      opened.push_back(fd);
    }
    made.push_back(fd);
  }
  out = std::move(made);
  return true;
}

void close_listen_sockets(const listen_sockets& sockets, const listen_sockets& keep)
{
  // Negative entries are skipped, and a descriptor found in keep stays open because the new set
  // uses it too.
  for (int fd : sockets)
    if (fd >= 0 && std::find(keep.begin(), keep.end(), fd) == keep.end())
      ::close(fd);
}

std::string listeners_text(const std::vector<listener_config>& listeners)
{
  std::string text;
  for (const auto& l : listeners) {
    if (!text.empty())
      text += ", ";
    text += l.name + (l.tls.engine ? " (TLS)" : "");
  }
  return text;
}

}  // namespace corvena_httpd
