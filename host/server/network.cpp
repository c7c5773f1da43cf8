#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "base.h"
#include "connection_limits.h"
#include "host.h"
#include "http_util.h"
#include "logs.h"
#include "physical_path.h"
#include "plugin.h"
#include "request_head.h"
#include "request_path.h"
#include "response.h"
#include "status_board.h"
#include "server_module.h"
#include "throttle.h"
#include "tls.h"

namespace corvena_httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

// The largest piece handed to one send call.
constexpr size_t max_send = 2 * 1024 * 1024;
// The bytes one connection sends before the others get their turn.
constexpr size_t send_turn = 2 * 1024 * 1024;
// The most memory chunks gathered into one vectored write.
constexpr int max_pieces = 16;
// Bytes of an answer made from the file while it is sent, made at a time.
constexpr size_t made_piece = 64 * 1024;
// The most request header records a connection keeps for its next request.
constexpr size_t max_spare_headers = 32;
// How long a closing connection may keep sending us data we ignore.
constexpr unsigned linger_seconds = 2;

bool is_parse_error(const beast::error_code& ec)
{
  return ec.category() == make_error_code(http::error::bad_target).category();
}

std::string remote_address(const tcp::socket& socket)
{
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string("-") : peer.address().to_string();
}

}  // namespace

class session : public std::enable_shared_from_this<session>
{
 public:
  session(http_server& owner, ::server* srv, tcp::socket socket, const std::string& listener,
          std::shared_ptr<tls_context> tls)
      : owner_(owner),
        config_(owner.config()),
        srv_(srv),
        socket_(std::move(socket)),
        tls_context_(std::move(tls)),
        deadline_timer_(owner.io()),
        throttle_timer_(owner.io()),
        buffer_(config_.max_request_header_size + 65536)
  {
    owner_.add(this);
    status_count_connection(1);
    con_ = corvena::host::connection_init(srv_);
    con_->fd = socket_.native_handle();
    con_->connection_start = std::time(nullptr);
    con_->server_ctx = this;
    remote_ = remote_address(socket_);
    process_connection_limits().opened(remote_);
    counted_ = true;
    buffer_copy_string(con_->dst_addr_buf, remote_.c_str());
    buffer_copy_string_len(con_->srv_socket, listener.data(), listener.size());
  }

  ~session()
  {
    leave_limits();
    corvena::host::connection_close(srv_, con_);
    free_spare_headers();
    status_count_connection(-1);
    owner_.remove(this);
  }

  void start()
  {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    if (!tls_context_)
      return wait_for_request();
    tls_ = std::make_unique<tls_channel>(*tls_context_, socket_.native_handle());
    if (!tls_->ok())
      return close();
    // The handshake is bounded like a request header, and a connection
    // still in it may be shed like one waiting for its header.
    start_reading();
    arm_deadline(std::min(config_.max_read_idle, config_.max_request_header_time));
    handshake();
  }

  // Closed to make room for a new connection: it was the one waiting
  // longest for a request header when every slot was taken.
  void shed() { close(); }

  // A graceful stop: a connection that is not sending an answer goes now.
  void close_if_idle()
  {
    if (!response_active_)
      close();
  }

