// File mapping through a sliding window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mp4_io.h"
#include "support.h"

namespace {

using corvena_test::read_file;
using corvena_test::TempDir;
using corvena_test::write_file;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t MiB = 1024 * 1024;

// Returns the text written to stderr since the matching CaptureStderr call and ends that capture,
// so a new one can begin.
std::string captured_stdout()
{
  fflush(stdout);
  return testing::internal::GetCapturedStderr();
}

// A file of `size` bytes that holds no data blocks except for a marker
// byte written at each of `marks` (the byte value is the offset's low byte).
void make_sparse(std::string const& path, uint64_t size, std::vector<uint64_t> const& marks)
{
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file leaves a hole that reads as zeros, so a 100 MiB file takes up almost no
  // disk space. The ASSERT macros need a function returning void, and a failure leaves only this
  // helper, not the calling test.
  ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
  for (uint64_t mark : marks) {
    unsigned char b = (unsigned char)(mark & 0xff);
    ASSERT_EQ(pwrite(fd, &b, 1, (off_t)mark), 1);
  }
  close(fd);
}

TEST(MemRangeRead, RefusesDirectoriesMissingAndEmptyFilesSilently)
{
  TempDir dir;
  write_file(dir.file("empty"), {});
  for (std::string const& path : {dir.path(), dir.file("missing"), dir.file("empty")}) {
    testing::internal::CaptureStderr();
    mem_range_t* range = mem_range_init_read(path.c_str());
    EXPECT_EQ(captured_stdout(), "") << path;
    EXPECT_EQ(range, nullptr) << path;
    // The pointer is expected to be null here, so this also checks that mem_range_exit accepts
    // null.
    mem_range_exit(range);
  }
}

TEST(MemRangeRead, OpensWithoutAWindow)
{
  TempDir dir;
  write_file(dir.file("f"), Bytes(100, 7));
  // Opening only records the size and keeps the descriptor. The first window is made by
  // mem_range_map, so the three mmap fields are still zero.
  mem_range_t* range = mem_range_init_read(dir.file("f").c_str());
  ASSERT_NE(range, nullptr);
  EXPECT_NE(range->read_only_, 0);
  EXPECT_EQ(range->filesize_, 100u);
  EXPECT_GE(range->fd_, 0);
  EXPECT_EQ(range->mmap_addr_, nullptr);
  EXPECT_EQ(range->mmap_offset_, 0u);
  EXPECT_EQ(range->mmap_size_, 0u);
  mem_range_exit(range);
  mem_range_exit(nullptr);
}

TEST(MemRangeRead, SmallFileIsMappedWholeAndOverrunsAreRefused)
{
  TempDir dir;
  Bytes data(100);
  for (size_t i = 0; i != data.size(); ++i)
    data[i] = (unsigned char)i;
  write_file(dir.file("f"), data);
  mem_range_t* range = mem_range_init_read(dir.file("f").c_str());
  ASSERT_NE(range, nullptr);

  // The file is smaller than the 16 MiB window, so the window is cut to its 100 bytes.
  auto* p = (unsigned char const*)mem_range_map(range, 0, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(range->mmap_offset_, 0u);
  EXPECT_EQ(range->mmap_size_, 100u);
  EXPECT_EQ(Bytes(p, p + 100), data);

  // A range ending exactly at the window's end is mapped again, to the same bytes.
  p = (unsigned char const*)mem_range_map(range, 0, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(range->mmap_size_, 100u);
  EXPECT_EQ(p[99], 99);

  // The returned pointer is for the requested offset, not for the start of the window, so its
  // first byte is 40.
  p = (unsigned char const*)mem_range_map(range, 40, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 40);

  struct Case
  {
    uint64_t offset;
    uint32_t len;
  };
  // The first three ranges end at 101 or 102 at the latest, or start at the end of the file. In
  // the fourth, 2^64 - 6 + 10 wraps to 4, which would look like a valid end if only the sum were
  // compared with the file size.
  Case const bad[] = {{0, 101}, {100, 1}, {99, 2}, {~0ull - 5, 10}, {~0ull, 0xffffffffu}};
  for (Case const& k : bad) {
    testing::internal::CaptureStderr();
    void* q = mem_range_map(range, k.offset, k.len);
    EXPECT_EQ(captured_stdout(), "mem_range_map: invalid range for file mapping\n") << k.offset << "+" << k.len;
    EXPECT_EQ(q, nullptr);
  }
  // A refused range leaves the window as it was.
  EXPECT_NE(range->mmap_addr_, nullptr);
  EXPECT_EQ(range->mmap_size_, 100u);
  mem_range_exit(range);
}

TEST(MemRangeRead, WindowStartsBehindTheOffsetAndIsReused)
{
  // A window has to start on a page boundary, so the expected offsets depend on the page size.
  if (getpagesize() != 4096)
    GTEST_SKIP() << "window offsets below assume 4 KiB pages";
  TempDir dir;
  uint64_t const size = 100 * MiB;
  // The window starts 1 MiB before the offset, rounded down to a page: 3145733 - 1048576 = 2097157
  // becomes 2097152. The offset is then 3145733 - 2097152 = 1048581 bytes into the window.
  uint64_t const first = 3 * MiB + 5;
  uint64_t const second = 10 * MiB;
  uint64_t const last = size - 1;
  make_sparse(dir.file("big"), size, {first, second, last});

  mem_range_t* range = mem_range_init_read(dir.file("big").c_str());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->filesize_, size);

  auto* p = (unsigned char*)mem_range_map(range, first, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(range->mmap_offset_, 2097152u);
  EXPECT_EQ(range->mmap_size_, 16 * MiB);
  EXPECT_EQ(p, (unsigned char*)range->mmap_addr_ + 1048581);
  EXPECT_EQ(p[0], (unsigned char)(first & 0xff));

  void* window = range->mmap_addr_;
  // The window covers 2 MiB to 18 MiB, so a range at 10 MiB fits and no new mapping is made. The
  // test reads through each pointer before the next call that can move the window.
  auto* q = (unsigned char*)mem_range_map(range, second, 1000);
  EXPECT_EQ(range->mmap_addr_, window) << "reused";
  EXPECT_EQ(q, (unsigned char*)window + (second - 2097152));
  EXPECT_EQ(q[0], (unsigned char)(second & 0xff));

  // Near the end the window is cut at the end of the file.
  auto* r = (unsigned char*)mem_range_map(range, last, 1);
  ASSERT_NE(r, nullptr);
  // This offset lies beyond the window, so a new one is mapped. 99 MiB - 1 rounds down to 99 MiB -
  // 4096, which leaves 1 MiB + 4096 = 1052672 bytes up to the end of the file.
  uint64_t const start = (last - MiB) / 4096 * 4096;
  EXPECT_EQ(range->mmap_offset_, start);
  EXPECT_EQ(range->mmap_size_, size - start);
  EXPECT_EQ(r[0], (unsigned char)(last & 0xff));

  // Offsets within the first MiB map from the start of the file.
  auto* s = (unsigned char*)mem_range_map(range, MiB, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(range->mmap_offset_, 0u);
  EXPECT_EQ(range->mmap_size_, 16 * MiB);
  mem_range_exit(range);
}

TEST(MemRangeWrite, CreatesStretchesAndShrinks)
{
  TempDir dir;
  struct Case
  {
    char const* name;
    long existing;  // -1: no file
    uint64_t offset;
    uint64_t len;
  };
  // The file ends up with offset + len bytes whatever its size was before: 10000 shrinks to 200,
  // and 10 grows to 100.
  Case const cases[] = {
      {"create", -1, 0, 4096},
      {"shrink", 10000, 100, 100},
      {"stretch", 10, 50, 50},
      {"same size", 300, 100, 200},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.file(k.name);
    // The filler is not zero, so bytes kept from the old file can be told from those added by
    // stretching.
    if (k.existing >= 0)
      write_file(path, Bytes((size_t)k.existing, 0x5a));
    mem_range_t* range = mem_range_init_write(path.c_str(), k.offset, k.len);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->read_only_, 0);
    EXPECT_EQ(range->filesize_, k.offset + k.len);
    mem_range_exit(range);

    Bytes content = read_file(path);
    ASSERT_EQ(content.size(), k.offset + k.len);
    // Old content survives up to the shorter of the two lengths. In the stretch case the first 10
    // bytes stay 0x5a and the other 90 are zero.
    size_t kept = k.existing < 0 ? 0 : std::min(content.size(), (size_t)k.existing);
    for (size_t i = 0; i != content.size(); ++i)
      ASSERT_EQ(content[i], i < kept ? 0x5a : 0) << i;
  }
}

TEST(MemRangeWrite, StoresReachTheFile)
{
  TempDir dir;
  std::string path = dir.file("out");
  mem_range_t* range = mem_range_init_write(path.c_str(), 0, 64);
  ASSERT_NE(range, nullptr);
  auto* p = (unsigned char*)mem_range_map(range, 8, 4);
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcd", 4);
  // The range is closed before the file is read back, so the stored bytes are checked as another
  // reader would find them.
  mem_range_exit(range);
  Bytes content = read_file(path);
  ASSERT_EQ(content.size(), 64u);
  EXPECT_EQ(std::string(content.begin() + 8, content.begin() + 12), "abcd");
}

TEST(MemRangeWrite, ReportsFilesThatCannotBeOpened)
{
  TempDir dir;
  // A missing file is created, but missing parent directories are not, so the open fails and the
  // path appears in the message.
  std::string path = dir.file("no/such/dir/file");
  testing::internal::CaptureStderr();
  mem_range_t* range = mem_range_init_write(path.c_str(), 0, 16);
  EXPECT_EQ(captured_stdout(), "mem_range: Error opening file " + path + "\n");
  EXPECT_EQ(range, nullptr);
}

}  // namespace
