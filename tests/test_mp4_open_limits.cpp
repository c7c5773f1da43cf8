// Opening refuses what is no regular file without blocking, and a file of
// millions of tiny boxes without scanning them all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "support.h"

TEST(OpenLimits, FifoIsRefusedWithoutBlocking)
{
  corvena_test::TempDir dir;
  std::string const fifo = dir.file("movie.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the fifo: a blocking open would hang here.
  EXPECT_EQ(mp4_open(fifo.c_str(), 1000, MP4_OPEN_ALL, 0), nullptr);
  EXPECT_EQ(mem_range_init_read(fifo.c_str()), nullptr);
}

TEST(OpenLimits, MillionsOfTinyBoxesAreRefused)
{
  corvena_test::TempDir dir;
  std::string const path = dir.file("tiny.mp4");
  // One million and one empty `free` boxes, then a real movie would follow.
  std::vector<unsigned char> bytes(8 * 1000001u);
  for (size_t at = 0; at < bytes.size(); at += 8) {
    bytes[at + 3] = 8;
    bytes[at + 4] = 'f';
    bytes[at + 5] = 'r';
    bytes[at + 6] = 'e';
    bytes[at + 7] = 'e';
  }
  corvena_test::write_file(path, bytes);
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mp4_open(path.c_str(), int64_t(bytes.size()), MP4_OPEN_ALL, 1), nullptr);
  output = testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("more than 1000000 top-level boxes"), std::string::npos) << output;
}
