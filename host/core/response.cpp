// Response headers, conditional requests, entity tags, HTTP dates, the
// stat cache, and the body queue helpers offered to plug-ins.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "host_private.h"
#include "plugin.h"

namespace {

bool header_text_ok(char const* text, size_t length)
{
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
      return false;
  return true;
}

bool header_name_ok(char const* key, size_t key_len)
{
  if (!key || key_len == 0 || !header_text_ok(key, key_len))
    return false;
  for (size_t i = 0; i < key_len; ++i)
    if (key[i] == ':' || key[i] == ' ' || key[i] == '\t')
      return false;
  return true;
}

data_string* header_make(char const* key, size_t key_len, char const* value, size_t value_len)
{
  data_string* ds = data_string_init();
  if (!ds)
    return nullptr;
  buffer_copy_string_len(ds->key, key, key_len);
  buffer_copy_string_len(ds->value, value ? value : "", value ? value_len : 0);
  return ds;
}

char const* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
char const* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(time_t t)
{
  struct tm tm {};
  if (!gmtime_r(&t, &tm))
    return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday % 7], tm.tm_mday,
                month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool digits(char const* p, int count, int& value)
{
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9')
      return false;
    value = value * 10 + (p[i] - '0');
  }
  return true;
}

// Reads an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
bool parse_http_date(char const* text, size_t length, time_t& out)
{
  if (length < 29)
    return false;
  char const* p = text;
  if (p[3] != ',' || p[4] != ' ' || p[7] != ' ' || p[11] != ' ' || p[16] != ' ' || p[19] != ':' || p[22] != ':' ||
      p[25] != ' ' || std::strncmp(p + 26, "GMT", 3) != 0)
    return false;
  struct tm tm {};
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (std::strncmp(p + 8, month_names[m], 3) == 0)
      month = m;
  int day, year, hour, minute, second;
  if (month < 0 || !digits(p + 5, 2, day) || !digits(p + 12, 4, year) || !digits(p + 17, 2, hour) ||
      !digits(p + 20, 2, minute) || !digits(p + 23, 2, second))
    return false;
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  out = timegm(&tm);
  return out != static_cast<time_t>(-1);
}

std::string trimmed(std::string const& s)
{
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return s.substr(b, e - b);
}

std::string without_weak(std::string const& tag)
{
  return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag;
}

// If-None-Match: "*" or a list of tags, compared weakly.
bool etag_list_matches(std::string const& list, buffer const* etag)
{
  if (buffer_is_empty(etag))
    return false;
  std::string const ours = without_weak(etag->ptr);
  if (trimmed(list) == "*")
    return true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos)
      comma = list.size();
    if (without_weak(trimmed(list.substr(start, comma - start))) == ours)
      return true;
    start = comma + 1;
  }
  return false;
}

data_string const* request_header(connection const* con, char const* name)
{
  data_unset const* du = array_get_element(con->request.headers, name);
  return (du && du->type == TYPE_STRING) ? static_cast<data_string const*>(du) : nullptr;
}

handler_t not_modified(connection* con)
{
  con->http_status = 304;
  chunkqueue_reset(con->write_queue);
  return HANDLER_FINISHED;
}

stat_cache_entry* stat_cache_fill(server* srv, std::string const& path, struct stat const& st)
{
  stat_cache_entry*& slot = srv->priv->stat_cache[path];
  if (!slot) {
    slot = new stat_cache_entry{};
    slot->name = buffer_init();
    buffer_copy_string_len(slot->name, path.data(), path.size());
    slot->etag = buffer_init();
  }
  slot->st = st;
  slot->stat_ts = srv->cur_ts;
  char tag[96];
  std::snprintf(tag, sizeof tag, "%" PRIuMAX "-%" PRIdMAX "-%" PRIdMAX, static_cast<uintmax_t>(st.st_ino),
                static_cast<intmax_t>(st.st_size), static_cast<intmax_t>(st.st_mtim.tv_sec));
  buffer_copy_string(slot->etag, tag);
  return slot;
}

}  // namespace

