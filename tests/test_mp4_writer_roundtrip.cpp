// The movie writer on real files: for every test file, the moov box is
// read, written, and read again; the two readings must agree field by
// field, writing the second reading must give the same bytes, and the
// written box must hold the same boxes as the source (child order aside).
// The written moov, put back into the file in place of the source's, must
// play exactly as the source does (packet checksums from ffmpeg).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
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

// Turns a box type, read big-endian with be32, back into its text: 0x6d6f6f76 gives "moov".
std::string fourcc(uint32_t type)
{
  std::string s;
  // The highest byte comes first, and the cast keeps just the low 8 bits of each shift. The
  // counter is signed so that the step below 0 ends the loop.
  for (int shift = 24; shift >= 0; shift -= 8)
    s += static_cast<char>(type >> shift);
  return s;
}

// One box located in a byte vector. Offsets count from the start of that vector, not from the
// parent, so the payload starts at offset + header and the box ends at offset + size. An empty
// type stands for "not found".
struct Box
{
  std::string type;
  size_t offset;  // of the header
  size_t header;  // 8 or 16
  // Header included; the 64-bit and "to the end" size forms are already resolved here.
  size_t size;
};

// Walks the sibling boxes in [from, to) without going into them. An empty range gives an empty
// list, and a tail of 1 to 7 bytes, too short for a header, is passed over silently.
std::vector<Box> boxes_in(Bytes const& bytes, size_t from, size_t to)
{
  std::vector<Box> out;
  while (from + 8 <= to) {
    uint64_t size = be32(&bytes[from]);
    size_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (size == 1) {
      size = be64(&bytes[from + 8]);
      header = 16;
    } else if (size == 0) {
      // Size 0 means that the box runs to the end of the enclosing range.
      size = to - from;
    }
    // A 64-bit size of 0 would keep the walk on the same box for ever, and a box reaching past the
    // range would send callers outside it. The failure is not fatal: the boxes found so far are
    // still returned.
    if (size < header || from + size > to) {
      ADD_FAILURE() << "bad box at " << from;
      break;
    }
    out.push_back({fourcc(be32(&bytes[from + 4])), from, header, size_t(size)});
    from += size;
  }
  return out;
}

// unique_ptr calls this for non-null pointers only, so a refused reading never reaches moov_exit.
struct MoovDeleter
{
  void operator()(moov_t* m) const { moov_exit(m); }
};
using MoovPtr = std::unique_ptr<moov_t, MoovDeleter>;

// Takes the payload alone: the caller skips the box header and leaves it out of size. A null
// result means the reader refused the box, and callers check for it before use.
MoovPtr read_moov(unsigned char const* payload, uint64_t size)
{
  mp4_context_t context{};
  return MoovPtr(static_cast<moov_t*>(moov_read(&context, nullptr, payload, size)));
}

// Asks for the size first and then writes into a buffer of exactly that size. The result includes
// the moov header, so callers skip 8 bytes before reading it back. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
Bytes write_moov(moov_t const* moov)
{
  uint64_t size = moov_write_size(moov);
  EXPECT_NE(size, 0u);
  Bytes out(size);
  EXPECT_EQ(moov_write(moov, out.data(), out.size()), size);
  return out;
}

// ------------------------------------------------------------------
// Record comparison

#define SAME(field) EXPECT_EQ(a->field, b->field) << where << " " #field
// Takes the length from sizeof, so the field must be a true array and not a pointer. Like SAME, it
// expects the names a, b and where in the calling scope, which is why the comparisons below open
// blocks that define a and b anew.
#define SAME_ARRAY(field)                                                  \
  for (size_t i_ = 0; i_ != sizeof(a->field) / sizeof(a->field[0]); ++i_) \
  EXPECT_EQ(a->field[i_], b->field[i_]) << where << " " #field "[" << i_ << "]"

// Both present or both absent; true when there is something to compare.
template <typename T>
bool both(T const* a, T const* b, std::string const& where)
{
  // Compares presence, not addresses, since two readings own separate records. If just one side is
  // there, the failure is reported here and false keeps the caller from dereferencing the null
  // one.
  EXPECT_EQ(a == nullptr, b == nullptr) << where;
  return a != nullptr && b != nullptr;
}

