// The HTTP rules the server's file handler and plug-ins share: dates,
// entity tags, preconditions and ranges, each as one table of cases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http_rules.h"

namespace {

using Headers = std::vector<std::pair<char const*, char const*>>;

// A request header array, released with the object.
class RequestHeaders
{
public:
  // Each pair becomes a data_string filled through buffer_copy_string, and array_insert_unique
  // then hands it to array_. The destructor frees just the array, so after the insert the strings
  // are the array's to release. A name given twice goes through the same insert, which the cases
  // with two If-None-Match or two Range lines depend on.
  explicit RequestHeaders(Headers const& headers) : array_(array_init())
  {
    for (auto const& [name, value] : headers) {
      data_string* ds = data_string_init();
      buffer_copy_string(ds->key, name);
      buffer_copy_string(ds->value, value);
      array_insert_unique(array_, ds);
    }
  }
  ~RequestHeaders() { array_free(array_); }
  // The object holds a raw pointer that its destructor frees. A copy would free the same array a
  // second time, so copying is ruled out.
  RequestHeaders(RequestHeaders const&) = delete;
  RequestHeaders& operator=(RequestHeaders const&) = delete;
  array const* get() const { return array_; }

private:
  array* array_;
};

// Makes the text a failing case prints, since the cases carry no names of their own. One Range
// header gives "Range: bytes=0-9 | ", and a case without headers gives an empty text.
std::string describe(Headers const& headers)
{
  std::string text;
  for (auto const& [name, value] : headers)
    text += std::string(name) + ": " + value + " | ";
  return text;
}

time_t const modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// 100 seconds after modified is 22:15:00 GMT the same day. The If-Modified-Since cases sit on
// either side of it: 22:15:00 still counts and gives 304, while 22:15:01 lies in the future and is
// ignored.
time_t const now = modified + 100;
char const our_tag[] = "\"42\"";
// The length leaves out the terminating byte, so the tag is the four characters "42" with its
// quotes. The quotes belong to the tag, which is why a bare 42 in a header matches nothing below.
http_validators const ours = {our_tag, sizeof our_tag - 1, modified, 1};
// The same modification time with a tag of length zero, so a different result from ours can come
// from the tag alone.
http_validators const untagged = {"", 0, modified, 1};

TEST(HttpDates, ThreeFormsReadStrictly)
{
  time_t const sunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct
  {
    char const* text;
    time_t expected;  // -1: refused
  } const cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
      {"Sun Nov  6 08:49:37 1994", sunday},
      {"Sun Nov 06 08:49:37 1994", sunday},
      {" \tSun, 06 Nov 1994 08:49:37 GMT  ", sunday},
      {"sun, 06 NOV 1994 08:49:37 GMT", sunday},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sun, 06 Nov 1994 08:49:37", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 94 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
      {"Sund, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 31 Feb 1994 08:49:37 GMT", -1},
      {"Mon, 29 Feb 2100 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 99 Nov 99999 99:99:99 GMT", -1},
      {"Sun Nov 6 08:49:37 1994", -1},
      {"1994-11-06T08:49:37Z", -1},
      {"%n%n%n%s", -1},
      {"", -1},
  };
  for (auto const& c : cases) {
    // Starts from a value that no case expects. Zero would not do, because the 1970 case expects
    // exactly 0 and would pass even if the parser reported success without storing anything.
    time_t got = -12345;
    int const result = http_date_parse(c.text, std::strlen(c.text), now, &got);
    // A refused text is judged by the return value alone; what the call leaves in got is not
    // checked. Since -1 marks refusal in the table, the second before the epoch cannot be listed
    // as an expected time.
    if (c.expected == -1) {
      EXPECT_EQ(result, -1) << c.text;
    } else {
      EXPECT_EQ(result, 0) << c.text;
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  // A text is read to its length, not to a terminating byte.
  time_t got = 0;
  // 29 is the length of the date up to and including GMT, so XYZ lies outside the text. The same
  // kind of tail inside the length, as in the "GMT x" case, is refused.
  EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMTXYZ", 29, now, &got), 0);
  EXPECT_EQ(got, sunday);
}

TEST(HttpDates, TwoDigitYearsAtMostFiftyYearsAhead)
{
  // This moment falls in June 2026. Year 76 read as 2076 is 50 years ahead and is kept; 77 read as
  // 2077 would be 51 ahead, so it becomes 1977.
  time_t const in_2026 = 1782000000;
  time_t got = 0;
  char const in_2076[] = "Wednesday, 01-Jan-76 00:00:00 GMT";
  char const in_1977[] = "Saturday, 01-Jan-77 00:00:00 GMT";
  // An assertion that stops the test, because the comparison after it would otherwise read the
  // value left in got by an earlier step. The sizeof of each array counts the terminating byte,
  // hence the minus one.
  ASSERT_EQ(http_date_parse(in_2076, sizeof in_2076 - 1, in_2026, &got), 0);
  EXPECT_EQ(got, 3345062400);
  ASSERT_EQ(http_date_parse(in_1977, sizeof in_1977 - 1, in_2026, &got), 0);
  EXPECT_EQ(got, 220924800);
}

TEST(HttpDates, FormatIsImfFixdate)
{
  char text[HTTP_DATE_SIZE];
  EXPECT_EQ(http_date_format(784111777, text, sizeof text), 29u);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
  http_date_format(0, text, sizeof text);
  EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
  // This time is above 2147483647, the largest signed 32-bit value, so the formatter has to carry
  // the full width of time_t.
  http_date_format(4102444800, text, sizeof text);
  EXPECT_STREQ(text, "Fri, 01 Jan 2100 00:00:00 GMT");
  // A buffer one byte under HTTP_DATE_SIZE gets no shortened date: the result is 0 and the text is
  // empty. The buffer still held the date of 2100 from the call before, so the empty text shows
  // that this call wrote to it.
  EXPECT_EQ(http_date_format(0, text, HTTP_DATE_SIZE - 1), 0u);
  EXPECT_STREQ(text, "");
}

TEST(HttpStatus, TextsOfTheTableAndOfTheClass)
{
  EXPECT_STREQ(http_status_text(200), "OK");
  EXPECT_STREQ(http_status_text(304), "Not Modified");
  EXPECT_STREQ(http_status_text(412), "Precondition Failed");
  EXPECT_STREQ(http_status_text(416), "Range Not Satisfiable");
  // 499 and 599 give the general text of their class, 4xx or 5xx, where the four codes before them
  // have texts of their own.
  EXPECT_STREQ(http_status_text(499), "Client Error");
  EXPECT_STREQ(http_status_text(599), "Server Error");
}

TEST(HttpEtag, ValidatorTextFromTheChosenParts)
{
  // The braces zero the whole record, and just the three fields a tag can be made of are then set.
  // Each has a different value, so a part that is swapped or left out shows in the text.
  struct stat st {};
  st.st_ino = 1234;
  st.st_size = 5000;
  st.st_mtim.tv_sec = modified;
  struct
  {
    // The chosen parts are joined with a dash in the fixed order inode, size, modification time.
    // Leaving one out also drops its dash: size and time give "5000-1700000000".
    int flags;
    char const* expected;  // null: unset
  } const cases[] = {
      {ETAG_USE_ALL, "1234-5000-1700000000"},
      {ETAG_USE_INODE, "1234"},
      {ETAG_USE_SIZE | ETAG_USE_MTIME, "5000-1700000000"},
      {ETAG_USE_INODE | ETAG_USE_MTIME, "1234-1700000000"},
      {0, nullptr},
  };
  // One buffer serves every case and starts with old text in it. Each call must therefore replace
  // what is there rather than append, and the last case, with no flags, must empty a buffer that
  // still holds "1234-1700000000".
  buffer* b = buffer_init_string("old");
  for (auto const& c : cases) {
    EXPECT_EQ(etag_create(b, &st, c.flags), 0);
    // The unset case has no text to compare, and its null pointer must not reach strlen, so it is
    // checked for emptiness instead.
    if (c.expected)
      EXPECT_TRUE(buffer_is_equal_string(b, c.expected, std::strlen(c.expected))) << c.flags;
    else
      EXPECT_TRUE(buffer_is_empty(b)) << c.flags;
  }
  buffer_free(b);
}

// Rows with two headers fix the order of evaluation. A failing If-Match beside a matching
// If-None-Match gives 412, not 304. A matching If-Match switches off an If-Unmodified-Since that
// alone would give 412. An If-None-Match that does not match leaves If-Modified-Since unread, so
// the answer is sent.
TEST(HttpPreconditions, OrderAndComparisonsOfRfc9110)
{
  // Equal to the time in ours, so these rows test the boundary. An equal time counts as unchanged:
  // 304 for If-Modified-Since and no objection for If-Unmodified-Since, while one second earlier
  // turns both results round.
  char const* const imf = "Tue, 14 Nov 2023 22:13:20 GMT";  // the modification time
  struct
  {
    Headers headers;
    http_method_t method;
    // 0 means that no precondition stops the request and the answer goes ahead. Otherwise it is
    // the status to send: a matching If-None-Match gives 304 for GET and HEAD but 412 for POST.
    int expected;
    http_validators const* validators;
  } const cases[] = {
      {{}, HTTP_METHOD_GET, 0, &ours},
      // If-None-Match: weak comparison, lists, every header of the name.
      {{{"If-None-Match", "\"42\""}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-None-Match", "\"42\""}}, HTTP_METHOD_HEAD, 304, &ours},
      {{{"If-None-Match", "\"42\""}}, HTTP_METHOD_POST, 412, &ours},
      {{{"If-None-Match", "\"1\", W/\"42\""}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-None-Match", " \"1\" ,, \"42\" "}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-None-Match", "\"1\""}, {"If-None-Match", "\"42\""}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-None-Match", "*"}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-None-Match", "\"43\""}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-None-Match", "\"4\",2\""}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-None-Match", "42"}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-None-Match", "\""}}, HTTP_METHOD_GET, 0, &ours},
      {{{"if-none-match", "\"42\""}}, HTTP_METHOD_GET, 304, &ours},
      // If-Modified-Since in all three forms, only without If-None-Match.
      {{{"If-Modified-Since", imf}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT; length=5"}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:15:00 GMT"}}, HTTP_METHOD_GET, 304, &ours},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:15:01 GMT"}}, HTTP_METHOD_GET, 0, &ours},  // after now
      {{{"If-Modified-Since", "yesterday"}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Modified-Since", imf}, {"If-Modified-Since", imf}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Modified-Since", imf}}, HTTP_METHOD_POST, 0, &ours},
      {{{"If-None-Match", "\"43\""}, {"If-Modified-Since", imf}}, HTTP_METHOD_GET, 0, &ours},
      // If-Match: strong comparison, before everything else.
      {{{"If-Match", "\"42\""}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Match", "\"1\", \"42\""}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Match", "*"}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Match", "W/\"42\""}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Match", "\"43\""}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Match", "42"}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Match", "\"43\""}, {"If-None-Match", "\"42\""}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Match", "\"42\""}, {"If-None-Match", "\"42\""}}, HTTP_METHOD_GET, 304, &ours},
      // If-Unmodified-Since, only without If-Match, before If-None-Match.
      {{{"If-Unmodified-Since", imf}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Unmodified-Since", "Tue Nov 14 22:13:19 2023"}}, HTTP_METHOD_GET, 412, &ours},
      {{{"If-Unmodified-Since", "soon"}}, HTTP_METHOD_GET, 0, &ours},
      {{{"If-Match", "\"42\""}, {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, HTTP_METHOD_GET, 0,
       &ours},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}, {"If-None-Match", "\"42\""}}, HTTP_METHOD_GET,
       412, &ours},
      // A response without an entity tag matches only "*".
      {{{"If-None-Match", "*"}}, HTTP_METHOD_GET, 304, &untagged},
      {{{"If-None-Match", "\"42\""}}, HTTP_METHOD_GET, 0, &untagged},
      {{{"If-Match", "\"42\""}}, HTTP_METHOD_GET, 412, &untagged},
      {{{"If-Match", "*"}}, HTTP_METHOD_GET, 0, &untagged},
  };
  for (auto const& c : cases) {
    RequestHeaders const headers(c.headers);
    // The time is passed in instead of being read from the clock, so the cases about dates after
    // now give the same result on any day.
    EXPECT_EQ(http_check_preconditions(headers.get(), c.method, c.validators, now), c.expected)
        << describe(c.headers) << " method " << c.method;
  }
}

