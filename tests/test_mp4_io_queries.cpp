// Sample table queries, time scale conversions, track lookup and bit rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4_io.h"

namespace {

// Owns the rows and a record that borrows them, so the stts queries run on a table built in
// memory, with no box to parse. The record points into the vector's storage, so a copy of this
// object would keep a record pointing into the source's rows; the tests build each one in place.
struct Stts
{
  std::vector<stts_table_t> rows;
  stts_t record;
  explicit Stts(std::vector<stts_table_t> r) : rows(std::move(r))
  {
    memset(&record, 0, sizeof record);
    record.entries_ = (uint32_t)rows.size();
    // An empty table is passed as a null pointer with a count of 0, so a query has to look at the
    // count before it touches a row.
    record.table_ = rows.empty() ? nullptr : rows.data();
  }
};

// Works like Stts, but for sync sample tables: the numbers count from 1, as in the file format,
// and the query takes and returns such numbers.
struct Stss
{
  std::vector<uint32_t> numbers;
  stss_t record;
  explicit Stss(std::vector<uint32_t> n) : numbers(std::move(n))
  {
    memset(&record, 0, sizeof record);
    record.entries_ = (uint32_t)numbers.size();
    record.sample_numbers_ = numbers.empty() ? nullptr : numbers.data();
  }
};

TEST(Stts, TimeToSampleRoundsUp)
{
  Stts one({{10, 1000}});
  struct Case
  {
    uint64_t time;
    uint32_t sample;
  };
  // Ten samples of 1000 ticks. Time 1000 is exactly the start of sample 1, while 1001 lies inside
  // it and rounds up to 2. Times past the end, such as 50000, stay at the total of 10.
  Case const cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {9000, 9}, {9999, 10}, {10000, 10}, {50000, 10}};
  for (Case const& k : cases)
    EXPECT_EQ(stts_get_sample(&one.record, k.time), k.sample) << k.time;

  Stts two({{2, 100}, {3, 50}});
  // The first row ends at 200 ticks with 2 samples, the second adds 50 ticks per sample: 225 is 25
  // ticks into it and rounds up to 2 + 1 = 3.
  Case const cases2[] = {{0, 0}, {100, 1}, {200, 2}, {201, 3}, {225, 3}, {250, 3}, {300, 4}, {350, 5}, {351, 5}};
  for (Case const& k : cases2)
    EXPECT_EQ(stts_get_sample(&two.record, k.time), k.sample) << k.time;
}

TEST(Stts, SampleToTime)
{
  Stts two({{2, 100}, {3, 50}});
  struct Case
  {
    uint32_t sample;
    uint64_t time;
  };
  // Past the total the answer stays at the end of the last sample.
  Case const cases[] = {{0, 0}, {1, 100}, {2, 200}, {3, 250}, {4, 300}, {5, 350}, {6, 350}, {0xffffffffu, 350}};
  for (Case const& k : cases)
    EXPECT_EQ(stts_get_time(&two.record, k.sample), k.time) << k.sample;
  EXPECT_EQ(stts_get_duration(&two.record), 350u);
  EXPECT_EQ(stts_get_samples(&two.record), 5u);

  // Entries without samples contribute nothing.
  Stts gaps({{0, 7}, {2, 10}, {0, 99}, {1, 5}});
  EXPECT_EQ(stts_get_time(&gaps.record, 1), 10u);
  EXPECT_EQ(stts_get_time(&gaps.record, 2), 20u);
  // Two samples of 10 and one of 5 give 25; the 7 and the 99 of the rows with count 0 must not be
  // added.
  EXPECT_EQ(stts_get_time(&gaps.record, 3), 25u);
  EXPECT_EQ(stts_get_sample(&gaps.record, 20), 2u);
  EXPECT_EQ(stts_get_sample(&gaps.record, 21), 3u);
}

