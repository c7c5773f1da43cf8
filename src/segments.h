// Key-frame aligned segments of a movie: the one plan that HLS playlists,
// DASH manifests and the segments they name share. Boundaries are sample
// numbers of the track that decides them (the first video track with key
// frames, else the first track) and the decoding times of those samples;
// every other track starts a segment at its first sample whose decoding
// time is at or after the boundary's. So adjacent segments hold disjoint
// sample sets that together cover every track.
#ifndef CORVENA_SEGMENTS_H
#define CORVENA_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media_track.h"

namespace corvena {

struct segment_plan_t
{
  unsigned int lead = 0;  // the deciding track's position in the movie
  uint32_t lead_timescale = 0;
  // Sample numbers of the deciding track: 0 first, its sample count last.
  std::vector<uint32_t> boundaries;
  // Decoding time of each boundary in the deciding track's time scale; the
  // last one is the track's end.
  std::vector<uint64_t> times;

  size_t count() const { return boundaries.empty() ? 0 : boundaries.size() - 1; }
  double seconds(size_t b) const { return static_cast<double>(times[b]) / lead_timescale; }
  double duration(size_t segment) const { return seconds(segment + 1) - seconds(segment); }
};

// A movie as the playlists see it: its tracks in movie order and the plan.
struct presentation_t
{
  moov_t const* moov = nullptr;
  // The movie's name as the last segment of a relative URL (escaped), to
  // which the playlists add their queries.
  std::string url_name;
  std::vector<media_track_t> tracks;
  segment_plan_t plan;

  // The audio and video tracks, in movie order.
  std::vector<media_track_t const*> media() const
  {
    std::vector<media_track_t const*> found;
    for (media_track_t const& track : tracks)
      if (track.kind != media_kind_t::other)
        found.push_back(&track);
    return found;
  }
};

// Plans segments of about segment_seconds (at least one per key frame
// interval) for the tracks; false with the reason when there is nothing
// to segment.
bool segment_plan_make(std::vector<media_track_t> const& tracks, double segment_seconds, segment_plan_t* plan,
                       std::string* reason);

// The first sample of the track in segment `b` (b == count(): the track's
// sample count).
uint32_t segment_track_sample(segment_plan_t const& plan, media_track_t const& track, size_t b);

}  // namespace corvena

#endif
