// The corvena plug-in driven through its hooks with real host records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host_harness.h"
#include "movie_cache.h"
#include "scan_pool.h"
#include "support.h"

namespace {

using corvena_test::chunks;
using corvena_test::Host;
using corvena_test::response_header;
using corvena_test::TempDir;
using corvena_test::text;

// The text ends with a newline, so a test can append further settings directly as new lines.
// Without that newline an appended key would run into the extensions line.
std::string const base_config = R"(
server.modules = ( "corvena" )
corvena.extensions = ( ".mp4", ".flv" )
)";

// Fills a file with a pattern that repeats after 256 bytes and puts an FLV beginning over it. The
// size must be at least 5, because that many bytes are copied in unconditionally. Several tests
// also use it for an .mp4 file whose content is not meant to be parsed.
std::vector<unsigned char> flv_bytes(size_t size)
{
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(i * 7);
  std::memcpy(bytes.data(), "FLV\x01\x05", 5);
  return bytes;
}

// The entity tag the plug-in should derive: the file's tag followed by the
// content length, mutated.
std::string expected_etag(server* srv, std::string const& path, long long content_length)
{
  buffer* name = buffer_init_string(path.c_str());
  stat_cache_entry* sce = nullptr;
  EXPECT_EQ(stat_cache_get_entry(srv, nullptr, name, &sce), HANDLER_GO_ON);
  // The length is appended to a copy, because the tag itself belongs to the stat cache entry and
  // would otherwise be changed for later users of that entry.
  buffer* source = buffer_init_buffer(sce->etag);
  buffer_append_off_t(source, content_length);
  buffer* tag = buffer_init();
  etag_mutate(tag, source);
  std::string result = text(tag);
  buffer_free(tag);
  buffer_free(source);
  buffer_free(name);
  return result;
}

TEST(CorvenaPlugin, RegistersItsHooksOnly)
{
  // Zeroed first, so a hook that mod_corvena_plugin_init does not set stays null and can be told
  // from one it does.
  plugin p{};
  ASSERT_EQ(mod_corvena_plugin_init(&p), 0);
  EXPECT_EQ(p.version, 66590u);
  EXPECT_EQ(text(p.name), "corvena");
  EXPECT_NE(p.init, nullptr);
  EXPECT_NE(p.set_defaults, nullptr);
  EXPECT_NE(p.cleanup, nullptr);
  EXPECT_NE(p.handle_trigger, nullptr);
  EXPECT_NE(p.handle_physical, nullptr);
  // Closing and resetting share one function, so a connection's state is released the same way
  // whether the connection ends or is kept for another request.
  EXPECT_EQ(p.handle_connection_close, p.connection_reset);
  EXPECT_NE(p.connection_reset, nullptr);
  EXPECT_NE(p.handle_uri_clean, nullptr);
  EXPECT_EQ(p.handle_request_done, nullptr);
  // The init hook has been registered but not called here, so there is no plug-in data yet.
  EXPECT_EQ(p.data, nullptr);
  // No host takes over this record, so the test releases the name that the init function
  // allocated.
  buffer_free(p.name);
}