TEST(HttpRanges, OneRangeOfBytesHonouringIfRange)
{
  // With 100 bytes the last position is 99. "bytes=99-99" is thus the last byte that can be asked
  // for, and "bytes=100-" is the first start that gets 416.
  uint64_t const total = 100;
  struct
  {
    Headers headers;
    http_method_t method;
    // The three results differ in their numbers as well. 200 covers the whole body, 0 and total;
    // 206 covers the selected part; 416 has both numbers zero. A range that is malformed, in
    // another unit, or one of several falls back to 200 and is not an error.
    int status;
    uint64_t first;
    uint64_t length;
  } const cases[] = {
      {{}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}}, HTTP_METHOD_GET, 206, 0, 10},
      {{{"Range", "bytes=0-9"}}, HTTP_METHOD_HEAD, 206, 0, 10},
      {{{"Range", "bytes=0-9"}}, HTTP_METHOD_POST, 200, 0, total},
      {{{"Range", "bytes=90-"}}, HTTP_METHOD_GET, 206, 90, 10},
      {{{"Range", "bytes=99-99"}}, HTTP_METHOD_GET, 206, 99, 1},
      {{{"Range", "bytes=-5"}}, HTTP_METHOD_GET, 206, 95, 5},
      {{{"Range", "bytes=-500"}}, HTTP_METHOD_GET, 206, 0, total},
      {{{"Range", "bytes=10-99999999999999999999999"}}, HTTP_METHOD_GET, 206, 10, 90},
      {{{"Range", " BYTES=3 - 4 "}}, HTTP_METHOD_GET, 206, 3, 2},
      {{{"Range", "bytes=100-"}}, HTTP_METHOD_GET, 416, 0, 0},
      {{{"Range", "bytes=99999999999999999999999-"}}, HTTP_METHOD_GET, 416, 0, 0},
      {{{"Range", "bytes=-0"}}, HTTP_METHOD_GET, 416, 0, 0},
      {{{"Range", "bytes=0-1,5-6"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "items=0-5"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=9-3"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=abc"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=-"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes="}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"Range", "bytes=10-19"}}, HTTP_METHOD_GET, 200, 0, total},
      // If-Range: a strong tag match or the exact modification time.
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"42\""}}, HTTP_METHOD_GET, 206, 0, 10},
      {{{"Range", "bytes=0-9"}, {"If-Range", " \"42\" "}}, HTTP_METHOD_GET, 206, 0, 10},
      {{{"Range", "bytes=0-9"}, {"If-Range", "W/\"42\""}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"43\""}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"42\" x"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, HTTP_METHOD_GET, 206, 0, 10},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, HTTP_METHOD_GET, 206, 0, 10},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"42\""}, {"If-Range", "\"42\""}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", ""}}, HTTP_METHOD_GET, 200, 0, total},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\""}}, HTTP_METHOD_GET, 200, 0, total},
  };
  for (auto const& c : cases) {
    RequestHeaders const headers(c.headers);
    // "bytes=-5" asks for the last five bytes, so first is 100 - 5 = 95. "bytes=-500" asks for
    // more than there is and is cut to the whole, still as 206. An end too large for 64 bits is
    // cut to position 99, which from 10 leaves 90 bytes.
    http_range_part const part = http_select_range(headers.get(), c.method, &ours, total);
    EXPECT_EQ(part.status, c.status) << describe(c.headers);
    EXPECT_EQ(part.first, c.first) << describe(c.headers);
    EXPECT_EQ(part.length, c.length) << describe(c.headers);
  }
  // An empty body has no byte 0 to start at, so even the widest range cannot be satisfied.
  RequestHeaders const from_start(Headers{{"Range", "bytes=0-"}});
  EXPECT_EQ(http_select_range(from_start.get(), HTTP_METHOD_GET, &ours, 0).status, 416);
}

TEST(HttpRanges, ContentRangeOfPartAndOfRefusal)
{
  char text[64];
  http_range_part const part = {206, 10, 90};
  // The header names the last position, not the length: 10 + 90 - 1 = 99. The return value counts
  // the 15 characters without the terminating byte.
  EXPECT_EQ(http_content_range(&part, 100, text, sizeof text), 15u);
  EXPECT_STREQ(text, "bytes 10-99/100");
  http_range_part const refused = {416, 0, 0};
  http_content_range(&refused, 100, text, sizeof text);
  EXPECT_STREQ(text, "bytes */100");
  // Eight bytes cannot hold the 15 characters, and as with the dates the call returns 0 and leaves
  // an empty text, not the beginning of one.
  EXPECT_EQ(http_content_range(&part, 100, text, 8), 0u);
  EXPECT_STREQ(text, "");
}

}  // namespace
