// Big-endian codec, top-level box headers, whole-box reads, and the
// diagnostic helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A temporary stream holding `bytes`, positioned at `position`.
FILE* stream_of(Bytes const& bytes, long position = 0)
{
  // The stream from tmpfile is deleted when it is closed, so the fclose at the end of a test is
  // its whole cleanup. A null result is passed on, and the callers test for it before reading.
  FILE* f = tmpfile();
  if (f == nullptr)
    return nullptr;
  // An empty vector may return a null data pointer, so nothing is written then and the caller gets
  // a stream of length 0, as the "empty" header case needs.
  if (!bytes.empty())
    fwrite(bytes.data(), 1, bytes.size(), f);
  fflush(f);
  // On a stream open for update, a read may not directly follow a write. The flush and the seek
  // make the switch legal, so the seek is needed even when position is 0.
  fseeko(f, position, SEEK_SET);
  return f;
}

// Value-initialisation zeroes the other fields, so filesize_ starts at 0, which read_box takes as
// an unknown bound. Tests that need a bound set it afterwards.
mp4_context_t context_with_verbosity(int verbose)
{
  mp4_context_t ctx{};
  ctx.verbose_ = verbose;
  return ctx;
}

// Ends the capture started by CaptureStderr and returns the text written to stderr since then.
// Calls must come in pairs, because googletest allows only one stderr capture at a time.
std::string captured_stdout()
{
  fflush(stdout);
  return testing::internal::GetCapturedStderr();
}

