/* The segment cache of a process: adaptive answers (MPEG-TS and fMP4
 * segments, init segments, HLS playlists and DASH manifests) kept once
 * made, so that the next viewer who asks for the same segment of the same
 * file gets the bytes already made, lent from memory without a copy.
 *
 * An answer is keyed by the file's path and its device, inode, size,
 * modification and status change times, and by what the request asks for
 * (format, range or segment number, track, segment length, container of
 * the playlist, and the name playlists give their segments). A file that
 * changed or was replaced is answered afresh and its kept answers are
 * dropped; nothing is kept of a file modified in the last two seconds.
 * Answers go least recently used first when the bytes they hold exceed
 * the budget; one answer may take at most an eighth of it.
 *
 * The cache belongs to the calling process and has no locks: it is meant
 * for a server that answers its requests on one thread. */
#ifndef CORVENA_SEGMENT_CACHE_H
#define CORVENA_SEGMENT_CACHE_H

#include <stdint.h>

#include "moov.h"
#include "output_bucket.h"

#ifdef __cplusplus
#include <string>

#include "file_identity.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the bytes the cache may hold; answers beyond it are released, least
 * recently used first. 0 (the initial value) turns the cache off. */
void mp4_segment_cache_set_budget(uint64_t bytes);
uint64_t mp4_segment_cache_budget(void);

/* Releases every answer; the budget stays. */
void mp4_segment_cache_clear(void);

struct mp4_segment_cache_stats_t
{
  uint64_t hits;      /* requests answered from a kept answer */
  uint64_t misses;    /* requests whose answer was made (with the cache on) */
  uint64_t evictions; /* answers released: for the budget, as stale, or cleared */
  uint64_t entries;   /* answers held now */
  uint64_t bytes;     /* bytes held now */
};
typedef struct mp4_segment_cache_stats_t mp4_segment_cache_stats_t;

void mp4_segment_cache_get_stats(mp4_segment_cache_stats_t* stats);

#ifdef __cplusplus
}

namespace corvena {

/* What a request that missed leaves for keeping its answer once made. */
struct segment_ticket_t
{
  bool keep = false;
  std::string path;
  file_identity_t identity;
  std::string request;
};

/* Appends the kept answer of the adaptive request (options) for the file
 * open at fd (by filename when fd is -1; filesize bytes as the caller
 * knows it) to *buckets, sets its throttling table in options and returns
 * 200; returns 0 when none is kept, with *ticket telling whether the
 * answer, once made, may be kept. */
int segment_cache_replay(int fd, char const* filename, uint64_t filesize, bucket_t** buckets,
                         mp4_split_options_t* options, segment_ticket_t* ticket);

/* Keeps the answer made for the ticket's request: the buckets from
 * `first` to the end of *buckets and the throttling table in options. Its
 * memory buckets become shared ones of the kept answer (not copied). */
void segment_cache_keep(segment_ticket_t const& ticket, bucket_t** buckets, bucket_t* first,
                        mp4_split_options_t const* options);

}  // namespace corvena
#endif

#endif
