// Sample bytes read from the movie's file for the answers that are built in
// memory (MPEG-TS, and fragmented MP4 segments of interleaved files).
#ifndef CORVENA_SAMPLE_BYTES_H
#define CORVENA_SAMPLE_BYTES_H

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvena {

// Reads bytes of the movie's file; every read is checked against the size
// the file had when the request began.
class sample_file_t
{
public:
  sample_file_t() = default;
  sample_file_t(sample_file_t const&) = delete;
  sample_file_t& operator=(sample_file_t const&) = delete;
  ~sample_file_t();

  // The movie open at fd (which stays the caller's), or, when fd is -1,
  // the file by its name.
  bool open(int fd, char const* filename, uint64_t filesize, std::string* reason);
  bool read(uint64_t pos, uint64_t size, unsigned char* out, std::string* reason) const;
  // Reads `size` bytes from pos on into the buffers of iov (count of them,
  // holding size bytes in all; they are used up as they are filled).
  bool read_vector(uint64_t pos, uint64_t size, struct iovec* iov, size_t count, std::string* reason) const;
  uint64_t size() const { return filesize_; }

private:
  int fd_ = -1;
  bool owned_ = false;
  uint64_t filesize_ = 0;
};

// A byte range of the file that an answer needs in memory.
struct file_range_t
{
  uint64_t pos = 0;
  uint32_t size = 0;
};

// The bytes of many ranges of the file, read a stretch at a time: the
// ranges that follow each other closely (the samples of a track, the chunks
// of tracks that take turns) are read with one read of the stretch that
// holds them, and stretches that overlap or touch are read once. The bytes
// read beyond the ranges themselves are bounded by their size (plus 1 MiB);
// past that only ranges that overlap or touch are read together.
class range_bytes_t
{
public:
  range_bytes_t() = default;
  range_bytes_t(range_bytes_t const&) = delete;
  range_bytes_t& operator=(range_bytes_t const&) = delete;
  ~range_bytes_t() { free(bytes_); }

  // Reads the ranges (the file's size was checked by the caller's tables,
  // and is checked again here). Throws std::bad_alloc.
  bool read(sample_file_t const& file, std::vector<file_range_t> const& ranges, std::string* reason);

  // The bytes of range i (of the list read), valid while this lives.
  unsigned char const* at(size_t i) const { return bytes_ + offsets_[i]; }

  // Reads done and bytes read by the last read(), for tests.
  size_t reads() const { return reads_; }
  uint64_t bytes_read() const { return bytes_read_; }

private:
  struct stretch_t
  {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t at = 0;  // where its bytes go in memory (merged stretches)
    uint32_t merged = 0;
  };
  uint64_t plan(std::vector<file_range_t> const& ranges, uint64_t gap);

  unsigned char* bytes_ = nullptr;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> stretch_of_;
  std::vector<stretch_t> stretches_;
  std::vector<stretch_t> merged_;
  std::vector<uint32_t> order_;
  size_t reads_ = 0;
  uint64_t bytes_read_ = 0;
};

// Reads every range straight to its place (ranges[i].size bytes to
// places[i]): in file order, one read for each stretch of ranges that lie
// close together, the bytes between them read into a scratch block, within
// the bound range_bytes_t keeps. Usable when the ranges are a few ascending
// runs (the samples of each track in turn); with more, *usable is set
// false and nothing is read. `reads` counts the reads done.
bool read_in_place(sample_file_t const& file, std::vector<file_range_t> const& ranges,
                   std::vector<unsigned char*> const& places, bool* usable, size_t* reads, std::string* reason);

}  // namespace corvena

#endif
