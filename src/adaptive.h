/* Adaptive streaming from the progressive files themselves: MPEG-TS cuts
 * and segments, HLS playlists, DASH manifests, and the fragmented MP4
 * init and media segments they name, all made from an indexed movie on
 * request. */
#ifndef CORVENA_ADAPTIVE_H
#define CORVENA_ADAPTIVE_H

#include <stdint.h>

#include "moov.h"
#include "movie_summary.h"
#include "mp4_io.h"
#include "output_bucket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for the output formats answered here (ts, m3u8, mpd, m4s, init). */
int mp4_adaptive_format(output_format_t format);

/* The content type of an answer in that format, or null for the others. */
char const* mp4_adaptive_content_type(output_format_t format);

/* Answers the request from an indexed movie (moov_build_index) and its
 * timeline; sample bytes that are rewritten (MPEG-TS) are read from the
 * movie open at fd (not closed here), or from filename when fd is -1; the
 * file must still have filesize bytes. Appends the body to
 * *buckets; for MPEG-TS also sets the throttling table in options.
 * Returns 200, 404 (no such track or segment) or 415 (with the reason
 * logged). Nothing in mp4_context is changed. */
int mp4_adaptive_process(mp4_context_t const* mp4_context, mp4_timeline_t const* timeline, int fd,
                         char const* filename, uint64_t filesize, bucket_t** buckets, mp4_split_options_t* options);

/* The same from a compact movie (movie_summary.h), whose tables are read
 * in place; fd is the movie as in mp4_adaptive_process. */
int mp4_adaptive_process_summary(movie_summary_t const* summary, int fd, int verbose, bucket_t** buckets,
                                 mp4_split_options_t* options);

#ifdef __cplusplus
}
#endif

#endif
