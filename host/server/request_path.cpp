/*
 * Turns a request target into a decoded absolute path, a raw query and a trailing slash flag.
 * Scheme and authority are stripped first, then the query is cut off, and only then is the path
 * decoded segment by segment, so an encoded '?' cannot start a query. Dot segments are recognised
 * after decoding, which makes "%2e%2e" act like "..". After a status of 400 the other fields may
 * be half filled.
 */
#include "request_path.h"

#include <strings.h>

#include <vector>

namespace corvena_httpd {

namespace {

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes one segment; false for a malformed escape, an encoded '/' or a NUL.
bool decode_segment(std::string_view in, std::string& out)
{
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2 and is refused at i = 0, while "%41" gives 4 *
      // 16 + 1, an 'A'.
      if (i + 2 >= in.size())
        return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      if (c == '/')
        return false;
    }
    // Tested after decoding, so a raw NUL and "%00" are both caught.
    if (c == '\0')
      return false;
    out.push_back(c);
  }
  return true;
}

// Accepts "http://authority/path" as well as "/path".
std::string_view strip_absolute_form(std::string_view target)
{
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos)
        return "/";
      if (rest[slash] == '?')
        return {};  // "http://host?q" has no path
      return rest.substr(slash);
    }
  }
  return target;
}

}  // namespace

parsed_target parse_request_target(std::string_view target)
{
  parsed_target result;
  target = strip_absolute_form(target);
  if (target.empty() || target.front() != '/') {
    result.status = 400;
    return result;
  }
  size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) {
    result.has_query = true;
    result.query = std::string(target.substr(question + 1));
  }
  size_t hash = raw_path.find('#');
  if (hash != std::string_view::npos)
    raw_path = raw_path.substr(0, hash);

  // Built in place, each kept segment followed by '/': a segment holds no
  // '/' (an encoded one is refused), so ".." drops back to the one before.
  std::string& path = result.path;
  path.reserve(raw_path.size() + 1);
  path.assign(1, '/');
  size_t depth = 0;
  std::string decoded;
  bool last_is_directory = false;
  size_t pos = 1;
  // The `<=` lets a path ending in '/' yield one last empty segment, which marks it as a
  // directory.
  while (pos <= raw_path.size()) {
    size_t end = raw_path.find('/', pos);
    if (end == std::string_view::npos)
      end = raw_path.size();
    if (!decode_segment(raw_path.substr(pos, end - pos), decoded)) {
      result.status = 400;
      return result;
    }
    last_is_directory = true;
    if (decoded == "..") {
      if (depth == 0) {
        result.status = 400;
        return result;
      }
      // "/a/b/" loses its final slash, then everything after the slash before "b", leaving "/a/".
      path.pop_back();
      path.resize(path.rfind('/') + 1);
      --depth;
    } else if (!decoded.empty() && decoded != ".") {
      path += decoded;
      path += '/';
      ++depth;
      last_is_directory = false;
    }
    pos = end + 1;
  }

  // "/a/b/.." gives "/a/" with the flag set; "/a/.." gives "/" without it, since the root's slash
  // is not a trailing one.
  result.trailing_slash = last_is_directory && depth > 0;
  if (depth > 0 && !result.trailing_slash)
    path.pop_back();
  return result;
}

}  // namespace corvena_httpd