TEST(Stts, EmptyTableAndZeroDurations)
{
  Stts empty({});
  EXPECT_EQ(stts_get_sample(&empty.record, 0), 0u);
  EXPECT_EQ(stts_get_sample(&empty.record, 123456), 0u);
  EXPECT_EQ(stts_get_duration(&empty.record), 0u);
  EXPECT_EQ(stts_get_samples(&empty.record), 0u);
  EXPECT_EQ(stts_get_time(&empty.record, 0), 0u);
  EXPECT_EQ(stts_get_time(&empty.record, 9), 0u);

  // An entry of zero duration answers with its first sample.
  Stts zero({{5, 0}, {2, 10}});
  EXPECT_EQ(stts_get_sample(&zero.record, 0), 0u);
  // The five samples of duration 0 take no time, so tick 1 falls in sample 5, the first one of 10
  // ticks, and rounds up to 6. The row of duration 0 must be passed without dividing by it.
  EXPECT_EQ(stts_get_sample(&zero.record, 1), 6u);
  EXPECT_EQ(stts_get_time(&zero.record, 4), 0u);
  EXPECT_EQ(stts_get_time(&zero.record, 6), 10u);
  Stts zero_count({{0, 0}});
  EXPECT_EQ(stts_get_sample(&zero_count.record, 0), 0u);
}

TEST(Stts, SixtyFourBitProducts)
{
  // 3,000,000 samples of 3,000,000 units: 9e12, far beyond 32 bits.
  Stts big({{3000000, 3000000}, {1, 7}});
  EXPECT_EQ(stts_get_duration(&big.record), 9000000000007ull);
  EXPECT_EQ(stts_get_time(&big.record, 2999999), 8999997000000ull);
  EXPECT_EQ(stts_get_time(&big.record, 3000000), 9000000000000ull);
  EXPECT_EQ(stts_get_sample(&big.record, 9000000000000ull), 3000000u);
  EXPECT_EQ(stts_get_sample(&big.record, 8999997000001ull), 3000000u);

  // The sample totals are 32-bit sums.
  Stts wrap({{0xffffffffu, 1}, {2, 1}});
  // 0xffffffff + 2 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(stts_get_samples(&wrap.record), 1u);
  std::vector<ctts_table_t> rows = {{3, 0}, {4, 512}};
  ctts_t ctts{};
  ctts.entries_ = 2;
  ctts.table_ = rows.data();
  EXPECT_EQ(ctts_get_samples(&ctts), 7u);
  ctts.entries_ = 0;
  EXPECT_EQ(ctts_get_samples(&ctts), 0u);
}

TEST(Stss, NearestKeyframeAtOrBefore)
{
  Stss stss({1, 31, 61});
  struct Case
  {
    uint32_t sample;
    uint32_t keyframe;
  };
  Case const cases[] = {{1, 1}, {2, 1}, {30, 1}, {31, 31}, {45, 31}, {60, 31}, {61, 61}, {100, 61}};
  for (Case const& k : cases)
    EXPECT_EQ(stss_get_nearest_keyframe(&stss.record, k.sample), k.keyframe) << k.sample;

  // Without a sync sample at or before the sample, the first sample.
  Stss late({10, 20});
  EXPECT_EQ(stss_get_nearest_keyframe(&late.record, 1), 1u);
  EXPECT_EQ(stss_get_nearest_keyframe(&late.record, 9), 1u);
  EXPECT_EQ(stss_get_nearest_keyframe(&late.record, 10), 10u);
  Stss none({});
  EXPECT_EQ(stss_get_nearest_keyframe(&none.record, 5), 1u);
  Stss zero({0});
  EXPECT_EQ(stss_get_nearest_keyframe(&zero.record, 5), 1u) << "never 0, which the caller cannot use";
}

TEST(Stss, SampleTableWithoutSyncTable)
{
  stbl_t stbl{};
  for (uint32_t s : {0u, 1u, 17u, 0xffffffffu})
    EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, s), s);
  Stss stss({1, 26, 51, 76});
  stbl.stss_ = &stss.record;
  EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, 50), 26u);
  EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, 51), 51u);
}

