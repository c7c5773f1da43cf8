// The segment cache: a kept adaptive answer is byte for byte the one made
// afresh, lent from shared memory; a changed, replaced or unsettled file
// is never answered from what was kept; the budget bounds the bytes held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "movie_cache.h"
#include "mp4_process.h"
#include "segment_cache.h"
#include "support.h"

namespace {

using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::set_mtime;
using corvena_test::settled_copy;
using corvena_test::TempDir;
using corvena_test::write_file;

struct Answer
{
  int status = 0;
  std::vector<unsigned char> body;
  std::vector<uint64_t> byte_offsets;
  // Memory buckets, and how many of them were lent from a share.
  int memory_buckets = 0;
  int shared_buckets = 0;

  bool operator==(Answer const& other) const
  {
    return status == other.status && body == other.body && byte_offsets == other.byte_offsets;
  }
};

std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
  return out << "status " << answer.status << ", " << answer.body.size() << " bytes, " << answer.byte_offsets.size()
             << " seconds";
}

// One request as the server makes it: from the file open for it.
Answer request(std::string const& path, std::string const& query)
{
  Answer answer;
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    if (fd >= 0)
      close(fd);
    return answer;
  }
  mp4_split_options_t* options = mp4_split_options_init();
  EXPECT_EQ(mp4_split_options_set(options, query.c_str(), query.size() + 1), 1) << query;
  options->segment_seconds = 2;
  options->url_name = "movie.mp4";
  bucket_t* head = nullptr;
  mp4_source_t const source = {fd, path.c_str(), static_cast<uint64_t>(st.st_size), nullptr, nullptr};
  answer.status = mp4_process_source(&source, 0, &head, options);
  bucket_t const* b = head;
  do {
    if (b == nullptr)
      break;
    if (b->type_ == BUCKET_TYPE_MEMORY) {
      ++answer.memory_buckets;
      answer.shared_buckets += b->share_ != nullptr ? 1 : 0;
      unsigned char const* bytes = static_cast<unsigned char const*>(b->buf_);
      answer.body.insert(answer.body.end(), bytes, bytes + b->size_);
    } else {
      EXPECT_EQ(b->type_, BUCKET_TYPE_FILE);
      size_t const at = answer.body.size();
      answer.body.resize(at + b->size_);
      EXPECT_EQ(pread(fd, answer.body.data() + at, b->size_, static_cast<off_t>(b->offset_)),
                static_cast<ssize_t>(b->size_));
    }
    b = b->next_;
  } while (b != head);
  if (options->byte_offsets != nullptr)
    answer.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  buckets_exit(head);
  mp4_split_options_exit(options);
  close(fd);
  return answer;
}

mp4_segment_cache_stats_t stats()
{
  mp4_segment_cache_stats_t s;
  mp4_segment_cache_get_stats(&s);
  return s;
}

// Each test starts with both caches empty; the segment cache is left off.
class SegmentCache : public ::testing::Test
{
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear()
  {
    mp4_segment_cache_set_budget(0);
    mp4_segment_cache_clear();
    mp4_cache_set_budget(0);
    mp4_cache_clear();
  }
};

char const* const queries[] = {
    "format=ts&segment=1",
    "format=ts&segment=2&track=1",
    "format=ts&start=0.5&end=2.5",
    "format=m4s&track=1&segment=2",
    "format=m4s&segment=1",
    "format=init&track=2",
    "format=m3u8",
    "format=m3u8&track=2",
    "format=mpd",
};

TEST_F(SegmentCache, KeptAnswersAreTheAnswersMadeAfresh)
{
  TempDir dir;
  for (char const* name : {"h264_aac_bframes.mp4", "two_audio.mp4", "video_only.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = settled_copy(dir, name, "movie.mp4");
    std::vector<Answer> made;
    for (char const* query : queries) made.push_back(request(path, query));
    EXPECT_EQ(made[0].status, 200);
    EXPECT_FALSE(made[0].byte_offsets.empty()) << "an MPEG-TS answer has its throttling table";

    // The movie cache on or off underneath makes no difference.
    for (uint64_t movie_budget : {uint64_t(0), uint64_t(64) << 20}) {
      mp4_segment_cache_clear();
      mp4_cache_set_budget(movie_budget);
      mp4_segment_cache_set_budget(uint64_t(16) << 20);
      mp4_segment_cache_stats_t const before = stats();
      for (int pass = 0; pass != 2; ++pass)
        for (size_t q = 0; q != std::size(queries); ++q) {
          SCOPED_TRACE(std::string("pass ") + std::to_string(pass) + ", " + queries[q]);
          Answer const answer = request(path, queries[q]);
          EXPECT_EQ(answer, made[q]);
          if (answer.status == 200) {
            EXPECT_EQ(answer.shared_buckets, answer.memory_buckets) << "memory lent from the kept answer";
          }
        }
      mp4_segment_cache_stats_t const after = stats();
      uint64_t answered = 0;
      for (Answer const& answer : made) answered += answer.status == 200 ? 1 : 0;
      // Refusals are kept of nothing: made again every time.
      EXPECT_EQ(after.misses - before.misses, 2 * std::size(queries) - answered);
      EXPECT_EQ(after.hits - before.hits, answered);
      EXPECT_EQ(after.entries, answered);
      mp4_segment_cache_set_budget(0);
    }
  }
}

// A kept segment decodes as the one made afresh does.
TEST_F(SegmentCache, KeptSegmentDecodes)
{
  REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4", "movie.mp4");
  mp4_segment_cache_set_budget(uint64_t(16) << 20);
  request(path, "format=ts&segment=2");
  uint64_t const hits = stats().hits;
  Answer const kept = request(path, "format=ts&segment=2");
  ASSERT_EQ(stats().hits, hits + 1);
  std::string const ts = dir.file("kept.ts");
  write_file(ts, kept.body);
  std::string output;
  int const code = corvena_test::run("ffmpeg -nostdin -v error -i '" + ts + "' -map 0 -f null - 2>&1", &output);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "");
}

