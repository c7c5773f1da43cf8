// mp4_process on a whole media file with a query taken from the input.
#include <cstdio>
#include <cstring>
#include <random>

#include "box_mutator.h"
#include "harness.h"

namespace {

char const* const keys[] = {"start", "end", "vbegin", "vend", "adaptive", "video", "audio",
                            "format", "input", "client", "bitrate", "s", "e", "v"};
char const* const values[] = {"0",   "1",      "2.5",  "-1",   "1e30", "nan",  "inf",  "3.99", "4",
                              "0.04", "100000", "18446744073709551615", "flv", "ts", "FLASH", ""};

// Replaces the query with one to three random pairs.
size_t mutate_query(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng)
{
  if (size == 0)
    return 0;
  // The first byte holds the query length, so old is the offset where the media file begins: a
  // first byte of 5 gives 6.
  size_t old = 1 + data[0];
  if (old > size)
    return 0;
  char query[256];
  size_t len = 0;
  unsigned pairs = 1 + rng() % 3;
  for (unsigned i = 0; i < pairs; ++i) {
    int n = std::snprintf(query + len, sizeof(query) - len, "%s%s=%s", i ? "&" : "",
                          keys[rng() % (sizeof(keys) / sizeof(keys[0]))],
                          values[rng() % (sizeof(values) / sizeof(values[0]))]);
    // Keeps len below 256, so that it fits the single length byte; the longest possible query,
    // three pairs of 29 bytes and two separators, takes 89.
    if (n < 0 || len + size_t(n) >= sizeof(query))
      break;
    len += size_t(n);
  }
  // Checked before the first write to data, so a refusal leaves the input as it was.
  if (size - old + 1 + len > max_size)
    return 0;
  // The file bytes move first, since a longer query would overwrite their start; the two ranges
  // can overlap, hence memmove.
  std::memmove(data + 1 + len, data + old, size - old);
  data[0] = uint8_t(len);
  std::memcpy(data + 1, query, len);
  return size - old + 1 + len;
}

corvena_fuzz::mutator_config_t const config = {corvena_fuzz::whole_file_prefix, mutate_query};

}  // namespace

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  return corvena_fuzz::whole_file(data, size);
}
