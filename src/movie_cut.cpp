// A cut of a compact movie: the range selection on the tables read in
// place, trimmed tables built from slices of them, and the shared assembly.
#include "movie_cut.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cut_assembly.h"
#include "range_select.h"

using corvena_summary::be32;
using corvena_summary::chunk_at_t;
using corvena_summary::run_at_t;
using corvena_summary::track_summary_t;

namespace {

int const STATUS_OK = 200;
int const STATUS_UNSUPPORTED = 415;

// A track of the summary, as the range selection searches it.
struct summary_track_t
{
  track_summary_t const* track = nullptr;

  bool present() const { return track != nullptr; }
  bool has_keyframes() const { return track->has_stss; }
  int can_align(mp4_context_t const* ctx, unsigned int i, uint32_t moov_scale) const
  {
    if (timescale() == 0 || moov_scale == 0) {
      MP4_ERROR(ctx, "track %u has an unusable time scale\n", i + 1);
      return 0;
    }
    return 1;
  }
  uint32_t timescale() const { return corvena_select::usable_timescale(track->timescale); }
  uint32_t samples() const { return track->samples; }
  uint32_t sample_at(uint64_t time) const { return corvena_summary::sample_at(*track, time); }
  uint64_t time_of(uint32_t sample) const { return corvena_summary::time_of(*track, sample); }
  uint32_t keyframe(uint32_t sample) const { return corvena_summary::keyframe_at_or_before(*track, sample); }
};

stbl_t* trak_stbl(trak_t const* trak)
{
  return trak->mdia_->minf_->stbl_;
}

// Replaces *rows by a copy of `from`; false when memory is exhausted.
template <class T>
bool store_rows(std::vector<T> const& from, T** rows)
{
  T* fresh = static_cast<T*>(malloc((from.empty() ? 1 : from.size()) * sizeof(T)));
  if (fresh == nullptr)
    return false;
  if (!from.empty())
    memcpy(fresh, from.data(), from.size() * sizeof(T));
  free(*rows);
  *rows = fresh;
  return true;
}

// A run of a trimmed run-length table: a sample count and its value.
struct run_row_t
{
  uint32_t count;
  uint32_t value;
};

// The runs of equal values among the samples [start, end) of a run-length
// table (time-to-sample or composition offsets): the slice of its rows
// that holds them, the first and last cut to the range, neighbouring runs
// of the same value joined.
template <class RunOf, class Next>
void slice_runs(track_summary_t const& track, uint32_t start, uint32_t end, RunOf run_of, Next next,
                std::vector<run_row_t>& rows)
{
  run_at_t run = run_of(track, start);
  uint64_t s = start;
  while (s != end) {
    while (s >= run.first_sample + run.count) run = next(track, run);
    uint64_t const stop = run.first_sample + run.count < end ? run.first_sample + run.count : end;
    uint32_t const count = static_cast<uint32_t>(stop - s);
    if (!rows.empty() && rows.back().value == run.value)
      rows.back().count += count;
    else
      rows.push_back({count, run.value});
    s = stop;
  }
}

template <class Table, class Row>
bool store_runs(std::vector<run_row_t> const& runs, Table* table)
{
  static_assert(sizeof(Row) == sizeof(run_row_t), "a run row is two 32-bit values");
  std::vector<Row> rows(runs.size());
  memcpy(rows.data(), runs.data(), runs.size() * sizeof(run_row_t));
  if (!store_rows(rows, &table->table_))
    return false;
  table->entries_ = static_cast<uint32_t>(rows.size());
  return true;
}

// The kept sync samples, renumbered from the range's first sample.
void slice_sync_samples(track_summary_t const& track, uint32_t start, uint32_t end, std::vector<uint32_t>& numbers)
{
  uint32_t lo = 0;
  uint32_t hi = track.stss.entries;
  while (lo < hi) {
    uint32_t const mid = lo + (hi - lo) / 2;
    if (be32(track.stss.rows + uint64_t(mid) * 4) <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (uint32_t row = lo; row != track.stss.entries; ++row) {
    uint32_t const number = be32(track.stss.rows + uint64_t(row) * 4);
    if (number > end)
      break;
    numbers.push_back(number - start);
  }
}

// The reading of a compact movie: its tables in place.
class summary_source_t : public corvena_cut::cut_source_t
{
public:
  explicit summary_source_t(movie_summary_t const* summary) : summary_(summary) {}

  uint32_t samples(uint32_t track) const override
  {
    return track < summary_->tracks ? summary_->track[track].samples : 0;
  }

  int trim(uint32_t i, trak_t* trak, uint32_t start, uint32_t end,
           corvena_cut::track_facts_t* facts) const override
  {
    track_summary_t const& track = summary_->track[i];
    stbl_t* stbl = trak_stbl(trak);
    try {
      std::vector<run_row_t> runs;
      slice_runs(track, start, end, corvena_summary::stts_run_of_sample, corvena_summary::next_stts_run, runs);
      if (!store_runs<stts_t, stts_table_t>(runs, stbl->stts_))
        return 0;
      if (stbl->ctts_ != nullptr) {
        runs.clear();
        slice_runs(track, start, end, corvena_summary::ctts_run_of_sample, corvena_summary::next_ctts_run, runs);
        if (!store_runs<ctts_t, ctts_table_t>(runs, stbl->ctts_))
          return 0;
      }
      if (stbl->stss_ != nullptr) {
        std::vector<uint32_t> numbers;
        slice_sync_samples(track, start, end, numbers);
        if (!store_rows(numbers, &stbl->stss_->sample_numbers_))
          return 0;
        stbl->stss_->entries_ = static_cast<uint32_t>(numbers.size());
      }
      if (!trim_sizes(track, stbl->stsz_, start, end) || !trim_chunks(track, stbl, start, end, facts))
        return 0;
    } catch (...) {
      return 0;
    }
    facts->first_pos = corvena_summary::chunk_offset(track, 0);
    facts->end_pos = end < track.samples ? corvena_summary::sample_pos(track, end) : 0;
    return 1;
  }

  void traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends, int64_t offset,
                       mp4_split_options_t* options) const override;

private:
  static bool trim_sizes(track_summary_t const& track, stsz_t* stsz, uint32_t start, uint32_t end)
  {
    stsz->entries_ = end - start;
    if (track.fixed_size != 0)
      return true;
    std::vector<uint32_t> sizes(end - start);
    unsigned char const* p = track.stsz.rows + uint64_t(start) * 4;
    for (uint32_t& size : sizes) {
      size = be32(p);
      p += 4;
    }
    return store_rows(sizes, &stsz->sample_sizes_);
  }

  // The kept chunks: the first starts at the range's first sample, the
  // last stops before its end; one sample-to-chunk row per change of
  // samples per chunk or description.
  static bool trim_chunks(track_summary_t const& track, stbl_t* stbl, uint32_t start, uint32_t end,
                          corvena_cut::track_facts_t* facts)
  {
    std::vector<stsc_table_t> map;
    std::vector<uint64_t> offsets;
    chunk_at_t chunk = corvena_summary::chunk_of_sample(track, start);
    uint64_t const start_pos = corvena_summary::chunk_offset(track, chunk.chunk) +
                               corvena_summary::sizes_sum(track, chunk.first_sample, start);
    facts->start_pos = start_pos;
    for (;;) {
      uint64_t const begin = chunk.first_sample > start ? chunk.first_sample : start;
      uint64_t const chunk_end = chunk.first_sample + chunk.samples;
      uint64_t const stop = chunk_end < end ? chunk_end : end;
      uint32_t const kept = static_cast<uint32_t>(stop - begin);
      uint64_t const pos = offsets.empty() ? start_pos : corvena_summary::chunk_offset(track, chunk.chunk);
      if (map.empty() || kept != map.back().samples_ || chunk.id != map.back().id_)
        map.push_back({static_cast<uint32_t>(offsets.size()), kept, chunk.id});
      offsets.push_back(pos);
      if (pos < facts->first_kept)
        facts->first_kept = pos;
      uint64_t const kept_end = pos + corvena_summary::sizes_sum(track, begin, stop);
      if (kept_end > facts->last_kept_end)
        facts->last_kept_end = kept_end;
      if (stop >= end)
        break;
      chunk = corvena_summary::next_chunk(track, chunk);
    }
    stsc_t* stsc = stbl->stsc_;
    if (!store_rows(map, &stsc->table_))
      return false;
    stsc->entries_ = static_cast<uint32_t>(map.size());
    stsc->capacity_ = stsc->entries_ != 0 ? stsc->entries_ : 1;
    stco_t* stco = stbl->stco_;
    if (!store_rows(offsets, &stco->chunk_offsets_))
      return false;
    stco->entries_ = static_cast<uint32_t>(offsets.size());
    return true;
  }

  movie_summary_t const* summary_;
};

// The throttling table of create_traffic_shaping, found by searching the
// tables once per second of playback instead of walking every sample: for
// each second the samples whose decoding time is at most that second's
// limit are those before the first sample after it.
void summary_source_t::traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends,
                                       int64_t offset, mp4_split_options_t* options) const
{
  free(options->byte_offsets);
  options->byte_offsets = nullptr;
  options->seconds = 0;
  uint64_t const seconds = corvena_cut::throttle_seconds(moov);
  uint64_t* byte_offsets = static_cast<uint64_t*>(calloc(seconds, sizeof(uint64_t)));
  if (byte_offsets == nullptr)
    return;

  uint32_t const tracks = moov->tracks_ < summary_->tracks ? moov->tracks_ : summary_->tracks;
  for (uint32_t i = 0; i != tracks; ++i) {
    track_summary_t const& track = summary_->track[i];
    uint32_t sample = starts[i];
    uint32_t const end = ends[i] < track.samples ? ends[i] : track.samples;
    if (sample >= end)
      continue;
    uint64_t const step = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(track.timescale)));
    uint64_t limit = corvena_summary::time_of(track, sample);
    for (uint64_t second = 0; sample != end; ++second, limit += step) {
      uint32_t after = end;
      if (second + 1 != seconds && limit != UINT64_MAX) {
        after = corvena_summary::sample_at(track, limit + 1);
        if (after > end)
          after = end;
      }
      if (after <= sample)
        continue;
      uint64_t const last = after - 1;
      uint64_t const kept_end =
          corvena_summary::sample_pos(track, last) + corvena_summary::sample_size(track, last) +
          static_cast<uint64_t>(offset);
      if (kept_end > byte_offsets[second])
        byte_offsets[second] = kept_end;
      sample = after;
    }
  }
  options->byte_offsets = byte_offsets;
  options->seconds = static_cast<int>(seconds);
}

}  // namespace

