// Bodies of the fuzz targets of the host: the configuration parser and the
// request path of the server (without sockets). Built into the fuzz
// targets and into the host regression test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvena_fuzz {

// Configuration text in the lighttpd syntax: parsed, the corvena plug-in
// loaded against it, and a request matched against its conditions.
int config(uint8_t const* data, size_t size);

// The bytes of an HTTP request: parsed the way corvena-httpd parses
// requests, mapped onto a document root holding copies of the test media,
// and answered through the plug-in hooks (or as a static file).
int request(uint8_t const* data, size_t size);

}  // namespace corvena_fuzz
