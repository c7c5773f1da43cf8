// The box readers on small hand-built boxes: the tree walker, the movie
// and sample table readers, sample descriptions, the sample index and the
// fragment readers, including the malformed input each must survive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_reader.h"
#include "support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ------------------------------------------------------------------
// A tiny box builder.

Bytes u8(unsigned v) { return {(unsigned char)v}; }
// The integer builders write big-endian, the byte order of the box format, and drop whatever lies
// above their width.
Bytes u16(unsigned v) { return {(unsigned char)(v >> 8), (unsigned char)v}; }
Bytes u24(uint32_t v) { return {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v}; }
Bytes u32(uint32_t v)
{
  return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}
Bytes u64(uint64_t v)
{
  Bytes b = u32((uint32_t)(v >> 32));
  Bytes lo = u32((uint32_t)v);
  b.insert(b.end(), lo.begin(), lo.end());
  return b;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes text(std::string const& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order. An empty part adds nothing, which lets callers pass {} for children
// they want to leave out.
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (Bytes const& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads four characters without looking for the end of the string, so shorter types need their
// padding written out, as in "url ".
uint32_t fourcc(char const* t) { return FOURCC(t[0], t[1], t[2], t[3]); }

// The size field counts its own 8-byte header, so an empty payload gives a box of size 8. The
// count always matches the payload; cases that need a false size write the header by hand.
Bytes box(char const* type, Bytes const& payload)
{
  return cat({u32((uint32_t)(payload.size() + 8)), text(std::string(type, 4)), payload});
}
Bytes box(char const* type, std::initializer_list<Bytes> parts) { return box(type, cat(parts)); }
// Puts one version byte and three flag bytes in front of the fields. The payload is therefore 4
// bytes longer than the parts passed in: zeros(79) makes a payload of 83 bytes, which matters in
// the length limit cases.
Bytes fullbox(char const* type, unsigned version, uint32_t flags, std::initializer_list<Bytes> parts)
{
  return box(type, cat({u8(version), u24(flags), cat(parts)}));
}
// A box in the 64-bit size form.
Bytes largebox(char const* type, Bytes const& payload)
{
  // A size field of 1 announces that the real size follows the type as 64 bits. That size counts
  // the 16 bytes of the longer header.
  return cat({u32(1), text(std::string(type, 4)), u64(payload.size() + 16), payload});
}
// The payload of a box built above.
Bytes payload_of(Bytes const& b) { return Bytes(b.begin() + 8, b.end()); }

// ------------------------------------------------------------------
// Movie building blocks.

Bytes mvhd_box(uint32_t timescale = 1000, uint32_t duration = 4000)
{
  // Version 0, with 32-bit times. The payload comes to exactly 100 bytes, the shortest that
  // mvhd_read accepts, and the leaf reader cases cut one byte off it.
  return fullbox("mvhd", 0, 0, {u32(0), u32(0), u32(timescale), u32(duration), u32(0x10000), u16(0x100), zeros(10),
                                zeros(36), zeros(24), u32(3)});
}

Bytes tkhd_box(uint32_t track_id)
{
  // The version 0 layout adds up to 84 bytes of payload, the least tkhd_read accepts.
  return fullbox("tkhd", 0, 7, {u32(0), u32(0), u32(track_id), u32(0), u32(4000), zeros(8), zeros(8), zeros(36),
                                u32(0), u32(0)});
}

Bytes mdhd_box(uint32_t timescale, uint32_t duration = 0)
{
  // 0x55c4 packs the language "und" into three 5-bit fields: 21, 14 and 4.
  return fullbox("mdhd", 0, 0, {u32(0), u32(0), u32(timescale), u32(duration), u16(0x55c4), u16(0)});
}

Bytes hdlr_box(char const* handler, std::string const& name = "handler")
{
  // The zero in the first field marks the ISO form, whose name ends with a zero byte; a QuickTime
  // handler has "mhlr" there and a counted name.
  return fullbox("hdlr", 0, 0, {u32(0), text(handler), zeros(12), text(name), u8(0)});
}

Bytes esds_box(uint8_t object_type = 0x40, uint32_t avg_bitrate = 128000, Bytes dsi = {0x12, 0x10})
{
  // The fixed part of the decoder configuration is 13 bytes: object type, stream type, a 24-bit
  // buffer size and the maximum and average bit rates, which share one value here.
  Bytes config = cat({u8(object_type), u8(0x15), u24(0), u32(avg_bitrate), u32(avg_bitrate)});
  // An empty dsi leaves out descriptor 5 altogether instead of writing one of length 0.
  Bytes dsi_desc = dsi.empty() ? Bytes() : cat({u8(5), u8((unsigned)dsi.size()), dsi});
  Bytes dcd = cat({u8(4), u8((unsigned)(config.size() + dsi_desc.size())), config, dsi_desc});
  // The descriptors nest, so each length includes what is inside. With the default 2-byte dsi,
  // descriptor 5 takes 4 bytes, descriptor 4 holds 13 + 4 = 17 and descriptor 3 holds 3 + 19 = 22.
  // The lengths are single bytes, so each content must stay below 128 bytes.
  Bytes es = cat({u8(3), u8((unsigned)(3 + dcd.size())), u16(1), u8(0), dcd});
  return fullbox("esds", 0, 0, {es});
}

// A sound sample entry of the given version with children.
Bytes mp4a_entry(unsigned version, Bytes const& children, char const* format = "mp4a", unsigned channels = 2,
                 Bytes extension = {})
{
  // These fields take 28 bytes in each version. Version 1 adds 16 bytes and version 2 adds 36, so
  // children begin at 28, 44 or 64; a reader that took the version wrong would look for boxes in
  // the middle of the fields.
  Bytes fields = cat({zeros(6), u16(1), u16(version), u16(0), u32(0), u16(channels), u16(16), u16(0), u16(0),
                      u16(44100), u16(0)});
  // Samples per packet, bytes per packet, bytes per frame and bytes per sample. A caller that
  // tests the byte rate passes its own four values, and these defaults then stay out.
  if (extension.empty() && version == 1)
    extension = cat({u32(1024), u32(1), u32(2), u32(2)});
  if (extension.empty() && version == 2)
    extension = zeros(36);
  return box(format, cat({fields, extension, children}));
}

Bytes avcc_box(unsigned profile, unsigned level, unsigned compatibility, unsigned length_byte,
               std::vector<Bytes> const& sps, std::vector<Bytes> const& pps)
{
  // The level comes before the compatibility byte in the parameter list but after it in the box.
  // The SPS count sits in the low five bits, below three bits that are set; the PPS count further
  // down has a whole byte. Each set is led by a 16-bit length.
  Bytes b = cat({u8(1), u8(profile), u8(compatibility), u8(level), u8(length_byte), u8(0xe0 | (unsigned)sps.size())});
  for (Bytes const& s : sps)
    b = cat({b, u16((unsigned)s.size()), s});
  b = cat({b, u8((unsigned)pps.size())});
  for (Bytes const& p : pps)
    b = cat({b, u16((unsigned)p.size()), p});
  return box("avcC", b);
}

Bytes avc1_entry(Bytes const& children, char const* format = "avc1")
{
  // 6 + 2 + 70 = 78 bytes of fixed fields come before the children. Their contents other than the
  // data reference index stay zero.
  return box(format, cat({zeros(6), u16(1), zeros(70), children}));
}

Bytes stsd_box(std::initializer_list<Bytes> entries)
{
  // The count is taken from the list, so it agrees with the entries; the cases with a false count
  // build the box with fullbox instead.
  return fullbox("stsd", 0, 0, {u32((uint32_t)entries.size()), cat(entries)});
}

Bytes stts_box(std::vector<std::pair<uint32_t, uint32_t>> rows)
{
  // The row count always matches the rows. What the tests vary with this builder is whether the
  // rows agree with the other sample tables.
  Bytes b = u32((uint32_t)rows.size());
  for (auto [count, duration] : rows)
    b = cat({b, u32(count), u32(duration)});
  return fullbox("stts", 0, 0, {b});
}

Bytes ctts_box(std::vector<std::pair<uint32_t, uint32_t>> rows)
{
  Bytes b = u32((uint32_t)rows.size());
  for (auto [count, offset] : rows)
    b = cat({b, u32(count), u32(offset)});
  return fullbox("ctts", 0, 0, {b});
}

// One run of chunks with the same layout. first_chunk counts from 1, as in the file, whereas the
// reader stores it counted from 0.
struct stsc_row
{
  uint32_t first_chunk, samples, id;
};

Bytes stsc_box(std::vector<stsc_row> rows)
{
  Bytes b = u32((uint32_t)rows.size());
  for (stsc_row r : rows)
    b = cat({b, u32(r.first_chunk), u32(r.samples), u32(r.id)});
  return fullbox("stsc", 0, 0, {b});
}

Bytes stsz_box(uint32_t fixed, std::vector<uint32_t> sizes, uint32_t count = 0)
{
  // A fixed size other than 0 takes its sample count from the last argument and needs no list.
  // With a fixed size of 0 the count comes from the list, and the last argument is ignored.
  Bytes b = cat({u32(fixed), u32(fixed ? count : (uint32_t)sizes.size())});
  for (uint32_t s : sizes)
    b = cat({b, u32(s)});
  return fullbox("stsz", 0, 0, {b});
}

Bytes stco_box(std::vector<uint64_t> offsets, bool wide = false)
{
  Bytes b = u32((uint32_t)offsets.size());
  // The wide form writes 64-bit offsets and is named co64; in the narrow form an offset above 32
  // bits would be cut.
  for (uint64_t o : offsets)
    b = cat({b, wide ? u64(o) : u32((uint32_t)o)});
  return fullbox(wide ? "co64" : "stco", 0, 0, {b});
}

Bytes stss_box(std::vector<uint32_t> numbers)
{
  Bytes b = u32((uint32_t)numbers.size());
  for (uint32_t n : numbers)
    b = cat({b, u32(n)});
  return fullbox("stss", 0, 0, {b});
}

Bytes dinf_box()
{
  // One reference with flag 1 and no string, the usual way to say that the media data is in the
  // same file.
  return box("dinf", {fullbox("dref", 0, 0, {u32(1), fullbox("url ", 0, 1, {})})});
}

// A sample table for `n` samples of 100 bytes, 1000 ticks each, all in
// one chunk at offset 5000.
Bytes simple_stbl_children(char const* handler, uint32_t n = 3)
{
  // Sound tracks get an mp4a entry with an esds, other handlers a bare avc1 entry, so the video
  // track has no codec private data.
  Bytes entry = strcmp(handler, "soun") == 0 ? mp4a_entry(0, esds_box()) : avc1_entry({});
  return cat({stsd_box({entry}), stts_box({{n, 1000}}), stsc_box({{1, n, 1}}), stsz_box(100, {}, n),
              stco_box({5000})});
}

Bytes trak_box(uint32_t track_id, char const* handler, Bytes const& stbl_children, uint32_t timescale = 1000,
               Bytes extra = {}, Bytes trak_extra = {})
{
  // Handlers other than "soun" get a video media header, among them "text", "hint" and "tmcd",
  // whose tracks the reader leaves out anyway.
  Bytes media_header = strcmp(handler, "soun") == 0 ? fullbox("smhd", 0, 0, {u32(0)})
                                                    : fullbox("vmhd", 0, 1, {u16(0), zeros(6)});
  Bytes minf = box("minf", {media_header, dinf_box(), box("stbl", stbl_children), extra});
  // trak_extra lands between the track header and the media box, the place of an edit list; extra
  // lands at the end of minf, after the sample table.
  return box("trak", {tkhd_box(track_id), trak_extra, box("mdia", {mdhd_box(timescale), hdlr_box(handler), minf})});
}

Bytes simple_trak(uint32_t track_id, char const* handler)
{
  return trak_box(track_id, handler, simple_stbl_children(handler));
}

// ------------------------------------------------------------------
// Running the readers.

// A context that logs at the given level; captured output in `log`.
struct Reader
{
  // Zeroed, so moov is null and filesize_ is 0. With a file size of 0 the limits that depend on it
  // do not apply, and the tests can place chunks at offsets such as 5000 without any file.
  mp4_context_t ctx{};
  std::string log;

  explicit Reader(int verbose = 3) { ctx.verbose_ = verbose; }

  // Runs one reader call and collects what it prints. The callable must return a value, which is
  // handed through. Captures cannot be nested, because the test framework allows one for stderr at
  // a time.
  template <typename Fn>
  auto capture(Fn&& fn)
  {
    testing::internal::CaptureStderr();
    auto result = fn();
    fflush(stdout);
    // Appends, so logged() also finds messages from earlier calls on the same object. Tests that
    // must tell two calls apart use a second Reader.
    log += testing::internal::GetCapturedStderr();
    return result;
  }

  // Takes what follows the moov header, not the whole box. The caller owns the result, which is
  // why most tests wrap it in a MoovPtr at once.
  moov_t* moov(Bytes const& payload)
  {
    return capture([&] { return (moov_t*)moov_read(&ctx, nullptr, payload.data(), payload.size()); });
  }

  bool logged(std::string const& text) const { return log.find(text) != std::string::npos; }
};

// Lets a test leave early through a failed ASSERT without leaking the tree, which would add a
// sanitizer report to the real failure.
struct MoovDeleter
{
  void operator()(moov_t* m) const
  {
    if (m != nullptr)
      moov_exit(m);
  }
};
using MoovPtr = std::unique_ptr<moov_t, MoovDeleter>;

using leaf_reader_t = void* (*)(mp4_context_t const*, void*, unsigned char const*, uint64_t);

// Runs a leaf reader on the payload of `b`; returns the record or null.
void* read_leaf(Reader& r, leaf_reader_t reader, Bytes const& b, void* parent = nullptr)
{
  // This copy of the payload is gone when the function returns, so a record may not keep pointers
  // into it. The tests read names and tables afterwards and thus also check that the readers
  // copied them.
  Bytes p = payload_of(b);
  return r.capture([&] { return reader(&r.ctx, parent, p.data(), p.size()); });
}

// ------------------------------------------------------------------
// The box tree walker

TEST(AtomReader, WalksPayloadsAndKeepsUnknownBoxesInOrder)
{
  struct Case
  {
    char const* name;
    Bytes payload;
    int expected;
    std::vector<Bytes> kept;  // the unknown boxes as they must be kept
    char const* message;
  };
  Bytes free1 = box("free", text("abc"));
  Bytes skip = box("skip", {});
  // 19 bytes in the file: 16 of header and 3 of text. It is to be kept as 11 bytes with an
  // ordinary 8-byte header.
  Bytes large = largebox("udta", text("xyz"));
  // When the walk fails, the boxes before the bad one stay on the parent, so kept is not empty in
  // several failing cases. A size below the header length counts as an invalid size; a size or
  // header that reaches beyond the payload gets the other message. The largest 64-bit size must
  // not wrap when it is added to a position.
  std::vector<Case> cases = {
    {"empty payload", {}, 1, {}, nullptr},
    {"unknown boxes only", cat({free1, skip}), 1, {free1, skip}, nullptr},
    {"child of size 0", cat({free1, u32(0), text("free")}), 0, {free1}, "Error: invalid atom size"},
    {"child of size 4", cat({u32(4), text("free")}), 0, {}, "Error: invalid atom size"},
    {"64-bit size below 16", cat({u32(1), text("free"), u64(12), u32(0)}), 0, {}, "Error: invalid atom size"},
    {"header cut short", cat({free1, u32(8)}), 0, {free1}, "runs past the end of its parent"},
    {"64-bit header cut short", cat({u32(1), text("free"), u32(0)}), 0, {}, "runs past the end of its parent"},
    {"size past the payload", cat({free1, u32(100), text("free"), zeros(4)}), 0, {free1},
     "runs past the end of its parent"},
    {"64-bit size far past the payload", cat({u32(1), text("free"), u64(~0ull), zeros(8)}), 0, {},
     "runs past the end of its parent"},
    {"64-bit unknown box kept with a 32-bit header", cat({large, skip}), 1, {box("udta", text("xyz")), skip},
     nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    moov_t* parent = moov_init();
    // No child readers are passed, so each box counts as unknown and lands on the parent's list.
    int ok = r.capture([&] { return atom_reader(&r.ctx, nullptr, 0, parent, c.payload.data(), c.payload.size()); });
    EXPECT_EQ(ok, c.expected);
    std::vector<Bytes> kept;
    // A kept box carries its own header, and the size is read back from its first four bytes. A
    // wrongly rewritten 64-bit header would show here as a wrong length.
    for (unknown_atom_t* a = parent->unknown_atoms_; a != nullptr; a = a->next_)
      kept.emplace_back(a->atom_, a->atom_ + read_32(a->atom_));
    EXPECT_EQ(kept, c.kept);
    if (c.message != nullptr) {
      EXPECT_TRUE(r.logged(c.message)) << r.log;
    }
    // Needed after a failed walk as well: the parent belongs to the caller, along with the boxes
    // collected so far.
    moov_exit(parent);
  }
}

TEST(AtomReader, TracesEveryHeaderAtVerbosity3)
{
  Reader r(3);
  Bytes payload = cat({box("free", {}), box("skip", {})});
  moov_t* parent = moov_init();
  r.capture([&] { return atom_reader(&r.ctx, nullptr, 0, parent, payload.data(), payload.size()); });
  EXPECT_TRUE(r.logged("(info) Atom(free,8)"));
  EXPECT_TRUE(r.logged("(info) Atom(skip,8)"));
  moov_exit(parent);

  // One level lower the same walk must print nothing at all, so the traces belong to level 3.
  Reader quiet(2);
  parent = moov_init();
  quiet.capture([&] { return atom_reader(&quiet.ctx, nullptr, 0, parent, payload.data(), payload.size()); });
  EXPECT_EQ(quiet.log, "");
  moov_exit(parent);
}

// ------------------------------------------------------------------
// Leaf readers

TEST(LeafReaders, RejectPayloadsTooShortForTheirFieldsOrCounts)
{
  struct Case
  {
    char const* name;
    leaf_reader_t reader;
    Bytes box;
    bool accepted;
  };
  Bytes mvhd0 = mvhd_box();
  // Most readers are tried just below and at their limit. The large counts are chosen so that a
  // 32-bit product would look harmless: 0x20000001 rows of 8 bytes are 2^32 + 8, which wraps to
  // the 8 bytes that are there, and 0x40000001 numbers of 4 bytes wrap to 4. An empty table is
  // valid and still gives a record.
  std::vector<Case> cases = {
    {"mvhd v0 100 bytes", mvhd_read, mvhd0, true},
    {"mvhd v0 99 bytes", mvhd_read, box("mvhd", Bytes(mvhd0.begin() + 8, mvhd0.end() - 1)), false},
    {"mvhd v2 111 bytes", mvhd_read, fullbox("mvhd", 2, 0, {zeros(107)}), false},
    {"mvhd v2 112 bytes", mvhd_read, fullbox("mvhd", 2, 0, {zeros(108)}), true},
    {"tkhd v0 83 bytes", tkhd_read, fullbox("tkhd", 0, 0, {zeros(79)}), false},
    {"tkhd v0 84 bytes", tkhd_read, fullbox("tkhd", 0, 0, {zeros(80)}), true},
    {"tkhd v1 95 bytes", tkhd_read, fullbox("tkhd", 1, 0, {zeros(91)}), false},
    {"tkhd v1 96 bytes", tkhd_read, fullbox("tkhd", 1, 0, {zeros(92)}), true},
    {"mdhd v0 23 bytes", mdhd_read, fullbox("mdhd", 0, 0, {zeros(19)}), false},
    {"mdhd v0 24 bytes", mdhd_read, fullbox("mdhd", 0, 0, {zeros(20)}), true},
    {"mdhd v1 35 bytes", mdhd_read, fullbox("mdhd", 1, 0, {zeros(31)}), false},
    {"mdhd v1 36 bytes", mdhd_read, fullbox("mdhd", 1, 0, {zeros(32)}), true},
    {"hdlr 7 bytes", hdlr_read, box("hdlr", zeros(7)), false},
    {"hdlr 12 bytes", hdlr_read, box("hdlr", zeros(12)), false},
    {"hdlr 24 bytes", hdlr_read, box("hdlr", zeros(24)), true},
    {"vmhd 11 bytes", vmhd_read, box("vmhd", zeros(11)), false},
    {"smhd 7 bytes", smhd_read, box("smhd", zeros(7)), false},
    {"dref 19 bytes", dref_read, fullbox("dref", 0, 0, {u32(1), zeros(11)}), false},
    {"dref count past the payload", dref_read, fullbox("dref", 0, 0, {u32(2), fullbox("url ", 0, 1, {})}), false},
    {"dref huge count", dref_read, fullbox("dref", 0, 0, {u32(0xffffffff), fullbox("url ", 0, 1, {})}), false},
    {"dref entry of size 0", dref_read, fullbox("dref", 0, 0, {u32(1), u32(0), text("url "), u32(1)}), false},
    {"dref entry size past the payload", dref_read, fullbox("dref", 0, 0, {u32(1), u32(40), text("url "), u32(1)}),
     false},
    {"dref one entry", dref_read, fullbox("dref", 0, 0, {u32(1), fullbox("url ", 0, 1, {})}), true},
    {"elst 7 bytes", elst_read, box("elst", zeros(7)), false},
    {"elst v0 count past the payload", elst_read, fullbox("elst", 0, 0, {u32(2), zeros(12)}), false},
    {"elst v1 count past the payload", elst_read, fullbox("elst", 1, 0, {u32(1), zeros(12)}), false},
    {"stts count past the payload", stts_read, fullbox("stts", 0, 0, {u32(2), zeros(8)}), false},
    {"stts count whose table size needs more than 32 bits", stts_read,
     fullbox("stts", 0, 0, {u32(0x20000001), zeros(8)}), false},
    {"ctts count past the payload", ctts_read, fullbox("ctts", 0, 0, {u32(1), zeros(4)}), false},
    {"stss count past the payload", stss_read, fullbox("stss", 0, 0, {u32(0x40000001), zeros(4)}), false},
    {"stsc count past the payload", stsc_read, fullbox("stsc", 0, 0, {u32(1), zeros(8)}), false},
    {"stsc largest count", stsc_read, fullbox("stsc", 0, 0, {u32(0xffffffff), zeros(12)}), false},
    {"stco count past the payload", stco_read, fullbox("stco", 0, 0, {u32(0x40000001), zeros(4)}), false},
    {"co64 count past the payload", co64_read, fullbox("co64", 0, 0, {u32(2), zeros(12)}), false},
    {"stts 7 bytes", stts_read, box("stts", zeros(7)), false},
    {"stts empty", stts_read, fullbox("stts", 0, 0, {u32(0)}), true},
    {"ctts empty", ctts_read, fullbox("ctts", 0, 0, {u32(0)}), true},
    {"stss empty", stss_read, fullbox("stss", 0, 0, {u32(0)}), true},
    {"stsc empty", stsc_read, fullbox("stsc", 0, 0, {u32(0)}), true},
    {"stco empty", stco_read, fullbox("stco", 0, 0, {u32(0)}), true},
    {"co64 empty", co64_read, fullbox("co64", 0, 0, {u32(0)}), true},
    {"stsz empty", stsz_read, fullbox("stsz", 0, 0, {u32(0), u32(0)}), true},
    {"stsd 7 bytes", stsd_read, box("stsd", zeros(7)), false},
    {"stsd count past the payload", stsd_read, fullbox("stsd", 0, 0, {u32(3), box("mp4a", zeros(4))}), false},
    {"stsd entry of size 4", stsd_read, fullbox("stsd", 0, 0, {u32(1), u32(4), text("mp4a")}), false},
    {"stsd entry size past the payload", stsd_read, fullbox("stsd", 0, 0, {u32(1), u32(64), text("mp4a"), zeros(8)}),
     false},
    {"stsd second entry cut short", stsd_read,
     fullbox("stsd", 0, 0, {u32(2), box("mp4a", zeros(8)), u32(16), text("mp4a")}), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    Bytes p = payload_of(c.box);
    // Read from an exact-size heap copy so that a read past the payload
    // shows under the address sanitizer.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[p.size() + 1]);
    memcpy(exact.get(), p.data(), p.size());
    void* record = r.capture([&] { return c.reader(&r.ctx, nullptr, exact.get(), p.size()); });
    // Rejection means a null result; whatever the reader had allocated by then is its own to
    // release, as the test has no pointer to it.
    EXPECT_EQ(record != nullptr, c.accepted);
    if (record == nullptr)
      continue;
    // Release through the matching destructor.
    if (c.reader == mvhd_read)
      mvhd_exit((mvhd_t*)record);
    else if (c.reader == tkhd_read)
      tkhd_exit((tkhd_t*)record);
    else if (c.reader == mdhd_read)
      mdhd_exit((mdhd_t*)record);
    else if (c.reader == hdlr_read)
      hdlr_exit((hdlr_t*)record);
    else if (c.reader == dref_read)
      dref_exit((dref_t*)record);
    else if (c.reader == stts_read)
      stts_exit((stts_t*)record);
    else if (c.reader == ctts_read)
      ctts_exit((ctts_t*)record);
    else if (c.reader == stss_read)
      stss_exit((stss_t*)record);
    else if (c.reader == stsc_read)
      stsc_exit((stsc_t*)record);
    else if (c.reader == stco_read || c.reader == co64_read)
      stco_exit((stco_t*)record);
    else if (c.reader == stsz_read)
      stsz_exit((stsz_t*)record);
    else if (c.reader == stsd_read)
      stsd_exit((stsd_t*)record);
    else
      free(record);
  }
}

TEST(LeafReaders, HeaderFields)
{
  Reader r;
  // Version 1 stores both times and the duration in 64 bits, which moves the fields behind them. A
  // creation time of 2^32 and a duration above 32 bits fail if any of them is read too narrow.
  mvhd_t* mvhd = (mvhd_t*)read_leaf(
    r, mvhd_read,
    fullbox("mvhd", 1, 0, {u64(0x100000000ull), u64(5), u32(600), u64(0x123456789ull), u32(0x10000), u16(0x100),
                           zeros(10), zeros(36), zeros(24), u32(9)}));
  ASSERT_NE(mvhd, nullptr);
  EXPECT_EQ(mvhd->creation_time_, 0x100000000ull);
  EXPECT_EQ(mvhd->timescale_, 600u);
  EXPECT_EQ(mvhd->duration_, 0x123456789ull);
  EXPECT_EQ(mvhd->next_track_id_, 9u);
  mvhd_exit(mvhd);

  // Language fields 21, 14, 4 read as "und".
  mdhd_t* mdhd = (mdhd_t*)read_leaf(
    r, mdhd_read, fullbox("mdhd", 0, 0, {u32(1), u32(2), u32(44100), u32(1000), u16((21 << 10) | (14 << 5) | 4), u16(0)}));
  ASSERT_NE(mdhd, nullptr);
  EXPECT_EQ(mdhd->timescale_, 44100u);
  EXPECT_EQ(mdhd->duration_, 1000u);
  // Each 5-bit field plus 0x60 gives the letter: 21 + 0x60 = 0x75, 14 + 0x60 = 0x6e and 4 + 0x60 =
  // 0x64.
  EXPECT_EQ(mdhd->language_[0], 0x75u);
  EXPECT_EQ(mdhd->language_[1], 0x6eu);
  EXPECT_EQ(mdhd->language_[2], 0x64u);
  mdhd_exit(mdhd);

  elst_t* elst = (elst_t*)read_leaf(
    r, elst_read, fullbox("elst", 0, 0, {u32(2), u32(4000), u32(0xffffffff), u16(1), u16(0), u32(10), u32(512), u16(1), u16(0)}));
  ASSERT_NE(elst, nullptr);
  ASSERT_EQ(elst->entry_count_, 2u);
  EXPECT_EQ(elst->table_[0].segment_duration_, 4000u);
  // Version 0 has a 32-bit media time, and 0xffffffff marks an empty edit. It must be
  // sign-extended to -1; read as unsigned it would become a huge start time.
  EXPECT_EQ(elst->table_[0].media_time_, -1);
  EXPECT_EQ(elst->table_[1].media_time_, 512);
  EXPECT_EQ(elst->table_[1].media_rate_integer_, 1);
  elst_exit(elst);

  dref_t* dref = (dref_t*)read_leaf(r, dref_read,
                                    fullbox("dref", 0, 0, {u32(2), fullbox("url ", 0, 1, {}), fullbox("urn ", 0, 0, {u32(0)})}));
  ASSERT_NE(dref, nullptr);
  // The two entries differ in length, 12 and 16 bytes, so the reader must step by each entry's own
  // size.
  ASSERT_EQ(dref->entry_count_, 2u);
  EXPECT_EQ(dref->table_[0].flags_, 1u);
  EXPECT_EQ(dref->table_[1].flags_, 0u);
  EXPECT_EQ(dref->table_[0].name_, nullptr);
  dref_exit(dref);
}

TEST(LeafReaders, HandlerNames)
{
  struct Case
  {
    char const* name;
    Bytes box;
    char const* expected;  // null: no name
  };
  // The first field decides how the name is read. After "mhlr" a count byte leads the name, and a
  // count of 200 with 3 bytes left is cut to those 3. Otherwise the name runs to a zero byte or to
  // the end of the box, so the reader has to add the terminator itself.
  std::vector<Case> cases = {
    {"QuickTime counted string", fullbox("hdlr", 0, 0, {text("mhlr"), text("vide"), zeros(12), u8(12), text("VideoHandler")}),
     "VideoHandler"},
    {"QuickTime count past the box", fullbox("hdlr", 0, 0, {text("mhlr"), text("vide"), zeros(12), u8(200), text("abc")}),
     "abc"},
    {"ISO zero-terminated", fullbox("hdlr", 0, 0, {u32(0), text("soun"), zeros(12), text("SoundHandler"), u8(0)}),
     "SoundHandler"},
    {"ISO without terminator", fullbox("hdlr", 0, 0, {u32(0), text("soun"), zeros(12), text("abc")}), "abc"},
    {"no name", fullbox("hdlr", 0, 0, {u32(0), text("soun"), zeros(12)}), nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    hdlr_t* hdlr = (hdlr_t*)read_leaf(r, hdlr_read, c.box);
    ASSERT_NE(hdlr, nullptr);
    if (c.expected == nullptr) {
      // A box that ends right after the fixed fields gives a null name, not an empty string.
      EXPECT_EQ(hdlr->name_, nullptr);
    } else {
      EXPECT_STREQ(hdlr->name_, c.expected);
    }
    hdlr_exit(hdlr);
  }
}

TEST(SampleTableReaders, TableContents)
{
  Reader r;
  stsc_t* stsc = (stsc_t*)read_leaf(r, stsc_read, stsc_box({{1, 10, 1}}));
  ASSERT_NE(stsc, nullptr);
  EXPECT_EQ(stsc->entries_, 1u);
  // The table has room for one row more than the box holds.
  EXPECT_EQ(stsc->capacity_, 2u);
  // The file counts chunks from 1, the record from 0; the description id keeps its value.
  EXPECT_EQ(stsc->table_[0].chunk_, 0u);
  EXPECT_EQ(stsc->table_[0].samples_, 10u);
  EXPECT_EQ(stsc->table_[0].id_, 1u);
  stsc_exit(stsc);

  stsz_t* stsz = (stsz_t*)read_leaf(r, stsz_read, stsz_box(1024, {}, 500));
  ASSERT_NE(stsz, nullptr);
  EXPECT_EQ(stsz->sample_size_, 1024u);
  EXPECT_EQ(stsz->entries_, 500u);
  // With one size for all samples there is no list, so code that reads sizes must look at
  // sample_size_ first.
  EXPECT_EQ(stsz->sample_sizes_, nullptr);
  stsz_exit(stsz);

  // Both chunk offset boxes give an stco_t with 64-bit offsets, so later steps need not know which
  // one the file had.
  stco_t* co64 = (stco_t*)read_leaf(r, co64_read, stco_box({0x123456789ull, 7}, true));
  ASSERT_NE(co64, nullptr);
  ASSERT_EQ(co64->entries_, 2u);
  EXPECT_EQ(co64->chunk_offsets_[0], 0x123456789ull);
  EXPECT_EQ(co64->chunk_offsets_[1], 7u);
  stco_exit(co64);

  stco_t* stco = (stco_t*)read_leaf(r, stco_read, stco_box({0xfffffff0u}));
  ASSERT_NE(stco, nullptr);
  // A 32-bit offset in the upper half must be widened as unsigned; sign extension would move it
  // far beyond any file.
  EXPECT_EQ(stco->chunk_offsets_[0], 0xfffffff0ull);
  stco_exit(stco);

  stss_t* stss = (stss_t*)read_leaf(r, stss_read, stss_box({1, 31}));
  ASSERT_NE(stss, nullptr);
  ASSERT_EQ(stss->entries_, 2u);
  EXPECT_EQ(stss->sample_numbers_[0], 1u);
  EXPECT_EQ(stss->sample_numbers_[1], 31u);
  stss_exit(stss);

  ctts_t* ctts = (ctts_t*)read_leaf(r, ctts_read, ctts_box({{2, 0xffffffff}}));
  ASSERT_NE(ctts, nullptr);
  EXPECT_EQ(ctts->table_[0].sample_count_, 2u);
  // The offset stays the raw 32-bit value; a negative one is not interpreted here.
  EXPECT_EQ(ctts->table_[0].sample_offset_, 0xffffffffu);
  ctts_exit(ctts);
}

TEST(SampleTableReaders, StszMessages)
{
  Reader r(1);
  EXPECT_EQ(read_leaf(r, stsz_read, box("stsz", zeros(11))), nullptr);
  EXPECT_TRUE(r.logged("(error) Error: not enough bytes for stsz atom\n")) << r.log;

  Reader r2(1);
  EXPECT_EQ(read_leaf(r2, stsz_read, fullbox("stsz", 0, 0, {u32(0), u32(3), zeros(8)})), nullptr);
  EXPECT_TRUE(r2.logged("(error) Error: stsz.entries don't match with size\n")) << r2.log;

  // 0x40000001 sizes of 4 bytes are 2^32 + 4. In 32 bits that is 4, which would fit into the 8
  // bytes present, so the check needs a wider product.
  Reader r3(1);
  EXPECT_EQ(read_leaf(r3, stsz_read, fullbox("stsz", 0, 0, {u32(0), u32(0x40000001), zeros(8)})), nullptr);
  EXPECT_TRUE(r3.logged("stsz.entries don't match with size"));
}

// ------------------------------------------------------------------
// Movie structure

TEST(MoovRead, ReadsTracksAndTheirBoxes)
{
  Reader r(0);
  Bytes udta = box("udta", text("meta"));
  Bytes moov = cat({mvhd_box(), simple_trak(1, "vide"), simple_trak(2, "soun"), udta});
  MoovPtr m(r.moov(moov));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->mvhd_->timescale_, 1000u);
  ASSERT_EQ(m->tracks_, 2u);
  EXPECT_EQ(m->traks_[0]->tkhd_->track_id_, 1u);
  EXPECT_EQ(m->traks_[1]->mdia_->hdlr_->handler_type_, fourcc("soun"));
  EXPECT_STREQ(m->traks_[1]->mdia_->hdlr_->name_, "handler");
  ASSERT_NE(m->unknown_atoms_, nullptr);
  // A box the reader does not know is kept whole, header included.
  EXPECT_EQ(Bytes(m->unknown_atoms_->atom_, m->unknown_atoms_->atom_ + udta.size()), udta);
  stbl_t* stbl = m->traks_[0]->mdia_->minf_->stbl_;
  EXPECT_NE(stbl->stsd_, nullptr);
  EXPECT_NE(stbl->stts_, nullptr);
  EXPECT_NE(stbl->stsc_, nullptr);
  EXPECT_NE(stbl->stsz_, nullptr);
  EXPECT_NE(stbl->stco_, nullptr);
  EXPECT_NE(m->traks_[0]->mdia_->minf_->dinf_->dref_, nullptr);
  EXPECT_NE(m->traks_[0]->mdia_->minf_->vmhd_, nullptr);
  EXPECT_NE(m->traks_[1]->mdia_->minf_->smhd_, nullptr);
}

TEST(MoovRead, TheLaterOfTwoSameChildrenIsKept)
{
  Reader r(0);
  // The second stts follows the complete set of tables, so the first one is already in place when
  // it is read. The durations 1000 and 500 tell which of the two was kept.
  Bytes stbl = cat({simple_stbl_children("vide"), stts_box({{3, 500}})});
  MoovPtr m(r.moov(cat({mvhd_box(), trak_box(1, "vide", stbl)})));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->traks_[0]->mdia_->minf_->stbl_->stts_->table_[0].sample_duration_, 500u);
}

TEST(MoovRead, MissingMandatoryChildren)
{
  Bytes vmhd = fullbox("vmhd", 0, 1, {u16(0), zeros(6)});
  // Always adds a valid tkhd, so what is missing in these cases lies below the media box.
  auto trak_with_mdia = [](std::initializer_list<Bytes> mdia_children) {
    return box("trak", {tkhd_box(1), box("mdia", cat(mdia_children))});
  };
  Bytes good_minf = box("minf", {vmhd, box("stbl", simple_stbl_children("vide"))});
  struct Case
  {
    char const* name;
    Bytes moov;
    std::vector<char const*> messages;
  };
  // A container goes on checking after the first missing child, so two messages can come from one
  // box, as for mdhd and hdlr. An ignored text track does not count as a track, which leaves the
  // movie without any. In the last case one broken track refuses the movie although the other one
  // is complete.
  std::vector<Case> cases = {
    {"no mvhd", cat({simple_trak(1, "vide")}), {"moov: missing mvhd"}},
    {"no trak", cat({mvhd_box()}), {"moov: missing trak"}},
    {"no tkhd", cat({mvhd_box(), box("trak", {box("mdia", {mdhd_box(1000), hdlr_box("vide"), good_minf})})}),
     {"trak: missing tkhd", "moov: missing trak"}},
    {"no mdia", cat({mvhd_box(), box("trak", {tkhd_box(1)})}), {"trak: missing mdia"}},
    {"no mdhd and no hdlr", cat({mvhd_box(), trak_with_mdia({good_minf})}),
     {"mdia: missing mdhd", "mdia: missing hdlr"}},
    {"no minf", cat({mvhd_box(), trak_with_mdia({mdhd_box(1000), hdlr_box("vide")})}), {"mdia: missing minf"}},
    {"no stbl", cat({mvhd_box(), trak_with_mdia({mdhd_box(1000), hdlr_box("vide"), box("minf", {vmhd})})}),
     {"minf: missing stbl"}},
    {"no dref", cat({mvhd_box(), trak_with_mdia({mdhd_box(1000), hdlr_box("vide"),
                                                 box("minf", {box("dinf", {box("free", {})}),
                                                              box("stbl", simple_stbl_children("vide"))})})}),
     {"dinf: missing dref"}},
    {"no stsd and no stts",
     cat({mvhd_box(), trak_box(1, "vide", cat({stsc_box({{1, 1, 1}}), stsz_box(1, {}, 1), stco_box({1})}))}),
     {"stbl: missing mandatory stsd", "stbl: missing mandatory stts"}},
    {"bad sample description",
     cat({mvhd_box(), trak_box(1, "soun", cat({stsd_box({box("mp4a", zeros(20))}), stts_box({}), stsc_box({}),
                                                stsz_box(0, {}), stco_box({})}))}),
     {"trak: error parsing stsd"}},
    {"text track only", cat({mvhd_box(), simple_trak(1, "text")}),
     {"Trak ignored (handler_type=text, name=handler)", "moov: missing trak"}},
    {"hint track without mdia", cat({mvhd_box(), simple_trak(1, "vide"), box("trak", {tkhd_box(2)})}),
     {"trak: missing mdia"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(3);
    MoovPtr m(r.moov(c.moov));
    EXPECT_EQ(m, nullptr);
    for (char const* message : c.messages)
      EXPECT_TRUE(r.logged(message)) << message << "\n" << r.log;
  }
}

TEST(MoovRead, OptionalTablesAreOnlyReported)
{
  Reader r(1);
  // This is the least a sample table can hold and still be accepted: descriptions and times. The
  // three other tables are reported as missing, yet the movie is returned.
  Bytes stbl = cat({stsd_box({avc1_entry({})}), stts_box({{1, 1}})});
  MoovPtr m(r.moov(cat({mvhd_box(), trak_box(1, "vide", stbl), trak_box(2, "soun", cat({simple_stbl_children("soun")}))})));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(r.logged("stbl: missing mandatory stsc"));
  EXPECT_TRUE(r.logged("stbl: missing mandatory stsz"));
  EXPECT_TRUE(r.logged("stbl: missing mandatory stco"));
  EXPECT_EQ(m->traks_[0]->mdia_->mdhd_->duration_, 0u);
}

TEST(MoovRead, TrackFilter)
{
  // Odd ids make video tracks and even ids sound tracks, both of which are kept, so the eight
  // tracks take eight slots.
  auto av = [](uint32_t id) { return simple_trak(id, id % 2 ? "vide" : "soun"); };
  Bytes eight;
  for (uint32_t id = 1; id <= 8; ++id)
    eight = cat({eight, av(id)});

  {
    Reader r(0);
    // The limit is tested before the handler type is known, so the ninth box fails the movie even
    // though its type would have been ignored.
    MoovPtr m(r.moov(cat({mvhd_box(), eight, simple_trak(9, "tmcd")})));
    EXPECT_EQ(m, nullptr) << "a ninth track box after eight kept tracks";
  }
  {
    Reader r(3);
    // The same box in front is dropped and takes up no slot, so the eight that follow still fit.
    MoovPtr m(r.moov(cat({mvhd_box(), simple_trak(9, "tmcd"), eight})));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tracks_, 8u);
    EXPECT_EQ(m->traks_[0]->tkhd_->track_id_, 1u);
    EXPECT_TRUE(r.logged("Trak ignored (handler_type=tmcd, name=handler)"));
  }
  {
    // An audio track whose stco is empty is kept with media duration 0.
    Reader r(0);
    Bytes stbl = cat({stsd_box({mp4a_entry(0, {})}), stts_box({}), stsc_box({}), stsz_box(0, {}), stco_box({})});
    Bytes trak = box("trak", {tkhd_box(1), box("mdia", {mdhd_box(44100, 9999), hdlr_box("soun"),
                                                         box("minf", {box("stbl", stbl)})})});
    MoovPtr m(r.moov(cat({mvhd_box(), trak})));
    ASSERT_NE(m, nullptr);
    // The 9999 from the media header is replaced by 0, since the track has no chunk and so no
    // media to play.
    EXPECT_EQ(m->traks_[0]->mdia_->mdhd_->duration_, 0u);
  }
}

// ------------------------------------------------------------------
// Sample descriptions

// Reads a one-track movie whose stsd holds `entry`; returns its first
// sample entry, or null when the movie was refused.
struct EntryRead
{
  Reader r;
  MoovPtr moov;
  sample_entry_t* entry = nullptr;

  EntryRead(char const* handler, Bytes const& entry_box, int verbose = 3) : r(verbose)
  {
    // One sample in one chunk, the smallest set of tables that agree, so a refusal can only come
    // from the entry under test.
    Bytes stbl = cat({stsd_box({entry_box}), stts_box({{1, 1}}), stsc_box({{1, 1, 1}}), stsz_box(1, {}, 1),
                      stco_box({100})});
    Bytes moov_bytes = cat({mvhd_box(), trak_box(1, handler, stbl)});
    // An exact-size heap copy so that reads past the end show under ASan.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[moov_bytes.size()]);
    memcpy(exact.get(), moov_bytes.data(), moov_bytes.size());
    moov.reset(r.capture([&] { return (moov_t*)moov_read(&r.ctx, nullptr, exact.get(), moov_bytes.size()); }));
    // Stays null for a refused movie. It points into moov, so it is valid as long as this object
    // lives. The input buffer ends with the constructor, which forces the reader to have its own
    // copy of the entry's bytes.
    if (moov != nullptr)
      entry = &moov->traks_[0]->mdia_->minf_->stbl_->stsd_->sample_entries_[0];
  }
};

TEST(StsdParse, AudioEntries)
{
  {
    EntryRead e("soun", mp4a_entry(0, {}, "mp4a", 3));
    ASSERT_NE(e.entry, nullptr);
    // A stored channel count of 3 is reported as 6; the log line below shows the changed value
    // too.
    EXPECT_EQ(e.entry->nChannels, 6u);
    EXPECT_EQ(e.entry->nSamplesPerSec, 44100u);
    EXPECT_EQ(e.entry->wBitsPerSample, 16u);
    EXPECT_TRUE(e.r.logged("  channel_count=6"));
  }
  {
    // QuickTime version 1: 64 samples per packet, 34 bytes per packet,
    // 68 bytes per frame.
    EntryRead e("soun", mp4a_entry(1, {}, "ima4", 2, cat({u32(64), u32(34), u32(68), u32(2)})));
    ASSERT_NE(e.entry, nullptr);
    // 44100 * 68 / 64 is 46856.25, rounded down. Dividing first would give 689 * 68 = 46852, so
    // the order of the two steps matters.
    EXPECT_EQ(e.entry->nAvgBytesPerSec, 46856u);
    EXPECT_EQ(e.entry->nBlockAlign, 68u);
    EXPECT_TRUE(e.r.logged("  samples_per_packet=64"));
  }
  {
    // Zero samples per packet would be a division by zero in that formula. The rate is then 44100
    // frames of 4 bytes, or 176400.
    EntryRead e("soun", mp4a_entry(1, {}, "twos", 2, cat({u32(0), u32(2), u32(4), u32(2)})));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->nAvgBytesPerSec, 176400u);
  }
  {
    EntryRead e("soun", mp4a_entry(0, esds_box(0x40, 128000)));
    ASSERT_NE(e.entry, nullptr);
    // 128000 bits a second from the esds, divided by 8.
    EXPECT_EQ(e.entry->nAvgBytesPerSec, 16000u);
    EXPECT_EQ(e.entry->wFormatTag, 0x00FF);
    EXPECT_EQ(e.entry->object_type_id_, 0x40);
    ASSERT_EQ(e.entry->codec_private_data_length_, 2u);
    EXPECT_EQ(e.entry->codec_private_data_[0], 0x12);
    EXPECT_EQ(e.entry->codec_private_data_[1], 0x10);
    // Points into the entry's own copy.
    EXPECT_GE(e.entry->codec_private_data_, e.entry->buf_);
    // The private data must lie within the entry's buffer: a pointer into the input would dangle
    // by now, and stsd_copy relies on the offset to move it.
    EXPECT_LE(e.entry->codec_private_data_ + 2, e.entry->buf_ + e.entry->len_);
  }
  {
    // A different object type selects a different format tag, and a bit rate of 0 is passed on as
    // 0 instead of being estimated.
    EntryRead e("soun", mp4a_entry(0, esds_box(0x6B, 0)));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->wFormatTag, 0x0055);
    EXPECT_EQ(e.entry->nAvgBytesPerSec, 0u);
  }
  {
    // esds inside a QuickTime wave box, with the 8-byte terminator.
    Bytes wave = box("wave", {box("frma", text("mp4a")), esds_box(0x40, 64000), u32(8), u32(0)});
    // With version 1 the wave box starts 16 bytes later than in a version 0 entry. Its last 8
    // bytes read as an ordinary empty box of size 8, so the walk ends cleanly there; a closing box
    // of size 0 is refused in the failing cases.
    EntryRead e("soun", mp4a_entry(1, wave));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->wFormatTag, 0x00FF);
    EXPECT_EQ(e.entry->codec_private_data_length_, 2u);
  }
  {
    // owma is never looked at past offset 28, whatever its version.
    EntryRead e("soun", mp4a_entry(3, text("private"), "owma"));
    // Version 3 fails an mp4a entry, but this format skips the version check and takes the bytes
    // behind the 28 fixed ones as its private data.
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->codec_private_data_length_, 7u);
    EXPECT_EQ(memcmp(e.entry->codec_private_data_, "private", 7), 0);
  }
}

TEST(StsdParse, EntriesThatFailTheTrack)
{
  Bytes v1_short = box("mp4a", cat({zeros(8), u16(1), zeros(17), zeros(15)}));  // 43 bytes
  // A complete decoder configuration: 13 bytes, the object type and 12 zeros. It serves as the
  // valid part of cases that break something before or after it.
  Bytes dcd = cat({u8(4), u8(13), u8(0x40), zeros(12)});
  struct Case
  {
    char const* name;
    char const* handler;
    Bytes entry;
    char const* message;
  };
  // A null message means that just the general stsd error is checked, which each case must log.
  // The esds cases break the descriptor chain at different points: a tag other than 4 in its
  // place, a length byte that announces another one beyond the box, and contents shorter than
  // their length.
  std::vector<Case> cases = {
    {"audio payload of 27 bytes", "soun", box("mp4a", zeros(27)), nullptr},
    {"version 1 with 43 bytes", "soun", v1_short, nullptr},
    {"version 2 with 63 bytes", "soun", box("mp4a", cat({zeros(8), u16(2), zeros(53)})), nullptr},
    {"version 3", "soun", mp4a_entry(3, {}), nullptr},
    {"wave ending in a size-0 box", "soun", mp4a_entry(0, box("wave", {esds_box(), u32(0), u32(0)})),
     "Error: invalid atom size"},
    {"child past the entry", "soun", mp4a_entry(0, cat({u32(64), text("esds"), zeros(4)})),
     "runs past the end of its parent"},
    {"esds without decoder config", "soun", mp4a_entry(0, fullbox("esds", 0, 0, {u8(3), u8(3), u16(1), u8(0), u8(6), u8(1), u8(2)})),
     "Decoder Config Descriptor: len=1"},
    {"esds of 8 bytes", "soun", mp4a_entry(0, fullbox("esds", 0, 0, {u32(0)})), nullptr},
    {"esds with the URL flag", "soun", mp4a_entry(0, fullbox("esds", 0, 0, {u8(3), u8(30), u16(1), u8(0x40), u8(5), text("http:"), dcd})),
     nullptr},
    {"esds decoder config cut short", "soun",
     mp4a_entry(0, fullbox("esds", 0, 0, {u8(3), u8(20), u16(1), u8(0), u8(4), u8(13), u8(0x40), zeros(4)})),
     "esds: descriptor runs past the end of the box"},
    {"esds length bytes past the box", "soun", mp4a_entry(0, fullbox("esds", 0, 0, {u8(0), u16(1), u8(4), u8(0x80)})),
     "esds: descriptor runs past the end of the box"},
    {"esds specific info past the box", "soun",
     mp4a_entry(0, fullbox("esds", 0, 0, {u8(3), u8(30), u16(1), u8(0), dcd, u8(5), u8(100), u8(0x12)})),
     "esds: descriptor runs past the end of the box"},
    {"video payload of 77 bytes", "vide", box("avc1", zeros(77)), "invalid stsd video size"},
    {"video child of size 0", "vide", avc1_entry(cat({u32(0), text("avcC"), zeros(8)})), "Error: invalid atom size"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRead e(c.handler, c.entry);
    EXPECT_EQ(e.moov, nullptr);
    EXPECT_TRUE(e.r.logged("trak: error parsing stsd")) << e.r.log;
    if (c.message != nullptr) {
      EXPECT_TRUE(e.r.logged(c.message)) << e.r.log;
    }
  }
}

TEST(StsdParse, VideoEntries)
{
  {
    Bytes sps1 = {0x67, 1, 2}, sps2 = {0x67, 4, 5, 6}, pps = {0x68, 9};
    Bytes avcc = avcc_box(100, 31, 0, 0xFF, {sps1, sps2}, {pps});
    // Extension bytes after the last PPS are not counted.
    Bytes avcc_ext = box("avcC", cat({payload_of(avcc), u32(0xfdf8f800)}));
    // The unknown pasp box after avcC must not disturb the entry.
    EntryRead e("vide", avc1_entry(cat({avcc_ext, box("pasp", {u32(1), u32(1)})})));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_TRUE(e.r.logged("avcC: profile High, level 3.1 compatibility=$00")) << e.r.log;
    // The low two bits of the length byte hold the size minus one: 0xFF gives 3 + 1 = 4.
    EXPECT_EQ(e.entry->nal_unit_length_, 4u);
    // With two parameter sets of one kind the last one is kept, here the 4-byte sps2.
    ASSERT_EQ(e.entry->sps_length_, 4u);
    EXPECT_EQ(Bytes(e.entry->sps_, e.entry->sps_ + 4), sps2);
    ASSERT_EQ(e.entry->pps_length_, 2u);
    EXPECT_EQ(Bytes(e.entry->pps_, e.entry->pps_ + 2), pps);
    // 6 bytes up to the SPS count, 5 and 6 for the two SPS with their lengths, 1 for the PPS count
    // and 4 for the PPS are 22; the 4 extension bytes are left off.
    EXPECT_EQ(e.entry->codec_private_data_length_, payload_of(avcc).size());
    EXPECT_EQ(Bytes(e.entry->codec_private_data_, e.entry->codec_private_data_ + payload_of(avcc).size()),
              payload_of(avcc));
  }
  {
    EntryRead e("vide", avc1_entry({}));
    ASSERT_NE(e.entry, nullptr) << "a 78-byte video entry without children";
    EXPECT_EQ(e.entry->codec_private_data_, nullptr);
  }
  {
    EntryRead e("vide", avc1_entry(avcc_box(66, 30, 0xc0, 0xFC, {{0x67}}, {})));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_TRUE(e.r.logged("avcC: profile Baseline, level 3.0 compatibility=$c0"));
    // 0xFC has its low two bits clear, so NAL units have a length field of 1 byte.
    EXPECT_EQ(e.entry->nal_unit_length_, 1u);
    EXPECT_EQ(e.entry->pps_, nullptr);
  }
  {
    // An SPS length that leaves the box: the parse keeps what precedes it.
    Bytes avcc = box("avcC", {u8(1), u8(77), u8(0), u8(40), u8(0xFF), u8(0xE2), u16(2), u8(0x67), u8(1), u16(300), u8(0x67)});
    EntryRead e("vide", avc1_entry(avcc));
    // The count byte 0xE2 promises two SPS; the second claims 300 bytes with 1 left. The entry is
    // still accepted, unlike one with a broken esds.
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->sps_length_, 2u);
    EXPECT_EQ(e.entry->pps_, nullptr);
    // 6 bytes of header, 2 of length and 2 of SPS; the private data stops before the length that
    // cannot be met.
    EXPECT_EQ(e.entry->codec_private_data_length_, 10u);
    EXPECT_TRUE(e.r.logged("avcC parameter sets run past the end of the box"));
  }
  {
    EntryRead e("vide", avc1_entry(esds_box(0x20, 0, {1, 2, 3}), "mp4v"));
    ASSERT_NE(e.entry, nullptr);
    EXPECT_EQ(e.entry->object_type_id_, 0x20);
    EXPECT_EQ(e.entry->codec_private_data_length_, 3u);
  }
  {
    Bytes ovc1 = box("ovc1", cat({zeros(190), text("vc1")}));
    EntryRead e("vide", ovc1);
    ASSERT_NE(e.entry, nullptr);
    // The private data starts at byte 190 of this entry, so what is left is the 3-byte text.
    EXPECT_EQ(e.entry->codec_private_data_length_, 3u);
    // An entry that ends before byte 190 is no error; it just has no private data.
    EntryRead short_ovc1("vide", box("ovc1", zeros(100)));
    ASSERT_NE(short_ovc1.entry, nullptr);
    EXPECT_EQ(short_ovc1.entry->codec_private_data_length_, 0u);
  }
}

TEST(StsdParse, EsdsWithoutDecoderSpecificInfoAndHintTracks)
{
  EntryRead e("soun", mp4a_entry(0, esds_box(0x40, 96000, {})));
  ASSERT_NE(e.entry, nullptr);
  EXPECT_EQ(e.entry->codec_private_data_, nullptr);
  // 96000 / 8; the bit rate is taken even though descriptor 5 is absent.
  EXPECT_EQ(e.entry->nAvgBytesPerSec, 12000u);

  // A hint track's entries are copied but not parsed (this one would fail).
  Reader r(3);
  Bytes hint_stbl = cat({stsd_box({box("rtp ", zeros(4))}), stts_box({}), stsc_box({}), stsz_box(0, {}), stco_box({})});
  MoovPtr m(r.moov(cat({mvhd_box(), trak_box(1, "hint", hint_stbl), simple_trak(2, "vide")})));
  ASSERT_NE(m, nullptr);
  // The hint track is dropped, and the video track behind it moves into the first slot.
  EXPECT_EQ(m->tracks_, 1u);
  EXPECT_TRUE(r.logged("Trak ignored (handler_type=hint"));
}

TEST(StsdParse, DescriptorLengths)
{
  struct Case
  {
    Bytes bytes;
    unsigned int length;
    size_t consumed;
  };
  // Each byte gives 7 bits, and its top bit says that another follows: 0x81 0x00 is 1 * 128 + 0.
  // Reading stops after four bytes whatever the fourth one says, so the largest length is 28 set
  // bits and the fifth byte stays unread.
  std::vector<Case> cases = {
    {{0x05}, 5, 1},
    {{0x81, 0x00}, 128, 2},
    {{0x80, 0x80, 0x80, 0x22}, 0x22, 4},
    {{0xff, 0xff, 0xff, 0xff, 0x7f}, 0x0fffffff, 4},
  };
  for (Case const& c : cases) {
    unsigned char const* p = c.bytes.data();
    EXPECT_EQ(mp4_read_desc_len(&p), c.length);
    // The function moves the caller's pointer past the length, and the parser goes on from there,
    // so the number of bytes consumed matters as much as the value.
    EXPECT_EQ((size_t)(p - c.bytes.data()), c.consumed);
  }
}

// ------------------------------------------------------------------
// The sample index

struct Indexed
{
  // Reads a movie and builds its index in one step. The result of the build is not checked here,
  // since some tests expect a track that cannot be indexed; they look at the tables and the log.
  Reader r;
  MoovPtr moov;

  explicit Indexed(Bytes const& moov_bytes, int verbose = 2) : r(verbose)
  {
    moov.reset(r.moov(moov_bytes));
    if (moov != nullptr)
      r.capture([&] { return moov_build_index(&r.ctx, moov.get()); });
  }
  trak_t* trak(int i) const { return moov->traks_[i]; }
};

std::vector<uint64_t> pts_of(trak_t const* t)
{
  std::vector<uint64_t> v;
  // Goes up to and including samples_size_, because the end marker's time is the end of the last
  // sample. A track of n samples thus gives n + 1 values, and samples_ must not be null.
  for (uint32_t i = 0; i <= t->samples_size_; ++i)
    v.push_back(t->samples_[i].pts_);
  return v;
}

// Lists the 0-based samples with the chosen mark: is_smooth_ss_ for fragment starts, is_ss_ for
// sync samples. The end marker is left out, as it carries both marks in an indexed track.
std::vector<uint32_t> marked(trak_t const* t, bool smooth)
{
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i != t->samples_size_; ++i)
    if (smooth ? t->samples_[i].is_smooth_ss_ : t->samples_[i].is_ss_)
      v.push_back(i);
  return v;
}

