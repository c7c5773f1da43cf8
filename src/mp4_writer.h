/* Box writers. Every writer is given the room it may use and never writes
 * past it: a result of 0 (or null) means the output did not fit. */
#ifndef CORVENA_MP4_WRITER_H
#define CORVENA_MP4_WRITER_H

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the complete moov box at buffer, using at most capacity bytes.
 * Returns the box size, header included, or 0 when it does not fit. */
uint64_t moov_write(moov_t const* atom, unsigned char* buffer, uint64_t capacity);
/* The same for a movie fragment and a fragment random access box. */
uint64_t moof_write(moof_t const* atom, unsigned char* buffer, uint64_t capacity);
uint64_t mfra_write(mfra_t const* atom, unsigned char* buffer, uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
