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

// Queues the file (or the requested range of it) on con->write_queue,
// deciding validators, preconditions and ranges by the rules plug-ins use.
// The queue takes the file's open descriptor, if it has one; a file reached
// without links is then kept in `open_files` (may be null).
response_plan plan_static_response(server* srv, connection* con, physical_file& file, open_file_cache* open_files);

// Takes the status, headers and queue a plug-in set and opens the files of
// its file chunks.
response_plan plan_plugin_response(connection* con);

}  // namespace corvena_httpd
