/* The compact movie: what a process keeps of an MP4 file so that it can
 * answer cuts of it without a per-sample index.
 *
 * It holds the box layout as records (headers, sample descriptions, edit
 * lists, kept unknown boxes) with the sample tables left in the file: the
 * movie box stays mapped read-only, so that its table bytes live in the
 * page cache that every process shares, and the records know where each
 * table's rows lie. Beside them it keeps small search summaries: every
 * 32nd row of the time-to-sample, composition offset and sample-to-chunk
 * tables with the running sample count (and time) at that row. Reading the
 * tables in place is checked once, when the summary is made: the tables
 * must agree on the sample count, the key frames must be ascending, the
 * chunk map must start at the first chunk and grow. A movie that does not
 * pass (movie fragments, tables that disagree) is left to the sample index
 * (mp4_open, moov_build_index). */
#ifndef CORVENA_MOVIE_SUMMARY_H
#define CORVENA_MOVIE_SUMMARY_H

#include <stdint.h>

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct movie_summary_t movie_summary_t;

/* Makes the summary of the MP4 file at filename (filesize bytes, as the
 * caller knows it). Returns null when the file cannot be summarised: it
 * cannot be read as such, or it needs the sample index (see above). The
 * caller then opens it with mp4_open, which reports why when it fails. */
movie_summary_t* movie_summary_init(char const* filename, uint64_t filesize);
/* The same for the file open at fd (named filename; by name when fd is
 * -1). The descriptor stays the caller's. */
movie_summary_t* movie_summary_init_fd(int fd, char const* filename, uint64_t filesize);
/* The same for a summary that answers one request and goes: the chunk
 * order and the running sample sizes, which a pass over whole tables
 * works out, are left out, and a cut that needs them walks its kept
 * chunks instead (the same answer; cheaper for short cuts). */
movie_summary_t* movie_summary_init_fd_for_one_answer(int fd, char const* filename, uint64_t filesize);
void movie_summary_exit(movie_summary_t* summary);

/* Bytes of memory the summary holds (the mapped file not counted). */
uint64_t movie_summary_held_bytes(movie_summary_t const* summary);
/* The mapped movie box: its place in the file and its size. */
uint64_t movie_summary_moov_size(movie_summary_t const* summary);
/* Releases the pages of the mapped movie box from this process (they stay
 * in the page cache); the next read maps them again. */
void movie_summary_drop_pages(movie_summary_t const* summary);

/* One sample, as a reader of a track's samples sees it. */
struct movie_sample_t
{
  uint64_t dts;    /* decoding time, media time scale */
  uint32_t cto;    /* composition offset */
  uint32_t size;   /* bytes */
  uint64_t offset; /* file position */
  int is_keyframe; /* a sync sample */
};
typedef struct movie_sample_t movie_sample_t;

/* Tracks kept in the summary (audio and video, as the records hold them). */
uint32_t movie_summary_tracks(movie_summary_t const* summary);
trak_t const* movie_summary_trak(movie_summary_t const* summary, uint32_t track);
uint32_t movie_summary_samples(movie_summary_t const* summary, uint32_t track);
/* The first sample whose decoding time is at or after `time`; the sample
 * count when there is none. */
uint32_t movie_summary_sample_at(movie_summary_t const* summary, uint32_t track, uint64_t time);
/* Calls fn for the samples [first, last) of a track in decoding order,
 * until it returns 0. Returns 0 when fn stopped the walk. */
