// The time range selection searches a kept movie by halving (the index
// times, the sync sample table, the index's sync samples). These tests
// hold its choices against a plain walk of the same tables, on tracks with
// irregular time tables and sync sample tables in and out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "moov.h"
#include "mp4_io.h"
#include "mp4_reader.h"

namespace {

// Builds small movies in memory from track plans and holds the range selection of
// mp4_split_timeline against a slow walk over the same tables. make_trak turns a plan into a
// track, movie_t gathers the tracks under one moov, and reference_t works out the expected first
// and end samples. expect_same_choices runs both over a grid of ranges and compares results and
// sample numbers. The tests feed it hand-made tables first, then tables drawn from a seeded
// generator.
struct track_plan_t
{
  uint32_t timescale;
  std::vector<stts_table_t> stts;
  bool has_stss;
  std::vector<uint32_t> stss;  // one-based, as in the file
  bool fragmented;             // samples in the index only
};

// The block comes from calloc and belongs to the caller. The extra zeroed element keeps the
// request above zero bytes for an empty vector, so an empty sync table still gets a block of its
// own.
template <class T>
T* rows(std::vector<T> const& v)
{
  T* p = static_cast<T*>(calloc(v.size() + 1, sizeof(T)));
  std::copy(v.begin(), v.end(), p);
  return p;
}

uint32_t sample_count(track_plan_t const& plan)
{
  uint32_t n = 0;
  for (stts_table_t const& row : plan.stts)
    n += row.sample_count_;
  return n;
}

// A track with its sample index as the reader builds it: decoding times
// from the time table, sync flags from the sync sample table (every sample
// when there is none).
trak_t* make_trak(track_plan_t const& plan)
{
  trak_t* trak = trak_init();
  trak->mdia_ = mdia_init();
  trak->mdia_->mdhd_ = mdhd_init();
  trak->mdia_->mdhd_->timescale_ = plan.timescale;
  trak->mdia_->minf_ = minf_init();
  stbl_t* stbl = stbl_init();
  trak->mdia_->minf_->stbl_ = stbl;
  stbl->stts_ = stts_init();
  // A fragmented plan puts no rows in the time table, so its sample count disagrees with
  // samples_size_; that mismatch is what sends reference_t::use_index to the index.
  if (!plan.fragmented) {
    stbl->stts_->entries_ = static_cast<uint32_t>(plan.stts.size());
    stbl->stts_->table_ = rows(plan.stts);
  }
  if (plan.has_stss && !plan.fragmented) {
    stbl->stss_ = stss_init();
    stbl->stss_->entries_ = static_cast<uint32_t>(plan.stss.size());
    stbl->stss_->sample_numbers_ = rows(plan.stss);
  }
  uint32_t const n = sample_count(plan);
  trak->samples_size_ = n;
  // One entry more than there are samples: the last one carries the end time of the track, which
  // time_of reads when a range runs to the end.
  trak->samples_ = static_cast<samples_t*>(calloc(n + 1, sizeof(samples_t)));
  uint64_t t = 0;
  uint32_t s = 0;
  for (stts_table_t const& row : plan.stts) {
    // Samples of zero duration share a time: rows {3, 24}, {2, 0} give 0, 24, 48, 72, 72, and the
    // next row starts at 72 again.
    for (uint32_t k = 0; k != row.sample_count_; ++k, ++s, t += row.sample_duration_)
      trak->samples_[s].pts_ = t;
  }
  trak->samples_[n].pts_ = t;
  // With a sync table only the end entry starts out flagged and the table adds the rest; without
  // one every sample is a sync sample.
  for (uint32_t i = 0; i <= n; ++i)
    trak->samples_[i].is_ss_ = plan.has_stss ? (i == n) : 1;
  if (plan.has_stss) {
    for (uint32_t number : plan.stss) {
      // Numbers are one-based, so 0 and numbers past the end must be skipped to stay inside the
      // index. Of {0, 0, 30, 60, 500} over 100 samples, only entries 29 and 59 get flagged.
      if (number >= 1 && number <= n)
        trak->samples_[number - 1].is_ss_ = 1;
    }
  }
  return trak;
}

// The selection as a walk over the tables: the first sample at or after a
// time by stts_get_sample (or a walk of the index for a fragmented track),
// the key frame by stbl_get_nearest_keyframe (or by walking back over the
// index's sync flags).
struct reference_t
{
  moov_t const* moov;

