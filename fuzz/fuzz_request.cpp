// The server's request path, from request bytes to the queued answer.
#include "host_harness.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::request(data, size); }
