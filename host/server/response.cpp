/*
 * Fills a response_plan with status and headers while the body travels separately on
 * con->write_queue. The static answer first secures an open descriptor, then lets the validators
 * and preconditions decide whether a body is due, and last queues the chosen range. The plug-in
 * answer starts from what the connection already holds, strips what a bodiless or empty error
 * answer must not carry, and opens the remaining file chunks. A static failure is reported as an
 * error status with the server's page, an unsendable plug-in body as `ok` false.
 */
#include "response.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base.h"
#include "host.h"
#include "plugin.h"

namespace corvena_httpd {

namespace {

// Compared without regard to case; plan_plugin_response drops these so that a plug-in's copy does
// not go out beside the server's own.
bool is_managed_header(const std::string& name)
{
  static const char* const names[] = {"content-length", "connection", "transfer-encoding",
                                      "date",           "server",     "keep-alive"};
  for (const char* managed : names) {
    if (strcasecmp(name.c_str(), managed) == 0)
      return true;
  }
  return false;
}

std::string text_of(const buffer* b)
{
  if (b == nullptr || b->ptr == nullptr)
    return {};
  return std::string(b->ptr, buffer_string_length(b));
}

}  // namespace

response_plan plan_static_response(server* srv, connection* con, physical_file& file, open_file_cache* open_files)
{
  response_plan plan;
  struct stat st = file.st;
  // The reference is moved, not counted again, and `kept` gives it back on every return.
  kept_file kept = std::move(file.kept);  // st is the path's stat of now
  if (!kept) {
    const bool reached = file.readable.get() >= 0;  // st is its fstat
    // From here this function owns the descriptor and closes it by hand on failure, until a
    // kept_file takes it over.
    int fd = file.readable.release();
    bool known = reached;
    if (!known) {
      // The name may have changed since it was resolved: a link now in the last place fails with
      // ELOOP, and a FIFO cannot block the open.
      fd = ::open(file.real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      known = fd >= 0 && fstat(fd, &st) == 0;
    }
    if (!known || !S_ISREG(st.st_mode)) {
      // errno matters only when the open failed: ENOENT gives 404, EACCES and ELOOP 403. Something
      // that opened but is not a regular file is 403 too.
      plan.status = (fd < 0 && errno != EACCES && errno != ELOOP) ? 404 : 403;
      plan.use_error_page = true;
      if (fd >= 0)
        ::close(fd);
      return plan;
    }
    kept = kept_file(chunk_file_ref_make(fd, st.st_dev, st.st_ino));
    if (!kept) {
      ::close(fd);
      plan.status = 500;
      plan.use_error_page = true;
      return plan;
    }
    // Only a file reached without links is kept for later requests.
    if (reached && open_files != nullptr)
      open_files->keep(file.path, kept, st, srv->cur_ts);
  }

  plan.headers.reserve(8);  // these, and the server's own after them
  // The same validators, and the same rules for them, as a plug-in's answer.
  buffer* etag = con->physical.etag;
  etag_create(etag, &st, con->conf.etag_flags);
  etag_mutate(etag, etag);  // in place: the tag is made of the text before it is written
  buffer* last_modified = strftime_cache_get(srv, st.st_mtim.tv_sec);
  if (!buffer_is_empty(etag))
    plan.headers.emplace_back("ETag", text_of(etag));
  plan.headers.emplace_back("Last-Modified", text_of(last_modified));

  // The validators are already in the plan, so a 304 carries them as well.
  if (http_response_handle_cachable(srv, con, last_modified) == HANDLER_FINISHED) {
    plan.status = con->http_status;  // 304, or 412 with the server's page
    plan.send_length = plan.status != 304;
    plan.use_error_page = plan.status != 304;
    return plan;
  }

  const buffer* type = corvena::host::mimetype_for_path(con, con->physical.path);
  plan.headers.emplace_back("Content-Type",
                            buffer_is_empty(type) ? std::string("application/octet-stream") : text_of(type));
  if (con->conf.range_requests)
    plan.headers.emplace_back("Accept-Ranges", "bytes");

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const http_range_part part = corvena::host::response_range(srv, con, last_modified, size);
  plan.status = part.status;
  if (part.status != 200) {
    char value[96];
    const size_t n = http_content_range(&part, size, value, sizeof value);
    if (part.status == 416) {
      plan.use_error_page = true;
      // Replaces the headers gathered so far: validators and type describe the file, not the error
      // page sent instead.
      plan.headers = {{"Content-Range", std::string(value, n)}};
      return plan;
    }
    plan.headers.emplace_back("Content-Range", std::string(value, n));
  }

  // The path the plug-ins saw names the file unless a link was followed.
  const bool same = buffer_is_equal_string(con->physical.path, file.real_path.data(), file.real_path.size());
  // A temporary buffer is made only when the names differ; the pointer comparison below keeps the
  // connection's own path from being freed.
  buffer* named = same ? con->physical.path : buffer_init_string(file.real_path.c_str());
  chunkqueue_append_file_ref(con->write_queue, named, kept.get(), static_cast<int64_t>(part.first),
                             static_cast<int64_t>(part.length));
  if (named != con->physical.path)
    buffer_free(named);
  return plan;
}

response_plan plan_plugin_response(connection* con)
{
  response_plan plan;
  // A status of 0 means none was set.
  plan.status = con->http_status != 0 ? con->http_status : 200;
  const array* headers = con->response.headers;
  for (size_t i = 0; headers != nullptr && i < headers->used; ++i) {
    // Other element types have no string value, and the cast below relies on this test.
    const data_unset* element = headers->data[i];
    if (element->type != TYPE_STRING)
      continue;
    std::string name = text_of(element->key);
    if (name.empty() || is_managed_header(name))
      continue;
    plan.headers.emplace_back(name, text_of(static_cast<const data_string*>(element)->value));
  }

  // These statuses have no body, so whatever was queued is discarded.
  if (plan.status == 304 || plan.status == 204 || plan.status < 200) {
    chunkqueue_reset(con->write_queue);
    plan.send_length = false;
    return plan;
  }
  // An error with a queued body keeps it and goes on to the chunks. With an empty queue the
  // server's page stands in, and the type and validators of the absent body are dropped while the
  // other headers stay.
  if (plan.status >= 400 && chunkqueue_is_empty(con->write_queue)) {
    plan.use_error_page = true;
    header_list kept;
    for (auto& header : plan.headers) {
      if (strcasecmp(header.first.c_str(), "content-type") != 0 && strcasecmp(header.first.c_str(), "etag") != 0 &&
          strcasecmp(header.first.c_str(), "last-modified") != 0)
        kept.push_back(std::move(header));
    }
    plan.headers = std::move(kept);
    return plan;
  }

  // Every file chunk is opened now, so that the answer is known to be
  // sendable; ranges of the file opened last share its open file.
  chunk const* opened = nullptr;
  for (chunk* c = con->write_queue->first; c != nullptr; c = c->next) {
    if (c->type != FILE_CHUNK || c->file.fd >= 0)
      continue;
    if (buffer_is_empty(c->file.name)) {
      plan.ok = false;
      return plan;
    }
    if (opened != nullptr && buffer_is_equal(opened->file.name, c->file.name)) {
      // A duplicate gives the chunk a descriptor of its own, so closing one leaves the other
      // usable. For files a, a, b, a the last a is opened again, because only the latest opened
      // file is remembered.
      c->file.fd = fcntl(opened->file.fd, F_DUPFD_CLOEXEC, 0);
      if (c->file.fd < 0) {
        plan.ok = false;
        return plan;
      }
      continue;
    }
    int fd = ::open(c->file.name->ptr, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st
    {
    };
    // Only this descriptor is closed here; those opened for earlier chunks stay with their chunks
    // in the queue.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0)
        ::close(fd);
      plan.ok = false;
      return plan;
    }
    c->file.fd = fd;
    opened = c;
  }
  return plan;
}

}  // namespace corvena_httpd
