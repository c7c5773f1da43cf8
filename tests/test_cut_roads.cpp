// The two roads to an answer give the same answer: the compact movie with
// its tables read in place (movie_summary_init, movie_cut) and the sample
// index of an opened movie (mp4_open, mp4_split, output_mp4). Same status,
// same body bytes, same throttling table, for every fixture and query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "movie_cut.h"
#include "movie_summary.h"
#include "mp4_io.h"
#include "output_mp4.h"
#include "scan_pool.h"
#include "support.h"

namespace {

using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::TempDir;

// Ranges larger than this are compared by place, not read.
uint64_t const read_ranges_up_to = uint64_t(64) << 20;

struct Answer
{
  int status = 0;
  std::vector<unsigned char> body;  // memory bytes and the bytes of small ranges
  std::vector<std::pair<uint64_t, uint64_t>> large_ranges;
  std::vector<uint64_t> byte_offsets;

  bool operator==(Answer const& other) const
  {
    return status == other.status && body == other.body && large_ranges == other.large_ranges &&
           byte_offsets == other.byte_offsets;
  }
};

std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
  return out << "status " << answer.status << ", " << answer.body.size() << " body bytes, "
             << answer.large_ranges.size() << " large ranges, " << answer.byte_offsets.size() << " seconds";
}

// Whether the compact road's answers may hold rows made from the file,
// and how many such buckets they held.
bool rows_from_file = false;
uint64_t rows_buckets = 0;

void take_buckets(std::string const& path, bucket_t* head, Answer* answer)
{
  if (head == nullptr)
    return;
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  bucket_t const* b = head;
  do {
    if (b->type_ == BUCKET_TYPE_MEMORY) {
      unsigned char const* bytes = static_cast<unsigned char const*>(b->buf_);
      answer->body.insert(answer->body.end(), bytes, bytes + b->size_);
    } else if (b->type_ == BUCKET_TYPE_ROWS) {
      // Read as a sender does, a piece at a time, the pieces ending within
      // rows.
      bucket_rows_t const* rows = static_cast<bucket_rows_t const*>(b->buf_);
      ++rows_buckets;
      size_t const at = answer->body.size();
      answer->body.resize(at + b->size_);
      for (uint64_t from = 0; from < b->size_; from += 7) {
        uint64_t const length = b->size_ - from < 7 ? b->size_ - from : 7;
        EXPECT_EQ(bucket_rows_read(rows, fd, from, answer->body.data() + at + from, length), 1);
      }
    } else if (b->size_ <= read_ranges_up_to) {
      size_t const at = answer->body.size();
      answer->body.resize(at + b->size_);
      EXPECT_EQ(pread(fd, answer->body.data() + at, b->size_, static_cast<off_t>(b->offset_)),
                static_cast<ssize_t>(b->size_));
    } else {
      answer->large_ranges.emplace_back(b->offset_, b->size_);
    }
    b = b->next_;
  } while (b != head);
  close(fd);
}

// A query, with "exact:" in front for an exact start.
mp4_split_options_t* options_for(std::string query)
{
  mp4_split_options_t* options = mp4_split_options_init();
  std::string const exact = "exact:";
  if (query.compare(0, exact.size(), exact) == 0) {
    options->exact_start = 1;
    query.erase(0, exact.size());
  }
  mp4_split_options_set(options, query.c_str(), query.size());
  return options;
}

uint64_t size_of(std::string const& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The reference: the file opened and indexed for this request alone.
Answer reference_answer(std::string const& path, std::string const& query)
{
  Answer answer;
  mp4_split_options_t* options = options_for(query);
  bucket_t* head = nullptr;
  answer.status = 415;
  mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(size_of(path)), MP4_OPEN_ALL, 0);
  if (context != nullptr) {
    unsigned int starts[MAX_TRACKS] = {0};
    unsigned int ends[MAX_TRACKS] = {0};
    if (context->moov != nullptr && mp4_split(context, starts, ends, options) &&
        output_mp4(context, starts, ends, &head, options))
      answer.status = 200;
    mp4_close(context);
  }
  if (answer.status == 200) {
    take_buckets(path, head, &answer);
    if (options->byte_offsets != nullptr)
      answer.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  }
  buckets_exit(head);
  mp4_split_options_exit(options);
  return answer;
}


