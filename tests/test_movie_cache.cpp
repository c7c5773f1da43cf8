// The movie cache: answers made from a kept movie are byte for byte those
// made by opening the file, a changed or replaced file is never answered
// from its old entry, and the budget releases the least recently used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "movie_cache.h"
#include "mp4_process.h"
#include "support.h"

namespace {

using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::set_mtime;
using corvena_test::settled_copy;
using corvena_test::TempDir;
using corvena_test::write_file;

// One answer: status, pieces (memory bytes or file ranges), throttling table.
struct Piece
{
  bool memory = false;
  std::vector<unsigned char> bytes;
  uint64_t offset = 0;
  uint64_t size = 0;

  bool operator==(Piece const& other) const
  {
    return memory == other.memory && bytes == other.bytes && offset == other.offset && size == other.size;
  }
};

// Pieces as the body's bytes: file ranges up to this size are read, so that
// answers that send the same bytes from memory or from the file compare
// equal; adjacent memory pieces are joined.
uint64_t const read_ranges_up_to = uint64_t(64) << 20;

struct Answer
{
  int status = 0;
  std::vector<Piece> pieces;
  std::vector<uint64_t> byte_offsets;
  // Buckets as handed out, before the ranges were read: how many were
  // file ranges, and the bytes of the memory ones.
  size_t file_buckets = 0;
  uint64_t memory_bytes = 0;

  bool operator==(Answer const& other) const
  {
    return status == other.status && pieces == other.pieces && byte_offsets == other.byte_offsets;
  }
};

std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
  out << "status " << answer.status << ", " << answer.pieces.size() << " pieces:";
  for (Piece const& p : answer.pieces) {
    if (p.memory)
      out << " [" << p.bytes.size() << " bytes]";
    else
      out << " [file " << p.offset << "+" << p.size << "]";
  }
  return out << ", " << answer.byte_offsets.size() << " seconds";
}

// `meanwhile` runs between the making of the answer and the reading of it.
Answer request(std::string const& path, std::string const& query, void (*meanwhile)() = nullptr)
{
  Answer answer;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no file " << path;
    return answer;
  }
  mp4_split_options_t* options = mp4_split_options_init();
  EXPECT_NE(options, nullptr);
  if (options == nullptr)
    return answer;
  EXPECT_EQ(mp4_split_options_set(options, query.c_str(), query.size() + 1), 1) << query;
  bucket_t* head = nullptr;
  answer.status = mp4_process(path.c_str(), static_cast<uint64_t>(st.st_size), 0, &head, options);
  if (meanwhile != nullptr)
    meanwhile();
  if (head != nullptr) {
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    bucket_t const* b = head;
    do {
      Piece piece;
      piece.memory = b->type_ == BUCKET_TYPE_MEMORY || b->size_ <= read_ranges_up_to;
      if (b->type_ == BUCKET_TYPE_MEMORY) {
        unsigned char const* bytes = static_cast<unsigned char const*>(b->buf_);
        piece.bytes.assign(bytes, bytes + b->size_);
        answer.memory_bytes += b->size_;
      } else if (piece.memory) {
        ++answer.file_buckets;
        piece.bytes.resize(b->size_);
        EXPECT_EQ(pread(fd, piece.bytes.data(), b->size_, static_cast<off_t>(b->offset_)),
                  static_cast<ssize_t>(b->size_))
            << "file range " << b->offset_ << "+" << b->size_;
      } else {
        ++answer.file_buckets;
        piece.offset = b->offset_;
        piece.size = b->size_;
      }
      if (piece.memory && !answer.pieces.empty() && answer.pieces.back().memory) {
        std::vector<unsigned char>& joined = answer.pieces.back().bytes;
        joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
      } else {
        answer.pieces.push_back(piece);
      }
      b = b->next_;
    } while (b != head);
    if (fd >= 0)
      close(fd);
  }
  if (options->byte_offsets != nullptr)
    answer.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  buckets_exit(head);
  mp4_split_options_exit(options);
  return answer;
}

mp4_cache_stats_t stats()
{
  mp4_cache_stats_t s;
  mp4_cache_get_stats(&s);
  return s;
}

// Every test starts with an empty cache and leaves it off.
class MovieCache : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    mp4_cache_set_budget(0);
    mp4_cache_clear();
  }
  void TearDown() override
  {
    mp4_cache_set_budget(0);
    mp4_cache_clear();
    mp4_cache_set_source_table_minimum(default_table_minimum);
  }
  static constexpr uint64_t default_table_minimum = 16 * 1024;
};