TEST(CorvenaPlugin, ClaimsOnlyPathsEndingWithAnExtension)
{
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  struct
  {
    // The comparison is on the end of the path and on exact bytes: ".MP4" and ".mp4x" fail, a path
    // that is nothing but the extension passes, and "mp4" without its dot does not.
    char const* path;
    bool claimed;
  } const cases[] = {
      {"/v/a.mp4", true},  {"/v/a.flv", true}, {"/v/a.MP4", false}, {"/v/a.mp4x", false},
      {"/v/a.mp3", false}, {".mp4", true},     {"mp4", false},
  };
  for (auto const& c : cases) {
    connection* con = host.connect();
    // Since none of these files exist, a claimed path ends in 403. That is enough to tell it from
    // an unclaimed one, whose status stays 0 and whose request goes on to the next handler.
    handler_t const h = host.request(con, c.path);
    // Claimed: the files do not exist, so the stat cache refuses them.
    EXPECT_EQ(h, c.claimed ? HANDLER_FINISHED : HANDLER_GO_ON) << c.path;
    EXPECT_EQ(response_header(con, "X-Mod-Corvena"), c.claimed ? "version=2.2.9" : "<none>") << c.path;
    EXPECT_EQ(con->http_status, c.claimed ? 403 : 0) << c.path;
    // The per-connection state is made whether or not the path is claimed.
    ASSERT_NE(host.ctx(con), nullptr) << c.path;
    EXPECT_NE(host.ctx(con)->options, nullptr);
    // Ends each case with its connection closed, so the state made for one path is not left in the
    // host while the next is tried.
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaPlugin, EmptyPathOrNoExtensionsClaimsNothing)
{
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  EXPECT_EQ(host.request(con, ""), HANDLER_GO_ON);
  // Unlike an unclaimed path, an empty one returns before any state is made for the connection.
  // Code that looks up the state must therefore allow for there being none.
  EXPECT_EQ(host.ctx(con), nullptr);

  Host bare("server.modules = ( \"corvena\" )\n");
  ASSERT_TRUE(bare.ok()) << bare.error();
  connection* other = bare.connect();
  // The path would be claimed under base_config. Here the module is loaded but no extensions are
  // set, so nothing can match and no version header is added.
  EXPECT_EQ(bare.request(other, "/v/a.mp4"), HANDLER_GO_ON);
  EXPECT_EQ(response_header(other, "X-Mod-Corvena"), "<none>");
}

TEST(CorvenaPlugin, EmptyExtensionClaimsEveryPath)
{
  Host host("server.modules = ( \"corvena\" )\ncorvena.extensions = ( \"\" )\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  EXPECT_EQ(host.request(con, "/whatever.txt"), HANDLER_FINISHED);
  EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "version=2.2.9");
}

TEST(CorvenaPlugin, RangeRequestIsAnsweredFromTheAnswerUnlessConfiguredOff)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(500));
  std::vector<std::pair<std::string, std::string>> const range = {{"Range", "bytes=0-99"}};

  // By default the plug-in answers the range from its own answer.
  Host on(base_config);
  ASSERT_TRUE(on.ok()) << on.error();
  connection* con = on.connect();
  // Without a query the answer is the whole file of 500 bytes, and the range cuts the first 100
  // from it.
  EXPECT_EQ(on.request(con, path, nullptr, range), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 206);
  EXPECT_EQ(chunkqueue_length(con->write_queue), 100);

  // Switched off, the request is left to the server's other handlers.
  Host declined(base_config + "corvena.range-requests = \"disable\"\n");
  ASSERT_TRUE(declined.ok()) << declined.error();
  connection* con1 = declined.connect();
  // The request has to be passed on untouched. The version header or a queued chunk left behind
  // here would end up in the answer of whichever handler takes it next.
  EXPECT_EQ(declined.request(con1, path, nullptr, range), HANDLER_GO_ON);
  EXPECT_EQ(response_header(con1, "X-Mod-Corvena"), "<none>");
  EXPECT_TRUE(chunkqueue_is_empty(con1->write_queue));

  // With the server's ranges off the header is ignored.
  Host off(base_config + "server.range-requests = \"disable\"\n");
  ASSERT_TRUE(off.ok()) << off.error();
  connection* con2 = off.connect();
  EXPECT_EQ(off.request(con2, path, nullptr, range), HANDLER_FINISHED);
  EXPECT_EQ(response_header(con2, "X-Mod-Corvena"), "version=2.2.9");
  EXPECT_EQ(con2->file_finished, 1);
  // The full 500 bytes show that the Range header had no effect. The difference from the case
  // before is who answers: the plug-in still does, but with the whole file.
  EXPECT_EQ(chunkqueue_length(con2->write_queue), 500);
}

TEST(CorvenaPlugin, RefusedQueryAndMissingFileAre403WithTheVersionHeader)
{
  TempDir dir;
  std::string const path = dir.file("clip.mp4");
  corvena_test::write_file(path, flv_bytes(100));
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();

  connection* con = host.connect();
  // The file exists, so the 403 comes from the query: start=-5 with vbegin=100 is refused as
  // outside the virtual clip.
  EXPECT_EQ(host.request(con, path, "vbegin=100&start=-5"), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 403);
  EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "version=2.2.9");
  EXPECT_EQ(response_header(con, "Content-Type"), "<none>");
  EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));

  connection* missing = host.connect();
  EXPECT_EQ(host.request(missing, dir.file("gone.mp4"), "start=10"), HANDLER_FINISHED);
  EXPECT_EQ(missing->http_status, 403);
  EXPECT_EQ(response_header(missing, "X-Mod-Corvena"), "version=2.2.9");
  // With file_finished at 0 the refusal is not marked as a completed answer, in contrast to the
  // served requests, which set it to 1.
  EXPECT_EQ(missing->file_finished, 0);
}

TEST(CorvenaPlugin, OnlyRegularFilesAreServed)
{
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("folder.flv").c_str(), 0755), 0);
  // A plain open for reading blocks on a pipe that has no writer. The plug-in has to refuse it by
  // its type, or this test would hang rather than fail.
  ASSERT_EQ(mkfifo(dir.file("pipe.mp4").c_str(), 0644), 0);
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  for (char const* name : {"folder.flv", "pipe.mp4"}) {
    connection* con = host.connect();
    EXPECT_EQ(host.request(con, dir.file(name)), HANDLER_FINISHED) << name;
    EXPECT_EQ(con->http_status, 403) << name;
    EXPECT_TRUE(chunkqueue_is_empty(con->write_queue)) << name;
  }
}

TEST(CorvenaPlugin, UnparseableMp4Is415WithoutBody)
{
  TempDir dir;
  std::string const path = dir.file("junk.mp4");
  // An MP4 box begins with a 32-bit size, and 0xABABABAB is far more than the 300 bytes of the
  // file, so the very first box cannot be read.
  corvena_test::write_file(path, std::vector<unsigned char>(300, 0xAB));
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  EXPECT_EQ(host.request(con, path), HANDLER_FINISHED);
  EXPECT_EQ(con->http_status, 415);
  EXPECT_EQ(response_header(con, "X-Mod-Corvena"), "version=2.2.9");
  // The entity tag depends on the length of the answer. As parsing failed there is no such length,
  // and no tag may be sent.
  EXPECT_EQ(response_header(con, "ETag"), "<none>");
  EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));
  EXPECT_EQ(con->file_finished, 0);
}

