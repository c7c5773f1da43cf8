/*
 * Checks which status and which buckets mp4_process gives for a path, a size and a query string. A
 * test prepares a scratch file or takes the sample movie, then calls process(), which flattens the
 * returned ring of buckets into a vector that can be counted and indexed. FLV requests come first,
 * then fragment lookups in an index file beside the media, then plain MP4 requests. A served
 * request has status 200, a fragment that a consulted index cannot supply has 404, and the other
 * refusals here have 415.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_process.h"
#include "support.h"

namespace {

using corvena_test::TempDir;
using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::write_file;

// Expected in front of the file bytes when an FLV answer begins at a nonzero start. It is kept as
// an array so that sizeof gives its 13 bytes.
unsigned char const flv_header[13] = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

// One answered request: its status and its buckets, in order.
struct answer_t
{
  int status = 0;
  bucket_t* head = nullptr;
  // Borrowed pointers into the ring at head: they dangle once the destructor has released it.
  std::vector<bucket_t*> buckets;

  answer_t() = default;
  // A copy would hold the same head, and both destructors would release the one ring.
  answer_t(answer_t const&) = delete;
  answer_t& operator=(answer_t const&) = delete;
  ~answer_t() { buckets_exit(head); }
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function, so
// the calling test carries on with status still 0 and its own checks fail too.
void process(answer_t* answer, std::string const& path, uint64_t size, std::string const& query, int verbose = 0)
{
  mp4_split_options_t* options = mp4_split_options_init();
  ASSERT_NE(options, nullptr);
  // The length passed counts the terminating zero of c_str(), hence the + 1.
  ASSERT_EQ(mp4_split_options_set(options, query.c_str(), query.size() + 1), 1);
  // The size is whatever the caller claims and is not measured here, so a test can also ask for a
  // file that does not exist.
  answer->status = mp4_process(path.c_str(), size, verbose, &answer->head, options);
  mp4_split_options_exit(options);
  // A null head leaves the vector empty, which is how the tests see that nothing was appended.
  if (answer->head != nullptr) {
    bucket_t* bucket = answer->head;
    // The buckets form a ring whose last next_ leads back to head. The test comes after the body
    // because the first bucket is itself the stopping point.
    do {
      answer->buckets.push_back(bucket);
      bucket = bucket->next_;
    } while (bucket != answer->head);
  }
}

void expect_file_bucket(bucket_t const* bucket, uint64_t offset, uint64_t size)
{
  EXPECT_EQ(bucket->type_, BUCKET_TYPE_FILE);
  EXPECT_EQ(bucket->offset_, offset);
  EXPECT_EQ(bucket->size_, size);
}

// The bytes repeat every 256 positions: index 37 gives 259, stored as 3. They stand in for media
// where only offsets and sizes matter, and as junk where parsing must fail.
std::vector<unsigned char> filler(size_t size)
{
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i != size; ++i)
    bytes[i] = static_cast<unsigned char>(i * 7);
  return bytes;
}

TEST(ProcessFlv, WholeFileWithoutAStart)
{
  TempDir dir;
  write_file(dir.file("movie.flv"), filler(5000));
  answer_t answer;
  process(&answer, dir.file("movie.flv"), 5000, "");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(answer.buckets.size(), 1u);
  expect_file_bucket(answer.buckets[0], 0, 5000);
}

TEST(ProcessFlv, HeaderThenTheFileFromTheOffset)
{
  TempDir dir;
  write_file(dir.file("movie.flv"), filler(5000));
  answer_t answer;
  process(&answer, dir.file("movie.flv"), 5000, "start=1000");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(answer.buckets.size(), 2u);
  EXPECT_EQ(answer.buckets[0]->type_, BUCKET_TYPE_MEMORY);
  ASSERT_EQ(answer.buckets[0]->size_, sizeof flv_header);
  EXPECT_EQ(memcmp(answer.buckets[0]->buf_, flv_header, sizeof flv_header), 0);
  // The file part runs from the start to the end of the file: 5000 - 1000 = 4000 bytes.
  expect_file_bucket(answer.buckets[1], 1000, 4000);
}

TEST(ProcessFlv, DeclaredInputAndSuffixCase)
{
  // The input option makes any file FLV; the suffix test is case-sensitive,
  // so a .FLV name goes to the MP4 road, where these bytes do not parse.
  TempDir dir;
  write_file(dir.file("movie.mp4"), filler(3000));
  write_file(dir.file("movie.FLV"), filler(3000));
  {
    answer_t answer;
    // A start of 0 is served like no start at all: one file bucket and no FLV header before it.
    process(&answer, dir.file("movie.mp4"), 3000, "input=flv&start=0");
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(answer.buckets.size(), 1u);
    expect_file_bucket(answer.buckets[0], 0, 3000);
  }
  {
    answer_t answer;
    process(&answer, dir.file("movie.FLV"), 3000, "start=100");
    EXPECT_EQ(answer.status, 415);
    EXPECT_TRUE(answer.buckets.empty());
  }
}

TEST(ProcessFlv, StartAtOrBeyondTheEndIsRefused)
{
  TempDir dir;
  write_file(dir.file("movie.flv"), filler(5000));
  // 5000 is the first offset with no byte left to send, so it is refused along with everything
  // past it.
  for (char const* query : {"start=5000", "start=5001", "start=-1", "start=99999999999"}) {
    SCOPED_TRACE(query);
    answer_t answer;
    process(&answer, dir.file("movie.flv"), 5000, query);
    EXPECT_EQ(answer.status, 415);
    EXPECT_TRUE(answer.buckets.empty());
  }
  // The other side of the boundary: 4999 is the last valid start and leaves 5000 - 4999 = 1 byte.
  answer_t last;
  process(&last, dir.file("movie.flv"), 5000, "start=4999");
  EXPECT_EQ(last.status, 200);
  ASSERT_EQ(last.buckets.size(), 2u);
  expect_file_bucket(last.buckets[1], 4999, 1);
}

// Writes a .rxs index of (time, offset, size) records, plus `tail` extra bytes.
void write_index(std::string const& path, std::vector<std::array<uint64_t, 3>> const& records, size_t tail = 0)
{
  std::vector<unsigned char> bytes;
  for (auto const& record : records) {
    for (uint64_t field : record) {
      // Fields are written most significant byte first, eight bytes each, so a record takes 24
      // bytes. A time of 400 becomes six zero bytes, then 0x01 and 0x90.
      for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(field >> shift));
    }
  }
  bytes.insert(bytes.end(), tail, 0xab);
  write_file(path, bytes);
}

struct fragment_case_t
{
  char const* query;
  int status;
  uint64_t offset, size;  // of the one bucket, when status is 200
};

TEST(ProcessFragment, LookupInTheIndex)
{
  TempDir dir;
  std::string media = dir.file("movie.ismv");
  write_file(media, filler(10000));
  // The times are deliberately out of order: 20 comes after 400, so a search that stopped at the
  // first larger time would miss it. In the last record offset plus size wraps to 7, which would
  // look well inside the 10000 bytes if only the sum were compared.
  write_index(media + ".0.rxs", {{0, 100, 900},
                                 {10, 1000, 1000},
                                 {400, 2000, 3000},
                                 {400, 7000, 1},       // later duplicates lose
                                 {20, 5000, 5000},     // ends exactly at the end of the file
                                 {30, 9000, 1001},     // runs past the end of the file
                                 {40, 10001, 0},       // starts past it
                                 {50, UINT64_MAX - 8, 16}});  // wraps around
  // A time must match exactly, so 401 finds nothing although 400 exists. Time 0 is an ordinary
  // key, and a record that is found but does not fit the file answers 404 like an absent one.
  fragment_case_t const cases[] = {
      {"video=400", 200, 2000, 3000},
      {"video=401", 404, 0, 0},
      {"audio=10&video=20", 200, 1000, 1000},  // the audio start is looked up
      {"video=20&bitrate=1000", 200, 5000, 5000},
      {"video=0", 200, 100, 900},
      {"video=30", 404, 0, 0},
      {"video=40", 404, 0, 0},
      {"video=50", 404, 0, 0},
  };
  for (fragment_case_t const& c : cases) {
    SCOPED_TRACE(c.query);
    answer_t answer;
    process(&answer, media, 10000, c.query);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      ASSERT_EQ(answer.buckets.size(), 1u);
      expect_file_bucket(answer.buckets[0], c.offset, c.size);
    } else {
      EXPECT_TRUE(answer.buckets.empty());
    }
  }
}

TEST(ProcessFragment, OnlyWholeRecordsAreExamined)
{
  TempDir dir;
  std::string media = dir.file("movie.ismv");
  write_file(media, filler(10000));
  // 50 bytes: two records and two bytes of a third.
  write_index(media + ".0.rxs", {{1, 0, 10}, {2, 10, 10}}, 2);
  answer_t found;
  process(&found, media, 10000, "video=2");
  EXPECT_EQ(found.status, 200);
  // The two leftover bytes must not be taken for a third record, so a time that is in neither
  // whole record is simply not found.
  answer_t missing;
  process(&missing, media, 10000, "video=3");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.buckets.empty());

  // Shorter than one record: nothing to examine.
  write_index(media + ".0.rxs", {}, 23);
  // 23 bytes is one short of a record, yet the index still counts as consulted: the answer is 404,
  // not the 415 that an empty index file leads to.
  answer_t short_index;
  process(&short_index, media, 10000, "video=0");
  EXPECT_EQ(short_index.status, 404);
}

TEST(ProcessFragment, WithoutAnIndexTheMp4RoadIsTaken)
{
  // The bytes are no MP4 file: the MP4 road answers 415 where a consulted
  // index would have answered 404.
  TempDir dir;
  std::string media = dir.file("movie.ismv");
  write_file(media, filler(10000));
  // Variant 0 has no index, variant 1 an empty file, and variant 2 a directory of that name.
  for (int variant = 0; variant != 3; ++variant) {
    SCOPED_TRACE(variant);
    std::string index = media + ".0.rxs";
    // Clears what the previous round left: mkdir would fail on the empty file of variant 1.
    corvena_test::run("rm -rf '" + index + "'");
    if (variant == 1)
      write_file(index, {});
    if (variant == 2)
      corvena_test::run("mkdir '" + index + "'");
    answer_t answer;
    process(&answer, media, 10000, "video=400");
    EXPECT_EQ(answer.status, 415);
    EXPECT_TRUE(answer.buckets.empty());
  }
}

TEST(ProcessFragment, LongPathsAreNotCut)
{
  // A name longer than 255 bytes: the index beside it is found in full,
  // and a file whose name is a prefix of the index name is not used.
  TempDir dir;
  // Each component stays below the usual 255-byte limit for one name, but together they pass it:
  // 120 + 1 + 145 = 266 bytes, before the directory is even counted.
  std::string media = dir.path() + "/" + std::string(120, 'm') + "/" + std::string(140, 'n') + ".ismv";
  corvena_test::run("mkdir -p '" + media.substr(0, media.rfind('/')) + "'");
  write_file(media, filler(10000));
  write_index(media + ".0.rxs", {{7, 70, 700}});
  answer_t answer;
  process(&answer, media, 10000, "video=7");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(answer.buckets.size(), 1u);
  expect_file_bucket(answer.buckets[0], 70, 700);
}

TEST(ProcessMp4, UnreadableFilesAnswer415)
{
  TempDir dir;
  write_file(dir.file("junk.mp4"), filler(4000));
  answer_t junk;
  process(&junk, dir.file("junk.mp4"), 4000, "start=1");
  EXPECT_EQ(junk.status, 415);
  EXPECT_TRUE(junk.buckets.empty());

  answer_t missing;
  process(&missing, dir.file("missing.mp4"), 4000, "");
  EXPECT_EQ(missing.status, 415);
  EXPECT_TRUE(missing.buckets.empty());
}

std::string const sample_mp4 = fixture("h264_aac_bframes.mp4");

uint64_t size_of(std::string const& path)
{
  return read_file(path).size();
}

TEST(ProcessMp4, TimeRangeGivesHeaderAndMedia)
{
  answer_t answer;
  process(&answer, sample_mp4, size_of(sample_mp4), "start=1.5&end=3.2");
  ASSERT_EQ(answer.status, 200);
  // The number of memory buckets is left open; only the first and last are examined.
  ASSERT_GE(answer.buckets.size(), 2u);
  EXPECT_EQ(answer.buckets.front()->type_, BUCKET_TYPE_MEMORY);
  bucket_t const* media = answer.buckets.back();
  EXPECT_EQ(media->type_, BUCKET_TYPE_FILE);
  EXPECT_GT(media->size_, 0u);
  // The media is lent from the source file by offset, so the range must end within it.
  EXPECT_LE(media->offset_ + media->size_, size_of(sample_mp4));
  // The header starts with the source's ftyp box.
  ASSERT_GE(answer.buckets.front()->size_, 8u);
  // A box begins with a four-byte size and then its type, so the name is at offset 4. The size
  // check above keeps the comparison inside the buffer.
  EXPECT_EQ(memcmp(static_cast<unsigned char const*>(answer.buckets.front()->buf_) + 4, "ftyp", 4), 0);
}

TEST(ProcessMp4, RefusedRequests)
{
  // No writer exists for FLV output from an MP4, and empty or inverted
  // ranges cannot be served: nothing is appended.
  for (char const* query : {"format=flv&start=1", "format=ts&start=50&end=10", "start=50&end=10", "start=3&end=3", "end=-2"}) {
    SCOPED_TRACE(query);
    answer_t answer;
    // The same file answers 200 to a valid range, so the refusal comes from the query and not from
    // the file.
    process(&answer, sample_mp4, size_of(sample_mp4), query);
    EXPECT_EQ(answer.status, 415);
    EXPECT_TRUE(answer.buckets.empty());
  }
}

TEST(ProcessMp4, FragmentRequestWithoutIndexServesTheTimeRange)
{
  TempDir dir;
  std::string media = dir.file("movie.mp4");
  write_file(media, read_file(sample_mp4));
  // An empty index is not consulted, so video=400 does not end in 404 and start=1 decides what is
  // served.
  write_file(media + ".0.rxs", {});
  answer_t answer;
  process(&answer, media, size_of(media), "video=400&start=1");
  EXPECT_EQ(answer.status, 200);
  ASSERT_GE(answer.buckets.size(), 2u);
  EXPECT_EQ(answer.buckets.back()->type_, BUCKET_TYPE_FILE);
}

}  // namespace
