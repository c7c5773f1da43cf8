// Key-frame aligned segment boundaries.
#include "segments.h"

#include <algorithm>
#include <cmath>

namespace corvena {

namespace {

// The track whose key frames decide: the first video track with samples,
// else the first track with samples; -1 when no track has any.
int deciding_track(std::vector<media_track_t> const& tracks)
{
  int first = -1;
  for (size_t i = 0; i != tracks.size(); ++i) {
    if (media_track_sample_count(tracks[i]) == 0)
      continue;
    if (tracks[i].kind == media_kind_t::video)
      return static_cast<int>(i);
    if (first < 0)
      first = static_cast<int>(i);
  }
  return first;
}

// The key frames of a track as the search needs them: the sync sample
// table when it describes the sample index (a track read from the movie
// box, the table ascending), so that a boundary costs two binary searches;
// null when the index must be walked.
stss_t const* usable_stss(media_track_t const& track)
{
  stbl_t const* stbl = track.trak->mdia_->minf_->stbl_;
  stss_t const* stss = stbl->stss_;
  if (stss == nullptr || stss->sample_numbers_ == nullptr || stbl->stts_ == nullptr ||
      stts_get_samples(stbl->stts_) != track.trak->samples_size_)
    return nullptr;
  for (uint32_t i = 1; i < stss->entries_; ++i)
    if (stss->sample_numbers_[i] <= stss->sample_numbers_[i - 1])
      return nullptr;
  return stss;
}

// The first key frame at or after sample `from` (zero-based), or `count`.
uint32_t key_frame_from(media_track_t const& track, stss_t const* stss, uint32_t from)
{
  uint32_t const count = track.trak->samples_size_;
  if (stss != nullptr) {
    uint32_t const* first = stss->sample_numbers_;
    uint32_t const* found = std::lower_bound(first, first + stss->entries_, from + 1);
    return found == first + stss->entries_ || *found > count ? count : *found - 1;
  }
  samples_t const* samples = track.trak->samples_;
  while (from < count && !samples[from].is_ss_) ++from;
  return from;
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
  samples_t const* samples = track.trak->samples_;
  uint32_t const count = track.trak->samples_size_;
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
    plan->times.push_back(samples[0].pts_);
    // Decoding times ascend: the first sample at or after the target time
    // is found by halving, then the first key frame from it.
    stss_t const* stss = usable_stss(track);
    uint32_t s = 0;
    for (;;) {
      uint64_t const next = samples[s].pts_ + target;
      samples_t const* at = std::lower_bound(samples + s + 1, samples + count, next,
                                             [](samples_t const& sample, uint64_t t) { return sample.pts_ < t; });
      s = key_frame_from(track, stss, static_cast<uint32_t>(at - samples));
      if (s >= count)
        break;
      plan->boundaries.push_back(s);
      plan->times.push_back(samples[s].pts_);
    }
    plan->boundaries.push_back(count);
    plan->times.push_back(std::max(samples[count].pts_, plan->times.back()));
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
  // The first sample with dts / timescale >= boundary / lead_timescale,
  // compared exactly.
  unsigned __int128 const boundary = static_cast<unsigned __int128>(plan.times[b]) * track.timescale;
  samples_t const* first = track.trak->samples_;
  samples_t const* found = std::lower_bound(first, first + count, boundary, [&](samples_t const& s, unsigned __int128 t) {
    return static_cast<unsigned __int128>(s.pts_) * plan.lead_timescale < t;
  });
  return static_cast<uint32_t>(found - first);
}

}  // namespace corvena
