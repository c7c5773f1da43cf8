/*
 * Helpers without shared state for building responses: dates, media types, header tokens, path
 * encoding and error pages. header_has_token relies on trim; the others stand alone.
 */
#include "http_util.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "http_rules.h"

namespace corvena_httpd {

std::string http_date(std::time_t t)
{
  char text[HTTP_DATE_SIZE];
  return std::string(text, http_date_format(t, text, sizeof text));
}

std::string mime_type_for(const mime_table& table, std::string_view path)
{
  const std::string* best = nullptr;
  size_t best_length = 0;
  for (const auto& [suffix, type] : table) {
    // A suffix longer than the path is skipped first, as the subtraction below would wrap. For
    // "a.tar.gz", ".tar.gz" beats ".gz" in either order; of equal suffixes the first stays.
    if (suffix.size() > path.size() || (best != nullptr && suffix.size() <= best_length))
      continue;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      best = &type;
      best_length = suffix.size();
    }
  }
  return best != nullptr ? *best : std::string("application/octet-stream");
}

std::string_view trim(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool header_has_token(std::string_view value, std::string_view token)
{
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view item = trim(value.substr(0, comma));
    // The whole item has to match, so "closed" does not count as "close".
    if (item.size() == token.size() && strncasecmp(item.data(), token.data(), token.size()) == 0)
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace corvena_httpd

namespace corvena_httpd {

std::string encode_path(std::string_view path)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // strchr also finds the terminating zero, so a zero byte is excluded beforehand. '%' is not in
    // the list and becomes "%25", because the path comes in decoded.
    if (std::isalnum(c) || (c != 0 && std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space, 0x20, gives "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string error_page(int status)
{
  std::string title = std::to_string(status) + " " + http_status_text(status);
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

}  // namespace corvena_httpd
