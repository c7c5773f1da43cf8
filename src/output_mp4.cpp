// Progressive MP4 output.
//
// The new file is ftyp + free + moov + mdat header, followed by the byte
// ranges of the source file that hold the kept samples (media_layout). The
// sample tables are rebuilt from the track index and the edit lists
// planned for the cut (edit_list_plan); chunk offsets are written once the
// size of the written moov is known, in place.
#include "output_mp4.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cut_assembly.h"
#include "edit_list_plan.h"
#include "media_layout.h"
#include "mp4_writer.h"

namespace {

char const free_box_text[] = "video served by mod_corvena";
uint64_t const free_box_size = 8 + sizeof(free_box_text) - 1;

uint64_t const max_32 = 0xffffffffu;

// The throttling table has one entry per second of playback, up to about
// twelve days; a longer movie (or a bogus duration) counts the rest in the
// last entry.
uint64_t const max_throttle_seconds = uint64_t(1) << 20;

stbl_t* trak_stbl(trak_t const* trak)
{
  if (trak == nullptr || trak->mdia_ == nullptr || trak->mdia_->minf_ == nullptr)
    return nullptr;
  return trak->mdia_->minf_->stbl_;
}

// Makes *rows hold room for `need` rows. The present storage holds `have`
// rows; it is kept when large enough, else replaced by zeroed storage (the
// old rows are not carried over: every caller rewrites the whole table).
template <class T>
int ensure_rows(T** rows, uint64_t have, uint64_t need)
{
  if (*rows != nullptr && need <= have)
    return 1;
  T* fresh = static_cast<T*>(calloc(need ? need : 1, sizeof(T)));
  if (fresh == nullptr)
    return 0;
  free(*rows);
  *rows = fresh;
  return 1;
}

// Calls fn(count, duration) for each maximal run of equal decoding time
// deltas among the samples [start, end). The delta of the last sample is
// taken from the next row of the index (the end marker at the track end).
template <class Fn>
void for_each_duration_run(samples_t const* samples, uint32_t start, uint32_t end, Fn&& fn)
{
  uint32_t s = start;
  while (s != end) {
    uint32_t count = 1;
    uint32_t duration = static_cast<uint32_t>(samples[s + 1].pts_ - samples[s].pts_);
    ++s;
    while (s != end && samples[s + 1].pts_ - samples[s].pts_ == duration) {
      ++count;
      ++s;
    }
    fn(count, duration);
  }
}

// Calls fn(count, offset) for each maximal run of equal composition offsets.
template <class Fn>
void for_each_offset_run(samples_t const* samples, uint32_t start, uint32_t end, Fn&& fn)
{
  uint32_t s = start;
  while (s != end) {
    uint32_t count = 1;
    uint32_t offset = samples[s].cto_;
    ++s;
    while (s != end && samples[s].cto_ == offset) {
      ++count;
      ++s;
    }
    fn(count, offset);
  }
}

// Calls fn(pos, count, id) for each chunk of the trimmed track, in order.
//
// Samples covered by the chunk index keep their chunks: the first kept
// chunk starts at sample `start`, the last one stops before `end`, and
// chunks left without samples are passed over. Samples beyond the chunk
// index (those added from movie fragments) get one chunk per run of
// samples that lie back to back in the file.
//
// An empty range inside the chunk index yields the one empty chunk that
// holds `start`; an empty range beyond it yields no chunk.
template <class Fn>
void for_each_kept_chunk(trak_t const* trak, uint32_t start, uint32_t end, Fn&& fn)
{
  samples_t const* samples = trak->samples_;
  chunks_t const* chunks = trak->chunks_;
  uint32_t const chunks_size = chunks != nullptr ? trak->chunks_size_ : 0;

  uint64_t covered = 0;
  if (chunks_size != 0)
    covered = static_cast<uint64_t>(chunks[chunks_size - 1].sample_) + chunks[chunks_size - 1].size_;
  if (covered > trak->samples_size_)
    covered = trak->samples_size_;

  int32_t id = 1;
  uint64_t s = start;
  if (start < covered) {
    // First chunk whose samples reach beyond `start`.
    uint32_t lo = 0;
    uint32_t hi = chunks_size;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (static_cast<uint64_t>(chunks[mid].sample_) + chunks[mid].size_ > start)
        hi = mid;
      else
        lo = mid + 1;
    }
    bool first = true;
    for (uint32_t j = lo; j < chunks_size; ++j) {
      chunks_t const& chunk = chunks[j];
      uint64_t begin = chunk.sample_ > start ? chunk.sample_ : start;
      uint64_t stop = static_cast<uint64_t>(chunk.sample_) + chunk.size_;
      if (stop > end)
        stop = end;
      uint32_t kept = stop > begin ? static_cast<uint32_t>(stop - begin) : 0;
      id = chunk.id_;
      if (first)
        fn(samples[start].pos_, kept, chunk.id_);
      else if (kept != 0)
        fn(chunk.pos_, kept, chunk.id_);
      first = false;
      if (kept != 0)
        s = begin + kept;
      if (begin + kept >= end)
        break;
    }
  } else if (chunks_size != 0) {
    id = chunks[chunks_size - 1].id_;
  }