Answer summary_answer(movie_summary_t const* summary, std::string const& path, std::string const& query)
{
  Answer answer;
  mp4_split_options_t* options = options_for(query);
  options->rows_from_file = rows_from_file ? 1 : 0;
  bucket_t* head = nullptr;
  mp4_throttle_t throttle;
  answer.status = movie_cut(summary, 0, options, &head, &throttle);
  if (answer.status == 200) {
    take_buckets(path, head, &answer);
    if (throttle.byte_offsets != nullptr)
      answer.byte_offsets.assign(throttle.byte_offsets, throttle.byte_offsets + throttle.seconds);
  } else {
    EXPECT_EQ(head, nullptr) << "a refusal appends nothing";
  }
  EXPECT_EQ(options->byte_offsets, nullptr) << "the request's options are only read";
  free(throttle.byte_offsets);
  buckets_exit(head);
  mp4_split_options_exit(options);
  return answer;
}

// The cuts of the end-to-end tests, whole and long answers, adaptive
// answers, bounds at and past the ends, and refusals.
char const* const queries[] = {
    "",
    "start=1.5",
    "start=2",
    "start=1.3&end=3.2",
    "end=100",
    "start=100",
    "start=3&end=1",
    "end=0.5",
    "start=0.04&end=0.08",
    "start=3.9",
    "start=0.5&end=1.5",
    "start=1&end=1.04",
    "adaptive=1",
    "start=1.5&adaptive=1",
    "start=1.5&end=2.5&adaptive=1",
    "end=-1",
    "start=-3&end=2",
    "exact:start=1.5",
    "exact:start=0.5&end=3",
    "exact:start=2&end=3.1",
};

struct Fixture
{
  char const* name;
  bool summarised;  // the compact movie takes it (else it needs the index)
};

Fixture const fixtures[] = {
    {"h264_aac_bframes.mp4", true}, {"h264_baseline.mp4", true},       {"quicktime.mov", true},
    {"audio_only.m4a", true},       {"video_only.mp4", true},          {"two_audio.mp4", true},
    {"audio_two_tracks.m4a", true}, {"moov_last.mp4", true},           {"fragmented.mp4", false},
    {"fragmented_dbmo.mp4", false}, {"fragmented_mfra.mp4", false},    {"fragmented_nomfra.mp4", false},
    {"fragmented.ismv", false},     {"edit_offset.mov", true},         {"no_edits.mp4", true},
    {"delayed_audio.mp4", true},
};

// Both kinds of compact movie: the one kept between requests and the one
// made for one answer.
void expect_same_answers(std::string const& path, std::vector<char const*> const& cuts)
{
  movie_summary_t* kept = movie_summary_init(path.c_str(), size_of(path));
  ASSERT_NE(kept, nullptr) << path;
  movie_summary_t* once = movie_summary_init_fd_for_one_answer(-1, path.c_str(), size_of(path));
  ASSERT_NE(once, nullptr) << path;
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  for (char const* query : cuts) {
    SCOPED_TRACE(std::string("query \"") + query + "\"");
    Answer const expected = reference_answer(path, query);
    EXPECT_EQ(summary_answer(kept, path, query), expected);
    EXPECT_EQ(summary_answer(once, path, query), expected) << "made for one answer";
    corvena_summary::reading_rows_t const rows(kept, fd);
    EXPECT_EQ(summary_answer(kept, path, query), expected) << "rows read from the file";
  }
  close(fd);
  movie_summary_exit(once);
  movie_summary_exit(kept);
}

// Once with the defaults, once with every slice of sample sizes sent from
// the source file, and once more with every slice of rows made from the
// file as the answer is sent.
TEST(CutRoads, EveryFixtureAndQueryGivesTheReferenceAnswer)
{
  struct Mode
  {
    uint64_t minimum;
    bool rows;
  };
  for (Mode const mode : {Mode{uint64_t(16) << 10, false}, Mode{0, false}, Mode{0, true}}) {
    movie_cut_set_source_slice_minimum(mode.minimum);
    rows_from_file = mode.rows;
    SCOPED_TRACE("slices from the file from " + std::to_string(mode.minimum) + " bytes" +
                 (mode.rows ? ", rows made from the file" : ""));
    for (Fixture const& f : fixtures) {
      SCOPED_TRACE(f.name);
      std::string const path = fixture(f.name);
      movie_summary_t* summary = movie_summary_init(path.c_str(), size_of(path));
      EXPECT_EQ(summary != nullptr, f.summarised);
      movie_summary_exit(summary);
      if (f.summarised)
        expect_same_answers(path, std::vector<char const*>(std::begin(queries), std::end(queries)));
    }
  }
  movie_cut_set_source_slice_minimum(uint64_t(16) << 10);
  rows_from_file = false;
  EXPECT_GT(rows_buckets, 100u) << "answers held rows made from the file";
}

