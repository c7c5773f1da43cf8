// TLS on a listener, through OpenSSL: the context made from a listener's
// ssl.* keys, and one connection's TLS run on its socket.
//
// A connection's TLS runs on the socket itself rather than through an
// Asio SSL stream (whose memory buffers would keep the kernel out): where
// the kernel offers TLS offload (kTLS), OpenSSL hands the record layer to
// it after the handshake and file bodies go out with SSL_sendfile; else
// they are read into a buffer and written with SSL_write.
#pragma once

// clang-format off
#include <utility>  // ahead of Asio 1.74, which needs it
#include <boost/asio/ssl/context.hpp>
// clang-format on
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;

namespace corvena_httpd {

// A listener's TLS keys, as the configuration sets them.
struct tls_settings
{
  bool engine = false;      // ssl.engine
  std::string pemfile;      // ssl.pemfile: certificate chain (and key)
  std::string privkey;      // ssl.privkey; empty: the key is in the pemfile
  std::string ca_file;      // ssl.ca-file
  std::string cipher_list;  // ssl.cipher-list: TLS 1.2 ciphers, OpenSSL's syntax
  std::string ec_curve;     // ssl.ec-curve: key exchange groups, such as "X25519:P-256"
  bool honor_cipher_order = true;  // ssl.honor-cipher-order
  std::vector<std::pair<std::string, std::string>> conf_cmds;  // ssl.openssl.ssl-conf-cmd
  std::string where;        // "file:line: " of ssl.engine, for messages
};

class tls_context
{
 public:
  // Loads the certificate and key (before privileges are dropped) and
  // applies the settings; null with `error` when any of it fails.
  static std::shared_ptr<tls_context> make(const tls_settings& settings, std::string& error);

  boost::asio::ssl::context& asio() { return context_; }

 private:
  tls_context();
  boost::asio::ssl::context context_;
};

// One connection's TLS on its (non-blocking) socket. Every step returns
// at once: what it needs to go on is told by `want`.
class tls_channel
{
 public:
  enum class want
  {
    nothing,  // done (or bytes moved)
    read,     // wait until the socket is readable, then call again
    write,    // wait until it is writable, then call again
    closed,   // the peer closed the connection
    failed    // a TLS or socket error: close
  };

  tls_channel(tls_context& context, int fd);
  ~tls_channel();
  tls_channel(const tls_channel&) = delete;
  tls_channel& operator=(const tls_channel&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  want handshake();
  // Bytes read or written (> 0), or 0 with `w` set.
  size_t read(void* data, size_t length, want& w);
  size_t write(const void* data, size_t length, want& w);
  // `length` bytes of the file from `offset`: with SSL_sendfile when the
  // kernel runs the record layer, else through a buffer. A call that
  // could not finish must be repeated with the same arguments.
  size_t send_file(int file, off_t offset, size_t length, want& w);
  bool kernel_sends() const;
  // Drops file bytes read ahead and their buffer: the answer they belong
  // to is over (its descriptor number may come back for another file), and
  // a connection waiting for its next request holds no buffer.
  void forget_staged()
  {
    staged_begin_ = staged_end_ = 0;
    staged_file_ = -1;
    std::vector<char>().swap(staging_);
  }
  // Sends close_notify, without waiting for the peer's.
  void close_notify();
  // Why the last step failed, for the error log.
  std::string last_error() const { return error_; }

 private:
  want step_result(int result);
  size_t write_pending(const void* data, size_t length, want& w);

  SSL* ssl_ = nullptr;
  // The length of an SSL_write that has to be repeated (OpenSSL wants the
  // same bytes again after it asked to wait); 0 when none.
  size_t pending_ = 0;
  std::string error_;
  // File bytes read but not yet taken by SSL_write: [begin, end) of
  // staging_, which hold the file's bytes from staged_offset_ on.
  std::vector<char> staging_;
  size_t staged_begin_ = 0;
  size_t staged_end_ = 0;
  int staged_file_ = -1;
  off_t staged_offset_ = 0;
};

}  // namespace corvena_httpd
