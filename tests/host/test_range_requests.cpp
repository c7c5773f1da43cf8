// Byte-range requests answered from the cut file: the plug-in queues only
// the part of its answer that lies in the range.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_harness.h"
#include "support.h"

namespace {

using corvena_test::chunks;
using corvena_test::Host;
using corvena_test::response_header;
using corvena_test::TempDir;
using corvena_test::text;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text ends in a newline, so a test can append further settings and each starts on its own
// line. Appended server-wide settings and conditional blocks rely on this.
std::string const ranges_config = R"(
server.modules = ( "corvena" )
corvena.extensions = ( ".mp4", ".flv" )
corvena.range-requests = "enable"
)";

std::string const mp4_fixture = corvena_test::fixture("h264_baseline.mp4");

// The bytes the queued chunks send, read back from memory and from the files.
std::vector<unsigned char> queued_body(connection const* con)
{
  // Chunks are joined in queue order, which is the order they are sent in, so the result can be
  // compared byte for byte with a body or a slice of one.
  std::vector<unsigned char> body;
  for (chunk const* c : chunks(con)) {
    if (c->type == MEM_CHUNK) {
      // A memory chunk's used counts the terminating NUL, which is not part of the body. That is
      // why one byte is dropped below and why used has to be at least 1.
      EXPECT_GE(c->mem->used, 1u);
      body.insert(body.end(), c->mem->ptr, c->mem->ptr + c->mem->used - 1);
    } else {
      // start and length are offsets into the named source file, not into the answer, so the bytes
      // are cut out of the file as it is on disk.
      std::vector<unsigned char> const file = corvena_test::read_file(text(c->file.name));
      EXPECT_LE(static_cast<size_t>(c->file.start + c->file.length), file.size());
      body.insert(body.end(), file.begin() + c->file.start, file.begin() + c->file.start + c->file.length);
    }
  }
  return body;
}

// The kinds of the queued chunks in order, a run of one kind as one letter:
// "M" memory only, "F" file only, "MF" header then media.
std::string chunk_kinds(connection const* con)
{
  std::string kinds;
  for (chunk const* c : chunks(con)) {
    char const kind = c->type == MEM_CHUNK ? 'M' : 'F';
    // A letter is added only when the kind changes, so two header chunks followed by three file
    // chunks still give "MF". The tests thus do not depend on how many chunks the plug-in splits a
    // part into.
    if (kinds.empty() || kinds.back() != kind)
      kinds += kind;
  }
  return kinds;
}

std::vector<unsigned char> slice(std::vector<unsigned char> const& bytes, size_t first, size_t last)
{
  // Both ends are inclusive, as in a Range header, hence the + 1 on the end iterator: slice(body,
  // 0, 9) holds ten bytes. last must be below bytes.size().
  return std::vector<unsigned char>(bytes.begin() + static_cast<long>(first),
                                    bytes.begin() + static_cast<long>(last) + 1);
}

std::vector<unsigned char> counting_bytes(size_t size)
{
  std::vector<unsigned char> bytes(size);
  // i * 13 alone repeats every 256 bytes, so data read 256 bytes off would look right. The i / 256
  // term prevents that: byte 1000 is 203, byte 1256 is 204.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 256);
  // The first five bytes become an FLV signature, version 1 and the audio and video flags, so size
  // must be at least 5.
  std::memcpy(bytes.data(), "FLV\x01\x05", 5);
  return bytes;
}

// The whole answer to one query, as the reference for its parts.
struct WholeAnswer
{
  std::vector<unsigned char> body;
  std::string etag;
  std::string last_modified;
  // Also the body position of the first media byte. The tests add to it or subtract from it to aim
  // a range at either side of the border.
  size_t header_size = 0;  // bytes before the first file chunk
  // Offset in the source file of the first file chunk. Body position header_size + n corresponds
  // to file offset media_start + n within that chunk.
  long long media_start = 0;
};

