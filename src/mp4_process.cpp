// Placeholder definition so that the library links while the request
// entry is being written.
#include "mp4_process.h"

extern "C" int mp4_process(char const*, uint64_t, int, bucket_t**, mp4_split_options_t*) { return 415; }
