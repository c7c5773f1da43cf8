// The web server plug-in: claims requests for the configured extensions,
// has them answered by mp4_process, queues the response pieces (or, for a
// byte-range request, the part of them in the range), sets the headers and
// validators, and throttles the send rate once a second so that the client
// stays a configured number of seconds of playback ahead.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "adaptive.h"
#include "base.h"
#include "moov.h"
#include "movie_cache.h"
#include "mp4_process.h"
#include "output_bucket.h"
#include "plugin.h"
#include "scan_pool.h"
#include "segment_cache.h"

namespace {

char const version_header[] = "X-Mod-Corvena";
char const version_value[] = "version=2.2.9";

struct plugin_config
{
  array* extensions;
  unsigned short buffer_seconds;
  // Whether Range requests on the served paths are answered from the cut
  // file (when the server's own range requests are on) instead of being
  // left to the server, which would answer them from the source file. On
  // unless configured off: players ask for "bytes=0-" as a rule, and an
  // answer from the source would lose the requested start.
  unsigned short range_requests;
  // Whether cuts present from the requested start (decoding from the key
  // frame before it, the frames between hidden by the edit lists) rather
  // than from that key frame.
  unsigned short exact_start;
  // Bytes of opened, indexed movies each worker process keeps between
  // requests (global context only); 0 opens the file for every request.
  unsigned int cache_size;
  // Bytes of made adaptive answers (segments, playlists) each worker
  // process keeps for the next viewer (global context only); 0: none.
  unsigned int segment_cache_size;
  // Bytes of answers built in memory and not yet sent that each worker
  // process holds at most (global context only); 0: no limit.
  unsigned int max_pending_bytes;
  // Threads that help read a movie's tables when it is first opened
  // (global context only); 0: the worker reads them alone.
  unsigned short scan_threads;
  // The length adaptive segments aim at, in seconds, and the container
  // HLS playlists name ("ts" or "fmp4").
  unsigned short segment_seconds;
  buffer* hls_container;
};

unsigned short const default_segment_seconds = 6;

// A sensible default for most sites: two 2-hour movies or dozens of clips.
unsigned int const default_cache_size = 64u << 20;
// About 100 MPEG-TS segments of a low-rate movie, or 5 of a 720p one (an
// fMP4 segment keeps only its moof): what many viewers of a few movies ask
// for again. The heap holds about 1.8 times the bytes kept (the blocks of
// answers made and released around them), so a full cache adds about
// 15 MB to a worker.
unsigned int const default_segment_cache_size = 8u << 20;
// Room for a few dozen 2-hour movie headers that clients do not read.
unsigned int const default_max_pending_bytes = 128u << 20;
// Not set: the library's default (one fewer than the processors, at most 7).
unsigned short const scan_threads_unset = USHRT_MAX;

// Slots of the URL paths answered lately (see below).
size_t const answered_path_slots = 4096;

struct plugin_data
{
  size_t id;  // set by the host: this module's slot in plugin_ctx
  plugin_config** config_storage;
  size_t config_count;
  plugin_config conf;
  // Hashes of URL paths this process answered lately, each in the slot
  // its hash names (0: none); a new path takes the slot of an old one.
  uint64_t answered_paths[answered_path_slots];
  // The request's URL woke the scan threads ahead of its movie.
  bool woke_scan_threads;
};

struct handler_ctx
{
  mp4_split_options_t* options;
  int play_position;
  unsigned short buffer_seconds;
  // For a partial answer: its first byte in the cut file, and the first
  // second of playback whose data reaches past that byte. Both 0 for a
  // whole answer. The throttling table counts from the start of the cut
  // file, so a partial answer is throttled from where it begins to play.
  uint64_t range_start;
  int range_second;
  // Whether this request's answer is ours, and when it was made: playback
  // starts with it, not with the connection, which may have served other
  // requests before.
  bool answered;
  time_t answer_start;
  // Bytes of this answer queued from memory and not yet sent, as last
  // counted.
  uint64_t pending;
};

// ---- answers held in memory ------------------------------------------
//
// What the process holds of built answers that clients have not taken
// yet: counted when an answer is queued, recounted once a second from
// what is left in the queues, released when the request ends.

uint64_t pending_total = 0;
// The total when memory was last handed back to the system.
uint64_t pending_at_trim = 0;

// Bytes the memory chunks of the queue hold: a chunk keeps all of its
// buffer until its last byte is sent.
uint64_t queued_memory(chunkqueue const* queue)
{
  uint64_t bytes = 0;
  for (chunk const* c = queue ? queue->first : nullptr; c; c = c->next)
    if (c->type == MEM_CHUNK && c->mem != nullptr && chunk_remaining(c) > 0)
      bytes += c->mem->used;
  return bytes;
}

void pending_set(handler_ctx* hctx, uint64_t bytes)
{
  pending_total = pending_total - hctx->pending + bytes;
  hctx->pending = bytes;
}

// Built answers that clients left or took leave free pages behind in the
// heap: once enough went, give them back.
void pending_trim()
{
  uint64_t const enough = 16u << 20;
  if (pending_total > pending_at_trim) {
    pending_at_trim = pending_total;
  } else if (pending_at_trim - pending_total >= enough) {
    pending_at_trim = pending_total;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
}

size_t text_length(buffer const* b)
{
  return (b && b->used) ? b->used - 1 : 0;
}

void set_header(server* srv, connection* con, char const* key, buffer const* value)
{
  response_header_overwrite(srv, con, key, std::strlen(key), value->ptr, text_length(value));
}

void* mod_corvena_init(void)
{
  return std::calloc(1, sizeof(plugin_data));
}

handler_t mod_corvena_free(server*, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  if (!p)
    return HANDLER_GO_ON;
  mp4_cache_set_budget(0);  // releases every kept movie
  mp4_segment_cache_set_budget(0);
  if (p->config_storage) {
    for (size_t i = 0; i < p->config_count; ++i) {
      plugin_config* s = p->config_storage[i];
      if (!s)
        continue;
      array_free(s->extensions);
      buffer_free(s->hls_container);
      std::free(s);
    }
    std::free(p->config_storage);
  }
  std::free(p);
  return HANDLER_GO_ON;
}

handler_t mod_corvena_set_defaults(server* srv, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  if (!p)
    return HANDLER_ERROR;
  size_t const count = srv->config_context->used;
  p->config_storage = static_cast<plugin_config**>(std::calloc(count ? count : 1, sizeof(plugin_config*)));
  if (!p->config_storage)
    return HANDLER_ERROR;
  p->config_count = count;
  for (size_t i = 0; i < count; ++i) {
    auto s = static_cast<plugin_config*>(std::calloc(1, sizeof(plugin_config)));
    if (!s)
      return HANDLER_ERROR;
    s->extensions = array_init();
    s->cache_size = default_cache_size;
    s->segment_cache_size = default_segment_cache_size;
    s->max_pending_bytes = default_max_pending_bytes;
    s->scan_threads = scan_threads_unset;
    s->range_requests = 1;
    s->segment_seconds = default_segment_seconds;
    s->hls_container = buffer_init();
    p->config_storage[i] = s;
    config_values_t const cv[] = {
        {"corvena.extensions", s->extensions, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
        {"corvena.buffer-seconds", &s->buffer_seconds, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
        {"corvena.range-requests", &s->range_requests, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
        {"corvena.exact-start", &s->exact_start, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
        {"corvena.cache-size", &s->cache_size, T_CONFIG_INT, T_CONFIG_SCOPE_SERVER},
        {"corvena.segment-cache-size", &s->segment_cache_size, T_CONFIG_INT, T_CONFIG_SCOPE_SERVER},
        {"corvena.max-pending-bytes", &s->max_pending_bytes, T_CONFIG_INT, T_CONFIG_SCOPE_SERVER},
        {"corvena.scan-threads", &s->scan_threads, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
        {"corvena.segment-seconds", &s->segment_seconds, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
        {"corvena.hls-container", s->hls_container, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
        {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
    };
    auto dc = static_cast<data_config const*>(srv->config_context->data[i]);
    if (config_insert_values_global(srv, dc->value, cv) != 0)
      return HANDLER_ERROR;
    if (s->scan_threads != scan_threads_unset && s->scan_threads > CORVENA_MOST_SCAN_THREADS) {
      log_error_write(srv, __FILE__, __LINE__, "corvena.scan-threads must be at most 16");
      return HANDLER_ERROR;
    }
    if (s->segment_seconds == 0) {
      log_error_write(srv, __FILE__, __LINE__, "corvena.segment-seconds must be at least 1");
      return HANDLER_ERROR;
    }
    if (!buffer_is_empty(s->hls_container) && !buffer_is_equal_string(s->hls_container, "ts", 2) &&
        !buffer_is_equal_string(s->hls_container, "fmp4", 4)) {
      log_error_write(srv, __FILE__, __LINE__, "corvena.hls-container must be \"ts\" or \"fmp4\"");
      return HANDLER_ERROR;
    }
  }
  // One movie cache per process, sized from the global context.
  if (count != 0) {
    mp4_cache_set_budget(p->config_storage[0]->cache_size);
    mp4_segment_cache_set_budget(p->config_storage[0]->segment_cache_size);
    if (p->config_storage[0]->scan_threads != scan_threads_unset)
      corvena_set_scan_threads(p->config_storage[0]->scan_threads);
  }
  return HANDLER_GO_ON;
}

// Merges the settings of the contexts that apply to this connection;
// later contexts override earlier ones.
void mod_corvena_patch_connection(server* srv, connection* con, plugin_data* p)
{
  plugin_config const* s = p->config_storage[0];
  p->conf.extensions = s->extensions;
  p->conf.buffer_seconds = s->buffer_seconds;
  p->conf.range_requests = s->range_requests;
  p->conf.segment_seconds = s->segment_seconds;
  p->conf.hls_container = s->hls_container;
  p->conf.exact_start = s->exact_start;
  for (size_t i = 1; i < p->config_count && i < srv->config_context->used; ++i) {
    if (!config_check_cond(srv, con, i))
      continue;
    s = p->config_storage[i];
    auto dc = static_cast<data_config const*>(srv->config_context->data[i]);
    for (size_t j = 0; j < dc->value->used; ++j) {
      buffer const* key = dc->value->data[j]->key;
      if (buffer_is_equal_string(key, "corvena.extensions", 18))
        p->conf.extensions = s->extensions;
      else if (buffer_is_equal_string(key, "corvena.buffer-seconds", 22))
        p->conf.buffer_seconds = s->buffer_seconds;
      else if (buffer_is_equal_string(key, "corvena.range-requests", 22))
        p->conf.range_requests = s->range_requests;
      else if (buffer_is_equal_string(key, "corvena.segment-seconds", 23))
        p->conf.segment_seconds = s->segment_seconds;
      else if (buffer_is_equal_string(key, "corvena.hls-container", 21))
        p->conf.hls_container = s->hls_container;
      else if (buffer_is_equal_string(key, "corvena.exact-start", 19))
        p->conf.exact_start = s->exact_start;
    }
  }
}

// Whether one of the extensions ends the path, byte for byte.
bool extension_claims(array const* extensions, buffer const* path)
{
  size_t const path_len = text_length(path);
  for (size_t i = 0; extensions && i < extensions->used; ++i) {
    data_unset const* du = extensions->data[i];
    if (du->type != TYPE_STRING)
      continue;
    buffer const* ext = static_cast<data_string const*>(du)->value;
    if (ext->used == 0)
      continue;
    size_t const ext_len = ext->used - 1;
    if (ext_len > path_len)
      continue;
    if (ext_len == 0 || std::memcmp(path->ptr + path_len - ext_len, ext->ptr, ext_len) == 0)
      return true;
  }
  return false;
}

// Every file range must lie inside the file: anything else would be sent
// short of what the response promises. The pipeline checks this already;
// the host is never handed such a range whatever it returns.
bool file_buckets_fit(bucket_t* buckets, uint64_t filesize)
{
  if (!buckets)
    return true;
  bucket_t* b = buckets;
  do {
    if (b->type_ == BUCKET_TYPE_FILE && (b->offset_ > filesize || b->size_ > filesize - b->offset_))
      return false;
    if (b->type_ == BUCKET_TYPE_ROWS) {
      bucket_rows_t const* rows = static_cast<bucket_rows_t const*>(b->buf_);
      if (rows->file_offset > filesize || rows->rows > (filesize - rows->file_offset) / rows->source_row)
        return false;
    }
    b = b->next_;
  } while (b != buckets);
  return true;
}

uint64_t memory_length(bucket_t* buckets)
{
  uint64_t length = 0;
  bucket_t* b = buckets;
  do {
    if (b != nullptr && b->type_ == BUCKET_TYPE_MEMORY)
      length += b->size_;
    b = b != nullptr ? b->next_ : nullptr;
  } while (b != nullptr && b != buckets);
  return length;
}

uint64_t buckets_length(bucket_t* buckets)
{
  uint64_t length = 0;
  if (!buckets)
    return 0;
  bucket_t* b = buckets;
  do {
    length += b->size_;
    b = b->next_;
  } while (b != buckets);
  return length;
}

void release_share(void* share)
{
  bucket_share_release(static_cast<bucket_share_t*>(share));
}

int make_rows(void const* recipe, int fd, int64_t from, char* out, size_t length)
{
  return bucket_rows_read(static_cast<bucket_rows_t const*>(recipe), fd, static_cast<uint64_t>(from),
                          reinterpret_cast<unsigned char*>(out), length);
}

// Queues the bytes [first, first + length) of the answer the buckets make
// up: memory buckets taken over whole (or the part asked for copied), the
// bytes of shared ones lent, file buckets as the matching part of their
// file range. False when memory ran out.
bool queue_buckets(server* srv, connection* con, int fd, bucket_t* buckets, uint64_t first, uint64_t length)
{
  if (!buckets)
    return true;
  uint64_t const stop = first + length;
  uint64_t position = 0;
  bucket_t* b = buckets;
  do {
    uint64_t const from = position > first ? position : first;
    uint64_t const to = position + b->size_ < stop ? position + b->size_ : stop;
    if (from < to) {
      uint64_t const skip = from - position;
      uint64_t const count = to - from;
      if (b->type_ == BUCKET_TYPE_MEMORY && b->share_ != nullptr && skip + count == b->size_) {
        // Bytes the movie cache keeps for every request of the file: lent
        // to the queue (they end in a zero byte there), not copied.
        bucket_share_acquire(b->share_);
        if (chunkqueue_append_lent(con->write_queue, static_cast<char const*>(b->buf_) + skip, count, release_share,
                                   b->share_) != 0)
          return false;
      } else if (b->type_ == BUCKET_TYPE_MEMORY) {
        buffer* mem = chunkqueue_get_append_buffer(con->write_queue);
        if (!mem)
          return false;
        if (skip == 0 && count == b->size_) {
          // The whole block becomes the chunk's bytes, not copied: it ends
          // in the zero byte that the host's buffers keep.
          std::free(mem->ptr);
          mem->ptr = static_cast<char*>(b->buf_);
          mem->size = count + 1;
          b->buf_ = nullptr;
        } else if (buffer_append_memory(mem, static_cast<char const*>(b->buf_) + skip, count) != 0) {
          return false;
        }
        // The host counts a terminating byte in `used`.
        mem->used = count + 1;
      } else if (b->type_ == BUCKET_TYPE_ROWS) {
        void* recipe = std::malloc(sizeof(bucket_rows_t));
        if (!recipe)
          return false;
        std::memcpy(recipe, b->buf_, sizeof(bucket_rows_t));
        if (chunkqueue_append_made(con->write_queue, con->physical.path, fd, static_cast<int64_t>(skip),
                                   static_cast<int64_t>(count), make_rows, recipe) != 0)
          return false;
      } else if (http_chunk_append_file_fd(srv, con, con->physical.path, fd, static_cast<int64_t>(b->offset_ + skip),
                                           static_cast<int64_t>(count)) != 0) {
        return false;
      }
    }
    position += b->size_;
    b = b->next_;
  } while (b != buckets && position < stop);
  return true;
}

handler_t refuse(connection* con, int status)
{
  con->http_status = status;
  return HANDLER_FINISHED;
}

// The worker holds as many built answers as it may: the client is asked
// to come back, and the refusal logged.
handler_t refuse_busy(server* srv, connection* con, uint64_t budget)
{
  response_header_overwrite(srv, con, "Retry-After", 11, "1", 1);
  buffer* message = buffer_init_string("503 for ");
  buffer_append_string(message, con->physical.path->ptr);
  buffer_append_string(message, ": answers not yet sent hold ");
  buffer_append_off_t(message, static_cast<int64_t>(pending_total));
  buffer_append_string(message, " bytes, corvena.max-pending-bytes is ");
  buffer_append_off_t(message, static_cast<int64_t>(budget));
  log_error_write(srv, __FILE__, __LINE__, message->ptr);
  buffer_free(message);
  return refuse(con, 503);
}

// A refusal that the error log records: one line naming the file, the
// status and why.
handler_t refuse_logged(server* srv, connection* con, int status, char const* reason)
{
  char head[32];
  std::snprintf(head, sizeof head, ": %d: ", status);
  buffer* message = buffer_init_string("corvena: ");
  if (message) {
    buffer_append_string(message, con->physical.path->ptr != nullptr ? con->physical.path->ptr : "");
    buffer_append_string(message, head);
    buffer_append_string(message, reason);
    log_error_write(srv, __FILE__, __LINE__, message->ptr);
    buffer_free(message);
  }
  return refuse(con, status);
}

// The first error the library reports while it answers one request: the
// reason given for a refusal. The library reports through the function the
// plug-in sets around its call (the server runs one request at a time).
struct failure_reason
{
  std::string text;
};

void keep_first_error(void* data, int level, char const* message)
{
  auto reason = static_cast<failure_reason*>(data);
  if (level != MP4_LOG_ERROR || !reason->text.empty())
    return;
  // Without the reporting source's place ("file.line: (error) ") and the
  // line feed.
  char const* text = std::strstr(message, "(error) ");
  text = text != nullptr ? text + 8 : message;
  try {
    reason->text.assign(text, text + std::strcspn(text, "\n"));
  } catch (...) {
  }
}

// The movie's companion files (its fragment index) are opened under the
// same rules as the movie.
struct companion_opener
{
  server* srv;
  connection* con;
};

int open_companion(void* context, char const* filename)
{
  auto opener = static_cast<companion_opener*>(context);
  buffer* name = buffer_init_string(filename);
  if (!name)
    return -1;
  int const fd = stat_cache_open_rdonly_fstat(opener->srv, opener->con, name, nullptr);
  if (fd < 0 && errno == EACCES) {
    buffer* message = buffer_init_string("fragment index ");
    buffer_append_string(message, filename);
    buffer_append_string(message, " refused: no regular file inside the document root");
    log_error_write(opener->srv, __FILE__, __LINE__, message->ptr);
    buffer_free(message);
  }
  buffer_free(name);
  return fd;
}

// Closes the descriptor of the movie when the handler returns.
struct open_file
{
  int fd = -1;
  bool adopted = false;  // the response queue closes it
  open_file() = default;
  open_file(open_file const&) = delete;
  open_file& operator=(open_file const&) = delete;
  ~open_file()
  {
    if (fd >= 0 && !adopted)
      close(fd);
  }
};

// The first second of playback whose data reaches past byte `first` of the
// cut file; the table's end when none does.
int first_second_after(mp4_split_options_t const* options, uint64_t first)
{
  if (first == 0 || !options->byte_offsets)
    return 0;
  for (int k = 0; k < options->seconds; ++k)
    if (options->byte_offsets[k] > first)
      return k;
  return options->seconds;
}

// The first send rate: the bytes that take the client `buffer_seconds` of
// playback past where the answer starts, within the first second.
void set_initial_rate(connection* con, handler_ctx const* hctx)
{
  mp4_split_options_t const* options = hctx->options;
  unsigned short const ahead = hctx->buffer_seconds;
  long long const k = static_cast<long long>(hctx->range_second) + ahead;
  if (ahead == 0 || k >= options->seconds || !options->byte_offsets)
    return;
  uint64_t const entry = options->byte_offsets[k];
  uint64_t const needed = entry > hctx->range_start ? entry - hctx->range_start : 0;
  con->conf.kbytes_per_second = static_cast<unsigned short>(needed / 1024);
}

// An FLV answer is the FLV file from an offset: it carries the type the
// configuration gives its suffix. Every other answer is an MP4.
void set_content_type(server* srv, connection* con, mp4_split_options_t const* options)
{
  char const mp4_type[] = "video/mp4";
  char const flv_type[] = "video/x-flv";
  if (!mp4_process_answers_flv(con->physical.path->ptr, options)) {
    char const* adaptive_type = mp4_adaptive_content_type(options->output_format);
    char const* type = adaptive_type != nullptr ? adaptive_type : mp4_type;
    response_header_overwrite(srv, con, "Content-Type", 12, type, std::strlen(type));
    return;
  }
  buffer const* configured = mimetype_get(con, con->physical.path);
  if (configured && text_length(configured) != 0)
    set_header(srv, con, "Content-Type", configured);
  else
    response_header_overwrite(srv, con, "Content-Type", 12, flv_type, sizeof flv_type - 1);
}

// ---- waking the scan threads early -------------------------------------
//
// A movie this process does not keep is read on the scan threads once its
// file is found, and woken threads take tens of microseconds to run on
// some machines (virtual ones most). So a request that will most likely
// read a movie wakes them as soon as its URL is known, while the server
// resolves the path. A URL answered lately most likely finds its movie
// kept and wakes nobody: a wake costs the caller about as much as a kept
// cut does.

uint64_t url_path_hash(buffer const* path)
{
  uint64_t const hash = std::hash<std::string_view>{}(std::string_view(path->ptr, text_length(path)));
  return hash != 0 ? hash : 1;
}

uint64_t& answered_path_slot(plugin_data* p, uint64_t hash)
{
  return p->answered_paths[hash % answered_path_slots];
}

bool ends_with_flv(buffer const* path)
{
  size_t const length = text_length(path);
  return length >= 4 && std::memcmp(path->ptr + length - 4, ".flv", 4) == 0;
}

handler_t mod_corvena_uri_handler(server* srv, connection* con, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  p->woke_scan_threads = false;
  if (buffer_is_empty(con->uri.path) || !p->config_storage || p->config_count == 0)
    return HANDLER_GO_ON;
  mod_corvena_patch_connection(srv, con, p);
  if (!extension_claims(p->conf.extensions, con->uri.path) || ends_with_flv(con->uri.path))
    return HANDLER_GO_ON;
  uint64_t const hash = url_path_hash(con->uri.path);
  if (mp4_cache_budget() != 0 && answered_path_slot(p, hash) == hash)
    return HANDLER_GO_ON;
  corvena_scan::get_ready();
  p->woke_scan_threads = true;
  return HANDLER_GO_ON;
}

// Threads woken for a request wait awake until its movie is read, or no
// longer than this request when it needs none (a kept movie, a refusal).
struct scan_threads_released
{
  plugin_data* p;
  ~scan_threads_released()
  {
    if (p->woke_scan_threads)
      corvena_scan::stand_down();
    p->woke_scan_threads = false;
  }
};

handler_t mod_corvena_path_handler(server* srv, connection* con, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  scan_threads_released const released{p};
  if (buffer_is_empty(con->physical.path) || !p->config_storage || p->config_count == 0)
    return HANDLER_GO_ON;
  mod_corvena_patch_connection(srv, con, p);

  auto hctx = static_cast<handler_ctx*>(con->plugin_ctx[p->id]);
  if (!hctx) {
    hctx = static_cast<handler_ctx*>(std::calloc(1, sizeof(handler_ctx)));
    if (!hctx)
      return HANDLER_ERROR;
    hctx->options = mp4_split_options_init();
    if (!hctx->options) {
      std::free(hctx);
      return HANDLER_ERROR;
    }
    hctx->play_position = 0;
    hctx->buffer_seconds = p->conf.buffer_seconds;
    con->plugin_ctx[p->id] = hctx;
  }

  if (!extension_claims(p->conf.extensions, con->physical.path))
    return HANDLER_GO_ON;
  bool const ranges_on = con->conf.range_requests != 0;
  bool const ranges_answered = ranges_on && p->conf.range_requests;
  if (ranges_on && !ranges_answered && array_get_element(con->request.headers, "Range"))
    return HANDLER_GO_ON;

  response_header_overwrite(srv, con, version_header, sizeof version_header - 1, version_value,
                            sizeof version_value - 1);

  mp4_split_options_t* options = hctx->options;
  options->segment_seconds = p->conf.segment_seconds;
  options->hls_fmp4 = buffer_is_equal_string(p->conf.hls_container, "fmp4", 4) ? 1 : 0;
  if (con->uri.query->ptr && !mp4_split_options_set(options, con->uri.query->ptr, con->uri.query->used))
    return refuse_logged(srv, con, 403, "the requested range lies outside the virtual clip");

  options->exact_start = p->conf.exact_start;
  // Large tables go out rewritten from the file as they are sent, not
  // built in memory first; the throttling table only when it throttles.
  options->rows_from_file = 1;
  options->no_throttle_table = hctx->buffer_seconds == 0 ? 1 : 0;

  // Only regular files under the document root: a directory would be
  // sent as garbage, and opening a FIFO would block the server's one
  // thread. The answer is made from this open file and sent from it, so
  // that its header and its media come from the same file even when the
  // name is given to another file meanwhile.
  uint64_t const budget = p->config_storage[0]->max_pending_bytes;
  if (budget != 0 && pending_total >= budget)
    return refuse_busy(srv, con, budget);

  stat_cache_entry* sce = nullptr;
  open_file movie;
  movie.fd = stat_cache_open_rdonly_fstat(srv, con, con->physical.path, &sce);
  if (movie.fd < 0 || !sce)
    return refuse_logged(srv, con, 403, "no regular file that may be read inside the document root");
  uint64_t const filesize = static_cast<uint64_t>(sce->st.st_size);
  time_t const mtime = sce->st.st_mtim.tv_sec;

  // Playlists name their segments by the name the client asked for.
  char const* url_path = con->uri.path->ptr != nullptr ? con->uri.path->ptr : "";
  char const* last_slash = std::strrchr(url_path, '/');
  options->url_name = last_slash != nullptr ? last_slash + 1 : url_path;
  bucket_t* buckets = nullptr;
  companion_opener opener{srv, con};
  mp4_source_t const source{movie.fd, con->physical.path->ptr, filesize, open_companion, &opener};
  // Errors only: the reason of a refusal.
  failure_reason reason;
  mp4_set_log_callback(keep_first_error, &reason);
  int const status = mp4_process_source(&source, 1, &buckets, options);
  mp4_set_log_callback(nullptr, nullptr);
  uint64_t const url_hash = url_path_hash(con->uri.path);
  answered_path_slot(p, url_hash) = url_hash;
  options->url_name = nullptr;
  if (status != 200) {
    buckets_exit(buckets);
    return refuse_logged(srv, con, status,
                         !reason.text.empty() ? reason.text.c_str() : "the file cannot be answered for this request");
  }
  if (!file_buckets_fit(buckets, filesize)) {
    buckets_exit(buckets);
    return refuse_logged(srv, con, 500, "the answer names bytes beyond the end of the file");
  }
  uint64_t const content_length = buckets_length(buckets);
  // An answer bigger than the whole budget still goes out when nothing
  // else is held.
  if (budget != 0 && pending_total != 0 && pending_total + memory_length(buckets) > budget) {
    buckets_exit(buckets);
    return refuse_busy(srv, con, budget);
  }

  set_content_type(srv, con, options);

  // One tag for the whole cut and every part of it; none when the server
  // makes no validators of files.
  if (!buffer_is_empty(sce->etag)) {
    buffer* tag_source = buffer_init_buffer(sce->etag);
    buffer_append_off_t(tag_source, static_cast<int64_t>(content_length));
    // Playlists and segments of one file can be of one length: the query
    // that names them tells them apart.
    if (mp4_adaptive_format(options->output_format) && !buffer_is_empty(con->uri.query))
      buffer_append_string(tag_source, con->uri.query->ptr);
    // An exact start changes the edit lists of a cut, not its length.
    if (options->exact_start && options->output_format == OUTPUT_FORMAT_MP4)
      buffer_append_string(tag_source, "-exact");
    etag_mutate(con->physical.etag, tag_source);
    set_header(srv, con, "ETag", con->physical.etag);
    buffer_free(tag_source);
  }

  buffer* last_modified = strftime_cache_get(srv, mtime);
  set_header(srv, con, "Last-Modified", last_modified);
  if (ranges_answered)
    response_header_overwrite(srv, con, "Accept-Ranges", 13, "bytes", 5);

  if (http_response_handle_cachable(srv, con, last_modified) == HANDLER_FINISHED) {
    buckets_exit(buckets);
    return HANDLER_FINISHED;
  }

  uint64_t first = 0;
  uint64_t length = content_length;
  int const part = ranges_answered
                       ? http_response_select_range(srv, con, last_modified, content_length, &first, &length)
                       : 200;
  if (part == 416) {
    buckets_exit(buckets);
    return refuse_logged(srv, con, 416, "the requested byte range lies outside the answer");
  }

  // The answer goes out from this descriptor: the queue keeps it.
  if (http_chunk_adopt_file_fd(srv, con, movie.fd, &sce->st) == 0)
    movie.adopted = true;
  bool const queued = queue_buckets(srv, con, movie.fd, buckets, first, length);
  buckets_exit(buckets);
  if (!queued) {
    chunkqueue_reset(con->write_queue);
    return refuse_logged(srv, con, 500, "out of memory queueing the answer");
  }
  pending_set(hctx, queued_memory(con->write_queue));
  if (part == 206)
    con->http_status = 206;
  con->file_finished = 1;

  hctx->answered = true;
  hctx->answer_start = srv->cur_ts;
  hctx->range_start = first;
  hctx->range_second = first_second_after(options, first);
  set_initial_rate(con, hctx);
  return HANDLER_FINISHED;
}

handler_t mod_corvena_cleanup(server*, connection* con, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  auto hctx = static_cast<handler_ctx*>(con->plugin_ctx[p->id]);
  if (!hctx)
    return HANDLER_GO_ON;
  pending_set(hctx, 0);
  pending_trim();
  if (hctx->options)
    mp4_split_options_exit(hctx->options);
  std::free(hctx);
  con->plugin_ctx[p->id] = nullptr;
  return HANDLER_GO_ON;
}

// The send rate that keeps the client `buffer_seconds` of playback ahead
// of where it is assumed to be.
unsigned short throttle_rate(handler_ctx const* hctx, int64_t bytes_written)
{
  mp4_split_options_t const* options = hctx->options;
  long long const k =
      static_cast<long long>(hctx->range_second) + static_cast<long long>(hctx->buffer_seconds) + hctx->play_position;
  if (!options || !options->byte_offsets || k >= options->seconds)
    return 0;
  // A partial answer sends the cut file from range_start on.
  uint64_t const entry = options->byte_offsets[k];
  if (entry <= hctx->range_start)
    return 32;
  auto const target = static_cast<int64_t>(entry - hctx->range_start);
  if (target <= bytes_written)
    return 32;
  return static_cast<unsigned short>((target - bytes_written) / 1024 + 1);
}

handler_t mod_corvena_trigger(server* srv, void* p_d)
{
  auto p = static_cast<plugin_data*>(p_d);
  // Each worker starts its scan threads here, not on its first movie.
  corvena_scan::start();
  for (size_t i = 0; i < srv->conns->used; ++i) {
    connection* con = srv->conns->ptr[i];
    auto hctx = static_cast<handler_ctx*>(con->plugin_ctx[p->id]);
    if (hctx && hctx->pending != 0)
      pending_set(hctx, queued_memory(con->write_queue));
    if (!hctx || !hctx->answered || hctx->buffer_seconds == 0)
      continue;
    // A clock that went back must not put the position before the start.
    time_t elapsed = srv->cur_ts - hctx->answer_start;
    if (elapsed < 0)
      elapsed = 0;
    if (elapsed > INT_MAX - 65535)
      elapsed = INT_MAX - 65535;
    hctx->play_position = static_cast<int>(elapsed);
    con->conf.kbytes_per_second = throttle_rate(hctx, con->bytes_written);
  }
  pending_trim();
  return HANDLER_GO_ON;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mod_corvena_plugin_init(plugin* p)
{
  p->version = PLUGIN_INTERFACE_VERSION;
  p->name = buffer_init_string("corvena");
  p->init = mod_corvena_init;
  p->set_defaults = mod_corvena_set_defaults;
  p->cleanup = mod_corvena_free;
  p->handle_trigger = mod_corvena_trigger;
  p->handle_uri_clean = mod_corvena_uri_handler;
  p->handle_physical = mod_corvena_path_handler;
  p->handle_connection_close = mod_corvena_cleanup;
  p->connection_reset = mod_corvena_cleanup;
  p->data = nullptr;
  return 0;
}
