// Big-endian fields read and written inline (the table rows' hot paths),
// and whole reads at a file position.
#ifndef CORVENA_BYTE_ORDER_H
#define CORVENA_BYTE_ORDER_H

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Loops over table rows that vectorise given byte swaps in vector lanes,
// which the baseline instruction set lacks: a second copy for processors
// that have them, chosen when the program is loaded.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define CORVENA_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#else
#define CORVENA_VECTOR_LOOP
#endif

namespace corvena_bytes {

inline uint32_t load_be32(unsigned char const* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline uint64_t load_be64(unsigned char const* p)
{
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// A field of `width` bytes, 4 or 8.
inline uint64_t load_be(unsigned char const* p, uint32_t width)
{
  return width == 8 ? load_be64(p) : load_be32(p);
}

inline void store_be32(unsigned char* p, uint32_t value)
{
  uint32_t const v = __builtin_bswap32(value);
  std::memcpy(p, &v, 4);
}

inline void store_be64(unsigned char* p, uint64_t value)
{
  uint64_t const v = __builtin_bswap64(value);
  std::memcpy(p, &v, 8);
}

// The low `width` bytes (4 or 8) of value.
inline void store_be(unsigned char* p, uint32_t width, uint64_t value)
{
  if (width == 8)
    store_be64(p, value);
  else
    store_be32(p, static_cast<uint32_t>(value));
}

// Reads `size` bytes at `offset` of the file open at fd; false when the
// file holds fewer or the read fails.
inline bool pread_exactly(int fd, void* buffer, uint64_t size, uint64_t offset)
{
  unsigned char* to = static_cast<unsigned char*>(buffer);
  while (size != 0) {
    ssize_t const n = pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    to += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace corvena_bytes

#endif
