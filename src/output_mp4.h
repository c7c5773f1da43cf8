/* Progressive MP4 output: trims the tables to the selected sample ranges,
 * writes the new header and appends the response buckets. */
#ifndef CORVENA_OUTPUT_MP4_H
#define CORVENA_OUTPUT_MP4_H

#include "moov.h"
#include "mp4_io.h"
#include "output_bucket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends ftyp+free, the rewritten moov, the mdat header and the media
 * range of the kept samples to *buckets, and stores the throttling table
 * in options. Returns non-zero on success, 0 when the source cannot be
 * read or the kept ranges do not make a playable movie (nothing kept, or
 * a track left empty that cuts the media range short); nothing is
 * appended then. */
int output_mp4(mp4_context_t* mp4_context, unsigned int const* trak_sample_start,
               unsigned int const* trak_sample_end, bucket_t** buckets, mp4_split_options_t* options);

/* The same answer as output_mp4, made without changing any record of
 * mp4_context: trimmed tables, durations and written chunk offsets go to
 * records of this call's own; the movie is only read (its sample index
 * among it), so that one opened movie can answer many requests. ftyp holds
 * the source's ftyp box (ftyp_size bytes, 0 when it has none); the source
 * file is not read. */
int output_mp4_shared(mp4_context_t const* mp4_context, unsigned char const* ftyp, uint64_t ftyp_size,
                      unsigned int const* trak_sample_start, unsigned int const* trak_sample_end,
                      bucket_t** buckets, mp4_split_options_t* options);

/* Rebuilds the sample tables of trak (stts, ctts, stss, stsz, stsc, stco)
 * from its sample and chunk index so that they describe exactly the
 * samples [start, end), numbered from 0. The index is left untouched.
 * Tables that are too small or absent get new storage. Returns 0 only
 * when memory is exhausted. */
int trak_update_index(mp4_context_t const* mp4_context, trak_t* trak, unsigned int start, unsigned int end);

/* Fills options->seconds and options->byte_offsets (released first when
 * set): entry k is the output position just past the data a player needs
 * to play k seconds of the new movie. moov must be trimmed and carry its
 * new duration; offset is the shift from source to output positions. */
void create_traffic_shaping(moov_t const* moov, unsigned int const* trak_sample_start,
                            unsigned int const* trak_sample_end, int64_t offset, mp4_split_options_t* options);

#ifdef __cplusplus
}
#endif

#endif