WholeAnswer whole_answer(Host& host, std::string const& path, char const* query)
{
  // The checks here are EXPECT, since gtest's fatal ASSERT macros need a function that returns
  // void. A failure is recorded and the caller goes on with whatever was collected.
  WholeAnswer whole;
  connection* con = host.connect();
  EXPECT_EQ(host.request(con, path, query), HANDLER_FINISHED);
  // The plug-in leaves http_status at 0 for a complete answer; the tests below use 0 against 206
  // to tell whole from part.
  EXPECT_EQ(con->http_status, 0);
  whole.body = queued_body(con);
  whole.etag = response_header(con, "ETag");
  whole.last_modified = response_header(con, "Last-Modified");
  // Sums the memory chunks up to the first file chunk and stops there. Memory chunks after it
  // would not count, and an answer with no file chunk would leave media_start at 0.
  for (chunk const* c : chunks(con)) {
    if (c->type == FILE_CHUNK) {
      whole.media_start = c->file.start;
      break;
    }
    whole.header_size += c->mem->used - 1;
  }
  EXPECT_EQ(response_header(con, "Accept-Ranges"), "bytes");
  EXPECT_EQ(response_header(con, "Content-Range"), "<none>");
  // Everything needed has been copied into whole by now, as the chunks belong to the connection.
  corvena::host::connection_close(host.srv(), con);
  return whole;
}

TEST(CorvenaRange, PartsOfACutMp4)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  size_t const total = whole.body.size();
  size_t const h = whole.header_size;
  // These two bounds keep the cases below valid: 8-99 must lie inside the header, h + 199 must
  // exist, and the last 500 bytes must be media only.
  ASSERT_GT(h, 100u);
  ASSERT_GT(total, h + 1000);

  // With a header of 700 bytes and a body of 5000, for example, the spanning case asks for
  // 690-709, ten bytes from each side, and the suffix case -500 means 4500-4999.
  struct
  {
    std::string range;
    // first and last are the inclusive positions expected in Content-Range, after an open end, a
    // suffix or an end past the body has been resolved against total.
    size_t first;
    size_t last;
    // Expected result of chunk_kinds(). It shows that a range on one side of the border queues
    // nothing from the other, which the bytes alone would not tell.
    char const* types;
    char const* what;
  } const cases[] = {
      {"bytes=0-1", 0, 1, "M", "the first two bytes"},
      {"bytes=8-99", 8, 99, "M", "inside the header"},
      {"bytes=" + std::to_string(h - 10) + "-" + std::to_string(h + 9), h - 10, h + 9, "MF",
       "spanning header and media"},
      {"bytes=" + std::to_string(h + 100) + "-" + std::to_string(h + 199), h + 100, h + 199, "F", "inside the media"},
      {"bytes=" + std::to_string(h) + "-" + std::to_string(h), h, h, "F", "the first media byte"},
      {"bytes=" + std::to_string(h - 1) + "-" + std::to_string(h - 1), h - 1, h - 1, "M", "the last header byte"},
      {"bytes=-500", total - 500, total - 1, "F", "suffix"},
      {"bytes=-" + std::to_string(total + 50), 0, total - 1, "MF", "suffix longer than the body"},
      {"bytes=" + std::to_string(h + 7) + "-", h + 7, total - 1, "F", "open"},
      {"bytes=2-", 2, total - 1, "MF", "open from inside the header"},
      {"bytes=0-", 0, total - 1, "MF", "everything, as a player's first request"},
      {"bytes=10-99999999999", 10, total - 1, "MF", "last byte past the end"},
      {" bytes=3 - 4 ", 3, 4, "M", "blanks"},
      {"BYTES=3-4", 3, 4, "M", "the unit in capitals"},
      {"bytes=" + std::to_string(total - 1) + "-", total - 1, total - 1, "F", "the last byte"},
  };
  for (auto const& c : cases) {
    // A new connection per case, closed at the end of the loop, keeps headers and chunks of one
    // case out of the next.
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", {{"Range", c.range}}), HANDLER_FINISHED) << c.what;
    EXPECT_EQ(con->http_status, 206) << c.what;
    EXPECT_EQ(con->file_finished, 1) << c.what;
    // The number after the slash is the length of the cut answer, not of the source file, since
    // the range counts positions in the cut.
    EXPECT_EQ(response_header(con, "Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(total))
        << c.what;
    EXPECT_EQ(chunkqueue_length(con->write_queue), static_cast<long long>(c.last - c.first + 1)) << c.what;
    EXPECT_EQ(queued_body(con), slice(whole.body, c.first, c.last)) << c.what;
    EXPECT_EQ(chunk_kinds(con), c.types) << c.what;
    // A part carries the same validators as the whole, so a client can send them back in If-Range
    // when it asks for the next part.
    EXPECT_EQ(response_header(con, "ETag"), whole.etag) << c.what;
    EXPECT_EQ(response_header(con, "Last-Modified"), whole.last_modified) << c.what;
    EXPECT_EQ(response_header(con, "Accept-Ranges"), "bytes") << c.what;
    EXPECT_EQ(response_header(con, "Content-Type"), "video/mp4") << c.what;
    EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "version=2.2.9") << c.what;
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaRange, FileChunkOfAMediaRangeIsShifted)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  size_t const h = whole.header_size;
  connection* con = host.connect();
  std::string const range = "bytes=" + std::to_string(h + 100) + "-" + std::to_string(h + 199);
  ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", {{"Range", range}}), HANDLER_FINISHED);
  // The range starts 100 bytes after the header, so the header must be dropped entirely and a
  // single file chunk remain. Its start moves by 100 from media_start, and its length is 199 - 100
  // + 1 = 100.
  auto const list = chunks(con);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text(list[0]->file.name), mp4_fixture);
  EXPECT_EQ(list[0]->file.start, whole.media_start + 100);
  EXPECT_EQ(list[0]->file.length, 100);
}

