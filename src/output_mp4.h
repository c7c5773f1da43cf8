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

/* Returns non-zero on success. */
int output_mp4(mp4_context_t* mp4_context, unsigned int const* trak_sample_start,
               unsigned int const* trak_sample_end, bucket_t** buckets, mp4_split_options_t* options);

#ifdef __cplusplus
}
#endif

#endif