  void close()
  {
    if (closed_)
      return;
    closed_ = true;
    leave_limits();
    if (response_active_)
      log_response(false);  // cut short: log what was sent
    deadline_timer_.cancel();
    throttle_timer_.cancel();
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // The plug-ins' trigger may have changed the rate: look again now.
  void rate_may_have_changed()
  {
    if (throttled_)
      throttle_timer_.cancel();
  }

 private:
  // ---- limits ----------------------------------------------------------

  // The connection counts for its address and its slot until it closes.
  void leave_limits()
  {
    stop_reading();
    if (!counted_)
      return;
    counted_ = false;
    process_connection_limits().closed(remote_);
    owner_.session_closed();
  }

  void start_reading()
  {
    if (reading_slot_ == process_connection_limits().none())
      reading_slot_ = process_connection_limits().reading_started(this);
  }

  void stop_reading()
  {
    connection_limits& limits = process_connection_limits();
    limits.reading_ended(reading_slot_);
    reading_slot_ = limits.none();
  }

  // ---- deadlines -------------------------------------------------------

  // The connection is closed once `seconds` pass without a new deadline.
  // Only one timer wait is outstanding; a later deadline just moves
  // deadline_, an earlier one restarts the wait.
  void arm_deadline(unsigned seconds)
  {
    deadline_ = clock_type::now() + std::chrono::seconds(seconds);
    if (deadline_armed_ && timer_expiry_ <= deadline_)
      return;
    start_deadline_wait();
  }

  void start_deadline_wait()
  {
    deadline_armed_ = true;
    timer_expiry_ = deadline_;
    const unsigned generation = ++deadline_generation_;
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      self->on_deadline(ec, generation);
    });
  }

  void on_deadline(const boost::system::error_code& ec, unsigned generation)
  {
    if (generation != deadline_generation_)
      return;  // replaced by a newer wait
    deadline_armed_ = false;
    if (ec || closed_)
      return;
    if (clock_type::now() < deadline_)
      return start_deadline_wait();
    if (response_active_)
      return reset_connection();
    close();
  }

  // A client that stopped reading in the middle of a response: reset the
  // connection, so that the kernel drops what is still queued for it
  // instead of trickling it out after the close.
  void reset_connection()
  {
    if (closed_)
      return;
    boost::system::error_code ec;
    socket_.set_option(tcp::socket::linger(true, 0), ec);
    close();
  }

  // ---- TLS -------------------------------------------------------------

  void handshake()
  {
    if (closed_)
      return;
    const tls_channel::want w = tls_->handshake();
    if (w == tls_channel::want::nothing)
      return wait_for_request();
    if (w == tls_channel::want::read || w == tls_channel::want::write)
      return when_ready(w, [](session& self) { self.handshake(); });
    close();  // not TLS, or a handshake that failed: nothing to answer
  }

  // Calls `next` once the socket is ready for what TLS wants.
  template <typename Next>
  void when_ready(tls_channel::want w, Next next)
  {
    socket_.async_wait(w == tls_channel::want::read ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [self = shared_from_this(), next](const boost::system::error_code& ec) {
                         if (ec || self->closed_)
                           return self->close();
                         next(*self);
                       });
  }

  // Reads what the client sent into `room` bytes of buffer_ (decrypted on
  // a TLS listener), then calls done(error, length).
  template <typename Done>
  void read_some(size_t room, Done done)
  {
    if (!tls_) {
      socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), done](
                                                         const boost::system::error_code& ec, size_t length) {
        done(*self, ec, length);
      });
      return;
    }
    tls_channel::want w = tls_channel::want::nothing;
    const size_t length = tls_->read(buffer_.prepare(room).data(), room, w);
    if (length > 0)
      return done(*this, boost::system::error_code(), length);
    if (w == tls_channel::want::read || w == tls_channel::want::write)
      return when_ready(w, [room, done](session& self) { self.read_some(room, done); });
    done(*this, make_error_code(asio::error::eof), 0);
  }

  // ---- reading ---------------------------------------------------------

  void wait_for_request()
  {
    if (closed_)
      return;
    if (owner_.stopping())
      return close();
    start_reading();
    parser_.emplace();
    // The section's length is checked before parsing; the parser sees it
    // with every line end made CRLF, at most twice as long.
    parser_->header_limit(2 * config_.max_request_header_size);
    if (buffer_.size() > 0)
      return read_header();
    arm_deadline(requests_ == 0 ? config_.max_read_idle : config_.max_keep_alive_idle);
    // A read rather than a readiness wait: Asio tries it at once and keeps
    // the socket's registration as it is.
    const size_t room = std::min<size_t>(buffer_.max_size() - buffer_.size(), 16384);
    read_some(room, [](session& self, const boost::system::error_code& ec, size_t length) {
      if (ec || self.closed_)
        return self.close();
      self.buffer_.commit(length);
      self.read_header();
    });
  }

  // Reads until the header section is complete, then parses it; the whole
  // section must arrive within max-request-header-time of its first byte
  // (and max-read-idle), however slowly it drips. Lines may end in a bare
  // LF, which the parser is handed as CRLF.
  void read_header()
  {
    arm_deadline(std::min(config_.max_read_idle, config_.max_request_header_time));
    read_rest_of_header();
  }

  void read_rest_of_header()
  {
    const size_t skip = leading_empty_lines(buffered());
    const std::string_view rest = buffered().substr(skip);
    const size_t end = request_head_end(rest);
    if (end != std::string_view::npos)
      return parse_header(skip, end);
    if (buffer_.size() >= config_.max_request_header_size)
      return on_header(http::error::header_limit);
    if (!request_head_may_be_valid(rest))
      return on_header(http::error::bad_method);
    const size_t room = std::min<size_t>(buffer_.max_size() - buffer_.size(), 16384);
    read_some(room, [](session& self, const boost::system::error_code& ec, size_t length) {
      if (self.closed_)
        return;
      if (ec)
        return self.close();
      self.buffer_.commit(length);
      self.read_rest_of_header();
    });
  }

  std::string_view buffered() const
  {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // The header section is `end` bytes after `skip` bytes of empty lines.
  void parse_header(size_t skip, size_t end)
  {
    if (skip + end > config_.max_request_header_size)
      return on_header(http::error::header_limit);
    const std::string_view head = buffered().substr(skip, end);
    const std::string with_crlf = request_head_with_crlf(head);
    const std::string_view text = with_crlf.empty() ? head : std::string_view(with_crlf);
    beast::error_code ec;
    parser_->put(asio::buffer(text.data(), text.size()), ec);
    if (!ec && !parser_->is_header_done())
      ec = http::error::partial_message;
    buffer_.consume(skip + end);
    request_bytes_ = skip + end;
    on_header(ec);
  }

  void on_header(const beast::error_code& ec)
  {
    if (closed_)
      return;
    stop_reading();
    request_started_ = clock_type::now();
    module_request_ = module_request{};  // none of the request before applies
    if (!ec)
      return handle_request();
    request_line_.clear();
    request_time_ = std::time(nullptr);
    keep_alive_ = false;
    if (ec == http::error::header_limit)
      return respond_error(431);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return close();
    if (is_parse_error(ec))
      return respond_error(400);
    close();
  }

  // ---- the request -----------------------------------------------------

  void handle_request()
  {
    const auto& req = parser_->get();
    ++requests_;
    // mod_extforward may name another client for the previous request.
    buffer_copy_string_len(con_->dst_addr_buf, remote_.data(), remote_.size());
    request_time_ = std::time(nullptr);
    srv_->cur_ts = request_time_;
    const unsigned version = req.version();
    // Written into the room of the request before (the parser reads one
    // digit each for the major and minor version).
    request_line_.assign(req.method_string()).append(" ").append(req.target()).append(" HTTP/");
    request_line_.append(1, static_cast<char>('0' + version / 10 % 10)).append(".");
    request_line_.append(1, static_cast<char>('0' + version % 10));
    head_only_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive() && requests_ < config_.max_keep_alive_requests && !owner_.stopping();
    http_10_ = version == 10;

    if (version != 10 && version != 11) {
      keep_alive_ = false;
      return respond_error(505);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      keep_alive_ = false;  // a body may follow that we do not read
      if (req.method() == http::verb::unknown)
        return respond_error(501);
      return respond_error(405, {{"Allow", "GET, HEAD"}});
    }
    // GET and HEAD carry no body here. A Transfer-Encoding of any kind
    // leaves the length of what follows open, so nothing after it can be
    // read as the next request.
    const auto length = parser_->content_length();
    if (parser_->chunked() || req.count(http::field::transfer_encoding) > 0 || (length && *length > 0)) {
      keep_alive_ = false;
      return respond_error(400);
    }
    std::string host;
    int host_count = 0;
    for (const auto& field : req) {
      if (beast::iequals(field.name_string(), "host")) {
        ++host_count;
        host = std::string(field.value());
      }
    }
    if (host_count > 1 || (version == 11 && host_count == 0) || !valid_host(host)) {
      keep_alive_ = false;
      return respond_error(400);
    }

    parsed_target target = parse_request_target(req.target());
    fill_request(req, host, target);
    corvena::host::config_patch_connection(srv_, con_);
    if (target.status != 0)
      return respond_error(target.status);

    module_request& request = module_request_;
    request = module_request{};
    request.srv = srv_;
    request.con = con_;
    request.target = target;
    if (auto answer = modules_handle_uri(request))
      return respond_module(std::move(*answer));
    corvena::host::config_patch_connection(srv_, con_);  // a rewrite may have changed the URL

    handler_t h = corvena::host::plugins_call_handle_uri_clean(srv_, con_);
    if (h == HANDLER_FINISHED)
      return respond_from_connection();
    if (h == HANDLER_ERROR)
      return respond_error(500);

    std::string& root = root_;  // its room serves the next request too
    if (!document_root(root, request.alias_root))
      return respond_error(500);
    physical_file file = resolve_physical(root, index_names(), request.target, &owner_.open_files(), request_time_);
    if (file.status != 0 && file.status != 301 && !S_ISDIR(file.st.st_mode) && rewrite_if_not_file_set(request)) {
      if (auto answer = rewrite_if_not_file(request))
        return respond_module(std::move(*answer));
      corvena::host::config_patch_connection(srv_, con_);
      if (!document_root(root, {}))
        return respond_error(500);
      file = resolve_physical(root, index_names(), request.target, &owner_.open_files(), request_time_);
    }
    if (file.status == 403 && S_ISDIR(file.st.st_mode)) {
      if (auto answer = modules_handle_directory(request, file.path))
        return respond_module(std::move(*answer));
    }
    target = request.target;
    if (file.status == 301) {
      // The URL's own path: below an alias or a signed link the file's
      // path differs from it.
      const std::string url_path(con_->uri.path->ptr, buffer_string_length(con_->uri.path));
      std::string location = encode_path(request.alias_root.empty() ? file.location : url_path + "/");
      if (target.has_query)
        location += "?" + target.query;
      return respond_redirect(301, {{"Location", location}});
    }
    if (file.status != 0)
      return respond_error(file.status);

    buffer_copy_string(con_->physical.doc_root, root.c_str());
    buffer_copy_string(con_->physical.rel_path, target.path.c_str());
    buffer_copy_string_len(con_->physical.path, file.path.data(), file.path.size());
    corvena::host::stat_cache_prime(srv_, con_, file.path, file.st, file.readable.get());
    h = corvena::host::plugins_call_handle_physical(srv_, con_);
    if (corvena::host::stat_cache_withdraw_descriptor(srv_))
      (void)file.readable.release();  // a plug-in took it over
    if (h == HANDLER_FINISHED)
      return respond_from_connection();
    if (h != HANDLER_GO_ON)
      return respond_error(500);
    serve_static(file);
  }

  static bool valid_host(const std::string& host)
  {
    for (unsigned char c : host) {
      if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\')
        return false;
    }
    return true;
  }

  void fill_request(const http::request<http::empty_body>& req, const std::string& host, const parsed_target& target)
  {
    request_t& r = con_->request;
    buffer_copy_string_len(r.request_line, request_line_.data(), request_line_.size());
    r.http_method = req.method() == http::verb::get    ? HTTP_METHOD_GET
                    : req.method() == http::verb::head ? HTTP_METHOD_HEAD
                                                       : HTTP_METHOD_OTHER;
    copy(r.http_method_name, req.method_string());
    buffer_copy_string(r.http_version, http_10_ ? "HTTP/1.0" : "HTTP/1.1");
    copy(r.uri, req.target());
    for (const auto& field : req) {
      data_string* element = spare_header();
      copy(element->key, field.name_string());
      copy(element->value, field.value());
      array_insert_unique(r.headers, element);
    }
    buffer_copy_string(con_->uri.scheme, tls_ ? "https" : "http");
    copy(con_->uri.authority, host);
    buffer_to_lower(con_->uri.authority);
    buffer_copy_string_len(con_->uri.path, target.path.data(), target.path.size());
    std::string_view raw = req.target();
    copy(con_->uri.path_raw, raw.substr(0, raw.find('?')));
    if (target.has_query) {
      buffer_copy_string_len(con_->uri.query, target.query.data(), target.query.size());
    } else {
      buffer_reset(con_->uri.query);
    }
    con_->request_start = request_time_;
    con_->request_count = requests_;
    con_->keep_alive = keep_alive_ ? 1 : 0;
  }

  static void copy(buffer* b, std::string_view text) { buffer_copy_string_len(b, text.data(), text.size()); }

  // The request header records of the request before, with their room,
  // for the next request's headers.
  data_string* spare_header()
  {
    if (spare_headers_.empty())
      return data_string_init();
    data_string* element = spare_headers_.back();
    spare_headers_.pop_back();
    return element;
  }

  void keep_request_headers()
  {
    array* headers = con_->request.headers;
    for (size_t i = 0; i < headers->used; ++i) {
      data_unset* element = headers->data[i];
      if (element->type == TYPE_STRING && spare_headers_.size() < max_spare_headers)
        spare_headers_.push_back(static_cast<data_string*>(element));
      else
        data_free(element);
    }
    headers->used = 0;
  }

  void free_spare_headers()
  {
    for (data_string* element : spare_headers_) data_free(element);
    spare_headers_.clear();
  }

  // The document root of the request (or the directory an alias maps it
  // onto), resolved.
  bool document_root(std::string& root, const std::string& alias)
  {
    const buffer* configured = con_->conf.document_root;
    if (alias.empty() && buffer_is_empty(configured)) {
      log_error("no server.document-root for %s", log_escape(request_line_).c_str());
      return false;
    }
    const std::string_view written =
        alias.empty() ? std::string_view(configured->ptr, buffer_string_length(configured)) : std::string_view(alias);
    if (!owner_.resolve_root(written, root, request_time_)) {
      log_error("document root %.*s: %s", static_cast<int>(written.size()), written.data(), std::strerror(errno));
      return false;
    }
    return true;
  }

  std::vector<std::string> index_names() const
  {
    std::vector<std::string> names;
    const array* list = con_->conf.index_files;
    if (list == nullptr)
      return names;
    for (size_t i = 0; i < list->used; ++i) {
      if (list->data[i]->type != TYPE_STRING)
        continue;
      const buffer* value = static_cast<const data_string*>(list->data[i])->value;
      names.emplace_back(value->ptr == nullptr ? "" : value->ptr, buffer_string_length(value));
    }
    return names;
  }

  // ---- responses -------------------------------------------------------

  void respond_from_connection()
  {
    response_plan plan = plan_plugin_response(con_);
    if (!plan.ok) {
      log_error("%s: a plug-in queued a file that cannot be opened", log_escape(request_line_).c_str());
      chunkqueue_reset(con_->write_queue);
      return respond_error(500);
    }
    if (plan.use_error_page)
      return respond_error(plan.status, std::move(plan.headers));
    start_response(plan.status, std::move(plan.headers), plan.send_length);
  }

  // A redirect carries its Location and no page.
  void respond_redirect(int status, header_list headers)
  {
    chunkqueue_reset(con_->write_queue);
    start_response(status, std::move(headers), true);
  }

  // An answer a module decided: its own page, a redirect, or the server's
  // error page.
  void respond_module(module_answer answer)
  {
    if (answer.body.empty() && answer.status >= 300 && answer.status < 400)
      return respond_redirect(answer.status, std::move(answer.headers));
    if (answer.body.empty())
      return respond_error(answer.status, std::move(answer.headers));
    chunkqueue_reset(con_->write_queue);
    chunkqueue_append_mem(con_->write_queue, answer.body.data(), answer.body.size());
    start_response(answer.status, std::move(answer.headers), true);
  }

  void serve_static(physical_file& file)
  {
    if (auto answer = modules_handle_static(module_request_, file.path))
      return respond_module(std::move(*answer));
    if (!modules_static_etags(module_request_))
      con_->conf.etag_flags = 0;  // static-file.etags = "disable": no entity tag
    response_plan plan = plan_static_response(srv_, con_, file, &owner_.open_files());
    if (plan.use_error_page)
      return respond_error(plan.status, std::move(plan.headers));
    modules_compress_static(module_request_, file, plan);
    start_response(plan.status, std::move(plan.headers), plan.send_length);
  }

  void respond_error(int status, header_list headers = {})
  {
    chunkqueue_reset(con_->write_queue);
    std::string page;
    if (status >= 300) {
      page = error_page(status);
      headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    }
    chunkqueue_append_mem(con_->write_queue, page.data(), page.size());
    start_response(status, std::move(headers), true);
  }

  void start_response(int status, header_list headers, bool send_length)
  {
    modules_handle_response(module_request_, status, headers);
    status_ = status;
    response_active_ = true;
    const int64_t length = chunkqueue_length(con_->write_queue);
    if (send_length)
      headers.emplace_back("Content-Length", std::to_string(length));
    // Written in place, into the room the last answer's header left.
    head_.clear();
    head_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(http_status_text(status));
    const buffer* date = strftime_cache_get(srv_, std::time(nullptr));  // the host's dates, one per second
    head_.append("\r\nDate: ").append(date->ptr, buffer_string_length(date));
    head_.append("\r\nServer: corvena-httpd\r\n");
    for (const auto& [name, value] : headers) head_.append(name).append(": ").append(value).append("\r\n");
    if (!keep_alive_) {
      head_ += "Connection: close\r\n";
    } else if (http_10_) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    response_headers_ = std::move(headers);
    head_sent_ = 0;
    body_sent_ = 0;
    if (tls_)
      tls_->forget_staged();
    if (head_only_ || !send_length)
      chunkqueue_reset(con_->write_queue);
    bucket_.reset();
    pump();
  }

  // Sends what is left of the header and the queue until the socket is
  // full, the rate limit says wait, or everything is out. The response
  // header and the memory chunks in front of the queue go out together in
  // one vectored write, so that a short answer leaves in as few segments
  // as possible; file ranges go out with sendfile.
  void pump()
  {
    throttled_ = false;
    chunkqueue* queue = con_->write_queue;
    size_t this_turn = 0;
    while (!closed_) {
      if (this_turn >= send_turn)
        return yield_turn();
      drop_finished_chunks(queue);
      if (chunkqueue_make_front(queue, made_piece) != 0) {
        log_error("%s: the answer's bytes could not be made from the file (it changed), closing the connection",
                  log_escape(request_line_).c_str());
        return close();
      }
      chunk* c = queue->first;
      const size_t head_left = head_.size() - head_sent_;
      if (head_left == 0 && c == nullptr)
        return finish_response();

      size_t allowed = 0;
      if (c != nullptr) {
        const size_t want = c->type == MEM_CHUNK ? memory_run_length(c) : file_run_length(c);
        clock_type::duration wait{};
        allowed = bucket_.allowance(con_->conf.kbytes_per_second, want, wait);
        if (allowed > 0) {
          size_t shared = owner_.shared_allowance(con_->conf.global_kbytes_per_second, allowed, wait);
          allowed = std::min(allowed, shared);
        }
        if (allowed == 0 && head_left == 0)
          return wait_for_tokens(wait);
      }

      ssize_t n = 0;
      if (head_left > 0 || c->type == MEM_CHUNK) {
        n = send_memory(c, head_left, allowed);
      } else {
        n = send_file(c, allowed);
        if (n == 0) {
          // The file ended before the promised length (it shrank): the
          // response cannot be completed.
          log_error("%s: file ended early, closing the connection", log_escape(request_line_).c_str());
          return close();
        }
      }
      if (n < 0)
        return on_send_error();
      const size_t sent = static_cast<size_t>(n);
      this_turn += sent;
      const size_t of_head = std::min(sent, head_left);
      head_sent_ += of_head;
      const size_t of_body = sent - of_head;
      if (of_body == 0)
        continue;
      chunkqueue_mark_written(queue, static_cast<int64_t>(of_body));
      bucket_.consume(of_body);
      owner_.shared_consume(of_body);
      con_->bytes_written += static_cast<off_t>(of_body);
      con_->bytes_written_cur_second += static_cast<off_t>(of_body);
      body_sent_ += of_body;
    }
  }

  // A long answer whose socket takes all it is given would hold the
  // worker until its end: after a turn's worth of bytes, it goes on after
  // the connections and events that are waiting. It made progress, so its
  // write deadline starts again.
  void yield_turn()
  {
    arm_deadline(config_.max_write_idle);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_)
        self->pump();
    });
  }

  static void drop_finished_chunks(chunkqueue* queue)
  {
    while (queue->first != nullptr && chunk_remaining(queue->first) <= 0) {
      chunk* before = queue->first;
      chunkqueue_mark_written(queue, 0);
      if (queue->first == before)
        break;
    }
  }

  // Bytes of the memory chunks from `c` on, up to the first file chunk,
  // that one vectored write may take.
  static size_t memory_run_length(const chunk* c)
  {
    size_t length = 0;
    int pieces = 0;
    for (; c != nullptr && c->type == MEM_CHUNK && pieces < max_pieces && length < max_send; c = c->next, ++pieces)
      length += static_cast<size_t>(chunk_remaining(c));
    return std::min(length, max_send);
  }

  static size_t file_run_length(const chunk* c)
  {
    return static_cast<size_t>(std::min<int64_t>(chunk_remaining(c), static_cast<int64_t>(max_send)));
  }

  // Writes the rest of the response header and up to `allowed` bytes of
  // the memory chunks from `c` on in one call.
  ssize_t send_memory(const chunk* c, size_t head_left, size_t allowed)
  {
    if (tls_) {
      // One piece per write: the header, then each memory chunk.
      if (head_left > 0)
        return tls_result(tls_->write(head_.data() + head_sent_, head_left, tls_want_));
      const size_t length = std::min(static_cast<size_t>(chunk_remaining(c)), allowed);
      return tls_result(tls_->write(c->mem->ptr + c->offset, length, tls_want_));
    }
    iovec pieces[max_pieces + 1];
    int count = 0;
    if (head_left > 0)
      pieces[count++] = {const_cast<char*>(head_.data() + head_sent_), head_left};
    size_t body = 0;
    for (; c != nullptr && c->type == MEM_CHUNK; c = c->next) {
      if (count > max_pieces || body >= allowed)
        break;
      const size_t left = static_cast<size_t>(chunk_remaining(c));
      const size_t length = std::min(left, allowed - body);
      if (length > 0)
        pieces[count++] = {c->mem->ptr + c->offset, length};
      body += length;
      if (length < left)
        break;
    }
    // No MSG_MORE before a file range that follows: holding the header
    // back to share a segment with the sendfile's first bytes costs the
    // kernel more than the extra segment (a 100 KB range answer: a quarter
    // more server CPU on a kept-alive connection).
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
  }

  ssize_t send_file(chunk* c, size_t length)
  {
    if (c->file.fd < 0) {
      c->file.fd = ::open(c->file.name->ptr, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (c->file.fd < 0) {
        errno = EIO;
        return -1;
      }
    }
    off_t offset = static_cast<off_t>(c->file.start + c->offset);
    if (tls_) {
      const ssize_t n = tls_result(tls_->send_file(c->file.fd, offset, length, tls_want_));
      if (n < 0 && errno == EIO)
        log_error("%s: TLS: %s", log_escape(request_line_).c_str(), tls_->last_error().c_str());
      return n;
    }
    return ::sendfile(socket_.native_handle(), c->file.fd, &offset, length);
  }

  // A TLS write as a send call tells it: bytes, or -1 with errno EAGAIN
  // (wait as tls_want_ says) or EIO.
  ssize_t tls_result(size_t written)
  {
    if (written > 0)
      return static_cast<ssize_t>(written);
    errno = (tls_want_ == tls_channel::want::read || tls_want_ == tls_channel::want::write) ? EAGAIN : EIO;
    return -1;
  }

  void on_send_error()
  {
    if (errno == EINTR)
      return pump();
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      arm_deadline(config_.max_write_idle);
      const bool read = tls_ && tls_want_ == tls_channel::want::read;
      socket_.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_)
          return self->close();
        self->pump();
      });
      return;
    }
    close();
  }

  void wait_for_tokens(clock_type::duration wait)
  {
    throttled_ = true;
    arm_deadline(config_.max_write_idle +
                 static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    throttle_timer_.expires_after(wait);
    throttle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      if (self->closed_)
        return;
      self->pump();
    });
  }

  static std::string text(const buffer* b)
  {
    return b != nullptr && b->ptr != nullptr ? std::string(b->ptr, buffer_string_length(b)) : std::string();
  }

  void log_response(bool complete)
  {
    response_active_ = false;
    if (!access_log_open()) {
      status_count_answer(status_, head_sent_ + body_sent_);
      return;
    }
    access_entry entry;
    entry.remote = text(con_->dst_addr_buf);
    if (local_port_ == 0) {
      // The connection's own address does not change: asked once.
      boost::system::error_code ec;
      const tcp::endpoint local = socket_.local_endpoint(ec);
      if (!ec) {
        local_address_ = local.address().to_string();
        local_port_ = local.port();
      }
    }
    entry.local_address = local_address_;
    entry.local_port = local_port_;
    entry.start = request_time_;
    entry.duration_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - request_started_).count());
    entry.request_line = request_line_;
    if (!request_line_.empty()) {
      entry.method = text(con_->request.http_method_name);
      entry.protocol = text(con_->request.http_version);
      entry.path = text(con_->uri.path_raw);
      const std::string target = text(con_->request.uri);
      const size_t mark = target.find('?');
      if (mark != std::string::npos)
        entry.query = target.substr(mark + 1);
      entry.host = text(con_->uri.authority);
      entry.physical_path = text(con_->physical.path);
    }
    entry.status = status_;
    entry.body_bytes = body_sent_;
    entry.bytes_out = head_sent_ + body_sent_;
    entry.bytes_in = request_bytes_;
    entry.connection_state = !complete ? 'X' : keep_alive_ ? '+' : '-';
    entry.request_headers = con_->request.headers;
    entry.response_headers = &response_headers_;
    log_access(entry);
    status_count_answer(status_, entry.bytes_out);
  }

  void finish_response()
  {
    if (tls_)
      tls_->forget_staged();
    log_response(true);
    corvena::host::plugins_call_handle_request_done(srv_, con_);
    if (!keep_alive_)
      return linger_close();
    keep_request_headers();
    corvena::host::connection_reset_request(srv_, con_);
    wait_for_request();
  }

  // Stops sending and reads (and drops) what the client still sends for a
  // moment, so that our last response is not lost to a reset.
  void linger_close()
  {
    if (tls_)
      tls_->close_notify();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec)
      return close();
    arm_deadline(linger_seconds);
    drain();
  }

  void drain()
  {
    socket_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (ec || self->closed_)
                                return self->close();
                              self->drain();
                            });
  }

  http_server& owner_;
  const settings& config_;
  ::server* srv_;
  connection* con_ = nullptr;
  tcp::socket socket_;
  std::shared_ptr<tls_context> tls_context_;  // null on a plain listener
  std::unique_ptr<tls_channel> tls_;
  tls_channel::want tls_want_ = tls_channel::want::nothing;  // what the last TLS write waits for
  asio::steady_timer deadline_timer_;
  asio::steady_timer throttle_timer_;
  clock_type::time_point deadline_{};
  clock_type::time_point timer_expiry_{};
  unsigned deadline_generation_ = 0;
  bool deadline_armed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  module_request module_request_;
  token_bucket bucket_;
  std::vector<data_string*> spare_headers_;
  std::string remote_;
  std::string root_;  // the request's document root
  std::string local_address_;
  unsigned short local_port_ = 0;  // 0: not asked yet
  bool counted_ = false;  // in the counts of connection_limits
  connection_limits::reading_slot reading_slot_ = process_connection_limits().none();
  std::string request_line_;
  std::time_t request_time_ = 0;
  std::string head_;
  header_list response_headers_;
  clock_type::time_point request_started_{};
  size_t request_bytes_ = 0;
  size_t head_sent_ = 0;
  uint64_t body_sent_ = 0;
  int status_ = 0;
  unsigned requests_ = 0;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool http_10_ = false;
  bool closed_ = false;
  bool throttled_ = false;
  bool response_active_ = false;
  char drain_buffer_[4096];
};