  while (s < end) {
    uint64_t first = s;
    uint64_t next = samples[s].pos_ + samples[s].size_;
    ++s;
    while (s < end && samples[s].pos_ == next) {
      next += samples[s].size_;
      ++s;
    }
    fn(samples[first].pos_, static_cast<uint32_t>(s - first), id);
  }
}

int trim_stts(mp4_context_t const* mp4_context, stts_t* stts, samples_t const* samples, uint32_t start, uint32_t end)
{
  uint32_t entries = 0;
  for_each_duration_run(samples, start, end, [&](uint32_t, uint32_t) { ++entries; });
  if (!ensure_rows(&stts->table_, stts->entries_, entries))
    return 0;
  entries = 0;
  for_each_duration_run(samples, start, end, [&](uint32_t count, uint32_t duration) {
    stts->table_[entries].sample_count_ = count;
    stts->table_[entries].sample_duration_ = duration;
    ++entries;
  });
  stts->entries_ = entries;
  if (stts_get_samples(stts) != end - start)
    MP4_WARNING(mp4_context, "ERROR: stts_get_samples=%d, should be %d\n", static_cast<int>(stts_get_samples(stts)),
                static_cast<int>(end - start));
  return 1;
}

int trim_ctts(mp4_context_t const* mp4_context, stbl_t* stbl, samples_t const* samples, uint32_t start, uint32_t end)
{
  uint32_t entries = 0;
  bool any_offset = false;
  bool negative = false;
  for_each_offset_run(samples, start, end, [&](uint32_t, uint32_t offset) {
    ++entries;
    any_offset = any_offset || offset != 0;
    negative = negative || offset > INT32_MAX;
  });
  if (stbl->ctts_ == nullptr) {
    // Offsets that came from movie fragments need a table of their own.
    if (!any_offset)
      return 1;
    stbl->ctts_ = ctts_init();
    if (stbl->ctts_ == nullptr)
      return 0;
    stbl->ctts_->version_ = negative ? 1 : 0;
  }
  ctts_t* ctts = stbl->ctts_;
  if (!ensure_rows(&ctts->table_, ctts->entries_, entries))
    return 0;
  entries = 0;
  for_each_offset_run(samples, start, end, [&](uint32_t count, uint32_t offset) {
    ctts->table_[entries].sample_count_ = count;
    ctts->table_[entries].sample_offset_ = offset;
    ++entries;
  });
  ctts->entries_ = entries;
  if (ctts_get_samples(ctts) != end - start)
    MP4_WARNING(mp4_context, "ERROR: ctts_get_samples=%d, should be %d\n", static_cast<int>(ctts_get_samples(ctts)),
                static_cast<int>(end - start));
  return 1;
}

// The sync flags of the index come from stss (or from the fragment run
// flags), so the kept sync samples are taken from there.
int trim_stss(stbl_t* stbl, samples_t const* samples, uint32_t start, uint32_t end)
{
  uint32_t entries = 0;
  for (uint32_t s = start; s != end; ++s) entries += samples[s].is_ss_;
  if (stbl->stss_ == nullptr) {
    if (entries == end - start)
      return 1;
    stbl->stss_ = stss_init();
    if (stbl->stss_ == nullptr)
      return 0;
  }
  stss_t* stss = stbl->stss_;
  if (!ensure_rows(&stss->sample_numbers_, stss->entries_, entries))
    return 0;
  entries = 0;
  for (uint32_t s = start; s != end; ++s) {
    if (samples[s].is_ss_)
      stss->sample_numbers_[entries++] = s - start + 1;
  }
  stss->entries_ = entries;
  return 1;
}

int trim_stsz(stsz_t* stsz, samples_t const* samples, uint32_t start, uint32_t end)
{
  if (stsz->sample_size_ != 0) {
    uint32_t s = start;
    while (s != end && samples[s].size_ == stsz->sample_size_) ++s;
    if (s == end) {
      stsz->entries_ = end - start;
      return 1;
    }
    // Sizes that differ from the fixed size (samples from fragments).
    stsz->sample_size_ = 0;
    stsz->entries_ = 0;
  }
  if (!ensure_rows(&stsz->sample_sizes_, stsz->entries_, end - start))
    return 0;
  for (uint32_t s = start; s != end; ++s) stsz->sample_sizes_[s - start] = samples[s].size_;
  stsz->entries_ = end - start;
  return 1;
}

