// Mapping a normalised request path onto a file below the document root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "request_path.h"

namespace corvena_httpd {

struct physical_file
{
  int status = 0;         // 0: a regular file was found; else the status to answer
  std::string path;       // document root + request path (what plug-ins see)
  std::string real_path;  // the same with every symbolic link resolved
  std::string location;   // for 301: where the directory lives (with '/')
  struct stat st
  {
  };
};

// Finds the file for the request. Paths that resolve outside the document
// root (through symbolic links) get 403, missing files 404, directories
// their first index file, a redirect to the slash form, or 403, and
// anything that is not a regular file 403.
physical_file resolve_physical(const std::string& document_root, const std::vector<std::string>& index_names,
                               const parsed_target& target);

}  // namespace corvena_httpd
