/*
 * Checks how a query string such as "start=42.5&end=90" is turned into the fields of an
 * mp4_split_options_t. The parsing tests take a fresh record, pass text and length to
 * mp4_split_options_set, and compare both its result and the fields it left. A table of queries
 * drives the main test, which parses every query twice: from a block that ends with the last
 * character, and with a closing NUL counted in the length. Smaller tests cover the initial values,
 * release, repeated calls, extreme numbers and the text helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "moov.h"

namespace {

// Frees the record when the test ends, also when an ASSERT returns early.
struct options_deleter
{
  void operator()(mp4_split_options_t* options) const { mp4_split_options_exit(options); }
};
using options_ptr = std::unique_ptr<mp4_split_options_t, options_deleter>;

options_ptr fresh()
{
  options_ptr options(mp4_split_options_init());
  // ASSERT cannot be used in a function that returns a value, so a failed allocation is reported
  // here and the null pointer still goes to the caller.
  EXPECT_NE(options, nullptr);
  return options;
}

// Parses `query` from a heap block of exactly its length (no NUL), so that
// the sanitizer catches any read past the end.
int parse_exact(mp4_split_options_t* options, std::string const& query)
{
  // An empty query gets a block of one byte, but the length passed on stays 0, so that byte must
  // not be read.
  std::unique_ptr<char[]> block(new char[query.size() ? query.size() : 1]);
  memcpy(block.get(), query.data(), query.size());
  return mp4_split_options_set(options, block.get(), query.size());
}

// Parses it the way the host passes it: the length counts the NUL.
int parse_with_nul(mp4_split_options_t* options, std::string const& query)
{
  // c_str() guarantees a NUL at position size(), so the extra byte may be read. The parser has to
  // take it as an end and not as part of the last value.
  return mp4_split_options_set(options, query.c_str(), query.size() + 1);
}

TEST(Options, InitialValues)
{
  options_ptr options = fresh();
  EXPECT_EQ(options->client_is_flash, 0);
  EXPECT_EQ(options->start, 0.0f);
  EXPECT_EQ(options->start_integer, 0u);
  EXPECT_EQ(options->end, 0.0f);
  EXPECT_EQ(options->adaptive, 0);
  EXPECT_EQ(options->fragments, 0);
  EXPECT_EQ(options->output_format, OUTPUT_FORMAT_MP4);
  EXPECT_EQ(options->input_format, INPUT_FORMAT_MP4);
  EXPECT_EQ(options->audio_fragment_bitrate, 0u);
  EXPECT_EQ(options->video_fragment_bitrate, 0u);
  EXPECT_EQ(options->fragment_track_id, 0u);
  // The largest value means that no fragment was asked for; 0 would not do, since "audio=0" is a
  // valid start.
  EXPECT_EQ(options->audio_fragment_start, UINT64_MAX);
  EXPECT_EQ(options->video_fragment_start, UINT64_MAX);
  EXPECT_EQ(options->seconds, 0);
  EXPECT_EQ(options->byte_offsets, nullptr);
}

TEST(Options, ExitReleasesTheThrottlingTable)
{
  mp4_split_options_t* options = mp4_split_options_init();
  ASSERT_NE(options, nullptr);
  // The record takes over this table: the test never frees it, and the exit call has to. Its 4
  // entries match the value given to seconds.
  options->byte_offsets = static_cast<uint64_t*>(malloc(4 * sizeof(uint64_t)));
  options->seconds = 4;
  mp4_split_options_exit(options);  // the leak checker watches this
  mp4_split_options_exit(nullptr);
}

// What a query leaves in the record; fields not named keep their initial
// values and are checked too.
struct expected_t
{
  char const* query;
  // 1 when the query is accepted, 0 when its times are refused. The fields are checked in both
  // cases, so a refused query has expected values too.
  int result;
  // Includes vbegin: "vbegin=100&start=10" gives 110. The floats are compared exactly, which works
  // because the expected values, such as 42.5, have exact binary forms.
  float start;
  // The whole part of the start value as written, without vbegin: "vbegin=100&start=10" leaves 10
  // here.
  uint64_t start_integer;
  float end;
  // Set by a value that begins with FLASH in capitals, even after an empty key; "client=flash"
  // does not set it.
  int client_is_flash;
  // The value does not matter: "a=no" and "adaptive=" both set it, while "adaptive" without an
  // equals sign does not.
  int adaptive;
  // Becomes 1 as soon as video or audio is named, even for "video=-1", whose start equals the
  // unset value.
  int fragments;
  // The value may be a shortened form of the format name, so "f" and the empty text select FLV.
  // "flv1" and "FLV" match nothing and leave MP4.
  output_format_t output_format;
  input_format_t input_format;
  // A bitrate ahead of the streams goes to those named after it: "bitrate=64&video=5&audio=7" sets
  // both. After them it goes to the last one named: "video=5&audio=7&bitrate=64" sets audio alone.
  uint32_t audio_bitrate;
  uint32_t video_bitrate;
  uint64_t audio_start;
  uint64_t video_start;
};

// Also serves to write negative numbers held as unsigned: -1 is the largest value, so -5 is unset
// - 4.
uint64_t const unset = UINT64_MAX;
output_format_t const mp4 = OUTPUT_FORMAT_MP4;
input_format_t const in_mp4 = INPUT_FORMAT_MP4;

// Keys may be shortened but not lengthened: "s" is start, "starts" is ignored. "v" is taken as
// vbegin, so "v=12" moves the start to 12, while "ve" reaches vend and "vi" video. Times are
// refused outside the vbegin and vend bounds: 100 - 5 = 95 lies before 100, and 60 lies after 50.
// Without vbegin, "start=-5" is accepted.
expected_t const cases[] = {
    // query                       res start  int  end  flash adap frag out                 in               ab  vb   as     vs
    {"start=42.5&end=90",           1, 42.5f, 42, 90.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"?start=42.5&end=90",          1, 42.5f, 42, 90.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"s=10&e=20",                   1, 10.0f, 10, 20.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"starts=10",                   1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"=FLASH",                      1, 0.0f,  0,  0.0f,  1, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"client=FLASHPLAYER",          1, 0.0f,  0,  0.0f,  1, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"client=flash",                1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"adaptive",                    1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"adaptive=",                   1, 0.0f,  0,  0.0f,  0, 1, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"a=no",                        1, 0.0f,  0,  0.0f,  0, 1, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"video=900&bitrate=300",       1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          0,  300, unset, 900},
    {"bitrate=64&audio=0",          1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          64, 0,   0,     unset},
    {"video=5&audio=7&bitrate=64",  1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          64, 0,   7,     5},
    {"bitrate=64&video=5&audio=7",  1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          64, 64,  7,     5},
    {"vi=12",                       1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          0,  0,   unset, 12},
    {"v=12",                        1, 12.0f, 0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"ve=30",                       1, 0.0f,  0,  30.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"video=-1",                    1, 0.0f,  0,  0.0f,  0, 0, 1, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"format=flv",                  1, 0.0f,  0,  0.0f,  0, 0, 0, OUTPUT_FORMAT_FLV,   in_mp4,          0,  0,   unset, unset},
    {"format=f",                    1, 0.0f,  0,  0.0f,  0, 0, 0, OUTPUT_FORMAT_FLV,   in_mp4,          0,  0,   unset, unset},
    {"format=",                     1, 0.0f,  0,  0.0f,  0, 0, 0, OUTPUT_FORMAT_FLV,   in_mp4,          0,  0,   unset, unset},
    {"format=ts",                   1, 0.0f,  0,  0.0f,  0, 0, 0, OUTPUT_FORMAT_TS,    in_mp4,          0,  0,   unset, unset},
    {"format=flv1",                 1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"format=FLV",                  1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"input=flv",                   1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 INPUT_FORMAT_FLV, 0, 0,   unset, unset},
    {"input=ts",                    1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"start=a=5",                   1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"start=1&start=7",             1, 7.0f,  7,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"&&start=3&&",                 1, 3.0f,  3,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"start=x",                     1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"vbegin=100&start=10&end=20",  1, 110.0f, 10, 120.0f, 0, 0, 0, mp4,               in_mp4,          0,  0,   unset, unset},
    {"vbegin=100&vend=200",         1, 100.0f, 0, 200.0f, 0, 0, 0, mp4,                in_mp4,          0,  0,   unset, unset},
    {"vbegin=100&start=-5",         0, 95.0f, unset - 4, 0.0f, 0, 0, 0, mp4,               in_mp4,          0,  0,   unset, unset},
    {"vbegin=100&start=10&end=-20", 0, 110.0f, 10, 80.0f, 0, 0, 0, mp4,                in_mp4,          0,  0,   unset, unset},
    {"vend=50&start=60",            0, 60.0f, 60, 50.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"vend=50&start=10&end=60",     0, 10.0f, 10, 60.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"vend=50&start=10&end=40",     1, 10.0f, 10, 40.0f, 0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"start=-5",                    1, -5.0f, unset - 4, 0.0f, 0, 0, 0, mp4,           in_mp4,          0,  0,   unset, unset},
    {"",                            1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
    {"?",                           1, 0.0f,  0,  0.0f,  0, 0, 0, mp4,                 in_mp4,          0,  0,   unset, unset},
};

// Compares all the fields in the table, so a key that also changes an unrelated field is caught.
void expect_options(mp4_split_options_t const* options, expected_t const& c)
{
  EXPECT_EQ(options->start, c.start);
  EXPECT_EQ(options->start_integer, c.start_integer);
  EXPECT_EQ(options->end, c.end);
  EXPECT_EQ(options->client_is_flash, c.client_is_flash);
  EXPECT_EQ(options->adaptive, c.adaptive);
  EXPECT_EQ(options->fragments, c.fragments);
  EXPECT_EQ(options->output_format, c.output_format);
  EXPECT_EQ(options->input_format, c.input_format);
  EXPECT_EQ(options->audio_fragment_bitrate, c.audio_bitrate);
  EXPECT_EQ(options->video_fragment_bitrate, c.video_bitrate);
  EXPECT_EQ(options->audio_fragment_start, c.audio_start);
  EXPECT_EQ(options->video_fragment_start, c.video_start);
  // No query in the table sets this field, so it has to keep its initial 0.
  EXPECT_EQ(options->fragment_track_id, 0u);
}

TEST(Options, QueryTable)
{
  for (expected_t const& c : cases) {
    // The checks are shared by all rows; this adds the query to each failure message.
    SCOPED_TRACE(std::string("query: ") + c.query);
    {
      // Each pass needs its own record, because values from an earlier call stay in it and could
      // hide a field that was not set.
      options_ptr options = fresh();
      EXPECT_EQ(parse_exact(options.get(), c.query), c.result);
      expect_options(options.get(), c);
    }
    {
      options_ptr options = fresh();
      EXPECT_EQ(parse_with_nul(options.get(), c.query), c.result);
      expect_options(options.get(), c);
    }
  }
}

TEST(Options, NulEndsAToken)
{
  options_ptr options = fresh();
  // The length is given because a plain literal would be cut at the NUL inside it: 7 characters,
  // the NUL and 5 more make 13.
  std::string query("start=1\0end=5", 13);
  EXPECT_EQ(parse_exact(options.get(), query), 1);
  EXPECT_EQ(options->start, 1.0f);
  // The NUL separates tokens like an ampersand; the text after it, within the length, is still
  // parsed.
  EXPECT_EQ(options->end, 5.0f);
}

TEST(Options, LengthBoundsTheScan)
{
  // Only the first 7 bytes are the query: "start=4"; the rest must not be read.
  options_ptr options = fresh();
  // The length cuts the number 42.5 after its first digit, so the start is 4 and the end is never
  // seen.
  EXPECT_EQ(mp4_split_options_set(options.get(), "start=42.5&end=90", 7), 1);
  EXPECT_EQ(options->start, 4.0f);
  EXPECT_EQ(options->end, 0.0f);

  options_ptr none = fresh();
  EXPECT_EQ(mp4_split_options_set(none.get(), "start=9", 0), 1);
  EXPECT_EQ(none->start, 0.0f);
}

TEST(Options, FieldsNotMentionedKeepTheirValues)
{
  options_ptr options = fresh();
  EXPECT_EQ(parse_with_nul(options.get(), "start=5&format=ts&video=3"), 1);
  // A second call on the same record adds to the first instead of starting over.
  EXPECT_EQ(parse_with_nul(options.get(), "end=9"), 1);
  EXPECT_EQ(options->start, 5.0f);
  EXPECT_EQ(options->end, 9.0f);
  EXPECT_EQ(options->output_format, OUTPUT_FORMAT_TS);
  EXPECT_EQ(options->fragments, 1);
  EXPECT_EQ(options->video_fragment_start, 3u);
}

TEST(Options, OutOfRangeNumbersDoNotMisbehave)
{
  options_ptr options = fresh();
  EXPECT_EQ(parse_exact(options.get(), "start=1e300&end=nan"), 1);
  // 1e300 does not fit a float and becomes infinity, and "nan" is taken as a number; the query is
  // accepted all the same.
  EXPECT_TRUE(std::isinf(options->start));
  EXPECT_TRUE(std::isnan(options->end));
  // The integer is parsed from the same text but stops at the "e", which leaves 1.
  EXPECT_EQ(options->start_integer, 1u);

  options_ptr big = fresh();
  EXPECT_EQ(parse_exact(big.get(), "start=99999999999999999999999"), 1);
  // Too many digits stop at the signed maximum, not at the unsigned one.
  EXPECT_EQ(big->start_integer, static_cast<uint64_t>(INT64_MAX));
}

TEST(Options, TextHelpers)
{
  struct
  {
    char const* input;
    char const* test;
    // Expected results of starts_with and ends_with for the pair. An empty test text matches
    // everything, a text shorter than the test matches nothing, and case counts.
    int starts;
    int ends;
  } const cases[] = {
      {"movie.flv", ".flv", 0, 1}, {"movieXflv", ".flv", 0, 0}, {"flv", ".flv", 0, 0},
      {"movie.FLV", ".flv", 0, 0}, {"FLASHPLAYER", "FLASH", 1, 0}, {"FLAS", "FLASH", 0, 0},
      {"abc", "", 1, 1},           {"", "", 1, 1},              {"", "a", 0, 0},
      {"abc", "abc", 1, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " / " + c.test);
    EXPECT_EQ(starts_with(c.input, c.test), c.starts);
    EXPECT_EQ(ends_with(c.input, c.test), c.ends);
  }

  EXPECT_EQ(atoi64("42.5"), 42u);
  // Leading blanks and a sign are accepted, and a negative number comes back wrapped to unsigned.
  EXPECT_EQ(atoi64("  -1"), UINT64_MAX);
  EXPECT_EQ(atoi64("+17x"), 17u);
  EXPECT_EQ(atoi64("x17"), 0u);
  EXPECT_EQ(atoi64(""), 0u);
  // This text would fit an unsigned 64-bit value, but parsing is signed and stops at INT64_MAX.
  EXPECT_EQ(atoi64("18446744073709551615"), static_cast<uint64_t>(INT64_MAX));
  // Too large for 32 bits, so a narrower step in the conversion would show here.
  EXPECT_EQ(atoi64("10000000000"), 10000000000ull);
}

}  // namespace