// ---- the server ----------------------------------------------------------

http_server::http_server(asio::io_context& io, const settings& config, ::server* srv, const listen_sockets& sockets,
                         serve_role role)
    : io_(io),
      config_(config),
      srv_(srv),
      trigger_timer_(io),
      accept_retry_timer_(io),
      graceful_timer_(io),
      signals_(io, SIGINT, SIGTERM, SIGHUP),
      role_(std::move(role))
{
  boost::system::error_code ec;
  signals_.add(SIGUSR1, ec);
  signals_.add(SIGUSR2, ec);
  for (size_t i = 0; i < sockets.size(); ++i) {
    auto slot = std::make_unique<listener_slot>(io);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length);
    slot->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), sockets[i], ec);
    if (i < config.listeners.size()) {
      slot->name = config.listeners[i].name;
      slot->tls = config.listeners[i].context;
    }
    listeners_.push_back(std::move(slot));
  }
}

http_server::~http_server() = default;

void http_server::start()
{
  watch_signals();
  for (auto& slot : listeners_) accept_next(*slot);
  schedule_trigger();
}

void http_server::watch_signals()
{
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec)
      return;
    on_signal(signal);
    if (!finished_)
      watch_signals();
  });
}

// The signals keep lighttpd's meanings. A worker hears them from its
// supervisor, which passes each one on.
void http_server::on_signal(int signal)
{
  const char* who = role_.supervisor != 0 ? "worker: " : "";
  switch (signal) {
    case SIGHUP: {
      log_error("%ssignal HUP: reopening the logs", who);
      std::string reason;
      if (!reopen_logs(reason))
        log_error("%s%s; the logs open before stay in use", who, reason.c_str());
      break;
    }
    case SIGINT:
      log_error("%ssignal INT: graceful stop, %zu connections open", who, sessions_.size());
      if (restart_) {
        restart_ = false;  // a stop replaces the restart under way
        close_acceptor();
      }
      stop_gracefully();
      break;
    case SIGTERM:
      log_error("%ssignal TERM: stopping now", who);
      restart_ = false;
      stop();
      break;
    case SIGUSR1:
      if (!role_.restart_check) {
        log_error("%ssignal USR1 ignored: the supervisor restarts the workers", who);
      } else if (!stopping_) {
        log_error("signal USR1: graceful restart");
        if (role_.restart_check()) {
          restart_ = true;
          stop_gracefully();
        }
      }
      break;
    default:
      log_error("%ssignal %d ignored", who, signal);
      break;
  }
}