TEST(SampleIndex, ChunksSizesTimesPositionsAndSyncFlags)
{
  // Four chunks: rows (1, 3, 1) and (3, 2, 1) give 3, 3, 2, 2 samples.
  std::vector<uint32_t> sizes;
  // Different sizes, 100 to 109, make a position that skipped or repeated a sample come out wrong.
  for (uint32_t i = 0; i != 10; ++i)
    sizes.push_back(100 + i);
  Bytes stbl = cat({stsd_box({avc1_entry({})}), stts_box({{3, 1000}, {2, 500}, {5, 100}}),
                    ctts_box({{2, 7}, {0, 9}, {8, 3}}), stss_box({1, 6}), stsc_box({{1, 3, 1}, {3, 2, 2}}),
                    stsz_box(0, sizes), stco_box({5000, 6000, 7000, 8000})});
  Indexed x(cat({mvhd_box(), trak_box(1, "vide", stbl)}));
  ASSERT_NE(x.moov, nullptr);
  trak_t* t = x.trak(0);
  ASSERT_EQ(t->chunks_size_, 4u);
  std::vector<std::tuple<uint32_t, uint32_t, int32_t, uint64_t>> chunks;
  for (uint32_t i = 0; i != 4; ++i)
    chunks.emplace_back(t->chunks_[i].sample_, t->chunks_[i].size_, t->chunks_[i].id_, t->chunks_[i].pos_);
  // The first number is the index of the chunk's first sample, the sum of the counts before it: 0,
  // 3, 6, 8. A row of stsc holds until the next one begins, so chunk 2 repeats the layout of chunk
  // 1.
  EXPECT_EQ(chunks, (std::vector<std::tuple<uint32_t, uint32_t, int32_t, uint64_t>>{
                      {0, 3, 1, 5000}, {3, 3, 1, 6000}, {6, 2, 2, 7000}, {8, 2, 2, 8000}}));
  ASSERT_EQ(t->samples_size_, 10u);
  // Three samples of 1000, two of 500 and five of 100 end at 4500, the time of the end marker.
  EXPECT_EQ(pts_of(t), (std::vector<uint64_t>{0, 1000, 2000, 3000, 3500, 4000, 4100, 4200, 4300, 4400, 4500}));
  EXPECT_EQ(t->samples_[0].pos_, 5000u);
  EXPECT_EQ(t->samples_[1].pos_, 5100u);
  // A position is the chunk offset plus the sizes before it in the same chunk: 5000 + 100 + 101 =
  // 5201. The fourth sample starts again from its own chunk at 6000.
  EXPECT_EQ(t->samples_[2].pos_, 5201u);
  EXPECT_EQ(t->samples_[3].pos_, 6000u);
  EXPECT_EQ(t->samples_[9].pos_, 8108u);
  EXPECT_EQ(t->samples_[9].size_, 109u);
  EXPECT_EQ(t->samples_[1].cto_, 7u);
  // The row with count 0 and offset 9 covers no sample, so sample 2 already belongs to the row
  // with offset 3.
  EXPECT_EQ(t->samples_[2].cto_, 3u);
  EXPECT_EQ(t->samples_[10].cto_, 3u);
  // The sync table holds 1 and 6, counted from 1, which are the indexes 0 and 5.
  EXPECT_EQ(marked(t, false), (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(marked(t, true), (std::vector<uint32_t>{0, 5}));
  // The end marker has both marks, so a forward search for the next start ends here at the latest.
  EXPECT_TRUE(t->samples_[10].is_ss_ && t->samples_[10].is_smooth_ss_);
  EXPECT_EQ(t->samples_[10].size_, 0u);
  EXPECT_EQ(t->samples_[10].pos_, 0u);

  // A second build changes nothing.
  samples_t* before = t->samples_;
  EXPECT_EQ(moov_build_index(&x.r.ctx, x.moov.get()), 1);
  // The same array must still be there: rebuilding would leave pointers held by callers dangling.
  EXPECT_EQ(t->samples_, before);
}

TEST(SampleIndex, FixedSampleSizeCountsFromTheChunks)
{
  // stsz claims one sample, but two chunks of three hold six, and stts describes six as well. With
  // a fixed size there is no list of sizes to run out of, so the six are indexed.
  Bytes stbl = cat({stsd_box({avc1_entry({})}), stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 1),
                    stco_box({0, 1000})});
  Indexed x(cat({mvhd_box(), trak_box(1, "vide", stbl)}));
  ASSERT_NE(x.moov, nullptr);
  trak_t* t = x.trak(0);
  ASSERT_EQ(t->samples_size_, 6u);
  EXPECT_EQ(t->samples_[2].pos_, 100u);
  // Third sample of the second chunk: 1000 + 2 * 50.
  EXPECT_EQ(t->samples_[5].pos_, 1100u);
  EXPECT_EQ(t->samples_[5].size_, 50u);
  EXPECT_EQ(marked(t, false).size(), 6u) << "without stss every sample is a sync sample";
  EXPECT_TRUE(marked(t, true).empty()) << "but no video sample a fragment start";
}

TEST(SampleIndex, FixedSampleSizeIsBoundByTheBytesItsChunksHold)
{
  Bytes entry = stsd_box({avc1_entry({})});
  struct Case
  {
    char const* name;
    Bytes stbl;
    uint64_t filesize;
    uint32_t samples;
  };
  // The bytes covered by the chunks limit the samples, and shared bytes count once. Chunks of 150
  // bytes at 100 and 150 cover 100 to 300, or 200 bytes, which is 4 samples of 50. A chunk at 1900
  // in a file of 2000 has room for 2 of its 3. The last case would otherwise make a tiny file
  // allocate an index of about 2^31 entries.
  std::vector<Case> cases = {
    {"chunks that fit", cat({entry, stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 6),
                             stco_box({0, 1000})}), 2000, 6},
    {"two chunks at one offset hold its bytes once",
     cat({entry, stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 6), stco_box({100, 100})}), 2000, 3},
    {"overlapping chunks", cat({entry, stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 6),
                                stco_box({100, 150})}), 2000, 4},
    {"a chunk cut by the end of the file",
     cat({entry, stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 6), stco_box({0, 1900})}), 2000, 5},
    {"a chunk beyond the end of the file",
     cat({entry, stts_box({{6, 10}}), stsc_box({{1, 3, 1}}), stsz_box(50, {}, 6), stco_box({0, 2000})}), 2000, 3},
    {"a few bytes claiming the whole file",
     cat({entry, stts_box({{0x7fffffff, 1}}), stsc_box({{1, 0x7fffffff, 1}}), stsz_box(1, {}, 0x7fffffff),
          stco_box({0, 0})}), 1 << 20, 1 << 20},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(1);
    // Has to be set before the index is built, because the limit is taken from the context.
    r.ctx.filesize_ = c.filesize;
    MoovPtr moov(r.moov(cat({mvhd_box(), trak_box(1, "vide", c.stbl)})));
    ASSERT_NE(moov, nullptr) << r.log;
    r.capture([&] { return moov_build_index(&r.ctx, moov.get()); });
    EXPECT_EQ(moov->traks_[0]->samples_size_, c.samples) << r.log;
  }
}

