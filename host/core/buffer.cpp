// Byte buffers: `used` counts the bytes plus one terminating byte.
#include "buffer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `total` bytes in all; 0 on success.
int buffer_reserve(buffer* b, size_t total)
{
  if (b->size >= total)
    return 0;
  // Doubles from the present size, or from 16: a new buffer asked for 20 bytes gets 32. The check
  // before doubling stops the size from wrapping round.
  size_t size = b->size ? b->size : 16;
  while (size < total) {
    if (size > SIZE_MAX / 2)
      return -1;
    size *= 2;
  }
  // The result goes to a local first, so on failure the buffer still owns its old block.
  char* ptr = static_cast<char*>(std::realloc(b->ptr, size));
  if (!ptr)
    return -1;
  b->ptr = ptr;
  b->size = size;
  return 0;
}

}  // namespace

extern "C" {

buffer* buffer_init(void)
{
  return static_cast<buffer*>(std::calloc(1, sizeof(buffer)));
}

buffer* buffer_init_string(char const* text)
{
  buffer* b = buffer_init();
  if (b && buffer_copy_string(b, text) != 0) {
    buffer_free(b);
    return nullptr;
  }
  return b;
}

buffer* buffer_init_buffer(buffer const* source)
{
  buffer* b = buffer_init();
  if (b && buffer_copy_buffer(b, source) != 0) {
    buffer_free(b);
    return nullptr;
  }
  return b;
}

void buffer_free(buffer* b)
{
  if (!b)
    return;
  std::free(b->ptr);
  std::free(b);
}

// Writing the zero byte makes code that reads ptr directly see an empty string, provided something
// was ever allocated.
void buffer_reset(buffer* b)
{
  if (!b)
    return;
  b->used = 0;
  if (b->ptr)
    b->ptr[0] = '\0';
}

// Forgets the old text first and then appends, reusing the allocation. If the append fails, the
// buffer stays unset; the old text is not restored.
int buffer_copy_string_len(buffer* b, char const* text, size_t length)
{
  if (!b)
    return -1;
  b->used = 0;
  return buffer_append_string_len(b, text, length);
}

int buffer_copy_string(buffer* b, char const* text)
{
  return buffer_copy_string_len(b, text, text ? std::strlen(text) : 0);
}

int buffer_copy_buffer(buffer* b, buffer const* source)
{
  if (!b)
    return -1;
  // An unset source makes the target unset, while a set but empty one (used 1) goes through the
  // copy and stays set. Callers can thus tell "absent" from "empty".
  if (!source || source->used == 0) {
    buffer_reset(b);
    return 0;
  }
  return buffer_copy_string_len(b, source->ptr, source->used - 1);
}

// Overwrites the old terminator: "abc" (used 4) plus "de" puts the new text at index 3, the zero
// at 5, and used becomes 6. Appending nothing to an unset buffer makes it set and empty. `text`
// must not lie in b's own storage, which may move as it grows.
int buffer_append_string_len(buffer* b, char const* text, size_t length)
{
  if (!b || (!text && length))
    return -1;
  size_t const old = buffer_string_length(b);
  if (length > SIZE_MAX - old - 1 || buffer_reserve(b, old + length + 1) != 0)
    return -1;
  if (length)
    std::memcpy(b->ptr + old, text, length);
  b->ptr[old + length] = '\0';
  b->used = old + length + 1;
  return 0;
}

int buffer_append_string(buffer* b, char const* text)
{
  return buffer_append_string_len(b, text, text ? std::strlen(text) : 0);
}

int buffer_append_string_buffer(buffer* b, buffer const* source)
{
  if (!source)
    return 0;
  return buffer_append_string_len(b, source->ptr, buffer_string_length(source));
}

int buffer_append_memory(buffer* b, char const* bytes, size_t length)
{
  if (!b || (!bytes && length))
    return -1;
  if (length == 0)
    return 0;
  // One byte more than asked, so that the caller may count a terminator.
  if (length > SIZE_MAX - b->used - 1 || buffer_reserve(b, b->used + length + 1) != 0)
    return -1;
  // Writes at `used`, not over a terminator. After the text "abc" (used 4) the bytes would start
  // at index 4, behind the counted zero, so raw appends belong in a buffer with used 0.
  std::memcpy(b->ptr + b->used, bytes, length);
  b->used += length;
  b->ptr[b->used] = '\0';
  return 0;
}

int buffer_append_off_t(buffer* b, int64_t value)
{
  // The longest value, INT64_MIN, takes 20 characters and a terminator, so the text is never cut.
  char text[32];
  int const n = std::snprintf(text, sizeof text, "%" PRId64, value);
  return buffer_append_string_len(b, text, static_cast<size_t>(n));
}

int buffer_append_long(buffer* b, long value)
{
  return buffer_append_off_t(b, value);
}

size_t buffer_string_length(buffer const* b)
{
  return (b && b->used) ? b->used - 1 : 0;
}

int buffer_is_empty(buffer const* b)
{
  return buffer_string_length(b) == 0;
}

int buffer_is_equal_string(buffer const* b, char const* text, size_t length)
{
  if (!b || buffer_string_length(b) != length)
    return 0;
  // The length test spares memcmp the null ptr of an unset buffer.
  return length == 0 || std::memcmp(b->ptr, text, length) == 0;
}

// Two null pointers are equal and a null differs from any buffer, but an unset buffer equals an
// empty one, since only text lengths and bytes count.
int buffer_is_equal(buffer const* a, buffer const* b)
{
  if (!a || !b)
    return a == b;
  return buffer_is_equal_string(a, b->ptr, buffer_string_length(b));
}

void buffer_to_lower(buffer* b)
{
  size_t const n = buffer_string_length(b);
  for (size_t i = 0; i < n; ++i)
    if (b->ptr[i] >= 'A' && b->ptr[i] <= 'Z')
      b->ptr[i] = static_cast<char>(b->ptr[i] - 'A' + 'a');
}

}
