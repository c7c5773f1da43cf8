// Rows of sample tables that lie in a movie box mapped from its file,
// read for one request. Reading them through the mapping faults in the 16
// pages around each new place and maps them into the process, to be given
// back later: several times what reading the few rows a request needs at
// each place costs. While a corvena_rows::reading_t lives, this thread's
// reads of rows in its mapping go through a few 4 KiB windows read with
// pread from a descriptor of the same file; without one, for rows of
// another mapping, or when a read comes short, they read the mapping.
// Either way the bytes are the same.
#ifndef CORVENA_ROWS_IN_PLACE_H
#define CORVENA_ROWS_IN_PLACE_H

#include <stdint.h>

#include <atomic>

namespace corvena_rows {

class reading_t
{
 public:
  // `map` holds `map_size` bytes of the file open at `fd` from
  // `map_offset` on; `movie` names what is mapped, never reused for other
  // bytes: the windows of a reading for the same movie are read again. A
  // request that reads rows at many places (a long cut's throttling
  // table) reads the mapping past its first few windows, which serves
  // such walks faster. Within another reading of this thread (not done),
  // this one reads nothing itself and leaves the other as it is.
  reading_t(void const* map, uint64_t map_size, uint64_t map_offset, int fd, uint64_t movie);
  ~reading_t();
  reading_t(reading_t const&) = delete;
  reading_t& operator=(reading_t const&) = delete;

 private:
  bool active_;
};

// The most bytes one read gives.
constexpr uint32_t most_bytes = 4096;

// Readings alive in the process: while there is none, rows are read
// where they lie without a look at this thread's state.
extern std::atomic<unsigned> readings_alive;

inline bool any_reading()
{
  return readings_alive.load(std::memory_order_relaxed) != 0;
}

unsigned char const* at_through_windows(unsigned char const* rows, uint32_t length);

// `length` bytes of rows that lie at `rows`: good until the next read of
// rows on this thread.
inline unsigned char const* at(unsigned char const* rows, uint32_t length)
{
  return any_reading() ? at_through_windows(rows, length) : rows;
}
// Copies `length` bytes of rows that lie at `rows`.
void copy(unsigned char* to, unsigned char const* rows, uint64_t length);
// How many of the rows of `row_size` bytes from `rows` one read gives (at
// least one, at most `count`).
uint64_t in_one_read(unsigned char const* rows, uint32_t row_size, uint64_t count);

}  // namespace corvena_rows

#endif