int trim_chunks(trak_t const* trak, stsc_t* stsc, stco_t* stco, uint32_t start, uint32_t end)
{
  uint32_t chunks = 0;
  uint32_t entries = 0;
  uint32_t last_count = 0;
  int32_t last_id = 0;
  for_each_kept_chunk(trak, start, end, [&](uint64_t, uint32_t count, int32_t id) {
    if (chunks == 0 || count != last_count || id != last_id)
      ++entries;
    last_count = count;
    last_id = id;
    ++chunks;
  });

  if (stsc->table_ == nullptr || stsc->capacity_ < entries) {
    if (!ensure_rows(&stsc->table_, 0, entries))
      return 0;
    stsc->capacity_ = entries ? entries : 1;
  }
  if (!ensure_rows(&stco->chunk_offsets_, stco->entries_, chunks))
    return 0;

  chunks = 0;
  entries = 0;
  for_each_kept_chunk(trak, start, end, [&](uint64_t pos, uint32_t count, int32_t id) {
    if (chunks == 0 || count != stsc->table_[entries - 1].samples_ ||
        id != static_cast<int32_t>(stsc->table_[entries - 1].id_)) {
      stsc->table_[entries].chunk_ = chunks;
      stsc->table_[entries].samples_ = count;
      stsc->table_[entries].id_ = static_cast<uint32_t>(id);
      ++entries;
    }
    stco->chunk_offsets_[chunks++] = pos;
  });
  stsc->entries_ = entries;
  stco->entries_ = chunks;
  return 1;
}

// Moves the chunk offsets of the stco/co64 box that the writer placed at
// stco_inplace_ by `offset`: the table holds offsets from the start of the
// media data, written with the width the box has.
void stco_shift_offsets_inplace(stco_t const* stco, uint64_t offset)
{
  unsigned char* payload = static_cast<unsigned char*>(stco->stco_inplace_);
  if (payload == nullptr || stco->chunk_offsets_ == nullptr)
    return;
  uint32_t entries = read_32(payload + 4);
  if (entries > stco->entries_)
    entries = stco->entries_;
  unsigned char* entry = payload + 8;
  for (uint32_t i = 0; i != entries; ++i) {
    uint64_t const position = stco->chunk_offsets_[i] + offset;
    if (stco->stco_inplace_is_64_) {
      write_64(entry, position);
      entry += 8;
    } else {
      write_32(entry, static_cast<uint32_t>(position));
      entry += 4;
    }
  }
}

// Replaces the trimmed chunk offsets (source positions, held or in place
// in the source's rows) by their places in the media data, held; returns
// the largest. 0 when memory is exhausted (*ok false).
uint64_t place_chunks(stco_t* stco, media_layout_t const* layout, bool* ok)
{
  if (stco->chunk_offsets_ == nullptr && stco->entries_ != 0) {
    auto placed = static_cast<uint64_t*>(malloc(uint64_t(stco->entries_) * sizeof(uint64_t)));
    if (placed == nullptr) {
      *ok = false;
      return 0;
    }
    for (uint32_t i = 0; i != stco->entries_; ++i)
      placed[i] = media_layout_chunk_offset(stco, i);
    stco->chunk_offsets_ = placed;
    stco->source_rows_ = nullptr;
  }
  uint64_t largest = 0;
  uint64_t hint = 0;
  for (uint32_t i = 0; i != stco->entries_; ++i) {
    stco->chunk_offsets_[i] = media_layout_map_from(layout, stco->chunk_offsets_[i], &hint);
    if (stco->chunk_offsets_[i] > largest)
      largest = stco->chunk_offsets_[i];
  }
  return largest;
}

// Writes the movie into *buffer (grown to the size it needs). Returns the
// size written, 0 when the movie cannot be written.
uint64_t write_moov(moov_t const* moov, unsigned char** buffer, uint64_t* capacity)
{
  uint64_t const needed = moov_write_size(moov);
  if (needed == 0)
    return 0;
  if (needed > *capacity) {
    unsigned char* bigger = static_cast<unsigned char*>(realloc(*buffer, needed));
    if (bigger == nullptr)
      return 0;
    *buffer = bigger;
    *capacity = needed;
  }
  return moov_write(moov, *buffer, *capacity);
}

// A track can be written when it has the boxes a sample table needs.
bool trak_has_tables(trak_t const* trak)
{
  stbl_t const* stbl = trak_stbl(trak);
  return stbl != nullptr && stbl->stsd_ != nullptr && trak->tkhd_ != nullptr && trak->mdia_->mdhd_ != nullptr;
}

