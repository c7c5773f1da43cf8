/*
 * Gives the tests their files, shell commands and big-endian numbers, and builds movies with a
 * large hole in their media. TempDir and have_tool both work through run. write_sparse_copy passes
 * the moov through with_co64 twice, first to learn its new size and the chunk offsets, then to
 * write the final offsets, and lays the pieces out around an unwritten gap. File helpers report
 * failure by throwing std::runtime_error, run by its return value.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvena_test {

std::string fixture(std::string const& name)
{
  return std::string(CORVENA_FIXTURES) + "/" + name;
}

void set_mtime(std::string const& path, time_t seconds_ago, long nanoseconds)
{
  struct timespec times[2];
  times[0].tv_sec = time(nullptr) - seconds_ago;
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

std::string settled_copy(TempDir const& dir, std::string const& name, std::string const& as)
{
  std::string const path = dir.file(as.empty() ? name : as);
  write_file(path, read_file(fixture(name)));
  // Comes after the write, which would itself set the modification time to now.
  set_mtime(path, 3600);
  return path;
}

bool have_tool(std::string const& name)
{
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

int run(std::string const& command, std::string* output, bool merge)
{
  // The parentheses make the redirection cover the whole command; in "a; b" it would otherwise
  // reach only b.
  std::string full = merge ? "(" + command + ") 2>&1" : command;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr)
    return -1;
  char chunk[4096];
  size_t n;
  // Drains the pipe even when nobody wants the output, so the command cannot block on a full pipe.
  // The output is appended to what the string already holds.
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    if (output != nullptr)
      output->append(chunk, n);
  }
  int status = pclose(pipe);
  // A command shell ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<unsigned char> read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(std::string const& path, std::vector<unsigned char> const& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
  std::string base = std::string(CORVENA_BINARY_DIR) + "/tmp";
  run("mkdir -p '" + base + "'");
  std::string pattern = base + "/test.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir()
{
  run("rm -rf '" + path_ + "'");
}

uint32_t be32(unsigned char const* p)
{
  // The casts come before the shifts: a byte of 0x80 or more, promoted to int, would overflow when
  // shifted by 24.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

uint64_t be64(unsigned char const* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

namespace {

void put32(std::vector<unsigned char>& out, uint32_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put64(std::vector<unsigned char>& out, uint64_t v)
{
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

bool is_table_container(uint32_t type)
{
  return type == 0x6d6f6f76 || type == 0x7472616b || type == 0x6d646961 || type == 0x6d696e66 ||
         type == 0x7374626c;  // moov trak mdia minf stbl
}

// A copy of a box tree in which every stco box has become a co64 box: its
// offsets are moved by `shift`, and by `hole` more from `split` on.
// Collects the chunk offsets as read.
std::vector<unsigned char> with_co64(unsigned char const* box, size_t room, int64_t shift, uint64_t split,
                                     uint64_t hole, std::vector<uint64_t>* chunks = nullptr)
{
  // A size below 8 is refused here, so the loop over the children, which steps by their sizes,
  // always moves forward.
  if (room < 8 || be32(box) < 8 || be32(box) > room)
    throw std::runtime_error("a box does not fit its parent");
  uint32_t const size = be32(box);
  uint32_t const type = be32(box + 4);
  std::vector<unsigned char> out;
  if (is_table_container(type)) {
    out.assign(box, box + 8);
    for (uint32_t pos = 8; pos + 8 <= size; pos += be32(box + pos)) {
      std::vector<unsigned char> child = with_co64(box + pos, size - pos, shift, split, hole, chunks);
      out.insert(out.end(), child.begin(), child.end());
    }
    // The size can be set only now, because each stco entry below grows by 4 bytes: 3 entries make
    // every enclosing container 12 bytes larger.
    std::vector<unsigned char> head;
    put32(head, static_cast<uint32_t>(out.size()));
    std::copy(head.begin(), head.end(), out.begin());
  } else if (type == 0x7374636f) {  // stco
    uint32_t const entries = size >= 16 ? be32(box + 12) : 0;
    // Dividing the room instead of multiplying the count avoids a 32-bit overflow. A 28-byte box
    // has room for (28 - 16) / 4 = 3 entries.
    if (size < 16 || entries > (size - 16) / 4)
      throw std::runtime_error("an stco box whose entries do not fit");
    put32(out, 16 + 8 * entries);
    put32(out, 0x636f3634);  // co64
    out.insert(out.end(), box + 8, box + 16);
    for (uint32_t i = 0; i != entries; ++i) {
      uint64_t offset = be32(box + 16 + 4 * i);
      if (chunks != nullptr)
        chunks->push_back(offset);
      // The split is compared with the offset as read, in source positions. A negative shift works
      // through unsigned wraparound. With shift 24, split 1000 and hole 5000, offset 900 becomes
      // 924 and 1000 becomes 6024.
      put64(out, offset + static_cast<uint64_t>(shift) + (offset >= split ? hole : 0));
    }
  } else {
    out.assign(box, box + size);
  }
  return out;
}

}  // namespace

void write_sparse_copy(std::string const& from, std::string const& to, uint64_t before, uint64_t hole)
{
  std::vector<unsigned char> const src = read_file(from);
  size_t moov = 0, mdat = 0;
  for (size_t pos = 0; pos + 8 <= src.size(); pos += be32(&src[pos])) {
    if (be32(&src[pos]) < 8)
      throw std::runtime_error(from + ": a top-level box smaller than its header");
    uint32_t type = be32(&src[pos + 4]);
    if (type == 0x6d6f6f76)
      moov = pos;
    if (type == 0x6d646174)
      mdat = pos;
  }
  // Position 0 belongs to ftyp, so 0 means that no moov was found; a missing mdat also stays 0 and
  // fails the order test.
  if (src.size() < 8 || be32(&src[4]) != 0x66747970 || moov == 0 || mdat < moov)
    throw std::runtime_error(from + ": not ftyp, moov, mdat in that order");
  uint64_t const ftyp_size = be32(&src[0]);
  uint64_t const payload = mdat + 8;
  uint64_t const payload_end = std::min<uint64_t>(mdat + be32(&src[mdat]), src.size());

  // The hole goes in front of the last chunk that starts by `before`.
  std::vector<uint64_t> chunks;
  // The size depends on the number of entries, not their values, so this trial pass gives the
  // final size before the shift is known.
  uint64_t const moov_size = with_co64(&src[moov], src.size() - moov, 0, 0, 0, &chunks).size();
  // Without a suitable chunk the hole stands before all the media. With payload 1000, chunks at
  // 1000, 1500 and 2200 and `before` 2000, the split is 1500.
  uint64_t split = payload;
  for (uint64_t c : chunks) {
    if (c <= before && c > split && c < payload_end)
      split = c;
  }
  // Only ftyp, the new moov and a 16-byte header precede the media: 32 + 5000 + 16 puts it at
  // 5048, so a payload once at 4948 shifts by 100.
  int64_t const shift = static_cast<int64_t>(ftyp_size + moov_size + 16) - static_cast<int64_t>(payload);

  std::vector<unsigned char> head(src.begin(), src.begin() + static_cast<long>(ftyp_size));
  std::vector<unsigned char> new_moov = with_co64(&src[moov], src.size() - moov, shift, split, hole);
  head.insert(head.end(), new_moov.begin(), new_moov.end());
  // A size field of 1 announces a 64-bit size after the type, which lets the hole take mdat past 4
  // GiB.
  put32(head, 1);
  put32(head, 0x6d646174);
  put64(head, 16 + hole + (payload_end - payload));
  head.insert(head.end(), src.begin() + static_cast<long>(payload), src.begin() + static_cast<long>(split));

  int fd = open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error(to + ": cannot create");
  uint64_t const rest = payload_end - split;
  off_t const rest_at = static_cast<off_t>(head.size() + hole);
  // The order matters: ftruncate extends the file past the head without writing, so the gap reads
  // as zeros, and the rest then lands at its end. A short write counts as failure.
  bool const written = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                       ftruncate(fd, rest_at) == 0 &&
                       pwrite(fd, &src[split], rest, rest_at) == static_cast<ssize_t>(rest);
  close(fd);
  if (!written)
    throw std::runtime_error(to + ": cannot write the sparse copy");
}

}  // namespace corvena_test
