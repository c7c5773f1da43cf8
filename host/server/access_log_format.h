// accesslog.format: lighttpd's (and Apache's) format specifiers, compiled
// once from the configuration and filled per answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

struct array;

namespace corvena_httpd {

// What one answer leaves for the access log.
struct access_entry
{
  std::string remote;         // %h %a: the client's address
  std::string local_address;  // %A
  unsigned local_port = 0;    // %p
  std::time_t start = 0;      // %t: when the request came
  uint64_t duration_us = 0;   // %D, %T: from the request to the answer's last byte
  std::string request_line;   // %r
  std::string method;         // %m
  std::string protocol;       // %H
  std::string path;           // %U: the target up to '?', as sent
  std::string query;          // %q: after '?', as sent
  std::string host;           // %V %v: the Host of the request, lower case
  std::string physical_path;  // %f
  int status = 0;             // %s %>s
  uint64_t body_bytes = 0;    // %b %B
  uint64_t bytes_out = 0;     // %O: header and body
  uint64_t bytes_in = 0;      // %I: request line and header
  char connection_state = '-';  // %X: 'X' cut short, '+' kept open, '-' closed
  const array* request_headers = nullptr;                                // %{Name}i
  const std::vector<std::pair<std::string, std::string>>* response_headers = nullptr;  // %{Name}o
};

class access_log_format
{
 public:
  // Common Log Format: %h %l %u %t "%r" %>s %b
  access_log_format();

  // False with `error` naming the first specifier that is not understood.
  static bool compile(const std::string& text, access_log_format& out, std::string& error);

  // One line, with its newline. Text from the request is escaped so that a
  // client cannot forge lines or fields.
  std::string render(const access_entry& entry) const;

 private:
  struct item
  {
    char kind;           // 0: literal text; else the specifier letter
    std::string text;    // the literal, or the name in %{...}
  };
  std::vector<item> items_;
};

}  // namespace corvena_httpd