int ensure_tables(stbl_t* stbl)
{
  if (stbl->stts_ == nullptr)
    stbl->stts_ = stts_init();
  if (stbl->stsc_ == nullptr)
    stbl->stsc_ = stsc_init();
  if (stbl->stsz_ == nullptr)
    stbl->stsz_ = stsz_init();
  if (stbl->stco_ == nullptr)
    stbl->stco_ = stco_init();
  return stbl->stts_ != nullptr && stbl->stsc_ != nullptr && stbl->stsz_ != nullptr && stbl->stco_ != nullptr;
}

int append_memory(bucket_t** buckets, void const* data, uint64_t size)
{
  bucket_t* bucket = bucket_init_memory(data, size);
  if (bucket == nullptr)
    return 0;
  bucket_insert_tail(buckets, bucket);
  return 1;
}

}  // namespace

extern "C" int trak_update_index(mp4_context_t const* mp4_context, trak_t* trak, unsigned int start, unsigned int end)
{
  stbl_t* stbl = trak_stbl(trak);
  if (stbl == nullptr)
    return 1;
  samples_t const* samples = trak->samples_;
  uint32_t const samples_size = samples != nullptr ? trak->samples_size_ : 0;
  if (end > samples_size)
    end = samples_size;
  if (start > end)
    start = end;

  if (!ensure_tables(stbl))
    return 0;
  return trim_stts(mp4_context, stbl->stts_, samples, start, end) &&
         trim_ctts(mp4_context, stbl, samples, start, end) && trim_chunks(trak, stbl->stsc_, stbl->stco_, start, end) &&
         trim_stss(stbl, samples, start, end) && trim_stsz(stbl->stsz_, samples, start, end);
}

namespace {

// Fills the throttling table; map gives the output position of a source
// position.
template <class Map>
void fill_traffic_shaping(moov_t const* moov, unsigned int const* trak_sample_start,
                          unsigned int const* trak_sample_end, Map const& map, mp4_split_options_t* options)
{
  free(options->byte_offsets);
  options->byte_offsets = nullptr;
  options->seconds = 0;

  uint64_t const seconds = corvena_cut::throttle_seconds(moov);
  uint64_t* byte_offsets = static_cast<uint64_t*>(calloc(seconds, sizeof(uint64_t)));
  if (byte_offsets == nullptr)
    return;

  for (uint32_t track_index = 0; track_index != moov->tracks_; ++track_index) {
    trak_t const* trak = moov->traks_[track_index];
    samples_t const* samples = trak->samples_;
    if (samples == nullptr || trak->mdia_ == nullptr || trak->mdia_->mdhd_ == nullptr)
      continue;
    uint64_t const trak_time_scale =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(trak->mdia_->mdhd_->timescale_)));
    uint32_t sample = trak_sample_start[track_index];
    uint32_t end_sample = trak_sample_end[track_index];
    if (end_sample > trak->samples_size_)
      end_sample = trak->samples_size_;
    if (sample >= end_sample)
      continue;
    uint64_t pts = samples[sample].pts_;
    uint64_t second = 0;
    while (sample != end_sample) {
      // Whatever lies beyond the table's last second is counted in it.
      bool const last = second + 1 == seconds;
      uint64_t trak_end_offset = 0;
      while (sample != end_sample && (last || samples[sample].pts_ <= pts)) {
        trak_end_offset = map(samples[sample].pos_) + samples[sample].size_;
        ++sample;
      }
      if (trak_end_offset > byte_offsets[second])
        byte_offsets[second] = trak_end_offset;
      ++second;
      pts += trak_time_scale;
    }
  }

  options->byte_offsets = byte_offsets;
  options->seconds = static_cast<int>(seconds);
}

}  // namespace

extern "C" void create_traffic_shaping(moov_t const* moov, unsigned int const* trak_sample_start,
                                       unsigned int const* trak_sample_end, int64_t offset,
                                       mp4_split_options_t* options)
{
  fill_traffic_shaping(
      moov, trak_sample_start, trak_sample_end,
      [offset](uint64_t position) { return position + static_cast<uint64_t>(offset); }, options);
}

namespace {

// The reading of an opened movie: its sample index.
class index_source_t : public corvena_cut::cut_source_t
{
 public:
  index_source_t(mp4_context_t const* mp4_context, moov_t const* moov) : mp4_context_(mp4_context), moov_(moov) {}

  uint32_t samples(uint32_t track) const override
  {
    trak_t const* trak = moov_->traks_[track];
    return trak->samples_ != nullptr && trak_has_tables(trak) ? trak->samples_size_ : 0;
  }

  int trim(uint32_t, trak_t* trak, uint32_t start, uint32_t end) const override
  {
    return trak_update_index(mp4_context_, trak, start, end);
  }

  uint64_t decode_time(uint32_t track, uint32_t sample) const override
  {
    return moov_->traks_[track]->samples_[sample].pts_;
  }

