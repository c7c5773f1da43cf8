// Opening a media file: the top-level scan, its failures, the flags and
// the tail probe for the fragment random access box.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "support.h"

namespace {

using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::TempDir;
using corvena_test::write_file;
using Bytes = std::vector<unsigned char>;

// The two vectors must be different objects, because inserting a vector's own range into itself is
// undefined.
void append(Bytes& to, Bytes const& from)
{
  to.insert(to.end(), from.begin(), from.end());
}

// Goes through write_32, so the test files are big-endian like the format. This makes the builders
// here depend on the codec being correct.
void put32(Bytes& to, uint32_t v)
{
  unsigned char b[4];
  write_32(b, v);
  to.insert(to.end(), b, b + 4);
}

void put64(Bytes& to, uint64_t v)
{
  unsigned char b[8];
  write_64(b, v);
  to.insert(to.end(), b, b + 8);
}

// Reads exactly four characters, so the string must have at least four.
uint32_t fourcc(char const* s)
{
  return FOURCC(s[0], s[1], s[2], s[3]);
}

// A box with an 8-byte header; `size` overrides the size field.
Bytes box(char const* type, Bytes const& payload, int64_t size = -1)
{
  Bytes b;
  // Any negative size means the true one, which lets a test write 0 explicitly. With 10 payload
  // bytes and a size of 1000, the box claims 1000 bytes but adds only 18 to the file.
  put32(b, size < 0 ? (uint32_t)(8 + payload.size()) : (uint32_t)size);
  put32(b, fourcc(type));
  append(b, payload);
  return b;
}

// A box with a 16-byte header; `size` overrides the 64-bit size.
Bytes box64(char const* type, Bytes const& payload, uint64_t size = 0)
{
  Bytes b;
  put32(b, 1);
  put32(b, fourcc(type));
  // Here 0 stands for the true size, 16 + payload, so this helper cannot write a 64-bit size of 0.
  put64(b, size != 0 ? size : 16 + payload.size());
  append(b, payload);
  return b;
}

Bytes ftyp()
{
  // Three 4-byte fields make a 12-byte payload and a 20-byte box. The offsets in the tests below
  // build on that 20.
  Bytes payload;
  put32(payload, fourcc("isom"));
  put32(payload, 0x200);
  put32(payload, fourcc("isom"));
  return box("ftyp", payload);
}

Bytes mdat(size_t n = 32)
{
  return box("mdat", Bytes(n, 0x11));
}

// An mfra box holding only its mfro box.
Bytes mfra(uint32_t claimed_size = 24)
{
  // The mfro box takes 8 + 8 = 16 bytes, so the mfra box around it takes 24, the default claim.
  // The claimed size forms the last four bytes, where a reader can find it from the end of the
  // file.
  Bytes mfro;
  put32(mfro, 0);
  put32(mfro, claimed_size);
  return box("mfra", box("mfro", mfro));
}

// The offset is that of the box's header, and the size includes the header, as in mp4_atom_t.
struct TopBox
{
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

// Walks the file without mp4_open, so the tests have expected offsets that do not come from the
// scan they check.
std::vector<TopBox> top_level(Bytes const& file)
{
  std::vector<TopBox> boxes;
  uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    uint64_t size = read_32(&file[pos]);
    if (size == 1)
      size = read_64(&file[pos + 8]);
    // A box with an impossible size ends the walk, and the boxes before it are still returned. The
    // lower limit also ensures that each step moves forward.
    if (size < 8 || pos + size > file.size())
      break;
    boxes.push_back({read_32(&file[pos + 4]), pos, size});
    pos += size;
  }
  return boxes;
}

Bytes top_box(Bytes const& file, char const* type)
{
  for (TopBox const& b : top_level(file)) {
    if (b.type == fourcc(type))
      return Bytes(file.begin() + (long)b.offset, file.begin() + (long)(b.offset + b.size));
  }
  // The failure is recorded but does not stop the test. The caller gets an empty vector and must
  // check it before using iterators into it.
  ADD_FAILURE() << "no " << type << " box";
  return {};
}

// Removes the first box found along `path` (container types down to the
// box to remove, all with 8-byte headers) and shrinks its ancestors.
bool remove_box(Bytes& file, std::vector<char const*> const& path)
{
  // Holds the offsets of the containers entered so far, whose size fields have to shrink when the
  // box goes.
  std::vector<uint64_t> ancestors;
  uint64_t begin = 0, end = file.size();
  for (size_t level = 0; level != path.size(); ++level) {
    uint64_t pos = begin;
    bool found = false;
    while (pos + 8 <= end) {
      uint32_t size = read_32(&file[pos]);
      // Sizes below 8, including the markers 0 and 1, end the search with the file unchanged. This
      // keeps the loop moving and the reads inside the container.
      if (size < 8 || pos + size > end)
        return false;
      if (read_32(&file[pos + 4]) == fourcc(path[level])) {
        found = true;
        if (level + 1 == path.size()) {
          // Each enclosing box loses exactly the removed box's size; otherwise its end would reach
          // into the next sibling. File offsets stored inside other boxes are not adjusted.
          for (uint64_t a : ancestors)
            write_32(&file[a], read_32(&file[a]) - size);
          file.erase(file.begin() + (long)pos, file.begin() + (long)(pos + size));
          return true;
        }
        // From here the search is limited to the contents of this container. Only the first match
        // at each level is entered, so a path through "trak" reaches the first track and does not
        // go back to try another.
        ancestors.push_back(pos);
        begin = pos + 8;
        end = pos + size;
        break;
      }
      pos += size;
    }
    if (!found)
      return false;
  }
  return false;
}

// Owns the context and closes it when the test leaves the scope, also after a failed ASSERT. It is
// passed by reference because a copy would close the same context twice.
struct Opened
{
  mp4_context_t* ctx = nullptr;
  std::string log;
  ~Opened() { mp4_close(ctx); }
};

// Opens `path` at verbosity 1 (errors only) and keeps what was logged.
void open_file(Opened& o, std::string const& path, int flags, int64_t filesize = -1)
{
  // A negative size is replaced with the length of the file on disk. A test that opens a missing
  // file has to pass a size itself.
  if (filesize < 0)
    filesize = (int64_t)read_file(path).size();
  testing::internal::CaptureStderr();
  o.ctx = mp4_open(path.c_str(), filesize, flags, 1);
  fflush(stdout);
  o.log = testing::internal::GetCapturedStderr();
}

// The level before the message and the newline after it must match too, so the start of a longer
// message does not count. The file and line prefix is ignored.
bool logged(Opened const& o, char const* message)
{
  return o.log.find(std::string("(error) ") + message + "\n") != std::string::npos;
}

// An atom that the scan has not met stays zeroed, so this shows which boxes a given set of flags
// skipped.
bool atom_is_zero(mp4_atom_t const& a)
{
  return a.type_ == 0 && a.short_size_ == 0 && a.size_ == 0 && a.start_ == 0 && a.end_ == 0;
}

TEST(Open, MissingFileGivesNullQuietly)
{
  TempDir dir;
  Opened o;
  // The explicit 1000 keeps open_file from reading the missing file for its size. Errors are
  // enabled at this verbosity, so the empty log shows that a failed open is reported by the null
  // result alone.
  open_file(o, dir.file("missing.mp4"), MP4_OPEN_ALL, 1000);
  EXPECT_EQ(o.ctx, nullptr);
  EXPECT_EQ(o.log, "");
  mp4_close(nullptr);
}

// Files refused before any movie needs to be parsed.
TEST(Open, ScanFailures)
{
  Bytes truncated_mdat = ftyp();
  append(truncated_mdat, box("mdat", Bytes(10, 0), 1000));
  Bytes huge_moov = ftyp();
  // The claimed 2^40 bytes must be refused by comparison with the file size, before memory for the
  // box is requested.
  append(huge_moov, box64("moov", Bytes(32, 0), 1ull << 40));
  Bytes huge_mfra = ftyp();
  append(huge_mfra, box64("mfra", Bytes(32, 0), 0x7fffffffffffff00ull));
  Bytes moov_beyond_size = ftyp();
  // The file has 20 + 24 = 44 bytes. The case passes 40, so the moov box is complete on disk but
  // ends past the size given to mp4_open.
  append(moov_beyond_size, box("moov", Bytes(16, 0)));
  Bytes moof_first = ftyp();
  append(moof_first, box("moof", box("mfhd", Bytes(8, 0))));
  append(moof_first, mdat());
  Bytes no_moov = ftyp();
  append(no_moov, mdat());
  Bytes zero_size = ftyp();
  append(zero_size, box("mdat", Bytes(16, 0), 0));
  // This whole file is 8 bytes long, too short for the 16-byte mfro box that the probe expects at
  // the end.
  Bytes tiny = box("free", {});

  struct Case
  {
    char const* name;
    Bytes file;
    int flags;
    int64_t filesize;  // -1: the file's size
    char const* message;
  };
  // The flags decide which check fails: no_moov gives the missing moov error with two of them and
  // an mfro error when only the random access box is wanted.
  Case const cases[] = {
      {"truncated mdat", truncated_mdat, MP4_OPEN_ALL, -1, "Reached end of file prematurely"},
      {"moov larger than the file", huge_moov, MP4_OPEN_ALL, -1, "Reached end of file prematurely"},
      {"moov larger than the file, moov only", huge_moov, MP4_OPEN_MOOV, -1, "Reached end of file prematurely"},
      {"mfra larger than the file", huge_mfra, MP4_OPEN_ALL, -1, "Reached end of file prematurely"},
      {"moov past the given size", moov_beyond_size, MP4_OPEN_ALL, 40, "Reached end of file prematurely"},
      {"moof before moov", moof_first, MP4_OPEN_ALL, -1, "Error parsing moof header"},
      {"no moov", no_moov, MP4_OPEN_ALL, -1, "Error: moov atom not found"},
      {"no moov, moov only", no_moov, MP4_OPEN_MOOV, -1, "Error: moov atom not found"},
      {"size 0 box", zero_size, MP4_OPEN_ALL, -1, "Error: invalid atom size"},
      {"empty file", {}, MP4_OPEN_ALL, -1, "Error: moov atom not found"},
      {"negative size", no_moov, MP4_OPEN_ALL, -5, "Error: moov atom not found"},
      {"no mfro", no_moov, MP4_OPEN_MFRA, -1, "Error parsing mfro header"},
      {"too short for mfro", tiny, MP4_OPEN_MFRA, -1, "Error reading mfro header"},
  };
  TempDir dir;
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.file("f.mp4");
    write_file(path, k.file);
    Opened o;
    open_file(o, path, k.flags, k.filesize == -1 ? (int64_t)k.file.size() : k.filesize);
    EXPECT_EQ(o.ctx, nullptr);
    EXPECT_TRUE(logged(o, k.message)) << o.log;
  }
}

