// The event loop: accepting connections, reading requests, sending
// responses, timeouts, throttling and the once-a-second trigger.
#pragma once

// clang-format off
#include <utility>  // ahead of Asio 1.74, which needs it
#include <boost/asio.hpp>
// clang-format on
#include <sys/types.h>

#include <ctime>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "listeners.h"
#include "open_files.h"
#include "settings.h"
#include "throttle.h"

struct server;

namespace corvena_httpd {

class session;

// How a serving process fits in: alone, or as a worker of a supervisor.
struct serve_role
{
  // A worker's supervisor: the worker stops when it is no longer its
  // parent. 0 for a server of one process.
  pid_t supervisor = 0;
  // One process: SIGUSR1 asks this whether a graceful restart can go
  // ahead (the new configuration loads); empty for a worker, whose
  // supervisor restarts the workers.
  std::function<bool()> restart_check;
  // The slot of the status board this process writes; -1: none.
  int status_slot = -1;
};

class http_server
{
 public:
  // Serves the listeners of `config` on `sockets` (in their order).
  http_server(boost::asio::io_context& io, const settings& config, ::server* srv, const listen_sockets& sockets,
              serve_role role = {});
  ~http_server();

  // Starts accepting, the trigger timer and the signal watch.
  void start();
  // Stops accepting and closes every connection (their close hooks run).
  void stop();
  // Stops accepting and closes idle connections; answers being sent
  // finish, for up to server.graceful-shutdown-timeout seconds.
  void stop_gracefully();
  // Whether the loop ended for a graceful restart (SIGUSR1, one process).
  bool restart_requested() const { return restart_; }

  const settings& config() const { return config_; }
  boost::asio::io_context& io() { return io_; }
  bool stopping() const { return stopping_; }

  void add(session* s)
  {
    sessions_.insert(s);
    ++open_;
  }
  // A connection closed (it may live on until its last handler ran).
  void session_closed() { --open_; }
  void remove(session* s);

  // The limit shared by every connection (server.kbytes-per-second).
  size_t shared_allowance(unsigned kbytes_per_second, size_t want, std::chrono::steady_clock::duration& wait);
  void shared_consume(size_t bytes);

  // The files the static answers keep open between requests.
  open_file_cache& open_files() { return open_files_; }

  // A document root (or alias target) as configured, resolved: its links
  // are followed again once a second at most, so that a root moved to
  // another directory (a release's link replaced) is followed within a
  // second by every connection. False, with errno, when it cannot be.
  bool resolve_root(std::string_view written, std::string& real, time_t now);

 private:
  // One listening socket: its listener's name ("0.0.0.0:80", what
  // $SERVER["socket"] compares with) and TLS context (null: plain).
  struct listener_slot
  {
    explicit listener_slot(boost::asio::io_context& io) : acceptor(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
    std::string name;
    std::shared_ptr<tls_context> tls;
    int released_fd = -1;
  };

  void accept_next(listener_slot& slot);
  void on_accept(listener_slot& slot, const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void admit(listener_slot& slot, boost::asio::ip::tcp::socket socket);
  void refuse(boost::asio::ip::tcp::socket& socket, bool tls);
  void turn_away(boost::asio::ip::tcp::socket& socket, const std::string& location, bool tls);
  static void send_and_close(boost::asio::ip::tcp::socket& socket, const std::string& answer, bool tls);
  void schedule_trigger();
  void watch_signals();
  void on_signal(int signal);
  void finish_if_drained();
  void close_acceptor();

  boost::asio::io_context& io_;
  const settings& config_;
  ::server* srv_;
  token_bucket shared_bucket_;
  open_file_cache open_files_;
  struct resolved_root
  {
    std::string real;
    time_t at = 0;
  };
  std::map<std::string, resolved_root, std::less<>> roots_;  // as written
  std::vector<std::unique_ptr<listener_slot>> listeners_;
  std::vector<listener_slot*> retry_accepting_;  // waiting for accept_retry_timer_
  boost::asio::steady_timer trigger_timer_;
  boost::asio::steady_timer accept_retry_timer_;
  boost::asio::steady_timer graceful_timer_;
  boost::asio::signal_set signals_;
  serve_role role_;
  std::unordered_set<session*> sessions_;
  size_t open_ = 0;  // sessions not closed yet
  bool stopping_ = false;
  bool draining_ = false;
  bool finished_ = false;  // nothing more to wait for: the loop ends
  bool restart_ = false;
};


}  // namespace corvena_httpd
