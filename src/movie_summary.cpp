// The compact movie: box records with the sample tables read in place from
// the mapped movie box, and search marks every 32nd table row.
//
// Made in named phases: the top-level boxes are found, the movie box is
// mapped and read into records without table rows, then one pass per
// track checks the relations between its tables and makes the marks.
#include "movie_summary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "mp4_reader.h"
#include "range_select.h"
#include "scan_pool.h"

using corvena_summary::be32;
using corvena_summary::be64;
using corvena_summary::chunk_at_t;
using corvena_summary::mark_every;
using corvena_summary::run_at_t;
using corvena_summary::row_32;
using corvena_summary::rows_at;
using corvena_summary::run_mark_t;
using corvena_summary::table_rows_t;
using corvena_summary::track_summary_t;

namespace {

// ------------------------------------------------------------------
// Phase 1: the top-level boxes

// The boxes the answer needs, found the way mp4_open finds them. Only a
// plain layout is taken: one movie box, no fragments, every header sound
// and the last box ending at the end of the file. Anything else is left
// to mp4_open, which knows what to make of it.
bool scan_top_level(int fd, uint64_t filesize, movie_summary_t* summary)
{
  uint64_t pos = 0;
  int moov_boxes = 0;
  for (uint32_t boxes = 0; pos < filesize; ++boxes) {
    if (boxes == 4096 || filesize - pos < 8)
      return false;
    unsigned char header[16];
    uint64_t const want = filesize - pos < 16 ? 8 : 16;
    if (!corvena_bytes::pread_exactly(fd, header, want, pos))
      return false;
    mp4_atom_t atom = {};
    atom.start_ = pos;
    atom.short_size_ = be32(header);
    atom.type_ = be32(header + 4);
    atom.size_ = atom.short_size_;
    uint64_t header_size = 8;
    if (atom.short_size_ == 1) {
      if (want < 16)
        return false;
      atom.size_ = be64(header + 8);
      header_size = 16;
    }
    if (atom.size_ < header_size || atom.size_ > filesize - pos)
      return false;
    atom.end_ = pos + atom.size_;
    switch (atom.type_) {
      case FOURCC('f', 't', 'y', 'p'):
        summary->ftyp_atom = atom;
        break;
      case FOURCC('m', 'o', 'o', 'v'):
        summary->moov_atom = atom;
        ++moov_boxes;
        break;
      case FOURCC('m', 'd', 'a', 't'):
        summary->mdat_atom = atom;
        break;
      case FOURCC('m', 'o', 'o', 'f'):
      case FOURCC('m', 'f', 'r', 'a'):
        return false;
      default:
        break;
    }
    pos = atom.end_;
  }
  return moov_boxes == 1 && summary->mdat_atom.size_ != 0 && summary->moov_atom.size_ <= SIZE_MAX &&
         summary->ftyp_atom.size_ <= (uint64_t(1) << 20);
}

// ------------------------------------------------------------------
// Phase 2: the movie box, mapped, read into records

bool map_moov(int fd, movie_summary_t* summary)
{
  uint64_t const page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t const start = summary->moov_atom.start_ / page * page;
  uint64_t const size = summary->moov_atom.end_ - start;
  void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED)
    return false;
  summary->map = map;
  summary->map_size = size;
  summary->map_offset = start;
  return true;
}

unsigned char const* moov_bytes(movie_summary_t const* summary)
{
  return static_cast<unsigned char const*>(summary->map) + (summary->moov_atom.start_ - summary->map_offset);
}

uint64_t file_offset_of(movie_summary_t const* summary, unsigned char const* at)
{
  return summary->map_offset + static_cast<uint64_t>(at - static_cast<unsigned char const*>(summary->map));
}

bool read_records(movie_summary_t* summary)
{
  mp4_context_t reader = {};
  reader.tables_in_place_ = 1;
  reader.filesize_ = summary->filesize;
  unsigned int const header_size = summary->moov_atom.short_size_ == 1 ? 16 : 8;
  summary->moov = static_cast<moov_t*>(
      moov_read(&reader, nullptr, moov_bytes(summary) + header_size, summary->moov_atom.size_ - header_size));
  return summary->moov != nullptr && summary->moov->mvhd_ != nullptr && summary->moov->mvex_ == nullptr &&
         corvena_select::usable_timescale(summary->moov->mvhd_->timescale_) != 0;
}

// ------------------------------------------------------------------
// Phase 3: the tables of each track, their relations and the marks

table_rows_t rows_of(movie_summary_t const* summary, unsigned char const* rows, uint32_t entries)
{
  table_rows_t table;
  table.rows = rows;
  table.entries = entries;
  table.file_offset = rows != nullptr ? file_offset_of(summary, rows) : 0;
  return table;
}

// Fixed-size samples cost nothing to claim: the sample index holds no
// more of them than the bytes their chunks cover in the file, where bytes
// that several chunks claim count once. Worked out here the same way for
// chunks in file order; false for chunks out of order (left to the index)
// or when the chunks cover less than the samples claim.
bool fixed_samples_fit(track_summary_t const& track, uint64_t filesize)
{
  uint64_t covered = 0;
  uint64_t reached = 0;
  uint64_t last_begin = 0;
  chunk_at_t chunk = corvena_summary::chunk_of_sample(track, 0);
  for (uint32_t j = 0;; ++j) {
    uint64_t const begin = corvena_summary::chunk_offset(track, chunk.chunk);
    if (begin < last_begin)
      return false;
    last_begin = begin;
    if (begin < filesize) {
      uint64_t const length = uint64_t(chunk.samples) * track.fixed_size;
      uint64_t const end = length < filesize - begin ? begin + length : filesize;
      uint64_t const from = begin > reached ? begin : reached;
      if (end > from) {
        covered += end - from;
        reached = end;
      }
    }
    if (chunk.chunk + 1 == track.stco.entries)
      break;
    chunk = corvena_summary::next_chunk(track, chunk);
  }
  return track.samples <= covered / track.fixed_size;
}

// Whether any of the big-endian values [1, count) at rows is below the one
// before it, in stretches of a fixed length that the compiler vectorises.
template <uint32_t Width>
CORVENA_VECTOR_LOOP bool any_falls(unsigned char const* rows, uint64_t count)
{
  auto value = [rows](uint64_t i) { return Width == 8 ? be64(rows + i * 8) : uint64_t(be32(rows + i * 4)); };
  constexpr uint64_t stretch = 64;
  unsigned falls = 0;
  uint64_t i = 1;
  for (; i + stretch <= count; i += stretch)
    for (uint64_t j = 0; j != stretch; ++j) falls |= value(i + j) < value(i + j - 1) ? 1u : 0u;
  for (; i < count; ++i) falls |= value(i) < value(i - 1) ? 1u : 0u;
  return falls != 0;
}

