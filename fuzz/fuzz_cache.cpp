// Answers through the movie cache against answers of a fresh open.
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
