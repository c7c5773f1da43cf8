// Text of the HLS playlists and the DASH manifest, written line by line.
#ifndef CORVENA_MANIFEST_TEXT_H
#define CORVENA_MANIFEST_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace corvena {

// Appends one formatted piece; a piece longer than the line buffer (a
// long file name in a URL) is formatted again at its full length.
inline void manifest_append(std::string& out, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void manifest_append(std::string& out, char const* fmt, ...)
{
  char line[512];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int const n = vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.append(line, static_cast<size_t>(n));
  } else if (n > 0) {
    size_t const at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace corvena

#endif
