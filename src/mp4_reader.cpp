// Placeholder definitions so that the library links while the readers
// are being written.
#include "mp4_reader.h"

extern "C" {
void* moov_read(mp4_context_t const*, void*, unsigned char const*, uint64_t) { return nullptr; }
void* moof_read(mp4_context_t const*, void*, unsigned char const*, uint64_t) { return nullptr; }
void* mfra_read(mp4_context_t const*, void*, unsigned char const*, uint64_t) { return nullptr; }
int moov_build_index(mp4_context_t const*, moov_t*) { return 1; }
}