// Walks both lists in step, so the order of the unknown boxes counts as well as their bytes. Each
// atom_ begins with its own 32-bit size, which covers the header too.
void same_unknown(unknown_atom_t const* a, unknown_atom_t const* b, std::string const& where)
{
  size_t n = 0;
  for (; a != nullptr && b != nullptr; a = a->next_, b = b->next_, ++n) {
    uint32_t size = be32(a->atom_);
    // The sizes must agree before memcmp, or it could read past the shorter box. ASSERT leaves
    // this helper only; the caller goes on with its other comparisons.
    ASSERT_EQ(size, be32(b->atom_)) << where << " unknown box " << n;
    EXPECT_EQ(memcmp(a->atom_, b->atom_, size), 0) << where << " unknown box " << n;
  }
  // The loop stops at the end of the shorter list. With 2 boxes against 3, a is null here and b is
  // not, which reports the difference.
  EXPECT_EQ(a == nullptr, b == nullptr) << where << " unknown box count";
}

// Compares n rows as raw bytes, so a failure names the table but not the row. The caller must have
// checked that both tables hold n rows.
template <typename T>
void same_rows(T const* a, T const* b, uint64_t n, std::string const& where)
{
  // An empty table may be null on one side and allocated on the other; neither is a difference,
  // and memcmp is not given a null pointer.
  if (n == 0)
    return;
  ASSERT_TRUE(a != nullptr && b != nullptr) << where;
  EXPECT_EQ(memcmp(a, b, n * sizeof(T)), 0) << where;
}

// Offset of a pointer into an entry's raw bytes, or -1 when null.
long offset_in(sample_entry_t const* entry, unsigned char const* p)
{
  // Each reading has its own buffer, so equal positions have different addresses. Comparing
  // distances from buf_ removes that difference, and -1 cannot be mistaken for a position inside
  // the buffer.
  return p == nullptr ? -1 : long(p - entry->buf_);
}

// Checks the raw bytes of the entry and then the values parsed from it. Pointers into the entry
// are compared as offsets.
void same_sample_entry(sample_entry_t const* a, sample_entry_t const* b, std::string const& where)
{
  SAME(len_);
  SAME(fourcc_);
  ASSERT_EQ(a->buf_ == nullptr, b->buf_ == nullptr) << where;
  // SAME(len_) has already reported unequal lengths; the test here keeps memcmp within the shorter
  // buffer.
  if (a->buf_ != nullptr && a->len_ == b->len_) {
    EXPECT_EQ(memcmp(a->buf_, b->buf_, a->len_), 0) << where << " buf_";
  }
  // The video and audio parts are compared for presence only.
  EXPECT_EQ(a->video_ == nullptr, b->video_ == nullptr) << where;
  EXPECT_EQ(a->audio_ == nullptr, b->audio_ == nullptr) << where;
  SAME(codec_private_data_length_);
  EXPECT_EQ(offset_in(a, a->codec_private_data_), offset_in(b, b->codec_private_data_)) << where;
  SAME(nal_unit_length_);
  SAME(sps_length_);
  EXPECT_EQ(offset_in(a, a->sps_), offset_in(b, b->sps_)) << where;
  SAME(pps_length_);
  EXPECT_EQ(offset_in(a, a->pps_), offset_in(b, b->pps_)) << where;
  SAME(wFormatTag);
  SAME(nChannels);
  SAME(nSamplesPerSec);
  SAME(nAvgBytesPerSec);
  SAME(nBlockAlign);
  SAME(wBitsPerSample);
  SAME(samplerate_hi_);
  SAME(samplerate_lo_);
  SAME(object_type_id_);
  SAME(max_bitrate_);
  SAME(avg_bitrate_);
}

