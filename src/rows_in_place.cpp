#include "rows_in_place.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

constexpr uint64_t window_bytes = corvena_rows::most_bytes;
constexpr unsigned window_count = 16;
// Windows a request reads before it goes on through the mapping (a short
// cut reads about a dozen).
constexpr unsigned most_misses = 32;

// The windows of this thread, and the mapping they read for.
struct windows_t
{
  unsigned char const* map_begin = nullptr;
  unsigned char const* map_end = nullptr;
  uint64_t map_offset = 0;
  int fd = -1;
  uint64_t movie = 0;          // whose bytes the windows hold
  unsigned misses = 0;         // windows read for this request
  unsigned next = 0;           // the window a miss takes
  unsigned last = 0;           // the window read last
  uint64_t tag[window_count];  // the file offset a window holds; UINT64_MAX: none
  uint32_t held[window_count];  // bytes read into it (less at the end of the file)
  alignas(64) unsigned char bytes[window_count][window_bytes];
  unsigned char spill[window_bytes];  // rows across two windows

  bool owns(unsigned char const* rows) const { return rows >= map_begin && rows < map_end; }
  uint64_t file_offset(unsigned char const* rows) const
  {
    return map_offset + static_cast<uint64_t>(rows - map_begin);
  }

  // The window holding the file's bytes from `base` (a multiple of the
  // window size) on, at least `need` of them; null when they cannot be read.
  unsigned char const* window(uint64_t base, uint64_t need)
  {
    if (tag[last] == base)
      return need <= held[last] ? bytes[last] : nullptr;
    for (unsigned i = 0; i != window_count; ++i)
      if (tag[i] == base) {
        last = i;
        return need <= held[i] ? bytes[i] : nullptr;
      }
    if (misses == most_misses)
      return nullptr;
    ++misses;
    unsigned const w = next;
    next = (next + 1) % window_count;
    tag[w] = UINT64_MAX;
    ssize_t const n = pread(fd, bytes[w], window_bytes, static_cast<off_t>(base));
    if (n < 0)
      return nullptr;
    tag[w] = base;
    held[w] = static_cast<uint32_t>(n);
    last = w;
    return need <= held[w] ? bytes[w] : nullptr;
  }

  // `length` bytes at file offset `offset`, or null when they cannot be
  // read whole. Bytes across two windows are put together in `spill`.
  unsigned char const* read(uint64_t offset, uint32_t length)
  {
    uint64_t const base = offset / window_bytes * window_bytes;
    uint64_t const into = offset - base;
    if (into + length <= window_bytes) {
      unsigned char const* const w = window(base, into + length);
      return w != nullptr ? w + into : nullptr;
    }
    uint64_t const head = window_bytes - into;
    unsigned char const* const first = window(base, window_bytes);
    if (first == nullptr)
      return nullptr;
    memcpy(spill, first + into, head);
    unsigned char const* const second = window(base + window_bytes, length - head);
    if (second == nullptr)
      return nullptr;
    memcpy(spill + head, second, length - head);
    return spill;
  }
};

thread_local windows_t* reading = nullptr;

windows_t* windows_of_thread()
{
  static thread_local std::unique_ptr<windows_t> windows;
  if (windows == nullptr)
    windows.reset(new (std::nothrow) windows_t);
  return windows.get();
}

}  // namespace

namespace corvena_rows {

reading_t::reading_t(void const* map, uint64_t map_size, uint64_t map_offset, int fd, uint64_t movie)
    : active_(false)
{
  if (reading != nullptr || fd < 0 || map == nullptr)
    return;
  windows_t* const w = windows_of_thread();
  if (w == nullptr)
    return;
  if (w->movie != movie || movie == 0) {
    w->movie = movie;
    w->next = 0;
    w->last = 0;
    std::fill(std::begin(w->tag), std::end(w->tag), UINT64_MAX);
  }
  w->map_begin = static_cast<unsigned char const*>(map);
  w->map_end = w->map_begin + map_size;
  w->map_offset = map_offset;
  w->fd = fd;
  w->misses = 0;
  reading = w;
  active_ = true;
  readings_alive.fetch_add(1, std::memory_order_relaxed);
}

reading_t::~reading_t()
{
  if (!active_)
    return;
  reading = nullptr;
  readings_alive.fetch_sub(1, std::memory_order_relaxed);
}

std::atomic<unsigned> readings_alive{0};

unsigned char const* at_through_windows(unsigned char const* rows, uint32_t length)
{
  windows_t* const w = reading;
  if (w == nullptr || !w->owns(rows) || length > window_bytes)
    return rows;
  unsigned char const* const got = w->read(w->file_offset(rows), length);
  return got != nullptr ? got : rows;
}

void copy(unsigned char* to, unsigned char const* rows, uint64_t length)
{
  if (length == 0)
    return;
  windows_t* const w = any_reading() ? reading : nullptr;
  if (w != nullptr && w->owns(rows) && length <= 4 * window_bytes) {
    // Window by window, so that what the next request of the movie reads
    // again is kept.
    while (length != 0) {
      uint64_t const into = w->file_offset(rows) % window_bytes;
      uint32_t const piece = static_cast<uint32_t>(length < window_bytes - into ? length : window_bytes - into);
      memcpy(to, at(rows, piece), piece);
      to += piece;
      rows += piece;
      length -= piece;
    }
    return;
  }
  if (w != nullptr && w->owns(rows) && w->misses != most_misses &&
      pread(w->fd, to, length, static_cast<off_t>(w->file_offset(rows))) == static_cast<ssize_t>(length))
    return;
  memcpy(to, rows, length);
}

uint64_t in_one_read(unsigned char const* rows, uint32_t row_size, uint64_t count)
{
  windows_t* const w = any_reading() ? reading : nullptr;
  uint64_t const offset = w != nullptr && w->owns(rows) ? w->file_offset(rows) : 0;
  uint64_t const fit = (window_bytes - offset % window_bytes) / row_size;
  uint64_t const n = fit != 0 ? fit : 1;
  return n < count ? n : count;
}

}  // namespace corvena_rows
