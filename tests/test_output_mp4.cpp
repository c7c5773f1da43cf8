// Trimming of sample tables, the throttling table and the assembly of the
// progressive header, on hand-built tracks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "moov.h"
#include "mp4_io.h"
#include "output_bucket.h"
#include "output_mp4.h"
#include "support.h"

namespace {

using corvena_test::be32;
using corvena_test::be64;

using Rows = std::vector<std::vector<uint32_t>>;

// Zeroed storage, so a table cell that a plan leaves unset reads as 0. A count of 0 still asks for
// one element, because calloc may return null for an empty request.
template <class T>
T* rows_of(size_t n)
{
  return static_cast<T*>(calloc(n ? n : 1, sizeof(T)));
}

// A track described sample by sample; builds both the index (as the reader
// makes it) and the tables as read.
struct TrackPlan
{
  // Sets the number of samples. The durations, and the cto and positions lists when given, are
  // read by the same index and must be at least as long.
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> durations;  // one per sample
  // The counts must add up to the number of samples: make_trak steps to the next chunk whenever
  // the current one is full.
  std::vector<uint32_t> chunk_sizes;  // samples per chunk; empty: no chunks (fragments)
  std::vector<int32_t> chunk_ids;     // per chunk; empty: all 1
  // Without this list every sample is marked as a sync sample in the index.
  std::vector<uint32_t> sync;         // one-based; empty: no stss
  std::vector<uint32_t> cto;          // per sample; empty: no ctts
  uint64_t first_pos = 1000;
  uint64_t chunk_gap = 0;  // bytes between chunks
  // When nonzero it goes to stsz in place of the size list, while the index and the positions
  // still use the sizes above. The two have to agree.
  uint32_t fixed_size = 0;  // stsz sample_size_
  uint32_t timescale = 1000;
  // Positions given here also become the chunk offsets, as each chunk takes the position of its
  // first sample.
  std::vector<uint64_t> positions;  // overrides the computed positions
  bool fragments = false;  // samples in the index only, tables empty
};

// Fills the sample index first, then derives the chunk index and the run-length tables from the
// same plan, so both views describe the same track. The caller owns the result and either passes
// it to trak_exit or hands it to a Movie.
trak_t* make_trak(TrackPlan const& plan)
{
  trak_t* trak = trak_init();
  trak->tkhd_ = tkhd_init();
  trak->mdia_ = mdia_init();
  trak->mdia_->mdhd_ = mdhd_init();
  trak->mdia_->mdhd_->timescale_ = plan.timescale;
  trak->mdia_->hdlr_ = hdlr_init();
  trak->mdia_->hdlr_->handler_type_ = FOURCC('v', 'i', 'd', 'e');
  trak->mdia_->minf_ = minf_init();
  trak->mdia_->minf_->vmhd_ = vmhd_init();
  stbl_t* stbl = stbl_init();
  trak->mdia_->minf_->stbl_ = stbl;
  stbl->stsd_ = stsd_init();

  uint32_t const n = static_cast<uint32_t>(plan.sizes.size());
  trak->samples_size_ = n;
  // One row more than there are samples: the extra row holds the time at which the last sample
  // ends.
  trak->samples_ = rows_of<samples_t>(n + 1);
  uint64_t pts = 0;
  uint64_t pos = plan.first_pos;
  uint32_t chunk = 0;
  uint32_t in_chunk = 0;
  for (uint32_t s = 0; s != n; ++s) {
    // The test runs before the sample is placed, so the gap is added between two chunks and not
    // after the last one. With 10 samples a chunk and a gap of 50, sample 10 lands at 1000 + 1000
    // + 50 = 2050.
    if (!plan.chunk_sizes.empty() && in_chunk == plan.chunk_sizes[chunk]) {
      ++chunk;
      in_chunk = 0;
      pos += plan.chunk_gap;
    }
    samples_t& row = trak->samples_[s];
    row.pts_ = pts;
    row.size_ = plan.sizes[s];
    row.pos_ = plan.positions.empty() ? pos : plan.positions[s];
    row.cto_ = plan.cto.empty() ? 0 : plan.cto[s];
    // With a sync list all rows start at 0 and the loop below marks the listed ones. It subtracts
    // one, as the list counts from one and the index from zero.
    row.is_ss_ = plan.sync.empty() ? 1 : 0;
    pts += plan.durations[s];
    pos += plan.sizes[s];
    ++in_chunk;
  }
  for (uint32_t k : plan.sync)
    trak->samples_[k - 1].is_ss_ = 1;
  // By now pts is the sum of all durations. The end row also counts as a sync sample, whatever the
  // plan lists.
  trak->samples_[n].pts_ = pts;
  trak->samples_[n].is_ss_ = 1;
  trak->samples_[n].is_smooth_ss_ = 1;
  if (!plan.cto.empty())
    trak->samples_[n].cto_ = plan.cto.back();

  stbl->stts_ = stts_init();
  stbl->stsc_ = stsc_init();
  stbl->stsz_ = stsz_init();
  stbl->stco_ = stco_init();
  // Fragment plans stop here. The sync flags and composition offsets are in the index already, but
  // no stss or ctts is made, and stsc only gets room for a single row.
  if (plan.fragments) {
    stbl->stsc_->table_ = rows_of<stsc_table_t>(1);
    stbl->stsc_->capacity_ = 1;
    return trak;
  }

  // Chunk index and the tables as read.
  uint32_t chunks = static_cast<uint32_t>(plan.chunk_sizes.size());
  trak->chunks_size_ = chunks;
  trak->chunks_ = rows_of<chunks_t>(chunks);
  stbl->stco_->entries_ = chunks;
  stbl->stco_->chunk_offsets_ = rows_of<uint64_t>(chunks);
  std::vector<stsc_table_t> stsc;
  uint32_t first = 0;
  for (uint32_t c = 0; c != chunks; ++c) {
    chunks_t& row = trak->chunks_[c];
    // The first sample is a zero-based index into the samples, kept as a running sum of the chunk
    // sizes.
    row.sample_ = first;
    row.size_ = plan.chunk_sizes[c];
    row.id_ = plan.chunk_ids.empty() ? 1 : plan.chunk_ids[c];
    row.pos_ = trak->samples_[first].pos_;
    stbl->stco_->chunk_offsets_[c] = row.pos_;
    // A new row starts only where the samples per chunk or the description id change. Five chunks
    // of 10 samples with id 1 give the single row {0, 10, 1}; ids 1, 2, 1, 2 give four rows. The
    // chunk number in a row is zero-based here.
    if (stsc.empty() || stsc.back().samples_ != row.size_ || stsc.back().id_ != static_cast<uint32_t>(row.id_))
      stsc.push_back({c, row.size_, static_cast<uint32_t>(row.id_)});
    first += row.size_;
  }
  stbl->stsc_->entries_ = static_cast<uint32_t>(stsc.size());
  // One spare row beyond those in use, a tight limit that the test of table growth relies on.
  stbl->stsc_->capacity_ = stbl->stsc_->entries_ + 1;
  stbl->stsc_->table_ = rows_of<stsc_table_t>(stbl->stsc_->capacity_);
  std::copy(stsc.begin(), stsc.end(), stbl->stsc_->table_);

  std::vector<stts_table_t> stts;
  // Run-length coding: equal neighbours share a row, but a value that comes back later gets a new
  // one. Durations 1000, 1000, 500, 1000 become {2, 1000}, {1, 500}, {1, 1000}.
  for (uint32_t d : plan.durations) {
    if (!stts.empty() && stts.back().sample_duration_ == d)
      ++stts.back().sample_count_;
    else
      stts.push_back({1, d});
  }
  stbl->stts_->entries_ = static_cast<uint32_t>(stts.size());
  stbl->stts_->table_ = rows_of<stts_table_t>(stts.size());
  std::copy(stts.begin(), stts.end(), stbl->stts_->table_);

  stbl->stsz_->sample_size_ = plan.fixed_size;
  stbl->stsz_->entries_ = n;
  // The size list is written only for tracks of varying size; with a fixed size, stsz carries that
  // size and the count alone.
  if (plan.fixed_size == 0) {
    stbl->stsz_->sample_sizes_ = rows_of<uint32_t>(n);
    std::copy(plan.sizes.begin(), plan.sizes.end(), stbl->stsz_->sample_sizes_);
  }

  if (!plan.sync.empty()) {
    stbl->stss_ = stss_init();
    stbl->stss_->entries_ = static_cast<uint32_t>(plan.sync.size());
    stbl->stss_->sample_numbers_ = rows_of<uint32_t>(plan.sync.size());
    std::copy(plan.sync.begin(), plan.sync.end(), stbl->stss_->sample_numbers_);
  }
  if (!plan.cto.empty()) {
    std::vector<ctts_table_t> ctts;
    // The same run-length coding as for the durations, over the composition offsets.
    for (uint32_t o : plan.cto) {
      if (!ctts.empty() && ctts.back().sample_offset_ == o)
        ++ctts.back().sample_count_;
      else
        ctts.push_back({1, o});
    }
    stbl->ctts_ = ctts_init();
    stbl->ctts_->entries_ = static_cast<uint32_t>(ctts.size());
    stbl->ctts_->table_ = rows_of<ctts_table_t>(ctts.size());
    std::copy(ctts.begin(), ctts.end(), stbl->ctts_->table_);
  }
  return trak;
}

stbl_t* stbl_of(trak_t* trak)
{
  return trak->mdia_->minf_->stbl_;
}

Rows stsc_rows(trak_t* trak)
{
  Rows rows;
  stsc_t const* stsc = stbl_of(trak)->stsc_;
  for (uint32_t i = 0; i != stsc->entries_; ++i)
    rows.push_back({stsc->table_[i].chunk_, stsc->table_[i].samples_, stsc->table_[i].id_});
  return rows;
}

Rows stts_rows(trak_t* trak)
{
  Rows rows;
  stts_t const* stts = stbl_of(trak)->stts_;
  for (uint32_t i = 0; i != stts->entries_; ++i)
    rows.push_back({stts->table_[i].sample_count_, stts->table_[i].sample_duration_});
  return rows;
}

Rows ctts_rows(trak_t* trak)
{
  Rows rows;
  ctts_t const* ctts = stbl_of(trak)->ctts_;
  // The null test sits in the loop condition, so a track without ctts gives no rows. Tests that
  // must tell a missing table from an empty one look at the pointer itself.
  for (uint32_t i = 0; ctts != nullptr && i != ctts->entries_; ++i)
    rows.push_back({ctts->table_[i].sample_count_, ctts->table_[i].sample_offset_});
  return rows;
}

std::vector<uint64_t> stco_values(trak_t* trak)
{
  stco_t const* stco = stbl_of(trak)->stco_;
  return std::vector<uint64_t>(stco->chunk_offsets_, stco->chunk_offsets_ + stco->entries_);
}

std::vector<uint32_t> stss_values(trak_t* trak)
{
  stss_t const* stss = stbl_of(trak)->stss_;
  // A missing table and an empty one both come back as an empty list, so callers check the pointer
  // when the difference matters.
  if (stss == nullptr)
    return {};
  return std::vector<uint32_t>(stss->sample_numbers_, stss->sample_numbers_ + stss->entries_);
}

std::vector<uint32_t> stsz_values(trak_t* trak)
{
  stsz_t const* stsz = stbl_of(trak)->stsz_;
  // A fixed size is expanded to one value per sample, so the length of the result is the sample
  // count in either form.
  if (stsz->sample_size_ != 0)
    return std::vector<uint32_t>(stsz->entries_, stsz->sample_size_);
  return std::vector<uint32_t>(stsz->sample_sizes_, stsz->sample_sizes_ + stsz->entries_);
}

std::vector<uint32_t> filled(size_t n, uint32_t v)
{
  return std::vector<uint32_t>(n, v);
}

// Sample s of a track of 100-byte samples laid out from 1000 on, chunks
// of 10 samples, 50 bytes between chunks.
uint64_t pos_in_tens(uint32_t s)
{
  // The integer division counts the gaps passed so far. Sample 23 lies behind two of them: 1000 +
  // 2300 + 100 = 3400.
  return 1000 + s * 100 + (s / 10) * 50;
}

// The sample count must be a multiple of ten, because the number of chunks is cut to whole tens
// and make_trak needs a chunk for each sample.
TrackPlan tens(uint32_t samples = 50)
{
  TrackPlan plan;
  plan.sizes = filled(samples, 100);
  plan.durations = filled(samples, 1000);
  plan.chunk_sizes = filled(samples / 10, 10);
  plan.chunk_gap = 50;
  return plan;
}

}  // namespace

