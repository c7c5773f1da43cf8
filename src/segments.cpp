// Key-frame aligned segment boundaries.
#include "segments.h"

#include <cmath>

namespace corvena {

namespace {

// The track whose key frames decide: the first video track with samples,
// else the first track with samples; -1 when no track has any.
int deciding_track(std::vector<media_track_t> const& tracks)
{
  int first = -1;
  for (size_t i = 0; i != tracks.size(); ++i) {
    if (tracks[i].kind == media_kind_t::other || media_track_sample_count(tracks[i]) == 0)
      continue;
    if (tracks[i].kind == media_kind_t::video)
      return static_cast<int>(i);
    if (first < 0)
      first = static_cast<int>(i);
  }
  return first;
}

}  // namespace

bool segment_plan_make(std::vector<media_track_t> const& tracks, double segment_seconds, segment_plan_t* plan,
                       std::string* reason)
{
  int const lead = deciding_track(tracks);
  if (lead < 0) {
    *reason = "the movie has no samples to segment";
    return false;
  }
  media_track_t const& track = tracks[static_cast<size_t>(lead)];
  uint32_t const count = media_track_sample_count(track);
  if (!(segment_seconds > 0.0) || std::isinf(segment_seconds))
    segment_seconds = 6.0;
  double const target_ticks = segment_seconds * track.timescale;
  uint64_t const target = target_ticks >= 1.0 ? static_cast<uint64_t>(target_ticks) : 1;

  plan->lead = track.index;
  plan->lead_timescale = track.timescale;
  plan->boundaries.clear();
  plan->times.clear();
  try {
    plan->boundaries.push_back(0);
    plan->times.push_back(media_track_time(track, 0));
    // Decoding times ascend: the first sample at or after the target time
    // is found by halving, then the first key frame from it.
    uint32_t s = 0;
    uint64_t t = plan->times.back();
    for (;;) {
      uint32_t const at = media_track_sample_at(track, t + target);
      s = media_track_key_at_or_after(track, at > s ? at : s + 1);
      if (s >= count)
        break;
      t = media_track_time(track, s);
      plan->boundaries.push_back(s);
      plan->times.push_back(t);
    }
    plan->boundaries.push_back(count);
    uint64_t const end = media_track_time(track, count);
    plan->times.push_back(end > plan->times.back() ? end : plan->times.back());
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

uint32_t segment_track_sample(segment_plan_t const& plan, media_track_t const& track, size_t b)
{
  uint32_t const count = media_track_sample_count(track);
  if (b == 0)
    return 0;
  if (b >= plan.count())
    return count;
  if (track.index == plan.lead)
    return plan.boundaries[b];
  // The first sample with dts / timescale >= boundary / lead_timescale:
  // the boundary in this track's ticks, rounded up.
  unsigned __int128 const scaled = static_cast<unsigned __int128>(plan.times[b]) * track.timescale;
  unsigned __int128 const ticks = (scaled + plan.lead_timescale - 1) / plan.lead_timescale;
  return media_track_sample_at(track, ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks));
}

}  // namespace corvena
