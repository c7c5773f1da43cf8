// A cut of a compact movie: the range selection on the tables read in
// place, trimmed tables built from slices of them, and the shared assembly.
#include "movie_cut.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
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

// Slices of sample sizes of at least this many bytes are sent from the
// source file; set once by the process's configuration.
uint64_t source_slice_minimum = 16 * 1024;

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
    if (corvena_summary::row_32(track.stss, uint64_t(mid) * 4) <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (uint32_t row = lo; row != track.stss.entries; ++row) {
    uint32_t const number = corvena_summary::row_32(track.stss, uint64_t(row) * 4);
    if (number > end)
      break;
    numbers.push_back(number - start);
  }
}

// The reading of a compact movie: its tables in place.
class summary_source_t : public corvena_cut::cut_source_t
{
 public:
  summary_source_t(movie_summary_t const* summary, bool rows_from_file)
      : summary_(summary), rows_from_file_(rows_from_file)
  {
  }

  uint32_t samples(uint32_t track) const override
  {
    return track < summary_->tracks ? summary_->track[track].samples : 0;
  }

  int trim(uint32_t i, trak_t* trak, uint32_t start, uint32_t end) const override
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
      if (!trim_sizes(track, stbl->stsz_, start, end) || !trim_chunks(track, stbl, start, end))
        return 0;
    } catch (...) {
      return 0;
    }
    return 1;
  }

  uint64_t decode_time(uint32_t track, uint32_t sample) const override
  {
    return corvena_summary::time_of(summary_->track[track], sample);
  }

  void traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends,
                       media_layout_t const* layout, uint64_t payload_start,
                       mp4_split_options_t* options) const override;

  media_extent_t kept_extent(uint32_t i, trak_t const* trimmed, uint32_t start, uint32_t end) const override
  {
    track_summary_t const& track = summary_->track[i];
    stco_t const* stco = trak_stbl(trimmed)->stco_;
    media_extent_t extent;
    extent.ascending = 1;
    extent.begin = stco->first_offset_;
    if (track.file_order_known) {
      if (!trimmed_ascending(track, stco))
        return cut_source_t::kept_extent(i, trimmed, start, end);
      extent.end = kept_end(track, stco, start, end, track.largest_sample);
      extent.bytes = corvena_summary::bytes_of_samples(track, start, end);
      return extent;
    }
    // Made for one answer: the kept slices of the chunk offsets and sizes
    // tell the same, read once each.
    if (stco->chunk_offsets_ != nullptr || stco->source_rows_ == nullptr || stco->entries_ == 0 ||
        (stco->entries_ > 1 && (stco->first_offset_ > media_layout_chunk_offset(stco, 1) ||
                                corvena_summary::rows_fall(stco->source_rows_ + stco->source_row_size_,
                                                           stco->entries_ - 1, stco->source_row_size_))))
      return cut_source_t::kept_extent(i, trimmed, start, end);
    uint32_t largest = track.fixed_size;
    extent.bytes = track.fixed_size != 0
                       ? uint64_t(end - start) * track.fixed_size
                       : corvena_summary::rows_sum(track.stsz.rows + uint64_t(start) * 4, end - start, &largest);
    extent.end = kept_end(track, stco, start, end, largest);
    return extent;
  }

  // The rows the writer left out. The kept sample sizes lie unchanged in
  // the source file, and the kept chunk offsets lie there moved by one
  // amount: a slice large enough goes out as a range of the file
  // (sendfile, from the page cache) or as rows rewritten while they are
  // sent, when the caller takes those. Smaller ones are put in the moov,
  // where they share a segment with the rest of the header.
  int append_moov(bucket_t** buckets, unsigned char* moov_data, uint64_t moov_size,
                  moov_t const* written) const override
  {
    region_t regions[MAX_TRACKS * 3];
    uint32_t count = 0;
    bool made = true;
    for (uint32_t t = 0; t != written->tracks_; ++t) {
      stbl_t const* stbl = written->traks_[t]->mdia_->minf_->stbl_;
      stsz_t const* stsz = stbl->stsz_;
      if (stsz->rows_deferred_ && stsz->sample_sizes_ == nullptr && stsz->source_rows_ != nullptr &&
          stsz->sample_size_ == 0) {
        uint64_t const size = uint64_t(stsz->entries_) * 4;
        if (stsz->source_rows_written_at_ + size > moov_size) {
          made = false;
        } else if (size < source_slice_minimum) {
          corvena_rows::copy(moov_data + stsz->source_rows_written_at_, stsz->source_rows_, size);
        } else {
          bucket_t* range = bucket_init_file(file_offset_of(stsz->source_rows_), size);
          regions[count++] = {stsz->source_rows_written_at_, size, range};
          made = made && range != nullptr;
        }
      }
      stsc_t const* stsc = stbl->stsc_;
      if (stsc->rows_deferred_ && stsc->source_entries_ != 0) {
        bucket_rows_t rows = {};
        rows.file_offset = file_offset_of(stsc->source_rows_);
        rows.rows = stsc->source_entries_;
        rows.source_row = 12;
        rows.source_field = 4;
        rows.output_row = 12;
        rows.shift = 0 - uint64_t(stsc->source_chunk_shift_);
        if (!place_rows(rows, stsc->source_rows_, stsc->source_rows_written_at_, moov_data, moov_size, regions,
                        &count, &made))
          made = false;
      }
      stco_t const* stco = stbl->stco_;
      if (stco->rows_deferred_ && stco->chunk_offsets_ == nullptr && stco->source_rows_ != nullptr &&
          stco->entries_ != 0 && stco->stco_inplace_ != nullptr) {
        uint64_t const at = static_cast<uint64_t>(static_cast<unsigned char*>(stco->stco_inplace_) - moov_data) + 8;
        bucket_rows_t const rows = chunk_offset_rows(stco);
        if (!place_rows(rows, stco->source_rows_ + stco->source_row_size_, at, moov_data, moov_size, regions, &count,
                        &made))
          made = false;
      }
    }
    // In the order the writer wrote them.
    for (uint32_t i = 1; i < count; ++i)
      for (uint32_t k = i; k != 0 && regions[k].at < regions[k - 1].at; --k) std::swap(regions[k], regions[k - 1]);
    uint64_t from = 0;
    for (uint32_t i = 0; i != count; ++i) {
      if (made && (regions[i].at < from ||
                   !append_piece(buckets, bucket_init_memory(moov_data + from, regions[i].at - from))))
        made = false;
      if (made) {
        bucket_insert_tail(buckets, regions[i].bucket);
        regions[i].bucket = nullptr;
      }
      bucket_exit(regions[i].bucket);
      from = regions[i].at + regions[i].size;
    }
    return made && append_piece(buckets, bucket_init_memory(moov_data + from, moov_size - from));
  }

 private:
  struct region_t
  {
    uint64_t at;
    uint64_t size;
    bucket_t* bucket;
  };

  // Rows that go at `at` in the moov: a bucket of their own when large
  // enough and the caller takes rows buckets, else written in place from
  // the mapped source rows. False when they do not fit the moov.
  bool place_rows(bucket_rows_t const& rows, unsigned char const* source, uint64_t at, unsigned char* moov_data,
                  uint64_t moov_size, region_t* regions, uint32_t* count, bool* made) const
  {
    uint64_t const size = bucket_rows_size(&rows);
    if (at > moov_size || size > moov_size - at)
      return false;
    if (!rows_from_file_ || size < source_slice_minimum) {
      // Read once into memory rather than through the mapping.
      std::vector<unsigned char> read;
      uint64_t const bytes = uint64_t(rows.rows) * rows.source_row;
      if (corvena_rows::any_reading() && bytes <= source_slice_minimum * 2) {
        try {
          read.resize(bytes);
        } catch (...) {
          return false;
        }
        corvena_rows::copy(read.data(), source, bytes);
        source = read.data();
      }
      bucket_rows_write(&rows, source, moov_data + at);
      return true;
    }
    bucket_t* piece = bucket_init_rows(&rows);
    regions[(*count)++] = {at, size, piece};
    *made = *made && piece != nullptr;
    return true;
  }

  uint64_t file_offset_of(unsigned char const* at) const
  {
    return summary_->map_offset + static_cast<uint64_t>(at - static_cast<unsigned char const*>(summary_->map));
  }

  // The chunk offsets as written: the first replaced, every one moved by
  // the shift the assembly worked out, 64 bits wide in a co64 box.
  bucket_rows_t chunk_offset_rows(stco_t const* stco) const
  {
    bucket_rows_t rows = {};
    uint32_t const width = stco->stco_inplace_is_64_ ? 8 : 4;
    rows.file_offset = file_offset_of(stco->source_rows_ + stco->source_row_size_);
    rows.rows = stco->entries_ - 1;
    rows.source_row = stco->source_row_size_;
    rows.source_field = stco->source_row_size_;
    rows.output_row = width;
    rows.shift = stco->source_rows_shift_;
    rows.head_size = width;
    uint64_t const first = stco->first_offset_ + stco->source_rows_shift_;
    if (width == 8)
      write_64(rows.head, first);
    else
      write_32(rows.head, static_cast<uint32_t>(first));
    return rows;
  }

  // Where the kept chunks in file order end: the last one's end, unless an
  // earlier chunk, overlapping those after it, reaches further. No chunk is
  // larger than the track's largest sample times its most samples a
  // chunk, so only the chunks that begin within that of the last one's
  // end are looked at.
  static uint64_t kept_end(track_summary_t const& track, stco_t const* stco, uint32_t start, uint32_t end,
                           uint32_t largest_sample)
  {
    chunk_at_t const first = corvena_summary::chunk_of_sample(track, start);
    chunk_at_t const last = corvena_summary::chunk_of_sample_from(track, first, end - 1);
    auto end_of = [&](chunk_at_t const& at) {
      uint64_t const offset = at.chunk == first.chunk ? stco->first_offset_ : corvena_summary::chunk_offset(track, at.chunk);
      uint64_t const from = at.first_sample > start ? at.first_sample : start;
      uint64_t const to = at.first_sample + at.samples < end ? at.first_sample + at.samples : end;
      uint64_t const bytes = corvena_summary::bytes_of_samples(track, from, to);
      return bytes < UINT64_MAX - offset ? offset + bytes : UINT64_MAX;
    };
    uint64_t reached = end_of(last);
    if (last.chunk == first.chunk)
      return reached;
    uint64_t const reach = uint64_t(track.most_per_chunk) * largest_sample;
    uint64_t const floor = reached > reach ? reached - reach : 0;
    // The first kept chunk that begins beyond the floor.
    uint32_t const lo = corvena_summary::first_chunk_above(track, first.chunk, stco->first_offset_, last.chunk, floor);
    for (chunk_at_t at = lo == first.chunk ? first : corvena_summary::chunk_at_or_before(track, last, lo);
         at.chunk < last.chunk;
         at = corvena_summary::next_chunk(track, at)) {
      uint64_t const chunk_end = end_of(at);
      reached = chunk_end > reached ? chunk_end : reached;
    }
    return reached;
  }

  // The trimmed chunk offsets never fall: the track's do not, and the
  // first, moved to the range's first sample, is not beyond the second.
  static bool trimmed_ascending(track_summary_t const& track, stco_t const* stco)
  {
    if (!track.chunks_ascending || stco->chunk_offsets_ != nullptr || stco->source_rows_ == nullptr ||
        stco->entries_ == 0)
      return false;
    return stco->entries_ == 1 || stco->first_offset_ <= media_layout_chunk_offset(stco, 1);
  }

  static bool append_piece(bucket_t** buckets, bucket_t* bucket)
  {
    if (bucket == nullptr)
      return false;
    bucket_insert_tail(buckets, bucket);
    return true;
  }

  // The kept sizes are a slice of the source's rows, written as they are.
  static bool trim_sizes(track_summary_t const& track, stsz_t* stsz, uint32_t start, uint32_t end)
  {
    stsz->entries_ = end - start;
    if (track.fixed_size == 0) {
      stsz->source_rows_ = track.stsz.rows + uint64_t(start) * 4;
      stsz->rows_deferred_ = 1;
    }
    return true;
  }

  // The largest of the chunk offsets [first, last] of the source's rows.
  static uint64_t largest_offset(track_summary_t const& track, uint32_t first, uint32_t last)
  {
    return corvena_summary::rows_largest(track.stco.rows + uint64_t(first) * track.stco_row_size,
                                         uint64_t(last) - first + 1, track.stco_row_size);
  }

  static void add_chunk_run(std::vector<stsc_table_t>& map, uint32_t index, uint32_t samples, uint32_t id)
  {
    if (map.empty() || samples != map.back().samples_ || id != map.back().id_)
      map.push_back({index, samples, id});
  }

  // The kept chunks are a slice of the source's chunk offsets, the first
  // moved to the range's first sample; the sample-to-chunk rows are a
  // slice of the source's, the first and last chunk cut to the range, rows
  // of the same samples per chunk and description joined.
  static bool trim_chunks(track_summary_t const& track, stbl_t* stbl, uint32_t start, uint32_t end)
  {
    chunk_at_t const first = corvena_summary::chunk_of_sample(track, start);
    chunk_at_t const last =
        end - 1 < first.first_sample + first.samples ? first : corvena_summary::chunk_of_sample(track, end - 1);
    uint64_t const start_pos = corvena_summary::chunk_offset(track, first.chunk) +
                               corvena_summary::sizes_sum(track, first.first_sample, start);

    if (track.stsc_canonical && last.chunk != first.chunk)
      return trim_chunks_in_place(track, stbl, first, last, start, end, start_pos);
    std::vector<stsc_table_t> map;
    uint64_t const first_stop = first.first_sample + first.samples < end ? first.first_sample + first.samples : end;
    add_chunk_run(map, 0, static_cast<uint32_t>(first_stop - start), first.id);
    if (last.chunk != first.chunk) {
      // The whole chunks between the first and the last, row by row.
      uint32_t const row_count = track.stsc.entries;
      uint32_t row = first.row;
      uint32_t chunk = first.chunk + 1;
      while (chunk < last.chunk) {
        uint32_t row_end = row + 1 != row_count ? row_start(track, row + 1) : track.stco.entries;
        while (chunk >= row_end) {
          ++row;
          row_end = row + 1 != row_count ? row_start(track, row + 1) : track.stco.entries;
        }
        unsigned char const* p = corvena_summary::rows_at(track.stsc, uint64_t(row) * 12 + 4, 8);
        uint32_t const per_chunk = be32(p);
        uint32_t const id = be32(p + 4);
        uint32_t const stop = row_end < last.chunk ? row_end : last.chunk;
        add_chunk_run(map, chunk - first.chunk, per_chunk, id);
        chunk = stop;
      }
      add_chunk_run(map, last.chunk - first.chunk, static_cast<uint32_t>(end - last.first_sample), last.id);
    }

    stsc_t* stsc = stbl->stsc_;
    if (!store_rows(map, &stsc->table_))
      return false;
    stsc->entries_ = static_cast<uint32_t>(map.size());
    stsc->capacity_ = stsc->entries_ != 0 ? stsc->entries_ : 1;
    place_chunk_offsets(track, stbl->stco_, first, last, start_pos);
    return true;
  }

  static uint32_t row_start(track_summary_t const& track, uint32_t row)
  {
    return corvena_summary::row_32(track.stsc, uint64_t(row) * 12) - 1;
  }

  static bool same_run(stsc_table_t const& held, track_summary_t const& track, uint32_t row)
  {
    unsigned char const* p = corvena_summary::rows_at(track.stsc, uint64_t(row) * 12 + 4, 8);
    return held.samples_ == be32(p) && held.id_ == be32(p + 4);
  }

  // trim_chunks for a chunk map whose neighbouring rows differ: the rows
  // of the whole chunks between the first and the last are a slice of the
  // source's, renumbered, and stay in place; only the rows of the edges
  // are held.
  static bool trim_chunks_in_place(track_summary_t const& track, stbl_t* stbl, chunk_at_t const& first,
                                   chunk_at_t const& last, uint32_t start, uint32_t end, uint64_t start_pos)
  {
    std::vector<stsc_table_t> held;
    add_chunk_run(held, 0, static_cast<uint32_t>(first.first_sample + first.samples - start), first.id);
    if (first.chunk + 1 < last.chunk && first.row_end_chunk > first.chunk + 1)
      add_chunk_run(held, 1, first.samples, first.id);
    uint32_t slice_first = first.row + 1;
    uint32_t slice_end = last.row > first.row && row_start(track, last.row) < last.chunk ? last.row + 1 : last.row;
    if (slice_first < slice_end && same_run(held.back(), track, slice_first))
      ++slice_first;
    if (slice_end < slice_first)
      slice_end = slice_first;
    uint32_t const head = static_cast<uint32_t>(held.size());
    stsc_table_t const closing = {last.chunk - first.chunk, static_cast<uint32_t>(end - last.first_sample), last.id};
    bool const joined = slice_first != slice_end ? same_run(closing, track, slice_end - 1)
                                                 : closing.samples_ == held.back().samples_ && closing.id_ == held.back().id_;
    if (!joined)
      held.push_back(closing);

    stsc_t* stsc = stbl->stsc_;
    if (!store_rows(held, &stsc->table_))
      return false;
    stsc->source_entries_ = slice_end - slice_first;
    stsc->head_rows_ = head;
    stsc->source_rows_ = track.stsc.rows + uint64_t(slice_first) * 12;
    stsc->source_chunk_shift_ = first.chunk;
    stsc->rows_deferred_ = stsc->source_entries_ != 0 ? 1 : 0;
    stsc->entries_ = static_cast<uint32_t>(held.size()) + stsc->source_entries_;
    stsc->capacity_ = static_cast<uint32_t>(held.size());
    place_chunk_offsets(track, stbl->stco_, first, last, start_pos);
    return true;
  }

  static void place_chunk_offsets(track_summary_t const& track, stco_t* stco, chunk_at_t const& first,
                                  chunk_at_t const& last, uint64_t start_pos)
  {
    uint64_t largest = start_pos;
    if (last.chunk != first.chunk) {
      // Chunks in file order: the last is the largest, unless the first,
      // moved, went beyond the second.
      uint64_t const rest = track.chunks_ascending ? corvena_summary::chunk_offset(track, last.chunk)
                                                   : largest_offset(track, first.chunk + 1, last.chunk);
      largest = rest > largest ? rest : largest;
    }
    stco->source_rows_ = track.stco.rows + uint64_t(first.chunk) * track.stco_row_size;
    stco->source_row_size_ = track.stco_row_size;
    stco->entries_ = last.chunk - first.chunk + 1;
    stco->first_offset_ = start_pos;
    stco->source_rows_largest_ = largest;
    stco->rows_deferred_ = 1;
  }

  movie_summary_t const* summary_;
  bool rows_from_file_;
};