// Ways a file at the same path changes (or is not settled yet); none may
// be answered from what was kept of it.
TEST_F(SegmentCache, ChangedOrUnsettledFileIsNotAnsweredFromIt)
{
  struct Case
  {
    char const* name;
    void (*change)(std::string const& path);
  };
  Case const cases[] = {
      {"replaced by another movie",
       [](std::string const& path) {
         std::string const next = path + ".new";
         write_file(next, read_file(fixture("two_audio.mp4")));
         set_mtime(next, 1800);
         ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
       }},
      {"rewritten in place, same size, one byte changed",
       [](std::string const& path) {
         std::vector<unsigned char> bytes = read_file(path);
         bytes[bytes.size() - 100] ^= 0x5a;  // media of the last segment
         write_file(path, bytes);
         set_mtime(path, 1800);
       }},
      {"touched", [](std::string const& path) { set_mtime(path, 1800); }},
      {"written just now", [](std::string const& path) { set_mtime(path, 0); }},
  };
  TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = settled_copy(dir, "h264_aac_bframes.mp4", "movie.mp4");
    mp4_segment_cache_set_budget(uint64_t(16) << 20);
    mp4_segment_cache_clear();
    char const* const last = "format=ts&start=3";
    request(path, "format=ts&segment=1");
    request(path, last);
    ASSERT_EQ(stats().entries, 2u);
    c.change(path);

    // What the file holds now, answered afresh from a copy of it.
    std::string const copy = dir.file("copy.mp4");
    write_file(copy, read_file(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec const times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    Answer const fresh = request(copy, last);
    bool const settled = std::string(c.name) != "written just now";

    mp4_segment_cache_stats_t const before = stats();
    EXPECT_EQ(request(path, last), fresh);
    EXPECT_EQ(stats().hits, before.hits);
    // Nothing of the old file is held any more.
    EXPECT_EQ(stats().entries, before.entries - 2 + (settled ? 1 : 0));
    EXPECT_EQ(request(path, last), fresh);
    EXPECT_EQ(stats().hits, before.hits + (settled ? 1 : 0));
  }
}

TEST_F(SegmentCache, BudgetBoundsTheBytesHeld)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4", "movie.mp4");
  mp4_segment_cache_set_budget(uint64_t(16) << 20);
  uint64_t largest = 0;
  std::vector<std::string> ranges;
  for (int tenth = 0; tenth != 30; ++tenth)
    ranges.push_back("format=ts&start=" + std::to_string(tenth / 10.0) + "&end=" + std::to_string(1 + tenth / 10.0));
  uint64_t first = 0;
  for (std::string const& query : ranges) {
    uint64_t const held = stats().bytes;
    request(path, query);
    largest = std::max(largest, stats().bytes - held);
    if (first == 0)
      first = stats().bytes - held;
  }
  ASSERT_GT(largest, 0u);
  // Room for ten of the largest: the least recently used go, the bytes
  // stay within the budget.
  uint64_t const budget = 10 * largest;
  mp4_segment_cache_set_budget(budget);
  EXPECT_LE(stats().bytes, budget);
  mp4_segment_cache_stats_t const before = stats();
  for (std::string const& query : ranges) {
    request(path, query);
    EXPECT_LE(stats().bytes, budget);
  }
  EXPECT_GT(stats().evictions, before.evictions);
  EXPECT_LT(stats().entries, ranges.size());
  // An answer of more than an eighth of the budget is not kept at all.
  mp4_segment_cache_set_budget(7 * first);
  mp4_segment_cache_clear();
  request(path, ranges[0]);
  EXPECT_EQ(stats().entries, 0u);
}

}  // namespace