TEST(CorvenaRange, FlvHeaderAndFileRangeInPart)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  std::vector<unsigned char> const source = counting_bytes(5000);
  corvena_test::write_file(path, source);
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();

  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path, "start=1000", {{"Range", "bytes=5-20"}}), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 206);
  // The answer is a 13-byte header plus the source from offset 1000 to its end: 13 + 4000 = 4013.
  EXPECT_EQ(response_header(con, "Content-Range"), "bytes 5-20/4013");
  auto const list = chunks(con);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0]->type, MEM_CHUNK);
  // The extra 1 is the terminating NUL, which has to be kept when the chunk is shortened.
  EXPECT_EQ(list[0]->mem->used, 8u + 1);  // header bytes 5..12
  ASSERT_EQ(list[1]->type, FILE_CHUNK);
  // Range 5-20 is 16 bytes. Eight come from the header, so the remaining eight are file bytes 1000
  // to 1007, and the file chunk is cut at its end, not its start.
  EXPECT_EQ(list[1]->file.start, 1000);
  EXPECT_EQ(list[1]->file.length, 8);
  // The last eight header bytes: the FLV header size, 9, in big-endian order, then four bytes that
  // hold 9 again.
  std::vector<unsigned char> expected = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09};
  expected.insert(expected.end(), source.begin() + 1000, source.begin() + 1008);
  EXPECT_EQ(queued_body(con), expected);
}

