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

#ifdef __cplusplus
}
#endif

#endif
