// mod_staticfile: what the static handler may send.
// static-file.exclude-extensions refuses files by their ending (scripts
// that must never go out as text); static-file.etags turns the ETag of
// static answers off.
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"static-file.exclude-extensions", key_kind::texts},
    {"static-file.etags", key_kind::flag},
};
module_keys keys(rows);

std::optional<module_answer> exclude(module_request& request, const std::string& file)
{
  const key_value* excluded = keys.get(request, "static-file.exclude-extensions");
  if (!excluded)
    return std::nullopt;
  for (const std::string& ending : excluded->texts) {
    if (!ending.empty() && ends_with(file, ending, false)) {
      module_answer answer;
      answer.status = 403;
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace

bool modules_static_etags(const module_request& request)
{
  const key_value* etags = keys.get(request, "static-file.etags");
  return !etags || etags->flag;
}

const provided_module mod_staticfile_module = {
    "mod_staticfile",
    [](server* srv, std::string& error) { return keys.load(srv, error); },
    nullptr,
    nullptr,
    exclude,
};

}  // namespace corvena_httpd