// Beyond 4 GiB: a sparse copy with a hole in its media and co64 tables.
TEST(CutRoads, SourceBeyondFourGiBGivesTheReferenceAnswer)
{
  TempDir dir;
  std::string const path = dir.file("large.mp4");
  std::string const original = fixture("h264_aac_bframes.mp4");
  ASSERT_NO_THROW(corvena_test::write_sparse_copy(original, path, read_file(original).size() / 2, uint64_t(5) << 30));
  expect_same_answers(path, {"", "start=1.5", "start=3", "start=0.5&end=1.5", "start=1.3&end=3.2"});
}

// Tracks stored one after the other, unreferenced bytes before and between
// the samples: several ranges in one mdat on both roads.
TEST(CutRoads, MediaInStretchesGivesTheReferenceAnswer)
{
  REQUIRE_TOOL("python3");
  TempDir dir;
  std::string const relayout = fixture("relayout.py");
  std::string const original = fixture("h264_aac_bframes.mp4");
  for (char const* options : {"--tracks-apart", "--lead 100000 --gap 300000", "--tracks-apart --gap 5000"}) {
    SCOPED_TRACE(options);
    std::string const path = dir.file("stretches.mp4");
    ASSERT_EQ(corvena_test::run("python3 '" + relayout + "' '" + original + "' '" + path + "' " + options), 0);
    expect_same_answers(path, {"", "start=1.5", "start=1.3&end=3.2", "exact:start=2.5", "start=1.5&adaptive=1"});
  }
}

// Tables of many rows: the compact movie reads them in blocks, on the scan
// threads or in the caller alone, and every mark after the first block
// adds what the blocks before it counted. Cuts in every stretch of the
// tables, against the reference.
// A movie of long tables (tests/fixtures/many_rows.py) made in `dir`.
std::string make_many_rows(TempDir& dir)
{
  std::string const path = dir.file("many_rows.mp4");
  EXPECT_EQ(corvena_test::run("python3 '" + fixture("many_rows.py") + "' '" + fixture("h264_aac_bframes.mp4") + "' '" +
                              path + "'"),
            0);
  return path;
}

