// moof_read of a movie fragment against the movie of a fragmented file.
#include "box_mutator.h"
#include "harness.h"

namespace {
size_t prefix(uint8_t const*, size_t size) { return size < 1 ? size : 1; }
corvena_fuzz::mutator_config_t const config = {prefix, nullptr};
}  // namespace

CORVENA_BOX_MUTATOR(config)

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::moof(data, size); }
