// Placeholder definitions so that the library links while the box model
// is being written.
#include "mp4_io.h"

extern "C" {
mp4_context_t* mp4_open(char const*, int64_t, int, int) { return nullptr; }
void mp4_close(mp4_context_t*) {}
}
