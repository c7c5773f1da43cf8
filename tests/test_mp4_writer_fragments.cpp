// Fragment and random access writers on real files: the movie fragments
// of the fragmented test files are turned into records (by a small parser
// of this test), written with moof_write and put back in place of the
// originals; the file must still play as before. The random access box is
// read with mfra_read and written back with mfra_write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mp4_reader.h"
#include "mp4_writer.h"
#include "support.h"

namespace {

using corvena_test::be32;
using corvena_test::be64;

using Bytes = std::vector<unsigned char>;
using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::run;
using corvena_test::TempDir;
using corvena_test::write_file;

// Reads exactly four characters, so the literal must have at least four. The result is compared
// with be32 of the type bytes in a box header.
uint32_t type_of(char const* t)
{
  return FOURCC(t[0], t[1], t[2], t[3]);
}

// offset points at the 8-byte header and size includes it, so the children lie from offset + 8 to
// offset + size. The offset is only good for the buffer that was scanned.
struct Box
{
  uint32_t type;
  size_t offset;
  size_t size;
};

// Walks sibling boxes laid end to end in [from, to). A tail shorter than 8 bytes ends the walk
// silently.
std::vector<Box> boxes_in(Bytes const& bytes, size_t from, size_t to)
{
  std::vector<Box> out;
  while (from + 8 <= to) {
    size_t size = be32(&bytes[from]);
    // A size below 8 would stall the walk or cut into the header, so the size values 0 (to the
    // end) and 1 (64-bit size) are refused too. ADD_FAILURE does not return: the caller still gets
    // the boxes found so far.
    if (size < 8 || from + size > to) {
      ADD_FAILURE() << "bad box at " << from;
      break;
    }
    out.push_back({be32(&bytes[from + 4]), from, size});
    from += size;
  }
  return out;
}

// Copies the whole box, header included, and hangs it at the tail so that the source order is
// kept. The caller must store the returned head, which is the new node when the list was empty.
unknown_atom_t* append_unknown(unknown_atom_t* head, Bytes const& bytes, Box const& box)
{
  unknown_atom_t* node = unknown_atom_init();
  node->atom_ = static_cast<unsigned char*>(malloc(box.size));
  memcpy(node->atom_, &bytes[box.offset], box.size);
  if (head == nullptr)
    return node;
  unknown_atom_t* tail = head;
  while (tail->next_ != nullptr)
    tail = tail->next_;
  tail->next_ = node;
  return head;
}

unsigned char const tfxd[16] = {0x6D, 0x1D, 0x9B, 0x05, 0x42, 0xD5, 0x44, 0xE6,
                                0x80, 0xE2, 0x14, 0x1D, 0xAF, 0xF7, 0x57, 0xB2};

// A traf box as a record: tfhd, the first trun and a version 1 fragment
// time box are modelled, everything else is kept as it is.
traf_t* parse_traf(Bytes const& b, Box const& box)
{
  traf_t* traf = traf_init();
  for (Box const& c : boxes_in(b, box.offset + 8, box.offset + box.size)) {
    // p stands behind the box header: p[0] is the version and the low 24 bits of the first word
    // are the flags. A second tfhd or trun fails the null check below and is kept as an unknown
    // box.
    unsigned char const* p = &b[c.offset + 8];
    if (c.type == type_of("tfhd") && traf->tfhd_ == nullptr) {
      tfhd_t* tfhd = tfhd_init();
      tfhd->version_ = p[0];
      tfhd->flags_ = be32(p) & 0xFFFFFF;
      tfhd->track_id_ = be32(p + 4);
      p += 8;
      if (tfhd->flags_ & 0x01) {
        tfhd->base_data_offset_ = be64(p);
        p += 8;
      }
      // Entry n belongs to flag bit n + 1, in the order the fields are stored. The nullptr fills
      // the place of 0x04, which has no field here. With flags 0x38, three words are read:
      // duration, size and sample flags.
      uint32_t* fields[] = {&tfhd->sample_description_index_, nullptr, &tfhd->default_sample_duration_,
                            &tfhd->default_sample_size_, &tfhd->default_sample_flags_};
      for (int bit = 1; bit != 6; ++bit) {
        if ((tfhd->flags_ & (1u << bit)) && fields[bit - 1] != nullptr) {
          *fields[bit - 1] = be32(p);
          p += 4;
        }
      }
      traf->tfhd_ = tfhd;
    } else if (c.type == type_of("trun") && traf->trun_ == nullptr) {
      trun_t* trun = trun_init();
      trun->version_ = p[0];
      trun->flags_ = be32(p) & 0xFFFFFF;
      trun->sample_count_ = be32(p + 4);
      p += 8;
      if (trun->flags_ & 0x001) {
        trun->data_offset_ = int32_t(be32(p));
        p += 4;
      }
      if (trun->flags_ & 0x004) {
        trun->first_sample_flags_ = be32(p);
        p += 4;
      }
      // The extra row keeps the request above zero bytes when there are no samples, where calloc
      // may return null. Columns absent from the file stay 0.
      trun->table_ = static_cast<trun_table_t*>(calloc(trun->sample_count_ + 1, sizeof(trun_table_t)));
      for (uint32_t i = 0; i != trun->sample_count_; ++i) {
        trun_table_t* row = &trun->table_[i];
        // Columns follow flag bits 0x100, 0x200, 0x400 and 0x800 in this order. With flags 0x301
        // and 3 samples the payload is 8 + 4 + 3 * 8 = 36 bytes: fixed words, data offset, then a
        // duration and a size per sample.
        uint32_t* fields[] = {&row->sample_duration_, &row->sample_size_, &row->sample_flags_,
                              &row->sample_composition_time_offset_};
        for (int bit = 0; bit != 4; ++bit) {
          if (trun->flags_ & (0x100u << bit)) {
            *fields[bit] = be32(p);
            p += 4;
          }
        }
      }
      traf->trun_ = trun;
    } else if (c.type == type_of("uuid") && c.size == 44 && memcmp(p, tfxd, 16) == 0 && p[16] == 1 &&
               traf->uuid0_ == nullptr) {
      traf->uuid0_ = uuid0_init();
      traf->uuid0_->pts_ = be64(p + 20);
      traf->uuid0_->duration_ = be64(p + 28);
    } else {
      traf->unknown_atoms_ = append_unknown(traf->unknown_atoms_, b, c);
    }
  }
  return traf;
}

// Builds the record that moof_write turns back into bytes. A second mfhd, and track fragments
// beyond MAX_TRACKS, are kept as unknown boxes, so the array is never overrun.
moof_t* parse_moof(Bytes const& b, Box const& box)
{
  moof_t* moof = moof_init();
  for (Box const& c : boxes_in(b, box.offset + 8, box.offset + box.size)) {
    if (c.type == type_of("mfhd") && moof->mfhd_ == nullptr) {
      moof->mfhd_ = mfhd_init();
      moof->mfhd_->version_ = b[c.offset + 8];
      moof->mfhd_->flags_ = be32(&b[c.offset + 8]) & 0xFFFFFF;
      moof->mfhd_->sequence_number_ = be32(&b[c.offset + 12]);
    } else if (c.type == type_of("traf") && moof->tracks_ < MAX_TRACKS) {
      moof->trafs_[moof->tracks_++] = parse_traf(b, c);
    } else {
      moof->unknown_atoms_ = append_unknown(moof->unknown_atoms_, b, c);
    }
  }
  return moof;
}

// Lets unique_ptr release the record through the library's exit function, also when a failed
// ASSERT leaves the test early.
struct MoofDeleter
{
  void operator()(moof_t* m) const { moof_exit(m); }
};
struct MfraDeleter
{
  void operator()(mfra_t* m) const { mfra_exit(m); }
};

// The children of a box, as (type, bytes), in order.
std::vector<std::pair<uint32_t, Bytes>> parts(Bytes const& b, Box const& box)
{
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (Box const& c : boxes_in(b, box.offset + 8, box.offset + box.size))
    out.emplace_back(c.type, Bytes(b.begin() + long(c.offset), b.begin() + long(c.offset + c.size)));
  return out;
}

// Box by box equal to the source, the traf children compared as sets
// (the writer puts the boxes it does not model, such as tfdt, last).
void expect_same_moof(Bytes const& source, Box const& from, Bytes const& written, std::string const& where)
{
  // written holds a single moof, so its box starts at 0. The ASSERTs here return from this helper
  // only; the calling test goes on.
  Box to{type_of("moof"), 0, written.size()};
  auto a = parts(source, from);
  auto b = parts(written, to);
  ASSERT_EQ(a.size(), b.size()) << where;
  for (size_t i = 0; i != a.size(); ++i) {
    ASSERT_EQ(a[i].first, b[i].first) << where << " child " << i;
    if (a[i].first != type_of("traf")) {
      EXPECT_EQ(a[i].second, b[i].second) << where << " child " << i;
      continue;
    }
    // Each copy made by parts begins with its own header, hence offset 0 instead of the place in
    // the file.
    Box ta{a[i].first, 0, a[i].second.size()};
    Box tb{b[i].first, 0, b[i].second.size()};
    auto x = parts(a[i].second, ta);
    auto y = parts(b[i].second, tb);
    // Sorting by type and then bytes removes the order but keeps duplicates, so a box lost or
    // written twice still shows.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y) << where << " traf " << i;
  }
}

// Per stream, the packets of a framemd5 listing in order, by size and
// checksum, without the time stamps (which also decide the interleaving).
std::map<std::string, std::string> without_times(std::string const& framemd5)
{
  std::istringstream in(framemd5);
  std::string line;
  std::map<std::string, std::string> out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ','))
      fields.push_back(cell);
    // The cells are stream, dts, pts, duration, size and checksum. The row "0, 0, 0, 1024, 200,
    // abc" adds " 200, abc" to stream "0"; rows with another number of cells are left out.
    if (fields.size() == 6)
      out[fields[0]] += fields[4] + "," + fields[5] + "\n";
  }
  return out;
}

