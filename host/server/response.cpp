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

response_plan plan_static_response(server* srv, connection* con, physical_file& file)
{
  response_plan plan;
  struct stat st = file.st;
  int fd = file.readable.release();
  bool known = fd >= 0;  // st is the descriptor's
  if (!known) {
    fd = ::open(file.real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    known = fd >= 0 && fstat(fd, &st) == 0;
  }
  if (!known || !S_ISREG(st.st_mode)) {
    plan.status = (fd < 0 && errno != EACCES && errno != ELOOP) ? 404 : 403;
    plan.use_error_page = true;
    if (fd >= 0)
      ::close(fd);
    return plan;
  }

  plan.headers.reserve(8);  // these, and the server's own after them
  // The same validators, and the same rules for them, as a plug-in's answer.
  buffer* tag_source = buffer_init();
  etag_create(tag_source, &st, con->conf.etag_flags);
  etag_mutate(con->physical.etag, tag_source);
  buffer_free(tag_source);
  buffer* last_modified = strftime_cache_get(srv, st.st_mtim.tv_sec);
  if (!buffer_is_empty(con->physical.etag))
    plan.headers.emplace_back("ETag", text_of(con->physical.etag));
  plan.headers.emplace_back("Last-Modified", text_of(last_modified));

  if (http_response_handle_cachable(srv, con, last_modified) == HANDLER_FINISHED) {
    ::close(fd);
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
  uint64_t first = 0;
  uint64_t length = size;
  const int status = http_response_select_range(srv, con, last_modified, size, &first, &length);
  plan.status = status;
  if (status != 200) {
    const data_unset* range = array_get_element(con->response.headers, "Content-Range");
    std::string value = range != nullptr && range->type == TYPE_STRING
                            ? text_of(static_cast<const data_string*>(range)->value)
                            : std::string();
    if (status == 416) {
      ::close(fd);
      plan.use_error_page = true;
      plan.headers = {{"Content-Range", value}};
      return plan;
    }
    plan.headers.emplace_back("Content-Range", value);
  }

  buffer* path = buffer_init_string(file.real_path.c_str());
  chunkqueue* queue = con->write_queue;
  chunk* before = queue->last;
  http_chunk_append_file(srv, con, path, static_cast<int64_t>(first), static_cast<int64_t>(length));
  buffer_free(path);
  if (queue->last != nullptr && queue->last != before && queue->last->type == FILE_CHUNK && queue->last->file.fd < 0) {
    queue->last->file.fd = fd;  // the queue closes it
  } else {
    ::close(fd);
  }
  return plan;
}

response_plan plan_plugin_response(connection* con)
{
  response_plan plan;
  plan.status = con->http_status != 0 ? con->http_status : 200;
  const array* headers = con->response.headers;
  for (size_t i = 0; headers != nullptr && i < headers->used; ++i) {
    const data_unset* element = headers->data[i];
    if (element->type != TYPE_STRING)
      continue;
    std::string name = text_of(element->key);
    if (name.empty() || is_managed_header(name))
      continue;
    plan.headers.emplace_back(name, text_of(static_cast<const data_string*>(element)->value));
  }

  if (plan.status == 304 || plan.status == 204 || plan.status < 200) {
    chunkqueue_reset(con->write_queue);
    plan.send_length = false;
    return plan;
  }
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
