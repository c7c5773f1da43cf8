// The DASH manifest of a movie: a static MPD with one adaptation set per
// track type, each track a representation whose segments follow a
// SegmentTimeline and are named by $Number$ on the movie's own URL.
#ifndef CORVENA_OUTPUT_DASH_H
#define CORVENA_OUTPUT_DASH_H

#include <string>

#include "segments.h"

namespace corvena {

bool dash_manifest(presentation_t const& movie, std::string* out, std::string* reason);

}  // namespace corvena

#endif
