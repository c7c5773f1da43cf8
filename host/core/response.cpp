// Response headers, conditional requests, entity tags, HTTP dates, the
// stat cache, and the body queue helpers offered to plug-ins.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "host.h"
#include "host_private.h"
#include "plugin.h"

namespace {

// CR or LF would end the header line early and let the rest pass as another header; NUL would cut
// the text short wherever it is read as a C string.
bool header_text_ok(char const* text, size_t length)
{
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
      return false;
  return true;
}

// Stricter than the check for values: a name must not be empty, and a colon or blank in it would
// move the point where the name ends and the value begins.
bool header_name_ok(char const* key, size_t key_len)
{
  if (!key || key_len == 0 || !header_text_ok(key, key_len))
    return false;
  for (size_t i = 0; i < key_len; ++i)
    if (key[i] == ':' || key[i] == ' ' || key[i] == '\t')
      return false;
  return true;
}

// The caller owns the result until it inserts it into an array. A null value becomes an empty one,
// whatever value_len says.
data_string* header_make(char const* key, size_t key_len, char const* value, size_t value_len)
{
  data_string* ds = data_string_init();
  if (!ds)
    return nullptr;
  buffer_copy_string_len(ds->key, key, key_len);
  buffer_copy_string_len(ds->value, value ? value : "", value ? value_len : 0);
  return ds;
}

// The time of a date text the host's date cache made (strftime_cache_get),
// without reading the text again.
bool cached_date_time(server const* srv, buffer const* text, time_t& t)
{
  if (!srv)
    return false;
  // Matches by the address of the buffer, not its text. This holds because strftime_cache_get
  // changes a slot's time and text together; a buffer from elsewhere falls through to the parser
  // in validators_of.
  for (auto const& slot : srv->priv->dates)
    if (slot.text == text) {
      t = slot.t;
      return true;
    }
  return false;
}

// The validators of the response in con: its entity tag and the date text
// of its modification time.
http_validators validators_of(server const* srv, connection const* con, buffer const* mtime, time_t now)
{
  // The etag pointer is borrowed from con, so the result must not outlive a change to
  // con->physical.etag. A date that is neither in the cache nor parseable leaves has_mtime false,
  // and the response then counts as having no modification time.
  http_validators v{};
  v.etag = con->physical.etag->ptr;
  v.etag_length = buffer_string_length(con->physical.etag);
  v.has_mtime = !buffer_is_empty(mtime) &&
                (cached_date_time(srv, mtime, v.mtime) ||
                 http_date_parse(mtime->ptr, buffer_string_length(mtime), now, &v.mtime) == 0);
  return v;
}

// Prefers the server's own clock value, and asks the system when there is no server or cur_ts is
// still 0.
time_t now_of(server const* srv)
{
  return (srv && srv->cur_ts) ? srv->cur_ts : time(nullptr);
}

stat_cache_entry* stat_cache_fill(server* srv, connection const* con, std::string const& path, struct stat const& st)
{
  // A reference into the map, so assigning to slot below stores the new entry under this path. An
  // existing entry is refreshed in place: pointers handed out earlier stay valid but show the new
  // status and tag.
  stat_cache_entry*& slot = srv->priv->stat_cache[path];
  if (!slot) {
    slot = new stat_cache_entry{};
    slot->name = buffer_init();
    buffer_copy_string_len(slot->name, path.data(), path.size());
    slot->etag = buffer_init();
  }
  slot->st = st;
  slot->stat_ts = srv->cur_ts;
  etag_create(slot->etag, &st, con ? con->conf.etag_flags : static_cast<int>(ETAG_USE_ALL));
  return slot;
}

}  // namespace

