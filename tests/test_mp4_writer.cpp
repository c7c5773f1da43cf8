// Box writers on records built by hand: child orders, field layouts,
// the esds and descriptor length encoding, chunk offset tables and their
// in-place shift, fragments and random access boxes, and the capacity
// guarantee (nothing is ever stored past the given room).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mp4_writer.h"
#include "support.h"

namespace {

using corvena_test::be32;
using corvena_test::be64;

using Bytes = std::vector<unsigned char>;

// Zeroed rows from calloc, to match the free that releases them. For n = 0 one row is still
// allocated, so an empty table has a non-null pointer and is told apart from a missing one.
template <typename T>
T* alloc_rows(size_t n)
{
  return static_cast<T*>(calloc(n == 0 ? 1 : n, sizeof(T)));
}

std::string fourcc(uint32_t type)
{
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8)
    s += static_cast<char>(type >> shift);
  return s;
}

// A box found in written bytes. size counts the 8-byte header, and offset is measured from the
// start of the whole buffer even for a nested box, so it can be used on the same bytes at any
// depth.
struct Box
{
  std::string type;
  size_t offset;  // of the box header within the bytes given
  size_t size;
};

// The boxes laid end to end in bytes[from, to).
std::vector<Box> children(Bytes const& bytes, size_t from, size_t to)
{
  std::vector<Box> boxes;
  while (from + 8 <= to) {
    uint32_t size = be32(&bytes[from]);
    EXPECT_GE(size, 8u);
    EXPECT_LE(from + size, to);
    // The EXPECTs above report a bad size but do not stop. Without this break a size of 0 would
    // loop forever and a large one would read past the parent.
    if (size < 8 || from + size > to)
      break;
    boxes.push_back({fourcc(be32(&bytes[from + 4])), from, size});
    from += size;
  }
  // The children have to fill the range exactly. One to seven stray bytes end the loop as well,
  // and they show up here as a difference.
  EXPECT_EQ(from, to);
  return boxes;
}

std::vector<std::string> types(std::vector<Box> const& boxes)
{
  std::vector<std::string> out;
  for (Box const& b : boxes)
    out.push_back(b.type);
  return out;
}