extern "C" int movie_cut(movie_summary_t const* summary, int verbose, mp4_split_options_t const* options,
                         bucket_t** buckets, mp4_throttle_t* throttle)
{
  throttle->seconds = 0;
  throttle->byte_offsets = nullptr;
  if (summary == nullptr || summary->moov == nullptr || options == nullptr || buckets == nullptr)
    return STATUS_UNSUPPORTED;

  // The context the shared steps read: the source's boxes, size and the
  // verbosity of this request.
  mp4_context_t view = {};
  view.verbose_ = verbose;
  view.ftyp_atom = summary->ftyp_atom;
  view.moov_atom = summary->moov_atom;
  view.mdat_atom = summary->mdat_atom;
  view.filesize_ = summary->filesize;
  view.moov = summary->moov;

  summary_track_t tracks[MAX_TRACKS];
  for (uint32_t i = 0; i != summary->tracks; ++i) tracks[i].track = &summary->track[i];
  unsigned int starts[MAX_TRACKS] = {0};
  unsigned int ends[MAX_TRACKS] = {0};
  if (!corvena_select::select_sample_ranges(&view, tracks, summary->tracks, summary->moov->mvhd_->timescale_,
                                            options, starts, ends)) {
    MP4_ERROR(&view, "the requested range is empty or inverted\n");
    return STATUS_UNSUPPORTED;
  }

  corvena_cut::movie_copy_t copy;
  if (!copy.make(summary->moov)) {
    MP4_ERROR(&view, "%s", "Out of memory copying the movie\n");
    return STATUS_UNSUPPORTED;
  }
  uint64_t const ftyp_size = summary->ftyp.size();
  unsigned char* header = static_cast<unsigned char*>(malloc(ftyp_size + corvena_cut::free_box_size()));
  if (header == nullptr)
    return STATUS_UNSUPPORTED;
  if (ftyp_size != 0)
    memcpy(header, summary->ftyp.data(), ftyp_size);

  // The answer's own options: the request's are only read.
  mp4_split_options_t answer = *options;
  answer.seconds = 0;
  answer.byte_offsets = nullptr;
  summary_source_t const source(summary);
  int const made = corvena_cut::assemble(&view, source, &copy.moov, header, ftyp_size, starts, ends, buckets, &answer);
  free(header);
  if (!made) {
    free(answer.byte_offsets);
    return STATUS_UNSUPPORTED;
  }
  throttle->seconds = answer.seconds;
  throttle->byte_offsets = answer.byte_offsets;
  return STATUS_OK;
}
