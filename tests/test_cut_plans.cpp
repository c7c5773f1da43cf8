// The planners every cutting road shares: the edit lists of a cut and the
// layout of its media data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "edit_list_plan.h"
#include "media_layout.h"

namespace {

struct Edits
{
  elst_t elst = {};
  std::vector<elst_table_t> rows;
  explicit Edits(std::vector<std::pair<uint64_t, int64_t>> const& entries)
  {
    for (auto const& [duration, media_time] : entries)
      rows.push_back(elst_table_t{duration, media_time, 1, 0});
    elst.entry_count_ = static_cast<uint32_t>(rows.size());
    elst.table_ = rows.data();
  }
};

edit_track_t track(elst_t const* source, uint32_t timescale, uint64_t first, int64_t cto, uint64_t sample,
                   uint64_t duration, uint64_t end = 0)
{
  edit_track_t t = {};
  t.source = source;
  t.timescale = timescale;
  t.first_decode_time = first;
  t.first_composition_offset = cto;
  t.first_sample_duration = sample;
  t.media_duration = duration;
  t.presentation_end = end;
  t.starts_at_first = first == 0;
  return t;
}

using Rows = std::vector<std::pair<uint64_t, int64_t>>;

Rows rows_of(edit_plan_t const& plan)
{
  Rows rows;
  for (uint32_t i = 0; i != plan.entry_count; ++i)
    rows.emplace_back(plan.entries[i].segment_duration_, plan.entries[i].media_time_);
  return rows;
}

struct Planned
{
  std::vector<edit_plan_t> plans;
  Planned(std::vector<edit_track_t> const& tracks, uint32_t reference = 0, int64_t exact = -1)
  {
    edit_cut_t cut = {};
    cut.movie_timescale = 1000;
    cut.reference = reference;
    if (exact >= 0) {
      cut.exact_start = 1;
      cut.exact_composition = exact;
    }
    plans.resize(tracks.size());
    edit_lists_plan(&cut, tracks.data(), static_cast<uint32_t>(tracks.size()), plans.data());
  }
};

// Video at 12800 with a one-frame B-frame delay (media time 512), audio at
// 44100 with 1024 samples of priming, as the encoder writes them.
TEST(EditListPlan, CutAtAKeyFrameKeepsTheSourcesSync)
{
  Edits video_edit({{4000, 512}});
  Edits audio_edit({{4000, 1024}});
  // The key frame at 1 s (decode 12800, composition offset 512); audio from
  // its first sample at or after 1 s: 45056.
  Planned p({track(&video_edit.elst, 12800, 12800, 512, 512, 25600, 26112),
             track(&audio_edit.elst, 44100, 45056, 0, 1024, 88064)});
  // Video from its key frame; audio from the sample the source presents
  // at 1 s: 1024 + 44100 - 45056 = 68.
  EXPECT_EQ(rows_of(p.plans[0]), (Rows{{2000, 512}}));
  EXPECT_EQ(rows_of(p.plans[1]), (Rows{{1995, 68}}));
  EXPECT_EQ(p.plans[0].track_duration, 2000u);
  EXPECT_EQ(p.plans[1].track_duration, 1995u);
  EXPECT_FALSE(p.plans[0].copy_source);
}

TEST(EditListPlan, EmptyEditsAtTheStart)
{
  Edits video_edit({{4000, 0}});
  Edits late_audio({{500, -1}, {3500, 0}});
  struct Case
  {
    char const* name;
    uint64_t video_first, audio_first;
    Rows audio;
  };
  Case const cases[] = {
      // Cut at 2 s: the audio began at 0.5 s, is presented from media 1.5 s.
      {"cut after the delay", 25600, 66150, {{1000, 0}}},
      {"cut after the delay, audio sample before", 25600, 65536, {{986, 614}}},
      // Cut at 0.2 s: the audio still starts 0.3 s into the cut.
      {"cut before the delay", 2560, 0, {{300, -1}, {1000, 0}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Planned p({track(&video_edit.elst, 12800, c.video_first, 0, 512, 12800),
               track(&late_audio.elst, 44100, c.audio_first, 0, 1024, 44100)});
    EXPECT_EQ(rows_of(p.plans[1]), c.audio);
    uint64_t sum = 0;
    for (auto const& [duration, media_time] : c.audio)
      sum += duration;
    EXPECT_EQ(p.plans[1].track_duration, sum);
  }
}

TEST(EditListPlan, WholeTracksFromTheStartKeepTheSourcesEdits)
{
  Edits edits({{100, -1}, {2000, 512}, {1000, 9000}});
  edit_track_t whole = track(&edits.elst, 12800, 0, 512, 512, 51200);
  whole.whole = 1;
  Planned p({whole});
  EXPECT_TRUE(p.plans[0].write);
  EXPECT_TRUE(p.plans[0].copy_source);
  EXPECT_EQ(p.plans[0].track_duration, 3100u);

  // Cut short at its end: one edit from the source's start.
  edit_track_t cut = whole;
  cut.whole = 0;
  cut.media_duration = 12800;
  Planned q({cut});
  EXPECT_EQ(rows_of(q.plans[0]), (Rows{{100, -1}, {960, 512}}));
}

TEST(EditListPlan, SourcesWithoutEditListsGetNoneUnlessSyncNeedsOne)
{
  struct Case
  {
    char const* name;
    uint64_t audio_first;
    Rows audio;
  };
  Case const cases[] = {
      {"audio a part of a frame later", 45056, {}},
      {"audio a frame and more later", 46080 + 1024, {{68, -1}, {1953, 0}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Planned p({track(nullptr, 12800, 12800, 512, 512, 25600), track(nullptr, 44100, c.audio_first, 0, 1024, 86144)});
    EXPECT_FALSE(p.plans[0].write);
    EXPECT_EQ(p.plans[0].track_duration, 2000u);
    EXPECT_EQ(p.plans[1].write != 0, !c.audio.empty());
    EXPECT_EQ(rows_of(p.plans[1]), c.audio);
  }
}

TEST(EditListPlan, ExactStartPresentsFromTheFrameAsked)
{
  Edits video_edit({{4000, 512}});
  Edits audio_edit({{4000, 1024}});
  // Key frame at 1 s; the frame asked for begins at 1.48 s (composition
  // 1.48 s + 512).
  int64_t const frame = 18944 + 512;
  Planned p({track(&video_edit.elst, 12800, 12800, 512, 512, 25600, 26112),
             track(&audio_edit.elst, 44100, 45056, 0, 1024, 88064)},
            0, frame);
  EXPECT_EQ(rows_of(p.plans[0]), (Rows{{1520, 512 + 6144}}));
  // 1024 + 1.48 s of audio - 45056
  EXPECT_EQ(rows_of(p.plans[1]), (Rows{{1515, 1024 + 65268 - 45056}}));

  // No edits in the source: every track gets one.
  Planned q({track(nullptr, 12800, 12800, 512, 512, 25600), track(nullptr, 44100, 45056, 0, 1024, 88064)}, 0,
            18944);
  EXPECT_EQ(rows_of(q.plans[0]), (Rows{{1520, 6144}}));
  EXPECT_TRUE(q.plans[1].write);

  // A frame before the key frame changes nothing.
  Planned r({track(&video_edit.elst, 12800, 12800, 512, 512, 25600, 26112)}, 0, 6400);
  EXPECT_EQ(rows_of(r.plans[0]), (Rows{{2000, 512}}));
}

TEST(EditListPlan, TimesBeyondReasonAreNotPlanned)
{
  Edits edits({{4000, 512}});
  Planned p({track(&edits.elst, 12800, uint64_t(1) << 60, 0, 512, 12800)});
  EXPECT_FALSE(p.plans[0].write);
  EXPECT_EQ(p.plans[0].track_duration, 1000u);
  Planned q({track(&edits.elst, 0, 12800, 0, 512, 12800)});
  EXPECT_FALSE(q.plans[0].write);
}

struct Layout
{
  media_layout_t* layout = media_layout_init();
  ~Layout() { media_layout_exit(layout); }
  std::vector<std::pair<uint64_t, uint64_t>> stretches() const
  {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint64_t i = 0; i != layout->count; ++i)
      v.emplace_back(layout->stretches[i].source_offset, layout->stretches[i].size);
    return v;
  }
};

TEST(MediaLayout, TheSameBytesKeptGiveTheSameLayout)
{
  // Two tracks stored apart, one of them with overlapping and touching
  // samples; a gap of 100 bytes within a budget of 1/256.
  std::vector<std::pair<uint64_t, uint64_t>> spans = {{1000, 20000}, {21000, 6000}, {26000, 100},
                                                      {27100, 5000}, {90000, 500},  {90500, 500}};
  std::mt19937 random(7);
  std::vector<std::pair<uint64_t, uint64_t>> first;
  for (int round = 0; round != 5; ++round) {
    Layout l;
    for (auto const& [offset, size] : spans)
      ASSERT_EQ(media_layout_add(l.layout, offset, size), 1);
    ASSERT_EQ(media_layout_finish(l.layout), 1);
    if (round == 0)
      first = l.stretches();
    EXPECT_EQ(l.stretches(), first);
    std::shuffle(spans.begin(), spans.end(), random);
  }
  EXPECT_EQ(first, (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 31100}, {90000, 1000}}));
}

TEST(MediaLayout, TracksAddedOneAfterTheOtherOrAnyhowGiveTheLayoutOfFileOrder)
{
  // Three tracks of interleaved chunks, each added in file order (ordered
  // runs to merge), and the same chunks shuffled (more runs than are
  // merged: sorted).
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint64_t track = 0; track != 3; ++track)
    for (uint64_t chunk = 0; chunk != 200; ++chunk)
      spans.emplace_back(chunk * 3000 + track * 1000 + (chunk % 7 == 0 ? 400 : 0), 600);
  std::vector<std::pair<uint64_t, uint64_t>> in_file_order = spans;
  std::sort(in_file_order.begin(), in_file_order.end());
  Layout expected;
  for (auto const& [offset, size] : in_file_order)
    ASSERT_EQ(media_layout_add(expected.layout, offset, size), 1);
  ASSERT_EQ(media_layout_finish(expected.layout), 1);

  std::vector<std::pair<uint64_t, uint64_t>> shuffled = spans;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  for (auto const* order : {&spans, &shuffled}) {
    Layout l;
    for (auto const& [offset, size] : *order)
      ASSERT_EQ(media_layout_add(l.layout, offset, size), 1);
    ASSERT_EQ(media_layout_finish(l.layout), 1);
    EXPECT_EQ(l.stretches(), expected.stretches());
    EXPECT_EQ(l.layout->size, expected.layout->size);
    EXPECT_EQ(l.layout->kept, expected.layout->kept);
  }
}

TEST(MediaLayout, MapsSourcePositions)
{
  Layout l;
  media_layout_add(l.layout, 5000, 100);
  media_layout_add(l.layout, 1000, 100);
  ASSERT_EQ(media_layout_finish(l.layout), 1);
  EXPECT_EQ(l.layout->size, 200u);
  EXPECT_EQ(l.layout->kept, 200u);
  EXPECT_EQ(media_layout_map(l.layout, 1000), 0u);
  EXPECT_EQ(media_layout_map(l.layout, 1099), 99u);
  EXPECT_EQ(media_layout_map(l.layout, 5050), 150u);
  EXPECT_EQ(media_layout_map(l.layout, 3000), 100u);  // between: where the next begins
  EXPECT_EQ(media_layout_map(l.layout, 9000), 200u);
  // From any hint, the same places.
  for (uint64_t hint_start : {0u, 1u, 7u}) {
    uint64_t hint = hint_start;
    for (uint64_t offset : {5050u, 1000u, 1099u, 3000u, 9000u, 5000u})
      EXPECT_EQ(media_layout_map_from(l.layout, offset, &hint), media_layout_map(l.layout, offset)) << offset;
  }

  Layout empty;
  ASSERT_EQ(media_layout_finish(empty.layout), 1);
  EXPECT_EQ(empty.layout->count, 0u);
  EXPECT_EQ(media_layout_map(empty.layout, 10), 0u);
}

TEST(MediaLayout, SmallestGapsFirstWithinTheBudget)
{
  // 256 KiB kept: a budget of 1024 bytes for gaps of 600, 500 and 400.
  Layout l;
  uint64_t const piece = 64 * 1024;
  uint64_t at = 0;
  for (uint64_t gap : {600, 500, 400, 0}) {
    media_layout_add(l.layout, at, piece);
    at += piece + gap;
  }
  ASSERT_EQ(media_layout_finish(l.layout), 1);
  EXPECT_EQ(l.layout->kept, 4 * piece);
  EXPECT_EQ(l.stretches(), (std::vector<std::pair<uint64_t, uint64_t>>{
                               {0, piece}, {piece + 600, 3 * piece + 900}}));
  EXPECT_EQ(l.layout->size, 4 * piece + 900);
}

}  // namespace