  void traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends,
                       media_layout_t const* layout, uint64_t payload_start,
                       mp4_split_options_t* options) const override
  {
    fill_traffic_shaping(
        moov, starts, ends,
        [layout, payload_start](uint64_t position) { return payload_start + media_layout_map(layout, position); },
        options);
  }

 private:
  mp4_context_t const* mp4_context_;
  moov_t const* moov_;
};

}  // namespace

namespace {

// New media and track durations of the kept tracks, and their edit lists
// (plans). Returns the movie's duration.
uint64_t set_durations(mp4_context_t const* mp4_context, corvena_cut::cut_source_t const& source, moov_t* moov,
                       uint32_t tracks, unsigned int const* starts, unsigned int const* ends, bool const* kept,
                       mp4_split_options_t const* options, edit_plan_t* plans)
{
  uint32_t const moov_time_scale = moov->mvhd_->timescale_;
  edit_track_t edit_tracks[MAX_TRACKS] = {};
  uint64_t first_decode[MAX_TRACKS] = {};
  edit_cut_t cut = {};
  cut.movie_timescale = moov_time_scale;
  cut.reference = MAX_TRACKS;
  cut.exact_start = options->exact_start && options->start > 0.0f;
  if (cut.exact_start)
    cut.requested_start = static_cast<uint64_t>(static_cast<double>(options->start) * moov_time_scale + 0.5);
  for (uint32_t i = 0; i != tracks; ++i) {
    if (!kept[i])
      continue;
    trak_t* trak = moov->traks_[i];
    stbl_t const* stbl = trak_stbl(trak);
    first_decode[i] = source.decode_time(i, starts[i]);
    elst_t const* elst = trak->edts_ != nullptr ? trak->edts_->elst_ : nullptr;
    edit_track_from_tables(stbl, elst, trak->mdia_->mdhd_->timescale_, first_decode[i], starts[i] == 0,
                           starts[i] == 0 && ends[i] == source.samples(i), &edit_tracks[i]);
    trak->mdia_->mdhd_->duration_ = stts_get_duration(stbl->stts_);
    edit_tracks[i].media_duration = trak->mdia_->mdhd_->duration_;
    // The key frames of the first track with a sync table chose the start.
    if (cut.reference == MAX_TRACKS ||
        (stbl->stss_ != nullptr && trak_stbl(moov->traks_[cut.reference])->stss_ == nullptr))
      cut.reference = i;
  }
  if (cut.exact_start && cut.reference != MAX_TRACKS) {
    uint32_t const r = cut.reference;
    cut.exact_composition = edit_frame_shown_at(trak_stbl(moov->traks_[r]), first_decode[r],
                                                edit_requested_media_time(&cut, &edit_tracks[r]));
  }
  edit_lists_plan(&cut, edit_tracks, tracks, plans);

  uint64_t moov_duration = 0;
  for (uint32_t i = 0; i != tracks; ++i) {
    if (!kept[i])
      continue;
    moov->traks_[i]->tkhd_->duration_ = plans[i].track_duration;
    MP4_INFO(mp4_context, "trak: new_duration=%llu\n", static_cast<unsigned long long>(plans[i].track_duration));
    if (plans[i].write && !plans[i].copy_source)
      MP4_INFO(mp4_context, "trak: edit list of %u entries, media time %lld\n", plans[i].entry_count,
               static_cast<long long>(plans[i].entries[plans[i].entry_count - 1].media_time_));
    if (plans[i].track_duration > moov_duration)
      moov_duration = plans[i].track_duration;
  }
  return moov_duration;
}

// Records the bytes of the kept samples of every kept track. When each
// track's kept chunks lie in file order and all of them together make one
// stretch, that is found from where they begin and end without placing
// every chunk.
int lay_out_media(corvena_cut::cut_source_t const& source, moov_t const* moov, uint32_t tracks, bool const* kept,
                  unsigned int const* starts, unsigned int const* ends, media_layout_t* layout)
{
  uint64_t begin = UINT64_MAX;
  uint64_t end = 0;
  uint64_t bytes = 0;
  bool in_order = true;
  for (uint32_t i = 0; in_order && i != tracks; ++i) {
    if (!kept[i])
      continue;
    media_extent_t const extent = source.kept_extent(i, moov->traks_[i], starts[i], ends[i]);
    in_order = extent.ascending != 0;
    begin = extent.begin < begin ? extent.begin : begin;
    end = extent.end > end ? extent.end : end;
    bytes += extent.bytes;
  }
  if (in_order && begin <= end && media_layout_is_one_stretch(begin, end, bytes))
    return media_layout_single(layout, begin, end, bytes);
  for (uint32_t i = 0; i != tracks; ++i) {
    if (kept[i] && !media_layout_add_chunks(layout, trak_stbl(moov->traks_[i])))
      return 0;
  }
  return media_layout_finish(layout);
}

struct layout_t
{
  media_layout_t* layout = media_layout_init();
  layout_t() = default;
  layout_t(layout_t const&) = delete;
  layout_t& operator=(layout_t const&) = delete;
  ~layout_t() { media_layout_exit(layout); }
};

// The edit lists of the answer, put in place of the source's while the
// movie is written: the tracks' own edts pointers are given back after, so
// that records shared with other answers are never changed.
class edits_installed_t
{
public:
  edits_installed_t() = default;
  edits_installed_t(edits_installed_t const&) = delete;
  edits_installed_t& operator=(edits_installed_t const&) = delete;
  ~edits_installed_t() { restore(); }