void http_server::stop()
{
  if (stopping_ && !draining_)
    return;
  stopping_ = true;
  draining_ = false;
  finished_ = true;
  close_acceptor();
  trigger_timer_.cancel();
  accept_retry_timer_.cancel();
  graceful_timer_.cancel();
  signals_.cancel();
  std::vector<session*> open(sessions_.begin(), sessions_.end());
  for (session* s : open) s->close();
  open_files_.clear();
}

// For a restart of this process the listening sockets stay open, so that
// clients wait in their queues instead of being refused.
void http_server::close_acceptor()
{
  for (auto& slot : listeners_) {
    boost::system::error_code ec;
    if (!slot->acceptor.is_open()) {
      if (slot->released_fd >= 0 && !restart_)
        ::close(slot->released_fd);  // the restart was called off by a stop
      slot->released_fd = restart_ ? slot->released_fd : -1;
      continue;
    }
    if (restart_)
      slot->released_fd = slot->acceptor.release(ec);
    else
      slot->acceptor.close(ec);
  }
}

void http_server::stop_gracefully()
{
  if (stopping_)
    return;
  stopping_ = true;
  draining_ = true;
  close_acceptor();
  accept_retry_timer_.cancel();
  std::vector<session*> open(sessions_.begin(), sessions_.end());
  for (session* s : open) s->close_if_idle();
  if (config_.graceful_shutdown_timeout > 0) {
    graceful_timer_.expires_after(std::chrono::seconds(config_.graceful_shutdown_timeout));
    graceful_timer_.async_wait([this](const boost::system::error_code& e) {
      if (e || !draining_)
        return;
      log_error("server.graceful-shutdown-timeout (%u s) reached: closing %zu connections",
                config_.graceful_shutdown_timeout, sessions_.size());
      stop();
    });
  }
  finish_if_drained();
}

