// Where the kept samples of a cut go in its media data (see media_layout.h).
#include "media_layout.h"

#include "byte_order.h"
#include "mp4_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "rows_in_place.h"

namespace {

// Chunk offset i of a trimmed table; its rows in place read through the
// request's reading of rows when `windowed` (a few reads), else from the
// mapping (a walk over many rows, which the mapping serves faster).
uint64_t chunk_offset_read(stco_t const* stco, uint32_t i, bool windowed)
{
  if (stco->chunk_offsets_ != nullptr)
    return stco->chunk_offsets_[i];
  if (i == 0)
    return stco->first_offset_;
  unsigned char const* row = stco->source_rows_ + uint64_t(i) * stco->source_row_size_;
  if (windowed)
    row = corvena_rows::at(row, stco->source_row_size_);
  return corvena_bytes::load_be(row, stco->source_row_size_);
}

// Row i of a trimmed chunk map, read as chunk_offset_read reads.
stsc_table_t stsc_row_read(stsc_t const* stsc, uint32_t i, bool windowed)
{
  if (!windowed || stsc->source_entries_ == 0 || i < stsc->head_rows_ ||
      i - stsc->head_rows_ >= stsc->source_entries_)
    return stsc_row_at(stsc, i);
  unsigned char const* row = corvena_rows::at(stsc->source_rows_ + uint64_t(i - stsc->head_rows_) * 12, 12);
  stsc_table_t held;
  held.chunk_ = corvena_bytes::load_be32(row) - 1 - stsc->source_chunk_shift_;
  held.samples_ = corvena_bytes::load_be32(row + 4);
  held.id_ = corvena_bytes::load_be32(row + 8);
  return held;
}

// Walks over more chunks than this read the mapping.
constexpr uint32_t windowed_chunks = 4096;

// Gaps are sent along while they add at most this share of the kept bytes.
uint64_t const gap_share = 256;

bool grow(media_layout_t* layout)
{
  uint64_t const capacity = layout->capacity ? layout->capacity * 2 : 64;
  if (capacity > SIZE_MAX / sizeof(media_stretch_t))
    return false;
  auto bigger = static_cast<media_stretch_t*>(realloc(layout->stretches, capacity * sizeof(media_stretch_t)));
  if (bigger == nullptr)
    return false;
  layout->stretches = bigger;
  layout->capacity = capacity;
  return true;
}

// Joins overlapping and touching spans (sorted by offset) in place; returns
// the bytes they cover.
uint64_t join_spans(media_layout_t* layout)
{
  media_stretch_t* s = layout->stretches;
  uint64_t kept = 0;
  uint64_t out = 0;
  for (uint64_t i = 0; i != layout->count; ++i) {
    if (out != 0 && s[i].source_offset <= s[out - 1].source_offset + s[out - 1].size) {
      uint64_t const end = s[i].source_offset + s[i].size;
      if (end > s[out - 1].source_offset + s[out - 1].size)
        s[out - 1].size = end - s[out - 1].source_offset;
      continue;
    }
    s[out++] = s[i];
  }
  layout->count = out;
  for (uint64_t i = 0; i != out; ++i)
    kept += s[i].size;
  return kept;
}

// Bridges the smallest gaps, in order of size and then of place, while
// the bridged bytes stay within the budget.
bool bridge_small_gaps(media_layout_t* layout, uint64_t budget)
{
  media_stretch_t* s = layout->stretches;
  if (layout->count < 2 || budget == 0)
    return true;
  std::vector<uint64_t> order;
  try {
    order.resize(layout->count - 1);
  } catch (std::bad_alloc const&) {
    return false;
  }
  auto gap = [s](uint64_t i) { return s[i + 1].source_offset - (s[i].source_offset + s[i].size); };
  for (uint64_t i = 0; i != order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return gap(a) < gap(b); });
  std::vector<bool> bridged(order.size(), false);
  uint64_t spent = 0;
  for (uint64_t i : order) {
    if (gap(i) > budget - spent)
      break;
    spent += gap(i);
    bridged[i] = true;
  }
  uint64_t out = 0;
  for (uint64_t i = 0; i != layout->count; ++i) {
    if (i != 0 && bridged[i - 1]) {
      s[out - 1].size = s[i].source_offset + s[i].size - s[out - 1].source_offset;
      continue;
    }
    s[out++] = s[i];
  }
  layout->count = out;
  return true;
}

