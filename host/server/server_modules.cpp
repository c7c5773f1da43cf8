/*
 * Connects a fixed table of provided modules to the host: load functions are registered by name,
 * and hooks are called in table order at the URI, directory, static file and response stages of a
 * request. Settings pass from the parsed configuration through `read_value` into `module_keys`,
 * which keeps one value for each context that sets a key. For a request, `module_request::refresh`
 * records which contexts apply and `module_keys::get` chooses a value by that record, so the
 * record must be current before a hook looks up a key.
 */
#include "server_module.h"

#include <strings.h>

#include <cstring>

#include "base.h"
#include "host.h"
#include "module_table.h"
#include "plugin.h"

namespace corvena_httpd {

namespace {

// In the order a request meets them.
const provided_module* const modules[] = {
    &mod_evasive_module,    &mod_extforward_module,  &mod_redirect_module, &mod_rewrite_module,
    &mod_access_module,     &mod_status_module,      &mod_secdownload_module, &mod_alias_module,
    &mod_indexfile_module,  &mod_dirlisting_module,  &mod_staticfile_module, &mod_deflate_module,
    &mod_expire_module,     &mod_setenv_module,
    &mod_accesslog_module,  &mod_openssl_module,
};

// A null file becomes an empty name, giving a prefix such as ":12: ", because a string can't be
// built from a null pointer.
std::string location(const data_unset* du)
{
  return std::string(du->file ? du->file : "") + ":" + std::to_string(du->line) + ": ";
}

const data_string* as_string(const data_unset* du)
{
  return du->type == TYPE_STRING ? static_cast<const data_string*>(du) : nullptr;
}

// An integer is on unless it is 0. A string must equal one of the listed words exactly, so
// "Enable" is refused, and `out.flag` then keeps its value.
bool read_flag(const data_unset* du, key_value& out)
{
  if (du->type == TYPE_INTEGER) {
    out.flag = static_cast<const data_integer*>(du)->value != 0;
    return true;
  }
  const data_string* ds = as_string(du);
  if (!ds)
    return false;
  const std::string text = text_of_buffer(ds->value);
  for (const char* yes : {"enable", "true", "1"})
    if (text == yes)
      return out.flag = true;
  // Setting and returning are separate here: returning the assignment itself, as the loop above
  // does, would yield false, which callers take for a failure.
  for (const char* no : {"disable", "false", "0"})
    if (text == no) {
      out.flag = false;
      return true;
    }
  return false;
}

bool read_number(const data_unset* du, key_value& out)
{
  if (du->type == TYPE_INTEGER) {
    out.number = static_cast<const data_integer*>(du)->value;
    return out.number >= 0;
  }
  const data_string* ds = as_string(du);
  const std::string text = ds ? text_of_buffer(ds->value) : "";
  // Nine digits at most, so the largest accepted text is 999999999 and `std::stoll` can't run out
  // of range. Digits alone also keep out signs and spaces; a value that is neither integer nor
  // string arrives as empty text and fails.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out.number = std::stoll(text);
  return true;
}

// One value by its row's kind; false with `error` set.
bool read_value(const data_unset* du, const key_row& row, key_value& out, std::string& error)
{
  const std::string where = location(du) + row.key;
  switch (row.kind) {
  case key_kind::flag:
    // The comma operator stores the message first and then makes the returned value false; the
    // other error returns below work the same way.
    if (!read_flag(du, out))
      return error = where + " must be \"enable\" or \"disable\"", false;
    return true;
  case key_kind::number:
    if (!read_number(du, out))
      return error = where + " must be a number", false;
    return true;
  case key_kind::text:
    if (!as_string(du))
      return error = where + " must be a string", false;
    out.text = text_of_buffer(as_string(du)->value);
    return true;
  // The list kinds go on to the shared loop below; the scalar kinds have returned by now.
  case key_kind::texts:
  case key_kind::pairs:
  case key_kind::rules:
  case key_kind::patterns:
    break;
  }
  if (row.kind == key_kind::texts && as_string(du)) {  // one name for a list of one
    out.texts.push_back(text_of_buffer(as_string(du)->value));
    return true;
  }
  if (du->type != TYPE_ARRAY)
    return error = where + " must be a list such as ( \"a\", \"b\" )", false;
  const array* list = static_cast<const data_array*>(du)->value;
  for (size_t i = 0; i < list->used; ++i) {
    const data_string* element = as_string(list->data[i]);
    const std::string item_where = location(list->data[i]) + row.key;
    if (!element)
      return error = item_where + ": every element must be a string", false;
    const std::string key = text_of_buffer(element->key), value = text_of_buffer(element->value);
    if (row.kind == key_kind::texts) {
      out.texts.push_back(value);
      continue;
    }
    // A bare pattern is kept as a rule with an empty replacement, so both kinds share `out.rules`.
    if (row.kind == key_kind::patterns) {
      std::string why;
      std::shared_ptr<corvena::host::config_regex> pattern = corvena::host::config_regex::compile(value, why);
      if (!pattern)
        return error = item_where + ": bad regular expression \"" + value + "\": " + why, false;
      out.rules.push_back({std::move(pattern), ""});
      continue;
    }
    if (element->key->used == 0)
      return error = item_where + " needs pairs such as ( \"a\" => \"b\" )", false;
    if (row.kind == key_kind::pairs) {
      out.pairs.emplace_back(key, value);
      continue;
    }
    std::string why;
    // For a rule the key is the expression and the value its replacement. Rules are appended in
    // list order, which decides the winner in `apply_rules`.
    std::shared_ptr<corvena::host::config_regex> pattern = corvena::host::config_regex::compile(key, why);
    if (!pattern)
      return error = item_where + ": bad regular expression \"" + key + "\": " + why, false;
    out.rules.push_back({std::move(pattern), value});
  }
  return true;
}

}  // namespace

std::string text_of_buffer(const void* b)
{
  const buffer* text = static_cast<const buffer*>(b);
  if (text == nullptr || text->ptr == nullptr)
    return {};
  return std::string(text->ptr, buffer_string_length(text));
}

// The length test keeps `tail` from pointing before the text. With "a.MP4" and ".mp4", `tail`
// starts at 5 - 4 = 1 and matches only when case is ignored. An empty suffix matches.
bool ends_with(const std::string& text, const std::string& suffix, bool ignore_case)
{
  if (suffix.size() > text.size())
    return false;
  const char* tail = text.data() + text.size() - suffix.size();
  return ignore_case ? strncasecmp(tail, suffix.data(), suffix.size()) == 0
                     : std::memcmp(tail, suffix.data(), suffix.size()) == 0;
}

// `has_query` decides about the "?", not the query's length, so a request for "/a?" keeps its bare
// question mark.
std::string request_uri_for_rules(const module_request& request)
{
  std::string uri = text_of_buffer(request.con->uri.path_raw);
  if (request.target.has_query)
    uri += "?" + request.target.query;
  return uri;
}

// lighttpd's ${...} names in rules: ${qsa} appends the request's query
// ("?q" or "&q", after what the rule made), ${url.path}, ${url.query},
// ${url.scheme}, ${url.authority} are those parts of the request.
bool url_part(const module_request& request, std::string_view name, const std::string& so_far, std::string& text)
{
  const std::string& query = request.target.query;
  if (name == "qsa") {
    // With the query "y=2", a result so far of "/b" gets "?y=2" and "/b?x=1" gets "&y=2". An
    // absent or empty query adds nothing.
    text = !request.target.has_query || query.empty() ? "" : (so_far.find('?') == std::string::npos ? "?" : "&") + query;
    return true;
  }
  if (name == "url.path")
    text = text_of_buffer(request.con->uri.path_raw);
  else if (name == "url.query")
    text = query;
  else if (name == "url.scheme")
    text = text_of_buffer(request.con->uri.scheme);
  else if (name == "url.authority")
    text = text_of_buffer(request.con->uri.authority);
  else
    return false;
  return true;
}

// The first rule whose pattern matches decides and the rest are not tried. Without a match `out`
// is left as it was.
bool apply_rules(const module_request& request, const key_value& value, const std::string& subject, std::string& out)
{
  corvena::host::config_regex::captures groups;
  for (const rule& r : value.rules) {
    if (!r.pattern->match(subject, &groups))
      continue;
    // These captures belong to the condition of the context that set the value, apart from
    // `groups`, which come from the rule's own pattern.
    const auto condition = corvena::host::config_cond_captures(request.srv, request.con, value.context);
    out = corvena::host::config_substitute(r.replacement, groups, condition,
                                           [&](std::string_view name, const std::string& so_far, std::string& text) {
                                             return url_part(request, name, so_far, text);
                                           });
    return true;
  }
  return false;
}

// Replaces what an earlier load stored. On the first bad value it stops with `error` set, leaving
// the rows only partly filled.
bool module_keys::load(server* srv, std::string& error)
{
  owner_ = corvena::host::server_serial(srv);
  values_.assign(rows_.size(), {});
  for (size_t c = 0; c < srv->config_context->used; ++c) {
    const array* values = static_cast<const data_config*>(srv->config_context->data[c])->value;
    for (size_t r = 0; r < rows_.size(); ++r) {
      data_unset* du = array_get_element(values, rows_[r].key);
      if (!du)
        continue;
      du->consumed = 1;
      key_value value;
      value.context = c;
      value.where = location(du);
      if (!read_value(du, rows_[r], value, error))
        return false;
      // Contexts are visited in ascending order, so each row's values stay sorted by context,
      // which the backward search in `get` depends on.
      values_[r].push_back(std::move(value));
    }
  }
  return true;
}

// The result points into `values_` and is valid only until the next `load`. Null means that no
// applying context sets the key, or that the key has no row.
const key_value* module_keys::get(const module_request& request, const char* key) const
{
  // Context numbers have meaning only for the server they were loaded from, so values of another
  // server, or keys not loaded yet (0), give nothing.
  if (owner_ == 0 || corvena::host::server_serial(request.srv) != owner_)
    return nullptr;
  const std::vector<char>& applies = request.applies;
  for (size_t r = 0; r < rows_.size() && r < values_.size(); ++r) {
    if (std::strcmp(rows_[r].key, key) != 0)
      continue;
    // The highest applying context wins. If contexts 0 and 3 set the key, the value of 3 is used
    // when its condition holds and that of 0 otherwise.
    for (auto it = values_[r].rbegin(); it != values_[r].rend(); ++it)
      if (it->context < applies.size() && applies[it->context])
        return &*it;
    return nullptr;
  }
  return nullptr;
}

// Ignores conditions and the owning server. An unknown key gives a shared empty list, so the
// reference is valid in either case.
const std::vector<key_value>& module_keys::all(const char* key) const
{
  static const std::vector<key_value> none;
  for (size_t r = 0; r < rows_.size() && r < values_.size(); ++r)
    if (std::strcmp(rows_[r].key, key) == 0)
      return values_[r];
  return none;
}

// Keeps one entry per configuration context, at the same index as `key_value::context`, so that
// `get` can look it up directly.
void module_request::refresh()
{
  applies.assign(srv->config_context->used, 0);
  for (size_t i = 0; i < applies.size(); ++i)
    applies[i] = static_cast<char>(config_check_cond(srv, con, i) != 0);
}

// For use after a change to what the conditions test. Earlier results are dropped before the new
// evaluation, or the old answers could be taken again.
void module_request::refresh_changed()
{
  corvena::host::config_conditions_forget(srv, con);
  refresh();
}

void server_modules_register()
{
  for (const provided_module* m : modules)
    corvena::host::module_provide(m->name, m->load);
}

// The first module that returns an answer ends the walk, and later ones never see the request at
// this stage. `std::nullopt` means that none answered.
std::optional<module_answer> modules_handle_uri(module_request& request)
{
  // Must come before the hooks, whose key lookups depend on `applies`; the later stages don't
  // refresh it themselves.
  request.refresh();
  for (const provided_module* m : modules) {
    if (!m->on_uri)
      continue;
    if (auto answer = m->on_uri(request))
      return answer;
  }
  return std::nullopt;
}

std::optional<module_answer> modules_handle_directory(module_request& request, const std::string& directory)
{
  for (const provided_module* m : modules) {
    if (!m->on_directory)
      continue;
    if (auto answer = m->on_directory(request, directory))
      return answer;
  }
  return std::nullopt;
}

// No module can end this walk: each response hook runs in table order on the same `headers`, so a
// later one sees what earlier ones changed. A request without a server is skipped, as there is no
// configuration to look up.
void modules_handle_response(module_request& request, int status, header_list& headers)
{
  if (request.srv == nullptr)
    return;
  for (const provided_module* m : modules)
    if (m->on_response)
      m->on_response(request, status, headers);
}

std::optional<module_answer> modules_handle_static(module_request& request, const std::string& file)
{
  for (const provided_module* m : modules) {
    if (!m->on_static)
      continue;
    if (auto answer = m->on_static(request, file))
      return answer;
  }
  return std::nullopt;
}

}  // namespace corvena_httpd
