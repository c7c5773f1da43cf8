// Fragmented MP4 init and media segments, written with the movie and
// fragment writers from records of their own.
#include "output_fmp4.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mp4_reader.h"
#include "mp4_writer.h"

namespace corvena {

namespace {

uint32_t const TRAF = FOURCC('t', 'r', 'a', 'f');
uint32_t const TFHD = FOURCC('t', 'f', 'h', 'd');
uint32_t const TRUN = FOURCC('t', 'r', 'u', 'n');
uint32_t const VIDE = FOURCC('v', 'i', 'd', 'e');

// tfhd: the runs' data offsets count from the moof.
uint32_t const tfhd_default_base_is_moof = 0x020000;
// trun: data offset, then per sample duration, size, flags and
// composition offset.
uint32_t const trun_data_offset_present = 0x000001;
uint32_t const trun_all_rows = trun_data_offset_present | 0x000100 | 0x000200 | 0x000400 | 0x000800;
uint32_t const sample_is_sync = 0x02000000;     // depends on no other sample
uint32_t const sample_not_sync = 0x01010000;    // depends on others; not a sync sample
uint64_t const tfdt_box_size = 20;

struct moov_deleter_t
{
  void operator()(moov_t* moov) const { moov_exit(moov); }
};
struct moof_deleter_t
{
  void operator()(moof_t* moof) const { moof_exit(moof); }
};

void put_32(std::vector<unsigned char>& v, uint32_t x)
{
  unsigned char b[4];
  write_32(b, x);
  v.insert(v.end(), b, b + 4);
}

void put_64(std::vector<unsigned char>& v, uint64_t x)
{
  unsigned char b[8];
  write_64(b, x);
  v.insert(v.end(), b, b + 8);
}

void ftyp_box(std::vector<unsigned char>& out)
{
  static char const brands[][5] = {"iso6", "iso5", "dash", "mp41"};
  put_32(out, 16 + 4 * 4);
  put_32(out, FOURCC('f', 't', 'y', 'p'));
  put_32(out, FOURCC('i', 's', 'o', '6'));
  put_32(out, 0);
  for (char const* brand : brands) put_32(out, FOURCC(brand[0], brand[1], brand[2], brand[3]));
}

// A track with the source's headers and sample description, no samples,
// and the edit that moves its presentation to where the source's starts.
trak_t* empty_track(media_track_t const& source)
{
  trak_t const* from = source.trak;
  trak_t* trak = trak_init();
  if (trak == nullptr)
    return nullptr;
  std::unique_ptr<trak_t, void (*)(trak_t*)> guard(trak, trak_exit);
  mdia_t const* from_mdia = from->mdia_;
  minf_t const* from_minf = from_mdia->minf_;
  if ((trak->tkhd_ = tkhd_copy(from->tkhd_)) == nullptr || (trak->mdia_ = mdia_init()) == nullptr ||
      (trak->mdia_->mdhd_ = mdhd_copy(from_mdia->mdhd_)) == nullptr ||
      (trak->mdia_->hdlr_ = hdlr_copy(from_mdia->hdlr_)) == nullptr || (trak->mdia_->minf_ = minf_init()) == nullptr)
    return nullptr;
  trak->tkhd_->duration_ = 0;
  trak->mdia_->mdhd_->duration_ = 0;
  minf_t* minf = trak->mdia_->minf_;
  if (from_minf->vmhd_ != nullptr && (minf->vmhd_ = vmhd_copy(from_minf->vmhd_)) == nullptr)
    return nullptr;
  if (from_minf->smhd_ != nullptr && (minf->smhd_ = smhd_copy(from_minf->smhd_)) == nullptr)
    return nullptr;
  if (from_minf->dinf_ != nullptr && (minf->dinf_ = dinf_copy(from_minf->dinf_)) == nullptr)
    return nullptr;
  stbl_t* stbl = minf->stbl_ = stbl_init();
  if (stbl == nullptr || (stbl->stsd_ = stsd_copy(from_minf->stbl_->stsd_)) == nullptr ||
      (stbl->stts_ = stts_init()) == nullptr || (stbl->stsc_ = stsc_init()) == nullptr ||
      (stbl->stsz_ = stsz_init()) == nullptr || (stbl->stco_ = stco_init()) == nullptr)
    return nullptr;
  // Only the first sample description is used by the segments.
  while (stbl->stsd_->entries_ > 1) sample_entry_exit(&stbl->stsd_->sample_entries_[--stbl->stsd_->entries_]);
  if (source.media_start != 0) {
    if ((trak->edts_ = edts_init()) == nullptr || (trak->edts_->elst_ = elst_init()) == nullptr)
      return nullptr;
    elst_t* elst = trak->edts_->elst_;
    elst->table_ = static_cast<elst_table_t*>(calloc(1, sizeof(elst_table_t)));
    if (elst->table_ == nullptr)
      return nullptr;
    elst->entry_count_ = 1;
    elst->version_ = 1;
    elst->table_[0].media_time_ = static_cast<int64_t>(source.media_start);
    elst->table_[0].media_rate_integer_ = 1;
  }
  return guard.release();
}

// A box's size field, 32-bit.
void set_size(unsigned char* box, uint64_t size)
{
  write_32(box, static_cast<uint32_t>(size));
}

// Sets the data offset of the first trun among the boxes [at, end).
bool set_data_offset(unsigned char* at, unsigned char* end, int32_t offset)
{
  while (at < end) {
    atom_t box;
    unsigned char const* payload = atom_read_header_in(nullptr, at, end, &box);
    if (payload == nullptr)
      return false;
    if (box.type_ == TRUN) {
      if (box.end_ - payload < 12 || (read_32(payload) & trun_data_offset_present) == 0)
        return false;
      unsigned char* const fields = at + (payload - at);
      write_32(fields + 8, static_cast<uint32_t>(offset));
      return true;
    }
    at += box.end_ - at;
  }
  return false;
}

// Copies the moof at raw, putting a tfdt box with each track's decoding
// time right after each traf's tfhd, where readers expect it, and giving
// the first trun of each traf its data offset (a trun written with one
// sample count and data offset has the offset 8 bytes into its payload).
bool add_decode_times(unsigned char const* raw, uint64_t raw_size, std::vector<uint64_t> const& times,
                      std::vector<int32_t> const& data_offsets, std::vector<unsigned char>* out)
{
  unsigned char const* end = raw + raw_size;
  atom_t moof;
  unsigned char const* child = atom_read_header_in(nullptr, raw, end, &moof);
  if (child == nullptr)
    return false;
  out->assign(raw, child);
  size_t traf_number = 0;
  while (child < end) {
    atom_t box;
    unsigned char const* payload = atom_read_header_in(nullptr, child, end, &box);
    if (payload == nullptr)
      return false;
    if (box.type_ != TRAF || traf_number == times.size()) {
      out->insert(out->end(), child, box.end_);
      child = box.end_;
      continue;
    }
    size_t const traf_at = out->size();
    out->insert(out->end(), child, payload);
    atom_t tfhd;
    unsigned char const* after = atom_read_header_in(nullptr, payload, box.end_, &tfhd);
    if (after == nullptr || tfhd.type_ != TFHD)
      return false;
    out->insert(out->end(), payload, tfhd.end_);
    put_32(*out, static_cast<uint32_t>(tfdt_box_size));
    put_32(*out, FOURCC('t', 'f', 'd', 't'));
    put_32(*out, 0x01000000);  // version 1: 64-bit time
    put_64(*out, times[traf_number]);
    size_t const rest_at = out->size();
    out->insert(out->end(), tfhd.end_, box.end_);
    if (!set_data_offset(out->data() + rest_at, out->data() + out->size(), data_offsets[traf_number]))
      return false;
    ++traf_number;
    set_size(out->data() + traf_at, out->size() - traf_at);
    child = box.end_;
  }
  set_size(out->data(), out->size());
  return traf_number == times.size();
}

}  // namespace

bool fmp4_init_segment(moov_t const* source, std::vector<media_track_t const*> const& tracks,
                       std::vector<unsigned char>* out, std::string* reason)
{
  std::unique_ptr<moov_t, moov_deleter_t> moov(moov_init());
  if (moov == nullptr || source->mvhd_ == nullptr || (moov->mvhd_ = mvhd_copy(source->mvhd_)) == nullptr ||
      (moov->mvex_ = mvex_init()) == nullptr) {
    *reason = source->mvhd_ == nullptr ? "the movie has no movie header" : "out of memory";
    return false;
  }
  moov->mvhd_->duration_ = 0;
  moov->mvex_->tracks_ = 0;
  for (media_track_t const* track : tracks) {
    trak_t* trak = empty_track(*track);
    if (trak == nullptr) {
      *reason = "out of memory";
      return false;
    }
    moov->traks_[moov->tracks_++] = trak;
    trex_t* trex = trex_init();
    if (trex == nullptr) {
      *reason = "out of memory";
      return false;
    }
    trex->track_id_ = track->track_id;
    trex->default_sample_description_index_ = 1;
    moov->mvex_->trexs_[moov->mvex_->tracks_++] = trex;
  }
  uint64_t const size = moov_write_size(moov.get());
  if (size == 0) {
    *reason = "the init segment's movie box cannot be written";
    return false;
  }
  try {
    out->clear();
    ftyp_box(*out);
    size_t const at = out->size();
    out->resize(at + size);
    if (moov_write(moov.get(), out->data() + at, size) != size) {
      *reason = "the init segment's movie box did not fit";
      return false;
    }
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

bool fmp4_media_segment(uint32_t sequence, std::vector<track_run_t> const& runs, std::vector<answer_piece_t>* pieces,
                        std::string* reason)
{
  std::unique_ptr<moof_t, moof_deleter_t> moof(moof_init());
  if (moof == nullptr || (moof->mfhd_ = mfhd_init()) == nullptr) {
    *reason = "out of memory";
    return false;
  }
  moof->mfhd_->sequence_number_ = sequence;
  std::vector<uint64_t> decode_times;
  std::vector<trun_t*> truns;
  for (track_run_t const& run : runs) {
    if (run.samples.empty())
      continue;
    traf_t* traf = traf_init();
    if (traf == nullptr) {
      *reason = "out of memory";
      return false;
    }
    moof->trafs_[moof->tracks_++] = traf;
    if ((traf->tfhd_ = tfhd_init()) == nullptr || (traf->trun_ = trun_init()) == nullptr) {
      *reason = "out of memory";
      return false;
    }
    traf->tfhd_->flags_ = tfhd_default_base_is_moof;
    traf->tfhd_->track_id_ = run.track->track_id;
    trun_t* trun = traf->trun_;
    trun->flags_ = trun_all_rows;
    trun->sample_count_ = static_cast<uint32_t>(run.samples.size());
    trun->table_ = static_cast<trun_table_t*>(malloc(run.samples.size() * sizeof(trun_table_t)));
    if (trun->table_ == nullptr) {
      *reason = "out of memory";
      return false;
    }
    bool const video = run.track->trak->mdia_->hdlr_->handler_type_ == VIDE;
    for (size_t s = 0; s != run.samples.size(); ++s) {
      media_sample_t const& sample = run.samples[s];
      trun->table_[s].sample_duration_ = sample.duration;
      trun->table_[s].sample_size_ = sample.size;
      trun->table_[s].sample_flags_ = !video || sample.key ? sample_is_sync : sample_not_sync;
      trun->table_[s].sample_composition_time_offset_ = sample.cto;
    }
    truns.push_back(trun);
    decode_times.push_back(run.samples.front().dts);
  }
  if (moof->tracks_ == 0) {
    *reason = "the segment holds no samples";
    return false;
  }

  // The moof is written once, its data offsets given afterwards: they do
  // not change its size. A moof larger than this first guess is measured.
  uint64_t guess = 1024;
  for (trun_t const* trun : truns) guess += 512 + uint64_t(16) * trun->sample_count_;
  std::vector<unsigned char> raw;
  uint64_t written = 0;
  try {
    raw.resize(guess);
    written = moof_write(moof.get(), raw.data(), raw.size());
    if (written == 0 && (written = moof_write_size(moof.get())) != 0) {
      raw.resize(written);
      if (moof_write(moof.get(), raw.data(), raw.size()) != written)
        written = 0;
    }
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  if (written == 0) {
    *reason = "the movie fragment cannot be written";
    return false;
  }
  uint64_t const moof_size = written + tfdt_box_size * decode_times.size();
  uint64_t media_bytes = 0;
  for (track_run_t const& run : runs)
    for (media_sample_t const& sample : run.samples) media_bytes += sample.size;
  bool const large = 8 + media_bytes > UINT32_MAX;
  uint64_t const mdat_header = large ? 16 : 8;

  // Each run's data follow the previous run's in the mdat.
  std::vector<int32_t> data_offsets;
  uint64_t data_at = moof_size + mdat_header;
  for (track_run_t const& run : runs) {
    if (run.samples.empty())
      continue;
    if (data_at > INT32_MAX) {
      *reason = "the segment's media are too large for a track run";
      return false;
    }
    data_offsets.push_back(static_cast<int32_t>(data_at));
    for (media_sample_t const& sample : run.samples) data_at += sample.size;
  }

  try {
    answer_piece_t header;
    if (!add_decode_times(raw.data(), written, decode_times, data_offsets, &header.bytes) ||
        header.bytes.size() != moof_size) {
      *reason = "the movie fragment could not be given its decoding times";
      return false;
    }
    if (large) {
      put_32(header.bytes, 1);
      put_32(header.bytes, FOURCC('m', 'd', 'a', 't'));
      put_64(header.bytes, 16 + media_bytes);
    } else {
      put_32(header.bytes, static_cast<uint32_t>(8 + media_bytes));
      put_32(header.bytes, FOURCC('m', 'd', 'a', 't'));
    }
    pieces->clear();
    pieces->push_back(std::move(header));
    // The media as ranges of the source; neighbouring samples in one range.
    for (track_run_t const& run : runs) {
      for (media_sample_t const& sample : run.samples) {
        if (sample.size == 0)
          continue;
        answer_piece_t& last = pieces->back();
        if (!last.memory && last.offset + last.size == sample.pos) {
          last.size += sample.size;
          continue;
        }
        answer_piece_t range;
        range.memory = false;
        range.offset = sample.pos;
        range.size = sample.size;
        pieces->push_back(std::move(range));
      }
    }
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

}  // namespace corvena
