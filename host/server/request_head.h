// Finding a request's header section in the bytes read so far, with the
// line ends RFC 9112 lets a server accept: CRLF, or a bare LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvena_httpd {

// Bytes of the empty lines, at most a few, that come before a request line
// (a client may send one after a request's body); they are skipped. More
// are left to be refused as a malformed request.
size_t leading_empty_lines(std::string_view data);

// False once the bytes so far cannot begin a header section: the method,
// up to the first blank, must be a token, and a CR must end a line. Lets a
// stream of garbage (a TLS handshake on a plain port, say) be refused
// before a line end arrives.
bool request_head_may_be_valid(std::string_view data);

// The length of the header section at the start of `data`, up to and with
// the empty line that ends it, or std::string_view::npos while it is not
// complete. Every line may end in CRLF or a bare LF.
size_t request_head_end(std::string_view data);

// The header section with each bare LF made a CRLF; empty when it has none
// (the section can be parsed as it is).
std::string request_head_with_crlf(std::string_view head);

}  // namespace corvena_httpd
