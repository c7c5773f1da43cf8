// Small HTTP helpers: status texts, dates, byte ranges, media types.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvena_httpd {

const char* status_text(int status);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t t);
// Accepts the IMF-fixdate form (and the obsolete RFC 850 and asctime forms).
std::optional<std::time_t> parse_http_date(std::string_view text);

struct byte_range
{
  enum kind_t
  {
    NONE,
    SATISFIABLE,
    UNSATISFIABLE
  } kind = NONE;
  uint64_t first = 0;  // inclusive
  uint64_t last = 0;   // inclusive
};

// Interprets a Range header value against a file of `size` bytes. Only one
// range of bytes is served; lists of ranges and unknown units are ignored
// (NONE: send the whole file).
byte_range parse_range(std::string_view value, uint64_t size);

using mime_table = std::vector<std::pair<std::string, std::string>>;

// The type of the longest matching suffix, or application/octet-stream.
std::string mime_type_for(const mime_table& table, std::string_view path);

// Splits a comma-separated header value and checks for a token, case-insensitively.
bool header_has_token(std::string_view value, std::string_view token);

std::string_view trim(std::string_view s);

}  // namespace corvena_httpd

namespace corvena_httpd {

// Percent-encodes a decoded path for use in a Location header.
std::string encode_path(std::string_view path);

// A small HTML page for an error status.
std::string error_page(int status);

}  // namespace corvena_httpd