// ---------------------------------------------------------------------
// Chunk map and chunk offsets

struct ChunkCase
{
  char const* name;
  TrackPlan plan;
  // The kept range is zero-based and half open: start is the first sample kept, end the first one
  // dropped.
  uint32_t start;
  uint32_t end;
  Rows stsc;
  std::vector<uint64_t> stco;
};

// After a cut the chunks are numbered from zero again, the first one shrinks to its kept samples
// and its offset moves to the first kept sample. Each case compares the rebuilt chunk map and
// offsets, then checks that sizes and durations cover the same number of samples.
TEST(TrakUpdateIndex, ChunkMapAndOffsets)
{
  TrackPlan alternating = tens(40);
  alternating.chunk_ids = {1, 2, 1, 2};
  // In the first case samples 3 to 33 stay: chunk 0 keeps 7, chunks 1 and 2 keep all 10 and chunk
  // 3 keeps 4, which makes three rows for four chunks. An empty range inside the track still
  // leaves one chunk with no samples in it, while an empty range at the very end leaves no chunk
  // at all.
  std::vector<ChunkCase> cases = {
      {"cut in first and later chunk", tens(), 3, 34, {{0, 7, 1}, {1, 10, 1}, {3, 4, 1}},
       {pos_in_tens(3), pos_in_tens(10), pos_in_tens(20), pos_in_tens(30)}},
      {"last chunk follows the first", tens(), 3, 14, {{0, 7, 1}, {1, 4, 1}}, {pos_in_tens(3), pos_in_tens(10)}},
      {"inside one chunk", tens(), 12, 17, {{0, 5, 1}}, {pos_in_tens(12)}},
      {"start in the last chunk", tens(), 45, 50, {{0, 5, 1}}, {pos_in_tens(45)}},
      {"whole track", tens(30), 0, 30, {{0, 10, 1}}, {pos_in_tens(0), pos_in_tens(10), pos_in_tens(20)}},
      {"end on a chunk boundary", tens(), 10, 30, {{0, 10, 1}}, {pos_in_tens(10), pos_in_tens(20)}},
      {"alternating descriptions", alternating, 5, 40, {{0, 5, 1}, {1, 10, 2}, {2, 10, 1}, {3, 10, 2}},
       {pos_in_tens(5), pos_in_tens(10), pos_in_tens(20), pos_in_tens(30)}},
      {"empty range inside the track", tens(), 23, 23, {{0, 0, 1}}, {pos_in_tens(23)}},
      {"empty range at the end", tens(), 50, 50, {}, {}},
  };
  for (ChunkCase const& c : cases) {
    SCOPED_TRACE(c.name);
    // Trimming rewrites the tables of the track in place, so each case builds a new one.
    trak_t* trak = make_trak(c.plan);
    ASSERT_EQ(trak_update_index(nullptr, trak, c.start, c.end), 1);
    EXPECT_EQ(stsc_rows(trak), c.stsc);
    EXPECT_EQ(stco_values(trak), c.stco);
    EXPECT_EQ(stsz_values(trak).size(), c.end - c.start);
    EXPECT_EQ(stts_get_samples(stbl_of(trak)->stts_), c.end - c.start);
    // The index is not changed by trimming.
    EXPECT_EQ(trak->samples_[c.start < 50 ? c.start : 0].size_, 100u);
    trak_exit(trak);
  }
}