TEST(CorvenaPlugin, FlvFromAnOffsetQueuesHeaderAndFileRange)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(5000));
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  // For FLV the start is a byte offset into the file. Bytes 1000 to 4999 are sent, with a fresh
  // 13-byte header in front so that the player sees a complete beginning.
  ASSERT_EQ(host.request(con, path, "start=1000"), HANDLER_FINISHED);

  auto const list = chunks(con);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0]->type, MEM_CHUNK);
  // 13 bytes sent, plus the terminating byte the host counts.
  ASSERT_EQ(list[0]->mem->used, 14u);
  // The fifth byte is 0x01, while the file written by flv_bytes has 0x05 there. The header is
  // therefore made by the plug-in and not copied from the file.
  unsigned char const header[13] = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09};
  EXPECT_EQ(std::memcmp(list[0]->mem->ptr, header, 13), 0);
  ASSERT_EQ(list[1]->type, FILE_CHUNK);
  EXPECT_EQ(text(list[1]->file.name), path);
  EXPECT_EQ(list[1]->file.start, 1000);
  EXPECT_EQ(list[1]->file.length, 4000);
  // 13 header bytes plus the 4000 that are left of 5000. The entity tag below is computed from
  // this sum and not from the size of the file.
  EXPECT_EQ(chunkqueue_length(con->write_queue), 4013);

  EXPECT_EQ(con->http_status, 0);
  EXPECT_EQ(con->file_finished, 1);
  EXPECT_EQ(response_header(con, "Content-Type"), "video/x-flv");
  EXPECT_EQ(response_header(con, "ETag"), expected_etag(host.srv(), path, 4013));
  // The tag is also kept in the connection's physical record, and the two must agree.
  EXPECT_EQ(response_header(con, "ETag"), text(con->physical.etag));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(response_header(con, "Last-Modified"), text(strftime_cache_get(host.srv(), st.st_mtim.tv_sec)));
}

TEST(CorvenaPlugin, WholeFlvWithoutQueryIsOneFileChunk)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(5000));
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path), HANDLER_FINISHED);
  auto const list = chunks(con);
  // From the beginning the file supplies its own header, so no memory chunk goes in front. Adding
  // one here would send the header twice and make the length 5013.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->type, FILE_CHUNK);
  EXPECT_EQ(list[0]->file.start, 0);
  EXPECT_EQ(list[0]->file.length, 5000);
  EXPECT_EQ(response_header(con, "ETag"), expected_etag(host.srv(), path, 5000));
}

// An FLV answer has the type configured for its suffix, video/x-flv when
// none is; an MP4 answer is video/mp4 whatever the suffix says.
TEST(CorvenaPlugin, ContentTypeOfFlvFollowsTheConfiguredSuffix)
{
  TempDir dir;
  std::string const flv = dir.file("clip.flv");
  corvena_test::write_file(flv, flv_bytes(500));
  struct
  {
    // Lines added to the configuration, from no table at all to one that lists other suffixes. The
    // .txt row shows that a table without an entry for .flv falls back just as an absent table
    // does.
    char const* types;
    std::string path;
    char const* expected;
  } const cases[] = {
      {"", flv, "video/x-flv"},
      {"mimetype.assign = ( \".flv\" => \"video/flv\", \".mp4\" => \"application/octet-stream\" )\n", flv,
       "video/flv"},
      {"mimetype.assign = ( \".txt\" => \"text/plain\" )\n", flv, "video/x-flv"},
      {"mimetype.assign = ( \".mp4\" => \"application/octet-stream\" )\n",
       corvena_test::fixture("h264_baseline.mp4"), "video/mp4"},
  };
  for (auto const& c : cases) {
    // A new host for each row, because the types are part of the configuration text it is built
    // from.
    Host host(base_config + c.types);
    ASSERT_TRUE(host.ok()) << host.error();
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, c.path, "start=100"), HANDLER_FINISHED) << c.types;
    EXPECT_EQ(response_header(con, "Content-Type"), c.expected) << c.types << c.path;
  }
}

TEST(CorvenaPlugin, FiveGibibyteFileReachesProcessingWhole)
{
  TempDir dir;
  std::string const path = dir.file("big.flv");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 5368709120 bytes, past what 32 bits can count. The start below is 2 to the power of 32, which
  // would turn into 0 if the offset were cut to 32 bits anywhere on its way; 1073741824 bytes
  // remain after it.
  long long const size = 5LL << 30;
  // Extending the empty file sets its size without writing the data. A file system that refuses
  // such a size says nothing about the plug-in, so the test is skipped there.
  if (ftruncate(fd, size) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse 5 GiB file here";
  }
  close(fd);
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path, "start=4294967296"), HANDLER_FINISHED);
  auto const list = chunks(con);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->file.start, 4294967296LL);
  EXPECT_EQ(list[1]->file.length, size - 4294967296LL);
}

