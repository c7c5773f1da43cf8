// mod_setenv: headers added to or set on requests and answers by the
// configuration (setenv.add-response-header for Cache-Control, CORS and
// the like; setenv.set-* replace a header of the same name). With no
// programs started by the server there is no environment to set.
#include <strings.h>

#include "base.h"
#include "host.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Puts configured headers on requests and answers. load checks each name and value at startup, so
// the two hooks copy them without another look. request_headers changes the connection's header
// array and then has the cached conditions forgotten, while response_headers edits the answer's
// header list. Both apply the add pairs before the set pairs, so a set header also replaces an
// added one of the same name.
const key_row rows[] = {
    {"setenv.add-request-header", key_kind::pairs},
    {"setenv.set-request-header", key_kind::pairs},
    {"setenv.add-response-header", key_kind::pairs},
    {"setenv.set-response-header", key_kind::pairs},
};
module_keys keys(rows);

bool header_text_ok(const std::string& text)
{
  // A line break would end the header and start another one. The zero byte needs its own search,
  // as the character list given to find_first_of ends at its first zero.
  return text.find_first_of("\r\n") == std::string::npos && text.find('\0') == std::string::npos;
}

bool header_name_ok(const std::string& name)
{
  // A colon ends a header name on the wire, so one inside it would move the rest of the name into
  // the value.
  return !name.empty() && header_text_ok(name) && name.find_first_of(": \t") == std::string::npos;
}

// The server frames every answer itself: a configured header must not
// change where it ends.
bool frames_the_answer(const std::string& name)
{
  for (const char* framing : {"content-length", "transfer-encoding", "connection"})
    if (strcasecmp(name.c_str(), framing) == 0)
      return true;
  return false;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_row& row : rows) {
    // The kind of header is read from the key's own text, so a new key for answers must contain
    // "response" to get the framing check.
    const bool response = std::string(row.key).find("response") != std::string::npos;
    for (const key_value& v : keys.all(row.key)) {
      for (const auto& [name, value] : v.pairs) {
        if (!header_name_ok(name) || !header_text_ok(value)) {
          error = v.where + row.key + ": \"" + name + "\" is not a header name and value";
          return false;
        }
        if (response && frames_the_answer(name)) {
          error = v.where + row.key + ": " + name + " is set by the server itself";
          return false;
        }
      }
    }
  }
  return true;
}

void set_request_header(connection* con, const std::string& name, const std::string& value, bool replace)
{
  // The call is repeated until it reports nothing more removed, so that no second header of that
  // name outlives the replacement.
  if (replace)
    while (array_remove_element(con->request.headers, name.c_str()) > 0) {
    }
  data_string* element = data_string_init();
  buffer_copy_string_len(element->key, name.data(), name.size());
  buffer_copy_string_len(element->value, value.data(), value.size());
  // The element is handed over to the array here and is not released by this method.
  array_insert_unique(con->request.headers, element);
}

std::optional<module_answer> request_headers(module_request& request)
{
  const key_value* add = keys.get(request, "setenv.add-request-header");
  const key_value* set = keys.get(request, "setenv.set-request-header");
  if (add)
    for (const auto& [name, value] : add->pairs) set_request_header(request.con, name, value, false);
  if (set)
    for (const auto& [name, value] : set->pairs) set_request_header(request.con, name, value, true);
  if (add || set)
    corvena::host::config_conditions_forget(request.srv, request.con);  // they may look at these headers
  return std::nullopt;
}

void response_headers(module_request& request, int, header_list& headers)
{
  // Added headers go beside those already there, so one name may occur several times.
  if (const key_value* add = keys.get(request, "setenv.add-response-header"))
    for (const auto& [name, value] : add->pairs) headers.emplace_back(name, value);
  if (const key_value* set = keys.get(request, "setenv.set-response-header")) {
    for (const auto& pair : set->pairs) {
      const std::string& name = pair.first;
      // Drops every header of that name, in whatever case it is written, before the new one goes
      // in. When two set pairs share a name, the later one is left.
      std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
      headers.emplace_back(name, pair.second);
    }
  }
}

}  // namespace

const provided_module mod_setenv_module = {
    "mod_setenv", load, request_headers, nullptr, nullptr, response_headers,
};

}  // namespace corvena_httpd