struct FragmentFile
{
  char const* name;
  bool has_mfra;
  // The track fragments hold a decode time box, which the writer puts
  // after the run (the boxes it does not model come last); players take
  // the decode time before the run, so the times differ from the source.
  bool has_tfdt;
};

// Found by googletest through the parameter's type; without it a failure would show the struct as
// raw bytes.
void PrintTo(FragmentFile const& file, std::ostream* out)
{
  *out << file.name;
}

class FragmentWriters : public ::testing::TestWithParam<FragmentFile>
{
};

TEST_P(FragmentWriters, RewrittenFragmentsPlayLikeTheSource)
{
  std::string const name = GetParam().name;
  Bytes const file = read_file(fixture(name));
  ASSERT_FALSE(file.empty());
  Bytes rebuilt = file;
  int fragments = 0;
  for (Box const& box : boxes_in(file, 0, file.size())) {
    if (box.type != type_of("moof"))
      continue;
    std::unique_ptr<moof_t, MoofDeleter> moof(parse_moof(file, box));
    uint64_t size = moof_write_size(moof.get());
    // Must hold before the copy below: an equal size keeps every later box in its place, so
    // offsets into the media data stay valid, and the copy cannot run into the next box.
    ASSERT_EQ(size, box.size) << name << " moof at " << box.offset;
    Bytes written(size);
    ASSERT_EQ(moof_write(moof.get(), written.data(), written.size()), size);
    expect_same_moof(file, box, written, name + " moof at " + std::to_string(box.offset));
    std::copy(written.begin(), written.end(), rebuilt.begin() + long(box.offset));
    ++fragments;
  }
  // Without a single moof the loop would have checked nothing and the test would pass.
  EXPECT_GT(fragments, 0);

  REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  std::string const path = dir.file("rebuilt" + std::filesystem::path(name).extension().string());
  write_file(path, rebuilt);
  std::string errors;
  // The null output decodes all mapped streams. Error text is captured as well, because ffmpeg can
  // report damaged data and still exit with 0.
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
  std::string const framemd5 = " -map 0 -c copy -f framemd5 - 2>/dev/null";
  std::string source_packets;
  std::string rebuilt_packets;
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + fixture(name) + "'" + framemd5, &source_packets), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "'" + framemd5, &rebuilt_packets), 0);
  // Two empty listings would compare equal, so the source must have produced at least one packet
  // row.
  EXPECT_NE(source_packets.find(", "), std::string::npos);
  if (GetParam().has_tfdt)
    EXPECT_EQ(without_times(rebuilt_packets), without_times(source_packets));
  else
    EXPECT_EQ(rebuilt_packets, source_packets);
}