TEST(CorvenaPlugin, Mp4AnswerIsHeaderThenMediaRange)
{
  std::string const path = corvena_test::fixture("h264_baseline.mp4");
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path, "start=0.5"), HANDLER_FINISHED);
  ASSERT_EQ(con->http_status, 0);
  auto const list = chunks(con);
  // At least two, because the number of chunks between the rebuilt header and the media is not
  // fixed by this test. It looks at the first and the last.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.front()->type, MEM_CHUNK);
  // The first four bytes of a box are its size and the next four its type, hence the offset of 4.
  EXPECT_EQ(std::memcmp(list.front()->mem->ptr + 4, "ftyp", 4), 0);
  EXPECT_EQ(list.back()->type, FILE_CHUNK);
  // The size of the rebuilt header is not known beforehand, so the length for the tag is taken
  // from the queue itself.
  long long const length = chunkqueue_length(con->write_queue);
  EXPECT_EQ(response_header(con, "ETag"), expected_etag(host.srv(), path, length));
  EXPECT_EQ(response_header(con, "Content-Type"), "video/mp4");
  EXPECT_EQ(con->file_finished, 1);
}

// Writes an index of 24-byte records, each made of three 64-bit numbers with the highest byte
// first: the key asked for in the query, then the offset and the length in the media file. The key
// 400 ends in the bytes 0x01 0x90.
void write_rxs(std::string const& path, std::vector<std::array<uint64_t, 3>> const& records)
{
  std::vector<unsigned char> bytes;
  for (auto const& r : records)
    for (uint64_t v : r)
      for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(v >> shift));
  corvena_test::write_file(path, bytes);
}

TEST(CorvenaPlugin, FragmentAnswerIsOneRangeOfTheMediaFile)
{
  TempDir dir;
  std::string const path = dir.file("movie.mp4");
  corvena_test::write_file(path, flv_bytes(2000));
  // The index lies beside the movie under its name plus ".0.rxs". The movie itself holds no real
  // MP4 data, so a fragment must be served from the index without parsing the movie.
  write_rxs(path + ".0.rxs", {{0, 0, 100}, {200, 100, 300}, {400, 400, 250}});
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();

  connection* con = host.connect();
  ASSERT_EQ(host.request(con, path, "video=400"), HANDLER_FINISHED);
  auto const list = chunks(con);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->file.start, 400);
  EXPECT_EQ(list[0]->file.length, 250);
  EXPECT_EQ(response_header(con, "Content-Type"), "video/mp4");

  connection* unknown = host.connect();
  // 401 lies just past the start of the last record but is not a key itself. Keys are matched
  // exactly, so the result is 404 and not the fragment at 400.
  ASSERT_EQ(host.request(unknown, path, "video=401"), HANDLER_FINISHED);
  EXPECT_EQ(unknown->http_status, 404);
  EXPECT_TRUE(chunkqueue_is_empty(unknown->write_queue));
}

TEST(CorvenaPlugin, IndexRecordBeyondTheFileIsRefused)
{
  TempDir dir;
  std::string const path = dir.file("movie.mp4");
  corvena_test::write_file(path, flv_bytes(1000));
  // The first record ends at 900 + 200 = 1100 in a file of 1000 bytes. The second is there for
  // overflow: UINT64_MAX - 10 + 20 wraps round to 9, so a check that simply compares the sum with
  // the file size would accept it.
  write_rxs(path + ".0.rxs", {{7, 900, 200}, {8, UINT64_MAX - 10, 20}});
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  for (char const* query : {"video=7", "video=8"}) {
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, path, query), HANDLER_FINISHED) << query;
    // Any error status will do; what matters is that nothing is queued and the answer is not
    // marked finished.
    EXPECT_GE(con->http_status, 400) << query;
    EXPECT_TRUE(chunkqueue_is_empty(con->write_queue)) << query;
    EXPECT_EQ(con->file_finished, 0) << query;
  }
}

TEST(CorvenaPlugin, CurrentClientCopyGets304WithoutBodyOrRate)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(3000));
  Host host(base_config + "corvena.buffer-seconds = 2\nconnection.kbytes-per-second = 77\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* first = host.connect();
  ASSERT_EQ(host.request(first, path, "start=100"), HANDLER_FINISHED);
  // The validators are taken from a real answer to the same query, so the requests below repeat
  // exactly what a client would have stored.
  std::string const etag = response_header(first, "ETag");
  std::string const last_modified = response_header(first, "Last-Modified");

  std::vector<std::vector<std::pair<std::string, std::string>>> const validators = {
      {{"If-None-Match", etag}},
      {{"If-Modified-Since", last_modified}},
  };
  for (auto const& headers : validators) {
    connection* con = host.connect();
    // A table under which the initial rate would be set, were it reached.
    host.request(con, "/not-claimed.txt");
    auto* hctx = host.ctx(con);
    ASSERT_NE(hctx, nullptr);
    hctx->options->seconds = 4;
    // The options take over this allocation, and the test does not free it. The number of entries
    // must agree with seconds, which is the bound for looking into the table.
    hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(4, sizeof(uint64_t)));
    // With a buffer of two seconds this is the entry that would be used, and it would set 10240 /
    // 1024 = 10. Finding 77 still in place proves that the 304 is decided before the rate.
    hctx->options->byte_offsets[2] = 10240;
    EXPECT_EQ(host.request(con, path, "start=100", headers), HANDLER_FINISHED) << headers[0].first;
    EXPECT_EQ(con->http_status, 304) << headers[0].first;
    EXPECT_EQ(con->file_finished, 0);
    EXPECT_EQ(con->conf.kbytes_per_second, 77);
    EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));
    EXPECT_EQ(response_header(con, "ETag"), etag);
  }

  connection* stale = host.connect();
  // start=100 gives 13 + 2900 = 2913 bytes and start=200 gives 2813. The length is part of the
  // tag, so the stored tag must not match here.
  EXPECT_EQ(host.request(stale, path, "start=200", {{"If-None-Match", etag}}), HANDLER_FINISHED);
  EXPECT_EQ(stale->http_status, 0) << "a different range has a different tag";
  EXPECT_EQ(stale->file_finished, 1);
}

