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
#include "http_util.h"
#include "plugin.h"

namespace corvena_httpd {

namespace {

// Strips "W/" and returns the quoted tag with its quotes, or "" when malformed.
std::string opaque_tag(std::string_view tag)
{
  tag = trim(tag);
  if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/')
    tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
    return {};
  return std::string(tag);
}

std::string static_etag(const struct stat& st)
{
  char text[96];
  snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec));
  return text;
}

// If-Range: an entity tag must match strongly, a date exactly.
bool if_range_holds(const std::string& if_range, const std::string& etag, const std::string& last_modified)
{
  std::string_view value = trim(if_range);
  if (value.empty())
    return true;
  if (value.front() == '"')
    return value == etag;
  if (value.size() >= 2 && value[0] == 'W' && value[1] == '/')
    return false;
  return value == last_modified;
}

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

bool etag_list_matches(const std::string& list, const std::string& etag)
{
  const std::string wanted = opaque_tag(etag);
  if (wanted.empty())
    return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty())
      break;
    if (rest.front() == '*')
      return true;
    size_t start = 0;
    if (rest.size() >= 2 && rest[0] == 'W' && rest[1] == '/')
      start = 2;
    if (start >= rest.size() || rest[start] != '"')
      return false;
    size_t close = rest.find('"', start + 1);
    if (close == std::string_view::npos)
      return false;
    if (rest.substr(start, close - start + 1) == wanted)
      return true;
    rest.remove_prefix(close + 1);
  }
  return false;
}

response_plan plan_static_response(server* srv, connection* con, const physical_file& file,
                                   const static_request& request)
{
  response_plan plan;
  int fd = ::open(file.real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st
  {
  };
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    plan.status = (fd < 0 && errno != EACCES && errno != ELOOP) ? 404 : 403;
    plan.use_error_page = true;
    if (fd >= 0)
      ::close(fd);
    return plan;
  }

  const std::string etag = static_etag(st);
  const std::string last_modified = http_date(st.st_mtim.tv_sec);
  plan.headers.emplace_back("ETag", etag);
  plan.headers.emplace_back("Last-Modified", last_modified);

  bool current = false;
  if (!request.if_none_match.empty()) {
    current = etag_list_matches(request.if_none_match, etag);
  } else if (!request.if_modified_since.empty()) {
    auto since = parse_http_date(request.if_modified_since);
    // A date in the future is no valid validator.
    current = since && *since <= std::time(nullptr) && st.st_mtim.tv_sec <= *since;
  }
  if (current) {
    ::close(fd);
    plan.status = 304;
    plan.send_length = false;
    return plan;
  }

  const buffer* type = corvena::host::mimetype_for_path(con, con->physical.path);
  plan.headers.emplace_back("Content-Type",
                            buffer_is_empty(type) ? std::string("application/octet-stream") : text_of(type));
  if (request.range_requests)
    plan.headers.emplace_back("Accept-Ranges", "bytes");

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t first = 0;
  uint64_t length = size;
  if (request.range_requests && !request.range.empty() && if_range_holds(request.if_range, etag, last_modified)) {
    byte_range range = parse_range(request.range, size);
    if (range.kind == byte_range::UNSATISFIABLE) {
      ::close(fd);
      plan.status = 416;
      plan.use_error_page = true;
      plan.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
      return plan;
    }
    if (range.kind == byte_range::SATISFIABLE) {
      plan.status = 206;
      first = range.first;
      length = range.last - range.first + 1;
      plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(size));
    }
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