TEST(Codec, ReadsFixedWidths)
{
  // The high word comes first: 1 * 2^32 + 2 = 4294967298. With the two halves swapped the result
  // would be 8589934593.
  unsigned char const b[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(read_64(b), 4294967298ull);
  // The leading bytes differ from each other and have their top bit set, so both a wrong byte
  // order and a sign-extended byte would change the results.
  unsigned char const c[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(read_8(c), 0xfeu);
  EXPECT_EQ(read_16(c), 0xfedcu);
  EXPECT_EQ(read_24(c), 0xfedcbau);
  EXPECT_EQ(read_32(c), 0xfedcba98u);
  EXPECT_EQ(read_64(c), 0xfedcba9876543210ull);
}

TEST(Codec, WritesLowBytesMostSignificantFirst)
{
  unsigned char buf[16];
  // The 0xaa filler makes a write past the end of a field visible.
  memset(buf, 0xaa, sizeof buf);
  EXPECT_EQ(write_24(buf, 0x123456), buf + 3);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[2], 0x56);
  EXPECT_EQ(buf[3], 0xaa) << "write_24 must not touch the fourth byte";
  EXPECT_EQ(read_24(buf), 0x123456u);

  // Values wider than the field keep only their low bytes.
  memset(buf, 0xaa, sizeof buf);
  // Each writer returns the address just after its field, so the next call starts there: 1 + 2 + 3
  // + 4 = 10 bytes. 0x1ff is cut to ff, 0xabcdef to cd ef and 0x7f123456 to 12 34 56. The eleventh
  // expected byte is filler, which shows that write_32 stopped in time.
  EXPECT_EQ(write_8(buf, 0x1ff), buf + 1);
  EXPECT_EQ(write_16(buf + 1, 0xabcdef), buf + 3);
  EXPECT_EQ(write_24(buf + 3, 0x7f123456), buf + 6);
  EXPECT_EQ(write_32(buf + 6, 0x89abcdef), buf + 10);
  Bytes const expected = {0xff, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x89, 0xab, 0xcd, 0xef, 0xaa};
  EXPECT_EQ(Bytes(buf, buf + 11), expected);

  EXPECT_EQ(write_64(buf, 0x0102030405060708ull), buf + 8);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(read_64(buf), 0x0102030405060708ull);
}

TEST(Codec, VariableWidthFollowsFixedWidthsAndRejectsOthers)
{
  unsigned char const c[4] = {0x81, 0x82, 0x83, 0x84};
  struct Case
  {
    // The width n is counted in bits, while written is counted in bytes.
    unsigned int n;
    uint32_t read;
    size_t written;
  };
  Case const cases[] = {{8, 0x81, 1}, {16, 0x8182, 2}, {24, 0x818283, 3}, {32, 0x81828384, 4}};
  for (Case const& k : cases) {
    EXPECT_EQ(read_n(c, k.n), k.read) << k.n;
    unsigned char out[4] = {0, 0, 0, 0};
    unsigned char* end = write_n(out, k.n, k.read);
    ASSERT_EQ(end, out + k.written) << k.n;
    EXPECT_EQ(read_n(out, k.n), k.read) << k.n;
  }
  // For a width other than 8, 16, 24 or 32 the reader returns 0 and the writer returns null. Only
  // the writer's result is a clear failure sign, since 0 is also a valid value to read. Width 64
  // is refused here although read_64 and write_64 exist.
  for (unsigned int n : {0u, 1u, 7u, 12u, 40u, 64u}) {
    EXPECT_EQ(read_n(c, n), 0u) << n;
    unsigned char out[8];
    EXPECT_EQ(write_n(out, n, 5), nullptr) << n;
  }
}

TEST(AtomHeader, ReadsShortAndExtendedHeaders)
{
  struct Case
  {
    char const* name;
    Bytes bytes;
    long offset;
    uint32_t type;
    // This is the raw 32-bit size field. It stays 1 for a box with a 64-bit size, whose real
    // length is then in size.
    uint32_t short_size;
    uint64_t size;
    uint64_t end;
    // The stream must stop right after the header, which is offset + 8 for the short form and
    // offset + 16 for the extended one.
    long after;
  };
  Bytes padded(100, 0);
  // A size field of 1 announces a 64-bit size after the type, here 0x100000010 = 4294967312. The
  // box starts at 100, so it ends at 4294967412 and its header at 116. The stream holds no more
  // than those 116 bytes, so reading a header does not require the body to be present.
  Bytes mdat64 = {0x00, 0x00, 0x00, 0x01, 0x6d, 0x64, 0x61, 0x74, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
  padded.insert(padded.end(), mdat64.begin(), mdat64.end());
  // Sizes 8 and 16 are the smallest ones accepted for the two forms: a box that is nothing but its
  // header.
  Case const cases[] = {
      {"ftyp", {0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70}, 0, 0x66747970, 24, 24, 24, 8},
      {"64-bit mdat", padded, 100, 0x6d646174, 1, 4294967312ull, 4294967412ull, 116},
      {"size 8", {0x00, 0x00, 0x00, 0x08, 'f', 'r', 'e', 'e'}, 0, FOURCC('f', 'r', 'e', 'e'), 8, 8, 8, 8},
      {"64-bit size 16", {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 16}, 0, FOURCC('f', 'r', 'e', 'e'), 1,
       16, 16, 16},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    FILE* f = stream_of(k.bytes, k.offset);
    ASSERT_NE(f, nullptr);
    mp4_atom_t atom{};
    EXPECT_EQ(mp4_atom_read_header(nullptr, f, &atom), 1);
    EXPECT_EQ(atom.type_, k.type);
    EXPECT_EQ(atom.short_size_, k.short_size);
    EXPECT_EQ(atom.size_, k.size);
    EXPECT_EQ(atom.start_, (uint64_t)k.offset);
    EXPECT_EQ(atom.end_, k.end);
    EXPECT_EQ(ftello(f), k.after);
    fclose(f);
  }
}

TEST(AtomHeader, RefusesInvalidAndShortHeaders)
{
  struct Case
  {
    char const* name;
    Bytes bytes;
    char const* message;
    long offset = 0;
  };
  Bytes wrapping(16, 0);
  // The box starts at 16 and claims 2^64 - 8 bytes. Their sum, 2^64 + 8, wraps to 8 in 64 bits, so
  // a check on the computed end alone would see a small, harmless-looking value.
  Bytes const huge = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8};
  wrapping.insert(wrapping.end(), huge.begin(), huge.end());
  // The lower limit depends on the header form. Size 7 is below the 8-byte header, and 8 or 15 in
  // the 64-bit field is below the 16-byte header, though 8 is fine in the short form. The
  // truncated inputs have separate messages for the first 8 bytes and for the extended size.
  Case const cases[] = {
      {"size 0", {0, 0, 0, 0, 'm', 'd', 'a', 't'}, "(error) Error: invalid atom size\n"},
      {"size 7", {0, 0, 0, 7, 'm', 'd', 'a', 't'}, "(error) Error: invalid atom size\n"},
      {"64-bit size 15", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 15}, "(error) Error: invalid atom size\n"},
      {"64-bit size 8", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 8}, "(error) Error: invalid atom size\n"},
      {"end past the largest offset", wrapping, "(error) Error: invalid atom size\n", 16},
      {"5 bytes", {0, 0, 0, 8, 'f'}, "(error) Error reading atom header\n"},
      {"empty", {}, "(error) Error reading atom header\n"},
      {"truncated 64-bit size", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0}, "(error) Error reading extended atom header\n"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    FILE* f = stream_of(k.bytes, k.offset);
    ASSERT_NE(f, nullptr);
    mp4_context_t ctx = context_with_verbosity(1);
    mp4_atom_t atom{};
    testing::internal::CaptureStderr();
    int result = mp4_atom_read_header(&ctx, f, &atom);
    std::string out = captured_stdout();
    EXPECT_EQ(result, 0);
    // The message is searched for rather than compared, because the log line starts with a source
    // file name and line number.
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
    fclose(f);
  }
}