// Each table goes through the same steps: presence, then entry count, then rows. The counts are
// ASSERTs because the rows are compared up to a's count; a mismatch ends this function, so the
// later tables of the track are not compared, while other tracks still are.
void same_stbl(stbl_t const* a, stbl_t const* b, std::string const& where)
{
  same_unknown(a->unknown_atoms_, b->unknown_atoms_, where);
  if (both(a->stsd_, b->stsd_, where + " stsd")) {
    std::string const w = where + " stsd";
    stsd_t const* x = a->stsd_;
    stsd_t const* y = b->stsd_;
    EXPECT_EQ(x->version_, y->version_) << w;
    EXPECT_EQ(x->flags_, y->flags_) << w;
    ASSERT_EQ(x->entries_, y->entries_) << w;
    for (uint32_t i = 0; i != x->entries_; ++i)
      same_sample_entry(&x->sample_entries_[i], &y->sample_entries_[i], w + " entry " + std::to_string(i));
  }
  if (both(a->stts_, b->stts_, where + " stts")) {
    EXPECT_EQ(a->stts_->version_, b->stts_->version_);
    EXPECT_EQ(a->stts_->flags_, b->stts_->flags_);
    ASSERT_EQ(a->stts_->entries_, b->stts_->entries_) << where;
    same_rows(a->stts_->table_, b->stts_->table_, a->stts_->entries_, where + " stts");
  }
  if (both(a->ctts_, b->ctts_, where + " ctts")) {
    EXPECT_EQ(a->ctts_->flags_, b->ctts_->flags_);
    ASSERT_EQ(a->ctts_->entries_, b->ctts_->entries_) << where;
    same_rows(a->ctts_->table_, b->ctts_->table_, a->ctts_->entries_, where + " ctts");
  }
  if (both(a->stss_, b->stss_, where + " stss")) {
    ASSERT_EQ(a->stss_->entries_, b->stss_->entries_) << where;
    same_rows(a->stss_->sample_numbers_, b->stss_->sample_numbers_, a->stss_->entries_, where + " stss");
  }
  if (both(a->stsc_, b->stsc_, where + " stsc")) {
    ASSERT_EQ(a->stsc_->entries_, b->stsc_->entries_) << where;
    same_rows(a->stsc_->table_, b->stsc_->table_, a->stsc_->entries_, where + " stsc");
  }
  if (both(a->stsz_, b->stsz_, where + " stsz")) {
    EXPECT_EQ(a->stsz_->sample_size_, b->stsz_->sample_size_) << where;
    ASSERT_EQ(a->stsz_->entries_, b->stsz_->entries_) << where;
    // A nonzero sample_size_ is the size of every sample, and the box then carries no table of
    // sizes. The table is compared only when the common size is 0.
    if (a->stsz_->sample_size_ == 0)
      same_rows(a->stsz_->sample_sizes_, b->stsz_->sample_sizes_, a->stsz_->entries_, where + " stsz");
  }
  if (both(a->stco_, b->stco_, where + " stco")) {
    // Only the offsets are compared, not whether they were stored as stco or co64. The box
    // comparison tells those apart by their type.
    ASSERT_EQ(a->stco_->entries_, b->stco_->entries_) << where;
    same_rows(a->stco_->chunk_offsets_, b->stco_->chunk_offsets_, a->stco_->entries_, where + " stco");
  }
}