TEST_P(FragmentWriters, RandomAccessBoxIsWrittenBackAsRead)
{
  if (!GetParam().has_mfra)
    GTEST_SKIP() << "no mfra";
  std::string const name = GetParam().name;
  Bytes const file = read_file(fixture(name));
  // Zeroed, so that a file without the box fails the type check below.
  Box mfra_box{};
  for (Box const& box : boxes_in(file, 0, file.size())) {
    if (box.type == type_of("mfra"))
      mfra_box = box;
  }
  ASSERT_EQ(mfra_box.type, type_of("mfra"));
  // The final comparison takes everything from the box to the end of the file, so nothing may
  // follow it.
  ASSERT_EQ(mfra_box.offset + mfra_box.size, file.size());
  mp4_context_t context{};
  // mfra_read is given the payload only, without the 8-byte header.
  std::unique_ptr<mfra_t, MfraDeleter> mfra(
    static_cast<mfra_t*>(mfra_read(&context, nullptr, &file[mfra_box.offset + 8], mfra_box.size - 8)));
  ASSERT_TRUE(mfra != nullptr);
  ASSERT_GT(mfra->tracks_, 0u);

  // As read, the old mfro is kept: it comes first, the fresh one last.
  uint64_t size = mfra_write_size(mfra.get());
  // An mfro takes 16 bytes: header, version and flags, and one size word.
  ASSERT_EQ(size, mfra_box.size + 16);
  Bytes written(size);
  ASSERT_EQ(mfra_write(mfra.get(), written.data(), written.size()), size);
  auto kids = parts(written, Box{type_of("mfra"), 0, written.size()});
  ASSERT_GE(kids.size(), 3u);
  EXPECT_EQ(kids.front().first, type_of("mfro"));
  EXPECT_EQ(kids.back().first, type_of("mfro"));
  // The last word of the closing mfro is the size of the whole mfra, which lets a reader find the
  // box from the end of the file.
  EXPECT_EQ(be32(&written[written.size() - 4]), size);

  // Without it, the box is the source's, byte for byte.
  unknown_atom_t** link = &mfra->unknown_atoms_;
  // link points at the pointer that leads to the node, so the head and later nodes are unlinked
  // alike. atom_ holds the full box, which puts the type at byte 4.
  while (*link != nullptr && be32((*link)->atom_ + 4) != type_of("mfro"))
    link = &(*link)->next_;
  ASSERT_TRUE(*link != nullptr);
  unknown_atom_t* old_mfro = *link;
  *link = old_mfro->next_;
  // Cut off first, so that freeing this node cannot reach those still in the list of mfra.
  old_mfro->next_ = nullptr;
  unknown_atom_exit(old_mfro);
  // The size is asked for again, since the record is now one box shorter.
  written.assign(mfra_write_size(mfra.get()), 0);
  ASSERT_EQ(mfra_write(mfra.get(), written.data(), written.size()), written.size());
  EXPECT_EQ(written, Bytes(file.begin() + long(mfra_box.offset), file.end()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FragmentWriters,
                         ::testing::Values(FragmentFile{"fragmented.mp4", true, true},
                                           FragmentFile{"fragmented_nomfra.mp4", false, true},
                                           FragmentFile{"fragmented_mfra.mp4", true, true},
                                           FragmentFile{"fragmented_dbmo.mp4", true, true},
                                           FragmentFile{"fragmented.ismv", true, false}),
                         [](testing::TestParamInfo<FragmentFile> const& info) {
                           // Test names may not hold dots, so "fragmented.mp4" becomes
                           // "fragmented_mp4". The extension stays in the name, which keeps it
                           // distinct from "fragmented_ismv".
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           return name;
                         });

}  // namespace
