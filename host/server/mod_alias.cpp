// mod_alias: alias.url maps a URL prefix onto a directory of its own.
#include "module_table.h"

namespace corvena_httpd {

namespace {

const key_row rows[] = {
    {"alias.url", key_kind::pairs},
};
module_keys keys(rows);

bool has_dot_segment(const std::string& path)
{
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..")
      return true;
    start = end + 1;
  }
  return false;
}

// The first prefix that matches wins, as in lighttpd. The target and the
// rest of the path are joined as text ("/js" => "/usr/share/js" makes
// "/jsx" "/usr/share/jsx"); the directory that must contain the result is
// the target itself, or its parent when the target does not end in '/'.
std::optional<module_answer> map_alias(module_request& request)
{
  const key_value* value = keys.get(request, "alias.url");
  if (!value || !request.alias_root.empty())  // a signed link has its own root
    return std::nullopt;
  const std::string& path = request.target.path;
  for (const auto& [prefix, target] : value->pairs) {
    if (prefix.empty() || target.empty() || path.compare(0, prefix.size(), prefix) != 0)
      continue;
    size_t root_size = target.size() - 1;
    if (target.back() != '/') {
      const size_t slash = target.rfind('/');
      root_size = slash == std::string::npos ? 0 : slash;
    }
    const std::string root(target, 0, root_size);
    std::string rest(target, root_size);
    rest.append(path, prefix.size());
    if (rest.empty())
      rest.push_back('/');  // g++ 12 -O3 misreads assigning a literal here (-Wrestrict)
    if (rest.front() != '/' || has_dot_segment(rest)) {
      module_answer answer;
      answer.status = 403;
      return answer;
    }
    request.alias_root = root.empty() ? "/" : root;
    request.alias_prefix = prefix;
    request.target.path = rest;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const provided_module mod_alias_module = {
    "mod_alias",
    [](server* srv, std::string& error) { return keys.load(srv, error); },
    map_alias,
};

}  // namespace corvena_httpd