// Compares a track from the top down. A failed ASSERT or a missing mdia or minf ends the work on
// this track alone, and same_moov goes on to the next one.
void same_trak(trak_t const* ta, trak_t const* tb, std::string const& where)
{
  same_unknown(ta->unknown_atoms_, tb->unknown_atoms_, where);
  if (both(ta->tkhd_, tb->tkhd_, where + " tkhd")) {
    tkhd_t const* a = ta->tkhd_;
    tkhd_t const* b = tb->tkhd_;
    SAME(version_);
    SAME(flags_);
    SAME(creation_time_);
    SAME(modification_time_);
    SAME(track_id_);
    // Reserved and predefined fields are compared like the others, so a nonzero value in the
    // source has to survive the writing.
    SAME(reserved_);
    SAME(duration_);
    SAME_ARRAY(reserved2_);
    SAME(layer_);
    SAME(predefined_);
    SAME(volume_);
    SAME(reserved3_);
    SAME_ARRAY(matrix_);
    SAME(width_);
    SAME(height_);
  }
  if (both(ta->edts_, tb->edts_, where + " edts")) {
    same_unknown(ta->edts_->unknown_atoms_, tb->edts_->unknown_atoms_, where + " edts");
    if (both(ta->edts_->elst_, tb->edts_->elst_, where + " elst")) {
      elst_t const* a = ta->edts_->elst_;
      elst_t const* b = tb->edts_->elst_;
      SAME(version_);
      SAME(flags_);
      // The count is settled before the loop indexes b's table with a's count.
      ASSERT_EQ(a->entry_count_, b->entry_count_) << where;
      for (uint32_t i = 0; i != a->entry_count_; ++i) {
        SAME(table_[i].segment_duration_);
        SAME(table_[i].media_time_);
        SAME(table_[i].media_rate_integer_);
        SAME(table_[i].media_rate_fraction_);
      }
    }
  }
  // Everything further down hangs from mdia, so without it on both sides there is nothing left to
  // compare.
  if (!both(ta->mdia_, tb->mdia_, where + " mdia"))
    return;
  mdia_t const* ma = ta->mdia_;
  mdia_t const* mb = tb->mdia_;
  same_unknown(ma->unknown_atoms_, mb->unknown_atoms_, where + " mdia");
  if (both(ma->mdhd_, mb->mdhd_, where + " mdhd")) {
    mdhd_t const* a = ma->mdhd_;
    mdhd_t const* b = mb->mdhd_;
    SAME(version_);
    SAME(flags_);
    SAME(creation_time_);
    SAME(modification_time_);
    SAME(timescale_);
    SAME(duration_);
    SAME_ARRAY(language_);
    SAME(predefined_);
  }
  if (both(ma->hdlr_, mb->hdlr_, where + " hdlr")) {
    hdlr_t const* a = ma->hdlr_;
    hdlr_t const* b = mb->hdlr_;
    SAME(version_);
    SAME(flags_);
    SAME(predefined_);
    SAME(handler_type_);
    SAME(reserved1_);
    SAME(reserved2_);
    SAME(reserved3_);
    // The name may be absent, and EXPECT_STREQ compares the text up to the NUL, not the pointers.
    if (both(a->name_, b->name_, where + " hdlr name")) {
      EXPECT_STREQ(a->name_, b->name_) << where;
    }
  }
  if (!both(ma->minf_, mb->minf_, where + " minf"))
    return;
  minf_t const* fa = ma->minf_;
  minf_t const* fb = mb->minf_;
  same_unknown(fa->unknown_atoms_, fb->unknown_atoms_, where + " minf");
  if (both(fa->vmhd_, fb->vmhd_, where + " vmhd")) {
    vmhd_t const* a = fa->vmhd_;
    vmhd_t const* b = fb->vmhd_;
    SAME(version_);
    SAME(flags_);
    SAME(graphics_mode_);
    SAME_ARRAY(opcolor_);
  }
  if (both(fa->smhd_, fb->smhd_, where + " smhd")) {
    smhd_t const* a = fa->smhd_;
    smhd_t const* b = fb->smhd_;
    SAME(version_);
    SAME(flags_);
    SAME(balance_);
    SAME(reserved_);
  }
  // The && matters: dref_ is looked up only after both dinf_ pointers are known to be non-null.
  if (both(fa->dinf_, fb->dinf_, where + " dinf") && both(fa->dinf_->dref_, fb->dinf_->dref_, where + " dref")) {
    dref_t const* a = fa->dinf_->dref_;
    dref_t const* b = fb->dinf_->dref_;
    SAME(version_);
    SAME(flags_);
    ASSERT_EQ(a->entry_count_, b->entry_count_) << where;
    // Only the flags of each entry are compared here; the remaining bytes of dref are covered by
    // the box comparison, which treats dref as a leaf.
    for (uint32_t i = 0; i != a->entry_count_; ++i)
      SAME(table_[i].flags_);
  }
  if (both(fa->stbl_, fb->stbl_, where + " stbl"))
    same_stbl(fa->stbl_, fb->stbl_, where + " stbl");
}

// Entry point of the record comparison: the first argument is the source reading, the second the
// reading of what was written. Differences are reported as test failures, so there is no result to
// check.
void same_moov(moov_t const* ma, moov_t const* mb)
{
  std::string const where = "moov";
  same_unknown(ma->unknown_atoms_, mb->unknown_atoms_, where);
  if (both(ma->mvhd_, mb->mvhd_, "mvhd")) {
    mvhd_t const* a = ma->mvhd_;
    mvhd_t const* b = mb->mvhd_;
    SAME(version_);
    SAME(flags_);
    SAME(creation_time_);
    SAME(modification_time_);
    SAME(timescale_);
    SAME(duration_);
    SAME(rate_);
    SAME(volume_);
    SAME(reserved1_);
    SAME_ARRAY(reserved2_);
    SAME_ARRAY(matrix_);
    SAME_ARRAY(predefined_);
    SAME(next_track_id_);
  }
  if (both(ma->mvex_, mb->mvex_, "mvex")) {
    same_unknown(ma->mvex_->unknown_atoms_, mb->mvex_->unknown_atoms_, "mvex");
    // Both the number of trex records and, further down, the number of tracks must agree before
    // a's count is used to index b's arrays.
    ASSERT_EQ(ma->mvex_->tracks_, mb->mvex_->tracks_);
    for (uint32_t i = 0; i != ma->mvex_->tracks_; ++i) {
      trex_t const* a = ma->mvex_->trexs_[i];
      trex_t const* b = mb->mvex_->trexs_[i];
      // Hides the outer name on purpose of SAME, which prints whatever "where" is in scope; a
      // failure then names the trex by its index.
      std::string const where = "trex " + std::to_string(i);
      SAME(version_);
      SAME(flags_);
      SAME(track_id_);
      SAME(default_sample_description_index_);
      SAME(default_sample_duration_);
      SAME(default_sample_size_);
      SAME(default_sample_flags_);
    }
  }
  ASSERT_EQ(ma->tracks_, mb->tracks_);
  for (uint32_t i = 0; i != ma->tracks_; ++i)
    same_trak(ma->traks_[i], mb->traks_[i], "trak " + std::to_string(i));
}

