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

/* Non-zero when mp4_process answers the request with FLV (the file's name
 * ends with .flv, or the options ask for FLV input); the answer then is
 * the FLV file from a byte offset rather than an MP4. */
int mp4_process_answers_flv(char const* filename, mp4_split_options_t const* options);

#ifdef __cplusplus
}
#endif

#endif
