// mod_expire: how long caches may keep answers, by URL prefix
// (expire.url) or by content type (expire.mimetypes), as Expires and
// Cache-Control: max-age. A time is "access" or "modification", an
// optional "plus", then one or more "<number> <unit>", e.g.
// "access plus 1 hours" or "modification 7 days 12 hours".
#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base.h"
#include "http_util.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"expire.url", key_kind::pairs},
    {"expire.mimetypes", key_kind::pairs},
};
module_keys keys(rows);

struct lifetime
{
  bool from_modification = false;
  long long seconds = 0;
};

bool parse_lifetime(const std::string& text, lifetime& out)
{
  std::istringstream in(text);
  std::string word;
  if (!(in >> word))
    return false;
  if (word == "access" || word == "now")
    out.from_modification = false;
  else if (word == "modification")
    out.from_modification = true;
  else
    return false;
  struct unit
  {
    const char* name;
    long long seconds;
  };
  static const unit units[] = {{"second", 1},       {"minute", 60},        {"hour", 3600}, {"day", 86400},
                               {"week", 7 * 86400}, {"month", 30 * 86400}, {"year", 365 * 86400}};
  bool any = false;
  std::string count;
  while (in >> count) {
    if (count == "plus" && !any)
      continue;
    std::string name;
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9 || !(in >> name))
      return false;
    if (name.size() > 1 && name.back() == 's')
      name.pop_back();
    const unit* found = nullptr;
    for (const unit& u : units)
      if (name == u.name)
        found = &u;
    if (found == nullptr)
      return false;
    out.seconds += std::atoll(count.c_str()) * found->seconds;
    if (out.seconds > INT_MAX)
      return false;
    any = true;
  }
  return any;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_row& row : rows) {
    for (const key_value& v : keys.all(row.key)) {
      for (const auto& [prefix, text] : v.pairs) {
        lifetime ignored;
        if (!parse_lifetime(text, ignored)) {
          error = v.where + row.key + ": \"" + text +
                  "\" is not a time such as \"access plus 1 hours\" or \"modification 7 days\"";
          return false;
        }
      }
    }
  }
  return true;
}

const std::string* header_value(const header_list& headers, const char* name)
{
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name) == 0)
      return &value;
  return nullptr;
}

// The first pair whose prefix begins the URL path, else the first whose
// type begins the answer's Content-Type.
const std::string* chosen_time(const module_request& request, const header_list& headers)
{
  if (const key_value* urls = keys.get(request, "expire.url"))
    for (const auto& [prefix, text] : urls->pairs)
      if (request.target.path.compare(0, prefix.size(), prefix) == 0)
        return &text;
  const std::string* type = header_value(headers, "Content-Type");
  if (const key_value* types = keys.get(request, "expire.mimetypes"); types != nullptr && type != nullptr)
    for (const auto& [prefix, text] : types->pairs)
      if (type->compare(0, prefix.size(), prefix) == 0)
        return &text;
  return nullptr;
}

void cache_headers(module_request& request, int status, header_list& headers)
{
  // Lifetimes are for what a cache may keep: whole or partial answers,
  // and the 304 that renews them.
  if (status != 200 && status != 206 && status != 304)
    return;
  // An answer that says how to cache it (a status page: no-store) keeps
  // what it says.
  if (header_value(headers, "Cache-Control") != nullptr)
    return;
  const std::string* text = chosen_time(request, headers);
  lifetime life;
  if (text == nullptr || !parse_lifetime(*text, life))
    return;
  const std::time_t now = std::time(nullptr);
  std::time_t base = now;
  if (life.from_modification) {
    struct stat st
    {
    };
    const std::string path = text_of_buffer(request.con->physical.path);
    if (path.empty() || stat(path.c_str(), &st) != 0)
      return;
    base = st.st_mtim.tv_sec;
  }
  const std::time_t expires = base + static_cast<std::time_t>(life.seconds);
  const long long max_age = expires > now ? static_cast<long long>(expires - now) : 0;
  std::erase_if(headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Expires") == 0; });
  headers.emplace_back("Expires", http_date(expires));
  headers.emplace_back("Cache-Control", "max-age=" + std::to_string(max_age));
}

}  // namespace

const provided_module mod_expire_module = {
    "mod_expire", load, nullptr, nullptr, nullptr, cache_headers,
};

}  // namespace corvena_httpd