TEST(CorvenaRange, UnsatisfiableRangesAre416WithTheLength)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  std::string const total = std::to_string(whole.body.size());
  // The last valid position is total - 1, so a range starting at total is already outside. "-0"
  // asks for the last zero bytes. The 23-digit number does not fit in 64 bits and must count as
  // past the end instead of wrapping to a small position.
  for (std::string const& range : {"bytes=" + total + "-", "bytes=" + total + "-" + total + "0",
                                   std::string("bytes=-0"), std::string("bytes=99999999999999999999999-")}) {
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", {{"Range", range}}), HANDLER_FINISHED) << range;
    EXPECT_EQ(con->http_status, 416) << range;
    EXPECT_EQ(response_header(con, "Content-Range"), "bytes */" + total) << range;
    // A 416 queues no body and leaves file_finished at 0, while a 206 sets it to 1.
    EXPECT_TRUE(chunkqueue_is_empty(con->write_queue)) << range;
    EXPECT_EQ(con->file_finished, 0) << range;
    EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "version=2.2.9") << range;
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaRange, RangesThatAreNotOneByteRangeGetTheWholeAnswer)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  // In order: two ranges, an end before the start, another unit, no digits, nothing after the
  // equals sign, a lone dash and a missing dash. Each is ignored as if no Range had been sent; 416
  // is kept for well-formed ranges that lie outside the body.
  for (char const* range : {"bytes=0-1,5-6", "bytes=5-2", "items=0-1", "bytes=a-b", "bytes=", "bytes=-", "bytes=1"}) {
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", {{"Range", range}}), HANDLER_FINISHED) << range;
    EXPECT_EQ(con->http_status, 0) << range;
    EXPECT_EQ(con->file_finished, 1) << range;
    EXPECT_EQ(response_header(con, "Content-Range"), "<none>") << range;
    EXPECT_EQ(queued_body(con), whole.body) << range;
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaRange, IfRangeDecidesBetweenPartAndWhole)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  // The leading quote shows the tag is a strong one, which the "W/" case below depends on to build
  // a weak variant of it.
  ASSERT_EQ(whole.etag.front(), '"');
  WholeAnswer const other = whole_answer(host, mp4_fixture, "start=2.5");
  // If both cuts had the same tag, the case that expects other.etag to be refused would be
  // meaningless.
  ASSERT_NE(other.etag, whole.etag);
  struct
  {
    std::string if_range;
    // True when the If-Range value still names this cut, so the range applies; false when it does
    // not and the client must get the whole body instead of a part that may not fit what it holds.
    bool partial;
  } const cases[] = {
      {whole.etag, true},
      {" " + whole.etag + " ", true},
      {other.etag, false},         // the tag of another cut of the same file
      {"W/" + whole.etag, false},  // weak tags never match
      {"\"nonsense\"", false},
      {whole.last_modified, true},
      {"Thu, 01 Jan 1970 00:00:00 GMT", false},
      {"", false},
  };
  for (auto const& c : cases) {
    connection* con = host.connect();
    Headers const headers = {{"Range", "bytes=0-9"}, {"If-Range", c.if_range}};
    ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", headers), HANDLER_FINISHED) << c.if_range;
    if (c.partial) {
      EXPECT_EQ(con->http_status, 206) << c.if_range;
      EXPECT_EQ(queued_body(con), slice(whole.body, 0, 9)) << c.if_range;
    } else {
      EXPECT_EQ(con->http_status, 0) << c.if_range;
      EXPECT_EQ(response_header(con, "Content-Range"), "<none>") << c.if_range;
      EXPECT_EQ(queued_body(con), whole.body) << c.if_range;
    }
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaRange, CurrentCopyGets304BeforeTheRangeIsLookedAt)
{
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  WholeAnswer const whole = whole_answer(host, mp4_fixture, "start=1.5");
  connection* con = host.connect();
  ASSERT_EQ(host.request(con, mp4_fixture, "start=1.5", {{"Range", "bytes=0-9"}, {"If-None-Match", whole.etag}}),
            HANDLER_FINISHED);
  // If-None-Match is evaluated first, so a matching tag ends the request with 304 and no
  // Content-Range, even though the range itself could be satisfied.
  EXPECT_EQ(con->http_status, 304);
  EXPECT_EQ(con->file_finished, 0);
  EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));
  EXPECT_EQ(response_header(con, "Content-Range"), "<none>");

  connection* stale = host.connect();
  ASSERT_EQ(host.request(stale, mp4_fixture, "start=1.5", {{"Range", "bytes=0-9"}, {"If-None-Match", "\"old\""}}),
            HANDLER_FINISHED);
  // A tag that does not match lets the request go on to the range, which is then answered as
  // usual.
  EXPECT_EQ(stale->http_status, 206);
}

TEST(CorvenaRange, DisabledTheServerGetsRangeRequests)
{
  std::vector<unsigned char> const source = counting_bytes(500);
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, source);
  Headers const range = {{"Range", "bytes=0-99"}};

  Host host("server.modules = ( \"corvena\" )\ncorvena.extensions = ( \".flv\" )\n"
            "corvena.range-requests = \"disable\"\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  // HANDLER_GO_ON passes the request on to the server. The plug-in must not have touched the
  // response by then, so neither its own header nor any chunk may be present.
  EXPECT_EQ(host.request(con, path, nullptr, range), HANDLER_GO_ON);
  EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "<none>");
  EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));
  // Without a Range header the answer does not offer ranges.
  connection* plain = host.connect();
  // The setting only turns away requests with a Range header; a plain one is still answered by the
  // plug-in.
  ASSERT_EQ(host.request(plain, path), HANDLER_FINISHED);
  EXPECT_EQ(response_header(plain, "Accept-Ranges"), "<none>");
}

