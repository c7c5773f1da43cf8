// stsd_read and stsd_parse on the payload of a sample description box.
#include <random>

#include "box_mutator.h"
#include "harness.h"

namespace {

// The handler selector, then version, flags and the entry count; the
// sample entries follow.
size_t prefix(uint8_t const*, size_t size) { return size < 9 ? size : 9; }

size_t mutate_header(uint8_t* data, size_t size, size_t, std::minstd_rand& rng)
{
  if (size < 9)
    return 0;
  static uint32_t const counts[] = {0, 1, 2, 3, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000000, 0x55555555};
  if (rng() % 2) {
    data[0] = uint8_t(rng());
  } else {
    uint32_t v = counts[rng() % (sizeof(counts) / sizeof(counts[0]))];
    data[5] = uint8_t(v >> 24);
    data[6] = uint8_t(v >> 16);
    data[7] = uint8_t(v >> 8);
    data[8] = uint8_t(v);
  }
  return size;
}

corvena_fuzz::mutator_config_t const config = {prefix, mutate_header};

}  // namespace

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::stsd(data, size); }
