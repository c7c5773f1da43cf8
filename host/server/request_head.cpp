/*
 * Finds line ends and the bounds of a header section in raw request bytes. No state is kept
 * between calls, so each one scans its data from the start, and bytes that later input may still
 * complete are not refused.
 */
#include "request_head.h"

namespace corvena_httpd {

size_t leading_empty_lines(std::string_view data)
{
  constexpr int most = 4;
  size_t skipped = 0;
  // A lone CR at the end is not counted, as its LF may still come.
  for (int line = 0; line < most; ++line) {
    if (data.substr(skipped, 1) == "\n")
      skipped += 1;
    else if (data.substr(skipped, 2) == "\r\n")
      skipped += 2;
    else
      break;
  }
  return skipped;
}

bool request_head_may_be_valid(std::string_view data)
{
  static constexpr std::string_view token_symbols = "!#$%&'*+-.^_`|~";
  for (size_t cr = data.find('\r'); cr != std::string_view::npos; cr = data.find('\r', cr + 1))
    if (cr + 1 < data.size() && data[cr + 1] != '\n')
      return false;
  if (data == "\r")
    return true;  // an empty line's CR, its LF still to come
  // Running out of bytes before a blank is no failure: "GE" may yet become "GET ".
  for (char c : data) {
    if (c == ' ')
      return true;
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       token_symbols.find(c) != std::string_view::npos;
    if (!token)
      return false;
  }
  return true;
}

size_t request_head_end(std::string_view data)
{
  for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    // For "G\r\n\r\n" the first LF is at 2, so the length is 2 + 3 = 5.
    if (lf + 1 < data.size() && data[lf + 1] == '\n')
      return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n')
      return lf + 3;
  }
  return std::string_view::npos;
}

std::string request_head_with_crlf(std::string_view head)
{
  std::string fixed;
  size_t copied = 0;
  for (size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    // `copied` is the first byte not yet taken over; "a\nb\r\n" becomes "a\r\nb\r\n", its second
    // line copied unchanged by the final append.
    if (lf > 0 && head[lf - 1] == '\r')
      continue;
    if (fixed.empty())
      fixed.reserve(head.size() + 64);
    fixed.append(head.substr(copied, lf - copied));
    fixed.append("\r\n");
    copied = lf + 1;
  }
  if (!fixed.empty())
    fixed.append(head.substr(copied));
  return fixed;
}

}  // namespace corvena_httpd
