// mfra_read and mfra_write on the payload of an mfra box.
#include "box_mutator.h"
#include "harness.h"

namespace {
corvena_fuzz::mutator_config_t const config = {nullptr, nullptr};
}

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::mfra(data, size); }
