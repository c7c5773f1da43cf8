// Mapping a normalised request path onto a file below the document root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "open_files.h"
#include "request_path.h"

namespace corvena_httpd {

// An open descriptor, closed with its holder unless released.
class file_descriptor
{
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.release()) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept
  {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~file_descriptor() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct physical_file
{
  int status = 0;         // 0: a regular file was found; else the status to answer
  std::string path;       // document root + request path (what plug-ins see)
  std::string real_path;  // the same with every symbolic link resolved
  std::string location;   // for 301: where the directory lives (with '/')
  // The regular file open for reading (st is its fstat), when it was
  // reached without symbolic links and just opened; else none.
  file_descriptor readable;
  // The same kept open from an earlier request (st is the path's stat of
  // now); with neither, the file is opened by real_path.
  kept_file kept;
  struct stat st
  {
  };
};

// Finds the file for the request. Paths that resolve outside the document
// root (through symbolic links) get 403, missing files 404, directories
// their first index file, a redirect to the slash form, or 403, and
// anything that is not a regular file 403. A file `open_files` (may be
// null) keeps is taken from it instead of opened.
physical_file resolve_physical(const std::string& document_root, const std::vector<std::string>& index_names,
                               const parsed_target& target, open_file_cache* open_files, time_t now);

}  // namespace corvena_httpd