// A player's first request ("bytes=0-") gets the cut, not the source,
// without any corvena.range-requests setting.
TEST(CorvenaRange, EnabledByDefault)
{
  Host host("server.modules = ( \"corvena\" )\ncorvena.extensions = ( \".mp4\" )\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* whole = host.connect();
  ASSERT_EQ(host.request(whole, mp4_fixture, "start=1.5"), HANDLER_FINISHED);
  std::vector<unsigned char> const cut = queued_body(whole);
  EXPECT_EQ(response_header(whole, "Accept-Ranges"), "bytes");

  connection* player = host.connect();
  ASSERT_EQ(host.request(player, mp4_fixture, "start=1.5", {{"Range", "bytes=0-"}}), HANDLER_FINISHED);
  EXPECT_EQ(player->http_status, 206);
  // The range covers the entire body, yet the answer is a 206 with Content-Range, its last
  // position being one less than the size.
  EXPECT_EQ(response_header(player, "Content-Range"),
            "bytes 0-" + std::to_string(cut.size() - 1) + "/" + std::to_string(cut.size()));
  EXPECT_EQ(queued_body(player), cut);
}

TEST(CorvenaRange, ServerRangesOffMeansTheRangeIsIgnored)
{
  std::vector<unsigned char> const source = counting_bytes(500);
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, source);
  // The plug-in's own setting stays enabled here and the server's is off. Unlike with the
  // plug-in's setting off, the request is not passed on: the plug-in answers it with all 500 bytes
  // and status 0.
  Host host(ranges_config + "server.range-requests = \"disable\"\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path, nullptr, {{"Range", "bytes=0-99"}}), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 0);
  EXPECT_EQ(chunkqueue_length(con->write_queue), 500);
  EXPECT_EQ(response_header(con, "Accept-Ranges"), "<none>");
  EXPECT_EQ(response_header(con, "Content-Range"), "<none>");
}

TEST(CorvenaRange, SettingFollowsTheUrlContext)
{
  std::vector<unsigned char> const source = counting_bytes(500);
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, source);
  // The block overrides the global "enable" for one host name only, so the same path and range
  // give 206 on the default host and are passed on for plain.example.
  Host host(ranges_config + "$HTTP[\"host\"] == \"plain.example\" {\n  corvena.range-requests = \"disable\"\n}\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* cut = host.connect();
  ASSERT_EQ(host.request(cut, path, nullptr, {{"Range", "bytes=0-99"}}), HANDLER_FINISHED);
  EXPECT_EQ(cut->http_status, 206);
  connection* plain = host.connect();
  EXPECT_EQ(host.request(plain, path, nullptr, {{"Range", "bytes=0-99"}}, "plain.example"), HANDLER_GO_ON);
}

// HEAD shows the head a GET would get, the part's Content-Range and length
// among it, as the server's own files do.
TEST(CorvenaRange, HeadIsAnsweredLikeGet)
{
  std::vector<unsigned char> const source = counting_bytes(500);
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, source);
  Host host(ranges_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  // The same request again as a HEAD.
  ASSERT_EQ(host.request(con, path, nullptr, {{"Range", "bytes=0-99"}}), HANDLER_FINISHED);
  ASSERT_EQ(con->http_status, 206);
  // Clears the GET's response and queue, so that what is checked below comes from the HEAD alone.
  // Path, Range header and method are then set by hand.
  corvena::host::connection_reset_request(host.srv(), con);
  buffer_copy_string(con->physical.path, path.c_str());
  data_string* ds = data_string_init();
  buffer_copy_string(ds->key, "Range");
  buffer_copy_string(ds->value, "bytes=0-99");
  // The header array takes over ds, so it is not freed here.
  array_insert_unique(con->request.headers, ds);
  con->request.http_method = HTTP_METHOD_HEAD;
  // The settings for this request have to be worked out before the hook runs, because the plug-in
  // acts on them.
  corvena::host::config_patch_connection(host.srv(), con);
  ASSERT_EQ(corvena::host::plugins_call_handle_physical(host.srv(), con), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 206);
  EXPECT_EQ(response_header(con, "Content-Range"), "bytes 0-99/500");
  // The part's 100 bytes are queued for a HEAD just as for a GET.
  EXPECT_EQ(chunkqueue_length(con->write_queue), 100);
}

// Throttling of a partial answer: the table counts from the start of the
// cut file, the answer from the range's first byte.
class CorvenaRangeRate : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    path_ = dir_.file("clip.flv");
    corvena_test::write_file(path_, counting_bytes(100000));
    ASSERT_TRUE(host_.ok()) << host_.error();
  }

  // A connection whose answer starts at `range`, with a table of 40
  // seconds whose entry k is 2000 * (k + 1).
  connection* request(char const* range)
  {
    connection* con = host_.connect();
    // A request the plug-in does not claim still leaves a context on the connection. The table is
    // planted in its options, and the real request below then uses it.
    host_.request(con, "/not-claimed.txt");
    auto* hctx = host_.ctx(con);
    EXPECT_NE(hctx, nullptr);
    hctx->options->seconds = 40;
    hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(40, sizeof(uint64_t)));
    // Entry 0 is 2000 and entry 39, the last, is 80000, so the final 20000 bytes of the
    // 100000-byte file lie beyond the table.
    for (int k = 0; k < 40; ++k) hctx->options->byte_offsets[k] = 2000u * static_cast<unsigned>(k + 1);
    Headers headers;
    if (range)
      headers.emplace_back("Range", range);
    // The same time as connection_start in trigger(), so elapsed counts from the moment of the
    // request.
    host_.srv()->cur_ts = 1000;
    EXPECT_EQ(host_.request(con, path_, nullptr, headers), HANDLER_FINISHED);
    return con;
  }

  // Sets the clock and the count of bytes sent, runs the plug-in's periodic hook once and returns
  // the limit it chose. 0 means no limit.
  unsigned short trigger(connection* con, long elapsed, int64_t written)
  {
    plugin* p = host_.srv()->plugins.ptr[host_.corvena_id()];
    con->connection_start = 1000;
    host_.srv()->cur_ts = 1000 + elapsed;
    con->bytes_written = written;
    p->handle_trigger(host_.srv(), p->data);
    return con->conf.kbytes_per_second;
  }

  TempDir dir_;
  std::string path_;
  // With 10 buffer seconds the plug-in looks ten table entries ahead. The configured limit of 55
  // differs from every computed rate, so a test can tell when the plug-in has left it alone.
  Host host_{ranges_config + "corvena.buffer-seconds = 10\nconnection.kbytes-per-second = 55\n"};
};