TEST(CorvenaPlugin, InitialRateComesFromTheTableEntryOfTheBufferSeconds)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(1000));
  Host host(base_config + "corvena.buffer-seconds = 10\nconnection.kbytes-per-second = 55\n");
  ASSERT_TRUE(host.ok()) << host.error();
  struct
  {
    int seconds;
    uint64_t entry10;
    // The table entry at the buffer seconds, divided by 1024: 2048000 gives 2000. In the last row
    // the quotient is 70000, of which 16 bits keep 70000 - 65536 = 4464.
    unsigned short rate;
  } const cases[] = {
      {600, 2048000, 2000},
      {8, 2048000, 55},            // table too short: left as configured
      {10, 2048000, 55},           // buffer seconds must lie below the table's end
      {11, 70000ull * 1024, 4464}, // a quotient past 16 bits keeps its low bits
  };
  for (auto const& c : cases) {
    connection* con = host.connect();
    // An unclaimed path makes the state without answering, which gives the test a place for its
    // table. The second request on the same connection then finds that state and uses the table.
    host.request(con, "/not-claimed.txt");
    auto* hctx = host.ctx(con);
    ASSERT_NE(hctx, nullptr);
    EXPECT_EQ(hctx->buffer_seconds, 10);
    hctx->options->seconds = c.seconds;
    hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(static_cast<size_t>(c.seconds), sizeof(uint64_t)));
    // Entry 10 exists just when the table has more than ten entries. For the rows with 8 and 10
    // seconds this write would land outside the allocation.
    if (c.seconds > 10)
      hctx->options->byte_offsets[10] = c.entry10;
    ASSERT_EQ(host.request(con, path), HANDLER_FINISHED);
    EXPECT_EQ(con->file_finished, 1);
    EXPECT_EQ(con->conf.kbytes_per_second, c.rate) << c.seconds;
  }
}

TEST(CorvenaPlugin, BufferSecondsFollowTheHostContext)
{
  Host host(base_config + "corvena.buffer-seconds = 10\n"
                          "$HTTP[\"host\"] == \"fast.example\" {\n  corvena.buffer-seconds = 20\n}\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* fast = host.connect();
  // The path is not claimed, but the state is made all the same and takes its buffer seconds from
  // the settings that apply to the request's host name.
  host.request(fast, "/x.txt", nullptr, {}, "fast.example");
  connection* other = host.connect();
  host.request(other, "/x.txt", nullptr, {}, "slow.example");
  ASSERT_NE(host.ctx(fast), nullptr);
  ASSERT_NE(host.ctx(other), nullptr);
  EXPECT_EQ(host.ctx(fast)->buffer_seconds, 20);
  EXPECT_EQ(host.ctx(other)->buffer_seconds, 10);
}

TEST(CorvenaPlugin, ExtensionsFollowTheUrlContext)
{
  Host host(base_config + "$HTTP[\"url\"] =~ \"^/raw/\" {\n  corvena.extensions = ( )\n}\n");
  ASSERT_TRUE(host.ok()) << host.error();
  connection* raw = host.connect();
  // Inside the block an empty list replaces the two extensions, so a path that would be claimed
  // elsewhere is passed on. The second request shows that the outer list still applies outside
  // /raw/.
  EXPECT_EQ(host.request(raw, "/raw/a.mp4"), HANDLER_GO_ON);
  connection* served = host.connect();
  EXPECT_EQ(host.request(served, "/v/a.mp4"), HANDLER_FINISHED);
}

TEST(CorvenaPlugin, BadModuleValuesStopTheServer)
{
  struct
  {
    char const* line;
    char const* message;
  } const cases[] = {
      {"corvena.buffer-seconds = \"abc\"", "test.conf:3: corvena.buffer-seconds must be a number"},
      {"corvena.buffer-seconds = 70000", "test.conf:3: corvena.buffer-seconds must be a number from 0 to 65535"},
      {"corvena.extensions = \".mp4\"", "test.conf:3: corvena.extensions must be a list"},
      {"corvena.extensions = ( \".mp4\", 4 )", "test.conf:3: corvena.extensions: every element must be a string"},
      {"corvena.range-requests = \"yes\"", "test.conf:3: corvena.range-requests must be \"enable\" or \"disable\""},
      {"corvena.extension = ( \".mp4\" )", "test.conf:3: unknown key corvena.extension"},
  };
  for (auto const& c : cases) {
    Host host(std::string("server.modules = ( \"corvena\" )\n\n") + c.line + "\n");
    EXPECT_FALSE(host.ok()) << c.line;
    // Looks for the message inside the error text, so anything the host puts around it does not
    // matter.
    EXPECT_NE(host.error().find(c.message), std::string::npos) << host.error();
  }
  // A number in quotes is accepted as long as it reads as a number, unlike "abc" above.
  Host good("server.modules = ( \"corvena\" )\ncorvena.buffer-seconds = \"12\"\ncorvena.range-requests = \"enable\"\n");
  EXPECT_TRUE(good.ok()) << good.error();
}

TEST(CorvenaPlugin, ResetAndCloseReleaseTheConnectionState)
{
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  connection* con = host.connect();
  host.request(con, "/a.txt");
  auto* hctx = host.ctx(con);
  ASSERT_NE(hctx, nullptr);
  hctx->options->seconds = 3;
  // Gives the state a table of its own, so that the reset has this inner allocation to release as
  // well as the state.
  hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(3, sizeof(uint64_t)));
  corvena::host::connection_reset_request(host.srv(), con);
  EXPECT_EQ(host.ctx(con), nullptr);
  // Reset twice is harmless, and a new request makes a fresh state.
  corvena::host::connection_reset_request(host.srv(), con);
  host.request(con, "/a.txt");
  ASSERT_NE(host.ctx(con), nullptr);
  // Zero and not the 3 set before, so the options are new ones and nothing of the old request is
  // carried over.
  EXPECT_EQ(host.ctx(con)->options->seconds, 0);
  corvena::host::connection_close(host.srv(), con);
  EXPECT_EQ(host.srv()->conns->used, 0u);
}