char const* const fixtures[] = {
    "h264_aac_bframes.mp4", "h264_baseline.mp4",     "quicktime.mov",   "audio_only.m4a", "video_only.mp4",
    "two_audio.mp4",        "audio_two_tracks.m4a",  "moov_last.mp4",   "fragmented.mp4", "fragmented_dbmo.mp4",
    "fragmented_mfra.mp4",  "fragmented_nomfra.mp4", "fragmented.ismv",
};

// The cut table of the end-to-end tests, the throttling-relevant whole and
// long answers, adaptive answers, and refusals.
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
    "adaptive=1",
    "start=1.5&adaptive=1",
    "start=1.5&end=2.5&adaptive=1",
    "end=-1",
    "format=flv",
};

// With a table minimum of 0, every sample table that a kept whole-file
// answer carries unchanged is sent from the source file.
TEST_F(MovieCache, AnswersMatchOpeningTheFileOnMissAndOnHits)
{
  TempDir dir;
  for (uint64_t const table_minimum : {default_table_minimum, uint64_t(0)})
    for (char const* name : fixtures) {
      SCOPED_TRACE(std::string(name) + ", table minimum " + std::to_string(table_minimum));
      mp4_cache_set_source_table_minimum(table_minimum);
      std::string const path = settled_copy(dir, name);

      std::vector<Answer> opened;
      mp4_cache_set_budget(0);
      for (char const* query : queries) opened.push_back(request(path, query));

      // The first request opens the file; every later one, whatever was cut
      // before it, is answered from the entry. The table runs twice so that
      // each query also follows every other.
      mp4_cache_clear();
      mp4_cache_set_budget(uint64_t(256) << 20);
      mp4_cache_stats_t const before = stats();
      for (int pass = 0; pass != 2; ++pass) {
        for (size_t q = 0; q != std::size(queries); ++q) {
          SCOPED_TRACE(std::string("pass ") + std::to_string(pass) + ", query \"" + queries[q] + "\"");
          EXPECT_EQ(request(path, queries[q]), opened[q]);
        }
      }
      mp4_cache_stats_t const after = stats();
      if (std::string(name).rfind("fragmented", 0) == 0) {
        // Movie fragments need the sample index: every request opens the file.
        EXPECT_EQ(after.entries, 0u);
        EXPECT_EQ(after.hits - before.hits, 0u);
        continue;
      }
      EXPECT_EQ(after.misses - before.misses, 1u);
      // The format query is refused before the cache is asked.
      EXPECT_EQ(after.hits - before.hits, 2 * std::size(queries) - 1 - 2);
      EXPECT_EQ(after.entries, 1u);
    }
}

TEST_F(MovieCache, SucceedsOnTheFixturesItIsMeantFor)
{
  // Guards the table above against comparing two refusals.
  TempDir dir;
  mp4_cache_set_budget(uint64_t(64) << 20);
  for (char const* name : {"h264_aac_bframes.mp4", "fragmented.mp4", "two_audio.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = settled_copy(dir, name);
    for (char const* query : {"", "start=1.5", "start=1.3&end=3.2"}) {
      Answer const answer = request(path, query);
      EXPECT_EQ(answer.status, 200) << query;
      EXPECT_GE(answer.file_buckets, 1u) << query;
      EXPECT_FALSE(answer.pieces.empty()) << query;
      EXPECT_FALSE(answer.byte_offsets.empty()) << query;
    }
  }
}

TEST_F(MovieCache, OffMeansEveryRequestOpensTheFile)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_baseline.mp4");
  mp4_cache_stats_t const before = stats();
  EXPECT_EQ(request(path, "start=1.5").status, 200);
  EXPECT_EQ(request(path, "start=1.5").status, 200);
  mp4_cache_stats_t const after = stats();
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.entries, 0u);
}

