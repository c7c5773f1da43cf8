// Turning a request target into a path below the document root.
#pragma once

#include <string>
#include <string_view>

#include "host.h"

namespace corvena_httpd {

struct parsed_target
{
  int status = 0;     // 0 when the target is usable, else the HTTP status to answer
  std::string path;   // decoded and normalised, always starting with '/'
  std::string query;  // raw query text without the '?'
  bool has_query = false;
  bool trailing_slash = false;
};

// Splits the target into path and query, percent-decodes the path and
// removes "." and ".." segments. Targets that are not absolute paths, that
// carry malformed escapes, encoded slashes or NUL bytes, or whose ".."
// segments climb above the root are refused with 400.
parsed_target parse_request_target(std::string_view target);

using corvena::host::path_is_inside;

}  // namespace corvena_httpd