  void install(trak_t* trak, edit_plan_t& plan)
  {
    slot_t& slot = slots_[count_++];
    slot.trak = trak;
    slot.source = trak->edts_;
    if (plan.copy_source)
      return;
    if (!plan.write) {
      trak->edts_ = nullptr;
      return;
    }
    slot.elst.version_ = plan.version;
    slot.elst.entry_count_ = plan.entry_count;
    slot.elst.table_ = plan.entries;
    slot.edts.unknown_atoms_ = slot.source != nullptr ? slot.source->unknown_atoms_ : nullptr;
    slot.edts.elst_ = &slot.elst;
    trak->edts_ = &slot.edts;
  }

  void restore()
  {
    for (uint32_t i = 0; i != count_; ++i)
      slots_[i].trak->edts_ = slots_[i].source;
    count_ = 0;
  }

private:
  struct slot_t
  {
    trak_t* trak = nullptr;
    edts_t* source = nullptr;
    edts_t edts = {};
    elst_t elst = {};
  };
  slot_t slots_[MAX_TRACKS];
  uint32_t count_ = 0;
};

}  // namespace

media_extent_t corvena_cut::cut_source_t::kept_extent(uint32_t, trak_t const* trimmed, uint32_t, uint32_t) const
{
  media_extent_t extent;
  media_layout_chunks_extent(trak_stbl(trimmed), &extent);
  return extent;
}

int corvena_cut::cut_source_t::append_moov(bucket_t** buckets, unsigned char* moov_data, uint64_t moov_size,
                                           moov_t const*) const
{
  return append_memory(buckets, moov_data, moov_size);
}

uint64_t corvena_cut::throttle_seconds(moov_t const* moov)
{
  uint64_t const moov_duration = moov->mvhd_->duration_;
  uint64_t const moov_time_scale = moov->mvhd_->timescale_;
  uint64_t seconds = 1;
  if (moov_time_scale != 0)
    seconds = moov_duration / moov_time_scale + (moov_duration % moov_time_scale != 0) + 1;
  return seconds > max_throttle_seconds ? max_throttle_seconds : seconds;
}

uint64_t corvena_cut::free_box_size()
{
  return ::free_box_size;
}