TEST(Open, NothingIsLoggedAtVerbosityZero)
{
  TempDir dir;
  Bytes file = ftyp();
  append(file, box("mdat", Bytes(10, 0), 1000));
  write_file(dir.file("f.mp4"), file);
  testing::internal::CaptureStderr();
  // Called directly because open_file fixes the verbosity at 1. The same kind of truncated file
  // logs an error there.
  mp4_context_t* ctx = mp4_open(dir.file("f.mp4").c_str(), (int64_t)file.size(), MP4_OPEN_ALL, 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx, nullptr);
}

TEST(Open, MfraProbeReadsOnlyTheRandomAccessBox)
{
  TempDir dir;
  Bytes file = ftyp();
  append(file, mdat());
  uint64_t const mfra_at = file.size();
  Bytes const tail = mfra();
  append(file, tail);
  write_file(dir.file("f.mp4"), file);

  Opened o;
  // The file has 20 + 40 + 24 = 84 bytes. The last four say 24, so the probe goes to 84 - 24 = 60,
  // where the mfra box starts, and the ftyp and mdat boxes are passed over.
  open_file(o, dir.file("f.mp4"), MP4_OPEN_MFRA);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(o.ctx->moov, nullptr);
  EXPECT_EQ(o.ctx->moov_data, nullptr);
  EXPECT_TRUE(atom_is_zero(o.ctx->ftyp_atom)) << "the scan starts at the mfra box";
  EXPECT_TRUE(atom_is_zero(o.ctx->mdat_atom));
  EXPECT_EQ(o.ctx->mfra_atom.type_, fourcc("mfra"));
  EXPECT_EQ(o.ctx->mfra_atom.start_, mfra_at);
  EXPECT_EQ(o.ctx->mfra_atom.size_, tail.size());
  ASSERT_NE(o.ctx->mfra_data, nullptr);
  // The kept copy includes the 8-byte header, so it equals the box as stored in the file.
  EXPECT_EQ(Bytes(o.ctx->mfra_data, o.ctx->mfra_data + tail.size()), tail);
  EXPECT_EQ(o.ctx->filesize_, file.size());
  EXPECT_STREQ(o.ctx->filename_, dir.file("f.mp4").c_str());
  EXPECT_EQ(o.ctx->verbose_, 1);
  EXPECT_EQ(ftello(o.ctx->infile), (off_t)file.size());
}