// The sum of `count` big-endian 32-bit values, and the largest of them
// (raised in *largest).
CORVENA_VECTOR_LOOP uint64_t sum_of(unsigned char const* rows, uint64_t count, uint32_t* largest)
{
  uint64_t sum = 0;
  uint32_t most = *largest;
  for (uint64_t i = 0; i != count; ++i) {
    uint32_t const v = be32(rows + i * 4);
    sum += v;
    most = v > most ? v : most;
  }
  *largest = most;
  return sum;
}

// The largest of `count` big-endian values of Width bytes.
template <uint32_t Width>
CORVENA_VECTOR_LOOP uint64_t largest_of(unsigned char const* rows, uint64_t count)
{
  uint64_t most = 0;
  for (uint64_t i = 0; i != count; ++i) {
    uint64_t const v = Width == 8 ? be64(rows + i * 8) : uint64_t(be32(rows + i * 4));
    most = v > most ? v : most;
  }
  return most;
}


// ------------------------------------------------------------------
// Phase 3a: the whole-table passes, in blocks of rows that the scan
// threads share (scan_pool.h). Each block is read from the file rather
// than through the mapping, so a pass over a whole table maps none of its
// pages into the process; its results are relative to the block's first
// row and are added up in order afterwards.

// Calls fn(rows, n) for rows [first, first + count) of a table, a piece at
// a time. False when a read fails.
template <class Fn>
bool scan_rows(int fd, table_rows_t const& table, uint32_t row_size, uint64_t first, uint64_t count, Fn&& fn)
{
  static thread_local unsigned char piece[64 * 1024];
  static_assert(sizeof(piece) % (corvena_summary::size_mark_every * 4) == 0, "pieces hold whole mark stretches");
  uint64_t const per_piece = sizeof(piece) / row_size;
  for (uint64_t row = first; row < first + count; row += per_piece) {
    uint64_t const n = first + count - row < per_piece ? first + count - row : per_piece;
    if (!corvena_bytes::pread_exactly(fd, piece, n * row_size, table.file_offset + row * row_size))
      return false;
    fn(static_cast<unsigned char const*>(piece), n);
  }
  return true;
}

bool read_row(int fd, table_rows_t const& table, uint32_t row_size, uint64_t row, unsigned char* to)
{
  return corvena_bytes::pread_exactly(fd, to, row_size, table.file_offset + row * row_size);
}

// Rows per block: whole mark stretches, about 256 KB each.
constexpr uint64_t chunk_map_block_rows = 16384 + 4096;
constexpr uint64_t run_block_rows = 32768;
constexpr uint64_t size_block_rows = 65536;
constexpr uint64_t offset_block_rows = 65536;
constexpr uint64_t sync_block_rows = 65536;
static_assert(chunk_map_block_rows % mark_every == 0 && run_block_rows % mark_every == 0, "marks fall in blocks");
static_assert(size_block_rows % corvena_summary::size_mark_every == 0, "size marks fall in blocks");

struct chunk_row_t
{
  uint32_t first;
  uint32_t per_chunk;
  uint32_t id;
};

chunk_row_t chunk_row(unsigned char const* p)
{
  return {be32(p), be32(p + 4), be32(p + 8)};
}

// A block of the chunk map: the samples of its rows, marks, and whether its
// rows follow each other soundly (first chunks growing from 1 up to the
// last chunk, samples in every chunk) and whether two neighbours repeat.
struct chunk_map_block_t
{
  bool sound = false;
  bool repeats = false;
  uint32_t most_per_chunk = 0;
  uint64_t samples = 0;
  std::vector<uint64_t> marks;  // samples before every mark_every-th row
};

// The state of the pass over a block, held in locals while a piece is read.
struct chunk_map_pass_t
{
  chunk_row_t last;  // the row before
  uint64_t row;      // of the next one
  uint64_t from;     // the block's first row
  uint64_t samples;
  uint32_t most;
  unsigned bad;
  unsigned repeats;
};

// One row after the row before it (the piece before's last, or the block
// before's): its checks, the row before's samples unless that row is the
// block before's, a mark.
chunk_map_pass_t chunk_map_row(chunk_map_pass_t pass, chunk_row_t const& r, uint32_t chunks,
                               std::vector<uint64_t>* marks)
{
  if (pass.row == 0) {
    pass.bad |= r.first != 1 ? 1u : 0u;
  } else {
    pass.repeats |= r.per_chunk == pass.last.per_chunk && r.id == pass.last.id ? 1u : 0u;
    pass.bad |= r.first <= pass.last.first || r.first > chunks + 1 || pass.last.per_chunk == 0 ? 1u : 0u;
    if (pass.row != pass.from)
      pass.samples += uint64_t(r.first - pass.last.first) * pass.last.per_chunk;
  }
  if (pass.row % mark_every == 0)
    marks->push_back(pass.samples);
  pass.most = r.per_chunk > pass.most ? r.per_chunk : pass.most;
  pass.last = r;
  ++pass.row;
  return pass;
}

struct chunk_pairs_t
{
  uint64_t samples;
  uint32_t most;
  unsigned bad;
  unsigned repeats;
};

// The neighbouring rows (k - 1, k) of a piece for k in [from, to): the
// checks of every pair and the samples of rows [from - 1, to - 1), in a
// loop the compiler vectorises.
template <uint64_t Count>
CORVENA_VECTOR_LOOP chunk_pairs_t chunk_pairs_of(unsigned char const* rows, uint64_t from, uint64_t to,
                                                 uint32_t chunks)
{
  if (Count != 0)
    to = from + Count;
  uint64_t samples = 0;
  uint32_t most = 0;
  unsigned bad = 0;
  unsigned repeats = 0;
  uint64_t const last_chunk = uint64_t(chunks) + 1;
  for (uint64_t k = from; k < to; ++k) {
    unsigned char const* a = rows + (k - 1) * 12;
    uint32_t const first0 = be32(a);
    uint32_t const per0 = be32(a + 4);
    uint32_t const id0 = be32(a + 8);
    uint32_t const first1 = be32(a + 12);
    uint32_t const per1 = be32(a + 16);
    uint32_t const id1 = be32(a + 20);
    repeats |= (per1 == per0 ? 1u : 0u) & (id1 == id0 ? 1u : 0u);
    bad |= (first1 <= first0 ? 1u : 0u) | (first1 > last_chunk ? 1u : 0u) | (per0 == 0 ? 1u : 0u);
    samples += uint64_t(first1 - first0) * per0;
    most = per1 > most ? per1 : most;
  }
  return {samples, most, bad, repeats};
}

// Stretches between marks are mark_every pairs long but at the ends of
// pieces: those are worked out with their length known to the compiler.
chunk_pairs_t chunk_pairs(unsigned char const* rows, uint64_t from, uint64_t to, uint32_t chunks)
{
  return to - from == mark_every ? chunk_pairs_of<mark_every>(rows, from, to, chunks)
                                 : chunk_pairs_of<0>(rows, from, to, chunks);
}