int corvena_cut::assemble(mp4_context_t const* mp4_context, cut_source_t const& source, moov_t* moov,
                          unsigned char* header, uint64_t ftyp_size, unsigned int const* trak_sample_start,
                          unsigned int const* trak_sample_end, bucket_t** buckets, mp4_split_options_t* options)
{
  uint64_t const moov_time_scale = moov->mvhd_->timescale_;
  uint64_t const size_of_header = ftyp_size + ::free_box_size;

  unsigned char* free_box = write_32(header + ftyp_size, static_cast<uint32_t>(::free_box_size));
  free_box = write_32(free_box, FOURCC('f', 'r', 'e', 'e'));
  memcpy(free_box, free_box_text, sizeof(free_box_text) - 1);

  // Trim every track; tracks left without samples are not written.
  uint32_t const tracks = moov->tracks_ < MAX_TRACKS ? moov->tracks_ : MAX_TRACKS;
  unsigned int starts[MAX_TRACKS] = {};
  unsigned int ends[MAX_TRACKS] = {};
  bool kept[MAX_TRACKS] = {};
  uint32_t kept_tracks = 0;
  for (uint32_t i = 0; i != tracks; ++i) {
    trak_t* trak = moov->traks_[i];
    if (trak == nullptr)
      return 0;
    uint32_t const samples_size = source.samples(i);
    unsigned int end = trak_sample_end[i] < samples_size ? trak_sample_end[i] : samples_size;
    unsigned int start = trak_sample_start[i] < end ? trak_sample_start[i] : end;
    starts[i] = start;
    ends[i] = start;
    if (samples_size == 0) {
      MP4_WARNING(mp4_context, "Trak %u contains no samples. Maybe a fragmented file?", i);
      continue;
    }
    if (start == end) {
      if (end != samples_size) {
        // The track would cut the media range short of the other tracks.
        MP4_ERROR(mp4_context, "Trak %u keeps no samples before the end of the range\n", i);
        return 0;
      }
      MP4_INFO(mp4_context, "Trak %u keeps no samples\n", i);
      continue;
    }
    if (!source.trim(i, trak, start, end)) {
      MP4_ERROR(mp4_context, "%s", "Out of memory trimming the sample tables\n");
      return 0;
    }
    ends[i] = end;
    kept[i] = true;
    ++kept_tracks;
  }
  if (kept_tracks == 0) {
    MP4_ERROR(mp4_context, "%s", "No samples in the requested range\n");
    return 0;
  }

  edit_plan_t plans[MAX_TRACKS] = {};
  uint64_t const moov_duration = set_durations(mp4_context, source, moov, tracks, starts, ends, kept, options, plans);
  moov->mvhd_->duration_ = moov_duration;
  MP4_INFO(mp4_context, "moov: new_duration=%.2f seconds\n",
           moov_time_scale ? static_cast<double>(static_cast<float>(moov_duration) / static_cast<float>(moov_time_scale))
                           : 0.0);

  layout_t layout;
  if (layout.layout == nullptr || !lay_out_media(source, moov, tracks, kept, starts, ends, layout.layout)) {
    MP4_ERROR(mp4_context, "%s", "Out of memory placing the media\n");
    return 0;
  }
  media_layout_t const* media = layout.layout;
  if (media->count != 0) {
    media_stretch_t const& last = media->stretches[media->count - 1];
    if (mp4_context->filesize_ != 0 && last.source_offset + last.size > mp4_context->filesize_) {
      MP4_ERROR(mp4_context, "Samples lie beyond the end of the file (%llu > %llu)\n",
                static_cast<unsigned long long>(last.source_offset + last.size),
                static_cast<unsigned long long>(mp4_context->filesize_));
      return 0;
    }
  }
  MP4_INFO(mp4_context, "media: %llu bytes of kept samples in %llu ranges of %llu bytes\n",
           static_cast<unsigned long long>(media->kept), static_cast<unsigned long long>(media->count),
           static_cast<unsigned long long>(media->size));
  uint64_t const mdat_header_size = media->size + 8 > max_32 ? 16 : 8;

  // The movie as written: the kept tracks with their edit lists, without
  // the movie extends box (the answer holds no fragments).
  moov_t written = *moov;
  written.mvex_ = nullptr;
  written.tracks_ = 0;
  for (uint32_t i = 0; i != MAX_TRACKS; ++i)
    written.traks_[i] = nullptr;
  uint64_t largest_offset[MAX_TRACKS] = {};
  edits_installed_t edits;
  for (uint32_t i = 0; i != tracks; ++i) {
    if (kept[i]) {
      bool placed = true;
      stco_t* stco = trak_stbl(moov->traks_[i])->stco_;
      if (media->count == 1 && stco->chunk_offsets_ == nullptr && stco->source_rows_ != nullptr) {
        // One stretch: the offsets in place all move by one amount, left
        // to the writer.
        stco->source_rows_shift_ = 0 - media->stretches[0].source_offset;
        largest_offset[written.tracks_] = stco_largest_offset(stco);
      } else {
        largest_offset[written.tracks_] = place_chunks(stco, media, &placed);
      }
      if (!placed) {
        MP4_ERROR(mp4_context, "%s", "Out of memory placing the chunks\n");
        return 0;
      }
      edits.install(moov->traks_[i], plans[i]);
      written.traks_[written.tracks_++] = moov->traks_[i];
    }
  }

  MP4_INFO(mp4_context, "%s", "moov: writing header\n");
  // Sized for the trimmed tables by the writer.
  unsigned char* moov_data = nullptr;
  uint64_t moov_capacity = 0;
  uint64_t moov_size = 0;
  uint64_t payload_start = 0;
  for (;;) {
    moov_size = write_moov(&written, &moov_data, &moov_capacity);
    if (moov_size == 0) {
      MP4_ERROR(mp4_context, "%s", "Error writing moov atom\n");
      free(moov_data);
      return 0;
    }
    payload_start = size_of_header + moov_size + mdat_header_size;
    // Chunk offsets that end up beyond 4 GiB need a co64 box; that makes
    // the moov larger, so write it again and check once more.
    bool rewrite = false;
    for (uint32_t t = 0; t != written.tracks_; ++t) {
      stco_t* stco = trak_stbl(written.traks_[t])->stco_;
      if (!stco->stco_inplace_is_64_ && !stco->write_co64_ && payload_start + largest_offset[t] > max_32) {
        stco->write_co64_ = 1;
        rewrite = true;
      }
    }
    if (!rewrite)
      break;
  }
  edits.restore();
  MP4_INFO(mp4_context, "media data at %llu\n", static_cast<unsigned long long>(payload_start));
  for (uint32_t t = 0; t != written.tracks_; ++t) {
    stco_t* stco = trak_stbl(written.traks_[t])->stco_;
    if (stco->chunk_offsets_ != nullptr) {
      stco_shift_offsets_inplace(stco, payload_start);
      continue;
    }
    stco->source_rows_shift_ += payload_start;
    if (!stco->rows_deferred_ && !stco_shift_offsets(stco, static_cast<int64_t>(payload_start))) {
      MP4_ERROR(mp4_context, "%s", "Chunk offsets do not fit the box written\n");
      free(moov_data);
      return 0;
    }
  }

  if (!options->no_throttle_table)
    source.traffic_shaping(moov, starts, ends, media, payload_start, options);

  mp4_atom_t mdat_atom = {};
  mdat_atom.type_ = FOURCC('m', 'd', 'a', 't');
  if (options->adaptive) {
    mdat_atom.size_ = 8;
  } else {
    mdat_atom.size_ = media->size + mdat_header_size;
    mdat_atom.short_size_ = mdat_header_size == 16 ? 1 : 0;
  }
  unsigned char mdat_header[32];
  unsigned int mdat_header_length = mp4_atom_write_header(mdat_header, &mdat_atom);

  int result = 1;
  if (options->output_format == OUTPUT_FORMAT_MP4)
    result = append_memory(buckets, header, size_of_header);
  result = result && source.append_moov(buckets, moov_data, moov_size, &written);
  result = result && append_memory(buckets, mdat_header, mdat_header_length);
  for (uint64_t i = 0; result && !options->adaptive && i != media->count; ++i) {
    MP4_INFO(mp4_context, "mdat_bucket(%llu, %llu)\n", static_cast<unsigned long long>(media->stretches[i].source_offset),
             static_cast<unsigned long long>(media->stretches[i].size));
    bucket_t* range = bucket_init_file(media->stretches[i].source_offset, media->stretches[i].size);
    if (range == nullptr)
      result = 0;
    else
      bucket_insert_tail(buckets, range);
  }
  free(moov_data);
  return result;
}