extern "C" {

int response_header_overwrite(server*, connection* con, char const* key, size_t key_len, char const* value,
                              size_t value_len)
{
  if (!con || !header_name_ok(key, key_len) || (value_len && !value) || (value && !header_text_ok(value, value_len)))
    return -1;
  // The key comes with a length and need not end in NUL, while the array lookup takes a C string.
  std::string const name(key, key_len);
  array* headers = con->response.headers;
  data_unset* existing = array_get_element(headers, name.c_str());
  if (existing && existing->type == TYPE_STRING) {
    buffer_copy_string_len(static_cast<data_string*>(existing)->value, value ? value : "", value ? value_len : 0);
    // Drop any later duplicates, keeping the first in its place.
    size_t kept = 0;
    // Compacts in place: kept never passes i, so no element is overwritten before it has been
    // looked at. With X, A, X, B and the first X as existing, the result is X, A, B and used
    // becomes 3.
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
  // Reached when there is no such header or when the element found is not a string; the latter has
  // to go before the new one takes its name.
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
  // An entry primed for this same connection and name is answered without another stat(), so the
  // hook sees the status that stat_cache_prime was given. Any other request goes to the file
  // system.
  if (priv->primed != nullptr && priv->primed_for == con && con != nullptr && buffer_is_equal(priv->primed->name, name)) {
    *entry = priv->primed;
    return HANDLER_GO_ON;
  }
  std::string const path(name->ptr, buffer_string_length(name));
  struct stat st {};
  // errno is left as stat() set it, which is how the caller learns the reason.
  if (stat(path.c_str(), &st) != 0)
    return HANDLER_ERROR;
  *entry = stat_cache_fill(srv, con, path, st);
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

// Hashes to 32 bits, so different texts can share a tag. The text a gives "3826002220", quotes
// included.
int etag_mutate(buffer* target, buffer const* source)
{
  if (!target)
    return -1;
  if (buffer_is_empty(source)) {
    buffer_reset(target);
    return 0;
  }
  // FNV-1a over the text.
  uint32_t h = 2166136261u;
  size_t const n = buffer_string_length(source);
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps bytes above 127 from being sign-extended, so the tag is the same whether
    // plain char is signed or not.
    h ^= static_cast<unsigned char>(source->ptr[i]);
    h *= 16777619u;
  }
  char tag[16];  // '"', ten digits at most, '"'
  tag[0] = '"';
  // The end limit leaves the last byte of tag for the closing quote. The longest result is 12
  // bytes, and it needs no NUL because the length is passed on.
  char* end = std::to_chars(tag + 1, tag + sizeof tag - 1, h).ptr;
  *end++ = '"';
  return buffer_copy_string_len(target, tag, static_cast<size_t>(end - tag));
}

// Slots are reused in turn: a miss overwrites the slot at next_date and moves on, wrapping at the
// end. A returned buffer therefore keeps its text only until as many other new times have been
// asked for as there are slots.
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
  char text[HTTP_DATE_SIZE];
  size_t const length = http_date_format(t, text, sizeof text);
  buffer_copy_string_len(slot.text, text, length);
  return slot.text;
}

handler_t http_response_handle_cachable(server* srv, connection* con, buffer const* mtime)
{
  if (!con)
    return HANDLER_GO_ON;
  // One reading of the clock serves both the date parsing and the preconditions, so the two cannot
  // disagree about the present.
  time_t const now = now_of(srv);
  http_validators const v = validators_of(srv, con, mtime, now);
  int const status = http_check_preconditions(con->request.headers, con->request.http_method, &v, now);
  if (status == 0)
    return HANDLER_GO_ON;
  con->http_status = status;
  // Whatever was queued belongs to the full answer and must not follow a 304 or 412.
  chunkqueue_reset(con->write_queue);
  return HANDLER_FINISHED;
}

int http_response_select_range(server* srv, connection* con, buffer const* mtime, uint64_t total, uint64_t* first,
                               uint64_t* length)
{
  http_range_part const part = corvena::host::response_range(srv, con, mtime, total);
  // Covers 206 and 416 alike. The 13 passed below is the length of Content-Range.
  if (part.status != 200) {
    char value[96];
    size_t const n = http_content_range(&part, total, value, sizeof value);
    response_header_overwrite(srv, con, "Content-Range", 13, value, n);
  }
  if (first)
    *first = part.first;
  if (length)
    *length = part.length;
  return part.status;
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

http_range_part response_range(server const* srv, connection const* con, buffer const* mtime, uint64_t total)
{
  // The default is the whole body, kept when there is no connection or ranges are switched off.
  http_range_part part = {200, 0, total};
  if (con && con->conf.range_requests) {
    http_validators const v = validators_of(srv, con, mtime, now_of(srv));
    part = http_select_range(con->request.headers, con->request.http_method, &v, total);
  }
  return part;
}

// Fills the cache from a status the caller already has and marks the entry for con, which lets
// stat_cache_get_entry answer from it. A negative readable primes the status without a descriptor.
void stat_cache_prime(server* srv, connection* con, std::string const& path, struct stat const& st, int readable)
{
  srv->priv->primed = stat_cache_fill(srv, con, path, st);
  srv->priv->primed_for = con;
  srv->priv->primed_readable = readable;
  // A plug-in's own open of another file primes too; what it was handed
  // before stays handed over.
  if (readable >= 0)
    srv->priv->primed_taken = false;
}

// Forgets the descriptor without closing it and reports whether it had been taken, clearing that
// mark so that a second call returns false.
bool stat_cache_withdraw_descriptor(server* srv)
{
  srv->priv->primed_readable = -1;
  return std::exchange(srv->priv->primed_taken, false);
}

}  // namespace corvena::host

namespace corvena::host::detail {

void stat_cache_free(server* srv)
{
  // Cleared first because primed points at an entry the loop is about to delete.
  srv->priv->primed = nullptr;
  srv->priv->primed_readable = -1;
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
    // An entry stamped 100 is kept at 102 and dropped at 103. One stamped later than now is
    // dropped too, since after the clock was set back it would otherwise linger until time caught
    // up.
    if (it->second->stat_ts + 2 < srv->cur_ts || it->second->stat_ts > srv->cur_ts) {
      // The primed entry is not owned separately, so the pointer must go before the entry does.
      if (srv->priv->primed == it->second) {
        srv->priv->primed = nullptr;
        srv->priv->primed_readable = -1;
      }
      buffer_free(it->second->name);
      buffer_free(it->second->etag);
      delete it->second;
      // erase returns the next position; the iterator to the erased element can no longer be
      // advanced.
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvena::host::detail
