/* Where the kept samples of a cut go in its media data.
 *
 * The answer's mdat holds the bytes of the kept samples and, to keep the
 * number of file ranges down, the smallest gaps between them while those
 * add at most 1/256 of the kept bytes. Samples that lie back to back (an
 * interleaved file) make one stretch; tracks stored one after the other, or
 * media with unreferenced bytes between, make several, sent as file ranges
 * one after the other inside one mdat. Chunk offsets and the throttling
 * table map source positions through the layout.
 *
 * Any road that cuts movies builds its layout here from the byte spans it
 * keeps, in any order and split in any way: the same bytes kept give the
 * same layout. */
#ifndef CORVENA_MEDIA_LAYOUT_H
#define CORVENA_MEDIA_LAYOUT_H

#include <stdint.h>

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A stretch of the source file sent whole. */
struct media_stretch_t
{
  uint64_t source_offset;
  uint64_t size;
  uint64_t output_offset; /* from the first byte of the answer's media data */
};
typedef struct media_stretch_t media_stretch_t;

struct media_layout_t
{
  media_stretch_t* stretches; /* in file order, after media_layout_finish */
  uint64_t count;
  uint64_t capacity;
  uint64_t size; /* bytes of media data: the stretches together */
  uint64_t kept; /* bytes of the kept samples (each byte once) */
};
typedef struct media_layout_t media_layout_t;

/* Null when memory is exhausted. */
media_layout_t* media_layout_init(void);
void media_layout_exit(media_layout_t* layout);

/* Records that the bytes [offset, offset + size) are kept. A span that
 * starts where the one added before it ends extends it. 0 when memory is
 * exhausted. */
int media_layout_add(media_layout_t* layout, uint64_t offset, uint64_t size);

/* Records the kept bytes of a track whose sample tables were trimmed to
 * its kept samples: every chunk of its stco (source positions) holds the
 * samples its stsc row gives, back to back, of the sizes stsz gives. 0 when
 * memory is exhausted. */
int media_layout_add_chunks(media_layout_t* layout, stbl_t const* stbl);

/* Where the kept samples of a trimmed track lie: from its first chunk's
 * offset to the furthest end of its chunks, `bytes` of samples in all.
 * `ascending` when no chunk offset falls from one chunk to the next. */
struct media_extent_t
{
  int ascending;
  uint64_t begin;
  uint64_t end;
  uint64_t bytes;
};
typedef struct media_extent_t media_extent_t;

/* The extent of a trimmed track, from its tables (a walk of its chunks). */
void media_layout_chunks_extent(stbl_t const* stbl, media_extent_t* extent);
/* Whether kept samples of `bytes` in all, lying in [begin, end), make a
 * single stretch: every gap between them would be sent along. */
int media_layout_is_one_stretch(uint64_t begin, uint64_t end, uint64_t bytes);
/* Makes the layout that one stretch. 0 when memory is exhausted. */
int media_layout_single(media_layout_t* layout, uint64_t begin, uint64_t end, uint64_t bytes);

/* Chunk i of a trimmed stco (source position; its rows held, or in place
 * in the source's rows with the first one replaced), and sample i of a
 * trimmed stsz (fixed, held, or in place). */
uint64_t media_layout_chunk_offset(stco_t const* stco, uint32_t i);
uint32_t media_layout_sample_size(stsz_t const* stsz, uint32_t i);

/* Orders and joins the spans into stretches and places them. 0 when memory
 * is exhausted. */
int media_layout_finish(media_layout_t* layout);

/* The output offset (from the start of the media data) of the source byte
 * at `source_offset`, which lies in a stretch; a byte outside every
 * stretch maps to where the next stretch begins (or to `size`). */
uint64_t media_layout_map(media_layout_t const* layout, uint64_t source_offset);
/* The same, starting from the stretch *hint (updated): quicker for
 * offsets that mostly lie in the stretch of the offset mapped before. */
uint64_t media_layout_map_from(media_layout_t const* layout, uint64_t source_offset, uint64_t* hint);

#ifdef __cplusplus
}
#endif

#endif