bool stretch_before(media_stretch_t const& a, media_stretch_t const& b)
{
  return a.source_offset < b.source_offset || (a.source_offset == b.source_offset && a.size < b.size);
}

// Into file order. Each track adds its chunks in file order as a rule, so
// the stretches come as a few ordered runs: those are merged, in time that
// grows with the stretches, rather than sorted anew for every cut.
void order_stretches(media_stretch_t* s, uint64_t count)
{
  uint64_t const most_runs = 16;
  uint64_t run_start[most_runs + 1];
  uint64_t runs = 0;
  for (uint64_t i = 0; i != count; ++i) {
    if (i != 0 && !stretch_before(s[i], s[i - 1]))
      continue;
    if (runs == most_runs) {
      std::sort(s, s + count, stretch_before);
      return;
    }
    run_start[runs++] = i;
  }
  run_start[runs] = count;
  for (uint64_t r = 1; r < runs; ++r)
    std::inplace_merge(s, s + run_start[r], s + run_start[r + 1], stretch_before);
}

}  // namespace

extern "C" {

media_layout_t* media_layout_init(void)
{
  return static_cast<media_layout_t*>(calloc(1, sizeof(media_layout_t)));
}

void media_layout_exit(media_layout_t* layout)
{
  if (layout == nullptr)
    return;
  free(layout->stretches);
  free(layout);
}

int media_layout_add(media_layout_t* layout, uint64_t offset, uint64_t size)
{
  if (size == 0)
    return 1;
  if (size > UINT64_MAX - offset)
    size = UINT64_MAX - offset;
  if (layout->count != 0) {
    media_stretch_t& last = layout->stretches[layout->count - 1];
    if (last.source_offset + last.size == offset) {
      last.size += size;
      return 1;
    }
  }
  if (layout->count == layout->capacity && !grow(layout))
    return 0;
  layout->stretches[layout->count++] = media_stretch_t{offset, size, 0};
  return 1;
}

uint64_t media_layout_chunk_offset(stco_t const* stco, uint32_t i)
{
  return chunk_offset_read(stco, i, true);
}

uint32_t media_layout_sample_size(stsz_t const* stsz, uint32_t i)
{
  if (stsz->sample_size_ != 0)
    return stsz->sample_size_;
  if (stsz->sample_sizes_ != nullptr)
    return stsz->sample_sizes_[i];
  return stsz->source_rows_ != nullptr ? read_32(corvena_rows::at(stsz->source_rows_ + uint64_t(i) * 4, 4))
                                       : 0;
}

}  // extern "C"

namespace {

// Calls chunk(offset, bytes) for every chunk of a trimmed track, in table
// order; stops when it returns false. False when the tables do not
// describe chunks.
template <class Chunk>
bool each_chunk(stbl_t const* stbl, Chunk chunk)
{
  stco_t const* stco = stbl->stco_;
  stsc_t const* stsc = stbl->stsc_;
  stsz_t const* stsz = stbl->stsz_;
  if (stco == nullptr || stsc == nullptr || stsz == nullptr || stsc->table_ == nullptr || stsc->entries_ == 0 ||
      (stco->chunk_offsets_ == nullptr && stco->source_rows_ == nullptr))
    return false;
  uint32_t const* held_sizes = stsz->sample_sizes_;
  unsigned char const* rows_in_place = held_sizes == nullptr ? stsz->source_rows_ : nullptr;
  bool const windowed = stco->entries_ <= windowed_chunks;
  uint64_t sample = 0;
  uint32_t row = 0;
  // The chunk map's row of chunk i, and the first chunk of the row after.
  stsc_table_t current = stsc_row_read(stsc, 0, windowed);
  auto first_after = [&](uint32_t r) {
    return r + 1 < stsc->entries_ ? stsc_row_read(stsc, r + 1, windowed).chunk_ : UINT32_MAX;
  };
  uint32_t next_row_chunk = first_after(0);
  for (uint32_t i = 0; i != stco->entries_; ++i) {
    if (next_row_chunk <= i) {
      while (next_row_chunk <= i) next_row_chunk = first_after(++row);
      current = stsc_row_read(stsc, row, windowed);
    }
    uint64_t stop = sample + current.samples_;
    if (stop > stsz->entries_)
      stop = stsz->entries_;
    uint64_t bytes = 0;
    if (stsz->sample_size_ != 0) {
      bytes = (stop - sample) * stsz->sample_size_;
    } else if (held_sizes != nullptr) {
      for (uint64_t n = sample; n < stop; ++n)
        bytes += held_sizes[n];
    } else if (rows_in_place != nullptr) {
      uint64_t const count = stop > sample ? stop - sample : 0;
      unsigned char const* sizes = rows_in_place + sample * 4;
      if (windowed && count != 0 && count * 4 <= corvena_rows::most_bytes)
        sizes = corvena_rows::at(sizes, static_cast<uint32_t>(count * 4));
      for (uint64_t n = 0; n != count; ++n)
        bytes += corvena_bytes::load_be32(sizes + n * 4);
    }
    sample = stop > sample ? stop : sample;
    if (!chunk(chunk_offset_read(stco, i, windowed), bytes))
      return true;
  }
  return true;
}

}  // namespace

