// Opening the files of a request under the document root's rules: a file
// the server serves or a plug-in reads must, once its links are resolved,
// lie inside the document root, and be a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"
#include "host_private.h"

namespace corvena::host {

bool path_is_inside(const std::string& path, const std::string& root)
{
  if (root == "/")
    return !path.empty() && path.front() == '/';
  if (path.compare(0, root.size(), root) != 0)
    return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace corvena::host

namespace {

// The path the open descriptor was reached by, links resolved: what the
// kernel recorded at the open, so a link changed afterwards cannot
// mislead the check. The resolved name is the fallback without /proc.
bool resolved_path(int fd, char const* name, std::string& real)
{
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t const n = readlink(link, buffer, sizeof buffer - 1);
  if (n > 0 && buffer[0] == '/') {
    real.assign(buffer, static_cast<size_t>(n));
    // A file removed or renamed over since the open keeps its old name.
    std::string const removed = " (deleted)";
    if (real.size() > removed.size() && real.compare(real.size() - removed.size(), removed.size(), removed) == 0)
      real.resize(real.size() - removed.size());
    return true;
  }
  if (realpath(name, buffer) == nullptr)
    return false;
  real = buffer;
  return true;
}

}  // namespace

extern "C" {

int stat_cache_open_rdonly_fstat(server* srv, connection* con, buffer const* name, stat_cache_entry** entry)
{
  if (entry)
    *entry = nullptr;
  if (!srv || !con || buffer_is_empty(name)) {
    errno = EINVAL;
    return -1;
  }
  server_private* priv = srv->priv;
  if (priv->primed_readable >= 0 && priv->primed_for == con && buffer_is_equal(priv->primed->name, name)) {
    // The host opened this very file for the request, under these rules,
    // and hands it over: the caller owns it from now on.
    int const fd = priv->primed_readable;
    // The host opened it not blocking; reads of a regular file block
    // either way, and this keeps the promise of blocking reads.
    if (fcntl(fd, F_SETFL, 0) == -1)
      return -1;
    priv->primed_readable = -1;
    priv->primed_taken = true;
    if (entry)
      *entry = priv->primed;
    return fd;
  }
  // Not blocking: a FIFO put in the file's place must not hang the server.
  int const fd = open(name->ptr, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return -1;
  struct stat st {};
  int refused = 0;
  if (fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = EACCES;
  } else if (!buffer_is_empty(con->physical.doc_root)) {
    std::string const root(con->physical.doc_root->ptr, buffer_string_length(con->physical.doc_root));
    std::string real;
    if (!resolved_path(fd, name->ptr, real))
      refused = errno != 0 ? errno : EACCES;
    else if (!corvena::host::path_is_inside(real, root))
      refused = EACCES;
  }
  int const flags = refused == 0 ? fcntl(fd, F_GETFL) : -1;
  if (refused == 0 && (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1))
    refused = errno;
  if (refused != 0) {
    close(fd);
    errno = refused;
    return -1;
  }
  if (entry) {
    corvena::host::stat_cache_prime(srv, con, std::string(name->ptr, buffer_string_length(name)), st);
    *entry = srv->priv->primed;
  }
  return fd;
}

int http_chunk_adopt_file_fd(server*, connection* con, int fd, struct stat const* st)
{
  if (!con || !st)
    return -1;
  return chunkqueue_adopt_file_fd(con->write_queue, fd, st->st_dev, st->st_ino);
}

int http_chunk_append_file_fd(server*, connection* con, buffer const* path, int fd, int64_t offset, int64_t length)
{
  if (!con)
    return -1;
  return chunkqueue_append_file_fd(con->write_queue, path, fd, offset, length);
}

}
