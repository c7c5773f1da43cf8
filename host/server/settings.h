// The server-wide settings the network side works with, taken from the
// global configuration context once at start-up.
#pragma once

#include <string>
#include <vector>

#include "listeners.h"

namespace corvena_httpd {

struct settings
{
  std::string config_dir;  // relative document roots are resolved from here
  std::string bind;        // empty: every address
  unsigned port = 80;
  // The global listener (server.bind, server.port) first, then those of the
  // $SERVER["socket"] blocks.
  std::vector<listener_config> listeners;
  unsigned max_worker = 0;
  unsigned max_connections = 1024;
  unsigned max_keep_alive_requests = 16;
  unsigned max_keep_alive_idle = 5;
  unsigned max_read_idle = 60;
  unsigned max_request_header_time = 10;
  unsigned max_write_idle = 360;
  unsigned max_request_header_size = 8192;
  unsigned graceful_shutdown_timeout = 0;  // seconds; 0: wait for every answer
  std::string error_log;                   // empty: standard error
  std::string access_log;                  // empty: none
  std::string access_log_format;           // empty: Common Log Format
  std::string pid_file;
  std::string username;
  std::string groupname;
};

}  // namespace corvena_httpd
