// The fragment lookup in <file>.0.rxs for a video= request.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::rxs(data, size); }
