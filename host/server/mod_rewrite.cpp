// mod_rewrite: internal rewrites of the request URI before it is mapped
// onto a file. url.rewrite-once (and its old names url.rewrite and
// url.rewrite-final) applies once, url.rewrite-repeat until no rule
// matches (a bounded number of times); the -if-not-file forms only when
// the path names no regular file.
#include <sys/stat.h>

#include "base.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"url.rewrite-once", key_kind::rules},
    {"url.rewrite", key_kind::rules},
    {"url.rewrite-final", key_kind::rules},
    {"url.rewrite-repeat", key_kind::rules},
    {"url.rewrite-if-not-file", key_kind::rules},
    {"url.rewrite-repeat-if-not-file", key_kind::rules},
};
module_keys keys(rows);

// Rewrites that lead back to themselves stop here.
constexpr int max_rounds = 16;

// Replaces the request's path and query by the rewritten URI; a result
// that is no usable target is refused.
std::optional<module_answer> take_uri(module_request& request, const std::string& uri)
{
  parsed_target target = parse_request_target(uri);
  if (target.status != 0) {
    module_answer answer;
    answer.status = target.status;
    return answer;
  }
  const std::string raw = uri.substr(0, uri.find('?'));
  buffer_copy_string_len(request.con->uri.path_raw, raw.data(), raw.size());
  buffer_copy_string_len(request.con->uri.path, target.path.data(), target.path.size());
  if (target.has_query)
    buffer_copy_string_len(request.con->uri.query, target.query.data(), target.query.size());
  else
    buffer_reset(request.con->uri.query);
  request.target = std::move(target);
  request.refresh_changed();
  return std::nullopt;
}

// Applies the first of `names` that is set and matches; `rewrote` tells.
std::optional<module_answer> rewrite_once(module_request& request, std::initializer_list<const char*> names,
                                          bool& rewrote)
{
  rewrote = false;
  for (const char* name : names) {
    const key_value* rules = keys.get(request, name);
    std::string uri;
    if (rules && apply_rules(request, *rules, request_uri_for_rules(request), uri)) {
      rewrote = true;
      return take_uri(request, uri);
    }
  }
  return std::nullopt;
}

std::optional<module_answer> rewrite_all(module_request& request, std::initializer_list<const char*> once,
                                         const char* repeat)
{
  bool rewrote = false;
  if (auto answer = rewrite_once(request, once, rewrote))
    return answer;
  if (rewrote)
    return std::nullopt;
  for (int round = 0; round < max_rounds; ++round) {
    if (auto answer = rewrite_once(request, {repeat}, rewrote))
      return answer;
    if (!rewrote)
      return std::nullopt;
  }
  module_answer loop;
  loop.status = 500;
  return loop;
}

}  // namespace

std::optional<module_answer> rewrite_if_not_file(module_request& request)
{
  return rewrite_all(request, {"url.rewrite-if-not-file"}, "url.rewrite-repeat-if-not-file");
}

bool rewrite_if_not_file_set(const module_request& request)
{
  return keys.get(request, "url.rewrite-if-not-file") ||
         keys.get(request, "url.rewrite-repeat-if-not-file");
}

const provided_module mod_rewrite_module = {
    "mod_rewrite",
    [](server* srv, std::string& error) { return keys.load(srv, error); },
    [](module_request& request) {
      return rewrite_all(request, {"url.rewrite-once", "url.rewrite", "url.rewrite-final"}, "url.rewrite-repeat");
    },
};

}  // namespace corvena_httpd
