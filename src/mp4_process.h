/* The single entry through which a request is answered. */
#ifndef CORVENA_MP4_PROCESS_H
#define CORVENA_MP4_PROCESS_H

#include <stdint.h>

#include "moov.h"
#include "output_bucket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the response body to *buckets and returns the HTTP status
 * (200, 404 or 415). The caller releases the buckets whatever the status. */
int mp4_process(char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                mp4_split_options_t* options);

/* Opens a companion file of a movie (its fragment index
 * "<movie>.<track>.rxs") for reading: a descriptor that the library
 * closes, or -1 when there is none or it may not be read. */
typedef int (*mp4_open_companion_t)(void* context, char const* filename);

/* The file an answer is made from. */
struct mp4_source_t
{
  int fd;               /* the movie, open for reading; -1: opened by filename */
  char const* filename; /* its name: companion files, the movie cache and messages go by it */
  uint64_t filesize;    /* its size */
  mp4_open_companion_t open_companion; /* null: companion files are opened by name */
  void* companion_context;
};
typedef struct mp4_source_t mp4_source_t;

/* mp4_process for a source: the header is read from the open file, and
 * the answer's file ranges are ranges of that same file, whatever happens
 * to its name meanwhile. */
int mp4_process_source(mp4_source_t const* source, int verbose, bucket_t** buckets, mp4_split_options_t* options);

/* Non-zero when mp4_process answers the request with FLV (the file's name
 * ends with .flv, or the options ask for FLV input); the answer then is
 * the FLV file from a byte offset rather than an MP4. */
int mp4_process_answers_flv(char const* filename, mp4_split_options_t const* options);

#ifdef __cplusplus
}
#endif

#endif