void http_server::remove(session* s)
{
  sessions_.erase(s);
  finish_if_drained();
}

// Once the last answer of a graceful stop is out, nothing keeps the loop.
void http_server::finish_if_drained()
{
  if (!draining_ || !sessions_.empty())
    return;
  draining_ = false;
  finished_ = true;
  trigger_timer_.cancel();
  graceful_timer_.cancel();
  signals_.cancel();
}

void http_server::accept_next(listener_slot& slot)
{
  if (stopping_)
    return;
  slot.acceptor.async_accept(io_, [this, &slot](const boost::system::error_code& ec, tcp::socket socket) {
    on_accept(slot, ec, std::move(socket));
  });
}

void http_server::on_accept(listener_slot& slot, const boost::system::error_code& ec, tcp::socket socket)
{
  if (stopping_)
    return;
  if (ec) {
    if (ec == asio::error::operation_aborted)
      return;
    // Out of descriptors or a transient network error: try again shortly.
    log_error("accept: %s", ec.message().c_str());
    retry_accepting_.push_back(&slot);
    accept_retry_timer_.expires_after(std::chrono::milliseconds(100));
    accept_retry_timer_.async_wait([this](const boost::system::error_code& e) {
      std::vector<listener_slot*> waiting;
      waiting.swap(retry_accepting_);
      if (!e)
        for (listener_slot* s : waiting) accept_next(*s);
    });
    return;
  }
  admit(slot, std::move(socket));
  accept_next(slot);
}