// ------------------------------------------------------------------
// Box comparison with the source, child order aside

bool is_container(std::string const& type)
{
  // Only types whose payload is nothing but child boxes belong here. stsd and dref have fields
  // ahead of their children, which boxes_in would misread as a box header, so they are compared as
  // plain bytes.
  static std::set<std::string> const containers = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "mvex"};
  return containers.count(type) != 0;
}

// Compares box a of bytes x with box b of bytes y. Containers whose bytes
// differ are compared child by child, children matched by type and rank
// among children of that type. Differences go to diffs, reorderings to
// moved.
void compare_boxes(Bytes const& x, Box const& a, Bytes const& y, Box const& b, std::string const& path,
                   std::vector<std::string>* diffs, std::vector<std::string>* moved)
{
  // Equal payloads settle the whole subtree without a walk. The payload lengths are compared
  // first, which keeps std::equal inside y. Headers are left out: a box of 108 bytes with an
  // 8-byte header and one of 116 with a 16-byte header both hold 100 bytes, and differ in header
  // form alone.
  if (a.size - a.header == b.size - b.header &&
      std::equal(x.begin() + long(a.offset + a.header), x.begin() + long(a.offset + a.size),
                 y.begin() + long(b.offset + b.header))) {
    if (a.header != b.header)
      diffs->push_back(path + ": header form");
    return;
  }
  // A leaf has no children to narrow the difference down to, so the path is all that is reported.
  if (!is_container(a.type)) {
    diffs->push_back(path + ": bytes differ");
    return;
  }
  std::vector<Box> xs = boxes_in(x, a.offset + a.header, a.offset + a.size);
  std::vector<Box> ys = boxes_in(y, b.offset + b.header, b.offset + b.size);
  // Groups the children of b by type, in file order, so that the second trak of one side meets the
  // second trak of the other wherever they stand.
  std::map<std::string, std::vector<Box>> by_type;
  for (Box const& c : ys)
    by_type[c.type].push_back(c);
  std::map<std::string, size_t> rank;
  std::vector<std::string> order_x, order_y;
  for (Box const& c : xs)
    order_x.push_back(c.type);
  for (Box const& c : ys)
    order_y.push_back(c.type);
  // Compares the sequences of types only. A missing or extra child changes the sequence too, so it
  // is listed here as well as in diffs.
  if (order_x != order_y) {
    std::string text = path + ":";
    for (auto const& t : order_x)
      text += " " + t;
    text += " ->";
    for (auto const& t : order_y)
      text += " " + t;
    moved->push_back(text);
  }
  for (Box const& c : xs) {
    // Counts from 0 per type, so the second trak gets k = 1 and the path "trak[1]". It counts
    // missing children too, and after the loop holds the number of a's children of each type.
    size_t k = rank[c.type]++;
    std::string child_path = path + "/" + c.type + "[" + std::to_string(k) + "]";
    // Looking up a type that b lacks creates an empty list, so even k = 0 is reported as missing.
    if (k >= by_type[c.type].size()) {
      diffs->push_back(child_path + ": missing");
      continue;
    }
    compare_boxes(x, c, y, by_type[c.type][k], child_path, diffs, moved);
  }
  for (auto const& [type, list] : by_type) {
    // With 3 traks in b and 2 in a, this reports 1 extra. The comparison comes before the
    // subtraction because the values are unsigned and would wrap when b has fewer.
    if (list.size() > rank[type])
      diffs->push_back(path + "/" + type + ": " + std::to_string(list.size() - rank[type]) + " extra");
  }
}

// ------------------------------------------------------------------