TEST(TimeScales, Conversions)
{
  // 42500 * 44100 / 1000 = 1874250. The multiplication comes first, which keeps the half second
  // that 42500 / 1000 would lose.
  EXPECT_EQ(moov_time_to_trak_time(42500, 1000, 44100), 1874250u);
  EXPECT_EQ(trak_time_to_moov_time(1874250, 1000, 44100), 42500u);
  EXPECT_EQ(trak_time_to_moov_time(1, 1000, 44100), 0u);
  EXPECT_EQ(moov_time_to_trak_time(1, 3, 2), 0u) << "truncates, no rounding";
  EXPECT_EQ(trak_time_to_moov_time(44099, 1000, 44100), 999u);

  // The product wraps modulo 2^64 before the unsigned division.
  uint64_t const t = 1ull << 62;
  EXPECT_EQ(moov_time_to_trak_time(t, 1, 8), 0u);
  EXPECT_EQ(moov_time_to_trak_time(t, 2, 6), (uint64_t)(t * 6) / 2);

  // Negative time scales are sign-extended.
  EXPECT_EQ(moov_time_to_trak_time(2, 1, -1), 0xfffffffffffffffeull);
  EXPECT_EQ(trak_time_to_moov_time(10, 1000, -1), 0u);

  // A zero divisor gives 0 instead of a division fault.
  EXPECT_EQ(moov_time_to_trak_time(42500, 0, 44100), 0u);
  EXPECT_EQ(trak_time_to_moov_time(42500, 1000, 0), 0u);
}

TEST(Tracks, LookupById)
{
  moov_t* moov = moov_init();
  EXPECT_EQ(moov_get_track(moov, 1), nullptr);
  uint32_t const ids[] = {2, 5, 5};
  for (uint32_t id : ids) {
    trak_t* trak = trak_init();
    trak->tkhd_ = tkhd_init();
    trak->tkhd_->track_id_ = id;
    // The movie takes over the track and its header here, so the single moov_exit at the end
    // releases them.
    moov->traks_[moov->tracks_++] = trak;
  }
  EXPECT_EQ(moov_get_track(moov, 2), moov->traks_[0]);
  EXPECT_EQ(moov_get_track(moov, 5), moov->traks_[1]) << "lower slot first";
  EXPECT_EQ(moov_get_track(moov, 3), nullptr);
  moov_exit(moov);
}

TEST(Tracks, Bitrate)
{
  trak_t* trak = trak_init();
  trak->mdia_ = mdia_init();
  trak->mdia_->mdhd_ = mdhd_init();
  trak->mdia_->mdhd_->timescale_ = 1000;
  EXPECT_EQ(trak_bitrate(trak), 0u) << "no index";

  trak->samples_size_ = 2;
  // One entry more than samples_size_: the last is the end marker, whose pts_ is the end time of
  // the track. It comes from calloc because trak_exit releases it.
  trak->samples_ = (samples_t*)calloc(3, sizeof(samples_t));
  trak->samples_[0].size_ = 1000;
  trak->samples_[1].size_ = 3000;
  trak->samples_[1].pts_ = 1000;
  trak->samples_[2].pts_ = 2000;
  trak->samples_[2].size_ = 99999;  // the end marker's size does not count
  // 4000 bytes over 2000 ticks at 1000 ticks a second are 2000 bytes a second, or 16000 bits.
  EXPECT_EQ(trak_bitrate(trak), 16000u);

  trak->samples_[2].pts_ = 0;
  EXPECT_EQ(trak_bitrate(trak), 0u) << "end time 0";

  // The quotient's low 32 bits times 8, modulo 2^32.
  trak->samples_[0].size_ = 0xffffffffu;
  trak->samples_[1].size_ = 0xffffffffu;
  trak->samples_[2].pts_ = 1;
  trak->mdia_->mdhd_->timescale_ = 1;
  // The sizes add up to 0x1fffffffe, whose low half 0xfffffffe times 8 leaves 0xfffffff0 in 32
  // bits.
  EXPECT_EQ(trak_bitrate(trak), (uint32_t)(0x1fffffffeull) * 8u);
  trak_exit(trak);
}

}  // namespace
