// Fragmented MP4 init and media segments, written with the movie and
// fragment writers from records of their own.
#include "output_fmp4.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "mp4_reader.h"
#include "mp4_writer.h"

namespace corvena {

namespace {

using corvena_bytes::store_be32;
using corvena_bytes::store_be64;

uint32_t const VIDE = FOURCC('v', 'i', 'd', 'e');

// tfhd: the runs' data offsets count from the moof; defaults of the
// samples' duration and flags.
uint32_t const tfhd_default_duration = 0x000008;
uint32_t const tfhd_default_flags = 0x000020;
uint32_t const tfhd_default_base_is_moof = 0x020000;
// trun: data offset, the first sample's flags, then per sample duration,
// size and composition offset.
uint32_t const trun_data_offset_present = 0x000001;
uint32_t const trun_first_flags_present = 0x000004;
uint32_t const trun_durations = 0x000100;
uint32_t const trun_sizes = 0x000200;
uint32_t const trun_composition_offsets = 0x000800;
uint32_t const sample_is_sync = 0x02000000;     // depends on no other sample
uint32_t const sample_not_sync = 0x01010000;    // depends on others; not a sync sample
uint64_t const tfdt_box_size = 20;

struct moov_deleter_t
{
  void operator()(moov_t* moov) const { moov_exit(moov); }
};

void put_32(std::vector<unsigned char>& v, uint32_t x)
{
  unsigned char b[4];
  write_32(b, x);
  v.insert(v.end(), b, b + 4);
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


namespace {

// Where a segment's samples go in its mdat: each sample's offset in the
// mdat's payload (the samples of run r from first[r] on) and the file
// ranges that make the payload, in order.
struct mdat_plan_t
{
  // Every sample's offset is set by the plan that fills it.
  std::unique_ptr<uint64_t[]> at;
  std::vector<size_t> first;
  std::vector<media_range_t>* ranges = nullptr;
  uint64_t size = 0;

  void begin(std::vector<track_run_t> const& runs)
  {
    size_t total = 0;
    first.clear();
    for (track_run_t const& run : runs) {
      first.push_back(total);
      total += run.samples.size();
    }
    if (at == nullptr)
      at.reset(new uint64_t[total != 0 ? total : 1]);
    ranges->clear();
    size = 0;
  }

  // The next bytes of the payload come from the file at pos.
  void place(size_t run, size_t sample, uint64_t pos, uint32_t bytes)
  {
    at[first[run] + sample] = size;
    add(pos, bytes);
  }

  void add(uint64_t pos, uint32_t bytes)
  {
    size += bytes;
    if (bytes == 0)
      return;
    if (!ranges->empty() && ranges->back().offset + ranges->back().size == pos) {
      ranges->back().size += bytes;
      return;
    }
    ranges->push_back(media_range_t{pos, bytes});
  }
};

// The tracks' media one after the other.
void plan_track_after_track(std::vector<track_run_t> const& runs, mdat_plan_t* plan)
{
  plan->begin(runs);
  for (size_t r = 0; r != runs.size(); ++r)
    for (size_t s = 0; s != runs[r].samples.size(); ++s) plan->place(r, s, runs[r].samples[s].pos, runs[r].samples[s].size);
}

// The media in the order the file holds them, so that samples that lie
// together in the file (the tracks' chunks taking turns) are one range of
// it. False when the samples of a track do not lie in ascending order or
// samples share bytes.
bool plan_file_order(std::vector<track_run_t> const& runs, mdat_plan_t* plan)
{
  plan->begin(runs);
  // Where each run stands: its next sample and that sample's offset in the
  // file (none: past every offset). Empty samples take no room: they go
  // where they stand.
  struct cursor_t
  {
    media_sample_t const* next;
    media_sample_t const* end;
    size_t index;
    uint64_t pos;
  };
  cursor_t cursors[MAX_TRACKS];
  size_t const count = std::min<size_t>(runs.size(), MAX_TRACKS);
  if (count != runs.size())
    return false;
  auto settle = [plan](cursor_t& c) {
    while (c.next != c.end && c.next->size == 0) {
      plan->at[c.index++] = plan->size;
      ++c.next;
    }
    c.pos = c.next != c.end ? c.next->pos : UINT64_MAX;
  };
  for (size_t r = 0; r != count; ++r) {
    std::vector<media_sample_t> const& samples = runs[r].samples;
    cursors[r] = cursor_t{samples.data(), samples.data() + samples.size(), plan->first[r], 0};
    settle(cursors[r]);
  }
  uint64_t file_end = 0;
  for (;;) {
    // The run whose next sample lies first takes its turn until another
    // run's next sample lies before its own.
    size_t pick = 0;
    for (size_t r = 1; r != count; ++r)
      if (cursors[r].pos < cursors[pick].pos)
        pick = r;
    cursor_t& c = cursors[pick];
    if (c.pos == UINT64_MAX)
      return true;
    uint64_t bound = UINT64_MAX;
    for (size_t r = 0; r != count; ++r)
      if (r != pick && cursors[r].pos < bound)
        bound = cursors[r].pos;
    // Two samples that begin at the same byte share it.
    if (c.pos == bound)
      return false;
    while (c.pos < bound) {
      media_sample_t const& sample = *c.next;
      if (sample.pos < file_end)
        return false;
      plan->at[c.index++] = plan->size;
      plan->add(sample.pos, sample.size);
      file_end = sample.pos + sample.size;
      ++c.next;
      settle(c);
    }
  }
}

// Ranges of the file the tracks' media make, one track after the other.
size_t ranges_track_after_track(std::vector<track_run_t> const& runs)
{
  size_t ranges = 0;
  uint64_t end = UINT64_MAX;
  for (track_run_t const& run : runs) {
    for (media_sample_t const& sample : run.samples) {
      if (sample.size == 0)
        continue;
      ranges += sample.pos != end;
      end = sample.pos + sample.size;
    }
  }
  return ranges;
}

// The traf of a run as it is written: what all its samples share goes
// into the tfhd, the rest into track runs, a new run where the samples
// stop lying one after the other in the mdat and at each sync sample of a
// track with others (its flags are the run's first sample flags).
struct traf_layout_t
{
  bool video = false;
  bool same_duration = true;
  bool offsets = false;
  bool mixed = false;
  bool all_sync = true;
  uint64_t size = 0;

  bool sync(media_sample_t const& sample) const { return !video || sample.key; }
  // Whether sample s begins a track run.
  bool run_starts(std::vector<media_sample_t> const& samples, uint64_t const* at, size_t s) const
  {
    return s == 0 || at[s] != at[s - 1] + samples[s - 1].size || (mixed && sync(samples[s]));
  }
  uint32_t run_flags(bool sync_start) const
  {
    return trun_data_offset_present | trun_sizes | (same_duration ? 0 : trun_durations) |
           (offsets ? trun_composition_offsets : 0) | (mixed && sync_start ? trun_first_flags_present : 0);
  }
  uint64_t tfhd_size() const { return 16 + 4 * (1 + (same_duration ? 1 : 0)); }
  uint64_t row_size() const { return 4 * (1 + (same_duration ? 0 : 1) + (offsets ? 1 : 0)); }
};

// Measures the traf of a run: its defaults, its track runs and its size.
traf_layout_t measure_traf(track_run_t const& run, uint64_t const* at)
{
  std::vector<media_sample_t> const& samples = run.samples;
  traf_layout_t layout;
  layout.video = run.track->trak->mdia_->hdlr_->handler_type_ == VIDE;
  bool none_sync = true;
  // Runs begin where the samples stop lying together, and in a track
  // with sync and other samples at every sync sample too.
  uint64_t breaks = 0;
  uint64_t syncs = 0;
  uint64_t sync_breaks = 0;
  for (size_t s = 0; s != samples.size(); ++s) {
    media_sample_t const& sample = samples[s];
    layout.same_duration = layout.same_duration && sample.duration == samples.front().duration;
    layout.offsets = layout.offsets || sample.cto != 0;
    bool const sync = layout.sync(sample);
    layout.all_sync = layout.all_sync && sync;
    none_sync = none_sync && !sync;
    bool const apart = s == 0 || at[s] != at[s - 1] + samples[s - 1].size;
    breaks += apart;
    syncs += sync;
    sync_breaks += apart && sync;
  }
  layout.mixed = !layout.all_sync && !none_sync;
  uint64_t const runs = layout.mixed ? breaks + syncs - sync_breaks : breaks;
  layout.size = 8 + layout.tfhd_size() + tfdt_box_size + samples.size() * layout.row_size() + runs * (8 + 12) +
                (layout.mixed ? syncs * 4 : 0);
  return layout;
}

unsigned char* put_box_header(unsigned char* p, uint64_t size, uint32_t type)
{
  store_be32(p, static_cast<uint32_t>(size));
  store_be32(p + 4, type);
  return p + 8;
}

// Writes the traf measured by measure_traf; data_start is where the
// mdat's payload begins, counted from the moof.
unsigned char* write_traf(track_run_t const& run, uint64_t const* at, traf_layout_t const& layout, uint64_t data_start,
                          unsigned char* p)
{
  std::vector<media_sample_t> const& samples = run.samples;
  p = put_box_header(p, layout.size, FOURCC('t', 'r', 'a', 'f'));
  p = put_box_header(p, layout.tfhd_size(), FOURCC('t', 'f', 'h', 'd'));
  store_be32(p, tfhd_default_base_is_moof | tfhd_default_flags | (layout.same_duration ? tfhd_default_duration : 0));
  store_be32(p + 4, run.track->track_id);
  p += 8;
  if (layout.same_duration) {
    store_be32(p, samples.front().duration);
    p += 4;
  }
  store_be32(p, layout.all_sync ? sample_is_sync : sample_not_sync);
  p += 4;
  p = put_box_header(p, tfdt_box_size, FOURCC('t', 'f', 'd', 't'));
  store_be32(p, 0x01000000);  // version 1: 64-bit time
  store_be64(p + 4, samples.front().dts);
  p += 12;
  unsigned char* run_start = nullptr;
  uint32_t run_samples = 0;
  auto end_run = [&]() {
    if (run_start != nullptr) {
      store_be32(run_start, static_cast<uint32_t>(p - run_start));
      store_be32(run_start + 12, run_samples);
    }
  };
  for (size_t s = 0; s != samples.size(); ++s) {
    media_sample_t const& sample = samples[s];
    if (layout.run_starts(samples, at, s)) {
      end_run();
      bool const sync_start = layout.mixed && layout.sync(sample);
      run_start = p;
      store_be32(p + 4, FOURCC('t', 'r', 'u', 'n'));
      store_be32(p + 8, layout.run_flags(sync_start));
      store_be32(p + 16, static_cast<uint32_t>(data_start + at[s]));
      p += 20;
      if (sync_start) {
        store_be32(p, sample_is_sync);
        p += 4;
      }
      run_samples = 0;
    }
    if (!layout.same_duration) {
      store_be32(p, sample.duration);
      p += 4;
    }
    store_be32(p, sample.size);
    p += 4;
    if (layout.offsets) {
      store_be32(p, sample.cto);
      p += 4;
    }
    ++run_samples;
  }
  end_run();
  return p;
}

}  // namespace

bool fmp4_media_segment(uint32_t sequence, std::vector<track_run_t> const& runs, memory_block_t* header,
                        std::vector<media_range_t>* media, std::string* reason)
{
  // The media as the file holds them when that takes fewer ranges of it.
  mdat_plan_t plan;
  plan.ranges = media;
  traf_layout_t layouts[MAX_TRACKS];
  if (runs.size() > MAX_TRACKS) {
    *reason = "the segment has more tracks than a movie holds";
    return false;
  }
  try {
    // (One range in the file's order is as few as the tracks one after the
    // other can make, in the same order.)
    if (!plan_file_order(runs, &plan) || (media->size() > 1 && media->size() >= ranges_track_after_track(runs)))
      plan_track_after_track(runs, &plan);
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  uint64_t moof_size = 8 + 16;
  size_t trafs = 0;
  for (size_t r = 0; r != runs.size(); ++r) {
    if (runs[r].samples.empty())
      continue;
    layouts[r] = measure_traf(runs[r], plan.at.get() + plan.first[r]);
    moof_size += layouts[r].size;
    ++trafs;
  }
  if (trafs == 0) {
    *reason = "the segment holds no samples";
    return false;
  }
  bool const large = 8 + plan.size > UINT32_MAX;
  uint64_t const mdat_header = large ? 16 : 8;
  uint64_t const data_start = moof_size + mdat_header;
  if (data_start + plan.size > INT32_MAX) {
    *reason = "the segment's media are too large for a track run";
    return false;
  }

  try {
    unsigned char* const begin = header->grow(data_start);
    unsigned char* p = put_box_header(begin, moof_size, FOURCC('m', 'o', 'o', 'f'));
    p = put_box_header(p, 16, FOURCC('m', 'f', 'h', 'd'));
    store_be32(p, 0);
    store_be32(p + 4, sequence);
    p += 8;
    for (size_t r = 0; r != runs.size(); ++r)
      if (!runs[r].samples.empty())
        p = write_traf(runs[r], plan.at.get() + plan.first[r], layouts[r], data_start, p);
    if (static_cast<uint64_t>(p - begin) != moof_size) {
      *reason = "the movie fragment is not as long as it was measured";
      return false;
    }
    if (large) {
      store_be32(p, 1);
      store_be32(p + 4, FOURCC('m', 'd', 'a', 't'));
      store_be64(p + 8, 16 + plan.size);
    } else {
      put_box_header(p, 8 + plan.size, FOURCC('m', 'd', 'a', 't'));
    }
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

}  // namespace corvena
