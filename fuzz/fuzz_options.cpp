// mp4_split_options_set on arbitrary query bytes.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  return corvena_fuzz::options(data, size);
}