std::vector<std::string> movie_files()
{
  // Supplies the test parameters, so a file added to the directory is tested without a change
  // here. Extensions are matched in lower case only.
  std::vector<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(CORVENA_FIXTURES)) {
    std::string ext = entry.path().extension().string();
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4a" || ext == ".ismv")
      names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no particular order; sorting keeps the order of the tests stable
  // between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// Loads one test file and reads its moov before each test. Every test gets a new object, so one
// test cannot change the bytes or records of another. file_ is declared before source_ and is
// therefore destroyed after it.
class WriterRoundTrip : public ::testing::TestWithParam<std::string>
{
protected:
  void SetUp() override
  {
    file_ = read_file(fixture(GetParam()));
    ASSERT_FALSE(file_.empty());
    // Looks at the top level only; if there were several moov boxes, the last would be used.
    for (Box const& box : boxes_in(file_, 0, file_.size())) {
      if (box.type == "moov")
        moov_box_ = box;
    }
    // The type is still empty when no moov was found. A fatal failure in SetUp also keeps the test
    // body from running.
    ASSERT_EQ(moov_box_.type, "moov");
    source_ = read_moov(&file_[moov_box_.offset + moov_box_.header], moov_box_.size - moov_box_.header);
    ASSERT_TRUE(source_ != nullptr) << "the reader refused " << GetParam();
  }

  Bytes file_;
  Box moov_box_{};
  MoovPtr source_;
};

TEST_P(WriterRoundTrip, ReadWriteReadGivesTheSameRecords)
{
  Bytes written = write_moov(source_.get());
  // Makes sure that the type at bytes 4 to 7 exists before it is read.
  ASSERT_GE(written.size(), 8u);
  EXPECT_EQ(fourcc(be32(&written[4])), "moov");
  // The written moov is taken to have an 8-byte header, so its payload starts at byte 8.
  MoovPtr again = read_moov(written.data() + 8, written.size() - 8);
  ASSERT_TRUE(again != nullptr);
  // An ASSERT that fails inside same_moov does not end this test, so the byte comparison below
  // still runs.
  same_moov(source_.get(), again.get());
  // Writing what was read back gives the same bytes.
  EXPECT_EQ(write_moov(again.get()), written);
}

// The first child of the given type, or an empty box.
Box child(Bytes const& bytes, Box const& box, std::string const& type)
{
  // An empty box gives the range 0 to 0 and so no children. Lookups can therefore be nested
  // without checking each step: a missing minf yields an empty stbl.
  for (Box const& c : boxes_in(bytes, box.offset + box.header, box.offset + box.size)) {
    if (c.type == type)
      return c;
  }
  return {};
}

// The reader gives a track without chunks a media duration of 0; make the
// source say the same so that it can be compared with what was written.
void zero_duration_of_tracks_without_chunks(Bytes* file, Box const& moov)
{
  for (Box const& trak : boxes_in(*file, moov.offset + moov.header, moov.offset + moov.size)) {
    if (trak.type != "trak")
      continue;
    Box mdia = child(*file, trak, "mdia");
    Box mdhd = child(*file, mdia, "mdhd");
    Box stbl = child(*file, child(*file, mdia, "minf"), "stbl");
    Box stco = child(*file, stbl, "stco");
    // Chunk offsets are stored in either stco or co64; the entry count is at the same place in
    // both.
    if (stco.type.empty())
      stco = child(*file, stbl, "co64");
    // The count sits at byte 12, after 8 bytes of header and 4 of version and flags. A track with
    // neither table counts as having no chunks, and one without mdhd has no duration to clear.
    if (mdhd.type.empty() || (!stco.type.empty() && be32(&(*file)[stco.offset + 12]) != 0))
      continue;
    unsigned char* payload = &(*file)[mdhd.offset + 8];
    // The first payload byte is the version. In version 0 the duration follows 4 bytes of version
    // and flags and three 4-byte fields, at 16. In version 1 the two times take 8 bytes each,
    // which puts it at 4 + 8 + 8 + 4 = 24 and makes it 8 bytes long.
    if (payload[0] == 0)
      memset(payload + 16, 0, 4);
    else
      memset(payload + 24, 0, 8);
  }
}

TEST_P(WriterRoundTrip, WrittenMoovHoldsTheSourceBoxes)
{
  Bytes written = write_moov(source_.get());
  // The written bytes are one moov box starting at 0, so its Box is filled in by hand.
  Box out{"moov", 0, 8, written.size()};
  std::vector<std::string> diffs;
  std::vector<std::string> moved;
  // A copy, so that clearing durations leaves file_ as it was read.
  Bytes source = file_;
  zero_duration_of_tracks_without_chunks(&source, moov_box_);
  // The source goes first: "missing" then means that the writer dropped a box, and "extra" that it
  // added one.
  compare_boxes(source, moov_box_, written, out, "moov", &diffs, &moved);
  std::ostringstream text;
  for (auto const& d : diffs)
    text << "  " << d << "\n";
  EXPECT_TRUE(diffs.empty()) << GetParam() << " differs from the source:\n" << text.str();
  EXPECT_EQ(written.size(), moov_box_.size);
  // Child orders that differ from the source are expected; list them.
  for (auto const& m : moved)
    std::cout << GetParam() << " reordered " << m << "\n";
  // Only when no children changed places can the two boxes be compared byte for byte, header
  // included.
  if (moved.empty()) {
    EXPECT_EQ(Bytes(source.begin() + long(moov_box_.offset), source.begin() + long(moov_box_.offset + moov_box_.size)),
              written);
  }
}

// The file with its moov box replaced by the written one at the same
// place: chunk offsets and fragment offsets stay valid when the sizes
// agree; a smaller written box is followed by a free box.
TEST_P(WriterRoundTrip, WrittenMoovPlaysLikeTheSource)
{
  REQUIRE_TOOL("ffmpeg");
  Bytes written = write_moov(source_.get());
  // A larger moov would push the media back and make the chunk offsets wrong.
  ASSERT_LE(written.size(), moov_box_.size);
  size_t const gap = moov_box_.size - written.size();
  // A free box needs 8 bytes for its own header, so a gap of 1 to 7 bytes could not be filled.
  ASSERT_TRUE(gap == 0 || gap >= 8) << gap;
  Bytes rebuilt(file_.begin(), file_.begin() + long(moov_box_.offset));
  rebuilt.insert(rebuilt.end(), written.begin(), written.end());
  if (gap != 0) {
    // The size goes in big-endian and counts the header: a gap of 300 gives the bytes 00 00 01 2c.
    Bytes free_box(gap, 0);
    for (int i = 0; i != 4; ++i)
      free_box[i] = static_cast<unsigned char>(gap >> (24 - 8 * i));
    memcpy(&free_box[4], "free", 4);
    rebuilt.insert(rebuilt.end(), free_box.begin(), free_box.end());
  }
  rebuilt.insert(rebuilt.end(), file_.begin() + long(moov_box_.offset + moov_box_.size), file_.end());
  // Equal lengths confirm that everything behind the moov is still at its old offset.
  ASSERT_EQ(rebuilt.size(), file_.size());

  TempDir dir;
  std::string const path = dir.file("rebuilt" + std::filesystem::path(GetParam()).extension().string());
  write_file(path, rebuilt);
  std::string errors;
  // Decodes every stream and discards the result. Error messages are sent to the captured output,
  // so damage that ffmpeg reports but survives still fails the test.
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
  std::string source_packets;
  std::string rebuilt_packets;
  // With -c copy the packets are hashed undecoded, so the listing shows whether timing, sizes and
  // data were found alike. Messages are dropped to keep them out of the compared text.
  std::string const framemd5 = " -map 0 -c copy -f framemd5 - 2>/dev/null";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + fixture(GetParam()) + "'" + framemd5, &source_packets), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "'" + framemd5, &rebuilt_packets), 0);
  // Guards against two empty listings, which would compare as equal.
  EXPECT_NE(source_packets.find(", "), std::string::npos);
  EXPECT_EQ(rebuilt_packets, source_packets);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriterRoundTrip, ::testing::ValuesIn(movie_files()),
                         [](testing::TestParamInfo<std::string> const& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "h264_baseline.mp4" becomes "h264_baseline_mp4". They must also be
                           // unique: two files differing only in punctuation would clash.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           return name;
                         });

