/* Byte buffers of the plug-in interface.
 *
 * A buffer holds text or bytes in `ptr`. `used` counts the bytes held plus
 * one terminating byte, so a buffer holding "abc" has used 4 and
 * ptr[3] == 0; a buffer that was never set has used 0. `size` is the
 * allocation. Every function keeps ptr[used - 1] == 0 for a set buffer,
 * except buffer_append_memory, which appends raw bytes without counting a
 * terminator (its caller raises `used` by one when it is done); it still
 * leaves room for, and writes, the terminating byte. */
#ifndef CORVENA_HOST_BUFFER_H
#define CORVENA_HOST_BUFFER_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct buffer
{
  char* ptr;
  size_t used;
  size_t size;
};

buffer* buffer_init(void);
buffer* buffer_init_string(char const* text);
/* A new copy of `source` (an unset buffer for a null source). */
buffer* buffer_init_buffer(buffer const* source);
void buffer_free(buffer* b);
/* Makes the buffer unset (used 0), keeping its allocation. */
void buffer_reset(buffer* b);

int buffer_copy_string(buffer* b, char const* text);
int buffer_copy_string_len(buffer* b, char const* text, size_t length);
int buffer_copy_buffer(buffer* b, buffer const* source);
int buffer_append_string(buffer* b, char const* text);
int buffer_append_string_len(buffer* b, char const* text, size_t length);
int buffer_append_string_buffer(buffer* b, buffer const* source);
/* Appends `length` raw bytes and raises `used` by `length` (no terminator
 * counted, see above). */
int buffer_append_memory(buffer* b, char const* bytes, size_t length);
/* Appends a signed 64-bit value in decimal. */
int buffer_append_off_t(buffer* b, int64_t value);
int buffer_append_long(buffer* b, long value);

/* The text length: used - 1, or 0 for an unset buffer. */
size_t buffer_string_length(buffer const* b);
/* Non-zero for a null, unset or empty buffer. */
int buffer_is_empty(buffer const* b);
/* Non-zero when the buffer holds exactly `length` bytes equal to `text`. */
int buffer_is_equal_string(buffer const* b, char const* text, size_t length);
int buffer_is_equal(buffer const* a, buffer const* b);
/* Lower-cases the ASCII letters in place. */
void buffer_to_lower(buffer* b);

}

#endif