// Three ways a file at the same path can change; none may be answered from
// the entry of what was there before.
TEST_F(MovieCache, ChangedFileIsNotAnsweredFromTheOldEntry)
{
  struct Case
  {
    char const* name;
    // Replaces the file at `path` (that was `first`).
    void (*change)(TempDir const& dir, std::string const& path);
  };
  Case const cases[] = {
      {"rewritten with another movie (size and time differ)",
       [](TempDir const&, std::string const& path) {
         write_file(path, read_file(fixture("h264_baseline.mp4")));
         set_mtime(path, 1800);
       }},
      {"same size, new content, time one nanosecond on",
       [](TempDir const&, std::string const& path) {
         std::vector<unsigned char> bytes = read_file(path);
         bytes[11] ^= 0x5a;  // the ftyp minor version: the answer carries the ftyp
         struct stat st;
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         write_file(path, bytes);
         struct timespec times[2] = {st.st_mtim, st.st_mtim};
         times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file of the same size and time",
       [](TempDir const& dir, std::string const& path) {
         std::vector<unsigned char> bytes = read_file(path);
         bytes[11] ^= 0x5a;
         struct stat st;
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         std::string const other = dir.file("replacement");
         write_file(other, bytes);
         struct timespec times[2] = {st.st_mtim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    mp4_cache_set_budget(0);
    mp4_cache_clear();
    TempDir dir;
    std::string const path = settled_copy(dir, "h264_aac_bframes.mp4", "movie.mp4");
    mp4_cache_set_budget(uint64_t(64) << 20);
    Answer const old_whole = request(path, "");
    Answer const old_cut = request(path, "start=1.5");
    ASSERT_EQ(old_whole.status, 200);
    ASSERT_EQ(stats().entries, 1u);

    c.change(dir, path);

    Answer const new_whole = request(path, "");
    Answer const new_cut = request(path, "start=1.5");
    EXPECT_NE(new_whole, old_whole);
    EXPECT_NE(new_cut, old_cut);
    mp4_cache_set_budget(0);
    EXPECT_EQ(new_whole, request(path, ""));
    EXPECT_EQ(new_cut, request(path, "start=1.5"));
  }
}

TEST_F(MovieCache, FileWrittenJustNowIsAnsweredButNotKept)
{
  TempDir dir;
  std::string const path = dir.file("fresh.mp4");
  write_file(path, read_file(fixture("h264_aac_bframes.mp4")));
  mp4_cache_set_budget(uint64_t(64) << 20);
  Answer const first = request(path, "start=1.5");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(stats().entries, 0u);
  set_mtime(path, 60);
  EXPECT_EQ(request(path, "start=1.5"), first);
  EXPECT_EQ(stats().entries, 1u);
}

TEST_F(MovieCache, BudgetReleasesTheLeastRecentlyUsed)
{
  TempDir dir;
  std::string const a = settled_copy(dir, "h264_aac_bframes.mp4", "a.mp4");
  std::string const b = settled_copy(dir, "h264_aac_bframes.mp4", "b.mp4");
  std::string const c = settled_copy(dir, "h264_aac_bframes.mp4", "c.mp4");
  // A cut that keeps no whole-file answer, so that every entry holds the same.
  char const* const query = "start=1.5";

  mp4_cache_set_budget(uint64_t(64) << 20);
  ASSERT_EQ(request(a, query).status, 200);
  uint64_t const one = stats().bytes;
  ASSERT_GT(one, 0u);
  mp4_cache_clear();

  mp4_cache_set_budget(one * 5 / 2);
  request(a, query);
  request(b, query);
  request(a, query);  // b is now the least recently used
  EXPECT_EQ(stats().entries, 2u);
  mp4_cache_stats_t before = stats();
  request(c, query);
  mp4_cache_stats_t after = stats();
  EXPECT_EQ(after.entries, 2u);
  EXPECT_EQ(after.evictions - before.evictions, 1u);
  EXPECT_LE(after.bytes, one * 5 / 2);

  before = stats();
  request(a, query);
  request(c, query);
  after = stats();
  EXPECT_EQ(after.hits - before.hits, 2u);
  EXPECT_EQ(after.misses, before.misses);

  before = stats();
  request(b, query);
  after = stats();
  EXPECT_EQ(after.misses - before.misses, 1u);

  // A smaller budget releases entries at once; 0 releases them all.
  mp4_cache_set_budget(one * 3 / 2);
  EXPECT_EQ(stats().entries, 1u);
  mp4_cache_set_budget(0);
  EXPECT_EQ(stats().entries, 0u);
  EXPECT_EQ(stats().bytes, 0u);
}

TEST_F(MovieCache, MovieLargerThanTheBudgetIsAnsweredWithoutAnEntry)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "two_audio.mp4");
  Answer const opened = request(path, "start=1.5");
  mp4_cache_set_budget(1024);
  mp4_cache_stats_t const before = stats();
  EXPECT_EQ(request(path, "start=1.5"), opened);
  EXPECT_EQ(request(path, "start=1.5"), opened);
  EXPECT_EQ(stats().entries, 0u);
  EXPECT_EQ(stats().hits, before.hits);
  EXPECT_EQ(stats().misses - before.misses, 2u);
}

// The whole-file answer is kept with its entry once asked for; the bytes it
// holds count in the budget.
TEST_F(MovieCache, WholeFileAnswerCountsInTheBudget)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4");
  mp4_cache_set_budget(uint64_t(64) << 20);
  Answer const cut = request(path, "start=1.5");
  uint64_t const without = stats().bytes;
  Answer const whole = request(path, "");
  uint64_t const with = stats().bytes;
  EXPECT_GE(with - without, whole.memory_bytes);
  EXPECT_EQ(request(path, ""), whole);
  EXPECT_EQ(stats().bytes, with);
}

// A kept whole-file answer lends its bytes to the answers handed out:
// they stay whole when the cache lets the entry go before they are sent.
TEST_F(MovieCache, HandedOutWholeAnswerOutlivesItsEntry)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4");
  mp4_cache_set_budget(uint64_t(64) << 20);
  Answer const first = request(path, "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(request(path, "", [] { mp4_cache_clear(); }), first);
  EXPECT_EQ(stats().entries, 0u);
  EXPECT_EQ(request(path, ""), first);
}

// The sample tables of a kept whole-file answer that are the source's own
// bytes go out as ranges of the source file, and are not held in memory.
TEST_F(MovieCache, UnchangedTablesOfAWholeAnswerAreSentFromTheSource)
{
  TempDir dir;
  for (char const* name : {"h264_aac_bframes.mp4", "moov_last.mp4", "two_audio.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = settled_copy(dir, name);
    mp4_cache_set_source_table_minimum(default_table_minimum);
    Answer const opened = request(path, "");
    ASSERT_EQ(opened.status, 200);

    uint64_t held[2] = {};
    size_t file_buckets[2] = {};
    for (uint64_t const table_minimum : {default_table_minimum, uint64_t(0)}) {
      int const i = table_minimum == 0 ? 1 : 0;
      mp4_cache_clear();
      mp4_cache_set_source_table_minimum(table_minimum);
      mp4_cache_set_budget(uint64_t(64) << 20);
      EXPECT_EQ(request(path, ""), opened);  // opens the file, keeps the answer
      Answer const hit = request(path, "");
      EXPECT_EQ(hit, opened);
      held[i] = stats().bytes;
      file_buckets[i] = hit.file_buckets;
      mp4_cache_set_budget(0);
    }
    // The fixtures' tables are below the default minimum: one media range.
    EXPECT_EQ(file_buckets[0], opened.file_buckets);
    // stts, stss, stsc, stsz and more of every track; only the chunk
    // offsets change in a whole-file answer.
    EXPECT_GE(file_buckets[1], opened.file_buckets + 6);
    EXPECT_LT(held[1], held[0]);
  }
}

// Kilobytes of the file at `path` mapped into this process's memory.
uint64_t mapped_kb(std::string const& path)
{
  FILE* maps = fopen("/proc/self/smaps", "r");
  if (maps == nullptr)
    return 0;
  uint64_t kb = 0;
  bool ours = false;
  char line[4096];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long rss = 0;
    if (sscanf(line, "Rss: %llu kB", &rss) == 1) {
      if (ours)
        kb += rss;
    } else if (strchr(line, '-') != nullptr && strchr(line, ':') != nullptr && line[0] != ' ') {
      std::string const text(line);
      size_t const name = text.find('/');
      ours = name != std::string::npos && text.compare(name, std::string::npos, path + "\n") == 0;
    }
  }
  fclose(maps);
  return kb;
}

// The pages of a kept movie box that answers read stay mapped in the
// process until the cache gives them back to the page cache, which it
// does every so many answers, segments as well as cuts.
TEST_F(MovieCache, ReadPagesGoBackToThePageCache)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4");
  mp4_cache_set_budget(uint64_t(64) << 20);
  for (char const* query : {"format=ts&start=1&end=2", "start=1&end=2"}) {
    SCOPED_TRACE(query);
    bool mapped = false;
    bool given_back = false;
    for (int i = 0; i != 100 && !given_back; ++i) {
      EXPECT_EQ(request(path, query).status, 200);
      uint64_t const kb = mapped_kb(path);
      mapped = mapped || kb != 0;
      given_back = mapped && kb == 0;
    }
    EXPECT_TRUE(mapped) << "no page of the movie box was mapped";
    EXPECT_TRUE(given_back) << "the mapped pages stayed over 100 answers";
  }
}

