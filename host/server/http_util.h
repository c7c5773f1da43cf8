// Small helpers of the server's own: dates for its headers, media types,
// tokens, error pages. The HTTP rules shared with plug-ins (statuses,
// dates, validators, ranges) are in host/core/http_rules.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvena_httpd {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t t);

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