TEST(AtomHeader, LogsOnlyAboveTheVerbosityOfEachLevel)
{
  Bytes const ftyp = {0, 0, 0, 0x18, 'f', 't', 'y', 'p'};
  Bytes const bad = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
  struct Case
  {
    Bytes const* bytes;
    int verbose;
    std::string expected;
  };
  // Errors appear from verbosity 1 and header information from 3. Each pair of cases sits on both
  // sides of its threshold; 0x18 is printed in decimal as 24.
  Case const cases[] = {
      {&ftyp, 2, ""},
      {&ftyp, 3, "(info) Atom(ftyp,24)\n"},
      {&bad, 0, ""},
      {&bad, 1, "(error) Error: invalid atom size\n"},
  };
  for (Case const& k : cases) {
    FILE* f = stream_of(*k.bytes);
    ASSERT_NE(f, nullptr);
    mp4_context_t ctx = context_with_verbosity(k.verbose);
    mp4_atom_t atom{};
    testing::internal::CaptureStderr();
    mp4_atom_read_header(&ctx, f, &atom);
    std::string out = captured_stdout();
    fclose(f);
    if (k.expected.empty()) {
      EXPECT_EQ(out, "") << k.verbose;
    } else {
      // "<file>.<line>: (level) text"
      EXPECT_EQ(out.rfind("mp4_io.cpp.", 0), 0u) << out;
      // The line number between the file name and the colon is left unchecked, so edits to
      // mp4_io.cpp do not break the test.
      EXPECT_NE(out.find(": " + k.expected), std::string::npos) << out;
    }
  }
}

TEST(AtomHeader, WritesTheFormChosenByTheShortSizeField)
{
  unsigned char buf[16];
  mp4_atom_t atom{};
  atom.type_ = 0x6d646174;
  // A short_size_ of 1 selects the 16-byte form and 0 the 8-byte form. In both, the length written
  // comes from size_, and the return value is the number of header bytes produced.
  atom.short_size_ = 1;
  atom.size_ = 16;
  EXPECT_EQ(mp4_atom_write_header(buf, &atom), 16u);
  EXPECT_EQ(Bytes(buf, buf + 16),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x6D, 0x64, 0x61, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}));

  atom.short_size_ = 0;
  atom.size_ = 0x123456789ull;  // does not fit: only the low 32 bits are written
  EXPECT_EQ(mp4_atom_write_header(buf, &atom), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x23, 0x45, 0x67, 0x89, 0x6D, 0x64, 0x61, 0x74}));

  // A written header reads back as the same box.
  atom.short_size_ = 1;
  // 5000000000 is above 2^32, so it survives only in the 64-bit form. Cut to 32 bits it would read
  // back as 705032704.
  atom.size_ = 5000000000ull;
  unsigned n = mp4_atom_write_header(buf, &atom);
  FILE* f = stream_of(Bytes(buf, buf + n));
  mp4_atom_t back{};
  ASSERT_EQ(mp4_atom_read_header(nullptr, f, &back), 1);
  EXPECT_EQ(back.size_, 5000000000ull);
  EXPECT_EQ(back.type_, atom.type_);
  fclose(f);
}

TEST(ReadBox, CopiesTheWholeBoxAndLeavesTheStreamAfterIt)
{
  Bytes bytes = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 12, 'u', 'd', 't', 'a', 1, 2, 3, 4, 9, 9};
  FILE* f = stream_of(bytes, 8);
  mp4_atom_t atom{};
  ASSERT_EQ(mp4_atom_read_header(nullptr, f, &atom), 1);
  // The header read has left the stream at 16, yet the result begins with the header at 8. The
  // copy therefore covers the box from start_ for size_ bytes, and the stream ends at 8 + 12 = 20,
  // before the two trailing bytes. The caller releases the buffer with free.
  unsigned char* box = read_box(nullptr, f, &atom);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Bytes(box, box + 12), Bytes(bytes.begin() + 8, bytes.begin() + 20));
  EXPECT_EQ(ftello(f), 20);
  free(box);
  fclose(f);
}

