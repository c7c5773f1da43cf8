/*
 * Turns a listener's TLS settings into an OpenSSL server context, and drives one connection's
 * handshake, reads, writes and file sends over a socket. A channel takes its SSL object from the
 * context, and its steps translate OpenSSL's result through step_result() into what the caller
 * must wait for. File bodies take one of two paths, chosen on each call by kernel_sends():
 * SSL_sendfile, or a staging buffer that feeds the same write path as plain data. OpenSSL's error
 * queue belongs to the thread, not the connection, so each step empties it, and errno, before the
 * call whose result it will judge.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvena_httpd {

namespace {

// The largest file piece read for one SSL_write: many records per call.
constexpr size_t staging_size = 256 * 1024;

// Empties the thread's error queue, oldest entry first, joining the entries with "; ". Reading
// removes them, so a second call for the same failure gets only the fallback text.
std::string openssl_errors()
{
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty())
      text += "; ";
    text += line;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

// HTTP/1.1 is what this server speaks: a client offering ALPN gets it, or
// no protocol when it does not offer it.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned in_length, void*)
{
  // ALPN lists prefix each name with its length, here 8; the size passed below leaves out the
  // literal's closing NUL, so 9 bytes count.
  static const unsigned char http11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11 - 1, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

tls_context::tls_context() : context_(boost::asio::ssl::context::tls_server) {}

std::shared_ptr<tls_context> tls_context::make(const tls_settings& settings, std::string& error)
{
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<tls_context> made(new tls_context());
  SSL_CTX* ctx = made->context_.native_handle();
  ERR_clear_error();
  // TLS 1.2 and later, the server's cipher order, no renegotiation or
  // compression; the kernel's record layer when it offers one.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_ENABLE_KTLS);
  if (settings.honor_cipher_order)
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!settings.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, settings.cipher_list.c_str()) != 1) {
    error = "ssl.cipher-list \"" + settings.cipher_list + "\": " + openssl_errors();
    return nullptr;
  }
  if (!settings.ec_curve.empty() && SSL_CTX_set1_groups_list(ctx, settings.ec_curve.c_str()) != 1) {
    error = "ssl.ec-curve \"" + settings.ec_curve + "\": " + openssl_errors();
    return nullptr;
  }
  // Partial writes let a write report the bytes taken so far. The moving-buffer mode lets a
  // repeated write come from another address, as long as the bytes are the same. Releasing buffers
  // saves memory on idle connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  if (settings.pemfile.empty()) {
    error = "ssl.engine is enabled without ssl.pemfile";
    return nullptr;
  }
  const std::string& key = settings.privkey.empty() ? settings.pemfile : settings.privkey;
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.pemfile.c_str()) != 1) {
    error = "ssl.pemfile " + settings.pemfile + ": " + openssl_errors();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = (settings.privkey.empty() ? "ssl.pemfile " : "ssl.privkey ") + key + ": " +
            openssl_errors();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the private key " + key + " does not belong to the certificate in " +
            settings.pemfile;
    return nullptr;
  }
  if (!settings.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
      error = "ssl.ca-file " + settings.ca_file + ": " + openssl_errors();
      return nullptr;
    }
  }
  // These commands run after the dedicated keys, so one that sets the same thing, such as the
  // minimum protocol version, replaces the value set above.
  if (!settings.conf_cmds.empty()) {
    SSL_CONF_CTX* conf = SSL_CONF_CTX_new();
    SSL_CONF_CTX_set_flags(conf, SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER | SSL_CONF_FLAG_CERTIFICATE |
                                     SSL_CONF_FLAG_SHOW_ERRORS);
    SSL_CONF_CTX_set_ssl_ctx(conf, ctx);
    for (const auto& [name, value] : settings.conf_cmds) {
      if (SSL_CONF_cmd(conf, name.c_str(), value.c_str()) <= 0) {
        error = "ssl.openssl.ssl-conf-cmd \"" + name + "\" => \"" + value + "\": " +
                openssl_errors();
        SSL_CONF_CTX_free(conf);
        return nullptr;
      }
    }
    const int finished = SSL_CONF_CTX_finish(conf);
    SSL_CONF_CTX_free(conf);
    if (finished != 1) {
      error = "ssl.openssl.ssl-conf-cmd: " + openssl_errors();
      return nullptr;
    }
  }
  return made;
}

// SSL_set_fd does not hand over the descriptor: the destructor frees the SSL object but leaves the
// socket open for its owner to close. If setup fails, ssl_ stays null and ok() is false; check it
// before any step, since only close_notify() tests for null.
tls_channel::tls_channel(tls_context& context, int fd)
{
  ssl_ = SSL_new(context.asio().native_handle());
  if (ssl_ != nullptr && SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_ != nullptr)
    SSL_set_accept_state(ssl_);
}

tls_channel::~tls_channel()
{
  if (ssl_ != nullptr)
    SSL_free(ssl_);
}

// Must directly follow the failed call on the same thread: SSL_get_error looks at the error queue
// as well as the result, and the syscall case depends on the errno the caller zeroed beforehand.
tls_channel::want tls_channel::step_result(int result)
{
  const int code = SSL_get_error(ssl_, result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return want::read;
    case SSL_ERROR_WANT_WRITE:
      return want::write;
    case SSL_ERROR_ZERO_RETURN:
      return want::closed;
    case SSL_ERROR_SYSCALL:
      error_ = errno != 0 ? std::strerror(errno) : "the peer closed the connection";
      ERR_clear_error();
      return errno == 0 ? want::closed : want::failed;
    default:
      error_ = openssl_errors();
      return want::failed;
  }
}

tls_channel::want tls_channel::handshake()
{
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  return result == 1 ? want::nothing : step_result(result);
}

size_t tls_channel::read(void* data, size_t length, want& w)
{
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int result = SSL_read_ex(ssl_, data, length, &got);
  w = result == 1 ? want::nothing : step_result(result);
  return result == 1 ? got : 0;
}

size_t tls_channel::write_pending(const void* data, size_t length, want& w)
{
  // A repeat keeps the first length even if the caller now has more: after 16000 bytes had to
  // wait, a call with 20000 still passes 16000. The data must therefore still hold at least
  // pending_ bytes.
  if (pending_ != 0)
    length = pending_;  // OpenSSL has part of these bytes already
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  const int result = SSL_write_ex(ssl_, data, length, &written);
  if (result == 1) {
    pending_ = 0;
    w = want::nothing;
    return written;
  }
  w = step_result(result);
  // Only a wait leaves a write to repeat; after closed or failed there is nothing to resume.
  pending_ = (w == want::read || w == want::write) ? length : 0;
  return 0;
}

size_t tls_channel::write(const void* data, size_t length, want& w)
{
  return write_pending(data, length, w);
}

bool tls_channel::kernel_sends() const
{
  return BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
}

size_t tls_channel::send_file(int file, off_t offset, size_t length, want& w)
{
  if (kernel_sends()) {
    ERR_clear_error();
    errno = 0;
    const ossl_ssize_t sent = SSL_sendfile(ssl_, file, offset, length, 0);
    if (sent > 0) {
      w = want::nothing;
      return static_cast<size_t>(sent);
    }
    w = step_result(static_cast<int>(sent));
    return 0;
  }
  // The staged offset moves with each write, so a caller that advances by the returned count finds
  // its bytes here. With 262144 bytes staged from offset 0 and 16384 written, the next call at
  // offset 16384 matches and reads nothing from the file.
  const bool staged = staged_end_ > staged_begin_ && staged_file_ == file && staged_offset_ == offset;
  if (!staged) {
    if (pending_ != 0) {
      // A repeated write must see the bytes it saw before.
      w = want::failed;
      error_ = "a file piece changed while TLS was sending it";
      return 0;
    }
    staging_.resize(staging_size);
    const size_t wanted = std::min(length, staging_size);
    ssize_t got;
    do {
      // pread takes its own offset and leaves the descriptor's file position alone.
      got = ::pread(file, staging_.data(), wanted, offset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      w = want::failed;
      error_ = got == 0 ? "the file ended early" : std::string("reading the file: ") + std::strerror(errno);
      return 0;
    }
    staged_file_ = file;
    staged_offset_ = offset;
    staged_begin_ = 0;
    staged_end_ = static_cast<size_t>(got);
  }
  // The buffer may hold more than this call asks for, when an earlier call asked for a longer
  // piece.
  const size_t available = std::min(length, staged_end_ - staged_begin_);
  const size_t written = write_pending(staging_.data() + staged_begin_, available, w);
  staged_begin_ += written;
  staged_offset_ += static_cast<off_t>(written);
  // Marks the buffer empty so the next call reads afresh; its memory stays allocated for reuse
  // until forget_staged().
  if (staged_begin_ == staged_end_) {
    staged_begin_ = staged_end_ = 0;
    staged_file_ = -1;
  }
  return written;
}

void tls_channel::close_notify()
{
  if (ssl_ == nullptr)
    return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  // The result of the shutdown is ignored, so errors it queued are dropped here rather than left
  // for another connection on this thread.
  ERR_clear_error();
}

}  // namespace corvena_httpd
