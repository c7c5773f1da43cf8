// mod_redirect: url.redirect answers with a Location made from the first
// rule that matches the request URI; url.redirect-code is the status.
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Turns a matching url.redirect rule into an answer with a Location header. load checks the
// configured codes at startup, and redirect relies on that when it copies the number into the
// answer. Without rules or a match it returns nothing, and the request goes on.
const key_row rows[] = {
    {"url.redirect", key_kind::rules},
    {"url.redirect-code", key_kind::number},
};
module_keys keys(rows);

std::optional<module_answer> redirect(module_request& request)
{
  const key_value* rules = keys.get(request, "url.redirect");
  std::string location;
  if (!rules || !apply_rules(request, *rules, request_uri_for_rules(request), location))
    return std::nullopt;
  const key_value* code = keys.get(request, "url.redirect-code");
  module_answer answer;
  // The default is 301. The cast loses nothing, as load lets only 300 to 399 through.
  answer.status = code ? static_cast<int>(code->number) : 301;
  answer.headers.emplace_back("Location", location);
  return answer;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_value& code : keys.all("url.redirect-code")) {
    if (code.number < 300 || code.number > 399) {
      error = code.where + "url.redirect-code must be a redirect status such as 301, 302, 307 or 308";
      return false;
    }
  }
  return true;
}

}  // namespace

const provided_module mod_redirect_module = {"mod_redirect", load, redirect};

}  // namespace corvena_httpd
