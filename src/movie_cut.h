/* A cut of a compact movie (movie_summary.h): the progressive answer for a
 * time range, made from slices of the sample tables read in place.
 *
 * The cut is a pure function of the movie, which it only reads, and of
 * the request: it gives the same answer as mp4_open, mp4_split and
 * output_mp4 give for the file, in time that grows with the samples and
 * chunks kept, not with the movie. */
#ifndef CORVENA_MOVIE_CUT_H
#define CORVENA_MOVIE_CUT_H

#include <stdint.h>

#include "moov.h"
#include "movie_summary.h"
#include "output_bucket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The throttling table of an answer: `seconds` entries (malloc'ed, the
 * caller frees them), as create_traffic_shaping makes it. */
struct mp4_throttle_t
{
  int seconds;
  uint64_t* byte_offsets;
};
typedef struct mp4_throttle_t mp4_throttle_t;

/* Appends the answer for the request's time range to *buckets, fills
 * *throttle and returns the HTTP status (200, or 415 with nothing
 * appended). options are only read. */
int movie_cut(movie_summary_t const* summary, int verbose, mp4_split_options_t const* options, bucket_t** buckets,
              mp4_throttle_t* throttle);

/* The kept samples' sizes are a slice of the source's size table: a slice
 * of at least this many bytes (16 KiB unless set) goes out as a range of
 * the source file instead of from memory. Set by the process's
 * configuration (mp4_cache_set_source_table_minimum), not per request. */
void movie_cut_set_source_slice_minimum(uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