int movie_summary_each_sample(movie_summary_t const* summary, uint32_t track, uint32_t first, uint32_t last,
                              int (*fn)(void* data, movie_sample_t const* sample), void* data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "range_select.h"
#include "rows_in_place.h"

namespace corvena_summary {

// Big-endian fields of the mapped tables, read inline.
using corvena_bytes::load_be32;
inline uint32_t be32(unsigned char const* p) { return load_be32(p); }
inline uint64_t be64(unsigned char const* p) { return corvena_bytes::load_be64(p); }

// Bytes held by a movie's records (tables, index and kept boxes).
uint64_t moov_records_bytes(moov_t const* moov);

// Every how many rows a search mark is kept.
constexpr uint32_t mark_every = 32;

struct run_mark_t
{
  uint64_t sample = 0;  // samples before the row
  uint64_t time = 0;    // decoding time at the row (time-to-sample only)
};

// A table read in place: its rows, big-endian, in the mapped movie box.
struct table_rows_t
{
  unsigned char const* rows = nullptr;
  uint32_t entries = 0;
  uint64_t file_offset = 0;  // of the first row
};

struct track_summary_t
{
  trak_t const* trak = nullptr;
  uint32_t samples = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;  // sum of the time-to-sample durations

  table_rows_t stts;  // rows of (count, duration)
  std::vector<run_mark_t> stts_marks;
  bool has_ctts = false;
  table_rows_t ctts;  // rows of (count, offset)
  std::vector<run_mark_t> ctts_marks;
  bool has_stss = false;
  table_rows_t stss;  // one-based sync samples, strictly ascending
  table_rows_t stsc;  // rows of (first chunk, samples per chunk, description)
  std::vector<run_mark_t> stsc_marks;
  // No two neighbouring chunk map rows give the same samples per chunk
  // and description: a slice of them is a trimmed map as it is.
  bool stsc_canonical = false;
  uint32_t fixed_size = 0;  // stsz sample size; 0: the rows hold the sizes
  table_rows_t stsz;
  // Bytes of the samples before every size_mark_every-th sample (rows
  // held only).
  std::vector<uint64_t> size_marks;
  table_rows_t stco;
  uint32_t stco_row_size = 4;
  // The chunk offsets never fall from one chunk to the next.
  bool chunks_ascending = false;
  // The chunk order, the running sizes and the largest sample were worked
  // out (not for a compact movie made for one answer).
  bool file_order_known = false;
  // The largest sample and the most samples a chunk holds: no chunk is
  // larger than their product.
  uint32_t largest_sample = 0;
  uint32_t most_per_chunk = 0;
};

// Every how many samples the running bytes are marked.
constexpr uint32_t size_mark_every = 1024;

// A run of the time-to-sample or composition offset table.
struct run_at_t
{
  uint32_t row = 0;
  uint64_t first_sample = 0;
  uint64_t first_time = 0;  // time-to-sample only
  uint32_t count = 0;
  uint32_t value = 0;  // duration or offset
};

// A chunk and the sample-to-chunk row that describes it.
struct chunk_at_t
{
  uint32_t row = 0;
  uint32_t chunk = 0;
  uint64_t first_sample = 0;
  uint32_t samples = 0;  // per chunk of the row
  uint32_t id = 0;
  uint32_t row_end_chunk = 0;  // first chunk of the next row
};

// Rows read for one request with `fd`, a descriptor of the summary's file
// (see rows_in_place.h).
class reading_rows_t
{
 public:
  reading_rows_t(movie_summary_t const* summary, int fd);

 private:
  corvena_rows::reading_t rows_;
};

// `length` bytes (at most corvena_rows::most_bytes) of a table's rows from
// byte `at` of them; the pointer is good until the next read of rows on
// this thread.
inline unsigned char const* rows_at(table_rows_t const& table, uint64_t at, uint32_t length)
{
  return corvena_rows::at(table.rows + at, length);
}

// Queries on one track, all for samples below track.samples.
run_at_t stts_run_of_sample(track_summary_t const& track, uint64_t sample);
run_at_t ctts_run_of_sample(track_summary_t const& track, uint64_t sample);
// The run after `run` (the caller knows there is one).
run_at_t next_stts_run(track_summary_t const& track, run_at_t const& run);
run_at_t next_ctts_run(track_summary_t const& track, run_at_t const& run);
uint64_t time_of(track_summary_t const& track, uint32_t sample);
uint32_t sample_at(track_summary_t const& track, uint64_t time);
// sample_at for times that never fall: each search goes on from the run
// where the one before stopped.
struct forward_sample_at_t
{
  bool started = false;
  uint32_t row = 0;
  uint64_t sample = 0;
  uint64_t first_time = 0;
  uint32_t find(track_summary_t const& track, uint64_t time);
};
uint32_t keyframe_at_or_before(track_summary_t const& track, uint32_t sample);
chunk_at_t chunk_of_sample(track_summary_t const& track, uint64_t sample);
// The same for a sample at or after the first of `from`, a chunk found
// before: found by going on from it.
chunk_at_t chunk_of_sample_from(track_summary_t const& track, chunk_at_t const& from, uint64_t sample);
uint64_t sample_pos(track_summary_t const& track, uint64_t sample);
// Rows of the sync sample table whose one-based sample number is at most
// `one_based`.
uint32_t sync_rows_up_to(track_summary_t const& track, uint64_t one_based);

inline uint32_t row_32(table_rows_t const& table, uint64_t at)
{
  return be32(rows_at(table, at, 4));
}

inline uint64_t chunk_offset(track_summary_t const& track, uint32_t chunk)
{
  unsigned char const* p = rows_at(track.stco, uint64_t(chunk) * track.stco_row_size, track.stco_row_size);
  return track.stco_row_size == 8 ? be64(p) : be32(p);
}

inline uint32_t sample_size(track_summary_t const& track, uint64_t sample)
{
  return track.fixed_size != 0 ? track.fixed_size : row_32(track.stsz, sample * 4);
}

// Bytes of the samples [first, last).
inline uint64_t sizes_sum(track_summary_t const& track, uint64_t first, uint64_t last)
{
  if (track.fixed_size != 0)
    return (last - first) * track.fixed_size;
  uint64_t sum = 0;
  for (uint64_t s = first; s != last;) {
    uint64_t const n = corvena_rows::in_one_read(track.stsz.rows + s * 4, 4, last - s);
    unsigned char const* p = rows_at(track.stsz, s * 4, static_cast<uint32_t>(n * 4));
    for (uint64_t i = 0; i != n; ++i, p += 4) sum += be32(p);
    s += n;
  }
  return sum;
}

// Over rows in place: whether any of `count` big-endian values of
// `width` bytes is below the one before it; their sum (32-bit values, the
// largest raised in *largest); their largest.
bool rows_fall(unsigned char const* rows, uint64_t count, uint32_t width);
uint64_t rows_sum(unsigned char const* rows, uint64_t count, uint32_t* largest);
uint64_t rows_largest(unsigned char const* rows, uint64_t count, uint32_t width);

// The same, from the marks (when there are): at most two stretches of
// size_mark_every rows are summed.
uint64_t bytes_of_samples(track_summary_t const& track, uint64_t first, uint64_t last);

// The first chunk of sample-to-chunk row `row`.
inline chunk_at_t chunk_of_row(table_rows_t const& stsc, uint32_t row, uint32_t chunks)
{
  unsigned char const* p = rows_at(stsc, uint64_t(row) * 12, row + 1 != stsc.entries ? 16 : 12);
  chunk_at_t at;
  at.row = row;
  at.chunk = be32(p) - 1;
  at.samples = be32(p + 4);
  at.id = be32(p + 8);
  at.row_end_chunk = row + 1 != stsc.entries ? be32(p + 12) - 1 : chunks;
  return at;
}

// Chunk number `chunk` (below the chunk count) and its first sample.
chunk_at_t chunk_at(track_summary_t const& track, uint32_t chunk);
// The same for a chunk at or before `from`, a chunk found before: found by
// going back through the rows from it (a search as chunk_at's when that
// takes more than mark_every rows).
chunk_at_t chunk_at_or_before(track_summary_t const& track, chunk_at_t const& from, uint32_t chunk);
// The first of the chunks [first, last) that begins beyond `floor` (`last`
// when none does), in a track whose chunks ascend; chunk `first` begins at
// `first_offset` (a cut's first chunk begins at its first kept sample).
uint32_t first_chunk_above(track_summary_t const& track, uint32_t first, uint64_t first_offset, uint32_t last,
                           uint64_t floor);
// The chunk after `chunk` (the caller knows there is one).
inline chunk_at_t next_chunk(track_summary_t const& track, chunk_at_t const& chunk)
{
  if (chunk.chunk + 1 < chunk.row_end_chunk) {
    chunk_at_t at = chunk;
    ++at.chunk;
    at.first_sample += chunk.samples;
    return at;
  }
  chunk_at_t at = chunk_of_row(track.stsc, chunk.row + 1, track.stco.entries);
  at.first_sample = chunk.first_sample + chunk.samples;
  return at;
}

// Calls fn(movie_sample_t const&) for the samples [first, last) of the
// track (last at most its sample count) in decoding order, until it
// returns false; false when fn stopped the walk.
template <class Fn>
bool each_sample(track_summary_t const& t, uint32_t first, uint32_t last, Fn fn)
{
  if (first >= last)
    return true;
  run_at_t time_run = stts_run_of_sample(t, first);
  run_at_t offset_run;
  if (t.has_ctts)
    offset_run = ctts_run_of_sample(t, first);
  chunk_at_t chunk = chunk_of_sample(t, first);
  uint64_t pos = sample_pos(t, first);
  uint32_t next_sync = 0;
  uint32_t sync_row = 0;
  if (t.has_stss) {
    sync_row = sync_rows_up_to(t, first);
    next_sync = sync_row != t.stss.entries ? row_32(t.stss, uint64_t(sync_row) * 4) : 0;
  }
  // The sizes and the chunk offsets are read some rows at a time.
  uint32_t sizes[256];
  uint64_t sizes_from = first;
  uint64_t sizes_count = 0;
  uint64_t offsets[256];
  uint32_t offsets_from = 0;
  uint32_t offsets_count = 0;
  auto offset_of_chunk = [&](uint32_t c) {
    if (c >= t.stco.entries)
      return chunk_offset(t, c);
    if (c - offsets_from >= offsets_count) {
      uint32_t const row = t.stco_row_size;
      uint64_t const want = t.stco.entries - c < 256 ? t.stco.entries - c : 256;
      offsets_from = c;
      offsets_count = static_cast<uint32_t>(corvena_rows::in_one_read(t.stco.rows + uint64_t(c) * row, row, want));
      unsigned char const* p = rows_at(t.stco, uint64_t(c) * row, offsets_count * row);
      for (uint32_t i = 0; i != offsets_count; ++i) offsets[i] = row == 8 ? be64(p + i * 8) : be32(p + i * 4);
    }
    return offsets[c - offsets_from];
  };
  for (uint64_t s = first; s != last; ++s) {
    while (s >= time_run.first_sample + time_run.count) time_run = next_stts_run(t, time_run);
    if (t.has_ctts) {
      while (s >= offset_run.first_sample + offset_run.count) offset_run = next_ctts_run(t, offset_run);
    }
    if (s >= chunk.first_sample + chunk.samples) {
      chunk = next_chunk(t, chunk);
      pos = offset_of_chunk(chunk.chunk);
    }
    movie_sample_t sample;
    sample.dts = time_run.first_time + (s - time_run.first_sample) * time_run.value;
    sample.cto = t.has_ctts ? offset_run.value : 0;
    if (t.fixed_size != 0) {
      sample.size = t.fixed_size;
    } else {
      if (s - sizes_from >= sizes_count) {
        sizes_from = s;
        uint64_t const want = last - s < 256 ? last - s : 256;
        sizes_count = corvena_rows::in_one_read(t.stsz.rows + s * 4, 4, want);
        unsigned char const* p = rows_at(t.stsz, s * 4, static_cast<uint32_t>(sizes_count * 4));
        for (uint64_t i = 0; i != sizes_count; ++i) sizes[i] = be32(p + i * 4);
      }
      sample.size = sizes[s - sizes_from];
    }
    sample.offset = pos;
    sample.is_keyframe = 1;
    if (t.has_stss) {
      sample.is_keyframe = next_sync == s + 1;
      if (sample.is_keyframe) {
        ++sync_row;
        next_sync = sync_row != t.stss.entries ? row_32(t.stss, uint64_t(sync_row) * 4) : 0;
      }
    }
    pos += sample.size;
    if (!fn(sample))
      return false;
  }
  return true;
}

// A track of the summary, as the time range selection searches it.
struct track_search_t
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

}  // namespace corvena_summary

#include <sys/stat.h>

struct movie_summary_t
{
  std::string path;
  uint64_t filesize = 0;
  struct stat file_status = {};  // of the file read
  mp4_atom_t ftyp_atom = {};
  mp4_atom_t moov_atom = {};
  mp4_atom_t mdat_atom = {};
  std::vector<unsigned char> ftyp;
  // Tells this summary from every other of the process (never reused).
  uint64_t id = 0;
  // The mapping of the movie box (page aligned).
  void* map = nullptr;
  uint64_t map_size = 0;
  uint64_t map_offset = 0;
  moov_t* moov = nullptr;  // records with the tables in place
  uint32_t tracks = 0;
  corvena_summary::track_summary_t track[MAX_TRACKS];
};

// The context the shared steps of an answer read from a compact movie:
// its boxes, its size, and the verbosity of the request.
inline mp4_context_t movie_summary_context(movie_summary_t const* summary, int verbose)
{
  mp4_context_t view = {};
  view.verbose_ = verbose;
  view.ftyp_atom = summary->ftyp_atom;
  view.moov_atom = summary->moov_atom;
  view.mdat_atom = summary->mdat_atom;
  view.filesize_ = summary->filesize;
  view.moov = summary->moov;
  return view;
}

#endif

#endif