// Positions of samples asked for in increasing order: within one chunk the
// sizes are summed on from the sample before, not from the chunk's start,
// so that a track of few, large chunks costs time linear in its samples.
struct position_cursor_t
{
  chunk_at_t chunk;
  uint64_t sample = 0;
  uint64_t pos = 0;
  bool valid = false;

  uint64_t pos_of(track_summary_t const& track, uint64_t target)
  {
    if (valid && target >= sample && target < chunk.first_sample + chunk.samples) {
      pos += corvena_summary::sizes_sum(track, sample, target);
    } else {
      chunk = valid && target >= chunk.first_sample ? corvena_summary::chunk_of_sample_from(track, chunk, target)
                                                    : corvena_summary::chunk_of_sample(track, target);
      pos = corvena_summary::chunk_offset(track, chunk.chunk) +
            corvena_summary::sizes_sum(track, chunk.first_sample, target);
      valid = true;
    }
    sample = target;
    return pos;
  }
};

// The throttling table of create_traffic_shaping, found by searching the
// tables once per second of playback instead of walking every sample: for
// each second the samples whose decoding time is at most that second's
// limit are those before the first sample after it.
void summary_source_t::traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends,
                                       media_layout_t const* layout, uint64_t payload_start,
                                       mp4_split_options_t* options) const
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
    position_cursor_t cursor;
    corvena_summary::forward_sample_at_t times;
    for (uint64_t second = 0; sample != end; ++second, limit += step) {
      uint32_t after = end;
      if (second + 1 != seconds && limit != UINT64_MAX) {
        after = times.find(track, limit + 1);
        if (after > end)
          after = end;
      }
      if (after <= sample)
        continue;
      uint64_t const last = after - 1;
      uint64_t const kept_end = payload_start + media_layout_map(layout, cursor.pos_of(track, last)) +
                                corvena_summary::sample_size(track, last);
      if (kept_end > byte_offsets[second])
        byte_offsets[second] = kept_end;
      sample = after;
    }
  }
  options->byte_offsets = byte_offsets;
  options->seconds = static_cast<int>(seconds);
}

}  // namespace

extern "C" void movie_cut_set_source_slice_minimum(uint64_t bytes)
{
  source_slice_minimum = bytes;
}

extern "C" int movie_cut(movie_summary_t const* summary, int verbose, mp4_split_options_t const* options,
                         bucket_t** buckets, mp4_throttle_t* throttle)
{
  throttle->seconds = 0;
  throttle->byte_offsets = nullptr;
  if (summary == nullptr || summary->moov == nullptr || options == nullptr || buckets == nullptr)
    return STATUS_UNSUPPORTED;

  mp4_context_t view = movie_summary_context(summary, verbose);

  corvena_summary::track_search_t tracks[MAX_TRACKS];
  for (uint32_t i = 0; i != summary->tracks; ++i) tracks[i].track = &summary->track[i];
  unsigned int starts[MAX_TRACKS] = {0};
  unsigned int ends[MAX_TRACKS] = {0};
  if (!corvena_select::select_sample_ranges(&view, tracks, summary->tracks, summary->moov->mvhd_->timescale_, options,
                                            starts, ends)) {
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
  summary_source_t const source(summary, options->rows_from_file != 0);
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
