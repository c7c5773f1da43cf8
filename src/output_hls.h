// HLS playlists of a movie: a media playlist of key-frame aligned
// segments, or, when the movie has several audio tracks, a master playlist
// with the video stream and an audio group. Every URL is a query on the
// movie's own URL.
#ifndef CORVENA_OUTPUT_HLS_H
#define CORVENA_OUTPUT_HLS_H

#include <string>

#include "moov.h"
#include "segments.h"

namespace corvena {

// The playlist for the request: track_id 0 asks for the whole movie (a
// master playlist when it has several audio tracks), a track id for that
// track's media playlist. fmp4 names fragmented MP4 segments.
bool hls_playlist(presentation_t const& movie, uint32_t track_id, bool fmp4, std::string* out, std::string* reason);

}  // namespace corvena

#endif