// The trigger: the rate that keeps the client buffer_seconds ahead.
TEST(CorvenaTrigger, RateFollowsPlayPositionAndBytesWritten)
{
  Host host(base_config + "corvena.buffer-seconds = 10\n");
  ASSERT_TRUE(host.ok()) << host.error();
  // The plug-in is looked up by its id so that its trigger can be called directly with its own
  // data, without going through the server's trigger.
  plugin* p = host.srv()->plugins.ptr[host.corvena_id()];
  struct
  {
    long elapsed;
    int64_t written;
    int seconds;
    unsigned short rate;
    // The play position is the time since the answer began, never below 0. The rate aims at the
    // entry at position + 10: at 5 seconds that is entry 15, 3000000 bytes. At -50 the position is
    // 0 and entry 10 counts, so 2000000 / 1024 + 1 = 1954.
    int position;
  } const cases[] = {
      {5, 2000000, 100, 977, 5},  // (3000000 - 2000000) / 1024 + 1
      {5, 3000000, 100, 32, 5},   // far enough ahead
      {5, 3500000, 100, 32, 5},
      {95, 0, 100, 0, 95},        // k = 105 is past the table: no limit
      {90, 0, 100, 0, 90},        // k = 100 is the table's end
      {5, 0, 0, 0, 5},            // no table (not an MP4 answer)
      {-50, 0, 100, 1954, 0},     // a clock that went back counts as the start
  };
  for (auto const& c : cases) {
    connection* con = host.connect();
    host.request(con, "/a.txt");
    auto* hctx = host.ctx(con);
    ASSERT_NE(hctx, nullptr);
    // The row with 0 seconds leaves the options without a table, as for an answer that is not an
    // MP4.
    if (c.seconds) {
      hctx->options->seconds = c.seconds;
      hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(static_cast<size_t>(c.seconds), sizeof(uint64_t)));
      hctx->options->byte_offsets[10] = 2000000;
      hctx->options->byte_offsets[15] = 3000000;
    }
    // The request for /a.txt was not claimed, so the test sets by hand what an answer would have
    // recorded: that there was one, and when it began.
    hctx->answered = true;
    hctx->answer_start = 1000;
    host.srv()->cur_ts = 1000 + c.elapsed;
    con->bytes_written = c.written;
    // A value no row expects. The rows with rate 0 can pass just because the trigger wrote the 0,
    // not because nothing happened.
    con->conf.kbytes_per_second = 12345;
    EXPECT_EQ(p->handle_trigger(host.srv(), p->data), HANDLER_GO_ON);
    EXPECT_EQ(con->conf.kbytes_per_second, c.rate) << c.elapsed << " " << c.written;
    EXPECT_EQ(hctx->play_position, c.position);
    corvena::host::connection_close(host.srv(), con);
  }
}

TEST(CorvenaTrigger, LeavesUnthrottledAndStatelessConnectionsAlone)
{
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  plugin* p = host.srv()->plugins.ptr[host.corvena_id()];
  connection* zero = host.connect();
  host.request(zero, "/a.txt");
  ASSERT_NE(host.ctx(zero), nullptr);
  // No buffer seconds are configured, so this connection has a state but no target to keep ahead
  // of. The other one has made no request and so has no state at all; the trigger must step over
  // both.
  EXPECT_EQ(host.ctx(zero)->buffer_seconds, 0);
  connection* none = host.connect();
  zero->conf.kbytes_per_second = 40;
  none->conf.kbytes_per_second = 41;
  // Three seconds pass, so a trigger that did handle the first connection would move its play
  // position away from 0.
  host.srv()->cur_ts = zero->connection_start + 3;
  corvena::host::server_trigger(host.srv());
  EXPECT_EQ(zero->conf.kbytes_per_second, 40);
  EXPECT_EQ(none->conf.kbytes_per_second, 41);
  EXPECT_EQ(host.ctx(zero)->play_position, 0);
  (void)p;
}

