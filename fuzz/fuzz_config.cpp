// The configuration parser of the host, with the corvena plug-in loaded.
#include "host_harness.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return corvena_fuzz::config(data, size); }