// The rows of a piece: the first with the row before it, the others in
// stretches up to each marked row.
chunk_map_pass_t chunk_map_piece(chunk_map_pass_t pass, unsigned char const* rows, uint64_t count, uint32_t chunks,
                                 std::vector<uint64_t>* marks)
{
  if (count == 0)
    return pass;
  uint64_t const base = pass.row;
  pass = chunk_map_row(pass, chunk_row(rows), chunks, marks);
  for (uint64_t k = 1; k < count;) {
    uint64_t const next_mark = (base + k + mark_every - 1) / mark_every * mark_every - base;
    uint64_t const to = next_mark + 1 < count ? next_mark + 1 : count;
    chunk_pairs_t const pairs = chunk_pairs(rows, k, to, chunks);
    pass.samples += pairs.samples;
    pass.most = pairs.most > pass.most ? pairs.most : pass.most;
    pass.bad |= pairs.bad;
    pass.repeats |= pairs.repeats;
    if (next_mark < count)
      marks->push_back(pass.samples);
    k = to;
  }
  pass.last = chunk_row(rows + (count - 1) * 12);
  pass.row = base + count;
  return pass;
}

void scan_chunk_map_block(int fd, track_summary_t const& track, uint64_t block, chunk_map_block_t* out)
{
  table_rows_t const& stsc = track.stsc;
  uint32_t const chunks = track.stco.entries;
  uint64_t const first = block * chunk_map_block_rows;
  uint64_t const count = stsc.entries - first < chunk_map_block_rows ? stsc.entries - first : chunk_map_block_rows;
  bool const last_block = first + count == stsc.entries;
  unsigned char edge[12];
  chunk_map_pass_t pass = {};
  pass.row = first;
  pass.from = first;
  if (first != 0) {
    if (!read_row(fd, stsc, 12, first - 1, edge))
      return;
    pass.last = chunk_row(edge);
  }
  try {
    out->marks.reserve(count / mark_every + 1);
    bool const read = scan_rows(fd, stsc, 12, first, count, [&](unsigned char const* rows, uint64_t n) {
      pass = chunk_map_piece(pass, rows, n, chunks, &out->marks);
    });
    if (!read)
      return;
  } catch (...) {
    return;
  }
  uint32_t end_first = chunks + 1;
  if (!last_block) {
    if (!read_row(fd, stsc, 12, first + count, edge))
      return;
    end_first = chunk_row(edge).first;
  } else {
    pass.bad |= chunks + 1 <= pass.last.first || pass.last.per_chunk == 0 ? 1u : 0u;
  }
  if (end_first > pass.last.first)
    pass.samples += uint64_t(end_first - pass.last.first) * pass.last.per_chunk;
  out->samples = pass.samples;
  out->most_per_chunk = pass.most;
  out->repeats = pass.repeats != 0;
  out->sound = pass.bad == 0;
}

// A block of a run-length table (time-to-sample or composition offsets):
// the samples and time of its rows, and marks every mark_every-th row.
struct run_block_t
{
  bool read = false;
  uint64_t samples = 0;
  unsigned __int128 time = 0;
  std::vector<run_mark_t> marks;
};

void scan_run_block(int fd, table_rows_t const& table, bool timed, uint64_t block, run_block_t* out)
{
  uint64_t const first = block * run_block_rows;
  uint64_t const count = table.entries - first < run_block_rows ? table.entries - first : run_block_rows;
  uint64_t samples = 0;
  unsigned __int128 time = 0;
  try {
    out->marks.reserve(count / mark_every + 1);
    // Blocks and pieces begin on a mark.
    out->read = scan_rows(fd, table, 8, first, count, [&](unsigned char const* rows, uint64_t n) {
      for (uint64_t i = 0; i != n; ++i) {
        if (i % mark_every == 0)
          out->marks.push_back({samples, static_cast<uint64_t>(time)});
        uint32_t const c = be32(rows + i * 8);
        samples += c;
        if (timed)
          time += static_cast<unsigned __int128>(c) * be32(rows + i * 8 + 4);
      }
    });
  } catch (...) {
    out->read = false;
  }
  out->samples = samples;
  out->time = time;
}
static_assert((64 * 1024 / 8) % mark_every == 0, "pieces of run rows begin on a mark");

// A block of the sync samples: whether they grow from the row before on,
// and the last of them.
struct sync_block_t
{
  bool ascending = false;
  uint32_t last = 0;
};

void scan_sync_block(int fd, table_rows_t const& stss, uint64_t block, sync_block_t* out)
{
  uint64_t const first = block * sync_block_rows;
  uint64_t const count = stss.entries - first < sync_block_rows ? stss.entries - first : sync_block_rows;
  unsigned char edge[4];
  uint32_t last = 0;
  if (first != 0) {
    if (!read_row(fd, stss, 4, first - 1, edge))
      return;
    last = be32(edge);
  }
  bool ascending = true;
  bool const read = scan_rows(fd, stss, 4, first, count, [&](unsigned char const* rows, uint64_t n) {
    unsigned falls = 0;
    for (uint64_t i = 0; i != n; ++i) {
      uint32_t const number = be32(rows + i * 4);
      falls |= number <= last ? 1u : 0u;
      last = number;
    }
    ascending = ascending && falls == 0;
  });
  out->ascending = read && ascending;
  out->last = last;
}

// A block of the sample sizes: their bytes, the largest, and the bytes
// before every size_mark_every-th sample.
struct size_block_t
{
  bool read = false;
  uint64_t bytes = 0;
  uint32_t largest = 0;
  std::vector<uint64_t> marks;
};

void scan_size_block(int fd, table_rows_t const& stsz, uint64_t block, size_block_t* out)
{
  constexpr uint64_t every = corvena_summary::size_mark_every;
  uint64_t const first = block * size_block_rows;
  uint64_t const count = stsz.entries - first < size_block_rows ? stsz.entries - first : size_block_rows;
  uint64_t bytes = 0;
  uint32_t largest = 0;
  try {
    out->marks.reserve(count / every + 1);
    out->read = scan_rows(fd, stsz, 4, first, count, [&](unsigned char const* rows, uint64_t n) {
      for (uint64_t at = 0; at < n; at += every) {
        out->marks.push_back(bytes);
        bytes += sum_of(rows + at * 4, n - at < every ? n - at : every, &largest);
      }
    });
  } catch (...) {
    out->read = false;
  }
  out->bytes = bytes;
  out->largest = largest;
}

// A block of the chunk offsets: whether none falls from the one before
// (the block before's last included).
struct offset_block_t
{
  bool read = false;
  bool ascending = false;
};

