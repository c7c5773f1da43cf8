// Sample bytes read from the movie's file.
#include "sample_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace corvena {

namespace {

// Ranges this close are read together: a read costs about what copying
// this many more bytes does.
uint64_t const close_gap = 32 * 1024;
uint32_t const no_stretch = UINT32_MAX;
// More ascending runs than this are left to range_bytes_t.
size_t const largest_run_count = 8;
size_t const iovecs_per_read = 1024;

}  // namespace

sample_file_t::~sample_file_t()
{
  if (owned_)
    close(fd_);
}

bool sample_file_t::open(int fd, char const* filename, uint64_t filesize, std::string* reason)
{
  fd_ = fd;
  if (fd_ < 0) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the S_ISREG test
    // below then turns it away.
    fd_ = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      *reason = std::string("cannot open the file: ") + strerror(errno);
      return false;
    }
    owned_ = true;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != filesize) {
    *reason = "the file changed while it was answered";
    return false;
  }
  filesize_ = filesize;
  return true;
}

bool sample_file_t::read(uint64_t pos, uint64_t size, unsigned char* out, std::string* reason) const
{
  // Subtracting avoids pos + size, which could wrap; the first test keeps the subtraction from
  // going below zero. In a file of 100 bytes, pos 90 and size 20 are refused because 20 > 10.
  if (pos > filesize_ || size > filesize_ - pos) {
    *reason = "a sample lies outside the file";
    return false;
  }
  uint64_t done = 0;
  while (done < size) {
    size_t const want = static_cast<size_t>(std::min<uint64_t>(size - done, uint64_t(1) << 30));
    ssize_t const n = pread(fd_, out + done, want, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR)
      continue;
    // Zero is the end of the file, reached if it was cut short after open() looked at its size;
    // going on would loop for ever.
    if (n <= 0) {
      *reason = "the file ends before a sample";
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// `size` serves only the check against the file's end; how much is read follows from the lengths
// in iov, so the two must agree. Buffers before `first` are full, and pos moves on with the bytes
// received.
bool sample_file_t::read_vector(uint64_t pos, uint64_t size, struct iovec* iov, size_t count,
                                std::string* reason) const
{
  if (pos > filesize_ || size > filesize_ - pos) {
    *reason = "a sample lies outside the file";
    return false;
  }
  size_t first = 0;
  while (first != count) {
    // With only empty buffers left, preadv would return 0, which is taken below for the end of the
    // file.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = preadv(fd_, iov + first, static_cast<int>(std::min(count - first, iovecs_per_read)),
                       static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *reason = "the file ends before a sample";
      return false;
    }
    pos += static_cast<uint64_t>(n);
    // A short read can end inside a buffer. With buffers of 100 and 50 bytes and n = 120, the
    // first is passed over and the second keeps 30 bytes to fill, its base moved on by 20.
    while (n > 0) {
      size_t const len = iov[first].iov_len;
      if (static_cast<size_t>(n) >= len) {
        n -= static_cast<ssize_t>(len);
        ++first;
      } else {
        iov[first].iov_base = static_cast<unsigned char*>(iov[first].iov_base) + n;
        iov[first].iov_len = len - static_cast<size_t>(n);
        n = 0;
      }
    }
  }
  return true;
}

// Stretches of ranges that follow each other within `gap` bytes, in the
// order given; then those stretches, in file order, joined where they
// overlap or lie within `gap`. Returns the bytes the joined stretches hold.
uint64_t range_bytes_t::plan(std::vector<file_range_t> const& ranges, uint64_t gap)
{
  stretches_.clear();
  merged_.clear();
  order_.clear();
  stretch_of_.assign(ranges.size(), no_stretch);
  for (size_t i = 0; i != ranges.size(); ++i) {
    file_range_t const& r = ranges[i];
    if (r.size == 0)
      continue;
    uint64_t const end = r.pos + r.size;
    if (!stretches_.empty()) {
      stretch_t& last = stretches_.back();
      // Only the latest stretch is tried; a range that begins before it opens another, left for
      // the second pass to join. With gap 10, ranges 200-300, 305-350 and 190-195 give stretches
      // 200-350 and 190-195, then one merged stretch 190-350 of 160 bytes.
      if (r.pos >= last.start && r.pos <= last.end + gap) {
        last.end = std::max(last.end, end);
        stretch_of_[i] = static_cast<uint32_t>(stretches_.size() - 1);
        continue;
      }
    }
    stretch_t stretch;
    stretch.start = r.pos;
    stretch.end = end;
    stretch_of_[i] = static_cast<uint32_t>(stretches_.size());
    stretches_.push_back(stretch);
  }
  for (uint32_t i = 0; i != stretches_.size(); ++i) order_.push_back(i);
  std::sort(order_.begin(), order_.end(),
            [this](uint32_t a, uint32_t b) { return stretches_[a].start < stretches_[b].start; });
  uint64_t total = 0;
  for (uint32_t i : order_) {
    stretch_t& stretch = stretches_[i];
    // A merged stretch is counted when the next one begins, since its end may grow until then; the
    // last is counted after the loop.
    if (merged_.empty() || stretch.start > merged_.back().end + gap) {
      if (!merged_.empty())
        total += merged_.back().end - merged_.back().start;
      stretch_t joined;
      joined.start = stretch.start;
      joined.end = stretch.end;
      merged_.push_back(joined);
    } else {
      merged_.back().end = std::max(merged_.back().end, stretch.end);
    }
    stretch.merged = static_cast<uint32_t>(merged_.size() - 1);
  }
  if (!merged_.empty())
    total += merged_.back().end - merged_.back().start;
  return total;
}

bool range_bytes_t::read(sample_file_t const& file, std::vector<file_range_t> const& ranges, std::string* reason)
{
  uint64_t media = 0;
  // Whether the ranges, in the order given, make one stretch, each within
  // the gap of the bytes before it (the samples of tracks whose chunks
  // take turns do): that stretch is what a plan would read.
  bool one_stretch = true;
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (file_range_t const& r : ranges) {
    if (r.pos > file.size() || r.size > file.size() - r.pos) {
      *reason = "a sample lies outside the file";
      return false;
    }
    media += r.size;
    if (r.size == 0)
      continue;
    uint64_t const end = r.pos + r.size;
    if (low == UINT64_MAX) {
      low = r.pos;
      high = end;
    } else if (end + close_gap < low || r.pos > high + close_gap) {
      one_stretch = false;
    } else {
      low = std::min(low, r.pos);
      high = std::max(high, end);
    }
  }
  // 3 MiB of samples may cost 7 MiB of reading. A plan beyond the bound is made again with gap 0,
  // whose stretches hold no bytes outside the ranges and so never exceed media.
  uint64_t const bound = 2 * media + (uint64_t(1) << 20);
  uint64_t total = 0;
  if (one_stretch && low != UINT64_MAX && high - low <= bound) {
    total = high - low;
    merged_.assign(1, stretch_t{low, high, 0, 0});
    // Left empty, this tells the offset loop below that no plan was made and the single stretch
    // begins at low.
    stretch_of_.clear();
  } else {
    total = plan(ranges, close_gap);
    if (total > bound)
      total = plan(ranges, 0);
  }
  uint64_t at = 0;
  for (stretch_t& stretch : merged_) {
    stretch.at = at;
    at += stretch.end - stretch.start;
  }
  // Pointers that at() gave for an earlier read end here. If malloc fails, bytes_ is null, so the
  // destructor does not free the old block again.
  free(bytes_);
  bytes_ = static_cast<unsigned char*>(malloc(total != 0 ? total : 1));
  if (bytes_ == nullptr)
    throw std::bad_alloc();
  offsets_.resize(ranges.size());
  for (size_t i = 0; i != ranges.size(); ++i) {
    if (stretch_of_.empty()) {
      offsets_[i] = ranges[i].size != 0 ? ranges[i].pos - low : 0;
      continue;
    }
    if (stretch_of_[i] == no_stretch) {
      offsets_[i] = 0;
      continue;
    }
    stretch_t const& joined = merged_[stretches_[stretch_of_[i]].merged];
    // With merged stretches 1000-1500 and 90000-90300, the second has its bytes at 500 in memory,
    // so a range at 90100 gets offset 500 + 100 = 600.
    offsets_[i] = joined.at + (ranges[i].pos - joined.start);
  }
  reads_ = 0;
  bytes_read_ = 0;
  for (stretch_t const& stretch : merged_) {
    if (!file.read(stretch.start, stretch.end - stretch.start, bytes_ + stretch.at, reason))
      return false;
    ++reads_;
    bytes_read_ += stretch.end - stretch.start;
  }
  return true;
}

// A false return means two things: with *usable false there are too many runs and *reason is
// untouched; with *usable true the read failed, *reason says why, and some places may already be
// filled.
bool read_in_place(sample_file_t const& file, std::vector<file_range_t> const& ranges,
                   std::vector<unsigned char*> const& places, bool* usable, size_t* reads, std::string* reason)
{
  *usable = false;
  *reads = 0;
  // The ascending runs: where each begins.
  std::vector<size_t> run_starts;
  uint64_t media = 0;
  uint64_t end = 0;
  for (size_t i = 0; i != ranges.size(); ++i) {
    file_range_t const& r = ranges[i];
    if (r.pos > file.size() || r.size > file.size() - r.pos) {
      *usable = true;
      *reason = "a sample lies outside the file";
      return false;
    }
    if (r.size == 0)
      continue;
    // A run goes on while each range begins at or after the end of the one before. Ranges 0-100,
    // 200-300 and 100-200 make two runs, the second beginning at index 2.
    if (run_starts.empty() || r.pos < end) {
      if (run_starts.size() == largest_run_count)
        return false;
      run_starts.push_back(i);
    }
    end = r.pos + r.size;
    media += r.size;
  }
  *usable = true;
  if (run_starts.empty())
    return true;
  // The runs merged into file order.
  size_t const runs = run_starts.size();
  size_t next[largest_run_count];
  size_t stop[largest_run_count];
  for (size_t k = 0; k != runs; ++k) {
    next[k] = run_starts[k];
    stop[k] = k + 1 != runs ? run_starts[k + 1] : ranges.size();
  }
  std::vector<struct iovec> iov;
  std::vector<unsigned char> scratch;
  uint64_t waste = 0;
  uint64_t at = 0;     // file position the pending read reaches
  uint64_t start = 0;  // and where it begins
  auto flush = [&]() {
    if (iov.empty())
      return true;
    ++*reads;
    bool const done = file.read_vector(start, at - start, iov.data(), iov.size(), reason);
    iov.clear();
    return done;
  };
  for (;;) {
    // The next range in file order is the earliest among the heads of the runs; pick == runs means
    // that all are used up.
    size_t pick = runs;
    for (size_t k = 0; k != runs; ++k) {
      while (next[k] != stop[k] && ranges[next[k]].size == 0) ++next[k];
      if (next[k] != stop[k] && (pick == runs || ranges[next[k]].pos < ranges[next[pick]].pos))
        pick = k;
    }
    if (pick == runs)
      break;
    size_t const i = next[pick]++;
    file_range_t const& r = ranges[i];
    // A range that begins before the read reaches (runs that overlap) or
    // far after it begins a read of its own.
    uint64_t const gap = !iov.empty() && r.pos >= at ? r.pos - at : UINT64_MAX;
    // The first test catches a gap of UINT64_MAX before it could wrap the sum in the second. The +
    // 2 leaves room for a gap and a range, the most one pass adds.
    if (gap > close_gap || waste + gap > media + (uint64_t(1) << 20) || iov.size() + 2 > iovecs_per_read) {
      if (!flush())
        return false;
      start = at = r.pos;
    } else if (gap != 0) {
      // The first gap sizes scratch to close_gap, the most a gap can be here, so the block never
      // moves while iov entries point into it. Gaps share it and overwrite each other, their bytes
      // being unwanted.
      if (scratch.size() < gap)
        scratch.resize(close_gap);
      iov.push_back({scratch.data(), static_cast<size_t>(gap)});
      waste += gap;
      at += gap;
    }
    iov.push_back({places[i], r.size});
    at += r.size;
  }
  return flush();
}

}  // namespace corvena