TEST(TrakUpdateIndex, SampleToChunkTableGrowsBeyondItsStorage)
{
  // One stsc row read (room for two); the cut needs three rows.
  trak_t* trak = make_trak(tens(1000));
  ASSERT_EQ(stbl_of(trak)->stsc_->entries_, 1u);
  // Chunk 0 keeps 9 samples, chunks 1 to 98 keep 10 each and chunk 99 keeps samples 990 to 994.
  // That is 9 + 980 + 5 = 994 samples in 100 chunks.
  ASSERT_EQ(trak_update_index(nullptr, trak, 1, 995), 1);
  EXPECT_EQ(stsc_rows(trak), (Rows{{0, 9, 1}, {1, 10, 1}, {99, 5, 1}}));
  EXPECT_GE(stbl_of(trak)->stsc_->capacity_, 3u);
  EXPECT_EQ(stco_values(trak).size(), 100u);
  EXPECT_EQ(stco_values(trak).front(), pos_in_tens(1));
  EXPECT_EQ(stco_values(trak).back(), pos_in_tens(990));
  trak_exit(trak);
}

// ---------------------------------------------------------------------
// Time to sample, composition offsets, sync samples and sizes

TEST(TrakUpdateIndex, DurationsKeepMaximalRuns)
{
  TrackPlan plan;
  plan.sizes = filled(5, 10);
  // The run of three is cut by the first two cases, and the 1000 after the 500 has to stay a row
  // of its own. The range {2, 2} checks that no row with a count of zero is left behind.
  plan.durations = {1000, 1000, 1000, 500, 1000};
  plan.chunk_sizes = {5};
  struct
  {
    uint32_t start, end;
    Rows stts;
  } cases[] = {
      {1, 4, {{2, 1000}, {1, 500}}},
      {1, 5, {{2, 1000}, {1, 500}, {1, 1000}}},
      {0, 5, {{3, 1000}, {1, 500}, {1, 1000}}},
      {3, 4, {{1, 500}}},
      {2, 2, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.start);
    trak_t* trak = make_trak(plan);
    ASSERT_EQ(trak_update_index(nullptr, trak, c.start, c.end), 1);
    EXPECT_EQ(stts_rows(trak), c.stts);
    trak_exit(trak);
  }
}

TEST(TrakUpdateIndex, CompositionOffsetsMergeSplitRuns)
{
  TrackPlan plan;
  plan.sizes = filled(6, 10);
  plan.durations = filled(6, 100);
  plan.chunk_sizes = {6};
  plan.cto = {200, 0, 100, 100, 100, 0};
  trak_t* trak = make_trak(plan);
  // The table as read splits a run; the trimmed one does not.
  stbl_of(trak)->ctts_->table_[1] = {1, 0};
  ASSERT_EQ(trak_update_index(nullptr, trak, 1, 6), 1);
  // Samples 1 to 5 have the offsets 0, 100, 100, 100 and 0. The two zeros are not neighbours, so
  // they stay separate rows.
  EXPECT_EQ(ctts_rows(trak), (Rows{{1, 0}, {3, 100}, {1, 0}}));
  trak_exit(trak);

  // No ctts in the source: none written.
  plan.cto.clear();
  trak = make_trak(plan);
  ASSERT_EQ(trak_update_index(nullptr, trak, 1, 6), 1);
  EXPECT_EQ(stbl_of(trak)->ctts_, nullptr);
  trak_exit(trak);
}

TEST(TrakUpdateIndex, SyncSamplesAreRenumbered)
{
  TrackPlan plan = tens(90);
  // One-based numbers for the samples 0, 30 and 60. The range {30, 61} keeps the last two, whose
  // new numbers are 30 - 30 + 1 = 1 and 60 - 30 + 1 = 31; the range {30, 60} ends just before
  // sample 60 and keeps one.
  plan.sync = {1, 31, 61};
  struct
  {
    uint32_t start, end;
    std::vector<uint32_t> stss;
  } cases[] = {
      {30, 61, {1, 31}},
      {30, 60, {1}},
      {0, 90, {1, 31, 61}},
      {60, 90, {1}},
      {40, 40, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.end);
    trak_t* trak = make_trak(plan);
    ASSERT_EQ(trak_update_index(nullptr, trak, c.start, c.end), 1);
    // Even the empty range must leave a table behind. In this format a track with no stss has only
    // sync samples, so dropping an empty one would change its meaning.
    ASSERT_NE(stbl_of(trak)->stss_, nullptr);
    EXPECT_EQ(stss_values(trak), c.stss);
    trak_exit(trak);
  }
  // Without stss every sample is a sync sample and no table appears.
  trak_t* trak = make_trak(tens(20));
  ASSERT_EQ(trak_update_index(nullptr, trak, 3, 17), 1);
  EXPECT_EQ(stbl_of(trak)->stss_, nullptr);
  trak_exit(trak);
}

