// The event loop: accepting connections, reading requests, sending
// responses, timeouts, throttling and the once-a-second trigger.
#pragma once

// clang-format off
#include <utility>  // ahead of Asio 1.74, which needs it
#include <boost/asio.hpp>
// clang-format on
#include <memory>
#include <unordered_set>

#include "settings.h"
#include "throttle.h"

struct server;

namespace corvena_httpd {

class session;

class http_server
{
 public:
  http_server(boost::asio::io_context& io, const settings& config, ::server* srv, int listen_fd);
  ~http_server();

  // Starts accepting, the trigger timer and the signal watch.
  void start();
  // Stops accepting and closes every connection (their close hooks run).
  void stop();

  const settings& config() const { return config_; }
  boost::asio::io_context& io() { return io_; }
  bool stopping() const { return stopping_; }
  // The listener in the configuration's canonical form ("0.0.0.0:80"),
  // what $SERVER["socket"] conditions compare with.
  const std::string& socket_name() const { return socket_name_; }

  void add(session* s) { sessions_.insert(s); }
  void remove(session* s) { sessions_.erase(s); }

  // The limit shared by every connection (server.kbytes-per-second).
  size_t shared_allowance(unsigned kbytes_per_second, size_t want, std::chrono::steady_clock::duration& wait);
  void shared_consume(size_t bytes);

 private:
  void accept_next();
  void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void refuse(boost::asio::ip::tcp::socket& socket);
  void schedule_trigger();

  boost::asio::io_context& io_;
  const settings& config_;
  ::server* srv_;
  token_bucket shared_bucket_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer trigger_timer_;
  boost::asio::steady_timer accept_retry_timer_;
  boost::asio::signal_set signals_;
  std::unordered_set<session*> sessions_;
  std::string socket_name_;
  bool stopping_ = false;
};

// Binds and listens; -1 with `reason` on failure.
int open_listen_socket(const std::string& address, unsigned port, std::string& reason);

}  // namespace corvena_httpd