TEST_F(CorvenaRangeRate, WholeAndFromTheStartAreThrottledAlike)
{
  // The cast gives both list elements one type, which the loop's initializer list needs. A null
  // range sends no Range header.
  for (char const* range : {static_cast<char const*>(nullptr), "bytes=0-"}) {
    connection* con = request(range);
    // Entry 10 = 22000 bytes: 21 KiB in the first second.
    EXPECT_EQ(con->conf.kbytes_per_second, 21);
    // 5 s in: entry 15 = 32000, 10000 sent.
    EXPECT_EQ(trigger(con, 5, 10000), 22000 / 1024 + 1);
    corvena::host::connection_close(host_.srv(), con);
  }
}

TEST_F(CorvenaRangeRate, RangeIsThrottledFromWhereItStartsToPlay)
{
  // Byte 30000 lies in second 15 (entry 15 = 32000): the client is kept 10
  // seconds ahead of second 15, counting bytes from 30000.
  connection* con = request("bytes=30000-");
  ASSERT_EQ(con->http_status, 206);
  // Entry 15 + 10 = 25 is 52000, less the starting byte 30000 leaves 22000, or 21 KiB. The first
  // rate is rounded down, while the hook's rate adds 1.
  EXPECT_EQ(con->conf.kbytes_per_second, (52000 - 30000) / 1024);
  // After 5 seconds the target is entry 15 + 5 + 10 = 30, which is 62000. bytes_written counts
  // from the range's first byte, so both 30000 and the 10000 sent are subtracted, giving 22.
  EXPECT_EQ(trigger(con, 5, 10000), (62000 - 30000 - 10000) / 1024 + 1);
  // 62000 - 30000 - 32000 = 0: the client already has all that is due, and the rate becomes 32
  // instead of 0, which would lift the limit.
  EXPECT_EQ(trigger(con, 5, 32000), 32);
  EXPECT_EQ(trigger(con, 15, 0), 0) << "entry 40 is past the table";
}

TEST_F(CorvenaRangeRate, RangeOnATableBoundaryStartsWithTheNextSecond)
{
  connection* con = request("bytes=32000-");
  // Entry 15 is exactly 32000, and the starting second is the first whose entry is greater, 16.
  // The target is entry 26 = 54000, giving 21; starting from second 15 would give 52000 - 32000,
  // or 19.
  EXPECT_EQ(con->conf.kbytes_per_second, (2000 * 27 - 32000) / 1024);
}

TEST_F(CorvenaRangeRate, RangeBeyondTheTableIsNotThrottled)
{
  connection* con = request("bytes=90000-");
  ASSERT_EQ(con->http_status, 206);
  EXPECT_EQ(con->conf.kbytes_per_second, 55) << "left as configured";
  // Byte 90000 is past the last entry, 80000, so no starting second exists. The request leaves the
  // configured 55 in place, and the first run of the hook lifts the limit.
  EXPECT_EQ(trigger(con, 0, 0), 0);
}

}  // namespace
