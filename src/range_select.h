// The time range selection: the rules that turn a requested start and end
// (seconds) into a half-open sample range per track, aligned to key frames.
// Written once, for any way of searching a track: the movie's sample index
// (moov.cpp) or the sample tables read in place (movie_cut.cpp).
//
// A Track type provides:
//   bool present() const               the track slot holds a track
//   bool has_keyframes() const         aligned in the first pass
//   bool can_align(ctx, i, moov_scale) what aligning needs (logs why not)
//   uint32_t timescale() const         usable media time scale, or 0
//   uint32_t samples() const           the sample count
//   uint32_t sample_at(uint64_t t)     first sample at or after t
//   uint64_t time_of(uint32_t s)       decoding time; samples() gives the end
//   uint32_t keyframe(uint32_t s)      zero-based key frame at or before s
#ifndef CORVENA_RANGE_SELECT_H
#define CORVENA_RANGE_SELECT_H

#include <cinttypes>
#include <cmath>
#include <cstdint>

#include "moov.h"
#include "mp4_io.h"

namespace corvena_select {

// A time scale that fits the signed 32-bit conversions; 0 when unusable.
inline uint32_t usable_timescale(uint32_t timescale)
{
  return timescale > static_cast<uint32_t>(INT32_MAX) ? 0 : timescale;
}

// Seconds to movie time, rounded to the nearest tick. A negative result
// (or not-a-number) is reported as such through *negative; values beyond
// 64 bits saturate.
inline uint64_t seconds_to_moov_time(float seconds, uint32_t timescale, int* negative)
{
  double ticks = static_cast<double>(seconds) * timescale + 0.5;
  *negative = 0;
  if (std::isnan(ticks) || ticks <= -1.0) {
    *negative = 1;
    return 0;
  }
  if (ticks < 1.0)
    return 0;
  if (ticks >= 18446744073709551616.0)
    return UINT64_MAX;
  return static_cast<uint64_t>(ticks);
}

// Rescales t from one time scale to another without wrapping: a product
// beyond 64 bits is formed in 128 bits and the quotient saturates.
inline uint64_t rescale(uint64_t t, uint32_t to_scale, uint32_t from_scale, bool moov_to_trak)
{
  if (to_scale == 0 || t <= UINT64_MAX / to_scale) {
    return moov_to_trak ? moov_time_to_trak_time(t, static_cast<int32_t>(from_scale), static_cast<int32_t>(to_scale))
                        : trak_time_to_moov_time(t, static_cast<int32_t>(to_scale), static_cast<int32_t>(from_scale));
  }
  unsigned __int128 product = static_cast<unsigned __int128>(t) * to_scale;
  unsigned __int128 quotient = product / from_scale;
  return quotient > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(quotient);
}

inline uint64_t to_trak_time(uint64_t moov_time, uint32_t moov_scale, uint32_t trak_scale)
{
  return rescale(moov_time, trak_scale, moov_scale, true);
}

inline uint64_t to_moov_time(uint64_t trak_time, uint32_t moov_scale, uint32_t trak_scale)
{
  return rescale(trak_time, moov_scale, trak_scale, false);
}

enum bound_t
{
  BOUND_START,
  BOUND_END
};

// Aligns one bound of one track: moves *moov_time to the time of the chosen
// sample and returns that sample.
template <class Track>
uint32_t align_bound(mp4_context_t const* ctx, Track const& track, bound_t bound, uint64_t* moov_time,
                     uint32_t moov_scale, uint32_t trak_scale)
{
  char const* name = bound == BOUND_START ? "start" : "end";
  uint32_t samples = track.samples();

  uint32_t found = track.sample_at(to_trak_time(*moov_time, moov_scale, trak_scale));
  MP4_INFO(ctx, "%s=%u (trac time)\n", name, found);
  MP4_INFO(ctx, "%s=%.2f (seconds)\n", name, static_cast<double>(track.time_of(found)) / trak_scale);

  uint32_t sample;
  if (bound == BOUND_END && found >= samples)
    sample = samples;
  else
    sample = track.keyframe(found);
  // The index may hold fewer samples than the time table claims.
  if (sample > samples)
    sample = samples;

  *moov_time = to_moov_time(track.time_of(sample), moov_scale, trak_scale);
  MP4_INFO(ctx, "%s=%u (zero based keyframe)\n", name, sample);
  MP4_INFO(ctx, "%s=%" PRIu64 " (moov time)\n", name, *moov_time);
  MP4_INFO(ctx, "%s=%.2f (seconds)\n", name, static_cast<double>(*moov_time) / moov_scale);
  return sample;
}

// Tracks with key frames are aligned first; the others follow the times
// they decided.
template <class Track>
int get_aligned_start_and_end(mp4_context_t const* ctx, Track const* tracks, unsigned int track_count,
                              uint32_t moov_scale, uint64_t start, uint64_t end, unsigned int* trak_sample_start,
                              unsigned int* trak_sample_end)
{
  for (int pass = 0; pass != 2; ++pass) {
    for (unsigned int i = 0; i != track_count; ++i) {
      Track const& track = tracks[i];
      if (!track.present()) {
        MP4_ERROR(ctx, "track %u is missing\n", i + 1);
        return 0;
      }
      if (track.has_keyframes() != (pass == 0))
        continue;

      if ((start != 0 || end != 0) && !track.can_align(ctx, i, moov_scale))
        return 0;
      uint32_t trak_scale = track.timescale();

      if (start == 0)
        trak_sample_start[i] = 0;
      else
        trak_sample_start[i] = align_bound(ctx, track, BOUND_START, &start, moov_scale, trak_scale);

      if (end == 0)
        trak_sample_end[i] = track.samples();
      else
        trak_sample_end[i] = align_bound(ctx, track, BOUND_END, &end, moov_scale, trak_scale);
    }
  }

  MP4_INFO(ctx, "start=%" PRIu64 "\n", start);
  MP4_INFO(ctx, "end=%" PRIu64 "\n", end);
  return start < end || end == 0;
}

// The per-track sample ranges for the request's time range; 1 when usable.
// moov_scale is the movie's time scale as stored (checked here).
template <class Track>
int select_sample_ranges(mp4_context_t const* ctx, Track const* tracks, unsigned int track_count,
                         uint32_t stored_moov_scale, mp4_split_options_t const* options,
                         unsigned int* trak_sample_start, unsigned int* trak_sample_end)
{
  uint32_t moov_scale = usable_timescale(stored_moov_scale);
  int start_negative = 0;
  int end_negative = 0;
  uint64_t start = seconds_to_moov_time(options->start, moov_scale, &start_negative);
  uint64_t end = seconds_to_moov_time(options->end, moov_scale, &end_negative);
  // A start before the movie plays from its beginning; an end before it
  // leaves nothing to play.
  if (end_negative) {
    MP4_ERROR(ctx, "end=%.2f lies before the movie\n", static_cast<double>(options->end));
    return 0;
  }
  // Refused before the alignment: two bounds past the last key frame would
  // otherwise align to the last group of pictures.
  if (end != 0 && end <= start) {
    MP4_ERROR(ctx, "end=%.2f is not after start=%.2f\n", static_cast<double>(options->end),
              static_cast<double>(options->start));
    return 0;
  }
  if (moov_scale == 0 && (options->start != 0.0f || options->end != 0.0f)) {
    MP4_ERROR(ctx, "the movie has no usable time scale\n");
    return 0;
  }
  return get_aligned_start_and_end(ctx, tracks, track_count, moov_scale, start, end, trak_sample_start,
                                   trak_sample_end);
}

}  // namespace corvena_select

#endif