extern "C" {

int response_header_overwrite(server*, connection* con, char const* key, size_t key_len, char const* value,
                              size_t value_len)
{
  if (!con || !header_name_ok(key, key_len) || (value_len && !value) || (value && !header_text_ok(value, value_len)))
    return -1;
  std::string const name(key, key_len);
  array* headers = con->response.headers;
  data_unset* existing = array_get_element(headers, name.c_str());
  if (existing && existing->type == TYPE_STRING) {
    buffer_copy_string_len(static_cast<data_string*>(existing)->value, value ? value : "", value ? value_len : 0);
    // Drop any later duplicates, keeping the first in its place.
    size_t kept = 0;
    for (size_t i = 0; i < headers->used; ++i) {
      data_unset* du = headers->data[i];
      bool const same = du != existing && buffer_string_length(du->key) == key_len &&
                        strncasecmp(du->key->ptr, key, key_len) == 0;
      if (same)
        data_free(du);
      else
        headers->data[kept++] = du;
    }
    headers->used = kept;
    return 0;
  }
  array_remove_element(headers, name.c_str());
  data_string* ds = header_make(key, key_len, value, value_len);
  if (!ds)
    return -1;
  array_insert_unique(headers, ds);
  return 0;
}

int response_header_insert(server*, connection* con, char const* key, size_t key_len, char const* value,
                           size_t value_len)
{
  if (!con || !header_name_ok(key, key_len) || (value_len && !value) || (value && !header_text_ok(value, value_len)))
    return -1;
  data_string* ds = header_make(key, key_len, value, value_len);
  if (!ds)
    return -1;
  array_insert_unique(con->response.headers, ds);
  return 0;
}

handler_t stat_cache_get_entry(server* srv, connection* con, buffer const* name, stat_cache_entry** entry)
{
  if (entry)
    *entry = nullptr;
  if (!srv || !entry || buffer_is_empty(name)) {
    errno = EINVAL;
    return HANDLER_ERROR;
  }
  server_private* priv = srv->priv;
  if (priv->primed != nullptr && priv->primed_for == con && con != nullptr && buffer_is_equal(priv->primed->name, name)) {
    *entry = priv->primed;
    return HANDLER_GO_ON;
  }
  std::string const path(name->ptr, buffer_string_length(name));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return HANDLER_ERROR;
  *entry = stat_cache_fill(srv, path, st);
  return HANDLER_GO_ON;
}

int http_chunk_append_file(server*, connection* con, buffer const* path, int64_t offset, int64_t length)
{
  if (!con)
    return -1;
  return chunkqueue_append_file(con->write_queue, path, offset, length);
}

int http_chunk_append_mem(server*, connection* con, char const* bytes, size_t length)
{
  if (!con)
    return -1;
  return chunkqueue_append_mem(con->write_queue, bytes, length);
}

int etag_mutate(buffer* target, buffer const* source)
{
  if (!target)
    return -1;
  // FNV-1a over the text.
  uint32_t h = 2166136261u;
  size_t const n = buffer_string_length(source);
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(source->ptr[i]);
    h *= 16777619u;
  }
  char tag[16];
  std::snprintf(tag, sizeof tag, "\"%" PRIu32 "\"", h);
  return buffer_copy_string(target, tag);
}

buffer* strftime_cache_get(server* srv, time_t t)
{
  auto& p = *srv->priv;
  for (auto& slot : p.dates)
    if (slot.text && slot.t == t)
      return slot.text;
  auto& slot = p.dates[p.next_date];
  p.next_date = (p.next_date + 1) % (sizeof p.dates / sizeof p.dates[0]);
  if (!slot.text)
    slot.text = buffer_init();
  slot.t = t;
  buffer_copy_string(slot.text, http_date(t).c_str());
  return slot.text;
}

handler_t http_response_handle_cachable(server* srv, connection* con, buffer const* mtime)
{
  if (!con)
    return HANDLER_GO_ON;
  if (con->request.http_method != HTTP_METHOD_GET && con->request.http_method != HTTP_METHOD_HEAD)
    return HANDLER_GO_ON;
  if (data_string const* inm = request_header(con, "If-None-Match")) {
    std::string const list(inm->value->used ? inm->value->ptr : "");
    return etag_list_matches(list, con->physical.etag) ? not_modified(con) : HANDLER_GO_ON;
  }
  data_string const* ims = request_header(con, "If-Modified-Since");
  if (!ims || buffer_is_empty(ims->value) || buffer_is_empty(mtime))
    return HANDLER_GO_ON;
  // Some clients append "; length=..." to the date.
  std::string since(ims->value->ptr, buffer_string_length(ims->value));
  since = trimmed(since.substr(0, since.find(';')));
  std::string const modified(mtime->ptr, buffer_string_length(mtime));
  if (since == modified)
    return not_modified(con);
  time_t since_t = 0, modified_t = 0;
  if (!parse_http_date(since.data(), since.size(), since_t) ||
      !parse_http_date(modified.data(), modified.size(), modified_t))
    return HANDLER_GO_ON;
  // A date in the future is no valid validator.
  time_t const now = (srv && srv->cur_ts) ? srv->cur_ts : time(nullptr);
  if (since_t > now)
    return HANDLER_GO_ON;
  return modified_t <= since_t ? not_modified(con) : HANDLER_GO_ON;
}

void log_error_write(server*, char const* file, unsigned int line, char const* message)
{
  char const* base = file ? std::strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "");
  std::fprintf(stderr, "%s.%u: (error) %s\n", base, line, message ? message : "");
  std::fflush(stderr);
}

}

namespace corvena::host {

void stat_cache_prime(server* srv, connection* con, std::string const& path, struct stat const& st)
{
  srv->priv->primed = stat_cache_fill(srv, path, st);
  srv->priv->primed_for = con;
}

}  // namespace corvena::host

namespace corvena::host::detail {

void stat_cache_free(server* srv)
{
  srv->priv->primed = nullptr;
  for (auto& [path, entry] : srv->priv->stat_cache) {
    buffer_free(entry->name);
    buffer_free(entry->etag);
    delete entry;
  }
  srv->priv->stat_cache.clear();
}

void stat_cache_cleanup(server* srv)
{
  auto& cache = srv->priv->stat_cache;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second->stat_ts + 2 < srv->cur_ts || it->second->stat_ts > srv->cur_ts) {
      if (srv->priv->primed == it->second)
        srv->priv->primed = nullptr;
      buffer_free(it->second->name);
      buffer_free(it->second->etag);
      delete it->second;
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvena::host::detail
