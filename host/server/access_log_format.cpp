/*
 * Turns a log format into a list of items once, then writes a line per answer by walking that
 * list. compile checks every specifier up front, so render needs no error path and treats an
 * item's kind as known. The two are tied together: a letter added to the specifier tables also
 * needs a case in render, or it would silently print nothing. Text taken from the request goes
 * through log_escape, mostly by way of or_dash, while literals come from the configuration and are
 * written as they are.
 */
#include "access_log_format.h"

#include <strings.h>

#include <cstring>

#include "array.h"
#include "logs.h"

namespace corvena_httpd {

namespace {

// Specifiers that take no %{...} argument; 'l' and 'u' (ident and user)
// are always "-" here, as no request is authenticated.
const char plain_specifiers[] = "%hatrsbBOIDTvVUqmHfXlupA";
// Specifiers with a %{...} argument.
const char argument_specifiers[] = "iotT";

// The dash keeps an empty field visible, so the number of fields in a line does not change.
std::string or_dash(const std::string& text)
{
  return text.empty() ? std::string("-") : log_escape(text);
}

std::string request_header(const array* headers, const std::string& name)
{
  const data_unset* element = headers != nullptr ? array_get_element(headers, name.c_str()) : nullptr;
  // The cast below is valid only for string elements, so any other type counts as a missing
  // header.
  if (element == nullptr || element->type != TYPE_STRING)
    return {};
  const buffer* value = reinterpret_cast<const data_string*>(element)->value;
  return value->ptr != nullptr ? std::string(value->ptr, buffer_string_length(value)) : std::string();
}

// Case is ignored, and of several headers with the same name the first is returned.
std::string response_header(const std::vector<std::pair<std::string, std::string>>* headers,
                            const std::string& name)
{
  if (headers == nullptr)
    return {};
  for (const auto& [key, value] : *headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0)
      return value;
  }
  return {};
}

std::string local_time(std::time_t when, const char* format)
{
  struct tm tm
  {
  };
  localtime_r(&when, &tm);
  char text[256];
  // strftime returns 0 when the result does not fit in the buffer, and the field is then empty.
  size_t n = strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// %T and %{unit}T: the time taken in whole seconds, or in "ms", "us", "ns".
bool duration_unit_ok(const std::string& unit)
{
  return unit.empty() || unit == "s" || unit == "ms" || unit == "us" || unit == "ns";
}

// Divisions cut off rather than round: 1999999 microseconds give 1 by default and 1999 in ms. An
// empty unit and s both reach the last line.
std::string duration(uint64_t us, const std::string& unit)
{
  if (unit == "ms")
    return std::to_string(us / 1000);
  if (unit == "us")
    return std::to_string(us);
  if (unit == "ns")
    return std::to_string(us * 1000);
  return std::to_string(us / 1000000);
}

}  // namespace

access_log_format::access_log_format()
{
  // The format is a constant that compiles, so the error text has no reader.
  std::string ignored;
  compile("%h %l %u %t \"%r\" %>s %b", *this, ignored);
}

// Items are gathered in a local vector and moved to out only at the end, so on failure out keeps
// the format it had.
bool access_log_format::compile(const std::string& text, access_log_format& out, std::string& error)
{
  std::vector<item> items;
  // Joins neighbouring literal characters into one item: a%%b becomes the single literal a%b.
  auto literal = [&](const std::string& piece) {
    if (!items.empty() && items.back().kind == 0)
      items.back().text += piece;
    else
      items.push_back({0, piece});
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal(std::string(1, text[i]));
      continue;
    }
    // start stays on the percent sign for messages while i moves on. For %{User-Agent}i, close is
    // 12, the argument is User-Agent and i ends at 13, on the letter.
    const size_t start = i++;
    std::string argument;
    bool has_argument = false;
    if (i < text.size() && text[i] == '{') {
      const size_t close = text.find('}', i);
      if (close == std::string::npos) {
        error = "accesslog.format: no '}' after " + text.substr(start);
        return false;
      }
      argument = text.substr(i + 1, close - i - 1);
      has_argument = true;
      i = close + 1;
    }
    // %>s and %<s are Apache's final and first status: one status here.
    if (i < text.size() && (text[i] == '>' || text[i] == '<'))
      ++i;
    // Reached by a format ending in a lone %, in %> or in %{Host} without a letter.
    if (i >= text.size()) {
      error = "accesslog.format ends in the middle of a specifier: " + text.substr(start);
      return false;
    }
    const char letter = text[i];
    const std::string written = text.substr(start, i + 1 - start);
    // Only the bare %% is an escape; with an argument it goes on to the table check and is
    // refused.
    if (letter == '%' && !has_argument) {
      literal("%");
      continue;
    }
    // The two tables are separate because a letter may be valid in one form only: %h takes no
    // argument and %i needs one, while t and T work both ways.
    const bool known = has_argument ? std::strchr(argument_specifiers, letter) != nullptr
                                    : std::strchr(plain_specifiers, letter) != nullptr;
    if (!known || (has_argument && argument.empty()) || (has_argument && letter == 'T' && !duration_unit_ok(argument))) {
      error = "accesslog.format: unknown or unsupported specifier " + written;
      return false;
    }
    items.push_back({letter, argument});
  }
  out.items_ = std::move(items);
  return true;
}

std::string access_log_format::render(const access_entry& e) const
{
  std::string line;
  for (const item& it : items_) {
    switch (it.kind) {
      case 0:
        line += it.text;
        break;
      case 'h':
      case 'a':
        line += or_dash(e.remote);
        break;
      case 'A':
        line += or_dash(e.local_address);
        break;
      case 'p':
        line += std::to_string(e.local_port);
        break;
      case 'l':
      case 'u':
        line += '-';
        break;
      case 't':
        // An argument is a strftime format of its own, so %{%Y}t writes just the year.
        line += it.text.empty() ? local_time(e.start, "[%d/%b/%Y:%H:%M:%S %z]") : local_time(e.start, it.text.c_str());
        break;
      case 'r':
        line += or_dash(e.request_line);
        break;
      case 's':
        line += std::to_string(e.status);
        break;
      case 'b':
        // %b writes a dash for an empty body where %B writes 0.
        line += e.body_bytes == 0 ? std::string("-") : std::to_string(e.body_bytes);
        break;
      case 'B':
        line += std::to_string(e.body_bytes);
        break;
      case 'O':
        line += std::to_string(e.bytes_out);
        break;
      case 'I':
        line += std::to_string(e.bytes_in);
        break;
      case 'D':
        line += std::to_string(e.duration_us);
        break;
      case 'T':
        line += duration(e.duration_us, it.text);
        break;
      case 'v':
      case 'V':
        // Falls back twice: to the local address without a Host, then to a dash if that is empty
        // too.
        line += or_dash(e.host.empty() ? e.local_address : e.host);
        break;
      case 'U':
        line += or_dash(e.path);
        break;
      case 'q':
        // No dash here: a request without a query adds nothing, so %U%q does not gain a stray
        // character.
        line += log_escape(e.query);
        break;
      case 'm':
        line += or_dash(e.method);
        break;
      case 'H':
        line += or_dash(e.protocol);
        break;
      case 'f':
        line += or_dash(e.physical_path);
        break;
      case 'X':
        line += e.connection_state;
        break;
      case 'i':
        line += or_dash(request_header(e.request_headers, it.text));
        break;
      case 'o':
        line += or_dash(response_header(e.response_headers, it.text));
        break;
    }
  }
  line += '\n';
  return line;
}

}  // namespace corvena_httpd
