// Box model records: defaults, copies, release of owned children, the
// fragment records, and the ADTS header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "mp4_io.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The identity matrix in the fixed-point form of the movie and track headers: 1.0 is 0x00010000 in
// the first two columns (16.16) but 0x40000000 in the last one (2.30).
uint32_t const UNITY[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// MP4 header times count seconds from the start of 1904, so the offset between that date and the
// Unix epoch is added to the system clock.
uint64_t now_since_1904()
{
  return (uint64_t)time(nullptr) + 2082844800ull;
}

// Gives a record a buffer it can own: the exit functions release with free, so a pointer into a
// vector or to a literal would not do.
unsigned char* heap_bytes(Bytes const& bytes)
{
  auto* p = (unsigned char*)malloc(bytes.size());
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

// A verbatim box of `size` bytes (header included).
unknown_atom_t* unknown_box(uint32_t size)
{
  unknown_atom_t* atom = unknown_atom_init();
  // The size goes into the last byte of the big-endian size field only, so it must be at least 4
  // for the write and below 256 to be stored whole. The type stays zero. The buffer belongs to the
  // record from here on.
  atom->atom_ = (unsigned char*)calloc(size, 1);
  atom->atom_[3] = (unsigned char)size;
  return atom;
}

TEST(Records, HeaderDefaults)
{
  // The clock is read before and after the three records are made, since a second may pass in
  // between; a test for one exact time would fail now and then.
  uint64_t const before = now_since_1904();
  mvhd_t* mvhd = mvhd_init();
  tkhd_t* tkhd = tkhd_init();
  mdhd_t* mdhd = mdhd_init();
  uint64_t const after = now_since_1904();
  ASSERT_TRUE(mvhd && tkhd && mdhd);

  EXPECT_EQ(mvhd->version_, 1u);
  EXPECT_EQ(mvhd->flags_, 0u);
  EXPECT_GE(mvhd->creation_time_, before);
  EXPECT_LE(mvhd->creation_time_, after);
  EXPECT_EQ(mvhd->modification_time_, mvhd->creation_time_);
  EXPECT_EQ(mvhd->timescale_, 10000000u);
  EXPECT_EQ(mvhd->duration_, 0u);
  // 1.0 as 16.16 fixed point; the volume below is 1.0 as 8.8.
  EXPECT_EQ(mvhd->rate_, 0x00010000u);
  EXPECT_EQ(mvhd->volume_, 0x0100);
  EXPECT_EQ(memcmp(mvhd->matrix_, UNITY, sizeof UNITY), 0);
  for (uint32_t v : mvhd->predefined_)
    EXPECT_EQ(v, 0u);
  EXPECT_EQ(mvhd->next_track_id_, 1u);

  EXPECT_EQ(tkhd->version_, 1u);
  // The three low flag bits mark a track as enabled, used in the movie and used in the preview.
  EXPECT_EQ(tkhd->flags_, 7u);
  EXPECT_GE(tkhd->creation_time_, before);
  EXPECT_EQ(tkhd->modification_time_, tkhd->creation_time_);
  EXPECT_EQ(tkhd->track_id_, 0u);
  EXPECT_EQ(tkhd->volume_, 0x0100);
  EXPECT_EQ(memcmp(tkhd->matrix_, UNITY, sizeof UNITY), 0);
  EXPECT_EQ(tkhd->width_, 0u);
  EXPECT_EQ(tkhd->height_, 0u);

  EXPECT_EQ(mdhd->version_, 1u);
  EXPECT_GE(mdhd->creation_time_, before);
  EXPECT_EQ(mdhd->modification_time_, mdhd->creation_time_);
  EXPECT_EQ(mdhd->timescale_, 10000000u);
  // The reader adds 0x60 to each 5-bit language field, so 0x7f stands for the field value 31, with
  // its five bits set.
  EXPECT_EQ(mdhd->language_[0], 0x7fu);
  EXPECT_EQ(mdhd->language_[1], 0x7fu);
  EXPECT_EQ(mdhd->language_[2], 0x7fu);

  vmhd_t* vmhd = vmhd_init();
  EXPECT_EQ(vmhd->flags_, 1u);
  EXPECT_EQ(vmhd->graphics_mode_, 0);
  elst_t* elst = elst_init();
  EXPECT_EQ(elst->version_, 1u);
  EXPECT_EQ(elst->table_, nullptr);

  mvhd_exit(mvhd);
  tkhd_exit(tkhd);
  mdhd_exit(mdhd);
  vmhd_exit(vmhd);
  elst_exit(elst);
}

TEST(Records, ContainersStartEmpty)
{
  moov_t* moov = moov_init();
  EXPECT_EQ(moov->unknown_atoms_, nullptr);
  EXPECT_EQ(moov->mvhd_, nullptr);
  EXPECT_EQ(moov->tracks_, 0u);
  EXPECT_EQ(moov->mvex_, nullptr);
  EXPECT_EQ(moov->is_indexed_, 0);
  trak_t* trak = trak_init();
  EXPECT_EQ(trak->samples_, nullptr);
  EXPECT_EQ(trak->chunks_, nullptr);
  EXPECT_EQ(trak->samples_size_, 0u);
  stco_t* stco = stco_init();
  EXPECT_EQ(stco->stco_inplace_, nullptr);
  EXPECT_EQ(stco->stco_inplace_is_64_, 0);
  EXPECT_EQ(stco->write_co64_, 0);
  stsc_t* stsc = stsc_init();
  EXPECT_EQ(stsc->capacity_, 0u);
  EXPECT_EQ(stsc->table_, nullptr);
  stco_exit(stco);
  stsc_exit(stsc);
  trak_exit(trak);
  moov_exit(moov);
}

// A complete movie tree with every optional child filled; releasing it
// must free everything (checked by the sanitizer build).
TEST(Records, MovieTreeReleasesEverythingItOwns)
{
  moov_t* moov = moov_init();
  moov->unknown_atoms_ = unknown_box(8);
  // A second box on the chain makes the release follow next_ instead of stopping at the head.
  moov->unknown_atoms_->next_ = unknown_box(12);
  moov->mvhd_ = mvhd_init();
  // Two full tracks, so that the release has to visit each used slot of traks_ and not just the
  // first.
  for (int t = 0; t != 2; ++t) {
    trak_t* trak = trak_init();
    trak->unknown_atoms_ = unknown_box(8);
    trak->tkhd_ = tkhd_init();
    trak->edts_ = edts_init();
    trak->edts_->elst_ = elst_init();
    trak->edts_->elst_->entry_count_ = 1;
    trak->edts_->elst_->table_ = (elst_table_t*)calloc(1, sizeof(elst_table_t));
    trak->mdia_ = mdia_init();
    trak->mdia_->mdhd_ = mdhd_init();
    trak->mdia_->hdlr_ = hdlr_init();
    // The name must come from the heap, because hdlr_exit releases it along with the record.
    trak->mdia_->hdlr_->name_ = strdup("VideoHandler");
    minf_t* minf = minf_init();
    trak->mdia_->minf_ = minf;
    minf->vmhd_ = vmhd_init();
    minf->smhd_ = smhd_init();
    minf->dinf_ = dinf_init();
    minf->dinf_->dref_ = dref_init();
    minf->dinf_->dref_->entry_count_ = 1;
    minf->dinf_->dref_->table_ = (dref_table_t*)calloc(1, sizeof(dref_table_t));
    minf->dinf_->dref_->table_[0].name_ = strdup("n");
    stbl_t* stbl = stbl_init();
    minf->stbl_ = stbl;
    stbl->unknown_atoms_ = unknown_box(8);
    stbl->stsd_ = stsd_init();
    stbl->stsd_->entries_ = 1;
    stbl->stsd_->sample_entries_ = (sample_entry_t*)calloc(1, sizeof(sample_entry_t));
    sample_entry_init(&stbl->stsd_->sample_entries_[0]);
    // len_ stays 0 although a buffer is attached, so the release has to go by the pointer and not
    // by the length.
    stbl->stsd_->sample_entries_[0].buf_ = (unsigned char*)malloc(4);
    stbl->stsd_->sample_entries_[0].video_ = video_sample_entry_init();
    stbl->stts_ = stts_init();
    stbl->stts_->table_ = (stts_table_t*)calloc(1, sizeof(stts_table_t));
    stbl->stss_ = stss_init();
    stbl->stss_->sample_numbers_ = (uint32_t*)calloc(1, sizeof(uint32_t));
    stbl->stsc_ = stsc_init();
    stbl->stsc_->table_ = (stsc_table_t*)calloc(2, sizeof(stsc_table_t));
    stbl->stsz_ = stsz_init();
    stbl->stsz_->sample_sizes_ = (uint32_t*)calloc(1, sizeof(uint32_t));
    stbl->stco_ = stco_init();
    stbl->stco_->chunk_offsets_ = (uint64_t*)calloc(1, sizeof(uint64_t));
    stbl->ctts_ = ctts_init();
    stbl->ctts_->table_ = (ctts_table_t*)calloc(1, sizeof(ctts_table_t));
    trak->samples_size_ = 1;
    // Two entries for one sample, as the index keeps an end marker behind the last sample.
    trak->samples_ = (samples_t*)calloc(2, sizeof(samples_t));
    trak->chunks_size_ = 1;
    trak->chunks_ = (chunks_t*)calloc(1, sizeof(chunks_t));
    moov->traks_[moov->tracks_++] = trak;
  }
  moov->mvex_ = mvex_init();
  moov->mvex_->unknown_atoms_ = unknown_box(16);
  moov->mvex_->trexs_[moov->mvex_->tracks_++] = trex_init();
  moov_exit(moov);
  // A null list is accepted and does nothing, so callers need not check whether a container kept
  // unknown boxes.
  unknown_atom_exit(nullptr);
}

TEST(Records, HeaderCopiesAreIndependent)
{
  mvhd_t* mvhd = mvhd_init();
  mvhd->duration_ = 12345;
  mvhd->matrix_[4] = 9;
  mvhd_t* mvhd2 = mvhd_copy(mvhd);
  // The source goes away before the copy is read, so storage shared between the two would show as
  // a use after free in a sanitizer build. The other copies below follow the same order, except
  // tkhd, which needs both records for its comparison.
  mvhd_exit(mvhd);
  ASSERT_NE(mvhd2, nullptr);
  EXPECT_EQ(mvhd2->duration_, 12345u);
  EXPECT_EQ(mvhd2->matrix_[4], 9u);
  mvhd_exit(mvhd2);

  tkhd_t* tkhd = tkhd_init();
  tkhd->track_id_ = 3;
  tkhd_t* tkhd2 = tkhd_copy(tkhd);
  // Compares the whole struct, padding included, so the copy has to carry over the bytes and not
  // just the fields one by one.
  EXPECT_EQ(memcmp(tkhd, tkhd2, sizeof(tkhd_t)), 0);
  tkhd_exit(tkhd);
  tkhd_exit(tkhd2);

  mdhd_t* mdhd = mdhd_init();
  mdhd->timescale_ = 44100;
  mdhd_t* mdhd2 = mdhd_copy(mdhd);
  mdhd_exit(mdhd);
  EXPECT_EQ(mdhd2->timescale_, 44100u);
  mdhd_exit(mdhd2);

  vmhd_t* vmhd = vmhd_init();
  vmhd->opcolor_[2] = 5;
  vmhd_t* vmhd2 = vmhd_copy(vmhd);
  vmhd_exit(vmhd);
  EXPECT_EQ(vmhd2->opcolor_[2], 5);
  vmhd_exit(vmhd2);

  smhd_t* smhd = smhd_init();
  smhd->balance_ = 0x0100;
  smhd_t* smhd2 = smhd_copy(smhd);
  smhd_exit(smhd);
  EXPECT_EQ(smhd2->balance_, 0x0100);
  smhd_exit(smhd2);
}

TEST(Records, HandlerCopyDuplicatesTheName)
{
  hdlr_t* hdlr = hdlr_init();
  hdlr->handler_type_ = FOURCC('v', 'i', 'd', 'e');
  // A handler without a name must copy to one without a name; the null pointer may not reach a
  // string function.
  hdlr_t* unnamed = hdlr_copy(hdlr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->name_, nullptr);
  EXPECT_EQ(unnamed->handler_type_, FOURCC('v', 'i', 'd', 'e'));
  hdlr_exit(unnamed);

  hdlr->name_ = strdup("Sound Handler");
  hdlr_t* named = hdlr_copy(hdlr);
  ASSERT_NE(named, nullptr);
  // Equal pointers would mean that both records release the same string. The source is released
  // first, and the name is then read through the copy.
  EXPECT_NE(named->name_, hdlr->name_);
  hdlr_exit(hdlr);
  EXPECT_STREQ(named->name_, "Sound Handler");
  hdlr_exit(named);
}

TEST(Records, DataReferenceCopies)
{
  dref_t* empty = dref_init();
  empty->version_ = 0;
  empty->flags_ = 3;
  dref_t* empty2 = dref_copy(empty);
  ASSERT_NE(empty2, nullptr);
  EXPECT_EQ(empty2->entry_count_, 0u);
  // With no entries the copy holds a null table rather than an allocation of size zero.
  EXPECT_EQ(empty2->table_, nullptr);
  EXPECT_EQ(empty2->flags_, 3u);
  dref_exit(empty);
  dref_exit(empty2);

  dref_t* dref = dref_init();
  dref->entry_count_ = 2;
  // malloc leaves the rows with arbitrary contents, so dref_table_init has to set the flags and
  // pointers before dref_copy or dref_exit looks at them.
  dref->table_ = (dref_table_t*)malloc(2 * sizeof(dref_table_t));
  dref_table_init(&dref->table_[0]);
  dref_table_init(&dref->table_[1]);
  EXPECT_EQ(dref->table_[0].flags_, 0u);
  EXPECT_EQ(dref->table_[0].name_, nullptr);
  dref->table_[0].flags_ = 1;
  dref->table_[1].name_ = strdup("name");
  dref->table_[1].location_ = strdup("http://x/");

  dinf_t* dinf = dinf_init();
  dinf->dref_ = dref;
  dinf_t* dinf2 = dinf_copy(dinf);
  // Releases the dref and its strings through dinf, so the local dref pointer must not be used
  // after this line.
  dinf_exit(dinf);
  ASSERT_NE(dinf2, nullptr);
  dref_t* copy = dinf2->dref_;
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->entry_count_, 2u);
  EXPECT_EQ(copy->table_[0].flags_, 1u);
  EXPECT_EQ(copy->table_[0].name_, nullptr);
  EXPECT_EQ(copy->table_[0].location_, nullptr);
  EXPECT_STREQ(copy->table_[1].name_, "name");
  EXPECT_STREQ(copy->table_[1].location_, "http://x/");
  dinf_exit(dinf2);

  dinf_t* bare = dinf_init();
  dinf_t* bare2 = dinf_copy(bare);
  ASSERT_NE(bare2, nullptr);
  // A dinf without a dref is copied as it is, with the child left null.
  EXPECT_EQ(bare2->dref_, nullptr);
  dinf_exit(bare);
  dinf_exit(bare2);
}

TEST(SampleEntry, DefaultsAndEmptyRelease)
{
  sample_entry_t entry;
  // The pattern makes a field that sample_entry_init forgets show up as 0xcc bytes instead of a
  // zero that happens to be right.
  memset(&entry, 0xcc, sizeof entry);
  sample_entry_init(&entry);
  EXPECT_EQ(entry.len_, 0u);
  EXPECT_EQ(entry.buf_, nullptr);
  EXPECT_EQ(entry.video_, nullptr);
  EXPECT_EQ(entry.audio_, nullptr);
  EXPECT_EQ(entry.codec_private_data_length_, 0u);
  EXPECT_EQ(entry.codec_private_data_, nullptr);
  EXPECT_EQ(entry.nal_unit_length_, 0u);
  EXPECT_EQ(entry.sps_, nullptr);
  EXPECT_EQ(entry.pps_, nullptr);
  EXPECT_EQ(entry.wFormatTag, 0);
  EXPECT_EQ(entry.nChannels, 2);
  EXPECT_EQ(entry.nSamplesPerSec, 44100u);
  EXPECT_EQ(entry.nAvgBytesPerSec, 0u);
  EXPECT_EQ(entry.nBlockAlign, 0);
  EXPECT_EQ(entry.wBitsPerSample, 16);
  EXPECT_EQ(entry.max_bitrate_, 0u);
  EXPECT_EQ(entry.avg_bitrate_, 0u);
  sample_entry_exit(&entry);  // nothing to release

  video_sample_entry_t* video = video_sample_entry_init();
  // 0x0048 is 72, so the default is 72 dots per inch in 16.16 fixed point.
  EXPECT_EQ(video->horiz_resolution_, 0x00480000u);
  EXPECT_EQ(video->vert_resolution_, 0x00480000u);
  EXPECT_EQ(video->frame_count_, 1);
  EXPECT_EQ(video->depth_, 0x18);
  EXPECT_EQ(video->color_table_id_, -1);
  EXPECT_EQ(video->width_, 0);
  for (char c : video->compressor_name_)
    EXPECT_EQ(c, 0);
  free(video);

  audio_sample_entry_t* audio = audio_sample_entry_init();
  EXPECT_EQ(audio->channel_count_, 2);
  EXPECT_EQ(audio->sample_size_, 16);
  EXPECT_EQ(audio->samplerate_, 0u);
  EXPECT_EQ(audio->compression_id_, 0);
  free(audio);
}

// The copy owns its payload, its parameter pointers point into that
// payload at the same offsets, and it outlives the source.
TEST(SampleEntry, CopySurvivesTheSource)
{
  // Each byte has its own value, 0x40 to 0x53, so a pointer moved to a wrong offset reads wrong
  // data.
  Bytes payload(20);
  for (size_t i = 0; i != payload.size(); ++i)
    payload[i] = (unsigned char)(0x40 + i);
  // Static storage, as the second entry and its copy both keep pointing here and neither may
  // release it.
  static unsigned char const external[3] = {7, 8, 9};

  stsd_t* stsd = stsd_init();
  stsd->version_ = 0;
  stsd->flags_ = 0;
  stsd->entries_ = 2;
  stsd->sample_entries_ = (sample_entry_t*)calloc(2, sizeof(sample_entry_t));
  sample_entry_t* e = &stsd->sample_entries_[0];
  sample_entry_init(e);
  e->fourcc_ = FOURCC('a', 'v', 'c', '1');
  e->len_ = 20;
  e->buf_ = heap_bytes(payload);
  e->codec_private_data_ = e->buf_ + 4;
  e->codec_private_data_length_ = 16;
  // The parameter sets lie inside the private data, which spans bytes 4 to 19: the SPS takes bytes
  // 10 to 12, the PPS 17 to 19 and so ends exactly with the payload.
  e->sps_ = e->buf_ + 10;
  e->sps_length_ = 3;
  e->pps_ = e->buf_ + 17;
  e->pps_length_ = 3;
  e->nal_unit_length_ = 4;
  e->video_ = video_sample_entry_init();
  e->video_->width_ = 160;

  // A from-scratch entry whose decoder configuration lives elsewhere.
  sample_entry_t* f = &stsd->sample_entries_[1];
  sample_entry_init(f);
  f->fourcc_ = FOURCC('m', 'p', '4', 'a');
  f->audio_ = audio_sample_entry_init();
  f->audio_->samplerate_ = 44100u << 16;
  f->codec_private_data_ = external;
  f->codec_private_data_length_ = 3;

  stsd_t* copy = stsd_copy(stsd);
  ASSERT_NE(copy, nullptr);
  // Remember the source's addresses, then release it.
  unsigned char const* old_buf = e->buf_;
  // The old addresses serve for comparison alone; what they point to is gone after the next
  // stsd_exit.
  video_sample_entry_t const* old_video = e->video_;
  audio_sample_entry_t const* old_audio = f->audio_;
  stsd_exit(stsd);

  ASSERT_EQ(copy->entries_, 2u);
  sample_entry_t const* c = &copy->sample_entries_[0];
  EXPECT_EQ(c->fourcc_, FOURCC('a', 'v', 'c', '1'));
  ASSERT_EQ(c->len_, 20u);
  ASSERT_NE(c->buf_, nullptr);
  EXPECT_NE(c->buf_, old_buf);
  EXPECT_EQ(Bytes(c->buf_, c->buf_ + 20), payload);
  // The copy has to work out each pointer anew as new buffer plus old offset, here 4. A plain
  // struct copy would leave it pointing into the released source.
  EXPECT_EQ(c->codec_private_data_, c->buf_ + 4);
  EXPECT_EQ(c->sps_, c->buf_ + 10);
  EXPECT_EQ(c->pps_, c->buf_ + 17);
  EXPECT_EQ(Bytes(c->sps_, c->sps_ + c->sps_length_), Bytes(payload.begin() + 10, payload.begin() + 13));
  EXPECT_EQ(c->nal_unit_length_, 4u);
  ASSERT_NE(c->video_, nullptr);
  EXPECT_NE(c->video_, old_video);
  EXPECT_EQ(c->video_->width_, 160);
  EXPECT_EQ(c->audio_, nullptr);

  sample_entry_t const* d = &copy->sample_entries_[1];
  EXPECT_EQ(d->buf_, nullptr);
  // Without a buffer of its own the entry has nothing to move the pointer into, so the address is
  // taken over unchanged.
  EXPECT_EQ(d->codec_private_data_, external);
  ASSERT_NE(d->audio_, nullptr);
  EXPECT_NE(d->audio_, old_audio);
  EXPECT_EQ(d->audio_->samplerate_, 44100u << 16);
  stsd_exit(copy);

  stsd_t* none = stsd_init();
  stsd_t* none2 = stsd_copy(none);
  ASSERT_NE(none2, nullptr);
  EXPECT_EQ(none2->entries_, 0u);
  EXPECT_EQ(none2->sample_entries_, nullptr);
  stsd_exit(none);
  stsd_exit(none2);
}

TEST(Adts, HeaderBytes)
{
  struct Case
  {
    char const* name;
    uint32_t rate;
    uint16_t channels;
    unsigned int size;
    Bytes expected;
  };
  // The length field counts the 7 header bytes: 100 + 7 = 107 = 13 * 8 + 3 gives 0x0D in byte 4
  // and 3 in the top bits of byte 5, hence 0x7F. It has 13 bits, so 8184 + 7 = 8191 is the largest
  // frame. 0xfffffffc + 7 would wrap to 3 in 32 bits, yet must clamp to 8191. Channels have 3
  // bits, so 9 becomes 7.
  Case const cases[] = {
      {"44100 Hz stereo, 100 bytes", 44100, 2, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
      {"48000 Hz stereo, empty", 48000, 2, 0, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},
      {"44000 Hz falls back to 44100", 44000, 2, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
      {"7350 Hz mono, largest frame", 7350, 1, 8184, {0xFF, 0xF1, 0x70, 0x43, 0xFF, 0xFF, 0xFC}},
      {"96000 Hz, 6 channels", 96000, 6, 1, {0xFF, 0xF1, 0x41, 0x80, 0x01, 0x1F, 0xFC}},
      // Values too wide for their fields are clamped, not spilled.
      {"frame too long", 44100, 2, 10000, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},
      {"frame length wraps 32 bits", 44100, 2, 0xfffffffcu, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},
      {"9 channels", 44100, 9, 100, {0xFF, 0xF1, 0x51, 0xC0, 0x0D, 0x7F, 0xFC}},
  };
  for (Case const& k : cases) {
    sample_entry_t entry;
    memset(&entry, 0, sizeof entry);
    sample_entry_init(&entry);
    entry.nSamplesPerSec = k.rate;
    entry.nChannels = k.channels;
    unsigned char buf[8];
    // The eighth byte is a guard: it must still be 0xee after the call, because callers provide no
    // more than the 7 header bytes.
    memset(buf, 0xee, sizeof buf);
    sample_entry_get_adts(&entry, k.size, buf);
    EXPECT_EQ(Bytes(buf, buf + 7), k.expected) << k.name;
    EXPECT_EQ(buf[7], 0xee) << k.name << ": wrote past 7 bytes";
  }
}

TEST(Adts, SampleRateTable)
{
  // The position in the table is the rate's index in the ADTS header, a 4-bit field, so the order
  // matters. The last three indexes have no rate and hold 0.
  uint32_t const expected[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  for (int i = 0; i != 16; ++i)
    EXPECT_EQ(aac_samplerates[i], expected[i]) << i;
}

TEST(Fragments, TrackFragmentReleasesEveryRun)
{
  traf_t* traf = traf_init();
  EXPECT_EQ(traf->tfhd_, nullptr);
  EXPECT_EQ(traf->trun_, nullptr);
  traf->unknown_atoms_ = unknown_box(8);
  traf->tfhd_ = tfhd_init();
  traf->uuid0_ = uuid0_init();
  traf->uuid1_ = uuid1_init();
  EXPECT_EQ(traf->uuid1_->entries_, 0u);
  // Points at the place where the next run has to be hooked in: first at trun_, then at the next_
  // of the last run. This keeps the runs in order with no special case for the first.
  trun_t** link = &traf->trun_;
  for (int i = 0; i != 3; ++i) {
    trun_t* trun = trun_init();
    EXPECT_EQ(trun->sample_count_, 0u);
    EXPECT_EQ(trun->next_, nullptr);
    trun->sample_count_ = 2;
    trun->table_ = (trun_table_t*)calloc(2, sizeof(trun_table_t));
    *link = trun;
    link = &trun->next_;
  }

  // Releasing the first run alone leaves the others.
  trun_t* first = traf->trun_;
  // The run is unhooked before it is released; otherwise traf would keep a pointer to freed memory
  // and moof_exit would release it again.
  traf->trun_ = first->next_;
  trun_exit(first);
  EXPECT_EQ(traf->trun_->sample_count_, 2u);
  EXPECT_EQ(traf->trun_->next_->sample_count_, 2u);

  moof_t* moof = moof_init();
  moof->mfhd_ = mfhd_init();
  moof->trafs_[moof->tracks_++] = traf;
  // A fragment without any children has to be releasable too, as it is left behind when reading
  // fails early.
  moof->trafs_[moof->tracks_++] = traf_init();
  moof_exit(moof);
}

TEST(Fragments, RandomAccessTables)
{
  tfra_t* tfra = tfra_init();
  EXPECT_EQ(tfra->table_, nullptr);
  tfra->track_id_ = 2;
  tfra->number_of_entry_ = 0;
  // The second row needs 64 bits for both its time and its offset: 5000000000 and 2^32 do not fit
  // in 32.
  tfra_table_t rows[3] = {{0, 1000, 0, 0, 0}, {5000000000ull, 0x100000000ull, 1, 2, 3}, {7, 8, 9, 10, 11}};
  for (tfra_table_t const& row : rows)
    ASSERT_EQ(tfra_add(tfra, &row), 1);
  ASSERT_EQ(tfra->number_of_entry_, 3u);
  for (int i = 0; i != 3; ++i) {
    EXPECT_EQ(tfra->table_[i].time_, rows[i].time_);
    EXPECT_EQ(tfra->table_[i].moof_offset_, rows[i].moof_offset_);
    EXPECT_EQ(tfra->table_[i].traf_number_, rows[i].traf_number_);
    EXPECT_EQ(tfra->table_[i].trun_number_, rows[i].trun_number_);
    EXPECT_EQ(tfra->table_[i].sample_number_, rows[i].sample_number_);
  }

  mfra_t* mfra = mfra_init();
  EXPECT_EQ(mfra_get_track(mfra, 2), nullptr);
  tfra_t* other = tfra_init();
  other->track_id_ = 1;
  tfra_t* twin = tfra_init();
  twin->track_id_ = 2;
  mfra->tfras_[mfra->tracks_++] = other;
  mfra->tfras_[mfra->tracks_++] = tfra;
  // This table has the same track id as the one in the slot before it, so the lookup has to go
  // through the slots in order and stop at the first match.
  mfra->tfras_[mfra->tracks_++] = twin;
  mfra->unknown_atoms_ = unknown_box(16);
  EXPECT_EQ(mfra_get_track(mfra, 1), other);
  EXPECT_EQ(mfra_get_track(mfra, 2), tfra) << "first match wins";
  EXPECT_EQ(mfra_get_track(mfra, 3), nullptr);
  mfra_exit(mfra);

  mvex_t* mvex = mvex_init();
  trex_t* trex = trex_init();
  EXPECT_EQ(trex->default_sample_flags_, 0u);
  mvex->trexs_[mvex->tracks_++] = trex;
  mvex_exit(mvex);
}

}  // namespace