TEST(CorvenaTrigger, PlayPositionCountsFromTheAnswerNotTheConnection)
{
  TempDir dir;
  std::string const path = dir.file("clip.flv");
  corvena_test::write_file(path, flv_bytes(100000));
  Host host(base_config + "corvena.buffer-seconds = 1\n");
  ASSERT_TRUE(host.ok()) << host.error();
  // A connection kept open for 20 s before it asks for the clip.
  connection* con = host.connect();
  con->connection_start = 500;
  host.srv()->cur_ts = 500;
  host.request(con, "/a.txt");
  // Ends the first request but keeps the connection, as happens between two requests of a client
  // that stays connected.
  corvena::host::connection_reset_request(host.srv(), con);
  host.srv()->cur_ts = 520;
  ASSERT_EQ(host.request(con, path), HANDLER_FINISHED);
  auto* hctx = host.ctx(con);
  ASSERT_NE(hctx, nullptr);
  ASSERT_TRUE(hctx->answered);
  EXPECT_EQ(hctx->answer_start, 520);
  // An FLV answer brings no table, so one is put in after the request. Only entries 1 and 6 are
  // filled, the ones that positions 0 and 5 lead to with a buffer of one second.
  hctx->options->seconds = 30;
  hctx->options->byte_offsets = static_cast<uint64_t*>(calloc(30, sizeof(uint64_t)));
  hctx->options->byte_offsets[1] = 10 * 1024;
  hctx->options->byte_offsets[6] = 60 * 1024;
  corvena::host::server_trigger(host.srv());
  EXPECT_EQ(hctx->play_position, 0);
  // Position 0 plus 1 gives entry 1: 10240 / 1024 + 1 = 11. Counted from the connection's start
  // the position would be 20, and the lookup would land on an empty entry.
  EXPECT_EQ(con->conf.kbytes_per_second, 11);
  host.srv()->cur_ts = 525;
  corvena::host::server_trigger(host.srv());
  EXPECT_EQ(hctx->play_position, 5);
  // Five seconds later entry 6 applies, and 61440 / 1024 + 1 = 61, with no bytes written so far.
  EXPECT_EQ(con->conf.kbytes_per_second, 61);
}

}  // namespace

namespace {

// What a connection's queue would send: memory bytes, and file ranges as
// (path, offset, length) text, in order.
std::string queued_body(connection const* con)
{
  std::string body;
  for (chunk const* c : chunks(con)) {
    // The used count includes a terminating byte that is not sent, hence the minus one. A chunk
    // with a count of 0 is handled apart, because subtracting from an unsigned 0 would give a huge
    // length.
    if (c->type == MEM_CHUNK)
      body.append(c->mem->ptr, c->mem->used ? c->mem->used - 1 : 0);
    else
      body += "[" + text(c->file.name) + " " + std::to_string(c->file.start) + " " + std::to_string(c->file.length) + "]";
  }
  return body;
}

}  // namespace

TEST(CorvenaPlugin, CacheSizeSetsThePerProcessMovieCache)
{
  std::string const path = corvena_test::fixture("h264_aac_bframes.mp4");
  for (unsigned int budget : {0u, 16u << 20}) {
    Host host(base_config + "corvena.cache-size = " + std::to_string(budget) + "\n");
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(mp4_cache_budget(), budget);
    // The counters belong to the process and may already hold hits from other requests, so the
    // test compares the difference and not the totals.
    mp4_cache_stats_t before;
    mp4_cache_get_stats(&before);
    std::string bodies[2];
    for (std::string& body : bodies) {
      connection* con = host.connect();
      ASSERT_EQ(host.request(con, path, "start=1.5&end=3"), HANDLER_FINISHED);
      body = queued_body(con);
    }
    // The second answer may come from a kept movie, but it must be the same byte for byte as one
    // read afresh.
    EXPECT_EQ(bodies[0], bodies[1]);
    mp4_cache_stats_t after;
    mp4_cache_get_stats(&after);
    // The first request can only fill the cache and the second finds the movie there: one hit.
    // With a budget of 0 nothing is kept, so there is no hit.
    EXPECT_EQ(after.hits - before.hits, budget != 0 ? 1u : 0u) << budget;
  }
  // The default keeps movies; the key is a process-wide setting.
  {
    Host host(base_config);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(mp4_cache_budget(), 64u << 20);
  }
  Host scoped(base_config + "$HTTP[\"host\"] == \"a.example\" {\n  corvena.cache-size = 1\n}\n");
  // The budget is shared by the whole process, so a value that would hold for a single host name
  // is refused as a configuration error.
  EXPECT_FALSE(scoped.ok());
}