TEST(Open, FailedMfraProbeScansFromTheStart)
{
  // The mfro box claims an mfra larger than the file: the probe fails, and
  // the scan from the start still finds the mfra box.
  TempDir dir;
  Bytes file = ftyp();
  uint64_t const mfra_at = file.size();
  append(file, mfra());
  append(file, box("free", Bytes(4, 0)));
  // The tail claims 2147483647 bytes in an 80-byte file, so the probe cannot step back that far.
  // The usable mfra box is the one at offset 20.
  append(file, mfra(0x7fffffff));
  write_file(dir.file("f.mp4"), file);

  Opened o;
  open_file(o, dir.file("f.mp4"), MP4_OPEN_MFRA);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  // A logged error does not mean that the open failed: the probe reports its problem, and the full
  // scan then succeeds.
  EXPECT_TRUE(logged(o, "Error parsing mfro header")) << o.log;
  EXPECT_EQ(o.ctx->ftyp_atom.type_, fourcc("ftyp"));
  EXPECT_EQ(o.ctx->mfra_atom.start_, mfra_at) << "the first mfra found ends the scan";
}

/* The cases below need the movie reader: they parse real movies. */

TEST(OpenMovie, MoovFirstAndMoovLast)
{
  for (char const* name : {"h264_aac_bframes.mp4", "moov_last.mp4"}) {
    SCOPED_TRACE(name);
    std::string path = fixture(name);
    Bytes file = read_file(path);
    Opened o;
    open_file(o, path, MP4_OPEN_ALL);
    ASSERT_NE(o.ctx, nullptr) << o.log;
    ASSERT_NE(o.ctx->moov, nullptr);
    EXPECT_NE(o.ctx->moov->mvhd_, nullptr);
    EXPECT_EQ(o.ctx->moov->tracks_, 2u);
    // The walk over the file supplies the expected position of each box, so one loop serves both
    // orders of moov and mdat.
    for (TopBox const& b : top_level(file)) {
      mp4_atom_t const* kept = nullptr;
      if (b.type == fourcc("ftyp"))
        kept = &o.ctx->ftyp_atom;
      if (b.type == fourcc("moov"))
        kept = &o.ctx->moov_atom;
      if (b.type == fourcc("mdat"))
        kept = &o.ctx->mdat_atom;
      if (kept == nullptr)
        continue;
      EXPECT_EQ(kept->type_, b.type);
      EXPECT_EQ(kept->start_, b.offset);
      EXPECT_EQ(kept->size_, b.size);
      EXPECT_EQ(kept->end_, b.offset + b.size);
    }
    Bytes moov = top_box(file, "moov");
    ASSERT_NE(o.ctx->moov_data, nullptr);
    EXPECT_EQ(Bytes(o.ctx->moov_data, o.ctx->moov_data + moov.size()), moov);
    EXPECT_EQ(o.ctx->mfra_data, nullptr);
    // The full scan goes on to the end of the file even after the moov box has been found, which
    // is how a later mdat is recorded.
    EXPECT_EQ(ftello(o.ctx->infile), (off_t)file.size());
  }
}