void scan_offset_block(int fd, table_rows_t const& stco, uint32_t width, uint64_t block, offset_block_t* out)
{
  uint64_t const first = block * offset_block_rows;
  uint64_t const count = stco.entries - first < offset_block_rows ? stco.entries - first : offset_block_rows;
  unsigned char edge[8];
  uint64_t last = 0;
  if (first != 0) {
    if (!read_row(fd, stco, width, first - 1, edge))
      return;
    last = corvena_bytes::load_be(edge, width);
  }
  bool ascending = true;
  out->read = scan_rows(fd, stco, width, first, count, [&](unsigned char const* rows, uint64_t n) {
    bool const falls = width == 8 ? any_falls<8>(rows, n) : any_falls<4>(rows, n);
    ascending = ascending && corvena_bytes::load_be(rows, width) >= last && !falls;
    last = corvena_bytes::load_be(rows + (n - 1) * width, width);
  });
  out->ascending = ascending;
}

// The blocks of every table of a track that a pass reads whole.
struct track_scan_t
{
  std::vector<chunk_map_block_t> chunk_map;
  std::vector<run_block_t> times;
  std::vector<run_block_t> offsets_in_time;  // composition offsets
  std::vector<sync_block_t> sync;
  std::vector<size_block_t> sizes;
  std::vector<offset_block_t> chunk_offsets;
};

enum class scan_kind : uint8_t { chunk_map, times, offsets_in_time, sync, sizes, chunk_offsets };

struct scan_job_t
{
  uint32_t track;
  scan_kind kind;
  uint32_t block;
};

uint32_t blocks_of(uint64_t rows, uint64_t per_block)
{
  return static_cast<uint32_t>((rows + per_block - 1) / per_block);
}

// ------------------------------------------------------------------
// Phase 3b: each track's tables found, read in blocks, and their relations
// checked

bool prepare_track(movie_summary_t const* summary, trak_t const* trak, track_summary_t* track)
{
  if (trak == nullptr || trak->tkhd_ == nullptr || trak->mdia_ == nullptr || trak->mdia_->mdhd_ == nullptr ||
      trak->mdia_->minf_ == nullptr)
    return false;
  stbl_t const* stbl = trak->mdia_->minf_->stbl_;
  if (stbl == nullptr || stbl->stsd_ == nullptr || stbl->stts_ == nullptr || stbl->stsc_ == nullptr ||
      stbl->stsz_ == nullptr || stbl->stco_ == nullptr || stbl->stco_->entries_ == 0 || stbl->stsc_->entries_ == 0)
    return false;
  track->trak = trak;
  track->timescale = trak->mdia_->mdhd_->timescale_;
  if (corvena_select::usable_timescale(track->timescale) == 0)
    return false;
  track->stco = rows_of(summary, stbl->stco_->source_rows_, stbl->stco_->entries_);
  track->stco_row_size = stbl->stco_->source_row_size_;
  track->stsc = rows_of(summary, stbl->stsc_->source_rows_, stbl->stsc_->entries_);
  track->fixed_size = stbl->stsz_->sample_size_;
  track->largest_sample = track->fixed_size;
  if (track->fixed_size == 0)
    track->stsz = rows_of(summary, stbl->stsz_->source_rows_, stbl->stsz_->entries_);
  track->stts = rows_of(summary, stbl->stts_->source_rows_, stbl->stts_->entries_);
  track->has_ctts = stbl->ctts_ != nullptr;
  if (track->has_ctts)
    track->ctts = rows_of(summary, stbl->ctts_->source_rows_, stbl->ctts_->entries_);
  track->has_stss = stbl->stss_ != nullptr;
  if (track->has_stss)
    track->stss = rows_of(summary, stbl->stss_->source_rows_, stbl->stss_->entries_);
  return true;
}

// The blocks a track's passes read, sized in `scan`, and their jobs.
bool plan_track_scan(track_summary_t const& track, uint32_t index, bool file_order, track_scan_t* scan,
                     std::vector<scan_job_t>* jobs)
{
  auto add = [&](auto* blocks, scan_kind kind, uint64_t rows, uint64_t per_block) {
    uint32_t const n = blocks_of(rows, per_block);
    blocks->resize(n);
    for (uint32_t b = 0; b != n; ++b) jobs->push_back({index, kind, b});
  };
  try {
    add(&scan->chunk_map, scan_kind::chunk_map, track.stsc.entries, chunk_map_block_rows);
    add(&scan->times, scan_kind::times, track.stts.entries, run_block_rows);
    if (track.has_ctts)
      add(&scan->offsets_in_time, scan_kind::offsets_in_time, track.ctts.entries, run_block_rows);
    if (track.has_stss)
      add(&scan->sync, scan_kind::sync, track.stss.entries, sync_block_rows);
    if (file_order && track.fixed_size == 0)
      add(&scan->sizes, scan_kind::sizes, track.stsz.entries, size_block_rows);
    if (file_order)
      add(&scan->chunk_offsets, scan_kind::chunk_offsets, track.stco.entries, offset_block_rows);
  } catch (...) {
    return false;
  }
  return true;
}

void run_scan_job(int fd, track_summary_t const& track, track_scan_t* scan, scan_job_t const& job)
{
  switch (job.kind) {
    case scan_kind::chunk_map:
      scan_chunk_map_block(fd, track, job.block, &scan->chunk_map[job.block]);
      break;
    case scan_kind::times:
      scan_run_block(fd, track.stts, true, job.block, &scan->times[job.block]);
      break;
    case scan_kind::offsets_in_time:
      scan_run_block(fd, track.ctts, false, job.block, &scan->offsets_in_time[job.block]);
      break;
    case scan_kind::sync:
      scan_sync_block(fd, track.stss, job.block, &scan->sync[job.block]);
      break;
    case scan_kind::sizes:
      scan_size_block(fd, track.stsz, job.block, &scan->sizes[job.block]);
      break;
    case scan_kind::chunk_offsets:
      scan_offset_block(fd, track.stco, track.stco_row_size, job.block, &scan->chunk_offsets[job.block]);
      break;
  }
}

// The marks of a run-length table from its blocks; false when its sample
// count is not `samples` (or its total time does not fit 64 bits).
bool join_runs(std::vector<run_block_t> const& blocks, uint64_t samples, std::vector<run_mark_t>* marks,
               uint64_t* duration)
{
  uint64_t sample = 0;
  unsigned __int128 time = 0;
  try {
    size_t n = 0;
    for (run_block_t const& b : blocks) n += b.marks.size();
    marks->reserve(n);
    for (run_block_t const& b : blocks) {
      if (!b.read)
        return false;
      for (run_mark_t const& m : b.marks)
        marks->push_back({sample + m.sample, static_cast<uint64_t>(time + m.time)});
      sample += b.samples;
      time += b.time;
    }
  } catch (...) {
    return false;
  }
  if (sample != samples || time > UINT64_MAX)
    return false;
  if (duration != nullptr)
    *duration = static_cast<uint64_t>(time);
  return true;
}