extern "C" {

int media_layout_add_chunks(media_layout_t* layout, stbl_t const* stbl)
{
  bool added = true;
  each_chunk(stbl, [&](uint64_t offset, uint64_t bytes) { return added = media_layout_add(layout, offset, bytes); });
  return added ? 1 : 0;
}

void media_layout_chunks_extent(stbl_t const* stbl, media_extent_t* extent)
{
  *extent = media_extent_t{1, 0, 0, 0};
  bool first = true;
  uint64_t last = 0;
  bool const walked = each_chunk(stbl, [&](uint64_t offset, uint64_t bytes) {
    if (first)
      extent->begin = offset;
    else if (offset < last)
      extent->ascending = 0;
    first = false;
    last = offset;
    uint64_t const chunk_end = bytes < UINT64_MAX - offset ? offset + bytes : UINT64_MAX;
    extent->end = chunk_end > extent->end ? chunk_end : extent->end;
    extent->bytes += bytes;
    return true;
  });
  if (!walked || first)
    extent->ascending = 0;
}

int media_layout_is_one_stretch(uint64_t begin, uint64_t end, uint64_t bytes)
{
  if (end < begin)
    return 0;
  uint64_t const span = end - begin;
  return span <= bytes || span - bytes <= bytes / gap_share;
}

int media_layout_single(media_layout_t* layout, uint64_t begin, uint64_t end, uint64_t bytes)
{
  layout->count = 0;
  if (end == begin) {
    layout->size = 0;
    layout->kept = 0;
    return 1;
  }
  if (layout->capacity == 0 && !grow(layout))
    return 0;
  layout->stretches[0] = media_stretch_t{begin, end - begin, 0};
  layout->count = 1;
  layout->size = end - begin;
  layout->kept = bytes < layout->size ? bytes : layout->size;
  return 1;
}

int media_layout_finish(media_layout_t* layout)
{
  media_stretch_t* s = layout->stretches;
  order_stretches(s, layout->count);
  layout->kept = join_spans(layout);
  if (!bridge_small_gaps(layout, layout->kept / gap_share))
    return 0;
  uint64_t position = 0;
  for (uint64_t i = 0; i != layout->count; ++i) {
    s[i].output_offset = position;
    position += s[i].size;
  }
  layout->size = position;
  return 1;
}

uint64_t media_layout_map(media_layout_t const* layout, uint64_t source_offset)
{
  uint64_t hint = 0;
  return media_layout_map_from(layout, source_offset, &hint);
}

uint64_t media_layout_map_from(media_layout_t const* layout, uint64_t source_offset, uint64_t* hint)
{
  media_stretch_t const* s = layout->stretches;
  media_stretch_t const* end = s + layout->count;
  // Offsets mapped in ascending order mostly fall in the stretch of the one
  // before.
  if (*hint < layout->count) {
    media_stretch_t const& near = s[*hint];
    if (source_offset >= near.source_offset && source_offset - near.source_offset < near.size)
      return near.output_offset + (source_offset - near.source_offset);
  }
  // The first stretch that ends beyond the offset.
  media_stretch_t const* at = std::upper_bound(
      s, end, source_offset, [](uint64_t offset, media_stretch_t const& x) { return offset < x.source_offset + x.size; });
  if (at == end)
    return layout->size;
  *hint = static_cast<uint64_t>(at - s);
  if (source_offset < at->source_offset)
    return at->output_offset;
  return at->output_offset + (source_offset - at->source_offset);
}

}  // extern "C"