// The movie's unknown children are written between mvhd and the tracks:
// the user-data box that follows the tracks in the source comes first.
TEST(WriterRoundTripOrder, UserDataAfterTracksIsWrittenBeforeThem)
{
  Bytes file = read_file(fixture("h264_baseline.mp4"));
  Box moov{};
  for (Box const& box : boxes_in(file, 0, file.size())) {
    if (box.type == "moov")
      moov = box;
  }
  ASSERT_EQ(moov.type, "moov");
  MoovPtr record = read_moov(&file[moov.offset + 8], moov.size - 8);
  ASSERT_TRUE(record != nullptr);
  Bytes written = write_moov(record.get());
  std::vector<std::string> types;
  // Starts at 8 to step over the moov header and list its children.
  for (Box const& b : boxes_in(written, 8, written.size()))
    types.push_back(b.type);
  EXPECT_EQ(types, (std::vector<std::string>{"mvhd", "udta", "trak", "trak"}));
}

// The chunk offsets written as co64 or stco and then shifted in place, with
// the media moved by the same amount behind the new moov (and a free box
// of the given size): the file must play as the source does.
TEST(WriterRoundTripOffsets, ShiftedOffsetsPlay)
{
  REQUIRE_TOOL("ffmpeg");
  std::string const name = "h264_aac_bframes.mp4";
  Bytes const file = read_file(fixture(name));
  Box moov{};
  for (Box const& box : boxes_in(file, 0, file.size())) {
    if (box.type == "moov")
      moov = box;
  }
  ASSERT_EQ(moov.type, "moov");
  std::string source_packets;
  std::string const framemd5 = " -map 0 -c copy -f framemd5 - 2>/dev/null";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + fixture(name) + "'" + framemd5, &source_packets), 0);

  struct Case
  {
    int co64;
    // Whole size of the free box, header included, so it must be 0 or at least 8.
    size_t padding;
  };
  // Covers 64-bit offsets without a free box, then 32-bit and 64-bit offsets with one of 1000
  // bytes.
  for (Case c : {Case{1, 0}, Case{0, 1000}, Case{1, 1000}}) {
    MoovPtr record = read_moov(&file[moov.offset + 8], moov.size - 8);
    ASSERT_TRUE(record != nullptr);
    // Has to be set before the size is asked for, since a co64 entry takes 8 bytes and an stco
    // entry 4.
    for (uint32_t i = 0; i != record->tracks_; ++i)
      record->traks_[i]->mdia_->minf_->stbl_->stco_->write_co64_ = c.co64;
    Bytes written(moov_write_size(record.get()));
    ASSERT_EQ(moov_write(record.get(), written.data(), written.size()), written.size());
    // How far the media moves: if the old moov has 2000 bytes, the new one 2400 and the free box
    // 1000, delta is 1400. It is signed because the new moov may be smaller. One delta for all
    // chunks is right only when the media lies behind the moov.
    int64_t const delta = int64_t(written.size()) - int64_t(moov.size) + int64_t(c.padding);
    for (uint32_t i = 0; i != record->tracks_; ++i) {
      stco_t const* stco = record->traks_[i]->mdia_->minf_->stbl_->stco_;
      EXPECT_EQ(stco->stco_inplace_is_64_, c.co64);
      // Changes the offsets inside the bytes just written, so it must come after moov_write and
      // while that buffer is still in place. The offsets held in the record stay as they were,
      // which the comparison below depends on.
      ASSERT_EQ(stco_shift_offsets(stco, delta), 1);
    }
    // Read back: every offset moved by delta.
    MoovPtr again = read_moov(written.data() + 8, written.size() - 8);
    ASSERT_TRUE(again != nullptr);
    for (uint32_t i = 0; i != record->tracks_; ++i) {
      stco_t const* before = record->traks_[i]->mdia_->minf_->stbl_->stco_;
      stco_t const* after = again->traks_[i]->mdia_->minf_->stbl_->stco_;
      ASSERT_EQ(before->entries_, after->entries_);
      // A negative delta wraps when made unsigned, and the addition wraps back: 1000 plus the
      // unsigned form of -16 gives 984.
      for (uint32_t k = 0; k != before->entries_; ++k)
        ASSERT_EQ(after->chunk_offsets_[k], before->chunk_offsets_[k] + uint64_t(delta));
    }

    // The parts follow in the order assumed by delta: bytes before the moov, new moov, free box,
    // then the rest of the file.
    Bytes rebuilt(file.begin(), file.begin() + long(moov.offset));
    rebuilt.insert(rebuilt.end(), written.begin(), written.end());
    if (c.padding != 0) {
      Bytes free_box(c.padding, 0);
      for (int i = 0; i != 4; ++i)
        free_box[i] = static_cast<unsigned char>(c.padding >> (24 - 8 * i));
      memcpy(&free_box[4], "free", 4);
      rebuilt.insert(rebuilt.end(), free_box.begin(), free_box.end());
    }
    rebuilt.insert(rebuilt.end(), file.begin() + long(moov.offset + moov.size), file.end());
    TempDir dir;
    std::string const path = dir.file("shifted.mp4");
    write_file(path, rebuilt);
    std::string errors;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "");
    std::string packets;
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "'" + framemd5, &packets), 0);
    EXPECT_EQ(packets, source_packets) << "co64 " << c.co64 << " padding " << c.padding;
  }
}

}  // namespace