TEST(OpenMovie, MoovOnlyStopsAfterTheMovie)
{
  std::string path = fixture("h264_aac_bframes.mp4");
  Bytes file = read_file(path);
  Opened o;
  open_file(o, path, MP4_OPEN_MOOV);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  EXPECT_NE(o.ctx->moov, nullptr);
  // With this flag the scan ends at the moov box. The mdat atom stays empty, its absence is not an
  // error, and the stream is left where the moov box ends.
  EXPECT_TRUE(atom_is_zero(o.ctx->mdat_atom));
  EXPECT_EQ(ftello(o.ctx->infile), (off_t)o.ctx->moov_atom.end_);
}

TEST(OpenMovie, LayoutsBuiltAroundARealMovie)
{
  Bytes const source = read_file(fixture("h264_aac_bframes.mp4"));
  Bytes const moov = top_box(source, "moov");
  ASSERT_FALSE(moov.empty());
  // Drops the 8-byte header so that the same contents can be wrapped in a 16-byte one. The moov
  // box is copied as it is, so the chunk offsets in it still describe the source file; these cases
  // check only the boxes and the track count.
  Bytes const moov_payload(moov.begin() + 8, moov.end());

  Bytes plain = ftyp();
  append(plain, moov);
  append(plain, mdat());
  Bytes mdat_first = ftyp();
  append(mdat_first, mdat());
  append(mdat_first, moov);
  Bytes no_mdat = ftyp();
  append(no_mdat, moov);
  Bytes mdat_zero = ftyp();
  append(mdat_zero, moov);
  // In ScanFailures, where no moov box comes first, a size 0 box is expected to report an invalid
  // atom size. After a moov box the expected result is the missing mdat error.
  append(mdat_zero, box("mdat", Bytes(16, 0), 0));
  Bytes wide = ftyp();
  append(wide, box64("moov", moov_payload));
  append(wide, mdat());
  Bytes twice = ftyp();
  append(twice, moov);
  // Taken before the second copy is appended, so it is that copy's offset.
  uint64_t const second_moov = twice.size();
  append(twice, moov);
  append(twice, mdat());
  Bytes junk_after = plain;
  uint64_t const plain_size = plain.size();
  // This box claims far more than the file holds. Passing plain_size ends the scan just before it,
  // so its size causes no error.
  append(junk_after, box("junk", Bytes(8, 0), 0x7fffffff));

  struct Case
  {
    char const* name;
    Bytes file;
    int64_t filesize;  // -1: the file's size
    char const* error;  // null: opens
    uint64_t moov_start;
  };
  // The ftyp box has 20 bytes and the mdat box 40, so moov starts at 20, or at 60 when mdat comes
  // first. The offset is not checked for the cases that fail, which carry 0.
  Case const cases[] = {
      {"ftyp moov mdat", plain, -1, nullptr, ftyp().size()},
      {"mdat before moov", mdat_first, -1, nullptr, ftyp().size() + mdat().size()},
      {"64-bit moov header", wide, -1, nullptr, ftyp().size()},
      {"second moov replaces the first", twice, -1, nullptr, second_moov},
      {"boxes past the given size are not read", junk_after, (int64_t)plain_size, nullptr, ftyp().size()},
      {"no mdat", no_mdat, -1, "Error: mdat atom not found", 0},
      {"mdat of size 0", mdat_zero, -1, "Error: mdat atom not found", 0},
  };
  TempDir dir;
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.file("f.mp4");
    write_file(path, k.file);
    Opened o;
    open_file(o, path, MP4_OPEN_ALL, k.filesize == -1 ? (int64_t)k.file.size() : k.filesize);
    // Each layout contains a moov box, so even the failing ones must fail for another reason.
    EXPECT_FALSE(logged(o, "Error: moov atom not found")) << o.log;
    if (k.error != nullptr) {
      EXPECT_EQ(o.ctx, nullptr);
      EXPECT_TRUE(logged(o, k.error)) << o.log;
      continue;
    }
    ASSERT_NE(o.ctx, nullptr) << o.log;
    ASSERT_NE(o.ctx->moov, nullptr);
    EXPECT_EQ(o.ctx->moov->tracks_, 2u);
    EXPECT_EQ(o.ctx->moov_atom.start_, k.moov_start);
    EXPECT_EQ(o.ctx->mdat_atom.type_, fourcc("mdat"));
  }
}