TEST(TrakUpdateIndex, SampleSizes)
{
  TrackPlan plan = tens(30);
  // Sizes that all differ show which samples were kept, not just how many: samples 7 to 11 have
  // the sizes 107 to 111.
  for (uint32_t s = 0; s != 30; ++s)
    plan.sizes[s] = 100 + s;
  trak_t* trak = make_trak(plan);
  ASSERT_EQ(trak_update_index(nullptr, trak, 7, 12), 1);
  EXPECT_EQ(stsz_values(trak), (std::vector<uint32_t>{107, 108, 109, 110, 111}));
  trak_exit(trak);

  plan = tens(30);
  // The cut may change only the count here: the fixed size stays and no size list may appear.
  plan.fixed_size = 100;
  trak = make_trak(plan);
  ASSERT_EQ(trak_update_index(nullptr, trak, 7, 12), 1);
  EXPECT_EQ(stbl_of(trak)->stsz_->sample_size_, 100u);
  EXPECT_EQ(stbl_of(trak)->stsz_->entries_, 5u);
  EXPECT_EQ(stbl_of(trak)->stsz_->sample_sizes_, nullptr);
  trak_exit(trak);
}

// A track whose samples came from movie fragments: an index but no chunks
// and empty tables. The tables are built in new storage.
TEST(TrakUpdateIndex, FragmentSamplesGetTablesOfTheirOwn)
{
  TrackPlan plan;
  plan.fragments = true;
  plan.sizes = {10, 20, 30, 40, 50, 60};
  plan.durations = {512, 512, 512, 512, 512, 256};
  plan.sync = {1, 4};
  plan.cto = {1024, 0, 512, 1024, 0, 0};
  // Two runs in two fragments: samples 0-2 back to back, 3-5 elsewhere.
  plan.positions = {5000, 5010, 5030, 9000, 9040, 9090};
  trak_t* trak = make_trak(plan);
  ASSERT_EQ(trak_update_index(nullptr, trak, 1, 6), 1);
  EXPECT_EQ(stts_rows(trak), (Rows{{4, 512}, {1, 256}}));
  EXPECT_EQ(ctts_rows(trak), (Rows{{1, 0}, {1, 512}, {1, 1024}, {2, 0}}));
  // Sample 0 is cut off, so of the two sync samples only number 4 is left, which becomes 4 - 1 =
  // 3.
  EXPECT_EQ(stss_values(trak), (std::vector<uint32_t>{3}));
  EXPECT_EQ(stsz_values(trak), (std::vector<uint32_t>{20, 30, 40, 50, 60}));
  EXPECT_EQ(stsc_rows(trak), (Rows{{0, 2, 1}, {1, 3, 1}}));
  EXPECT_EQ(stco_values(trak), (std::vector<uint64_t>{5010, 9000}));
  trak_exit(trak);
}

// ---------------------------------------------------------------------
// Traffic shaping table

namespace {

// Owns the moov and exits it when the test ends. Don't copy one, as both copies would exit the
// same moov.
struct Movie
{
  moov_t* moov = moov_init();
  Movie(uint32_t timescale, uint64_t duration)
  {
    moov->mvhd_ = mvhd_init();
    moov->mvhd_->timescale_ = timescale;
    moov->mvhd_->duration_ = duration;
  }
  ~Movie() { moov_exit(moov); }
  // The track belongs to the movie from here on; the returned pointer is for looking at it and
  // must not go to trak_exit.
  trak_t* add(TrackPlan const& plan)
  {
    trak_t* trak = make_trak(plan);
    moov->traks_[moov->tracks_++] = trak;
    return trak;
  }
};

struct Options
{
  mp4_split_options_t* options = mp4_split_options_init();
  ~Options() { mp4_split_options_exit(options); }
  // Copies as many entries as the options say there are, so comparing the result checks the length
  // of the table as well as its values.
  std::vector<uint64_t> table() const
  {
    return std::vector<uint64_t>(options->byte_offsets, options->byte_offsets + options->seconds);
  }
};

// All samples are 100 bytes, back to back in one chunk, so sample s ends at first_pos + 100 * (s +
// 1) and the expected entries can be worked out by hand.
TrackPlan shaping_track(std::vector<uint32_t> durations, uint64_t first_pos)
{
  TrackPlan plan;
  plan.sizes = filled(durations.size(), 100);
  plan.durations = durations;
  plan.chunk_sizes = {static_cast<uint32_t>(durations.size())};
  plan.first_pos = first_pos;
  return plan;
}

}  // namespace

TEST(TrafficShaping, TableLength)
{
  struct
  {
    uint64_t duration;
    // The duration in seconds, rounded up, plus one: 10500 ticks at 1000 a second give 11 + 1 =
    // 12, exactly 10000 give 11, and an empty movie still has one entry. With no tracks all
    // entries stay 0.
    int seconds;
  } cases[] = {{10500, 12}, {10000, 11}, {0, 1}, {1, 2}};
  for (auto const& c : cases) {
    Movie movie(1000, c.duration);
    Options options;
    unsigned int none[MAX_TRACKS] = {};
    create_traffic_shaping(movie.moov, none, none, 0, options.options);
    EXPECT_EQ(options.options->seconds, c.seconds) << c.duration;
    EXPECT_EQ(options.table(), std::vector<uint64_t>(c.seconds, 0));
  }
}

