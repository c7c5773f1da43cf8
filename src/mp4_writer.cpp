// Placeholder definitions so that the library links while the writers
// are being written.
#include "mp4_writer.h"

extern "C" {
uint64_t moov_write(moov_t const*, unsigned char*, uint64_t) { return 0; }
uint64_t moof_write(moof_t const*, unsigned char*, uint64_t) { return 0; }
uint64_t mfra_write(mfra_t const*, unsigned char*, uint64_t) { return 0; }
}