// The child of the given type, by path from a box at offset (e.g.
// {"trak", "mdia", "minf"}); the first match at every level.
Box find(Bytes const& bytes, Box box, std::vector<std::string> const& path, size_t skip = 8)
{
  for (std::string const& type : path) {
    bool found = false;
    // The list of children is built once, before the loop, so box can be overwritten inside it.
    // The next path element then searches within the child just found.
    for (Box const& child : children(bytes, box.offset + skip, box.offset + box.size)) {
      if (child.type == type) {
        box = child;
        found = true;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "no " << type;
      return {};
    }
    // skip is the distance from the start of a box to its children. It applies to the starting box
    // alone; from the second level on, children follow the plain 8-byte header.
    skip = 8;
  }
  return box;
}

Bytes payload(Bytes const& bytes, Box const& box)
{
  return Bytes(bytes.begin() + box.offset + 8, bytes.begin() + box.offset + box.size);
}

// Turns digit pairs into bytes. Spaces may stand between pairs to show the fields, but not inside
// one, because two characters are taken at a time: "0319 00" gives 03, 19 and 00.
Bytes hex(char const* text)
{
  Bytes out;
  for (char const* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Puts a kept box in front of tail, so unknown(a, unknown(b)) lists a, then b. The node gets its
// own heap copy, header included, and does not depend on the caller's bytes.
unknown_atom_t* unknown(Bytes const& box, unknown_atom_t* tail = nullptr)
{
  unknown_atom_t* node = unknown_atom_init();
  node->atom_ = static_cast<unsigned char*>(malloc(box.size()));
  memcpy(node->atom_, box.data(), box.size());
  node->next_ = tail;
  return node;
}

// Builds a complete box with a big-endian size in front of the type. A body of 3 bytes gives the
// size 0000000B, and an empty body gives 8.
Bytes box_bytes(char const* type, Bytes const& body)
{
  Bytes out(8);
  uint32_t size = uint32_t(body.size() + 8);
  for (int i = 0; i != 4; ++i) {
    out[i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    out[4 + i] = static_cast<unsigned char>(type[i]);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Writes through the given function with exactly the room it needs, and
// checks that every smaller room fails without a byte stored past it.
template <typename Record>
Bytes write_checked(uint64_t (*write)(Record const*, unsigned char*, uint64_t), uint64_t (*size_of)(Record const*),
                    Record const* record)
{
  uint64_t const size = size_of(record);
  EXPECT_NE(size, 0u);
  if (size == 0)
    return {};
  size_t const guard = 64;
  // The rooms tried lie around the box header (0, 1, 7, 8), in the middle of the content, and one
  // byte short of enough. A very small record could fit in one of them, which the check below
  // skips.
  for (uint64_t capacity : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(8), size / 2, size - 1}) {
    if (capacity >= size)
      continue;
    // The writer is told about capacity bytes, while 64 more are really there. A store past the
    // limit therefore changes a guard byte that can be seen, instead of damaging other memory.
    Bytes room(capacity + guard, 0xA5);
    EXPECT_EQ(write(record, room.data(), capacity), 0u) << "capacity " << capacity;
    for (size_t i = capacity; i != room.size(); ++i) {
      if (room[i] != 0xA5) {
        ADD_FAILURE() << "byte stored at " << i << " with capacity " << capacity;
        break;
      }
    }
  }
  Bytes out(size + guard, 0xA5);
  EXPECT_EQ(write(record, out.data(), size), size);
  for (size_t i = size; i != out.size(); ++i)
    EXPECT_EQ(out[i], 0xA5);
  // Cuts off the guard bytes, so that callers see the box alone. The size field of the outermost
  // box then has to agree with the size computed beforehand.
  out.resize(size);
  EXPECT_EQ(be32(out.data()), size);
  return out;
}

Bytes write_moov(moov_t const* moov)
{
  return write_checked(moov_write, moov_write_size, moov);
}

// ------------------------------------------------------------------
// Record builders

hdlr_t* make_hdlr(uint32_t handler_type, char const* name, uint32_t predefined = 0)
{
  hdlr_t* hdlr = hdlr_init();
  hdlr->predefined_ = predefined;
  hdlr->handler_type_ = handler_type;
  // The record gets its own heap copy of the name. Without a name, name_ stays as hdlr_init left
  // it.
  if (name != nullptr)
    hdlr->name_ = strdup(name);
  return hdlr;
}

dref_t* make_dref(std::vector<uint32_t> const& flags)
{
  dref_t* dref = dref_init();
  dref->entry_count_ = uint32_t(flags.size());
  dref->table_ = alloc_rows<dref_table_t>(flags.size());
  for (size_t i = 0; i != flags.size(); ++i) {
    dref_table_init(&dref->table_[i]);
    dref->table_[i].flags_ = flags[i];
  }
  return dref;
}

// Builds tables that agree with each other: one chunk per offset, one sample in each chunk, 1024
// ticks and 512 bytes per sample. stsc has room for four rows, so a test can add one without a new
// allocation. The first chunk number in a row counts from 0. stsd starts without entries.
stbl_t* make_stbl(std::vector<uint64_t> const& offsets)
{
  stbl_t* stbl = stbl_init();
  stbl->stsd_ = stsd_init();
  stbl->stts_ = stts_init();
  stbl->stts_->entries_ = 1;
  stbl->stts_->table_ = alloc_rows<stts_table_t>(1);
  stbl->stts_->table_[0] = {uint32_t(offsets.size()), 1024};
  stbl->stsc_ = stsc_init();
  stbl->stsc_->entries_ = 1;
  stbl->stsc_->capacity_ = 4;
  stbl->stsc_->table_ = alloc_rows<stsc_table_t>(4);
  stbl->stsc_->table_[0] = {0, 1, 1};
  stbl->stsz_ = stsz_init();
  stbl->stsz_->sample_size_ = 512;
  stbl->stsz_->entries_ = uint32_t(offsets.size());
  stbl->stco_ = stco_init();
  stbl->stco_->entries_ = uint32_t(offsets.size());
  stbl->stco_->chunk_offsets_ = alloc_rows<uint64_t>(offsets.size());
  for (size_t i = 0; i != offsets.size(); ++i)
    stbl->stco_->chunk_offsets_[i] = offsets[i];
  return stbl;
}

// Builds a track with just enough records to be written. The handler type chooses the media
// header: vmhd for vide, smhd for anything else. By default there are two chunks, at 1000 and
// 2000.
trak_t* make_trak(uint32_t handler_type, std::vector<uint64_t> const& offsets = {1000, 2000})
{
  trak_t* trak = trak_init();
  trak->tkhd_ = tkhd_init();
  trak->mdia_ = mdia_init();
  trak->mdia_->mdhd_ = mdhd_init();
  trak->mdia_->hdlr_ = make_hdlr(handler_type, "Handler");
  trak->mdia_->minf_ = minf_init();
  minf_t* minf = trak->mdia_->minf_;
  if (handler_type == FOURCC('v', 'i', 'd', 'e'))
    minf->vmhd_ = vmhd_init();
  else
    minf->smhd_ = smhd_init();
  minf->dinf_ = dinf_init();
  minf->dinf_->dref_ = make_dref({1});
  minf->stbl_ = make_stbl(offsets);
  return trak;
}

// The tracks are attached, not copied, and go away with the movie. Tests still use their own trak
// pointers to change records between two writes.
moov_t* make_moov(std::vector<trak_t*> const& traks)
{
  moov_t* moov = moov_init();
  moov->mvhd_ = mvhd_init();
  for (trak_t* trak : traks)
    moov->traks_[moov->tracks_++] = trak;
  return moov;
}

struct MoovDeleter
{
  void operator()(moov_t* m) const { moov_exit(m); }
};
using MoovPtr = std::unique_ptr<moov_t, MoovDeleter>;

// The size is taken from the vector and not from the size field, so a wrong field cannot hide
// bytes from the checks.
Box whole(Bytes const& bytes)
{
  return {fourcc(be32(&bytes[4])), 0, bytes.size()};
}

// ------------------------------------------------------------------
// The box tree writer

TEST(AtomWriter, NullRowsWriteNothingAndUnknownBoxesFollowVerbatim)
{
  Bytes const first = box_bytes("udta", {1, 2, 3});
  Bytes const second = box_bytes("free", {});
  unknown_atom_t* list = unknown(first, unknown(second));
  mvhd_t* mvhd = mvhd_init();
  mvhd->version_ = 0;

  struct Case
  {
    char const* name;
    std::vector<atom_write_list_t> rows;
    unknown_atom_t const* unknown;
    Bytes expected;
  };
  Bytes all_unknown = first;
  all_unknown.insert(all_unknown.end(), second.begin(), second.end());
  std::vector<Case> const cases = {
    {"no rows, no list", {}, nullptr, {}},
    {"null rows only", {{FOURCC('m', 'v', 'h', 'd'), nullptr, nullptr}}, nullptr, {}},
    {"only unknown children", {{FOURCC('m', 'v', 'h', 'd'), nullptr, nullptr}}, list, all_unknown},
  };
  for (Case const& c : cases) {
    // The buffer is far larger than needed and filled with a pattern. The byte right after the
    // expected end must still be 0xEE, which shows that a null row stores nothing, not even an
    // empty header.
    Bytes out(256, 0xEE);
    mp4_writer_t w;
    mp4_writer_init(&w, out.data(), out.size());
    uint64_t end = atom_writer(c.unknown, c.rows.data(), unsigned(c.rows.size()), &w);
    ASSERT_TRUE(mp4_writer_ok(&w)) << c.name;
    ASSERT_EQ(end, c.expected.size()) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(end)), c.expected) << c.name;
    EXPECT_EQ(out[end], 0xEE) << c.name;
  }
  unknown_atom_exit(list);
  mvhd_exit(mvhd);
}

TEST(AtomWriter, OverflowStopsStoringButCountsTheSizeNeeded)
{
  Bytes const kept = box_bytes("free", Bytes(40, 7));
  unknown_atom_t* list = unknown(kept);
  // The kept box has 48 bytes and the writer is given 16. The position still advances to 48, the
  // size needed, but not even the first 16 bytes are stored. The 8 extra bytes catch a store past
  // the limit.
  Bytes out(16 + 8, 0x5A);
  mp4_writer_t w;
  mp4_writer_init(&w, out.data(), 16);
  atom_writer(list, nullptr, 0, &w);
  EXPECT_TRUE(w.overflow_);
  EXPECT_EQ(w.pos_, kept.size());
  for (unsigned char c : out)
    EXPECT_EQ(c, 0x5A);
  unknown_atom_exit(list);
}

// ------------------------------------------------------------------
// Movie structure

TEST(MoovWrite, ChildOrders)
{
  trak_t* video = make_trak(FOURCC('v', 'i', 'd', 'e'));
  trak_t* sound = make_trak(FOURCC('s', 'o', 'u', 'n'));
  video->edts_ = edts_init();
  video->edts_->elst_ = elst_init();
  video->unknown_atoms_ = unknown(box_bytes("tref", {9, 9, 9, 9}));
  // This hdlr sits in minf, not in mdia. It is held as an unknown box there and has to come out
  // behind stbl, without being taken for the track's own handler.
  sound->mdia_->minf_->unknown_atoms_ = unknown(box_bytes("hdlr", Bytes(25, 0)));
  moov_t* moov = make_moov({video, sound});
  moov->unknown_atoms_ = unknown(box_bytes("udta", {1}), unknown(box_bytes("iods", {2})));
  MoovPtr owner(moov);

  // Without mvex: mvhd, unknown children, tracks.
  Bytes out = write_moov(moov);
  Box root = whole(out);
  EXPECT_EQ(root.type, "moov");
  EXPECT_EQ(types(children(out, 8, out.size())), (std::vector<std::string>{"mvhd", "udta", "iods", "trak", "trak"}));

  moov->mvex_ = mvex_init();
  out = write_moov(moov);
  root = whole(out);
  auto top = children(out, 8, out.size());
  EXPECT_EQ(types(top), (std::vector<std::string>{"mvhd", "mvex", "udta", "iods", "trak", "trak"}));
  // An mvex without children is still written, as a bare 8-byte header, because the record exists.
  // A null pointer is what leaves a box out.
  EXPECT_EQ(top[1].size, 8u);

  // Adding mvex moved the tracks from positions 3 and 4 to positions 4 and 5.
  Box vtrak = top[4];
  Box strak = top[5];
  EXPECT_EQ(types(children(out, vtrak.offset + 8, vtrak.offset + vtrak.size)),
            (std::vector<std::string>{"tkhd", "mdia", "edts", "tref"}));
  EXPECT_EQ(types(children(out, strak.offset + 8, strak.offset + strak.size)),
            (std::vector<std::string>{"tkhd", "mdia"}));
  Box vmdia = find(out, vtrak, {"mdia"});
  EXPECT_EQ(types(children(out, vmdia.offset + 8, vmdia.offset + vmdia.size)),
            (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
  Box vminf = find(out, vmdia, {"minf"});
  EXPECT_EQ(types(children(out, vminf.offset + 8, vminf.offset + vminf.size)),
            (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
  Box sminf = find(out, strak, {"mdia", "minf"});
  EXPECT_EQ(types(children(out, sminf.offset + 8, sminf.offset + sminf.size)),
            (std::vector<std::string>{"smhd", "dinf", "stbl", "hdlr"}));
}

TEST(MoovWrite, HeaderVersionsAndTimeWidths)
{
  struct Case
  {
    uint32_t version;
    size_t mvhd, tkhd, mdhd;
  };
  // Payload sizes without the 8-byte box header. Version 1 widens three fields from 4 to 8 bytes,
  // creation time, modification time and duration, so each box grows by 12: 100 to 112, 84 to 96,
  // 24 to 36.
  for (Case c : {Case{0, 100, 84, 24}, Case{1, 112, 96, 36}}) {
    trak_t* trak = make_trak(FOURCC('v', 'i', 'd', 'e'));
    MoovPtr moov(make_moov({trak}));
    mvhd_t* mvhd = moov->mvhd_;
    mvhd->version_ = c.version;
    // The upper and lower halves differ, so the checks can tell which half was written. Version 0
    // keeps the low 32 bits: 0x1122334455667788 becomes 0x55667788.
    mvhd->creation_time_ = 0x1122334455667788ull;
    mvhd->modification_time_ = 0x0102030405060708ull;
    mvhd->timescale_ = 600;
    mvhd->duration_ = 0x00000001AABBCCDDull;
    mvhd->next_track_id_ = 3;
    trak->tkhd_->version_ = c.version;
    trak->tkhd_->track_id_ = 7;
    trak->tkhd_->duration_ = 0x00000002DEADBEEFull;
    trak->tkhd_->width_ = 160 << 16;
    mdhd_t* mdhd = trak->mdia_->mdhd_;
    mdhd->version_ = c.version;
    mdhd->timescale_ = 12800;
    mdhd->duration_ = 0x0000000300000005ull;
    // A language is packed as three letters of five bits, each less 0x60. For und these are 21, 14
    // and 4, and 21 << 10 | 14 << 5 | 4 is 0x55C4, the value expected below.
    mdhd->language_[0] = 'u';
    mdhd->language_[1] = 'n';
    mdhd->language_[2] = 'd';

    Bytes out = write_moov(moov.get());
    Box root = whole(out);
    Bytes m = payload(out, find(out, root, {"mvhd"}));
    Bytes t = payload(out, find(out, root, {"trak", "tkhd"}));
    Bytes d = payload(out, find(out, root, {"trak", "mdia", "mdhd"}));
    ASSERT_EQ(m.size(), c.mvhd);
    ASSERT_EQ(t.size(), c.tkhd);
    ASSERT_EQ(d.size(), c.mdhd);
    EXPECT_EQ(m[0], c.version);
    EXPECT_EQ(t[0], c.version);
    EXPECT_EQ(d[0], c.version);
    if (c.version == 0) {
      EXPECT_EQ(be32(&m[4]), 0x55667788u);
      EXPECT_EQ(be32(&m[8]), 0x05060708u);
      EXPECT_EQ(be32(&m[12]), 600u);
      EXPECT_EQ(be32(&m[16]), 0xAABBCCDDu);
      EXPECT_EQ(be32(&t[12]), 7u);
      EXPECT_EQ(be32(&t[20]), 0xDEADBEEFu);
      EXPECT_EQ(be32(&d[16]), 5u);
      EXPECT_EQ(be32(&d[20]) >> 16, 0x55C4u);
    } else {
      // Behind two 8-byte times the next field starts at 20, not at 12. In tkhd a reserved word
      // stands between the track id and the duration, which is why the duration is at 28 there and
      // at 24 in the other two.
      EXPECT_EQ(be64(&m[4]), 0x1122334455667788ull);
      EXPECT_EQ(be32(&m[20]), 600u);
      EXPECT_EQ(be64(&m[24]), 0x00000001AABBCCDDull);
      EXPECT_EQ(be32(&t[20]), 7u);
      EXPECT_EQ(be64(&t[28]), 0x00000002DEADBEEFull);
      EXPECT_EQ(be64(&d[24]), 0x0000000300000005ull);
      EXPECT_EQ(be32(&d[32]) >> 16, 0x55C4u);
    }
    // Fixed tails: rate, volume, matrix, next track id; tkhd width.
    size_t const tail = c.version == 0 ? 20 : 32;
    EXPECT_EQ(be32(&m[tail]), 0x00010000u);
    // The volume is an 8.8 fixed point number, so full volume starts with the byte 01. Two bytes
    // of volume and ten reserved ones follow the rate, which puts the matrix at tail + 16.
    EXPECT_EQ(m[tail + 4], 0x01);
    EXPECT_EQ(be32(&m[tail + 16]), 0x00010000u);  // matrix[0]
    EXPECT_EQ(be32(&m[m.size() - 4]), 3u);
    // tkhd ends with width and height, both as 16.16 fixed point, so the width starts 8 bytes
    // before the end.
    EXPECT_EQ(be32(&t[t.size() - 8]), 160u << 16);
  }
}

TEST(MoovWrite, LanguagePacking)
{
  // The record default of three 0x7F codes packs to 0x7FFF.
  trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'));
  trak->mdia_->mdhd_->version_ = 0;
  MoovPtr moov(make_moov({trak}));
  Bytes out = write_moov(moov.get());
  Bytes d = payload(out, find(out, whole(out), {"trak", "mdia", "mdhd"}));
  // 0x7F less 0x60 is 0x1F, so all 15 bits are set. The shift drops the 16 bits that follow the
  // language in the same word.
  EXPECT_EQ(be32(&d[20]) >> 16, 0x7FFFu);
}

TEST(MoovWrite, HandlerNames)
{
  char const* const name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  std::string const long_name(300, 'n');
  uint32_t const mhlr = FOURCC('m', 'h', 'l', 'r');
  struct Case
  {
    char const* title;
    uint32_t predefined;
    char const* name;
    Bytes name_bytes;  // what follows reserved3_
  };
  // A counted name is a length byte and the letters, with no zero at the end: 0x19 is 25. A count
  // is written when the component type is mhlr; the other cases end the name with a zero byte.
  Bytes counted(26);
  counted[0] = 0x19;
  memcpy(&counted[1], name25, 25);
  Bytes terminated(name25, name25 + 26);  // with its zero byte
  // One byte can count to 255, so a name of 300 letters is cut to 255 and the field takes 256
  // bytes. Without the cut the count would not match the letters that follow.
  Bytes capped(256, 'n');
  capped[0] = 0xFF;
  std::vector<Case> const cases = {
    {"counted", mhlr, name25, counted},
    {"zero-terminated", 0, name25, terminated},
    {"other component type", FOURCC('d', 'h', 'l', 'r'), name25, terminated},
    {"no name", 0, nullptr, {}},
    {"counted, longer than a count byte", mhlr, long_name.c_str(), capped},
  };
  for (Case const& c : cases) {
    trak_t* trak = make_trak(FOURCC('v', 'i', 'd', 'e'));
    // make_trak has already attached a handler; it is released first, since the pointer to it is
    // overwritten on the next line.
    hdlr_exit(trak->mdia_->hdlr_);
    trak->mdia_->hdlr_ = make_hdlr(FOURCC('v', 'i', 'd', 'e'), c.name, c.predefined);
    MoovPtr moov(make_moov({trak}));
    Bytes out = write_moov(moov.get());
    Bytes h = payload(out, find(out, whole(out), {"trak", "mdia", "hdlr"}));
    // The name starts after 24 fixed bytes: version word, component type, handler type and three
    // reserved words. A missing name adds nothing, not even a zero byte.
    ASSERT_GE(h.size(), 24u) << c.title;
    EXPECT_EQ(be32(&h[4]), c.predefined) << c.title;
    EXPECT_EQ(be32(&h[8]), FOURCC('v', 'i', 'd', 'e')) << c.title;
    EXPECT_EQ(Bytes(h.begin() + 24, h.end()), c.name_bytes) << c.title;
  }
}

TEST(MoovWrite, DataReferences)
{
  struct Case
  {
    std::vector<uint32_t> flags;
    Bytes expected;  // dref payload
  };
  // An entry is a url box of 12 bytes, a header plus one word. That word holds the version in its
  // top byte and the flags below, so 0x01000001 is version 1 with flag 1.
  std::vector<Case> const cases = {
    {{1}, hex("00000000 00000001 0000000C 75726C20 00000001")},
    // An empty table gets one self-contained entry.
    {{}, hex("00000000 00000001 0000000C 75726C20 00000001")},
    // Every entry is written with the word it holds, so the count matches.
    {{0, 1, 0x01000001},
     hex("00000000 00000003 0000000C 75726C20 00000000 0000000C 75726C20 00000001 0000000C 75726C20 01000001")},
    {{1, 1}, hex("00000000 00000002 0000000C 75726C20 00000001 0000000C 75726C20 00000001")},
  };
  for (Case const& c : cases) {
    trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'));
    dinf_t* dinf = trak->mdia_->minf_->dinf_;
    dref_exit(dinf->dref_);
    dinf->dref_ = make_dref(c.flags);
    MoovPtr moov(make_moov({trak}));
    Bytes out = write_moov(moov.get());
    Box dinf_box = find(out, whole(out), {"trak", "mdia", "minf", "dinf"});
    EXPECT_EQ(types(children(out, dinf_box.offset + 8, dinf_box.offset + dinf_box.size)),
              (std::vector<std::string>{"dref"}));
    EXPECT_EQ(payload(out, find(out, dinf_box, {"dref"})), c.expected);
  }
}

TEST(MoovWrite, EditListWidths)
{
  for (uint32_t version : {0u, 1u}) {
    trak_t* trak = make_trak(FOURCC('v', 'i', 'd', 'e'));
    trak->edts_ = edts_init();
    elst_t* elst = elst_init();
    trak->edts_->elst_ = elst;
    elst->version_ = version;
    elst->entry_count_ = 2;
    elst->table_ = alloc_rows<elst_table_t>(2);
    // A row holds duration, media time, and the whole and fractional parts of the rate. Media time
    // -1 marks an empty edit and has to stay -1 in both widths: FFFFFFFF in version 0, sixteen F
    // digits in version 1.
    elst->table_[0] = {1000, -1, 1, 0};
    // This duration needs more than 32 bits. Version 0 keeps the low half, 2, while version 1
    // writes it whole.
    elst->table_[1] = {0x100000002ull, 512, 1, 0x7FFF};
    MoovPtr moov(make_moov({trak}));
    Bytes out = write_moov(moov.get());
    Bytes e = payload(out, find(out, whole(out), {"trak", "edts", "elst"}));
    if (version == 0) {
      EXPECT_EQ(e, hex("00000000 00000002 000003E8 FFFFFFFF 0001 0000 00000002 00000200 0001 7FFF"));
    } else {
      EXPECT_EQ(e, hex("01000000 00000002 00000000000003E8 FFFFFFFFFFFFFFFF 0001 0000"
                       " 0000000100000002 0000000000000200 0001 7FFF"));
    }
  }
}

// ------------------------------------------------------------------
// Sample tables

TEST(StblWrite, ChildOrderAndTables)
{
  // 0xFFFFFFFF is the largest offset that a 32-bit entry can hold, so the table must still come
  // out as stco.
  trak_t* trak = make_trak(FOURCC('v', 'i', 'd', 'e'), {0x30, 0xFFFFFFFFull});
  stbl_t* stbl = trak->mdia_->minf_->stbl_;
  stbl->stss_ = stss_init();
  stbl->stss_->entries_ = 2;
  stbl->stss_->sample_numbers_ = alloc_rows<uint32_t>(2);
  stbl->stss_->sample_numbers_[0] = 1;
  stbl->stss_->sample_numbers_[1] = 26;
  stbl->ctts_ = ctts_init();
  stbl->ctts_->entries_ = 1;
  stbl->ctts_->table_ = alloc_rows<ctts_table_t>(1);
  stbl->ctts_->table_[0] = {2, 512};
  stbl->stsc_->entries_ = 2;
  // The record counts chunks from 0 and the file counts them from 1, so the 4 is written as 5. The
  // samples per chunk and the description index are written unchanged.
  stbl->stsc_->table_[1] = {4, 3, 2};
  stbl->stsz_->sample_size_ = 512;
  stbl->stsz_->entries_ = 1000;
  stbl->unknown_atoms_ = unknown(box_bytes("sgpd", {0, 0, 0, 0}));
  MoovPtr moov(make_moov({trak}));

  Bytes out = write_moov(moov.get());
  Box stbl_box = find(out, whole(out), {"trak", "mdia", "minf", "stbl"});
  EXPECT_EQ(types(children(out, stbl_box.offset + 8, stbl_box.offset + stbl_box.size)),
            (std::vector<std::string>{"stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "sgpd"}));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stts"})), hex("00000000 00000001 00000002 00000400"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"ctts"})), hex("00000000 00000001 00000002 00000200"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stsc"})),
            hex("00000000 00000002 00000001 00000001 00000001 00000005 00000003 00000002"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stsz"})), hex("00000000 00000200 000003E8"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stco"})), hex("00000000 00000002 00000030 FFFFFFFF"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stss"})), hex("00000000 00000002 00000001 0000001A"));
  EXPECT_EQ(payload(out, find(out, stbl_box, {"stsd"})), hex("00000000 00000000"));

  // A table of sizes follows only with sample_size_ 0.
  stbl->stsz_->sample_size_ = 0;
  // The entry count drops from 1000 to 2 together with the new table, because the writer reads as
  // many sizes as the count says.
  stbl->stsz_->entries_ = 2;
  stbl->stsz_->sample_sizes_ = alloc_rows<uint32_t>(2);
  stbl->stsz_->sample_sizes_[0] = 17;
  stbl->stsz_->sample_sizes_[1] = 0x01020304;
  out = write_moov(moov.get());
  EXPECT_EQ(payload(out, find(out, whole(out), {"trak", "mdia", "minf", "stbl", "stsz"})),
            hex("00000000 00000000 00000002 00000011 01020304"));
}

TEST(StblWrite, ChunkOffsetTableWidthAndInPlaceShift)
{
  struct Case
  {
    char const* title;
    std::vector<uint64_t> offsets;
    int force_co64;
    char const* type;
    Bytes expected;
  };
  std::vector<Case> const cases = {
    {"32-bit", {0x30, 0xFFFFFFFFull}, 0, "stco", hex("00000000 00000002 00000030 FFFFFFFF")},
    {"an offset past 4 GiB", {0x30, 0x100000000ull}, 0, "co64",
     hex("00000000 00000002 0000000000000030 0000000100000000")},
    {"asked for", {0x30}, 1, "co64", hex("00000000 00000001 0000000000000030")},
    {"no chunks", {}, 0, "stco", hex("00000000 00000000")},
  };
  for (Case const& c : cases) {
    trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'), c.offsets);
    stco_t* stco = trak->mdia_->minf_->stbl_->stco_;
    stco->write_co64_ = c.force_co64;
    MoovPtr moov(make_moov({trak}));
    // This test does not use write_checked, because it needs the buffer that was written last:
    // stco_inplace_ points into it, and the address is compared below.
    Bytes out(moov_write_size(moov.get()));
    ASSERT_EQ(moov_write(moov.get(), out.data(), out.size()), out.size()) << c.title;
    Box box = find(out, whole(out), {"trak", "mdia", "minf", "stbl", c.type});
    EXPECT_EQ(payload(out, box), c.expected) << c.title;
    // The remembered position is the start of the table's payload, behind the 8-byte header. From
    // there the version word is at 0, the count at 4 and the first offset at 8.
    EXPECT_EQ(stco->stco_inplace_, out.data() + box.offset + 8) << c.title;
    EXPECT_EQ(stco->stco_inplace_is_64_, std::string(c.type) == "co64") << c.title;
  }

  // Shifting in place: 32-bit entries must stay below 4 GiB, 64-bit ones
  // may pass it; a failed shift changes nothing.
  trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'), {0x10, 0xFFFFFF00ull});
  stco_t* stco = trak->mdia_->minf_->stbl_->stco_;
  MoovPtr moov(make_moov({trak}));
  Bytes out(moov_write_size(moov.get()));
  ASSERT_NE(moov_write(moov.get(), out.data(), out.size()), 0u);
  unsigned char* p = static_cast<unsigned char*>(stco->stco_inplace_);
  // 0xFFFFFF00 + 0x100 is 0x100000000, one more than 32 bits can hold. The first entry would have
  // fitted, yet it has to stay 0x10, so the whole table must be checked before anything is stored.
  EXPECT_EQ(stco_shift_offsets(stco, 0x100), 0);
  EXPECT_EQ(be32(p + 8), 0x10u);
  EXPECT_EQ(be32(p + 12), 0xFFFFFF00u);
  // The lower limit is 0: 0x10 - 0x11 would be negative, and the shift is refused.
  EXPECT_EQ(stco_shift_offsets(stco, -0x11), 0);
  EXPECT_EQ(be32(p + 8), 0x10u);
  // The largest shift that fits: 0xFFFFFF00 + 0xFF is 0xFFFFFFFF. The next shift takes the first
  // entry down to exactly 0, which is allowed too.
  EXPECT_EQ(stco_shift_offsets(stco, 0xFF), 1);
  EXPECT_EQ(be32(p + 8), 0x10Fu);
  EXPECT_EQ(be32(p + 12), 0xFFFFFFFFu);
  EXPECT_EQ(stco_shift_offsets(stco, -0x10F), 1);
  EXPECT_EQ(be32(p + 8), 0u);

  stco->write_co64_ = 1;
  // The wider table needs a larger buffer, and assign may move it. The old position is therefore
  // stale until moov_write has set a new one, and p has to be fetched again.
  out.assign(moov_write_size(moov.get()), 0);
  ASSERT_NE(moov_write(moov.get(), out.data(), out.size()), 0u);
  p = static_cast<unsigned char*>(stco->stco_inplace_);
  ASSERT_EQ(stco->stco_inplace_is_64_, 1);
  EXPECT_EQ(stco_shift_offsets(stco, 0x100), 1);
  // 0x10 + 0x100 is 0x110, although the earlier table had been shifted down to 0. Shifting changes
  // the written bytes and leaves the offsets in the record alone, so a new write starts from the
  // original values.
  EXPECT_EQ(be64(p + 8), 0x110ull);
  EXPECT_EQ(be64(p + 16), 0x100000000ull);
  EXPECT_EQ(stco_shift_offsets(stco, -0x111), 0);
  EXPECT_EQ(be64(p + 8), 0x110ull);
  // Nothing else in the written box moved.
  EXPECT_EQ(moov_write_size(moov.get()), out.size());

  // A table that has not been written has no position to shift, so the call reports failure
  // instead of following a null pointer.
  stco_t empty = {};
  EXPECT_EQ(stco_shift_offsets(&empty, 1), 0);
}

TEST(StblWrite, SizingLeavesTheTablePositionAlone)
{
  trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'));
  stco_t* stco = trak->mdia_->minf_->stbl_->stco_;
  MoovPtr moov(make_moov({trak}));
  // Any recognizable address will do here. Had sizing gone through the code that records the
  // position, the marker would have been replaced.
  unsigned char marker = 0;
  stco->stco_inplace_ = &marker;
  EXPECT_NE(moov_write_size(moov.get()), 0u);
  EXPECT_EQ(stco->stco_inplace_, &marker);
  // A write that runs out of room in the table leaves no stale position.
  Bytes small(moov_write_size(moov.get()) - 6);
  // The offset table is the last thing in this movie, with two entries of 4 bytes. Six bytes less
  // room ends the buffer inside the first entry, after the table header has already been written.
  EXPECT_EQ(moov_write(moov.get(), small.data(), small.size()), 0u);
  EXPECT_EQ(stco->stco_inplace_, nullptr);
}

TEST(StblWrite, RecordsThatCannotBeWrittenFail)
{
  struct Case
  {
    char const* title;
    void (*spoil)(stbl_t*);
  };
  std::vector<Case> const cases = {
    {"stts rows missing", [](stbl_t* s) { free(s->stts_->table_); s->stts_->table_ = nullptr; }},
    {"stsz sizes missing", [](stbl_t* s) { s->stsz_->sample_size_ = 0; }},
    {"chunk offsets missing",
     [](stbl_t* s) {
       free(s->stco_->chunk_offsets_);
       s->stco_->chunk_offsets_ = nullptr;
     }},
    {"kept box with a size below 8",
     [](stbl_t* s) {
       s->unknown_atoms_ = unknown(box_bytes("free", {}));
       // The last byte of the size field turns 8 into 4, less than the header itself, so the box
       // cannot be copied by its own size.
       s->unknown_atoms_->atom_[3] = 4;
     }},
    {"sample entries missing", [](stbl_t* s) { s->stsd_->entries_ = 1; }},
  };
  for (Case const& c : cases) {
    trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'));
    c.spoil(trak->mdia_->minf_->stbl_);
    MoovPtr moov(make_moov({trak}));
    // 4096 bytes are plenty for this movie, so a result of 0 comes from the damaged record and not
    // from a lack of room.
    Bytes room(4096, 0);
    EXPECT_EQ(moov_write_size(moov.get()), 0u) << c.title;
    EXPECT_EQ(moov_write(moov.get(), room.data(), room.size()), 0u) << c.title;
    // The last case claims one sample entry without having a table. The count is put back to 0
    // before the movie is released, so that the release does not walk rows that do not exist.
    moov->traks_[0]->mdia_->minf_->stbl_->stsd_->entries_ = 0;
  }
}

// A box needs an 8-byte header with a 32-bit size: one of 4 GiB or more
// cannot be written. Sizing never touches the kept boxes' bytes, so a kept
// box that only claims to be large is enough to show it.
TEST(StblWrite, BoxesOf4GiBOrMoreAreRefused)
{
  trak_t* trak = make_trak(FOURCC('s', 'o', 'u', 'n'));
  MoovPtr moov(make_moov({trak}));
  uint64_t const small = moov_write_size(moov.get());
  ASSERT_NE(small, 0u);
  struct Case
  {
    uint32_t claimed;
    bool fits;
  };
  // The boxes around the kept one add their own bytes. In the first case the total is 0xFFFFFFFF -
  // 64, just within 32 bits. In the second the kept box would fit by itself, but the boxes that
  // contain it would not.
  for (Case c : {Case{0xFFFFFFFFu - uint32_t(small) - 64, true}, Case{0xFFFFFFF0u, false}}) {
    unknown_atom_t* node = unknown(box_bytes("free", {}));
    for (int i = 0; i != 4; ++i)
      node->atom_[i] = static_cast<unsigned char>(c.claimed >> (24 - 8 * i));
    stbl_t* stbl = trak->mdia_->minf_->stbl_;
    stbl->unknown_atoms_ = node;
    EXPECT_EQ(moov_write_size(moov.get()), c.fits ? small + c.claimed : 0) << c.claimed;
    // The node really has 8 bytes. With 64 bytes of room the write has to give up before it copies
    // as much as the box claims, in the case that fits as well.
    Bytes room(64);
    EXPECT_EQ(moov_write(moov.get(), room.data(), room.size()), 0u);
    // The node is released here and then unlinked, so that neither the next case nor the release
    // of the movie meets it again.
    unknown_atom_exit(node);
    stbl->unknown_atoms_ = nullptr;
  }
}

// ------------------------------------------------------------------
// Sample descriptions

// A moov with one sound or video track whose stsd holds the given entry;
// returns the written stsd payload.
Bytes written_stsd(sample_entry_t const& entry, uint32_t handler)
{
  trak_t* trak = make_trak(handler);
  stsd_t* stsd = trak->mdia_->minf_->stbl_->stsd_;
  stsd->entries_ = 1;
  stsd->sample_entries_ = alloc_rows<sample_entry_t>(1);
  // A shallow copy: the row shares the caller's buffers. That is why the row is blanked again
  // after writing, before the movie is released at the end of the function.
  stsd->sample_entries_[0] = entry;
  MoovPtr moov(make_moov({trak}));
  Bytes out = write_moov(moov.get());
  // The entry's buffers belong to the caller.
  stsd->sample_entries_[0] = sample_entry_t{};
  stsd->entries_ = 0;
  return payload(out, find(out, whole(out), {"trak", "mdia", "minf", "stbl", "stsd"}));
}

// Borrows both arguments, so they have to outlive the entry. A null specific leaves the entry
// without decoder configuration.
sample_entry_t sound_entry(Bytes const* specific, audio_sample_entry_t* audio)
{
  sample_entry_t entry{};
  sample_entry_init(&entry);
  entry.fourcc_ = FOURCC('m', 'p', '4', 'a');
  entry.audio_ = audio;
  if (specific != nullptr) {
    entry.codec_private_data_ = specific->data();
    entry.codec_private_data_length_ = uint32_t(specific->size());
  }
  return entry;
}

TEST(StsdWrite, RawEntriesAreWrittenBackVerbatim)
{
  Bytes raw = hex("000000000000 0001 0000 0000 00000000 0001 0010 0000 0000 AC440000");
  // These descriptor lengths use the long form: 80808022 is 0x22 in four bytes. A rebuilt esds
  // would use one byte, so the comparison shows that the raw bytes were taken.
  Bytes esds = box_bytes("esds", hex("00000000 0380808022000200 0480808014401500000000"));
  Bytes btrt = box_bytes("btrt", hex("00000000 00005DC0 00005DC0"));
  raw.insert(raw.end(), esds.begin(), esds.end());
  raw.insert(raw.end(), btrt.begin(), btrt.end());
  sample_entry_t entry{};
  sample_entry_init(&entry);
  entry.fourcc_ = FOURCC('m', 'p', '4', 'a');
  // len_ covers what follows the entry's 8-byte header. The header itself is written from fourcc_
  // and the length.
  entry.len_ = uint32_t(raw.size());
  entry.buf_ = raw.data();
  audio_sample_entry_t ignored{};  // parsed fields are not used
  entry.audio_ = &ignored;
  Bytes stsd = written_stsd(entry, FOURCC('s', 'o', 'u', 'n'));
  Bytes expected = hex("00000000 00000001");
  Bytes whole_entry = box_bytes("mp4a", raw);
  expected.insert(expected.end(), whole_entry.begin(), whole_entry.end());
  EXPECT_EQ(stsd, expected);
}

TEST(StsdWrite, RebuiltSoundEntryEsds)
{
  audio_sample_entry_t* audio = audio_sample_entry_init();
  audio->channel_count_ = 1;
  audio->samplerate_ = 44100u << 16;
  struct Case
  {
    Bytes specific;
    Bytes esds_payload;
  };
  // In the first case the configuration takes 2 + 2 bytes, the descriptor around it 13 + 4 = 17
  // (0x11), and the outer one 3 + 19 + 3 = 25 (0x19). Without a configuration, tag 05 is left out
  // as a whole and the lengths fall to 13 (0x0D) and 21 (0x15).
  std::vector<Case> const cases = {
    {hex("1210"), hex("00000000 0319000100 041140150000000000000000000000 05021210 060102")},
    {{}, hex("00000000 0315000100 040D4015 0000000000000000000000 060102")},
  };
  for (Case const& c : cases) {
    sample_entry_t entry = sound_entry(c.specific.empty() ? nullptr : &c.specific, audio);
    Bytes stsd = written_stsd(entry, FOURCC('s', 'o', 'u', 'n'));
    Bytes esds = box_bytes("esds", c.esds_payload);
    Bytes expected = hex("00000000 00000001");
    Bytes fields = hex("000000000000 0001 0000 0000 00000000 0001 0010 0000 0000 AC440000");
    fields.insert(fields.end(), esds.begin(), esds.end());
    Bytes whole_entry = box_bytes("mp4a", fields);
    expected.insert(expected.end(), whole_entry.begin(), whole_entry.end());
    EXPECT_EQ(stsd, expected);
    EXPECT_EQ(esds.size(), c.specific.empty() ? 35u : 39u);
  }
  free(audio);
}

// The descriptor lengths of the decoder specific info (D), the decoder
// config descriptor (K) and the ES descriptor (E), as written in esds.
TEST(StsdWrite, DescriptorLengthEncoding)
{
  struct Case
  {
    uint32_t specific;
    Bytes d_length;
  };
  // A length is written in groups of 7 bits, highest first, with the top bit set on all but the
  // last byte. So 300 = 2 * 128 + 44 becomes 82 2C. The pairs 127 and 128, 16383 and 16384,
  // 2097151 and 2097152 lie on both sides of a step to one more byte.
  std::vector<Case> const cases = {
    {127, hex("7F")},         {128, hex("8100")},         {300, hex("822C")},
    {16383, hex("FF7F")},     {16384, hex("818000")},     {2097151, hex("FFFF7F")},
    {2097152, hex("81808000")}, {200, hex("8148")},
  };
  audio_sample_entry_t* audio = audio_sample_entry_init();
  for (Case const& c : cases) {
    Bytes specific(c.specific, 0x33);
    sample_entry_t entry = sound_entry(&specific, audio);
    Bytes stsd = written_stsd(entry, FOURCC('s', 'o', 'u', 'n'));
    // stsd header 8, entry header 8, fixed fields 28, esds header 8.
    ASSERT_GT(stsd.size(), 52u);
    Bytes esds(stsd.begin() + 52, stsd.end());
    // The esds box starts at 44, behind the stsd header of 8, the entry header of 8 and the 28
    // fixed bytes. Its size field counts its own header too.
    ASSERT_EQ(be32(&stsd[44]), esds.size() + 8);
    size_t p = 4;
    ASSERT_EQ(esds[p++], 3);
    // Reads one length and moves the position behind it. It stops at a byte without the top bit,
    // and after four bytes at the latest.
    auto read_len = [&](size_t& at) {
      uint32_t v = 0;
      for (int i = 0; i != 4; ++i) {
        unsigned char b = esds[at++];
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80))
          break;
      }
      return v;
    };
    size_t const e_at = p;
    uint32_t e = read_len(p);
    EXPECT_EQ(e, esds.size() - p) << c.specific;
    // Skips the stream id of two bytes and the flag byte, up to the tag of the next descriptor.
    p += 3;
    ASSERT_EQ(esds[p++], 4);
    uint32_t k = read_len(p);
    // 13 fixed bytes, the inner tag, the inner length and the data. This descriptor's length
    // therefore depends on how many bytes the inner length takes, not just on the data.
    EXPECT_EQ(k, 13 + 1 + c.d_length.size() + c.specific) << c.specific;
    p += 13;
    ASSERT_EQ(esds[p++], 5);
    EXPECT_EQ(Bytes(esds.begin() + long(p), esds.begin() + long(p + c.d_length.size())), c.d_length) << c.specific;
    size_t d_at = p;
    EXPECT_EQ(read_len(d_at), c.specific);
    p += c.d_length.size() + c.specific;
    EXPECT_EQ(Bytes(esds.begin() + long(p), esds.end()), hex("060102")) << c.specific;
    if (c.specific == 200) {
      // Worked through for 200: the config descriptor holds 13 + 1 + 2 + 200 = 216. The outer one
      // holds 3 + 1 + 2 + 216 + 3 = 225, written as 81 61. With version word, tag and length that
      // makes 4 + 1 + 2 + 225 = 232.
      EXPECT_EQ(esds.size(), 232u);
      EXPECT_EQ(Bytes(esds.begin() + long(e_at), esds.begin() + long(e_at + 2)), hex("8161"));
      EXPECT_EQ(k, 216u);
      EXPECT_EQ(e, 225u);
    }
  }
  free(audio);
}

TEST(StsdWrite, RebuiltVideoEntryAndBareEntry)
{
  video_sample_entry_t* video = video_sample_entry_init();
  video->width_ = 160;
  video->height_ = 90;
  // The compressor name is a counted string in a fixed field of 32 bytes: the count 4, four
  // letters, then zeros to the end.
  memcpy(video->compressor_name_, "\x04test", 5);
  Bytes avcc = hex("01 64 001F FF E1 0004 6764001F 01 0004 68EE3CB0");
  sample_entry_t entry{};
  sample_entry_init(&entry);
  entry.fourcc_ = FOURCC('a', 'v', 'c', '1');
  entry.video_ = video;
  entry.codec_private_data_ = avcc.data();
  entry.codec_private_data_length_ = uint32_t(avcc.size());
  Bytes stsd = written_stsd(entry, FOURCC('v', 'i', 'd', 'e'));

  Bytes fields = hex("000000000000 0001 0000 0000 00000000 00000000 00000000 00A0 005A 00480000 00480000 00000000 0001");
  Bytes name(32, 0);
  memcpy(name.data(), "\x04test", 5);
  fields.insert(fields.end(), name.begin(), name.end());
  Bytes tail = hex("0018 FFFF");
  fields.insert(fields.end(), tail.begin(), tail.end());
  // Checks the bytes typed in above before they serve as the expected value: 8 for the reserved
  // bytes and reference index, 70 for the video fields.
  ASSERT_EQ(fields.size(), 8u + 70u);
  Bytes avcc_box = box_bytes("avcC", avcc);
  fields.insert(fields.end(), avcc_box.begin(), avcc_box.end());
  Bytes expected = hex("00000000 00000001");
  Bytes whole_entry = box_bytes("avc1", fields);
  expected.insert(expected.end(), whole_entry.begin(), whole_entry.end());
  EXPECT_EQ(stsd, expected);

  // No decoder configuration: an empty avcC box.
  entry.codec_private_data_ = nullptr;
  entry.codec_private_data_length_ = 0;
  stsd = written_stsd(entry, FOURCC('v', 'i', 'd', 'e'));
  EXPECT_EQ(Bytes(stsd.end() - 8, stsd.end()), box_bytes("avcC", {}));

  // Neither video nor sound fields: header, reserved and reference index.
  sample_entry_t bare{};
  sample_entry_init(&bare);
  bare.fourcc_ = FOURCC('t', 'x', '3', 'g');
  stsd = written_stsd(bare, FOURCC('v', 'i', 'd', 'e'));
  // The whole entry is 16 bytes: the 8-byte header, six reserved bytes and the reference index 1.
  EXPECT_EQ(stsd, hex("00000000 00000001 00000010 74783367 000000000000 0001"));
  free(video);
}

// ------------------------------------------------------------------
// Fragments

struct MoofDeleter
{
  void operator()(moof_t* m) const { moof_exit(m); }
};

// A row holds duration, size, flags and composition offset. The run's flags decide which of them
// are written, so 0x300 writes duration and size and ignores the other two.
trun_t* make_trun(uint32_t flags, std::vector<trun_table_t> const& rows)
{
  trun_t* trun = trun_init();
  trun->flags_ = flags;
  trun->sample_count_ = uint32_t(rows.size());
  trun->table_ = alloc_rows<trun_table_t>(rows.size());
  for (size_t i = 0; i != rows.size(); ++i)
    trun->table_[i] = rows[i];
  return trun;
}

TEST(MoofWrite, FragmentLayout)
{
  std::unique_ptr<moof_t, MoofDeleter> moof(moof_init());
  moof->mfhd_ = mfhd_init();
  moof->mfhd_->sequence_number_ = 9;
  traf_t* traf = traf_init();
  moof->trafs_[moof->tracks_++] = traf;
  traf->tfhd_ = tfhd_init();
  traf->tfhd_->flags_ = 0;
  traf->tfhd_->track_id_ = 1;
  traf->trun_ = make_trun(0x300, {{10, 100, 0, 0}, {20, 200, 0, 0}});
  // A second run behind the first is written too, in list order.
  traf->trun_->next_ = make_trun(0x300, {{1, 1, 0, 0}});

  Bytes out = write_checked(moof_write, moof_write_size, static_cast<moof_t const*>(moof.get()));
  // 104 is 8 for moof, 16 for mfhd and 80 for traf. The 80 are 8 for traf itself, 16 for tfhd, 32
  // for the run with two rows and 24 for the run with one.
  ASSERT_EQ(out.size(), 104u);
  auto top = children(out, 8, out.size());
  ASSERT_EQ(types(top), (std::vector<std::string>{"mfhd", "traf"}));
  EXPECT_EQ(payload(out, top[0]), hex("00000000 00000009"));
  EXPECT_EQ(top[1].size, 80u);
  auto in_traf = children(out, top[1].offset + 8, top[1].offset + top[1].size);
  ASSERT_EQ(types(in_traf), (std::vector<std::string>{"tfhd", "trun", "trun"}));
  EXPECT_EQ(payload(out, in_traf[0]), hex("00000000 00000001"));
  EXPECT_EQ(payload(out, in_traf[1]), hex("00000300 00000002 0000000A 00000064 00000014 000000C8"));
  EXPECT_EQ(payload(out, in_traf[2]), hex("00000300 00000001 00000001 00000001"));

  // Optional fields by flag, kept children right after the header, a
  // uuid0 after the run.
  tfhd_t* tfhd = traf->tfhd_;
  // 0x3B sets the bits for the base offset (0x1), description index (0x2), default duration (0x8),
  // size (0x10) and flags (0x20), so all the optional fields follow the track id in that order.
  tfhd->flags_ = 0x3B;
  tfhd->base_data_offset_ = 0x0102030405060708ull;
  tfhd->sample_description_index_ = 2;
  tfhd->default_sample_duration_ = 3;
  tfhd->default_sample_size_ = 4;
  tfhd->default_sample_flags_ = 5;
  // The second run is released and unlinked before the first, so that releasing the first cannot
  // reach it again.
  trun_exit(traf->trun_->next_);
  traf->trun_->next_ = nullptr;
  trun_exit(traf->trun_);
  // 0xF05 asks for the data offset (0x1) and the first sample's flags (0x4) ahead of the rows, and
  // for all four fields in a row (0xF00). The data offset is signed, so -8 is written as FFFFFFF8.
  traf->trun_ = make_trun(0xF05, {{1, 2, 0x01010000, 4}});
  traf->trun_->data_offset_ = -8;
  traf->trun_->first_sample_flags_ = 0x02000000;
  traf->uuid0_ = uuid0_init();
  traf->uuid0_->pts_ = 0x1122334455667788ull;
  traf->uuid0_->duration_ = 10000000;
  traf->unknown_atoms_ = unknown(box_bytes("tfdt", hex("01000000 0000000000000000")));
  moof->unknown_atoms_ = unknown(box_bytes("pssh", {}));

  out = write_checked(moof_write, moof_write_size, static_cast<moof_t const*>(moof.get()));
  top = children(out, 8, out.size());
  ASSERT_EQ(types(top), (std::vector<std::string>{"mfhd", "pssh", "traf"}));
  in_traf = children(out, top[2].offset + 8, top[2].offset + top[2].size);
  ASSERT_EQ(types(in_traf), (std::vector<std::string>{"tfhd", "tfdt", "trun", "uuid"}));
  EXPECT_EQ(payload(out, in_traf[0]),
            hex("0000003B 00000001 0102030405060708 00000002 00000003 00000004 00000005"));
  EXPECT_EQ(payload(out, in_traf[2]),
            hex("00000F05 00000001 FFFFFFF8 02000000 00000001 00000002 01010000 00000004"));
  EXPECT_EQ(Bytes(out.begin() + long(in_traf[3].offset), out.begin() + long(in_traf[3].offset + in_traf[3].size)),
            hex("0000002C 75756964 6D1D9B0542D544E680E2141DAFF757B2 01000000 1122334455667788 0000000000989680"));
}

TEST(MoofWrite, FragmentReferenceBox)
{
  struct Case
  {
    uint32_t entries;
    size_t size;
    unsigned char count;
  };
  // Without entries the box has 8 + 16 + 4 + 1 = 29 bytes, and each entry adds two 64-bit values,
  // 16 bytes: 45, then 61. The record has two slots filled here, so a count of 5 is written as 2.
  for (Case c : {Case{2, 61, 2}, Case{1, 45, 1}, Case{0, 29, 0}, Case{5, 61, 2}}) {
    std::unique_ptr<moof_t, MoofDeleter> moof(moof_init());
    // Neither mfhd, tfhd nor a run is attached, and the write still succeeds: missing records are
    // left out.
    traf_t* traf = traf_init();
    moof->trafs_[moof->tracks_++] = traf;
    traf->uuid1_ = uuid1_init();
    traf->uuid1_->entries_ = c.entries;
    traf->uuid1_->pts_[0] = 1;
    traf->uuid1_->duration_[0] = 2;
    traf->uuid1_->pts_[1] = 3;
    traf->uuid1_->duration_[1] = 4;
    Bytes out = write_checked(moof_write, moof_write_size, static_cast<moof_t const*>(moof.get()));
    Box uuid = find(out, whole(out), {"traf", "uuid"});
    ASSERT_EQ(uuid.size, c.size) << c.entries;
    Bytes box(out.begin() + long(uuid.offset), out.begin() + long(uuid.offset + uuid.size));
    EXPECT_EQ(Bytes(box.begin() + 8, box.begin() + 28), hex("D4807EF2CA3946958E5426CB9E46A79F 01000000"));
    EXPECT_EQ(box[28], c.count);
    if (c.count == 2) {
      EXPECT_EQ(Bytes(box.begin() + 29, box.end()),
                hex("0000000000000001 0000000000000002 0000000000000003 0000000000000004"));
    }
  }
}

TEST(MvexWrite, UnknownChildrenThenTrackDefaults)
{
  trak_t* trak = make_trak(FOURCC('v', 'i', 'd', 'e'));
  MoovPtr moov(make_moov({trak}));
  mvex_t* mvex = mvex_init();
  moov->mvex_ = mvex;
  mvex->unknown_atoms_ = unknown(box_bytes("mehd", hex("00000000 00000FA0")));
  for (uint32_t id : {1u, 2u}) {
    trex_t* trex = trex_init();
    trex->track_id_ = id;
    trex->default_sample_description_index_ = 1;
    trex->default_sample_duration_ = 512;
    trex->default_sample_size_ = 0;
    trex->default_sample_flags_ = 0x01010000;
    mvex->trexs_[mvex->tracks_++] = trex;
  }
  Bytes out = write_moov(moov.get());
  Box mvex_box = find(out, whole(out), {"mvex"});
  // The header, mehd with 16 bytes, and two trex boxes of 32, each made of a header, a version
  // word and five fields.
  EXPECT_EQ(mvex_box.size, 8u + 16u + 32u + 32u);
  auto kids = children(out, mvex_box.offset + 8, mvex_box.offset + mvex_box.size);
  ASSERT_EQ(types(kids), (std::vector<std::string>{"mehd", "trex", "trex"}));
  EXPECT_EQ(payload(out, kids[2]), hex("00000000 00000002 00000001 00000200 00000000 01010000"));
}

// ------------------------------------------------------------------
// Fragment random access

struct MfraDeleter
{
  void operator()(mfra_t* m) const { mfra_exit(m); }
};

// traf, trun and sample are the widths in bytes of the three numbers at the end of a row. A row
// holds time, moof offset and those three numbers, which count from 0 in the record.
tfra_t* make_tfra(uint32_t version, uint32_t traf, uint32_t trun, uint32_t sample,
                  std::vector<tfra_table_t> const& rows)
{
  tfra_t* tfra = tfra_init();
  tfra->version_ = version;
  tfra->track_id_ = 1;
  tfra->length_size_of_traf_num_ = traf;
  tfra->length_size_of_trun_num_ = trun;
  tfra->length_size_of_sample_num_ = sample;
  for (tfra_table_t const& row : rows)
    EXPECT_EQ(tfra_add(tfra, &row), 1);
  return tfra;
}

TEST(MfraWrite, RandomAccessLayout)
{
  std::unique_ptr<mfra_t, MfraDeleter> mfra(mfra_init());
  mfra->tfras_[mfra->tracks_++] = make_tfra(0, 1, 1, 1, {{0, 1000, 0, 0, 0}});
  Bytes out = write_checked(mfra_write, mfra_write_size, static_cast<mfra_t const*>(mfra.get()));
  ASSERT_EQ(out.size(), 59u);
  // The total of 59 (0x3B) is 8 + 35 + 16. The three numbers are 0 in the record and 01 in the
  // file, since the file counts from 1. The word after the track id holds the widths less one, so
  // three widths of 1 give 0.
  EXPECT_EQ(out, hex("0000003B 6D667261"
                     " 00000023 74667261 00000000 00000001 00000000 00000001 00000000 000003E8 01 01 01"
                     " 00000010 6D66726F 00000000 0000003B"));

  // Length sizes 1, 2, 4; version 0 keeps the low 32 bits; version 1
  // writes 64-bit times; unknown children come first, a fresh mfro last.
  mfra->tfras_[0]->length_size_of_trun_num_ = 2;
  mfra->tfras_[0]->length_size_of_sample_num_ = 4;
  // Widths 1, 2 and 4 are stored less one in two bits each: 0 << 4 | 1 << 2 | 3 is 7. With 1
  // added, 0x1FF becomes 0200 in two bytes and 0x10203 becomes 00010204 in four.
  mfra->tfras_[0]->table_[0] = {0x100000005ull, 0x200000006ull, 0, 0x1FF, 0x10203};
  mfra->tfras_[mfra->tracks_++] = make_tfra(1, 1, 1, 1, {{0x100000005ull, 7, 1, 2, 3}});
  // This kept mfro names an old total, 0x63. It is written back like any other unknown box, so the
  // one at the end has to be built anew with the real size, which the last check works out from
  // the output.
  mfra->unknown_atoms_ = unknown(box_bytes("mfro", hex("00000000 00000063")));
  out = write_checked(mfra_write, mfra_write_size, static_cast<mfra_t const*>(mfra.get()));
  auto kids = children(out, 8, out.size());
  ASSERT_EQ(types(kids), (std::vector<std::string>{"mfro", "tfra", "tfra", "mfro"}));
  EXPECT_EQ(payload(out, kids[1]), hex("00000000 00000001 00000007 00000001 00000005 00000006 01 0200 00010204"));
  EXPECT_EQ(payload(out, kids[2]),
            hex("01000000 00000001 00000000 00000001 0000000100000005 0000000000000007 02 03 04"));
  Bytes mfro = hex("00000000");
  for (int shift = 24; shift >= 0; shift -= 8)
    mfro.push_back(static_cast<unsigned char>(out.size() >> shift));
  EXPECT_EQ(payload(out, kids[3]), mfro);
}

TEST(MfraWrite, LengthSizesOutsideOneToFourFail)
{
  // The width is stored less one in two bits, which leaves 1 to 4. Sizing has to refuse 0 and 5 as
  // well, so that it agrees with the write; 256 bytes would be enough room.
  for (uint32_t bad : {0u, 5u}) {
    std::unique_ptr<mfra_t, MfraDeleter> mfra(mfra_init());
    mfra->tfras_[mfra->tracks_++] = make_tfra(0, 1, bad, 1, {{0, 1000, 0, 0, 0}});
    Bytes room(256);
    EXPECT_EQ(mfra_write(mfra.get(), room.data(), room.size()), 0u);
    EXPECT_EQ(mfra_write_size(mfra.get()), 0u);
  }
}

}  // namespace
