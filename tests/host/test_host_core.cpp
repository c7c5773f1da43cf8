// The host functions a plug-in relies on: buffers, the response queue,
// headers, entity tags, dates, the stat cache and conditional requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_harness.h"
#include "support.h"

namespace {

using corvena_test::response_header;
using corvena_test::TempDir;
using corvena_test::text;

// The count in used takes in the terminator, so a fresh buffer has 0 and one holding "abc" has 4,
// with the NUL at index 3. Code that wants the text length must subtract one, and only when used
// is not 0.
TEST(HostBuffer, CountsATerminatingByte)
{
  buffer* b = buffer_init();
  EXPECT_EQ(b->used, 0u);
  EXPECT_TRUE(buffer_is_empty(b));
  buffer_copy_string(b, "abc");
  EXPECT_EQ(b->used, 4u);
  EXPECT_EQ(b->ptr[3], '\0');
  EXPECT_TRUE(buffer_is_equal_string(b, "abc", 3));
  // The length passed in is the text length without the terminator, so a longer string that merely
  // starts with the buffer's text does not match.
  EXPECT_FALSE(buffer_is_equal_string(b, "abcd", 4));
  // The number is below the 32-bit range, so a conversion through int would lose digits. The
  // append also has to overwrite the old terminator, or the text would end after "abc".
  buffer_append_off_t(b, -5368709120LL);
  EXPECT_EQ(text(b), "abc-5368709120");
  buffer_copy_string(b, "");
  EXPECT_TRUE(buffer_is_empty(b));
  // A null buffer may be passed and equals nothing, not even a text of length 0.
  EXPECT_FALSE(buffer_is_equal_string(nullptr, "", 0));
  buffer_free(b);
}

// Unlike the string functions, buffer_append_memory counts only the bytes given: five bytes make
// used 5, not 6. It still reserves and zeroes one byte more, so a caller can raise used by one and
// have a terminated buffer without growing it.
TEST(HostBuffer, AppendMemoryLeavesRoomForTheCallersTerminator)
{
  buffer* b = buffer_init();
  // The NUL in the middle shows that the length argument decides how much is copied, not the first
  // zero byte.
  char const bytes[] = {'F', 'L', 'V', '\0', 1};
  ASSERT_EQ(buffer_append_memory(b, bytes, sizeof bytes), 0);
  EXPECT_EQ(b->used, 5u);
  ASSERT_GE(b->size, 6u);
  b->used++;
  EXPECT_EQ(b->ptr[5], '\0');
  EXPECT_EQ(std::memcmp(b->ptr, bytes, 5), 0);
  buffer_free(b);
}

TEST(HostChunkQueue, SendsMemoryWithoutTerminatorThenFileRanges)
{
  chunkqueue* cq = chunkqueue_init();
  buffer* mem = chunkqueue_get_append_buffer(cq);
  ASSERT_NE(mem, nullptr);
  buffer_append_memory(mem, "0123456789", 10);
  // The queue takes a memory chunk's length as used minus one. Without this step the last data
  // byte would be taken for the terminator and the chunk would count as 9 bytes instead of 10.
  mem->used++;
  buffer* path = buffer_init_string("/some/file");
  EXPECT_EQ(chunkqueue_append_file(cq, path, 100, 50), 0);
  // A range is refused when its offset or length is negative, or when offset plus length passes
  // INT64_MAX. A refused range leaves the queue as it was, and a length of zero is accepted but
  // adds no bytes, so the total stays 10 + 50 = 60.
  EXPECT_EQ(chunkqueue_append_file(cq, path, -1, 50), -1);
  EXPECT_EQ(chunkqueue_append_file(cq, path, 0, -1), -1);
  EXPECT_EQ(chunkqueue_append_file(cq, path, INT64_MAX, 2), -1);
  EXPECT_EQ(chunkqueue_append_file(cq, path, 10, 0), 0);
  EXPECT_EQ(chunkqueue_length(cq), 60);

  chunkqueue_mark_written(cq, 4);
  EXPECT_EQ(cq->first->offset, 4);
  // These 16 bytes cross a chunk border: 6 finish the memory chunk, which is dropped, and 10 go to
  // the file chunk. Its offset is then 10, because it counts from the start of the queued range
  // and not from the start of the file, where that position is 110.
  chunkqueue_mark_written(cq, 16);
  ASSERT_NE(cq->first, nullptr);
  EXPECT_EQ(cq->first->type, FILE_CHUNK);
  EXPECT_EQ(cq->first->offset, 10);
  EXPECT_EQ(chunkqueue_length(cq), 40);
  chunkqueue_mark_written(cq, 40);
  EXPECT_TRUE(chunkqueue_is_empty(cq));
  // The total sent adds up over the calls, 4 + 16 + 40, and outlives the chunks it was counted
  // from.
  EXPECT_EQ(cq->bytes_out, 60);

  // An empty memory chunk: used raised to 1 over an empty buffer.
  buffer* empty = chunkqueue_get_append_buffer(cq);
  empty->used++;
  EXPECT_EQ(empty->ptr[0], '\0');
  EXPECT_EQ(chunkqueue_length(cq), 0);
  buffer_free(path);
  chunkqueue_free(cq);
}

// Lent bytes are sent as they lie and given back once: when sent, when the
// queue is reset, and at once when nothing is queued.
TEST(HostChunkQueue, LentMemoryIsGivenBackOnceWhenDone)
{
  // The queue keeps a pointer to these bytes and makes no copy, so they have to stay valid until
  // release is called.
  static char const bytes[] = "lent bytes";
  int released = 0;
  auto release = [](void* owner) { ++*static_cast<int*>(owner); };
  chunkqueue* cq = chunkqueue_init();
  ASSERT_EQ(chunkqueue_append_lent(cq, bytes, 4, release, &released), 0);
  ASSERT_EQ(chunkqueue_append_lent(cq, bytes + 5, 5, release, &released), 0);
  // A lend of no bytes succeeds and calls release before it returns, so the count is 1 while the
  // two real chunks are still waiting. The caller must not release the bytes again itself.
  EXPECT_EQ(chunkqueue_append_lent(cq, bytes, 0, release, &released), 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(chunkqueue_length(cq), 9);
  EXPECT_EQ(cq->first->mem->ptr, bytes);
  // Three of the first chunk's four bytes are out, so its owner is still needed and the count does
  // not move.
  chunkqueue_mark_written(cq, 3);
  EXPECT_EQ(released, 1);
  // One byte completes the first chunk and triggers its release; the other is the "b" of "bytes",
  // so the second chunk is now at the head with "ytes" left.
  chunkqueue_mark_written(cq, 2);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(std::memcmp(cq->first->mem->ptr + cq->first->offset, "ytes", 4), 0);
  // A chunk that is only partly sent is given back by the reset as well. The queue is empty after
  // that, so freeing it must not call release a third time for the queued chunks.
  chunkqueue_reset(cq);
  EXPECT_EQ(released, 3);
  chunkqueue_free(cq);
  EXPECT_EQ(released, 3);
}

TEST(HostHeaders, OverwriteReplacesByNameAndRefusesLineBreaks)
{
  server* srv = corvena::host::server_init();
  connection* con = corvena::host::connection_init(srv);
  EXPECT_EQ(response_header_insert(srv, con, "X-A", 3, "1", 1), 0);
  EXPECT_EQ(response_header_insert(srv, con, "x-a", 3, "2", 1), 0);
  // Names compare without regard to case, so this replaces what was stored under both "X-A" and
  // "x-a", and one header with the value "3" remains.
  EXPECT_EQ(response_header_overwrite(srv, con, "X-a", 3, "3", 1), 0);
  EXPECT_EQ(con->response.headers->used, 1u);
  EXPECT_EQ(response_header(con, "x-A"), "3");
  // A CR or LF in a value would start a new header line in the response, so the call fails. The
  // same holds for a line break in the name and for a name of length 0, and nothing is stored in
  // any of these cases.
  EXPECT_EQ(response_header_overwrite(srv, con, "X-B", 3, "a\r\nSet-Cookie: x", 16), -1);
  EXPECT_EQ(response_header_overwrite(srv, con, "X-B\n", 4, "a", 1), -1);
  EXPECT_EQ(response_header_overwrite(srv, con, "", 0, "a", 1), -1);
  EXPECT_EQ(response_header(con, "X-B"), "<none>");
  EXPECT_EQ(response_header_overwrite(srv, con, "X-Empty", 7, nullptr, 0), 0);
  EXPECT_EQ(response_header(con, "X-Empty"), "");
  corvena::host::server_free(srv);
}

// Equal source text must give equal tags and the quotes are part of the tag, so it can go into a
// header as it is. The second half only shows that this one changed text gives another tag; a hash
// cannot promise that for all texts.
TEST(HostEtag, StrongQuotedDecimalHashOfTheText)
{
  buffer* source = buffer_init_string("1234-5000-1700000000");
  buffer* a = buffer_init();
  buffer* b = buffer_init();
  etag_mutate(a, source);
  etag_mutate(b, source);
  std::string const tag = text(a);
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // The search starts after the opening quote and must stop at the closing one, so everything
  // between them is a digit. With the size check above there is at least one.
  EXPECT_EQ(tag.find_first_not_of("0123456789", 1), tag.size() - 1) << tag;
  EXPECT_EQ(tag, text(b));
  buffer_append_string(source, "1");
  etag_mutate(b, source);
  EXPECT_NE(tag, text(b));
  buffer_free(source);
  buffer_free(a);
  buffer_free(b);
}

// The dates cover a one-digit day, which is padded to "06", the epoch itself, and 4102444800,
// which is past the signed 32-bit limit of 2147483647.
TEST(HostDates, ImfFixdateInGmt)
{
  server* srv = corvena::host::server_init();
  EXPECT_EQ(text(strftime_cache_get(srv, 784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(text(strftime_cache_get(srv, 0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(text(strftime_cache_get(srv, 4102444800)), "Fri, 01 Jan 2100 00:00:00 GMT");
  corvena::host::server_free(srv);
}

TEST(HostStatCache, ReportsSizeAndTagAndFollowsChanges)
{
  TempDir dir;
  std::string const path = dir.file("a.bin");
  corvena_test::write_file(path, std::vector<unsigned char>(123, 1));
  server* srv = corvena::host::server_init();
  buffer* name = buffer_init_string(path.c_str());
  stat_cache_entry* sce = nullptr;
  ASSERT_EQ(stat_cache_get_entry(srv, nullptr, name, &sce), HANDLER_GO_ON);
  ASSERT_NE(sce, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(sce->st.st_size, 123);
  EXPECT_EQ(sce->st.st_ino, st.st_ino);
  EXPECT_EQ(sce->st.st_dev, st.st_dev);
  // With no connection given, the tag text has all three parts in the order inode, size,
  // modification time in whole seconds, joined by "-". For inode 77 it would read "77-123-" and
  // then the seconds.
  EXPECT_EQ(text(sce->etag),
            std::to_string(st.st_ino) + "-123-" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)));

  // Both writes can fall in the same second, so the modification time alone might not show the
  // change; the new size has to be reported all the same.
  corvena_test::write_file(path, std::vector<unsigned char>(456, 1));
  ASSERT_EQ(stat_cache_get_entry(srv, nullptr, name, &sce), HANDLER_GO_ON);
  EXPECT_EQ(sce->st.st_size, 456);

  buffer* missing = buffer_init_string(dir.file("none").c_str());
  // A failed lookup sets the entry pointer to null, so the result of the earlier lookup cannot be
  // used by mistake. The reason is left in errno, which has to be read before other calls change
  // it.
  EXPECT_EQ(stat_cache_get_entry(srv, nullptr, missing, &sce), HANDLER_ERROR);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sce, nullptr);
  buffer_free(missing);
  buffer_free(name);
  corvena::host::server_free(srv);
}

// The stat the host made while finding a request's file answers that
// request's lookups; other connections, and the next request, look again.
TEST(HostStatCache, PrimedEntryServesOnlyItsRequest)
{
  TempDir dir;
  std::string const path = dir.file("a.bin");
  corvena_test::write_file(path, std::vector<unsigned char>(100, 1));
  server* srv = corvena::host::server_init();
  connection* con = corvena::host::connection_init(srv);
  connection* other = corvena::host::connection_init(srv);
  buffer* name = buffer_init_string(path.c_str());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  corvena::host::stat_cache_prime(srv, con, path, st);
  // The file is changed after priming so that the two answers can be told apart: 100 comes from
  // the primed stat, 200 from a new look at the disk.
  corvena_test::write_file(path, std::vector<unsigned char>(200, 1));

  stat_cache_entry* sce = nullptr;
  ASSERT_EQ(stat_cache_get_entry(srv, con, name, &sce), HANDLER_GO_ON);
  EXPECT_EQ(sce->st.st_size, 100);
  ASSERT_EQ(stat_cache_get_entry(srv, other, name, &sce), HANDLER_GO_ON);
  EXPECT_EQ(sce->st.st_size, 200);

  corvena_test::write_file(path, std::vector<unsigned char>(300, 1));
  // The reset ends the primed entry's life. Without that, the next request on a kept connection
  // would still be told 100 bytes.
  corvena::host::connection_reset_request(srv, con);
  ASSERT_EQ(stat_cache_get_entry(srv, con, name, &sce), HANDLER_GO_ON);
  EXPECT_EQ(sce->st.st_size, 300);

  buffer_free(name);
  corvena::host::connection_close(srv, other);
  corvena::host::connection_close(srv, con);
  corvena::host::server_free(srv);
}

// The file the host opened while finding a request's file is what that
// request's plug-in opens by the same name first (handed over, with
// blocking reads), until the host withdraws it; later opens, other names,
// other connections and the time after that open the file anew.
TEST(HostStatCache, LentDescriptorIsWhatTheRequestOpens)
{
  TempDir dir;
  std::string const path = dir.file("a.bin");
  std::string const other_path = dir.file("b.bin");
  corvena_test::write_file(path, std::vector<unsigned char>(100, 1));
  corvena_test::write_file(other_path, std::vector<unsigned char>(50, 2));
  server* srv = corvena::host::server_init();
  connection* con = corvena::host::connection_init(srv);
  connection* other = corvena::host::connection_init(srv);
  buffer_copy_string(con->physical.doc_root, dir.path().c_str());
  buffer_copy_string(other->physical.doc_root, dir.path().c_str());
  int const lent = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(lent, 0);
  struct stat st {};
  ASSERT_EQ(fstat(lent, &st), 0);
  corvena::host::stat_cache_prime(srv, con, path, st, lent);
  // Replaced after the host opened it: the request answers from what it found.
  std::string const replacement = dir.file("new.bin");
  corvena_test::write_file(replacement, std::vector<unsigned char>(300, 3));
  // The rename puts a new inode under the name, while the lent descriptor still refers to the old
  // 100-byte file. Writing to the path in place would have changed the lent file too, and the
  // sizes would prove nothing.
  ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);

  // Opens the file as a plug-in would and returns the size of what the descriptor really refers
  // to, or -1 if the open fails. The entry must describe the same inode as the descriptor, and the
  // caller owns the descriptor and closes it here.
  auto size_opened = [&](connection* c, std::string const& file, bool& blocking) {
    buffer* name = buffer_init_string(file.c_str());
    stat_cache_entry* sce = nullptr;
    int const fd = stat_cache_open_rdonly_fstat(srv, c, name, &sce);
    buffer_free(name);
    if (fd < 0)
      return off_t{-1};
    struct stat opened {};
    EXPECT_EQ(fstat(fd, &opened), 0);
    EXPECT_EQ(sce->st.st_ino, opened.st_ino);
    blocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    return opened.st_size;
  };
  bool blocking = false;
  // The request's first open is handed the lent file itself (and closes it).
  EXPECT_EQ(size_opened(con, path, blocking), 100);
  EXPECT_TRUE(blocking);
  // The lent number itself was handed over and closed by the helper, so it is no longer valid.
  // This has to be checked before the next open, which could be given the same number.
  EXPECT_EQ(fcntl(lent, F_GETFD), -1);
  EXPECT_EQ(size_opened(con, path, blocking), 300);
  EXPECT_EQ(size_opened(other, path, blocking), 300);
  EXPECT_EQ(size_opened(con, other_path, blocking), 50);
  // Opening another name primes its own entry; the lent file stays handed over.
  EXPECT_EQ(size_opened(con, path, blocking), 300);
  // True means that the descriptor was taken by the request, so the host must not close it. False,
  // as below, means that it was not taken and is still the host's to close.
  EXPECT_TRUE(corvena::host::stat_cache_withdraw_descriptor(srv));

  int const kept = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(fstat(kept, &st), 0);
  corvena::host::stat_cache_prime(srv, con, path, st, kept);
  EXPECT_FALSE(corvena::host::stat_cache_withdraw_descriptor(srv));
  EXPECT_EQ(size_opened(con, path, blocking), 300);
  corvena::host::stat_cache_prime(srv, con, path, st, kept);
  // A reset drops the loan without closing the descriptor. The open that follows goes by name, and
  // the withdrawal after it reports that nothing was taken.
  corvena::host::connection_reset_request(srv, con);
  EXPECT_EQ(size_opened(con, path, blocking), 300);
  EXPECT_FALSE(corvena::host::stat_cache_withdraw_descriptor(srv));
  EXPECT_EQ(fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // still the caller's

  close(kept);
  corvena::host::connection_close(srv, other);
  corvena::host::connection_close(srv, con);
  corvena::host::server_free(srv);
}

// The connection-level helpers apply the rules of http_rules.h (their own
// table is in test_http_rules.cpp) to the connection's request and answer.
class HostConditional : public ::testing::Test
{
protected:
  void SetUp() override
  {
    srv_ = corvena::host::server_init();
    // The clock is set to 100 seconds after mtime_, so the file's date lies in the past whatever
    // the real time is.
    srv_->cur_ts = 1700000100;
    mtime_ = buffer_init_string("Tue, 14 Nov 2023 22:13:20 GMT");  // 1700000000
  }
  void TearDown() override
  {
    buffer_free(mtime_);
    corvena::host::server_free(srv_);
  }

  // Makes a connection with the entity tag "42", quotes included, a four-byte body already queued
  // and the given request headers. The caller closes it; the header entries are not freed here
  // once they are in the array.
  connection* request(http_method_t method, std::vector<std::pair<char const*, char const*>> const& headers)
  {
    connection* con = corvena::host::connection_init(srv_);
    con->request.http_method = method;
    buffer_copy_string(con->physical.etag, "\"42\"");
    chunkqueue_append_mem(con->write_queue, "body", 4);
    for (auto const& [name, value] : headers) {
      data_string* ds = data_string_init();
      buffer_copy_string(ds->key, name);
      buffer_copy_string(ds->value, value);
      array_insert_unique(con->request.headers, ds);
    }
    return con;
  }

  server* srv_ = nullptr;
  buffer* mtime_ = nullptr;
};

// A matching If-None-Match gives 304 for GET, but 412 for POST, where "*" matches any existing
// tag. The If-Modified-Since case writes the time of mtime_ in the older RFC 850 form, so dates
// are compared by value, not as text. In the cases that go on, the status stays 0 and the queued
// body is kept.
TEST_F(HostConditional, CachableSetsTheStatusAndDropsTheBody)
{
  struct
  {
    http_method_t method;
    std::vector<std::pair<char const*, char const*>> headers;
    int status;  // 0: go on
  } const cases[] = {
      {HTTP_METHOD_GET, {{"If-None-Match", "\"42\""}}, 304},
      {HTTP_METHOD_GET, {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {HTTP_METHOD_GET, {{"If-Match", "\"41\""}}, 412},
      {HTTP_METHOD_POST, {{"If-None-Match", "*"}}, 412},
      {HTTP_METHOD_GET, {{"If-None-Match", "\"43\""}}, 0},
      {HTTP_METHOD_GET, {}, 0},
  };
  for (auto const& c : cases) {
    connection* con = request(c.method, c.headers);
    handler_t const h = http_response_handle_cachable(srv_, con, mtime_);
    EXPECT_EQ(h, c.status ? HANDLER_FINISHED : HANDLER_GO_ON) << c.status;
    EXPECT_EQ(con->http_status, c.status);
    EXPECT_EQ(chunkqueue_is_empty(con->write_queue), c.status != 0);
    corvena::host::connection_close(srv_, con);
  }
}

TEST_F(HostConditional, SelectRangeFollowsTheServerSettingAndSetsContentRange)
{
  // Both start at 7, a value that none of the checked results has, so a call that left them unset
  // would be noticed.
  uint64_t first = 7, length = 7;
  connection* con = request(HTTP_METHOD_GET, {{"Range", "bytes=10-"}, {"If-Range", "\"42\""}});
  // If-Range matches the connection's tag, so the range applies: "10-" of 100 bytes starts at 10,
  // has length 100 - 10 = 90 and ends at byte 99.
  EXPECT_EQ(http_response_select_range(srv_, con, mtime_, 100, &first, &length), 206);
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(length, 90u);
  EXPECT_EQ(response_header(con, "Content-Range"), "bytes 10-99/100");
  EXPECT_EQ(con->http_status, 0);  // the caller's to set

  // With ranges switched off the same request headers are ignored, and the caller gets the whole
  // body, 0 and 100, with status 200.
  con->conf.range_requests = 0;
  EXPECT_EQ(http_response_select_range(srv_, con, mtime_, 100, &first, &length), 200);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(length, 100u);
  corvena::host::connection_close(srv_, con);

  con = request(HTTP_METHOD_GET, {{"Range", "bytes=100-"}});
  // Offsets count from 0, so the last byte of 100 is 99 and a range from 100 has nothing to send.
  // The header then gives only the full size.
  EXPECT_EQ(http_response_select_range(srv_, con, mtime_, 100, &first, &length), 416);
  EXPECT_EQ(response_header(con, "Content-Range"), "bytes */100");
  corvena::host::connection_close(srv_, con);

  // If-Range compares with the date text the caller gives.
  con = request(HTTP_METHOD_GET, {{"Range", "bytes=0-0"}, {"If-Range", "Tue Nov 14 22:13:20 2023"}});
  // The asctime form in If-Range names the same second as mtime_, so the range is honoured
  // although the two texts differ.
  EXPECT_EQ(http_response_select_range(srv_, con, mtime_, 100, &first, &length), 206);
  corvena::host::connection_close(srv_, con);
}

TEST(HostConnections, ResetKeepsTheConnectionAndClearsTheRequest)
{
  server* srv = corvena::host::server_init();
  connection* con = corvena::host::connection_init(srv);
  // The start time belongs to the connection and not to the request, so it must survive the reset,
  // as must the connection's place in srv->conns.
  con->connection_start = 77;
  buffer_copy_string(con->uri.path, "/a");
  buffer_copy_string(con->physical.path, "/srv/a");
  con->http_status = 200;
  con->file_finished = 1;
  con->bytes_written = 500;
  chunkqueue_append_mem(con->write_queue, "x", 1);
  response_header_insert(srv, con, "X", 1, "y", 1);
  corvena::host::connection_reset_request(srv, con);
  EXPECT_EQ(con->connection_start, 77);
  EXPECT_TRUE(buffer_is_empty(con->uri.path));
  EXPECT_TRUE(buffer_is_empty(con->physical.path));
  EXPECT_EQ(con->http_status, 0);
  EXPECT_EQ(con->file_finished, 0);
  EXPECT_EQ(con->bytes_written, 0);
  EXPECT_TRUE(chunkqueue_is_empty(con->write_queue));
  EXPECT_EQ(con->response.headers->used, 0u);
  EXPECT_EQ(srv->conns->used, 1u);
  connection* second = corvena::host::connection_init(srv);
  connection* third = corvena::host::connection_init(srv);
  // Closing the middle of three connections moves the later one down, so the list stays without
  // gaps and in order. An index into srv->conns may therefore mean another connection after a
  // close.
  corvena::host::connection_close(srv, second);
  ASSERT_EQ(srv->conns->used, 2u);
  EXPECT_EQ(srv->conns->ptr[0], con);
  EXPECT_EQ(srv->conns->ptr[1], third);
  corvena::host::server_free(srv);
}

// Both ".gz" and ".tar.gz" fit "/a/b.tar.gz", and the shorter one is listed first in the
// configuration, so the length decides and not the order.
TEST(HostMimetypes, LongestSuffixWins)
{
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(
      srv, "mimetype.assign = ( \".gz\" => \"application/gzip\", \".tar.gz\" => \"application/x-tgz\", \"\" => \"x/y\" )\n",
      "test.conf", error))
      << error;
  connection* con = corvena::host::connection_init(srv);
  // The lookup reads the connection's own settings, so the configuration has to be applied to it
  // first.
  corvena::host::config_patch_connection(srv, con);
  buffer* path = buffer_init_string("/a/b.tar.gz");
  EXPECT_EQ(text(corvena::host::mimetype_for_path(con, path)), "application/x-tgz");
  buffer_copy_string(path, "/a/b.gz");
  EXPECT_EQ(text(corvena::host::mimetype_for_path(con, path)), "application/gzip");
  buffer_copy_string(path, "/a/b.GZ");
  // Suffixes compare with regard to case, and the result is null when no type is found, so callers
  // must check it before use.
  EXPECT_EQ(corvena::host::mimetype_for_path(con, path), nullptr);
  buffer_free(path);
  corvena::host::server_free(srv);
}

}  // namespace