// A movie's first request wakes the scan threads as soon as its URL is
// known, before the server has found its file. A URL answered before
// finds its movie kept and wakes nobody, nor does an FLV file; with no
// movies kept, every request reads its movie.
TEST(CorvenaPlugin, ScanThreadsWakeFromTheUrlOfAMovieNotAnsweredBefore)
{
  // The number of threads is a process-wide setting, so it is remembered here and put back at the
  // end for the tests that follow.
  unsigned int const threads = corvena_scan_threads();
  corvena_set_scan_threads(2);
  TempDir dir;
  std::string const flv = dir.file("clip.flv");
  corvena_test::write_file(flv, flv_bytes(5000));
  std::string const movie = corvena_test::fixture("h264_aac_bframes.mp4");
  struct asked_t
  {
    std::string path;
    char const* query;
    unsigned long kept_wakes;
    unsigned long unkept_wakes;
  };
  // The order of the rows matters. The second asks for the same movie with another query, and with
  // a cache it wakes nobody because the first row left the movie kept. Without a cache both wake
  // the threads.
  asked_t const asked[] = {{movie, "start=1.5&end=3", 1, 1},
                           {movie, "start=0.5&end=2", 0, 1},
                           {flv, "start=1000", 0, 0},
                           {flv, "start=1000", 0, 0}};
  for (unsigned int budget : {16u << 20, 0u}) {
    Host host(base_config + "corvena.cache-size = " + std::to_string(budget) + "\n");
    ASSERT_TRUE(host.ok()) << host.error();
    for (asked_t const& a : asked) {
      connection* con = host.connect();
      unsigned long const before = corvena_scan::wakes();
      unsigned long at_uri = 0;
      // The count is taken in the callback, which runs once the URL is known. Read after the
      // request, it could also include wakes from the later work on the file.
      ASSERT_EQ(host.request_from_uri(con, a.path, a.query,
                                      [&](connection*) { at_uri = corvena_scan::wakes() - before; }),
                HANDLER_FINISHED);
      EXPECT_EQ(at_uri, budget != 0 ? a.kept_wakes : a.unkept_wakes) << a.path << "?" << a.query << ", cache size "
                                                                      << budget;
    }
  }
  corvena_set_scan_threads(threads);
}

// corvena.exact-start reaches the cut (same media, other edit lists, so
// another entity tag), per context.
TEST(CorvenaPlugin, ExactStartFollowsItsContext)
{
  std::string const path = corvena_test::fixture("h264_aac_bframes.mp4");
  Host host(base_config + "$HTTP[\"host\"] == \"exact.example\" {\n  corvena.exact-start = \"enable\"\n}\n");
  ASSERT_TRUE(host.ok()) << host.error();
  std::string bodies[3];
  std::string tags[3];
  char const* hosts[3] = {nullptr, "exact.example", "other.example"};
  for (int i = 0; i != 3; ++i) {
    connection* con = host.connect();
    ASSERT_EQ(host.request(con, path, "start=1.5", {}, hosts[i] ? hosts[i] : "www.example"), HANDLER_FINISHED);
    bodies[i] = queued_body(con);
    tags[i] = response_header(con, "ETag");
  }
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(tags[0], tags[2]);
  EXPECT_NE(bodies[0], bodies[1]);
  // The edit lists differ in their values but not in their size. Equal lengths with different tags
  // show that for these answers the tag cannot rest on the file and the length alone.
  EXPECT_EQ(bodies[0].size(), bodies[1].size());
  EXPECT_NE(tags[0], tags[1]);

  Host bad(base_config + "corvena.exact-start = \"yes\"\n");
  EXPECT_FALSE(bad.ok());
}

// Every refusal leaves one line in the error log that names the file, the
// status and the reason the library gave.
TEST(CorvenaPlugin, EveryRefusalLogsTheFileAndTheReason)
{
  TempDir dir;
  // A real movie, so that the truncated case fails at its cut and the two query cases fail because
  // of their query and not their content.
  std::vector<unsigned char> const movie = corvena_test::read_file(corvena_test::fixture("h264_baseline.mp4"));
  struct Case
  {
    char const* name;
    std::vector<unsigned char> bytes;
    char const* query;
    int status;
    char const* reason;
  };
  Case const cases[] = {
      {"junk.mp4", std::vector<unsigned char>(300, 0xAB), "", 415, "Reached end of file prematurely"},
      {"truncated.mp4", std::vector<unsigned char>(movie.begin(), movie.begin() + movie.size() / 2), "", 415,
       "end of file"},
      {"inverted.mp4", movie, "start=3&end=1", 415, "end=1.00 is not after start=3.00"},
      {"clip.mp4", movie, "vbegin=100&start=-5", 403, "outside the virtual clip"},
  };
  Host host(base_config);
  ASSERT_TRUE(host.ok()) << host.error();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file(c.name);
    corvena_test::write_file(path, c.bytes);
    connection* con = host.connect();
    // Capturing starts after the host is built and the file written, so the text holds the output
    // of this one request and the count of lines is meaningful.
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.request(con, path, c.query), HANDLER_FINISHED);
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(con->http_status, c.status);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The line begins with the module, then the path and the status, as in "corvena: <path>: 415:
    // ", and the reason follows. The reason is checked separately by searching for a part of it.
    EXPECT_NE(log.find("corvena: " + path + ": " + std::to_string(c.status) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
  // An answer logs nothing.
  std::string const good = dir.file("good.mp4");
  corvena_test::write_file(good, movie);
  connection* con = host.connect();
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.request(con, good, "start=1"), HANDLER_FINISHED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Ensures that the silence belongs to a request that was really answered, and not to one that
  // was dropped without a word.
  EXPECT_FALSE(chunkqueue_is_empty(con->write_queue));
}
