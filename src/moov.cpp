// Placeholder definitions so that the library links while the query
// parser and the time range selection are being written.
#include "moov.h"

#include <cstdlib>

extern "C" {
mp4_split_options_t* mp4_split_options_init(void)
{
  return static_cast<mp4_split_options_t*>(calloc(1, sizeof(mp4_split_options_t)));
}
void mp4_split_options_exit(mp4_split_options_t* options) { free(options); }
int mp4_split_options_set(mp4_split_options_t*, char const*, size_t) { return 1; }
int starts_with(char const*, char const*) { return 0; }
int ends_with(char const*, char const*) { return 0; }
uint64_t atoi64(char const*) { return 0; }
int mp4_split(struct mp4_context_t*, unsigned int*, unsigned int*, mp4_split_options_t const*) { return 0; }
uint64_t get_filesize(char const*) { return 0; }
}