// Short answers made from a descriptor of the movie read the rows they
// need with it: once the pages mapped when the movie was read are given
// back, none of the movie box is mapped again.
TEST_F(MovieCache, AnswersFromADescriptorMapNoRows)
{
  TempDir dir;
  std::string const path = settled_copy(dir, "h264_aac_bframes.mp4");
  mp4_cache_set_budget(uint64_t(64) << 20);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool given_back = false;
  uint64_t mapped_after = 0;
  char const* const queries[] = {"start=1&end=2", "format=ts&start=1&end=2", "start=0.5&end=3.5",
                                 "format=m4s&start=2&end=3", "start=2&end=3.9"};
  for (int i = 0; i != 100; ++i) {
    char const* query = queries[i % 5];
    mp4_split_options_t* options = mp4_split_options_init();
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(mp4_split_options_set(options, query, strlen(query) + 1), 1) << query;
    bucket_t* head = nullptr;
    EXPECT_EQ(mp4_cache_process_fd(fd, path.c_str(), static_cast<uint64_t>(st.st_size), 0, &head, options), 200)
        << query;
    buckets_exit(head);
    mp4_split_options_exit(options);
    uint64_t const kb = mapped_kb(path);
    if (given_back)
      mapped_after += kb;
    given_back = given_back || kb == 0;
  }
  close(fd);
  EXPECT_TRUE(given_back) << "the pages mapped when the movie was read stayed";
  EXPECT_EQ(mapped_after, 0u) << "answers mapped rows of the movie box";
}

