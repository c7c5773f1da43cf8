// moov_read, moov_build_index and moov_write on the payload of a moov box.
#include "box_mutator.h"
#include "harness.h"

namespace {
corvena_fuzz::mutator_config_t const config = {nullptr, nullptr};
}

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::moov(data, size); }