TEST(SampleIndex, TablesThatDisagree)
{
  struct Case
  {
    char const* name;
    Bytes stbl;
    uint32_t samples;
    std::vector<uint64_t> pts;  // empty: not checked
    std::vector<uint64_t> pos;  // empty: not checked
    std::vector<char const*> messages;
  };
  Bytes entry = stsd_box({avc1_entry({})});
  // The index never holds more samples than the chunks can place. In the second case stsz lists 4
  // sizes but the chunks hold 2, and stts is then compared with 2. If stts runs out, time stands
  // still: 0, 10, 10, 10. A chunk before the first stsc row holds no samples, so with a row
  // starting at chunk 2 the first sample lies at 200.
  std::vector<Case> cases = {
    {"chunks hold more samples than stsz",
     cat({entry, stts_box({{2, 10}}), stsc_box({{1, 3, 1}}), stsz_box(0, {1, 2}), stco_box({100, 200})}),
     2, {0, 10, 20}, {100, 101}, {"Warning: stco_get_samples=6, should be 2"}},
    {"chunks hold fewer samples than stsz: the rest are left out",
     cat({entry, stts_box({{4, 10}}), stsc_box({{1, 1, 1}}), stsz_box(0, {1, 2, 3, 4}), stco_box({100, 200})}),
     2, {0, 10, 20}, {100, 200}, {"Warning: stco_get_samples=2, should be 4", "stts_get_samples=4, should be 2"}},
    {"stts longer than the samples",
     cat({entry, stts_box({{2, 10}, {5, 20}}), stsc_box({{1, 3, 1}}), stsz_box(0, {1, 2, 3}), stco_box({100})}),
     3, {0, 10, 20, 40}, {100, 101, 103}, {"Warning: stts_get_samples=7, should be 3"}},
    {"stts shorter than the samples",
     cat({entry, stts_box({{1, 10}}), stsc_box({{1, 3, 1}}), stsz_box(0, {1, 2, 3}), stco_box({100})}),
     3, {0, 10, 10, 10}, {}, {"Warning: stts_get_samples=1, should be 3"}},
    {"ctts longer than the samples",
     cat({entry, stts_box({{2, 10}}), ctts_box({{1, 5}, {3, 6}, {2, 7}}), stsc_box({{1, 2, 1}}), stsz_box(0, {1, 2}),
          stco_box({100})}),
     2, {}, {}, {"Warning: ctts_get_samples=6, should be 2"}},
    {"stss numbers 0 and past the samples",
     cat({entry, stts_box({{2, 10}}), stss_box({0, 2, 3, 0xffffffff}), stsc_box({{1, 2, 1}}), stsz_box(0, {1, 2}),
          stco_box({100})}),
     2, {}, {}, {"3 stss entries of track 1 are not sample numbers"}},
    {"stsc starting at chunk 2",
     cat({entry, stts_box({{2, 10}}), stsc_box({{2, 2, 1}}), stsz_box(0, {1, 2}), stco_box({100, 200})}),
     2, {}, {200, 201}, {"stsc does not cover the first 1 chunks"}},
    {"stsc first chunk 0 and rows out of order",
     cat({entry, stts_box({{4, 10}}), stsc_box({{0, 1, 1}, {3, 1, 1}, {2, 2, 1}}), stsz_box(0, {1, 2, 3, 4}),
          stco_box({100, 200, 300})}),
     4, {}, {}, {"stsc does not cover the first 1 chunks"}},
    {"no stsc rows", cat({entry, stts_box({{2, 10}}), stsc_box({}), stsz_box(0, {1, 2}), stco_box({100})}), 0, {0}, {},
     {"stsc does not cover the first 1 chunks", "stco_get_samples=0, should be 2"}},
    {"fixed size: chunks hold more samples than stsz and stts describe",
     cat({entry, stts_box({{2, 10}, {1, 10}}), stsc_box({{1, 0x7fffffff, 1}}), stsz_box(7, {}, 2), stco_box({100})}),
     3, {0, 10, 20, 30}, {100, 107, 114}, {"Warning: stco_get_samples=2147483647, should be 3"}},
    {"huge samples per chunk", cat({entry, stts_box({{2, 10}}), stsc_box({{1, 0xffffffff, 1}}), stsz_box(7, {}, 2),
                                    stco_box({100, 200})}),
     0, {}, {}, {"has too many samples"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Indexed x(cat({mvhd_box(), trak_box(1, "vide", c.stbl)}), 3);
    // Tables that disagree never refuse the movie; they lead to warnings and a shorter index.
    ASSERT_NE(x.moov, nullptr) << x.r.log;
    trak_t* t = x.trak(0);
    EXPECT_EQ(t->samples_size_, c.samples);
    if (!c.pts.empty()) {
      EXPECT_EQ(pts_of(t), c.pts);
    }
    for (size_t i = 0; i != c.pos.size(); ++i)
      EXPECT_EQ(t->samples_[i].pos_, c.pos[i]) << "sample " << i;
    for (char const* message : c.messages)
      EXPECT_TRUE(x.r.logged(message)) << message << "\n" << x.r.log;
  }
}

TEST(SampleIndex, TracksThatCannotBeIndexed)
{
  Bytes entry = stsd_box({avc1_entry({})});
  struct Case
  {
    char const* name;
    Bytes stbl;
    char const* message;
  };
  // Chunks without a layout or without sizes are reported. A missing or empty stco means there is
  // nothing to index, which is no error of the index and gets no message of its own here.
  std::vector<Case> cases = {
    {"no stsc", cat({entry, stts_box({{1, 1}}), stsz_box(1, {}, 1), stco_box({100})}), "has chunks but no stsc"},
    {"no stsz", cat({entry, stts_box({{1, 1}}), stsc_box({{1, 1, 1}}), stco_box({100})}), "has chunks but no stsz"},
    {"no stco", cat({entry, stts_box({{1, 1}}), stsc_box({{1, 1, 1}}), stsz_box(1, {}, 1)}), nullptr},
    {"empty stco", cat({entry, stts_box({{1, 1}}), stsc_box({{1, 1, 1}}), stsz_box(1, {}, 1), stco_box({})}), nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Indexed x(cat({mvhd_box(), trak_box(1, "vide", c.stbl), simple_trak(2, "soun")}), 1);
    ASSERT_NE(x.moov, nullptr);
    EXPECT_EQ(x.moov->tracks_, 2u);
    EXPECT_EQ(x.trak(0)->samples_size_, 0u);
    EXPECT_EQ(x.trak(0)->samples_, nullptr);
    EXPECT_EQ(x.trak(0)->chunks_, nullptr);
    // The second track must still be indexed: one unusable track does not stop the work on the
    // others.
    EXPECT_EQ(x.trak(1)->samples_size_, 3u);
    if (c.message != nullptr) {
      EXPECT_TRUE(x.r.logged(c.message)) << x.r.log;
    }
  }
}

// An audio track of `n` samples of `duration` ticks in one chunk.
Bytes audio_trak(uint32_t id, uint32_t timescale, std::vector<std::pair<uint32_t, uint32_t>> stts, uint32_t n)
{
  // The samples are 10 bytes each and fill one chunk, so the cases differ in their timing alone.
  Bytes stbl = cat({stsd_box({mp4a_entry(0, {})}), stts_box(stts), stsc_box({{1, n, 1}}), stsz_box(10, {}, n),
                    stco_box({1000})});
  return trak_box(id, "soun", stbl, timescale);
}

TEST(SampleIndex, AudioFragmentStarts)
{
  {
    // Video at 90000/s with sync samples at 0, 2 s and 4 s.
    Bytes video = trak_box(1, "vide",
                           cat({stsd_box({avc1_entry({})}), stts_box({{150, 3000}}), stss_box({1, 61, 121}),
                                stsc_box({{1, 150, 1}}), stsz_box(10, {}, 150), stco_box({500})}),
                           90000);
    Indexed x(cat({mvhd_box(), video, audio_trak(2, 44100, {{260, 1024}}, 260)}));
    ASSERT_NE(x.moov, nullptr);
    // The audio starts follow the video sync samples. 2 s are 88200 ticks, and 88200 / 1024 =
    // 86.1, so the first sample at or after that time is 87; 4 s give 172.3 and so 173.
    EXPECT_EQ(marked(x.trak(1), true), (std::vector<uint32_t>{0, 87, 173}));
    EXPECT_EQ(marked(x.trak(1), false).size(), 260u);
  }
  {
    Indexed x(cat({mvhd_box(), audio_trak(1, 44100, {{400, 1024}}, 400)}));
    ASSERT_NE(x.moov, nullptr);
    std::vector<uint32_t> m = marked(x.trak(0), true);
    ASSERT_GE(m.size(), 5u);
    // Without video the starts lie on a grid of 2 s counted from the beginning: 6 s give 258.4 and
    // so 259. Counting 2 s from the previous start would let the rounding add up and give 174
    // instead of 173.
    EXPECT_EQ(std::vector<uint32_t>(m.begin(), m.begin() + 5), (std::vector<uint32_t>{0, 87, 173, 259, 345}));
  }
  {
    // Samples at 0, 1000, 6000, 7000 and 8000 with a time scale of 1000.
    Indexed x(cat({mvhd_box(), audio_trak(1, 1000, {{1, 1000}, {1, 5000}, {3, 1000}}, 5)}));
    ASSERT_NE(x.moov, nullptr);
    // The gap up to 6000 passes the grid points at 2, 4 and 6 s at once. Each following sample
    // uses up one of them, so three samples in a row are marked.
    EXPECT_EQ(marked(x.trak(0), true), (std::vector<uint32_t>{0, 2, 3, 4}));
  }
  {
    // A fragmented movie gets no extra marks.
    Bytes mvex = box("mvex", {fullbox("trex", 0, 0, {u32(1), u32(1), u32(0), u32(0), u32(0)})});
    Indexed x(cat({mvhd_box(), audio_trak(1, 1000, {{5, 1000}}, 5), mvex}));
    ASSERT_NE(x.moov, nullptr);
    // The one difference from an ordinary audio track is the mvex box, which declares that
    // fragments follow.
    EXPECT_TRUE(marked(x.trak(0), true).empty());
  }
}

// ------------------------------------------------------------------
// Movie fragments

Bytes trex_box(uint32_t track_id, uint32_t duration = 0, uint32_t size = 0, uint32_t flags = 0)
{
  return fullbox("trex", 0, 0, {u32(track_id), u32(1), u32(duration), u32(size), u32(flags)});
}

// A movie with empty sample tables for tracks 1 (video) and 2 (audio).
Bytes fragmented_moov(Bytes trak1_extra = {}, Bytes mvex = {})
{
  auto empty_stbl = [](char const* handler) {
    Bytes entry = strcmp(handler, "soun") == 0 ? mp4a_entry(0, {}) : avc1_entry({});
    // The tables are present but have no rows, the usual form for a movie whose samples all come
    // in fragments.
    return cat({stsd_box({entry}), stts_box({}), stsc_box({}), stsz_box(0, {}), stco_box({})});
  };
  // Track 1 gets a default duration of 1000; track 2 gets 1024, a default size of 10 and default
  // sample flags. The different values show whether a run took the defaults of its own track.
  if (mvex.empty())
    mvex = box("mvex", {trex_box(1, 1000), trex_box(2, 1024, 10, 0x02000000)});
  return cat({mvhd_box(), trak_box(1, "vide", empty_stbl("vide"), 1000, {}, trak1_extra),
              trak_box(2, "soun", empty_stbl("soun"), 1000), mvex});
}

struct Fragmented
{
  Reader r;
  MoovPtr moov;

  explicit Fragmented(Bytes const& moov_bytes, int verbose = 3) : r(verbose)
  {
    moov.reset(r.moov(moov_bytes));
    // The fragment readers find the trex defaults and the track through the context, so this has
    // to be set before the first moof. The context borrows the movie, which stays owned by moov
    // and is null if reading failed.
    r.ctx.moov = moov.get();
  }
  // Reads one moof payload with the given default base offset.
  bool moof(Bytes const& moof_box, uint64_t offset)
  {
    // Base for runs whose tfhd gives no base data offset of its own.
    r.ctx.moof_offset_ = offset;
    Bytes p = payload_of(moof_box);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[p.size()]);
    memcpy(exact.get(), p.data(), p.size());
    moof_t* m = r.capture([&] { return (moof_t*)moof_read(&r.ctx, nullptr, exact.get(), p.size()); });
    if (m == nullptr)
      return false;
    // The fragment is released before any test looks at the track, so the samples must have been
    // copied into the track's own index by then.
    moof_exit(m);
    return true;
  }
  trak_t* trak(int i) const { return moov->traks_[i]; }
};

Bytes mfhd_box(uint32_t n = 1) { return fullbox("mfhd", 0, 0, {u32(n)}); }

// The example run: tfhd with default sample flags 0x01010000, trun with
// flags 0x205, data offset 200, first sample flags 0x02000000, three sizes.
Bytes example_traf(uint32_t track_id = 1)
{
  // Run flags 0x205 are 0x001 for the data offset, 0x004 for the first sample's flags and 0x200
  // for sizes. No durations are given, so they come from tfhd or trex.
  return box("traf", {fullbox("tfhd", 0, 0x20, {u32(track_id), u32(0x01010000)}),
                      fullbox("trun", 0, 0x205, {u32(3), u32(200), u32(0x02000000), u32(300), u32(400), u32(500)})});
}

TEST(Fragments, SamplesJoinTheirTrack)
{
  Fragmented f(fragmented_moov());
  ASSERT_NE(f.moov, nullptr);
  ASSERT_TRUE(f.moof(box("moof", {mfhd_box(), example_traf()}), 5000)) << f.r.log;
  trak_t* t = f.trak(0);
  ASSERT_EQ(t->samples_size_, 3u);
  EXPECT_EQ(pts_of(t), (std::vector<uint64_t>{0, 1000, 2000, 3000}));
  // 5000 from the context plus the data offset 200; each next position adds the size before it.
  EXPECT_EQ(t->samples_[0].pos_, 5200u);
  EXPECT_EQ(t->samples_[1].pos_, 5500u);
  EXPECT_EQ(t->samples_[2].pos_, 5900u);
  // The end marker of a track built from fragments has the position where the last sample ends,
  // 5900 + 500.
  EXPECT_EQ(t->samples_[3].pos_, 6400u);
  // The default flags have the bit 0x00010000 set, which means not a sync sample. The first
  // sample's own flags lack it and replace the default for that one sample.
  EXPECT_EQ(marked(t, false), (std::vector<uint32_t>{0}));
  EXPECT_EQ(marked(t, true), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(t->samples_[3].is_ss_ && t->samples_[3].is_smooth_ss_);
  // The media duration follows the samples; the movie box had left it at 0.
  EXPECT_EQ(t->mdia_->mdhd_->duration_, 3000u);

  // A second moof continues the track; its second trun has no data offset
  // and starts at the base data offset.
  Bytes traf = box("traf", {fullbox("tfhd", 0, 0x01, {u32(1), u64(9000)}),
                            fullbox("trun", 0, 0x301, {u32(1), u32(8), u32(40), u32(11)}),
                            fullbox("trun", 0, 0x200, {u32(1), u32(22)}), box("uuid", zeros(16))});
  ASSERT_TRUE(f.moof(box("moof", {mfhd_box(2), traf}), 7000)) << f.r.log;
  ASSERT_EQ(t->samples_size_, 5u);
  // The first new sample starts at 3000, where the track had ended, and lasts the 40 given in its
  // run. The second has no duration in its run and takes the 1000 from trex.
  EXPECT_EQ(pts_of(t), (std::vector<uint64_t>{0, 1000, 2000, 3000, 3040, 4040}));
  // The tfhd gives 9000 as its base, which wins over the 7000 from the context; 9000 + 8 is the
  // position.
  EXPECT_EQ(t->samples_[3].pos_, 9008u);
  EXPECT_EQ(t->samples_[4].pos_, 9000u);
  EXPECT_EQ(t->samples_[4].size_, 22u);
  // Neither tfhd nor trex sets the bit 0x00010000 for these samples, so both count as sync
  // samples, and each one opens a run.
  EXPECT_TRUE(t->samples_[3].is_smooth_ss_);
  EXPECT_TRUE(t->samples_[4].is_smooth_ss_);
  EXPECT_EQ(t->mdia_->mdhd_->duration_, 4040u);

  // An index built afterwards keeps them.
  ASSERT_EQ(moov_build_index(&f.r.ctx, f.moov.get()), 1);
  // The sample tables in the movie box are empty, so building from them alone would lose the five
  // samples.
  EXPECT_EQ(t->samples_size_, 5u);
}

TEST(Fragments, DefaultsAndEditListStart)
{
  {
    // tfhd flags 0: every default from trex, the base from the context;
    // the audio trex sample flags 0x02000000 make every sample a sync sample.
    Fragmented f(fragmented_moov());
    Bytes traf = box("traf", {fullbox("tfhd", 0, 0, {u32(2)}), fullbox("trun", 0, 0, {u32(2)})});
    ASSERT_TRUE(f.moof(box("moof", {mfhd_box(), traf}), 100)) << f.r.log;
    trak_t* t = f.trak(1);
    ASSERT_EQ(t->samples_size_, 2u);
    EXPECT_EQ(pts_of(t), (std::vector<uint64_t>{0, 1024, 2048}));
    // Base 100 plus one sample of the default size 10.
    EXPECT_EQ(t->samples_[1].pos_, 110u);
    EXPECT_EQ(t->samples_[1].size_, 10u);
    EXPECT_EQ(marked(t, false).size(), 2u);
  }
  {
    // With 0x400 and 0x004 the first sample's own flags win.
    Fragmented f(fragmented_moov());
    // The records hold a size and flags for each sample: 0x00010000 for the first, 0 for the
    // second. The separate first sample flags are 0, which would make the first one a sync sample
    // if they were used.
    Bytes traf = box("traf", {fullbox("tfhd", 0, 0, {u32(1)}),
                              fullbox("trun", 0, 0x604, {u32(2), u32(0), u32(10), u32(0x00010000), u32(10), u32(0)})});
    ASSERT_TRUE(f.moof(box("moof", {mfhd_box(), traf}), 100)) << f.r.log;
    EXPECT_EQ(marked(f.trak(0), false), (std::vector<uint32_t>{1}));
  }
  struct Case
  {
    char const* name;
    Bytes elst;
    uint64_t start;
  };
  // The start time comes from the edit list: a media time of 2000 starts at 2000, and an empty
  // edit of 500 delays the start by 500. Both time scales are 1000, so no conversion shows. A
  // negative media time other than -1 has no meaning and leaves the start at 0.
  std::vector<Case> cases = {
    {"media time 2000", fullbox("elst", 0, 0, {u32(1), u32(4000), u32(2000), u16(1), u16(0)}), 2000},
    {"empty edit of 500", fullbox("elst", 0, 0, {u32(2), u32(500), u32(0xffffffff), u16(1), u16(0), u32(9), u32(0), u16(1), u16(0)}), 500},
    {"media time -2", fullbox("elst", 0, 0, {u32(1), u32(500), u32(0xfffffffe), u16(1), u16(0)}), 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Fragmented f(fragmented_moov(box("edts", {c.elst})));
    ASSERT_NE(f.moov, nullptr);
    ASSERT_TRUE(f.moof(box("moof", {mfhd_box(), example_traf()}), 5000)) << f.r.log;
    EXPECT_EQ(f.trak(0)->samples_[0].pts_, c.start);
    // Three samples with the default duration of 1000 follow the start.
    EXPECT_EQ(f.trak(0)->mdia_->mdhd_->duration_, c.start + 3000);
  }
}

TEST(Fragments, UuidBoxesAreKeptVerbatim)
{
  Fragmented f(fragmented_moov());
  Bytes uuid = box("uuid", cat({zeros(16), u32(1), u32(2)}));
  Bytes traf = box("traf", {fullbox("tfhd", 0, 0, {u32(1)}), fullbox("trun", 0, 0, {u32(1)}), uuid});
  Bytes p = payload_of(box("moof", {mfhd_box(), traf}));
  f.r.ctx.moof_offset_ = 0;
  // The reader is called directly because the test needs the fragment itself, which
  // Fragmented::moof releases before it returns.
  moof_t* m = f.r.capture([&] { return (moof_t*)moof_read(&f.r.ctx, nullptr, p.data(), p.size()); });
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->tracks_, 1u);
  ASSERT_NE(m->trafs_[0]->unknown_atoms_, nullptr);
  EXPECT_EQ(Bytes(m->trafs_[0]->unknown_atoms_->atom_, m->trafs_[0]->unknown_atoms_->atom_ + uuid.size()), uuid);
  EXPECT_EQ(m->trafs_[0]->uuid0_, nullptr);
  moof_exit(m);
}

TEST(Fragments, MalformedFragments)
{
  Bytes tfhd1 = fullbox("tfhd", 0, 0, {u32(1)});
  Bytes trun1 = fullbox("trun", 0, 0, {u32(1)});
  // One traf more than the eight a fragment can hold.
  Bytes nine_trafs;
  for (int i = 0; i != 9; ++i)
    nine_trafs = cat({nine_trafs, box("traf", {tfhd1, trun1})});
  struct Case
  {
    char const* name;
    Bytes moof;
    char const* message;
  };
  // Order matters inside a traf: a run needs the defaults of the tfhd before it. The tfhd flags
  // 0x3b ask for 8 bytes of base offset and four 4-byte fields on top of the first 8, hence 32.
  // Three run records of 8 bytes need 24, but 20 are left. The huge count times 4 would wrap to 4
  // in 32 bits and seem to fit.
  std::vector<Case> cases = {
    {"no mfhd", box("moof", {box("traf", {tfhd1, trun1})}), "moof: missing mfhd"},
    {"no traf", box("moof", {mfhd_box()}), "moof: missing traf"},
    {"traf without tfhd", box("moof", {mfhd_box(), box("traf", {box("free", {})})}), "traf: missing tfhd"},
    {"trun before tfhd", box("moof", {mfhd_box(), box("traf", {trun1, tfhd1})}), "trun: no tfhd before the trun"},
    {"two tfhd in one traf", box("moof", {mfhd_box(), box("traf", {tfhd1, trun1, tfhd1, trun1})}),
     "traf: more than one tfhd"},
    {"track without trex", box("moof", {mfhd_box(), box("traf", {fullbox("tfhd", 0, 0, {u32(7)}), trun1})}),
     "tfhd: trex not found (track_id=7)"},
    {"tfhd too short for its flags", box("moof", {mfhd_box(), box("traf", {fullbox("tfhd", 0, 0x3b, {u32(1), u64(0)}), trun1})}),
     "tfhd: 16 bytes, its flags 00003b need 32"},
    {"tfhd of 7 bytes", box("moof", {mfhd_box(), box("traf", {box("tfhd", zeros(7)), trun1})}), nullptr},
    {"trun records past the box", box("moof", {mfhd_box(), box("traf", {tfhd1, fullbox("trun", 0, 0x300, {u32(3), zeros(20)})})}),
     "trun: 3 samples do not fit in 28 bytes"},
    {"trun data offset past the box", box("moof", {mfhd_box(), box("traf", {tfhd1, fullbox("trun", 0, 0x005, {u32(0), u32(0)})})}),
     "trun: 0 samples do not fit in 12 bytes"},
    {"trun with a huge count", box("moof", {mfhd_box(), box("traf", {tfhd1, fullbox("trun", 0, 0x100, {u32(0x40000001), zeros(8)})})}),
     "do not fit"},
    {"mfhd of 4 bytes", box("moof", {box("mfhd", zeros(4)), box("traf", {tfhd1, trun1})}), nullptr},
    {"ninth traf", box("moof", {mfhd_box(), nine_trafs}), nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Fragmented f(fragmented_moov(), 1);
    ASSERT_NE(f.moov, nullptr);
    EXPECT_FALSE(f.moof(c.moof, 0));
    if (c.message != nullptr) {
      EXPECT_TRUE(f.r.logged(c.message)) << f.r.log;
    }
  }
}

TEST(Fragments, RunsWithoutSampleRecordsMustFitInTheFile)
{
  struct Case
  {
    uint32_t count;
    uint32_t default_size;  // from tfhd
    bool accepted;
  };
  // With a default size of 0 each sample still counts as one byte, so a file of 1000 bytes allows
  // 1000 of them. With size 10 it allows 100.
  std::vector<Case> cases = {
    {1000, 0, true}, {1001, 0, false}, {100, 10, true}, {101, 10, false}, {0xffffffff, 0, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.count);
    Fragmented f(fragmented_moov(), 1);
    ASSERT_NE(f.moov, nullptr);
    f.r.ctx.filesize_ = 1000;
    // Run flags of 0 mean no record per sample, so the box length puts no limit on the count. A
    // few bytes could ask for 2^32 - 1 index entries, and the file size is the remaining measure.
    Bytes traf = box("traf", {fullbox("tfhd", 0, 0x10, {u32(1), u32(c.default_size)}), fullbox("trun", 0, 0, {u32(c.count)})});
    EXPECT_EQ(f.moof(box("moof", {mfhd_box(), traf}), 0), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(f.trak(0)->samples_size_, c.count);
    } else {
      EXPECT_TRUE(f.r.logged("do not fit in the file")) << f.r.log;
    }
  }
}

// Runs and fragments that claim the same bytes again: the samples of all
// of them together must fit in the file.
TEST(Fragments, RunsTogetherMustFitInTheFile)
{
  auto traf = [](std::vector<uint32_t> const& counts) {
    // Flag 0x10 sets a default sample size of 1, so the counts below are also bytes.
    Bytes children = fullbox("tfhd", 0, 0x10, {u32(1), u32(1)});
    for (uint32_t count : counts) children = cat({children, fullbox("trun", 0, 0, {u32(count)})});
    return box("traf", children);
  };
  struct Case
  {
    char const* name;
    std::vector<std::vector<uint32_t>> fragments;  // the runs of each
    bool accepted;
  };
  // Each run or fragment alone stays below the 1000 bytes of the file. 400 + 400 passes and a
  // third 400 does not; 500 + 500 is exactly 1000 and still passes, so the limit itself is
  // allowed.
  std::vector<Case> cases = {
    {"two runs of one fragment", {{400, 400}}, true},
    {"three runs of one fragment", {{400, 400, 400}}, false},
    {"two fragments", {{500}, {500}}, true},
    {"three fragments", {{500}, {400}, {400}}, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Fragmented f(fragmented_moov(), 1);
    ASSERT_NE(f.moov, nullptr);
    f.r.ctx.filesize_ = 1000;
    bool accepted = true;
    for (auto const& runs : c.fragments) {
      Bytes const moof = box("moof", {mfhd_box(), traf(runs)});
      // After the first refusal the remaining fragments are not read.
      accepted = accepted && f.moof(moof, 0);
    }
    EXPECT_EQ(accepted, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(f.r.logged("more than the file has bytes")) << f.r.log;
      // Even a refused fragment may have added some runs before the failing one, but never more
      // samples than the file has bytes.
      EXPECT_LE(f.trak(0)->samples_size_, 1000u);
    }
  }
}

TEST(Fragments, FragmentsNeedTheMovieAndItsTracks)
{
  Bytes moof = box("moof", {mfhd_box(), example_traf()});
  {
    // A context without a movie, as when a moof comes before the moov in a file.
    Reader r(1);
    Bytes p = payload_of(moof);
    EXPECT_EQ(r.capture([&] { return moof_read(&r.ctx, nullptr, p.data(), p.size()); }), nullptr);
    EXPECT_TRUE(r.logged("tfhd: mvex not found"));
  }
  {
    // A trex for a track the movie does not have.
    Fragmented f(fragmented_moov({}, box("mvex", {trex_box(1), trex_box(5)})), 1);
    // The trex for track 5 passes the tfhd check, so the missing track is found later, when the
    // samples are to be added.
    ASSERT_NE(f.moov, nullptr);
    EXPECT_FALSE(f.moof(box("moof", {mfhd_box(), example_traf(5)}), 0));
    EXPECT_TRUE(f.r.logged("add_fragmented_samples: trak not found"));
  }
  {
    Reader r(1);
    // An mvex must have at least one trex; other boxes in it do not make up for that.
    EXPECT_EQ(r.moov(fragmented_moov({}, box("mvex", {box("free", {})}))), nullptr);
    EXPECT_TRUE(r.logged("mvex: missing trex"));
  }
  {
    Bytes nine;
    // Nine trex boxes, one more than there are slots.
    for (uint32_t i = 0; i != 9; ++i)
      nine = cat({nine, trex_box(i + 1)});
    Reader r(1);
    EXPECT_EQ(r.moov(fragmented_moov({}, box("mvex", {nine}))), nullptr);
  }
}

TEST(Fragments, MovieSamplesFollowedByFragmentSamples)
{
  // Two samples in the movie box, then one from a fragment.
  Bytes stbl = cat({stsd_box({avc1_entry({})}), stts_box({{2, 1000}}), stss_box({1}), stsc_box({{1, 2, 1}}),
                    stsz_box(0, {10, 20}), stco_box({100})});
  Bytes moov = cat({mvhd_box(), trak_box(1, "vide", stbl, 1000), box("mvex", {trex_box(1, 1000)})});
  Fragmented f(moov);
  ASSERT_NE(f.moov, nullptr);
  // mdhd_box wrote 0 here. 2000 is the end of the two movie samples, 2 * 1000, and the fragment's
  // sample is expected to start there.
  f.trak(0)->mdia_->mdhd_->duration_ = 2000;
  Bytes traf = box("traf", {fullbox("tfhd", 0, 0, {u32(1)}), fullbox("trun", 0, 0x200, {u32(1), u32(30)})});
  ASSERT_TRUE(f.moof(box("moof", {mfhd_box(), traf}), 500));
  // Built after the fragment was read, so the movie's samples have to be put in front of the one
  // already in the index.
  ASSERT_EQ(moov_build_index(&f.r.ctx, f.moov.get()), 1);
  trak_t* t = f.trak(0);
  ASSERT_EQ(t->samples_size_, 3u);
  EXPECT_EQ(pts_of(t), (std::vector<uint64_t>{0, 1000, 2000, 3000}));
  // From the chunk in the movie box: 100 + 10. The next sample, at 500, has its position from the
  // fragment's base.
  EXPECT_EQ(t->samples_[1].pos_, 110u);
  EXPECT_EQ(t->samples_[2].pos_, 500u);
  EXPECT_EQ(t->samples_[2].size_, 30u);
  // stss lists the first sample alone, so sample 1 is not marked; the fragment's sample is, as its
  // default flags are 0.
  EXPECT_EQ(marked(t, true), (std::vector<uint32_t>{0, 2}));
  // The chunk table describes the movie box alone; fragment samples add no chunks.
  EXPECT_EQ(t->chunks_size_, 1u);
}

// ------------------------------------------------------------------
// Fragment random access

TEST(Mfra, ReadsTrackTables)
{
  // 0x3F holds three 2-bit fields of value 3, each one less than a number width, so the three
  // numbers take 4 bytes each. Version 0 has 32-bit times and offsets.
  Bytes tfra = fullbox("tfra", 0, 0, {u32(1), u32(0x3F), u32(1), u32(0), u32(1000), u32(1), u32(1), u32(1)});
  // 0x06 is 00 01 10 in pairs of bits, which gives widths of 1, 2 and 3 bytes. With a different
  // width for each number, a mix-up of the fields cannot pass. Version 1 has 64-bit times and
  // offsets.
  Bytes tfra1 = fullbox("tfra", 1, 0, {u32(2), u32(0x06), u32(2), u64(0x100000000ull), u64(77), u8(2), u16(3), u24(4),
                                       u64(5), u64(6), u8(1), u16(1), u24(1)});
  Bytes mfro = fullbox("mfro", 0, 0, {u32(0)});
  Bytes p = cat({tfra, tfra1, mfro});
  Reader r;
  mfra_t* mfra = r.capture([&] { return (mfra_t*)mfra_read(&r.ctx, nullptr, p.data(), p.size()); });
  ASSERT_NE(mfra, nullptr);
  ASSERT_EQ(mfra->tracks_, 2u);
  tfra_t* t = mfra->tfras_[0];
  EXPECT_EQ(t->track_id_, 1u);
  EXPECT_EQ(t->length_size_of_traf_num_, 4u);
  EXPECT_EQ(t->length_size_of_trun_num_, 4u);
  EXPECT_EQ(t->length_size_of_sample_num_, 4u);
  ASSERT_EQ(t->number_of_entry_, 1u);
  EXPECT_EQ(t->table_[0].time_, 0u);
  EXPECT_EQ(t->table_[0].moof_offset_, 1000u);
  // The file counts traf, trun and sample from 1, while the table stores them from 0, so the three
  // ones become zeros.
  EXPECT_EQ(t->table_[0].traf_number_, 0u);
  EXPECT_EQ(t->table_[0].trun_number_, 0u);
  EXPECT_EQ(t->table_[0].sample_number_, 0u);
  t = mfra->tfras_[1];
  EXPECT_EQ(t->length_size_of_traf_num_, 1u);
  EXPECT_EQ(t->length_size_of_trun_num_, 2u);
  EXPECT_EQ(t->length_size_of_sample_num_, 3u);
  ASSERT_EQ(t->number_of_entry_, 2u);
  EXPECT_EQ(t->table_[0].time_, 0x100000000ull);
  EXPECT_EQ(t->table_[0].moof_offset_, 77u);
  // The 2, 3 and 4 of the file, each less one.
  EXPECT_EQ(t->table_[0].traf_number_, 1u);
  EXPECT_EQ(t->table_[0].trun_number_, 2u);
  EXPECT_EQ(t->table_[0].sample_number_, 3u);
  EXPECT_EQ(t->table_[1].moof_offset_, 6u);
  ASSERT_NE(mfra->unknown_atoms_, nullptr);
  // The mfro box has no reader of its own and is kept like any unknown box, with the type behind
  // the four size bytes.
  EXPECT_EQ(read_32(mfra->unknown_atoms_->atom_ + 4), fourcc("mfro"));
  mfra_exit(mfra);
}

TEST(Mfra, MalformedTables)
{
  // A table without entries takes exactly 16 bytes of payload, the least a tfra can have; the case
  // with 15 bytes is one short.
  Bytes tfra_ok = fullbox("tfra", 0, 0, {u32(1), u32(0), u32(0)});
  Bytes nine;
  for (int i = 0; i != 9; ++i)
    nine = cat({nine, tfra_ok});
  struct Case
  {
    char const* name;
    Bytes payload;
  };
  // A version 0 entry with 1-byte numbers takes 4 + 4 + 3 = 11 bytes, so two entries need 22 where
  // 11 are present. In version 1 with 4-byte numbers an entry takes 28 bytes, and the huge count
  // times 28 must be checked without wrapping in 32 bits.
  std::vector<Case> cases = {
    {"entries past the box", fullbox("tfra", 0, 0, {u32(1), u32(0), u32(2), zeros(11)})},
    {"huge entry count", fullbox("tfra", 1, 0, {u32(1), u32(0x3F), u32(0xffffffff), zeros(28)})},
    {"tfra of 15 bytes", box("tfra", zeros(15))},
    {"ninth tfra", nine},
    {"child of size 0", cat({tfra_ok, u32(0), text("mfro")})},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(1);
    EXPECT_EQ(r.capture([&] { return mfra_read(&r.ctx, nullptr, c.payload.data(), c.payload.size()); }), nullptr);
  }
  Reader r(1);
  Bytes mfro_only = fullbox("mfro", 0, 0, {u32(16)});
  mfra_t* mfra = r.capture([&] { return (mfra_t*)mfra_read(&r.ctx, nullptr, mfro_only.data(), mfro_only.size()); });
  ASSERT_NE(mfra, nullptr) << "an mfra without tfra is accepted";
  EXPECT_EQ(mfra->tracks_, 0u);
  mfra_exit(mfra);
}

}  // namespace