TEST(OpenMovie, SecondMfraReplacesTheFirst)
{
  Bytes const source = read_file(fixture("h264_aac_bframes.mp4"));
  Bytes file = ftyp();
  append(file, top_box(source, "moov"));
  append(file, mfra());
  uint64_t const second = file.size();
  // Its length and contents differ from the first box, 48 bytes against 24, so a stale buffer
  // would show. The payload is no valid list of boxes, which means the data is kept as read
  // without being parsed.
  Bytes const other = box("mfra", Bytes(40, 0x22));
  append(file, other);
  append(file, mdat());
  TempDir dir;
  write_file(dir.file("f.mp4"), file);

  Opened o;
  open_file(o, dir.file("f.mp4"), MP4_OPEN_ALL);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  EXPECT_EQ(o.ctx->mfra_atom.start_, second);
  ASSERT_NE(o.ctx->mfra_data, nullptr);
  EXPECT_EQ(Bytes(o.ctx->mfra_data, o.ctx->mfra_data + other.size()), other);
}

TEST(OpenMovie, FragmentsJoinTheTracks)
{
  std::string path = fixture("fragmented.mp4");
  Bytes file = read_file(path);
  Opened o;
  open_file(o, path, MP4_OPEN_ALL);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  ASSERT_NE(o.ctx->moov, nullptr);
  ASSERT_EQ(o.ctx->moov->tracks_, 2u);
  // The fixture holds 100 video and 174 audio samples, all in fragments.
  EXPECT_EQ(o.ctx->moov->traks_[0]->samples_size_, 100u);
  EXPECT_EQ(o.ctx->moov->traks_[1]->samples_size_, 174u);
  // The loop overwrites this each time, leaving the last moof box. The context's moof_offset_ is
  // updated per fragment in the same way, so after the scan it refers to the last one.
  TopBox last_moof{};
  for (TopBox const& b : top_level(file)) {
    if (b.type == fourcc("moof"))
      last_moof = b;
    if (b.type == fourcc("mfra")) {
      EXPECT_EQ(o.ctx->mfra_atom.start_, b.offset);
      ASSERT_NE(o.ctx->mfra_data, nullptr);
      EXPECT_EQ(Bytes(o.ctx->mfra_data, o.ctx->mfra_data + b.size),
                Bytes(file.begin() + (long)b.offset, file.begin() + (long)(b.offset + b.size)));
    }
  }
  EXPECT_EQ(o.ctx->moof_offset_, last_moof.offset);
  EXPECT_FALSE(logged(o, "Fixing invalid offsets for Expression Encoder file"));

  Opened m;
  // Only the random access box is wanted here, so no movie is built. The empty log shows that the
  // probe found the box from the end of the file and no scan from the start was needed.
  open_file(m, path, MP4_OPEN_MFRA);
  ASSERT_NE(m.ctx, nullptr) << m.log;
  EXPECT_EQ(m.ctx->moov, nullptr);
  EXPECT_EQ(m.ctx->mfra_atom.start_, 41833u);
  EXPECT_EQ(m.log, "");
}

TEST(OpenMovie, FragmentOffsetsWhenTheFirstTrackLacksChunkOffsets)
{
  Bytes file = read_file(fixture("fragmented.mp4"));
  // Only the first track loses its chunk offset box, because remove_box follows the first match at
  // each level.
  ASSERT_TRUE(remove_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stco"}));
  TempDir dir;
  write_file(dir.file("f.mp4"), file);
  Opened o;
  open_file(o, dir.file("f.mp4"), MP4_OPEN_ALL);
  ASSERT_NE(o.ctx, nullptr) << o.log;
  // The message is logged as an error, but it is a notice about an adjustment: the open still
  // succeeds.
  EXPECT_TRUE(logged(o, "Fixing invalid offsets for Expression Encoder file")) << o.log;
  TopBox last_moof{};
  // The walk uses the edited file, because removing the box has moved everything after it.
  for (TopBox const& b : top_level(file)) {
    if (b.type == fourcc("moof"))
      last_moof = b;
  }
  // Without the chunk offset box the base is no longer the start of the moof box but the position
  // 8 bytes after its end. That is the first payload byte of a box with a short header directly
  // behind it.
  EXPECT_EQ(o.ctx->moof_offset_, last_moof.offset + last_moof.size + 8);
}

}  // namespace