// The chunk map's marks and sample total from its blocks.
bool join_chunk_map(std::vector<chunk_map_block_t> const& blocks, track_summary_t* track, uint64_t* total)
{
  uint64_t sample = 0;
  bool canonical = true;
  uint32_t most = 0;
  try {
    size_t n = 0;
    for (chunk_map_block_t const& b : blocks) n += b.marks.size();
    track->stsc_marks.reserve(n);
    for (chunk_map_block_t const& b : blocks) {
      if (!b.sound)
        return false;
      for (uint64_t m : b.marks) track->stsc_marks.push_back({sample + m, 0});
      sample += b.samples;
      canonical = canonical && !b.repeats;
      most = b.most_per_chunk > most ? b.most_per_chunk : most;
    }
  } catch (...) {
    return false;
  }
  track->stsc_canonical = canonical;
  track->most_per_chunk = most;
  *total = sample;
  return true;
}

bool join_sizes(std::vector<size_block_t> const& blocks, track_summary_t* track)
{
  uint64_t total = 0;
  uint32_t largest = 0;
  try {
    track->size_marks.reserve(track->samples / corvena_summary::size_mark_every + 2);
    for (size_block_t const& b : blocks) {
      if (!b.read)
        return false;
      for (uint64_t m : b.marks) track->size_marks.push_back(total + m);
      total += b.bytes;
      largest = b.largest > largest ? b.largest : largest;
    }
    track->size_marks.push_back(total);
  } catch (...) {
    return false;
  }
  track->largest_sample = largest;
  return true;
}

bool finish_track(movie_summary_t const* summary, bool file_order, track_scan_t const& scan, track_summary_t* track)
{
  uint64_t chunked = 0;
  if (!join_chunk_map(scan.chunk_map, track, &chunked))
    return false;
  uint64_t const samples = track->fixed_size != 0 ? chunked : track->stsz.entries;
  if (samples != chunked || samples == 0 || samples >= UINT32_MAX)
    return false;
  track->samples = static_cast<uint32_t>(samples);
  if (file_order && track->fixed_size == 0 && !join_sizes(scan.sizes, track))
    return false;
  if (file_order) {
    bool ascending = true;
    for (offset_block_t const& b : scan.chunk_offsets) {
      if (!b.read)
        return false;
      ascending = ascending && b.ascending;
    }
    track->chunks_ascending = ascending;
  }
  track->file_order_known = file_order;
  if (!join_runs(scan.times, samples, &track->stts_marks, &track->duration))
    return false;
  if (track->has_ctts && !join_runs(scan.offsets_in_time, samples, &track->ctts_marks, nullptr))
    return false;
  if (track->has_stss) {
    for (sync_block_t const& b : scan.sync)
      if (!b.ascending)
        return false;
    if (!scan.sync.empty() && scan.sync.back().last > track->samples)
      return false;
  }
  return track->fixed_size == 0 || fixed_samples_fit(*track, summary->filesize);
}

// Every track of the movie: its tables found, the whole-table passes of
// all tracks read at once on the scan threads, then each track checked.
bool summarise_tracks(movie_summary_t* summary, int fd, bool file_order)
{
  uint32_t const tracks = summary->tracks;
  std::vector<track_scan_t> scans;
  std::vector<scan_job_t> jobs;
  try {
    scans.resize(tracks);
  } catch (...) {
    return false;
  }
  for (uint32_t i = 0; i != tracks; ++i)
    if (!prepare_track(summary, summary->moov->traks_[i], &summary->track[i]) ||
        !plan_track_scan(summary->track[i], i, file_order, &scans[i], &jobs))
      return false;
  // The longest first, so that no thread is left with a long one at the end.
  auto cost = [&](scan_job_t const& j) {
    track_summary_t const& t = summary->track[j.track];
    switch (j.kind) {
      case scan_kind::chunk_map:
        return chunk_map_block_rows * 12 * 2;  // the most work per row
      case scan_kind::times:
      case scan_kind::offsets_in_time:
        return run_block_rows * 8;
      case scan_kind::sync:
        return sync_block_rows * 4;
      case scan_kind::sizes:
        return size_block_rows * 4;
      case scan_kind::chunk_offsets:
        return offset_block_rows * t.stco_row_size;
    }
    return uint64_t(0);
  };
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](scan_job_t const& a, scan_job_t const& b) { return cost(a) > cost(b); });
  auto job = [&](size_t i) {
    scan_job_t const& j = jobs[i];
    run_scan_job(fd, summary->track[j.track], &scans[j.track], j);
  };
  corvena_scan::run_jobs(jobs.size(), job);
  for (uint32_t i = 0; i != tracks; ++i)
    if (!finish_track(summary, file_order, scans[i], &summary->track[i]))
      return false;
  return true;
}

// The last mark at or before `sample` (marks start at sample 0).
template <class Marks>
size_t mark_for_sample(Marks const& marks, uint64_t sample)
{
  auto after = std::upper_bound(marks.begin(), marks.end(), sample,
                                [](uint64_t s, run_mark_t const& mark) { return s < mark.sample; });
  return after == marks.begin() ? 0 : static_cast<size_t>(after - marks.begin() - 1);
}

run_at_t run_at_row(table_rows_t const& table, uint32_t row, uint64_t first_sample, uint64_t first_time)
{
  run_at_t run;
  run.row = row;
  run.first_sample = first_sample;
  run.first_time = first_time;
  unsigned char const* p = rows_at(table, uint64_t(row) * 8, 8);
  run.count = be32(p);
  run.value = be32(p + 4);
  return run;
}

run_at_t run_of_sample(table_rows_t const& table, std::vector<run_mark_t> const& marks, uint64_t sample)
{
  size_t const mark = mark_for_sample(marks, sample);
  run_at_t run = run_at_row(table, static_cast<uint32_t>(mark * mark_every), marks[mark].sample, marks[mark].time);
  while (run.first_sample + run.count <= sample)
    run =
        run_at_row(table, run.row + 1, run.first_sample + run.count, run.first_time + uint64_t(run.count) * run.value);
  return run;
}


}  // namespace

// ------------------------------------------------------------------
// Rows read for a request

namespace corvena_summary {

reading_rows_t::reading_rows_t(movie_summary_t const* summary, int fd)
    : rows_(summary != nullptr ? summary->map : nullptr, summary != nullptr ? summary->map_size : 0,
            summary != nullptr ? summary->map_offset : 0, fd, summary != nullptr ? summary->id : 0)
{
}

}  // namespace corvena_summary

// ------------------------------------------------------------------
// Queries