TEST(CutRoads, LongTablesReadInBlocksGiveTheReferenceAnswer)
{
  REQUIRE_TOOL("python3");
  TempDir dir;
  std::string const path = make_many_rows(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  unsigned const threads = corvena_scan_threads();
  for (unsigned scan_threads : {0u, 3u}) {
    SCOPED_TRACE(std::to_string(scan_threads) + " scan threads");
    corvena_set_scan_threads(scan_threads);
    expect_same_answers(path, {"", "start=900", "start=1310.5&end=1400", "start=2700&end=2701", "start=3999",
                               "exact:start=2100.3&end=2300", "start=3100&end=3200&adaptive=1"});
  }
  corvena_set_scan_threads(threads);
}

// Searches that start from a chunk found before, or step back from the
// last one, find what a search of the whole table finds: the same chunk,
// row and first sample; the same first chunk beyond an offset.
TEST(CutRoads, ChunkSearchesNearAKnownChunkAgreeWithWholeSearches)
{
  REQUIRE_TOOL("python3");
  TempDir dir;
  std::string const many_rows = make_many_rows(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (std::string const& path : {many_rows, fixture("h264_aac_bframes.mp4"), fixture("two_audio.mp4")}) {
    SCOPED_TRACE(path);
    movie_summary_t* summary = movie_summary_init(path.c_str(), size_of(path));
    ASSERT_NE(summary, nullptr);
    for (uint32_t t = 0; t != summary->tracks; ++t) {
      corvena_summary::track_summary_t const& track = summary->track[t];
      uint32_t const chunks = track.stco.entries;
      ASSERT_GT(chunks, 2u);
      for (uint32_t from : {chunks - 1, chunks / 2, 40u < chunks ? 40u : 1u}) {
        corvena_summary::chunk_at_t const known = corvena_summary::chunk_at(track, from);
        for (uint32_t back : {0u, 1u, 2u, 5u, 31u, 32u, 33u, 100u, 5000u, from}) {
          uint32_t const chunk = from - (back < from ? back : from);
          corvena_summary::chunk_at_t const got = corvena_summary::chunk_at_or_before(track, known, chunk);
          corvena_summary::chunk_at_t const want = corvena_summary::chunk_at(track, chunk);
          ASSERT_EQ(std::make_tuple(got.row, got.chunk, got.first_sample, got.samples, got.id, got.row_end_chunk),
                    std::make_tuple(want.row, want.chunk, want.first_sample, want.samples, want.id,
                                    want.row_end_chunk))
              << "track " << t << " from " << from << " chunk " << chunk;
        }
      }
      if (!track.chunks_ascending)
        continue;
      for (uint32_t first : {0u, chunks / 3}) {
        uint64_t const first_offset = corvena_summary::chunk_offset(track, first) + 1;
        for (uint32_t last : {chunks - 1, first + 1, first + 40 < chunks ? first + 40 : chunks - 1}) {
          for (uint32_t at : {first, first + 1, (first + last) / 2, last - 1, last}) {
            for (int64_t nudge : {-1, 0, 1}) {
              uint64_t const floor = corvena_summary::chunk_offset(track, at) + static_cast<uint64_t>(nudge);
              uint32_t want = first;
              while (want != last && (want == first ? first_offset : corvena_summary::chunk_offset(track, want)) <= floor)
                ++want;
              EXPECT_EQ(corvena_summary::first_chunk_above(track, first, first_offset, last, floor), want)
                  << "track " << t << " chunks [" << first << ", " << last << ") floor " << floor;
            }
          }
        }
      }
    }
    movie_summary_exit(summary);
  }
}

// What the compact movie does not take is left to the index, untouched.
TEST(CutRoads, FilesTheSummaryDoesNotTake)
{
  TempDir dir;
  std::vector<unsigned char> const movie = read_file(fixture("h264_baseline.mp4"));
  struct Case
  {
    char const* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", std::vector<unsigned char>(movie.begin(), movie.begin() + movie.size() / 2)});
  cases.push_back({"empty", {}});
  cases.push_back({"not a movie", std::vector<unsigned char>(4096, 'x')});
  for (Case const& c : cases) {
    std::string const path = dir.file(std::string(c.what) + ".mp4");
    corvena_test::write_file(path, c.bytes);
    EXPECT_EQ(movie_summary_init(path.c_str(), c.bytes.size()), nullptr) << c.what;
  }
  // A size other than the file's.
  std::string const path = fixture("h264_baseline.mp4");
  EXPECT_EQ(movie_summary_init(path.c_str(), movie.size() + 1), nullptr);
  EXPECT_EQ(movie_summary_init(dir.file("missing.mp4").c_str(), 100), nullptr);
}

// The samples of a time range as a reader of the compact movie sees them
// are those of the reference index.
TEST(CutRoads, SamplesOfARangeMatchTheIndex)
{
  for (char const* name : {"h264_aac_bframes.mp4", "quicktime.mov", "two_audio.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = fixture(name);
    movie_summary_t* summary = movie_summary_init(path.c_str(), size_of(path));
    ASSERT_NE(summary, nullptr);
    mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(size_of(path)), MP4_OPEN_ALL, 0);
    ASSERT_NE(context, nullptr);
    unsigned int starts[MAX_TRACKS] = {0};
    unsigned int ends[MAX_TRACKS] = {0};
    mp4_split_options_t* options = options_for("");
    ASSERT_TRUE(mp4_split(context, starts, ends, options));
    ASSERT_EQ(movie_summary_tracks(summary), context->moov->tracks_);
    for (uint32_t t = 0; t != context->moov->tracks_; ++t) {
      trak_t const* trak = context->moov->traks_[t];
      ASSERT_EQ(movie_summary_samples(summary, t), trak->samples_size_);
      std::vector<movie_sample_t> seen;
      uint32_t const first = trak->samples_size_ / 3;
      movie_summary_each_sample(
          summary, t, first, trak->samples_size_,
          [](void* data, movie_sample_t const* sample) {
            static_cast<std::vector<movie_sample_t>*>(data)->push_back(*sample);
            return 1;
          },
          &seen);
      ASSERT_EQ(seen.size(), trak->samples_size_ - first);
      for (uint32_t s = first; s != trak->samples_size_; ++s) {
        samples_t const& row = trak->samples_[s];
        movie_sample_t const& got = seen[s - first];
        ASSERT_EQ(got.dts, row.pts_) << s;
        ASSERT_EQ(got.cto, row.cto_) << s;
        ASSERT_EQ(got.size, row.size_) << s;
        ASSERT_EQ(got.offset, row.pos_) << s;
        ASSERT_EQ(got.is_keyframe != 0, row.is_ss_ != 0) << s;
      }
      EXPECT_EQ(movie_summary_sample_at(summary, t, trak->samples_[first].pts_),
                std::lower_bound(trak->samples_, trak->samples_ + trak->samples_size_, trak->samples_[first].pts_,
                                 [](samples_t const& a, uint64_t b) { return a.pts_ < b; }) -
                    trak->samples_);
    }
    mp4_split_options_exit(options);
    mp4_close(context);
    movie_summary_exit(summary);
  }
}

}  // namespace