// Entry k holds the output position at which the last sample starting after second k - 1 and no
// later than second k ends. Times count from the first kept sample, a second without samples keeps
// 0, and with several tracks the highest position wins.
TEST(TrafficShaping, Entries)
{
  struct Case
  {
    char const* name;
    std::vector<TrackPlan> tracks;
    std::vector<unsigned int> start, end;
    uint64_t duration;
    std::vector<uint64_t> table;
  };
  std::vector<uint32_t> const six = filled(6, 400);
  // In the first case samples start at 0, 400, 800, 1200, 1600 and 2000 and end at 1100 to 1600
  // after the shift. Entry 0 takes the first sample, entry 1 the one at 800 (end 1300) and entry 2
  // the one at 2000 (end 1600). The second track ends its samples at 1350, 1450 and 1550, which
  // raises entries 0 and 1 only.
  std::vector<Case> cases = {
      {"one track", {shaping_track(six, 5000)}, {0}, {6}, 2400, {1100, 1300, 1600, 0}},
      {"later track raises some entries",
       {shaping_track(six, 5000), shaping_track({500, 500, 500}, 5250)},
       {0, 0},
       {6, 3},
       2400,
       {1350, 1550, 1600, 0}},
      {"gap of more than a second", {shaping_track({400, 2600, 400}, 5000)}, {0}, {3}, 3400, {1100, 1200, 0, 1300, 0}},
      {"empty range", {shaping_track(six, 5000)}, {2}, {2}, 2400, {0, 0, 0, 0}},
      {"kept range in the middle", {shaping_track(six, 5000)}, {2}, {5}, 1200, {1300, 1500, 0}},
      {"last entry takes what lies beyond", {shaping_track({1000, 1000, 1000, 1000}, 5000)}, {0}, {4}, 1000,
       {1100, 1400}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Movie movie(1000, c.duration);
    for (TrackPlan const& t : c.tracks)
      movie.add(t);
    Options options;
    // The shift is added to source positions: sample 0 lies at 5000 to 5100 and its end goes out
    // at 5100 - 4000 = 1100.
    create_traffic_shaping(movie.moov, c.start.data(), c.end.data(), -4000, options.options);
    EXPECT_EQ(options.table(), c.table);
  }
}

TEST(TrafficShaping, ReplacesTheTableOfAnEarlierRequest)
{
  Movie movie(1000, 2400);
  movie.add(shaping_track(filled(6, 400), 5000));
  Options options;
  unsigned int start[1] = {0};
  unsigned int end[1] = {6};
  create_traffic_shaping(movie.moov, start, end, -4000, options.options);
  ASSERT_EQ(options.options->seconds, 4);
  // A shorter second request on the same options: 400 ticks need 1 + 1 = 2 entries, and nothing of
  // the four from before may show through.
  movie.moov->mvhd_->duration_ = 400;
  end[0] = 1;
  create_traffic_shaping(movie.moov, start, end, -4000, options.options);
  EXPECT_EQ(options.table(), (std::vector<uint64_t>{1100, 0}));
}

// ---------------------------------------------------------------------
// Assembly of the answer

namespace {

struct Piece
{
  int type;
  std::vector<unsigned char> bytes;  // memory pieces
  uint64_t offset = 0;               // file pieces
  uint64_t size = 0;
};

// The buckets form a ring, so the walk ends when it is back at the head, not at a null pointer. A
// null head means there is no answer.
std::vector<Piece> pieces_of(bucket_t* head)
{
  std::vector<Piece> pieces;
  if (head == nullptr)
    return pieces;
  bucket_t* bucket = head;
  do {
    Piece piece;
    piece.type = bucket->type_;
    piece.size = bucket->size_;
    piece.offset = bucket->offset_;
    // Only memory buckets have bytes to copy. File buckets are described by their offset and size,
    // which lets the tests use sources of several GiB without such files.
    if (bucket->type_ == BUCKET_TYPE_MEMORY) {
      unsigned char const* data = static_cast<unsigned char const*>(bucket->buf_);
      piece.bytes.assign(data, data + bucket->size_);
    }
    pieces.push_back(piece);
    bucket = bucket->next_;
  } while (bucket != head);
  return pieces;
}

// What the written moov says about its tracks.
struct WrittenTrak
{
  std::vector<uint64_t> chunk_offsets;
  bool co64 = false;
};

// Goes down from trak through mdia and minf to stbl and skips other boxes by their size. It
// returns nothing and fills a list instead, since the ASSERT macros can be used only in functions
// returning void.
void walk_boxes(unsigned char const* begin, unsigned char const* end, std::vector<WrittenTrak>& traks)
{
  while (end - begin >= 8) {
    uint32_t size = be32(begin);
    uint32_t type = be32(begin + 4);
    // A size below the 8 bytes of the header would keep the loop from moving on, and one beyond
    // the end would lead out of the buffer.
    ASSERT_GE(size, 8u);
    ASSERT_LE(size, static_cast<uint64_t>(end - begin));
    unsigned char const* payload = begin + 8;
    // The entry is added before going into the box, so the chunk offsets found further down belong
    // to the last track in the list.
    if (type == FOURCC('t', 'r', 'a', 'k'))
      traks.emplace_back();
    if (type == FOURCC('t', 'r', 'a', 'k') || type == FOURCC('m', 'd', 'i', 'a') ||
        type == FOURCC('m', 'i', 'n', 'f') || type == FOURCC('s', 't', 'b', 'l'))
      walk_boxes(payload, begin + size, traks);
    if (type == FOURCC('s', 't', 'c', 'o') || type == FOURCC('c', 'o', '6', '4')) {
      bool co64 = type == FOURCC('c', 'o', '6', '4');
      // The payload starts with 4 bytes of version and flags, then comes the count, then the
      // offsets from byte 8 on. Two offsets of 32 bits make a box of 8 + 8 + 8 = 24 bytes.
      uint32_t entries = be32(payload + 4);
      ASSERT_EQ(8 + 8 + uint64_t(entries) * (co64 ? 8 : 4), size);
      ASSERT_FALSE(traks.empty());
      traks.back().co64 = co64;
      for (uint32_t i = 0; i != entries; ++i)
        traks.back().chunk_offsets.push_back(co64 ? be64(payload + 8 + 8 * i) : be32(payload + 8 + 4 * i));
    }
    begin += size;
  }
}

// A parsed answer: its pieces, and where the media payload lies in it.
struct Answer
{
  std::vector<Piece> pieces;
  std::vector<WrittenTrak> traks;
  uint64_t payload_start = 0;  // output position of the first media byte
  uint64_t body_end = 0;
  uint64_t mdat_size = 0;  // as the mdat header says
  unsigned mdat_header = 0;
  std::vector<Piece> ranges;  // the file pieces, in order

  // The output position of a source byte that one of the ranges sends;
  // 0 when none does.
  uint64_t output_of(uint64_t source) const
  {
    uint64_t position = payload_start;
    for (Piece const& r : ranges) {
      if (source >= r.offset && source < r.offset + r.size)
        return position + (source - r.offset);
      position += r.size;
    }
    return 0;
  }
  std::vector<std::pair<uint64_t, uint64_t>> spans() const
  {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (Piece const& r : ranges)
      v.emplace_back(r.offset, r.size);
    return v;
  }
};

// Checks the shape every answer has (memory pieces, then the file ranges of
// the media in file order, none overlapping) and that every chunk offset
// points into the media it carries.
Answer check_answer(bucket_t* head, bool adaptive = false)
{
  Answer answer;
  answer.pieces = pieces_of(head);
  std::vector<Piece> const& p = answer.pieces;
  EXPECT_GE(p.size(), 3u);
  // EXPECT lets the function go on, and ASSERT can't be used as it returns a value, so a short
  // answer has to leave here before the pieces are indexed.
  if (p.size() < 3)
    return answer;
  // The moov is the first piece or, when something goes in front of it, the second. The mdat
  // header is the piece right after it.
  size_t moov = p[0].bytes.size() >= 12 && be32(p[0].bytes.data() + 4) == FOURCC('m', 'o', 'o', 'v') ? 0 : 1;
  std::vector<unsigned char> const& moov_bytes = p[moov].bytes;
  EXPECT_EQ(be32(moov_bytes.data()), moov_bytes.size());
  EXPECT_EQ(be32(moov_bytes.data() + 4), FOURCC('m', 'o', 'o', 'v'));
  walk_boxes(moov_bytes.data() + 8, moov_bytes.data() + moov_bytes.size(), answer.traks);

  Piece const& mdat = p[moov + 1];
  EXPECT_EQ(mdat.type, BUCKET_TYPE_MEMORY);
  EXPECT_EQ(be32(mdat.bytes.data() + 4), FOURCC('m', 'd', 'a', 't'));
  answer.mdat_header = static_cast<unsigned>(mdat.bytes.size());
  // A size field of 1 means that the real size follows the type as 64 bits, which makes the header
  // 16 bytes long.
  answer.mdat_size = be32(mdat.bytes.data()) == 1 ? be64(mdat.bytes.data() + 8) : be32(mdat.bytes.data());
  for (size_t i = 0; i <= moov + 1; ++i)
    answer.payload_start += p[i].bytes.size();
  answer.body_end = answer.payload_start;
  for (size_t i = moov + 2; i < p.size(); ++i) {
    EXPECT_EQ(p[i].type, BUCKET_TYPE_FILE);
    if (!answer.ranges.empty()) {
      // Strictly greater: ranges that merely touch must have been joined into one.
      EXPECT_GT(p[i].offset, answer.ranges.back().offset + answer.ranges.back().size);
    }
    answer.ranges.push_back(p[i]);
    answer.body_end += p[i].size;
  }
  if (adaptive) {
    EXPECT_TRUE(answer.ranges.empty());
  }
  // An adaptive answer has an mdat of only its 8-byte header. Otherwise the size covers the header
  // and the bytes of all ranges.
  EXPECT_EQ(answer.mdat_size, adaptive ? 8 : answer.body_end - answer.payload_start + answer.mdat_header);
  if (!adaptive) {
    for (WrittenTrak const& trak : answer.traks) {
      for (uint64_t offset : trak.chunk_offsets) {
        EXPECT_GE(offset, answer.payload_start);
        EXPECT_LT(offset, answer.body_end);
      }
    }
  }
  return answer;
}

// A context over hand-built records; the source file holds only the ftyp
// (when asked for): nothing reads the media.
struct Source
{
  // Declared first and therefore destroyed last, after the destructor has closed the file inside
  // it.
  corvena_test::TempDir dir;
  mp4_context_t context = {};
  // The duration starts at 0; output_mp4 sets it from the kept samples.
  Movie movie{1000, 0};
  Options options;
  bucket_t* buckets = nullptr;

  Source(uint64_t mdat_start, uint64_t mdat_size, unsigned ftyp_size = 24)
  {
    context.verbose_ = 0;
    context.mdat_atom.type_ = FOURCC('m', 'd', 'a', 't');
    context.mdat_atom.start_ = mdat_start;
    context.mdat_atom.size_ = mdat_size;
    // The 32-bit size field holds 1 when the size doesn't fit, as in the file format.
    context.mdat_atom.short_size_ = mdat_size > 0xffffffffu ? 1 : static_cast<uint32_t>(mdat_size);
    context.mdat_atom.end_ = mdat_start + mdat_size;
    context.filesize_ = mdat_start + mdat_size;
    context.moov_atom.size_ = 2000;
    if (ftyp_size != 0) {
      std::vector<unsigned char> ftyp(ftyp_size, 0);
      // The size is written into a single byte and the head takes 12 bytes, so ftyp_size has to be
      // 0 or between 12 and 255.
      unsigned char const head[] = {0, 0, 0, static_cast<unsigned char>(ftyp_size), 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
      std::copy(head, head + sizeof head, ftyp.begin());
      corvena_test::write_file(dir.file("source"), ftyp);
      context.infile = fopen(dir.file("source").c_str(), "rb");
      context.ftyp_atom.type_ = FOURCC('f', 't', 'y', 'p');
      context.ftyp_atom.size_ = ftyp_size;
      context.ftyp_atom.short_size_ = ftyp_size;
      context.ftyp_atom.end_ = ftyp_size;
    }
    // Borrowed: the movie member keeps ownership and exits it.
    context.moov = movie.moov;
  }
  ~Source()
  {
    buckets_exit(buckets);
    if (context.infile != nullptr)
      fclose(context.infile);
  }
  int run(std::vector<unsigned int> start, std::vector<unsigned int> end)
  {
    // Tests name only the tracks they use; the entries up to MAX_TRACKS are filled with 0. Both
    // vectors are copies, so output_mp4 works on its own start and end values.
    start.resize(MAX_TRACKS);
    end.resize(MAX_TRACKS);
    return output_mp4(&context, start.data(), end.data(), &buckets, options.options);
  }
};

// One sample per chunk at the given positions, 1000 ticks each.
TrackPlan at_positions(std::vector<uint64_t> positions, uint32_t size)
{
  TrackPlan plan;
  plan.positions = positions;
  plan.sizes = filled(positions.size(), size);
  plan.durations = filled(positions.size(), 1000);
  plan.chunk_sizes = filled(positions.size(), 1);
  return plan;
}

std::vector<uint64_t> stride(uint64_t first, uint64_t step, size_t n)
{
  std::vector<uint64_t> v;
  for (size_t i = 0; i != n; ++i)
    v.push_back(first + i * step);
  return v;
}

std::vector<uint64_t> plus(std::vector<uint64_t> v, uint64_t last)
{
  v.push_back(last);
  return v;
}

}  // namespace

// Track A's first sample at 50008, first kept at 60008; track B's first at
// 52008, first kept at 61000; source mdat at 50000 of 1000000 bytes. Both
// reach their first kept sample at 10 s. The media data holds the kept
// samples and nothing else: the bytes between them (other samples, or none)
// are not sent.
TEST(OutputMp4, MediaRangeAndShift)
{
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case
  {
    char const* name;
    unsigned ftyp;
    bool cut_at_end;
    bool adaptive;
    uint64_t mdat_size;  // in the new header
    Spans ranges;
  };
  Case const cases[] = {
      {"worked example", 24, false, false, 4008, {{60008, 2000}, {690000, 1000}, {700000, 1000}}},
      {"both tracks cut before their end", 24, true, false, 2008, {{60008, 2000}}},
      {"no ftyp", 0, false, false, 4008, {{60008, 2000}, {690000, 1000}, {700000, 1000}}},
      {"adaptive", 24, false, true, 8, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(50000, 1000000, c.ftyp);
    source.options.options->adaptive = c.adaptive;
    // Samples 10 and 11 of track A fill 60008 to 62008, and sample 8 of track B lies inside that,
    // at 61000 to 62000. The three overlap into one range of 2000 bytes; the samples at 690000 and
    // 700000 add 1000 each, so the mdat has 4000 + 8 bytes.
    std::vector<uint64_t> a = stride(50008, 1000, 12);  // sample 10 at 60008
    std::vector<uint64_t> b = stride(52008, 1124, 9);   // sample 8 at 61000
    trak_t* ta = source.movie.add(at_positions(plus(a, 700000), 1000));
    TrackPlan plan_b = at_positions(plus(b, 690000), 1000);
    // A sample lasts 1000 / 800 = 1.25 s here, so sample 8 starts at 10 s. Two kept samples take
    // 2.5 s, which is 2500 in the movie's timescale of 1000, the unit of the tkhd duration checked
    // below.
    plan_b.timescale = 800;  // 1000 ticks a sample: sample 8 at 10 s
    trak_t* tb = source.movie.add(plan_b);
    std::vector<unsigned int> end = {13, 10};
    // Leaves out the last, far away sample of each track.
    if (c.cut_at_end)
      end = {12, 9};
    ASSERT_EQ(source.run({10, 8}, end), 1);

    Answer answer = check_answer(source.buckets, c.adaptive);
    std::vector<Piece> const& p = answer.pieces;
    // The ftyp and a free box of 35 bytes share the first piece. Without an ftyp the free box
    // stands there alone.
    size_t const header = c.ftyp + 35;
    if (c.ftyp != 0) {
      ASSERT_EQ(p[0].bytes.size(), header);
      EXPECT_EQ(be32(p[0].bytes.data() + 4), FOURCC('f', 't', 'y', 'p'));
    }
    std::vector<unsigned char> const& first = p[0].bytes;
    std::string free_box(first.end() - 35, first.end());
    // The length is given because the text starts with zero bytes. The literal is split after
    // \x23, as the f of the next word would otherwise be read as a further hex digit.
    EXPECT_EQ(free_box, std::string("\0\0\0\x23" "free" "video served by mod_corvena", 35));
    uint64_t const moov_size = p[1].bytes.size();
    EXPECT_EQ(answer.mdat_size, c.mdat_size);
    EXPECT_EQ(answer.mdat_header, 8u);
    EXPECT_EQ(answer.payload_start, header + moov_size + 8);
    if (c.adaptive) {
      EXPECT_EQ(p.size(), 3u);
      EXPECT_EQ(p[2].bytes, (std::vector<unsigned char>{0, 0, 0, 8, 'm', 'd', 'a', 't'}));
    } else {
      EXPECT_EQ(answer.spans(), c.ranges);
    }
    // Chunk offsets follow the layout: 60008 at the payload's start, 61000
    // inside the same stretch, the later samples after it.
    uint64_t const at = answer.payload_start;
    // Track A's samples 10 and 11 open the payload. Track B's sample at 690000 comes next at 2000,
    // so A's last one, at 700000, follows at 3000. Offsets are the same in the adaptive case,
    // although no media is sent with it.
    std::vector<uint64_t> chunks_a = {at, at + 1000};
    std::vector<uint64_t> chunks_b = {at + 992};
    if (!c.cut_at_end) {
      chunks_a.push_back(at + 3000);
      chunks_b.push_back(at + 2000);
    }
    ASSERT_EQ(answer.traks.size(), 2u);
    EXPECT_EQ(answer.traks[0].chunk_offsets, chunks_a);
    EXPECT_EQ(answer.traks[1].chunk_offsets, chunks_b);
    EXPECT_FALSE(answer.traks[0].co64);
    // Durations of the kept samples; the throttling table is filled.
    uint64_t const kept_a = c.cut_at_end ? 2000 : 3000;
    EXPECT_EQ(ta->mdia_->mdhd_->duration_, kept_a);
    EXPECT_EQ(tb->tkhd_->duration_, c.cut_at_end ? 1250u : 2500u);
    EXPECT_EQ(source.movie.moov->mvhd_->duration_, kept_a);
    EXPECT_EQ(source.options.options->seconds, static_cast<int>(kept_a / 1000 + 1));
    // Both tracks have a sample starting at time 0. Track B's ends later, at 992 + 1000 = 1992
    // against 1000 for track A, so it sets the entry.
    EXPECT_EQ(source.options.options->byte_offsets[0], at + 1992);
  }
}

// Tracks stored one after the other, and unreferenced bytes before the
// first sample: each track's kept samples are one range, nothing between.
TEST(OutputMp4, TracksStoredOneAfterTheOtherAreRangesInOneMdat)
{
  Source source(1000, 100000);
  source.movie.add(at_positions(stride(1008 + 4000, 1000, 20), 1000));  // 5008 .. 25008
  source.movie.add(at_positions(stride(30000, 500, 4), 500));           // 30000 .. 32000
  // Track A keeps 10 of its 20 samples, 5008 to 15008. The 14992 bytes up to track B are dropped,
  // so B's first chunk follows at 10000 in the payload.
  ASSERT_EQ(source.run({0, 0}, {10, 4}), 1);
  Answer answer = check_answer(source.buckets);
  EXPECT_EQ(answer.spans(), (std::vector<std::pair<uint64_t, uint64_t>>{{5008, 10000}, {30000, 2000}}));
  ASSERT_EQ(answer.traks.size(), 2u);
  EXPECT_EQ(answer.traks[0].chunk_offsets.front(), answer.payload_start);
  EXPECT_EQ(answer.traks[1].chunk_offsets, (std::vector<uint64_t>{answer.payload_start + 10000, answer.payload_start + 10500,
                                                                   answer.payload_start + 11000,
                                                                   answer.payload_start + 11500}));
}

// Small gaps are sent along while they add at most 1/256 of the kept bytes,
// the smallest first; the others split the media.
TEST(OutputMp4, SmallGapsAreSentAlong)
{
  TrackPlan plan = at_positions({1008, 101008, 102008, 202108}, 100000);
  plan.sizes = {100000, 1000, 100000, 100000};
  Source source(1000, 400000);
  source.movie.add(plan);
  ASSERT_EQ(source.run({0}, {4}), 1);
  // Kept 301000 bytes: a budget of 1175; the gaps are 0, 0 and 100 bytes.
  Answer answer = check_answer(source.buckets);
  // 100 bytes fit into the budget, so the gap is sent along and the range has 301000 + 100 bytes.
  EXPECT_EQ(answer.spans(), (std::vector<std::pair<uint64_t, uint64_t>>{{1008, 301100}}));

  // Here 3000 kept bytes allow only 11 bytes of gaps, but the gaps are 1000 and 6000, so each
  // sample becomes a range of its own.
  TrackPlan sparse = at_positions({1008, 3008, 10008}, 1000);
  Source apart(1000, 20000);
  apart.movie.add(sparse);
  ASSERT_EQ(apart.run({0}, {3}), 1);
  Answer split = check_answer(apart.buckets);
  EXPECT_EQ(split.spans(), (std::vector<std::pair<uint64_t, uint64_t>>{{1008, 1000}, {3008, 1000}, {10008, 1000}}));
  EXPECT_EQ(split.traks[0].chunk_offsets, (std::vector<uint64_t>{split.payload_start, split.payload_start + 1000,
                                                                  split.payload_start + 2000}));
}

TEST(OutputMp4, TracksWithoutKeptSamples)
{
  struct Case
  {
    char const* name;
    std::vector<TrackPlan> tracks;
    std::vector<unsigned int> start, end;
    int result;
    size_t traks_written;
  };
  TrackPlan video = at_positions(stride(1008, 1000, 10), 1000);
  TrackPlan audio = at_positions(stride(11008, 100, 10), 100);
  TrackPlan no_samples;
  // An empty range at the end of a track (10 to 10 of 10 samples) drops just that track, as long
  // as another one keeps samples. An empty range at its start (0 to 0) makes the whole request
  // fail.
  std::vector<Case> cases = {
      {"a track without samples is left out", {no_samples, audio}, {0, 0}, {0, 10}, 1, 1},
      {"a track past its end is left out", {video, audio}, {10, 0}, {10, 10}, 1, 1},
      {"nothing kept", {video, audio}, {10, 10}, {10, 10}, 0, 0},
      {"no samples anywhere", {no_samples}, {0}, {0}, 0, 0},
      // The video end aligned down to its first sample while the audio runs
      // on: the video would end the range before the audio's samples.
      {"empty track that cuts the range", {video, audio}, {0, 0}, {0, 10}, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(1000, 20000);
    for (TrackPlan const& t : c.tracks)
      source.movie.add(t);
    ASSERT_EQ(source.run(c.start, c.end), c.result);
    // A failed run must leave no buckets, and there is then no answer to take apart.
    if (c.result == 0) {
      EXPECT_EQ(source.buckets, nullptr);
      continue;
    }
    Answer answer = check_answer(source.buckets);
    EXPECT_EQ(answer.traks.size(), c.traks_written);
  }
}

TEST(OutputMp4, FragmentedSourceBecomesProgressive)
{
  // Samples in the index only, in two fragments; the context's mdat is the
  // last one, which does not hold the first fragment's samples.
  Source source(9000 - 8, 2000);
  // The moov owns the mvex once it is attached, so the test doesn't free it.
  mvex_t* mvex = mvex_init();
  source.movie.moov->mvex_ = mvex;
  TrackPlan plan;
  plan.fragments = true;
  plan.sizes = {100, 100, 100, 100};
  plan.durations = {1000, 1000, 1000, 1000};
  // Each pair of samples is contiguous, which gives two chunks and two ranges of 200 bytes. The
  // first lies in front of the context's mdat, so the ranges must come from the samples and not
  // from that box.
  plan.positions = {5000, 5100, 9000, 9100};
  plan.sync = {1, 3};
  source.movie.add(plan);
  ASSERT_EQ(source.run({0}, {4}), 1);
  Answer answer = check_answer(source.buckets);
  ASSERT_EQ(answer.traks.size(), 1u);
  EXPECT_EQ(answer.traks[0].chunk_offsets.size(), 2u);
  EXPECT_EQ(answer.spans(), (std::vector<std::pair<uint64_t, uint64_t>>{{5000, 200}, {9000, 200}}));
  // No mvex in the written movie.
  std::vector<unsigned char> const& moov = answer.pieces[1].bytes;
  // A search through the raw bytes finds the name at any depth, also inside boxes that walk_boxes
  // skips.
  EXPECT_EQ(std::string(moov.begin(), moov.end()).find("mvex"), std::string::npos);
}

// Offsets and sizes of 4 GiB and more: co64 where an offset needs it, the
// 16-byte mdat header where the size needs it.
TEST(OutputMp4, LargeSources)
{
  uint64_t const gib = uint64_t(1) << 30;
  struct Case
  {
    char const* name;
    uint64_t mdat_start, mdat_size;
    std::vector<uint64_t> positions;
    std::vector<uint32_t> sizes;
    unsigned start;
    unsigned mdat_header;
    bool co64;
  };
  // What counts is the position in the answer, not in the source. The first case reads beyond 5
  // GiB but sends 8 samples of 64 bytes, so 32-bit offsets will do. In the last case the media is
  // 0xffffff38 bytes, which still fits the 8-byte header, while the second chunk starts 0xfffffef8
  // bytes into the payload and is pushed over the limit by the boxes before it.
  Case const cases[] = {
      {"media beyond 4 GiB, small cut", 5 * gib, gib, stride(5 * gib + 8, 1000, 10), filled(10, 64), 2, 8, false},
      {"more than 4 GiB of media", 40, 6 * gib + 8, stride(48, gib, 6), filled(6, static_cast<uint32_t>(gib)), 0, 16,
       true},
      // Offsets that fit 32 bits in the source but not once the moov is
      // placed in front of the media.
      {"moov moves the last chunk beyond 4 GiB", 0, 0xffffff80u, {8, 0xffffff00u}, {0xffffff00u - 8, 64}, 0, 8, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // No ftyp is asked for, so no file is opened at all.
    Source source(c.mdat_start, c.mdat_size, 0);
    TrackPlan plan = at_positions(c.positions, 64);
    plan.sizes = c.sizes;
    source.movie.add(plan);
    ASSERT_EQ(source.run({c.start}, {static_cast<unsigned>(c.positions.size())}), 1);
    Answer answer = check_answer(source.buckets);
    EXPECT_EQ(answer.mdat_header, c.mdat_header);
    ASSERT_EQ(answer.traks.size(), 1u);
    EXPECT_EQ(answer.traks[0].co64, c.co64);
    std::vector<uint64_t> expected;
    for (size_t i = c.start; i != c.positions.size(); ++i)
      expected.push_back(answer.output_of(c.positions[i]));
    EXPECT_EQ(answer.traks[0].chunk_offsets, expected);
    EXPECT_EQ(expected.front(), answer.payload_start);
  }
}

TEST(OutputMp4, UnreadableFtypFails)
{
  Source source(1000, 20000);
  // The file opened by Source is closed first, as the destructor closes only the one that infile
  // points to at the end.
  fclose(source.context.infile);
  // Opening /dev/null works but each read hits the end at once, so the 24 bytes of ftyp announced
  // in the context can't be read.
  source.context.infile = fopen("/dev/null", "rb");
  source.movie.add(at_positions(stride(1008, 1000, 10), 1000));
  EXPECT_EQ(source.run({0}, {10}), 0);
  EXPECT_EQ(source.buckets, nullptr);
}