TEST_F(MovieCache, MissingOrUnreadableFiles)
{
  TempDir dir;
  mp4_cache_set_budget(uint64_t(64) << 20);
  std::string const text = dir.file("not-a-movie.mp4");
  write_file(text, std::vector<unsigned char>(1000, 'x'));
  set_mtime(text, 3600);
  EXPECT_EQ(request(text, "").status, 415);
  EXPECT_EQ(request(text, "start=1").status, 415);
  EXPECT_EQ(stats().entries, 0u);

  // A size that is not the file's: opened as without a cache.
  std::string const movie = settled_copy(dir, "h264_baseline.mp4");
  struct stat st;
  ASSERT_EQ(stat(movie.c_str(), &st), 0);
  mp4_split_options_t* options = mp4_split_options_init();
  ASSERT_NE(options, nullptr);
  bucket_t* head = nullptr;
  mp4_process(movie.c_str(), static_cast<uint64_t>(st.st_size) - 1, 0, &head, options);
  buckets_exit(head);
  mp4_split_options_exit(options);
  EXPECT_EQ(stats().entries, 0u);
}

// ------------------------------------------------------------------
// A source beyond 4 GiB: a sparse copy of a moov-first fixture with a hole
// of nothing in its media, every stco turned into co64.
TEST_F(MovieCache, SourceBeyondFourGiBMatchesOpeningTheFile)
{
  TempDir dir;
  std::string const path = dir.file("large.mp4");
  // The hole in the middle of the media.
  std::string const original = fixture("h264_aac_bframes.mp4");
  uint64_t const middle = read_file(original).size() / 2;
  ASSERT_NO_THROW(corvena_test::write_sparse_copy(original, path, middle, uint64_t(5) << 30));
  set_mtime(path, 3600);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(static_cast<uint64_t>(st.st_size), uint64_t(5) << 30);

  char const* const large_queries[] = {"", "start=1.5", "start=3", "start=0.5&end=1.5", "start=1.3&end=3.2"};
  std::vector<Answer> opened;
  for (char const* query : large_queries) {
    opened.push_back(request(path, query));
    EXPECT_EQ(opened.back().status, 200) << query;
  }
  // The whole answer: the media before the hole and the media beyond
  // 4 GiB, as two ranges inside one mdat; the hole is not sent.
  ASSERT_EQ(opened[0].pieces.size(), 1u);
  EXPECT_EQ(opened[0].file_buckets, 2u);
  // Without the hole the answer is the same, byte for byte.
  EXPECT_EQ(opened[0], request(original, ""));
  mp4_cache_set_budget(uint64_t(64) << 20);
  for (int pass = 0; pass != 2; ++pass) {
    for (size_t q = 0; q != std::size(large_queries); ++q)
      EXPECT_EQ(request(path, large_queries[q]), opened[q]) << "pass " << pass << ", query " << large_queries[q];
  }
  EXPECT_EQ(stats().entries, 1u);
}

}  // namespace