namespace corvena_summary {

run_at_t stts_run_of_sample(track_summary_t const& track, uint64_t sample)
{
  return run_of_sample(track.stts, track.stts_marks, sample);
}

run_at_t ctts_run_of_sample(track_summary_t const& track, uint64_t sample)
{
  return run_of_sample(track.ctts, track.ctts_marks, sample);
}

run_at_t next_stts_run(track_summary_t const& track, run_at_t const& run)
{
  return run_at_row(track.stts, run.row + 1, run.first_sample + run.count,
                    run.first_time + uint64_t(run.count) * run.value);
}

run_at_t next_ctts_run(track_summary_t const& track, run_at_t const& run)
{
  return run_at_row(track.ctts, run.row + 1, run.first_sample + run.count, 0);
}

uint64_t time_of(track_summary_t const& track, uint32_t sample)
{
  if (sample >= track.samples)
    return track.duration;
  run_at_t const run = stts_run_of_sample(track, sample);
  return run.first_time + (sample - run.first_sample) * run.value;
}

static uint32_t sample_at_from_row(track_summary_t const& track, uint64_t time, uint32_t* row, uint64_t* sample,
                            uint64_t* first_time)
{
  for (; *row != track.stts.entries; ++*row) {
    run_at_t const run = run_at_row(track.stts, *row, *sample, *first_time);
    if (run.count != 0 && run.first_time + uint64_t(run.count - 1) * run.value >= time) {
      if (time <= run.first_time)
        return static_cast<uint32_t>(*sample);
      return static_cast<uint32_t>(*sample + (time - run.first_time - 1) / run.value + 1);
    }
    *sample += run.count;
    *first_time += uint64_t(run.count) * run.value;
  }
  return track.samples;
}

// Where a search for `time` starts: the last mark that starts before it,
// as no earlier run can hold a sample at or after it.
static void search_start(track_summary_t const& track, uint64_t time, uint32_t* row, uint64_t* sample,
                         uint64_t* first_time)
{
  std::vector<run_mark_t> const& marks = track.stts_marks;
  auto after = std::lower_bound(marks.begin(), marks.end(), time,
                                [](run_mark_t const& mark, uint64_t t) { return mark.time < t; });
  size_t const mark = after == marks.begin() ? 0 : static_cast<size_t>(after - marks.begin() - 1);
  *row = static_cast<uint32_t>(mark * mark_every);
  *sample = marks[mark].sample;
  *first_time = marks[mark].time;
}

uint32_t sample_at(track_summary_t const& track, uint64_t time)
{
  uint32_t row = 0;
  uint64_t sample = 0;
  uint64_t first_time = 0;
  search_start(track, time, &row, &sample, &first_time);
  return sample_at_from_row(track, time, &row, &sample, &first_time);
}

uint32_t forward_sample_at_t::find(track_summary_t const& track, uint64_t time)
{
  if (!started) {
    search_start(track, time, &row, &sample, &first_time);
    started = true;
  }
  return sample_at_from_row(track, time, &row, &sample, &first_time);
}
uint32_t sync_rows_up_to(track_summary_t const& track, uint64_t one_based)
{
  uint32_t lo = 0;
  uint32_t hi = track.stss.entries;
  while (lo < hi) {
    uint32_t const mid = lo + (hi - lo) / 2;
    if (row_32(track.stss, uint64_t(mid) * 4) <= one_based)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t keyframe_at_or_before(track_summary_t const& track, uint32_t sample)
{
  if (!track.has_stss)
    return sample;
  // The largest one-based sync sample not above sample + 1; the first
  // sample when there is none.
  uint32_t const lo = sync_rows_up_to(track, uint64_t(sample) + 1);
  if (lo == 0)
    return 0;
  return row_32(track.stss, uint64_t(lo - 1) * 4) - 1;
}

// Goes on from `at` (a chunk whose first sample is first_sample) through
// the rows to the chunk of `sample`; false, with *at unchanged, when that
// takes more than `most_rows` rows.
static bool walk_to_sample(track_summary_t const& track, chunk_at_t* at, uint64_t first_sample, uint64_t sample,
                           uint64_t most_rows)
{
  chunk_at_t row = *at;
  for (uint64_t rows = 0;; ++rows) {
    uint64_t const row_samples = uint64_t(row.row_end_chunk - row.chunk) * row.samples;
    if (sample < first_sample + row_samples)
      break;
    if (rows == most_rows)
      return false;
    first_sample += row_samples;
    row = chunk_of_row(track.stsc, row.row + 1, track.stco.entries);
  }
  uint64_t const into = (sample - first_sample) / row.samples;
  row.chunk += static_cast<uint32_t>(into);
  row.first_sample = first_sample + into * row.samples;
  *at = row;
  return true;
}

chunk_at_t chunk_of_sample(track_summary_t const& track, uint64_t sample)
{
  size_t const mark = mark_for_sample(track.stsc_marks, sample);
  chunk_at_t at = chunk_of_row(track.stsc, static_cast<uint32_t>(mark * mark_every), track.stco.entries);
  walk_to_sample(track, &at, track.stsc_marks[mark].sample, sample, UINT64_MAX);
  return at;
}

chunk_at_t chunk_at(track_summary_t const& track, uint32_t chunk)
{
  // The last row that starts at or before the chunk, counted on from its
  // mark.
  table_rows_t const& stsc = track.stsc;
  uint32_t lo = 0;
  uint32_t hi = stsc.entries;
  while (hi - lo > 1) {
    uint32_t const mid = lo + (hi - lo) / 2;
    if (row_32(stsc, uint64_t(mid) * 12) - 1 <= chunk)
      lo = mid;
    else
      hi = mid;
  }
  uint32_t const mark = lo / mark_every;
  uint64_t first_sample = track.stsc_marks[mark].sample;
  chunk_at_t at = chunk_of_row(stsc, mark * mark_every, track.stco.entries);
  while (at.row != lo) {
    first_sample += uint64_t(at.row_end_chunk - at.chunk) * at.samples;
    at = chunk_of_row(stsc, at.row + 1, track.stco.entries);
  }
  at.first_sample = first_sample + uint64_t(chunk - at.chunk) * at.samples;
  at.chunk = chunk;
  return at;
}

chunk_at_t chunk_at_or_before(track_summary_t const& track, chunk_at_t const& from, uint32_t chunk)
{
  chunk_at_t row = chunk_of_row(track.stsc, from.row, track.stco.entries);
  uint64_t first_sample = from.first_sample - uint64_t(from.chunk - row.chunk) * row.samples;
  for (uint32_t rows = 0; chunk < row.chunk; ++rows) {
    if (rows == mark_every || row.row == 0)
      return chunk_at(track, chunk);
    chunk_at_t const before = chunk_of_row(track.stsc, row.row - 1, track.stco.entries);
    first_sample -= uint64_t(before.row_end_chunk - before.chunk) * before.samples;
    row = before;
  }
  row.first_sample = first_sample + uint64_t(chunk - row.chunk) * row.samples;
  row.chunk = chunk;
  return row;
}

uint32_t first_chunk_above(track_summary_t const& track, uint32_t first, uint64_t first_offset, uint32_t last,
                           uint64_t floor)
{
  auto begins_above = [&](uint32_t chunk) {
    return (chunk == first ? first_offset : chunk_offset(track, chunk)) > floor;
  };
  // A floor near the end of the chunks (a cut's end, less the most a chunk
  // holds) has the last few above it: doubling steps back from the last
  // chunk, then halving, read the rows near the end of the table rather
  // than rows across all of it.
  uint32_t lo = first;
  uint32_t hi = last;
  for (uint64_t step = 1; lo < hi; step *= 2) {
    uint32_t const probe = hi - lo > step ? static_cast<uint32_t>(hi - step) : lo;
    if (!begins_above(probe)) {
      lo = probe + 1;
      break;
    }
    hi = probe;
  }
  while (lo < hi) {
    uint32_t const mid = lo + (hi - lo) / 2;
    if (begins_above(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

chunk_at_t chunk_of_sample_from(track_summary_t const& track, chunk_at_t const& from, uint64_t sample)
{
  chunk_at_t at = from;
  if (!walk_to_sample(track, &at, from.first_sample, sample, mark_every))
    return chunk_of_sample(track, sample);  // far on: from the marks
  return at;
}

bool rows_fall(unsigned char const* rows, uint64_t count, uint32_t width)
{
  return width == 8 ? any_falls<8>(rows, count) : any_falls<4>(rows, count);
}

uint64_t rows_sum(unsigned char const* rows, uint64_t count, uint32_t* largest)
{
  return sum_of(rows, count, largest);
}

uint64_t rows_largest(unsigned char const* rows, uint64_t count, uint32_t width)
{
  return width == 8 ? largest_of<8>(rows, count) : largest_of<4>(rows, count);
}

uint64_t bytes_of_samples(track_summary_t const& track, uint64_t first, uint64_t last)
{
  if (track.fixed_size != 0 || track.size_marks.empty() || last - first <= 2 * corvena_summary::size_mark_every)
    return sizes_sum(track, first, last);
  uint64_t const from_mark = (first + corvena_summary::size_mark_every - 1) / corvena_summary::size_mark_every;
  uint64_t const to_mark = last / corvena_summary::size_mark_every;
  return sizes_sum(track, first, from_mark * corvena_summary::size_mark_every) +
         track.size_marks[to_mark] - track.size_marks[from_mark] +
         sizes_sum(track, to_mark * corvena_summary::size_mark_every, last);
}

uint64_t sample_pos(track_summary_t const& track, uint64_t sample)
{
  chunk_at_t const chunk = chunk_of_sample(track, sample);
  return chunk_offset(track, chunk.chunk) + sizes_sum(track, chunk.first_sample, sample);
}

}  // namespace corvena_summary

// ------------------------------------------------------------------
// Bytes held by the records of a movie

namespace {

uint64_t unknown_atoms_bytes(unknown_atom_t const* atom)
{
  uint64_t bytes = 0;
  for (; atom != nullptr; atom = atom->next_)
    bytes += sizeof(unknown_atom_t) + (atom->atom_ != nullptr ? read_32(atom->atom_) : 0);
  return bytes;
}

uint64_t text_bytes(char const* text)
{
  return text != nullptr ? strlen(text) + 1 : 0;
}

uint64_t stsd_bytes(stsd_t const* stsd)
{
  uint64_t bytes = sizeof(stsd_t);
  for (uint32_t i = 0; stsd->sample_entries_ != nullptr && i != stsd->entries_; ++i) {
    sample_entry_t const& entry = stsd->sample_entries_[i];
    bytes += sizeof(sample_entry_t) + entry.len_;
    if (entry.video_ != nullptr)
      bytes += sizeof(video_sample_entry_t);
    if (entry.audio_ != nullptr)
      bytes += sizeof(audio_sample_entry_t);
  }
  return bytes;
}

uint64_t stbl_bytes(stbl_t const* stbl)
{
  uint64_t bytes = sizeof(stbl_t) + unknown_atoms_bytes(stbl->unknown_atoms_);
  if (stbl->stsd_ != nullptr)
    bytes += stsd_bytes(stbl->stsd_);
  if (stbl->stts_ != nullptr)
    bytes +=
        sizeof(stts_t) + (stbl->stts_->table_ != nullptr ? uint64_t(stbl->stts_->entries_) * sizeof(stts_table_t) : 0);
  if (stbl->ctts_ != nullptr)
    bytes +=
        sizeof(ctts_t) + (stbl->ctts_->table_ != nullptr ? uint64_t(stbl->ctts_->entries_) * sizeof(ctts_table_t) : 0);
  if (stbl->stss_ != nullptr)
    bytes += sizeof(stss_t) +
             (stbl->stss_->sample_numbers_ != nullptr ? uint64_t(stbl->stss_->entries_) * sizeof(uint32_t) : 0);
  if (stbl->stsc_ != nullptr)
    bytes += sizeof(stsc_t) + uint64_t(stbl->stsc_->capacity_) * sizeof(stsc_table_t);
  if (stbl->stsz_ != nullptr && stbl->stsz_->sample_sizes_ != nullptr)
    bytes += sizeof(stsz_t) + uint64_t(stbl->stsz_->entries_) * sizeof(uint32_t);
  if (stbl->stco_ != nullptr)
    bytes += sizeof(stco_t) +
             (stbl->stco_->chunk_offsets_ != nullptr ? uint64_t(stbl->stco_->entries_) * sizeof(uint64_t) : 0);
  return bytes;
}

uint64_t trak_bytes(trak_t const* trak)
{
  uint64_t bytes = sizeof(trak_t) + unknown_atoms_bytes(trak->unknown_atoms_) + sizeof(tkhd_t);
  if (trak->samples_ != nullptr)
    bytes += (uint64_t(trak->samples_size_) + 1) * sizeof(samples_t);
  if (trak->chunks_ != nullptr)
    bytes += uint64_t(trak->chunks_size_) * sizeof(chunks_t);
  if (trak->edts_ != nullptr) {
    bytes += sizeof(edts_t) + unknown_atoms_bytes(trak->edts_->unknown_atoms_);
    if (trak->edts_->elst_ != nullptr)
      bytes += sizeof(elst_t) + uint64_t(trak->edts_->elst_->entry_count_) * sizeof(elst_table_t);
  }
  mdia_t const* mdia = trak->mdia_;
  if (mdia == nullptr)
    return bytes;
  bytes += sizeof(mdia_t) + unknown_atoms_bytes(mdia->unknown_atoms_) + sizeof(mdhd_t);
  if (mdia->hdlr_ != nullptr)
    bytes += sizeof(hdlr_t) + text_bytes(mdia->hdlr_->name_);
  minf_t const* minf = mdia->minf_;
  if (minf == nullptr)
    return bytes;
  bytes += sizeof(minf_t) + unknown_atoms_bytes(minf->unknown_atoms_) + sizeof(vmhd_t) + sizeof(smhd_t);
  if (minf->dinf_ != nullptr && minf->dinf_->dref_ != nullptr) {
    dref_t const* dref = minf->dinf_->dref_;
    bytes += sizeof(dinf_t) + sizeof(dref_t);
    for (uint32_t i = 0; dref->table_ != nullptr && i != dref->entry_count_; ++i)
      bytes += sizeof(dref_table_t) + text_bytes(dref->table_[i].name_) + text_bytes(dref->table_[i].location_);
  }
  if (minf->stbl_ != nullptr)
    bytes += stbl_bytes(minf->stbl_);
  return bytes;
}

}  // namespace

uint64_t corvena_summary::moov_records_bytes(moov_t const* moov)
{
  uint64_t bytes = sizeof(moov_t) + sizeof(mvhd_t) + unknown_atoms_bytes(moov->unknown_atoms_);
  for (uint32_t i = 0; i != moov->tracks_ && i != MAX_TRACKS; ++i) {
    if (moov->traks_[i] != nullptr)
      bytes += trak_bytes(moov->traks_[i]);
  }
  if (moov->mvex_ != nullptr)
    bytes += sizeof(mvex_t) + unknown_atoms_bytes(moov->mvex_->unknown_atoms_) +
             uint64_t(moov->mvex_->tracks_) * sizeof(trex_t);
  return bytes;
}

// ------------------------------------------------------------------
// The summary

namespace {
movie_summary_t* make_summary(int source, char const* filename, uint64_t filesize, bool file_order);
}  // namespace

extern "C" {

movie_summary_t* movie_summary_init(char const* filename, uint64_t filesize)
{
  return movie_summary_init_fd(-1, filename, filesize);
}

movie_summary_t* movie_summary_init_fd(int source, char const* filename, uint64_t filesize)
{
  return make_summary(source, filename, filesize, true);
}

movie_summary_t* movie_summary_init_fd_for_one_answer(int source, char const* filename, uint64_t filesize)
{
  return make_summary(source, filename, filesize, false);
}

}  // extern "C"

namespace {

movie_summary_t* make_summary(int source, char const* filename, uint64_t filesize, bool file_order)
{
  if (filename == nullptr || filesize > static_cast<uint64_t>(INT64_MAX))
    return nullptr;
  int const fd = source >= 0 ? source : open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  movie_summary_t* summary = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == filesize)
    summary = new (std::nothrow) movie_summary_t;
  if (summary != nullptr) {
    static std::atomic<uint64_t> made{0};
    summary->id = ++made;
  }
  bool ok = summary != nullptr;
  try {
    if (ok) {
      summary->path = filename;
      summary->filesize = filesize;
      summary->file_status = st;
    }
  } catch (...) {
    ok = false;
  }
  // The tables are read on the scan threads once the boxes are read: wake
  // them meanwhile (waking takes them tens of microseconds on some
  // machines).
  if (ok)
    corvena_scan::get_ready();
  ok = ok && scan_top_level(fd, filesize, summary);
  if (ok && summary->ftyp_atom.size_ != 0) {
    try {
      summary->ftyp.resize(summary->ftyp_atom.size_);
    } catch (...) {
      ok = false;
    }
    ok = ok && corvena_bytes::pread_exactly(fd, summary->ftyp.data(), summary->ftyp.size(), summary->ftyp_atom.start_);
  }
  ok = ok && map_moov(fd, summary) && read_records(summary);
  if (ok) {
    summary->tracks = summary->moov->tracks_;
    ok = summarise_tracks(summary, fd, file_order);
  }
  corvena_scan::stand_down();
  if (source < 0)
    close(fd);
  if (!ok) {
    movie_summary_exit(summary);
    return nullptr;
  }
  // The whole-table passes read from the file, not through the mapping:
  // only the box headers' pages are mapped so far.
  return summary;
}

}  // namespace

extern "C" {

void movie_summary_exit(movie_summary_t* summary)
{
  if (summary == nullptr)
    return;
  if (summary->moov != nullptr)
    moov_exit(summary->moov);
  if (summary->map != nullptr)
    munmap(summary->map, static_cast<size_t>(summary->map_size));
  delete summary;
}

uint64_t movie_summary_held_bytes(movie_summary_t const* summary)
{
  if (summary == nullptr)
    return 0;
  uint64_t bytes = sizeof(movie_summary_t) + summary->path.capacity() + summary->ftyp.capacity() +
                   corvena_summary::moov_records_bytes(summary->moov);
  for (uint32_t i = 0; i != summary->tracks; ++i) {
    track_summary_t const& track = summary->track[i];
    bytes +=
        (track.stts_marks.capacity() + track.ctts_marks.capacity() + track.stsc_marks.capacity()) * sizeof(run_mark_t) +
        track.size_marks.capacity() * sizeof(uint64_t);
  }
  return bytes;
}

uint64_t movie_summary_moov_size(movie_summary_t const* summary)
{
  return summary != nullptr ? summary->moov_atom.size_ : 0;
}

void movie_summary_drop_pages(movie_summary_t const* summary)
{
  if (summary != nullptr && summary->map != nullptr)
    madvise(summary->map, static_cast<size_t>(summary->map_size), MADV_DONTNEED);
}

uint32_t movie_summary_tracks(movie_summary_t const* summary)
{
  return summary != nullptr ? summary->tracks : 0;
}

trak_t const* movie_summary_trak(movie_summary_t const* summary, uint32_t track)
{
  return summary != nullptr && track < summary->tracks ? summary->track[track].trak : nullptr;
}

uint32_t movie_summary_samples(movie_summary_t const* summary, uint32_t track)
{
  return summary != nullptr && track < summary->tracks ? summary->track[track].samples : 0;
}

uint32_t movie_summary_sample_at(movie_summary_t const* summary, uint32_t track, uint64_t time)
{
  if (summary == nullptr || track >= summary->tracks)
    return 0;
  return corvena_summary::sample_at(summary->track[track], time);
}

int movie_summary_each_sample(movie_summary_t const* summary, uint32_t track, uint32_t first, uint32_t last,
                              int (*fn)(void* data, movie_sample_t const* sample), void* data)
{
  if (summary == nullptr || track >= summary->tracks || fn == nullptr)
    return 1;
  track_summary_t const& t = summary->track[track];
  if (last > t.samples)
    last = t.samples;
  return corvena_summary::each_sample(t, first, last, [&](movie_sample_t const& sample) { return fn(data, &sample) != 0; })
             ? 1
             : 0;
}

}  // extern "C"
