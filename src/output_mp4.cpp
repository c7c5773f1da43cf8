// Placeholder definition so that the library links while the output is
// being written.
#include "output_mp4.h"

extern "C" int output_mp4(mp4_context_t*, unsigned int const*, unsigned int const*, bucket_t**, mp4_split_options_t*)
{
  return 0;
}