// A client address over evasive.max-conns-per-ip is turned away; when every
// slot is taken, the connection waiting longest for a request header makes
// room, and only when none is waiting is the new one refused with 503.
void http_server::admit(listener_slot& slot, tcp::socket socket)
{
  const bool tls = slot.tls != nullptr;
  connection_limits& limits = process_connection_limits();
  const evasive_settings evasive = evasive_global_settings();
  if (evasive.max_conns_per_ip != 0) {
    const std::string address = remote_address(socket);
    if (limits.from(address) >= evasive.max_conns_per_ip) {
      if (!evasive.silent)
        log_error("%s turned away. Too many connections.", address.c_str());
      return turn_away(socket, evasive.location, tls);
    }
  }
  if (open_ >= config_.max_connections) {
    session* oldest = limits.oldest_reading();
    if (oldest == nullptr)
      return refuse(socket, tls);
    oldest->shed();
  }
  std::make_shared<session>(*this, srv_, std::move(socket), slot.name, slot.tls)->start();
}

void http_server::turn_away(tcp::socket& socket, const std::string& location, bool tls)
{
  const std::string answer = location.empty()
                                 ? std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                 : "HTTP/1.1 302 Found\r\nLocation: " + location +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  send_and_close(socket, answer, tls);
}

void http_server::refuse(tcp::socket& socket, bool tls)
{
  send_and_close(socket,
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
                 "Retry-After: 1\r\n\r\n",
                 tls);
}

