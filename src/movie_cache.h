/* The movie cache of a process: opened and indexed movies kept between
 * requests, so that answering a request for a movie already seen costs
 * work that grows with the samples kept, not with the whole movie.
 *
 * An entry holds a compact movie (movie_summary.h), not a sample index.
 * An entry is keyed by the file's path and its device, inode, size,
 * modification and status change times; a file that was replaced or
 * changed is opened afresh. Entries go least recently used first when the
 * bytes they hold exceed the budget.
 *
 * The cache belongs to the calling process and has no locks: it is meant
 * for a server that answers its requests on one thread (one event loop per
 * worker process). */
#ifndef CORVENA_MOVIE_CACHE_H
#define CORVENA_MOVIE_CACHE_H

#include <stdint.h>

#include "moov.h"
#include "output_bucket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the bytes the cache may hold; entries beyond it are released, least
 * recently used first. 0 (the initial value) turns the cache off: every
 * request then opens its file. */
void mp4_cache_set_budget(uint64_t bytes);
uint64_t mp4_cache_budget(void);

/* A whole-file answer kept with an entry sends each sample table of at
 * least this many bytes that it carries unchanged as a range of the source
 * file rather than from memory, and every cut so sends a slice of sample
 * sizes of at least this many bytes (16 KiB unless set). Applies to
 * answers made after the call. */
void mp4_cache_set_source_table_minimum(uint64_t bytes);

/* Releases every entry; the budget stays. */
void mp4_cache_clear(void);

struct mp4_cache_stats_t
{
  uint64_t hits;      /* requests answered from an entry */
  uint64_t misses;    /* requests that opened their file */
  uint64_t evictions; /* entries released: for the budget, as stale, or cleared */
  uint64_t entries;   /* entries held now */
  uint64_t bytes;     /* bytes held now */
};
typedef struct mp4_cache_stats_t mp4_cache_stats_t;

void mp4_cache_get_stats(mp4_cache_stats_t* stats);

/* The MP4 road of mp4_process: answers a time range of the MP4 file at
 * filename (filesize bytes, as the caller knows it) with a cut of its
 * compact movie (movie_cut.h), kept in the cache when the budget allows,
 * made for the request alone when it does not (a budget of 0 keeps
 * nothing). Returns the HTTP status, or 0 when the file needs the sample
 * index (movie fragments, tables that disagree) or is not a regular file
 * of that size; the caller then opens it with mp4_open. */
int mp4_cache_process(char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                      mp4_split_options_t* options);
/* The same for the file open at `fd` (named `filename`): an entry is
 * taken for it only when it is that very file, and a new one is read from
 * the descriptor. By name when fd is -1. */
int mp4_cache_process_fd(int fd, char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                         mp4_split_options_t* options);

#ifdef __cplusplus
}
#endif

#endif