  bool use_index(trak_t const* trak) const
  {
    stts_t const* stts = trak->mdia_->minf_->stbl_->stts_;
    return stts_get_samples(stts) != trak->samples_size_;
  }
  // Gives samples_size_ when the index holds no sample at or after the time; of several samples
  // with the same time, the first is taken.
  uint32_t sample_at(trak_t const* trak, uint64_t time) const
  {
    if (!use_index(trak))
      return stts_get_sample(trak->mdia_->minf_->stbl_->stts_, time);
    uint32_t s = 0;
    while (s != trak->samples_size_ && trak->samples_[s].pts_ < time)
      ++s;
    return s;
  }
  uint64_t time_of(trak_t const* trak, uint32_t sample) const
  {
    if (!use_index(trak))
      return stts_get_time(trak->mdia_->minf_->stbl_->stts_, sample);
    return trak->samples_[std::min(sample, trak->samples_size_)].pts_;
  }
  // Takes and returns zero-based samples, while the sync table counts from one: hence n + 1 going
  // in and k - 1 coming out, with 0 kept as 0.
  uint32_t keyframe(trak_t const* trak, uint32_t n) const
  {
    if (!use_index(trak)) {
      uint32_t k = stbl_get_nearest_keyframe(trak->mdia_->minf_->stbl_, n + 1);
      return k == 0 ? 0 : k - 1;
    }
    if (trak->samples_size_ == 0)
      return 0;
    // A found sample past the end is first brought back to the last one. The walk stops at sample
    // 0 even if that is no key frame, before the unsigned k could wrap.
    for (uint32_t k = std::min(n, trak->samples_size_ - 1);; --k) {
      if (trak->samples_[k].is_ss_ || k == 0)
        return k;
    }
  }
  // Asks whether key frames restrict where a track can be cut. A sync table counts even when
  // empty; an index counts only if some sample is not a sync sample.
  bool has_keyframes(trak_t const* trak) const
  {
    if (trak->mdia_->minf_->stbl_->stss_ != nullptr)
      return true;
    if (!use_index(trak))
      return false;
    for (uint32_t k = 0; k != trak->samples_size_; ++k) {
      if (!trak->samples_[k].is_ss_)
        return true;
    }
    return false;
  }
  // Moves *moov_time to the time of the sample chosen, so tracks handled later follow it. On the
  // fragmented 25 per second track with key frames 1, 26, 51, 76, a start of 1500 becomes 37 (37.5
  // cut down), goes back to sample 25, and leaves 1000.
  uint32_t align(trak_t const* trak, bool is_end, uint64_t* moov_time) const
  {
    uint32_t const moov_scale = moov->mvhd_->timescale_;
    uint32_t const scale = trak->mdia_->mdhd_->timescale_;
    uint32_t found = sample_at(trak, *moov_time * scale / moov_scale);
    // An end at or beyond the last sample keeps the whole tail; going back to a key frame would
    // drop the last group of samples.
    uint32_t sample = is_end && found >= trak->samples_size_ ? trak->samples_size_ : keyframe(trak, found);
    sample = std::min(sample, trak->samples_size_);
    *moov_time = time_of(trak, sample) * moov_scale / scale;
    return sample;
  }
  // Times are in the movie's timescale; 0 as start means the beginning and 0 as end means no
  // limit. A range refused at the top leaves both arrays untouched.
  int split(uint64_t start, uint64_t end, unsigned* starts, unsigned* ends) const
  {
    if (end != 0 && end <= start)
      return 0;
    // Tracks restricted by key frames go first, because their alignment changes start and end; the
    // others then cut at the moved times. In the opposite order audio would be cut at the
    // requested time, not at the key frame.
    for (int pass = 0; pass != 2; ++pass) {
      for (uint32_t i = 0; i != moov->tracks_; ++i) {
        trak_t const* trak = moov->traks_[i];
        if (has_keyframes(trak) != (pass == 0))
          continue;
        starts[i] = start == 0 ? 0 : align(trak, false, &start);
        ends[i] = end == 0 ? trak->samples_size_ : align(trak, true, &end);
      }
    }
    // Alignment can empty a range: on that same track alone, 1100 to 1500 moves both ends to 1000,
    // and the answer is 0 although the arrays are filled.
    return start < end || end == 0;
  }
};

// Owns the moov and its tracks through the context. Copying is deleted because two destructors
// would release the same moov.
struct movie_t
{
  mp4_context_t context{};
  explicit movie_t(std::vector<track_plan_t> const& specs)
  {
    moov_t* moov = moov_init();
    moov->mvhd_ = mvhd_init();
    // A timescale of 1000 makes movie times milliseconds, which the reference's conversion of
    // start and end relies on.
    moov->mvhd_->timescale_ = 1000;
    for (track_plan_t const& plan : specs)
      moov->traks_[moov->tracks_++] = make_trak(plan);
    moov->is_indexed_ = 1;
    context.moov = moov;
  }
  ~movie_t() { moov_exit(context.moov); }
  movie_t(movie_t const&) = delete;
  movie_t& operator=(movie_t const&) = delete;
};

// One timeline serves all ranges of a movie, so a choice that depended on an earlier search would
// show up too. The specs must fit in MAX_TRACKS, the size of the result arrays.
void expect_same_choices(std::vector<track_plan_t> const& specs, std::vector<std::pair<float, float>> const& ranges)
{
  movie_t movie(specs);
  mp4_timeline_t* timeline = mp4_timeline_init(&movie.context);
  ASSERT_NE(timeline, nullptr);
  reference_t const reference{movie.context.moov};
  mp4_split_options_t* options = mp4_split_options_init();
  for (auto const& [start, end] : ranges) {
    SCOPED_TRACE(::testing::Message() << "start=" << start << " end=" << end);
    options->start = start;
    options->end = end;
    unsigned got_start[MAX_TRACKS] = {}, got_end[MAX_TRACKS] = {};
    unsigned want_start[MAX_TRACKS] = {}, want_end[MAX_TRACKS] = {};
    int const got = mp4_split_timeline(&movie.context, timeline, got_start, got_end, options);
    // Seconds are rounded to the nearest millisecond, so 0.37 becomes 370 whichever side of it the
    // float falls.
    int const want = reference.split(static_cast<uint64_t>(start * 1000.0 + 0.5),
                                     static_cast<uint64_t>(end * 1000.0 + 0.5), want_start, want_end);
    EXPECT_EQ(got, want);
    // The samples are compared after a refusal as well, so both sides must leave the same values
    // behind, not just return the same result.
    for (uint32_t i = 0; i != specs.size(); ++i) {
      EXPECT_EQ(got_start[i], want_start[i]) << "track " << i;
      EXPECT_EQ(got_end[i], want_end[i]) << "track " << i;
    }
  }
  mp4_split_options_exit(options);
  mp4_timeline_exit(timeline);
}

// Each start comes with an open end and with ends that lie after it; both run up to a second past
// the duration, to reach beyond the tables.
std::vector<std::pair<float, float>> range_grid(float duration)
{
  std::vector<std::pair<float, float>> ranges;
  for (float start = 0; start <= duration + 1; start += 0.37f) {
    ranges.push_back({start, 0});
    for (float end = start + 0.21f; end <= duration + 1; end += 0.53f)
      ranges.push_back({start, end});
  }
  return ranges;
}

TEST(TimelineSearch, HandMadeTables)
{
  struct Case
  {
    char const* name;
    std::vector<track_plan_t> tracks;
  };
  // 200 samples of 1024 at 44100 last about 4.64 seconds, longer than the 4 seconds of the 25 per
  // second video tracks, so some ranges lie past the video but inside the audio.
  track_plan_t const audio = {44100, {{200, 1024}}, false, {}, false};
  std::vector<Case> const cases = {
      {"regular video and audio", {{25, {{100, 1}}, true, {1, 26, 51, 76}, false}, audio}},
      {"runs of zero duration",
       {{600, {{3, 24}, {2, 0}, {10, 24}, {1, 0}, {30, 24}}, true, {1, 4, 20, 40}, false}, audio}},
      {"sync table out of order", {{25, {{100, 1}}, true, {51, 1, 76, 26}, false}, audio}},
      {"sync table with 0 and numbers past the end", {{25, {{100, 1}}, true, {0, 0, 30, 60, 500}, false}, audio}},
      {"sync table with repeats", {{25, {{100, 1}}, true, {1, 1, 26, 26, 26, 90}, false}, audio}},
      {"empty sync table", {{25, {{100, 1}}, true, {}, false}, audio}},
      {"first key frame late", {{25, {{100, 1}}, true, {40, 80}, false}, audio}},
      {"two audio tracks", {audio, {48000, {{10, 960}, {1, 480}, {200, 960}}, false, {}, false}}},
      {"fragmented video and audio", {{25, {{100, 1}}, true, {1, 26, 51, 76}, true}, {44100, {{200, 1024}}, false, {}, true}}},
      {"fragmented, one key frame", {{25, {{100, 1}}, true, {1}, true}}},
      {"fragmented, first sample not a key frame", {{25, {{100, 1}}, true, {30, 60}, true}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_choices(c.tracks, range_grid(5));
  }
}

// Irregular tables of many kinds, drawn from a fixed seed.
TEST(TimelineSearch, DrawnTables)
{
  std::mt19937 random(20261222);
  // All draws share one generator, so adding, removing or reordering a draw changes every table
  // after it.
  auto draw = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
  for (int round = 0; round != 60; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<track_plan_t> tracks;
    uint32_t const count = draw(1, 3);
    for (uint32_t t = 0; t != count; ++t) {
      track_plan_t plan;
      plan.timescale = draw(0, 1) ? 1000 : draw(1, 90000);
      uint32_t const rows_count = draw(1, 8);
      uint32_t samples = 0;
      for (uint32_t r = 0; r != rows_count; ++r) {
        uint32_t const n = draw(0, 40);
        // About one row in six has zero duration. The + 1 keeps the upper bound at least 1 when
        // the timescale is below 5.
        uint32_t const duration = draw(0, 5) == 0 ? 0 : draw(1, plan.timescale / 5 + 1);
        plan.stts.push_back({n, duration});
        samples += n;
      }
      plan.has_stss = draw(0, 2) != 0;
      if (plan.has_stss) {
        uint32_t const keys = draw(0, 10);
        // The bounds let in 0 and two numbers past the last sample, and repeats can occur.
        for (uint32_t k = 0; k != keys; ++k)
          plan.stss.push_back(draw(0, samples + 2));
        // About a third of the sync tables stay in the order drawn, so unsorted tables are covered
        // as well.
        if (draw(0, 2) != 0)
          std::sort(plan.stss.begin(), plan.stss.end());
      }
      plan.fragmented = draw(0, 4) == 0;
      tracks.push_back(plan);
    }
    expect_same_choices(tracks, range_grid(6));
  }
}

}  // namespace