// A plain client reads the answer; a TLS one could not, and is just closed.
void http_server::send_and_close(tcp::socket& socket, const std::string& answer, bool tls)
{
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!tls) {
    ssize_t ignored = ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)ignored;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void http_server::schedule_trigger()
{
  trigger_timer_.expires_after(std::chrono::seconds(1));
  trigger_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || (stopping_ && !draining_))
      return;
    if (role_.supervisor != 0 && getppid() != role_.supervisor) {
      log_error("worker: the supervisor is gone, stopping");
      return stop();
    }
    srv_->cur_ts = std::time(nullptr);
    corvena::host::server_trigger(srv_);
    open_files_.expire(srv_->cur_ts);
    status_refresh_cache(srv_);
    for (session* s : sessions_) s->rate_may_have_changed();
    for (size_t i = 0; i < srv_->conns->used; ++i) srv_->conns->ptr[i]->bytes_written_cur_second = 0;
    schedule_trigger();
  });
}

bool http_server::resolve_root(std::string_view written, std::string& real, time_t now)
{
  auto kept = roots_.find(written);
  if (kept != roots_.end() && kept->second.at == now) {
    real = kept->second.real;
    return true;
  }
  std::string path(written);
  if (path.empty() || path.front() != '/')
    path = config_.config_dir + "/" + path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    return false;
  real = resolved;
  // The configured roots are few; a configuration that makes roots per
  // request name cannot grow this without bound.
  if (kept == roots_.end() && roots_.size() >= 256)
    roots_.clear();
  roots_[std::string(written)] = resolved_root{real, now};
  return true;
}

size_t http_server::shared_allowance(unsigned kbytes_per_second, size_t want, std::chrono::steady_clock::duration& wait)
{
  return shared_bucket_.allowance(kbytes_per_second, want, wait);
}

void http_server::shared_consume(size_t bytes)
{
  shared_bucket_.consume(bytes);
}

}  // namespace corvena_httpd
