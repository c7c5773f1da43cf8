// Helpers shared by the test programs: fixture paths, external tools,
// temporary files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace corvena_test {

// Path of a file in tests/fixtures.
std::string fixture(std::string const& name);
// True when an executable of that name is on PATH.
bool have_tool(std::string const& name);
// Runs a shell command; returns its exit status and fills `output` with
// what it wrote to standard output (and standard error when `merge`).
int run(std::string const& command, std::string* output = nullptr, bool merge = false);
// Reads and writes whole files.
std::vector<unsigned char> read_file(std::string const& path);
void write_file(std::string const& path, std::vector<unsigned char> const& bytes);
// Big-endian numbers at p.
uint32_t be32(unsigned char const* p);
uint64_t be64(unsigned char const* p);
// Writes a sparse copy of the moov-first movie `from` (ftyp, ..., moov,
// ..., mdat) to `to` with `hole` bytes of nothing inserted into its media
// in front of the last chunk that starts at or before the byte `before`:
// ftyp, the moov with every stco made a co64, a 16-byte mdat header,
// media, the hole, the rest of the media. Throws std::runtime_error when
// the movie does not have that layout or the copy cannot be written.
void write_sparse_copy(std::string const& from, std::string const& to, uint64_t before, uint64_t hole);
// Sets a file's access and modification times `seconds_ago` seconds
// (plus `nanoseconds`) into the past. Throws std::runtime_error when it
// cannot.
void set_mtime(std::string const& path, time_t seconds_ago, long nanoseconds = 0);
class TempDir;
// A copy of the fixture `name` in `dir` (named `as`, or as the fixture),
// last written an hour ago: the caches keep what is made of a file only
// once it has settled.
std::string settled_copy(TempDir const& dir, std::string const& name, std::string const& as = "");
// A fresh directory under the build tree's temporary space, removed by
// the destructor.
class TempDir
{
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace corvena_test

// Skips the current test when an external tool is missing.
#define REQUIRE_TOOL(name)                              \
  do {                                                  \
    if (!corvena_test::have_tool(name))                 \
      GTEST_SKIP() << "needs " << (name) << " on PATH"; \
  } while (0)