extern "C" int output_mp4(mp4_context_t* mp4_context, unsigned int const* trak_sample_start,
                          unsigned int const* trak_sample_end, bucket_t** buckets, mp4_split_options_t* options)
{
  moov_t* moov = mp4_context->moov;
  if (moov == nullptr || moov->mvhd_ == nullptr)
    return 0;

  // ftyp (as in the source) and free.
  uint64_t const ftyp_size = mp4_context->ftyp_atom.size_;
  unsigned char* header = static_cast<unsigned char*>(malloc(ftyp_size + free_box_size));
  if (header == nullptr)
    return 0;
  if (ftyp_size != 0) {
    if (mp4_context->infile == nullptr ||
        fseeko(mp4_context->infile, static_cast<off_t>(mp4_context->ftyp_atom.start_), SEEK_SET) != 0 ||
        fread(header, 1, ftyp_size, mp4_context->infile) != ftyp_size) {
      MP4_ERROR(mp4_context, "%s", "Error reading ftyp atom\n");
      free(header);
      return 0;
    }
  }
  index_source_t const source(mp4_context, moov);
  int result = corvena_cut::assemble(mp4_context, source, moov, header, ftyp_size, trak_sample_start, trak_sample_end,
                                     buckets, options);
  free(header);
  return result;
}

extern "C" int output_mp4_shared(mp4_context_t const* mp4_context, unsigned char const* ftyp, uint64_t ftyp_size,
                                 unsigned int const* trak_sample_start, unsigned int const* trak_sample_end,
                                 bucket_t** buckets, mp4_split_options_t* options)
{
  moov_t const* moov = mp4_context->moov;
  if (moov == nullptr || moov->mvhd_ == nullptr || (ftyp_size != 0 && ftyp == nullptr))
    return 0;
  corvena_cut::movie_copy_t copy;
  if (!copy.make(moov)) {
    MP4_ERROR(mp4_context, "%s", "Out of memory copying the movie\n");
    return 0;
  }
  unsigned char* header = static_cast<unsigned char*>(malloc(ftyp_size + free_box_size));
  if (header == nullptr)
    return 0;
  if (ftyp_size != 0)
    memcpy(header, ftyp, ftyp_size);
  index_source_t const source(mp4_context, &copy.moov);
  int result = corvena_cut::assemble(mp4_context, source, &copy.moov, header, ftyp_size, trak_sample_start,
                                     trak_sample_end, buckets, options);
  free(header);
  return result;
}
