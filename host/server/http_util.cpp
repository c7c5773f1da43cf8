#include "http_util.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace corvena_httpd {

const char* status_text(int status)
{
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      break;
  }
  if (status >= 200 && status < 300)
    return "OK";
  if (status >= 400 && status < 500)
    return "Client Error";
  return "Server Error";
}

std::string http_date(std::time_t t)
{
  struct tm tm
  {
  };
  gmtime_r(&t, &tm);
  char text[64];
  size_t n = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text)
{
  std::string s(trim(text));
  static const char* const formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* format : formats) {
    struct tm tm
    {
    };
    const char* end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0')
      return timegm(&tm);
  }
  return std::nullopt;
}

namespace {

// Parses a run of digits; false when empty or not all digits. A number
// too large for 64 bits gives UINT64_MAX: past the end of any file.
bool parse_u64(std::string_view s, uint64_t& out)
{
  if (s.empty())
    return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

byte_range parse_range(std::string_view value, uint64_t size)
{
  byte_range r;
  value = trim(value);
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size() || strncasecmp(value.data(), unit.data(), unit.size()) != 0)
    return r;
  std::string_view range_set = trim(value.substr(unit.size()));
  if (range_set.find(',') != std::string_view::npos)
    return r;
  size_t dash = range_set.find('-');
  if (dash == std::string_view::npos)
    return r;
  std::string_view a = trim(range_set.substr(0, dash));
  std::string_view b = trim(range_set.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!parse_u64(b, suffix))
      return r;
    if (suffix == 0 || size == 0) {
      r.kind = byte_range::UNSATISFIABLE;
      return r;
    }
    r.kind = byte_range::SATISFIABLE;
    r.first = suffix >= size ? 0 : size - suffix;
    r.last = size - 1;
    return r;
  }
  if (!parse_u64(a, first))
    return r;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_u64(b, last) || last < first)
      return r;
    if (size > 0 && last >= size)
      last = size - 1;
  }
  if (first >= size) {
    r.kind = byte_range::UNSATISFIABLE;
    return r;
  }
  r.kind = byte_range::SATISFIABLE;
  r.first = first;
  r.last = last;
  return r;
}

std::string mime_type_for(const mime_table& table, std::string_view path)
{
  const std::string* best = nullptr;
  size_t best_length = 0;
  for (const auto& [suffix, type] : table) {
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
    std::string_view item = trim(value.substr(0, comma));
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
    if (std::isalnum(c) || (c != 0 && std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string error_page(int status)
{
  std::string title = std::to_string(status) + " " + status_text(status);
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

}  // namespace corvena_httpd
