// Deciding what a response holds: the static file answer and the answer a
// plug-in left in the connection record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "physical_path.h"

struct server;
struct connection;

namespace corvena_httpd {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct response_plan
{
  bool ok = true;  // false: the queued body cannot be sent
  int status = 200;
  header_list headers;          // besides Date, Server, Content-Length, Connection
  bool send_length = true;      // false for 304 and other bodiless statuses
  bool use_error_page = false;  // the body is the server's own page for `status`
};

struct static_request
{
  std::string if_none_match;
  std::string if_modified_since;
  std::string range;
  std::string if_range;
  bool range_requests = true;
};

// Queues the file (or the requested range of it) on con->write_queue.
response_plan plan_static_response(server* srv, connection* con, const physical_file& file,
                                   const static_request& request);

// Takes the status, headers and queue a plug-in set and opens the files of
// its file chunks.
response_plan plan_plugin_response(connection* con);

// The entity tag list of If-None-Match holds `etag` (weak comparison) or "*".
bool etag_list_matches(const std::string& list, const std::string& etag);

}  // namespace corvena_httpd
