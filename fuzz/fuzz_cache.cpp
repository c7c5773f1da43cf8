// The compact movie's answers (made for the request, and kept in the movie
// cache) against the sample index of a fresh open: the same status, bytes
// and throttling table.
#include <cstdio>
#include <cstring>
#include <random>

#include "box_mutator.h"
#include "harness.h"

namespace {
corvena_fuzz::mutator_config_t const config = {corvena_fuzz::whole_file_prefix, nullptr};
}

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::cache(data, size); }
