// mod_access: refusing paths by their endings (url.access-deny, and
// url.access-allow, which admits only the endings it lists).
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"url.access-deny", key_kind::texts},
    {"url.access-allow", key_kind::texts},
};
module_keys keys(rows);

bool ends_with_any(const std::string& path, const std::vector<std::string>& endings)
{
  for (const std::string& ending : endings)
    if (ends_with(path, ending, false))
      return true;
  return false;
}

bool denied(const module_request& request, const std::string& path)
{
  const key_value* allow = keys.get(request, "url.access-allow");
  if (allow && !allow->texts.empty() && !ends_with_any(path, allow->texts))
    return true;
  const key_value* deny = keys.get(request, "url.access-deny");
  return deny && ends_with_any(path, deny->texts);  // "" denies everything
}

std::optional<module_answer> refuse_if_denied(const module_request& request, const std::string& path)
{
  if (!denied(request, path))
    return std::nullopt;
  module_answer answer;
  answer.status = 403;
  return answer;
}

}  // namespace

const provided_module mod_access_module = {
    "mod_access",
    [](server* srv, std::string& error) { return keys.load(srv, error); },
    [](module_request& request) { return refuse_if_denied(request, request.target.path); },
    nullptr,
    // The file actually sent (an index file, an alias target) as well.
    [](module_request& request, const std::string& file) { return refuse_if_denied(request, file); },
};

}  // namespace corvena_httpd