TEST(ReadBox, RefusesBoxesLargerThanTheFile)
{
  Bytes bytes = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 40, 'm', 'o', 'o', 'v', 1, 2, 3, 4};
  struct Case
  {
    char const* name;
    uint64_t filesize;  // the context's bound; 0 = unknown
    uint64_t size;
  };
  // The file has 20 bytes and the box starts at 8. Size 40 would end at 48, past the real end.
  // Size 12 ends exactly at 20 but exceeds the given bound of 16. The last case passes its bound
  // of 2^40, so the real file length has to be checked as well.
  Case const cases[] = {
      {"past the real end, size unknown", 0, 40},
      {"past the given size", 16, 12},
      {"absurd size", 0, 0x7fffffffffffff00ull},
      {"past the real end, larger size given", 1ull << 40, 1ull << 30},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    FILE* f = stream_of(bytes);
    mp4_context_t ctx = context_with_verbosity(1);
    ctx.filesize_ = k.filesize;
    mp4_atom_t atom{};
    // The atom is filled in by hand so that its size can vary without matching bytes in the file.
    atom.type_ = FOURCC('m', 'o', 'o', 'v');
    atom.short_size_ = 1;
    atom.size_ = k.size;
    atom.start_ = 8;
    atom.end_ = atom.start_ + atom.size_;
    testing::internal::CaptureStderr();
    unsigned char* box = read_box(&ctx, f, &atom);
    std::string out = captured_stdout();
    EXPECT_EQ(box, nullptr);
    EXPECT_NE(out.find("(error) "), std::string::npos);
    EXPECT_NE(out.find("moov"), std::string::npos) << out;
    // This is a no-op in the expected null case, and it prevents a leak if a box is returned after
    // all.
    free(box);
    fclose(f);
  }
}

TEST(ReadBox, ShortReadReportsTheBoxType)
{
  // The context's bound allows the box but the stream (not a regular
  // file, so its size is not known up front) ends early.
  Bytes bytes = {0, 0, 0, 40, 'm', 'f', 'r', 'a', 1, 2, 3, 4};
  // A memory stream has no file descriptor to ask for a size. The box claims 40 bytes and the
  // bound allows 40, so only the read itself finds that 12 are there. The vector must outlive the
  // stream, which reads from its storage.
  FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(f, nullptr);
  mp4_context_t ctx = context_with_verbosity(1);
  ctx.filesize_ = 40;
  mp4_atom_t atom{};
  ASSERT_EQ(mp4_atom_read_header(&ctx, f, &atom), 1);
  testing::internal::CaptureStderr();
  unsigned char* box = read_box(&ctx, f, &atom);
  std::string out = captured_stdout();
  EXPECT_EQ(box, nullptr);
  EXPECT_NE(out.find("(error) Error reading mfra atom\n"), std::string::npos) << out;
  fclose(f);
}

TEST(Diagnostics, RemovePathKeepsTheLastComponent)
{
  struct Case
  {
    char const* path;
    char const* expected;
  };
  // The result is what follows the last slash: the whole string when there is none, and an empty
  // string when the path ends in one.
  Case const cases[] = {
      {"/a/b/c.mp4", "c.mp4"}, {"c.mp4", "c.mp4"}, {"/a/", ""}, {"", ""}, {"/", ""}, {"a/b", "b"},
  };
  for (Case const& k : cases)
    EXPECT_STREQ(remove_path(k.path), k.expected) << k.path;
  char const* path = "x/y.cpp";
  // Nothing is allocated: the result must not be freed and is valid only as long as the argument.
  EXPECT_EQ(remove_path(path), path + 2) << "points into its argument";
}

TEST(Diagnostics, LogTraceFormatsToStandardOutputWithoutFiltering)
{
  testing::internal::CaptureStderr();
  // The function takes no context, so it has no verbosity to test. The largest 64-bit value checks
  // that wide arguments pass through the variable argument list unharmed.
  mp4_log_trace("%s.%d: (%s) %llu\n", "f.cpp", 12, "info", 18446744073709551615ull);
  EXPECT_EQ(captured_stdout(), "f.cpp.12: (info) 18446744073709551615\n");

  // The macros test the verbosity; a null context logs nothing.
  mp4_context_t quiet = context_with_verbosity(0);
  mp4_context_t loud = context_with_verbosity(3);
  testing::internal::CaptureStderr();
  MP4_ERROR(&quiet, "hidden\n");
  MP4_ERROR((mp4_context_t const*)nullptr, "hidden\n");
  MP4_WARNING(&loud, "w %d\n", 7);
  std::string out = captured_stdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // The macro expands in this test, so the prefix names this file and not mp4_io.cpp.
  EXPECT_NE(out.find("test_mp4_io_codec.cpp."), std::string::npos) << out;
  EXPECT_NE(out.find(": (warning) w 7\n"), std::string::npos) << out;
}

}  // namespace
