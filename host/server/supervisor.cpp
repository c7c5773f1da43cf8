#include "supervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "host.h"
#include "logs.h"
#include "status_board.h"

namespace corvena_httpd {

namespace {

struct worker
{
  pid_t pid;
  unsigned generation;  // workers of older generations finish and are not replaced
  int status_slot;
};

// The signals a serving process answers.
const int serving_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

sigset_t serving_set()
{
  sigset_t set;
  sigemptyset(&set);
  for (int signal : serving_signals) sigaddset(&set, signal);
  return set;
}

sigset_t managed_set()
{
  sigset_t set = serving_set();
  sigaddset(&set, SIGCHLD);
  return set;
}

const char* signal_name(int signal)
{
  switch (signal) {
    case SIGINT:
      return "INT";
    case SIGTERM:
      return "TERM";
    case SIGHUP:
      return "HUP";
    case SIGUSR1:
      return "USR1";
    case SIGUSR2:
      return "USR2";
    default:
      return "?";
  }
}

class supervisor
{
 public:
  supervisor(const std::string& config_path, loaded_configuration current, listen_sockets sockets)
      : config_path_(config_path), current_(current), listen_fd_(std::move(sockets))
  {
  }

  int run()
  {
    const sigset_t set = managed_set();
    sigprocmask(SIG_BLOCK, &set, &unblocked_);
    start_missing_workers();
    while (!workers_.empty() || (!stopping_ && current_.srv != nullptr)) {
      timespec tick{1, 0};
      siginfo_t info{};
      const int signal = sigtimedwait(&set, &info, &tick);
      if (signal > 0 && signal != SIGCHLD)
        on_signal(signal);
      reap();
      if (!stopping_)
        start_missing_workers();
    }
    close_listener();
    if (current_.srv != nullptr)
      corvena::host::server_free(current_.srv);
    // Signals that come now stay blocked: the server is ending anyway.
    if (!stopping_) {
      log_error("no worker left and no configuration loaded: stopping");
      return 1;
    }
    return 0;
  }

 private:
  void on_signal(int signal)
  {
    switch (signal) {
      case SIGHUP: {
        log_error("signal HUP: reopening the logs, in %zu workers too", workers_.size());
        std::string reason;
        if (!reopen_logs(reason))
          log_error("%s; the logs open before stay in use", reason.c_str());
        forward(SIGHUP);
        break;
      }
      case SIGINT:
      case SIGTERM:
        log_error("signal %s: %s, %zu workers", signal_name(signal),
                  signal == SIGINT ? "graceful stop" : "stopping now", workers_.size());
        stopping_ = true;
        close_listener();  // new connections are refused at once
        forward(signal);
        break;
      case SIGUSR1:
        if (stopping_)
          log_error("signal USR1 ignored: the server is stopping");
        else
          restart();
        break;
      default:
        log_error("signal %s ignored", signal_name(signal));
        break;
    }
  }

  void forward(int signal)
  {
    for (const worker& w : workers_) kill(w.pid, signal);
  }

  void close_listener(const listen_sockets& keep = {})
  {
    close_listen_sockets(listen_fd_, keep);
    listen_fd_.clear();
  }

  // New workers with the configuration read again; the old ones finish
  // their answers. A configuration that does not load changes nothing.
  void restart()
  {
    log_error("signal USR1: graceful restart with %s", config_path_.c_str());
    listen_sockets listen_fd = listen_fd_;
    std::string error;
    if (!prepare_restart(config_path_, current_.s, listen_fd, error)) {
      log_error("graceful restart refused: %s; the running workers keep serving", error.c_str());
      return;
    }
    // Old plug-ins are released before the new ones load, as at a start:
    // a plug-in may keep state for its process.
    if (current_.srv != nullptr)
      corvena::host::server_free(current_.srv);
    current_ = {};
    loaded_configuration fresh;
    if (!load_configuration(config_path_, fresh, error)) {
      log_error("graceful restart failed: %s; the running workers keep serving, none is replaced until a "
                "configuration loads",
                error.c_str());
      if (listen_fd != listen_fd_)
        close_listen_sockets(listen_fd, listen_fd_);
      return;
    }
    fit_descriptor_limit(fresh.s);
    current_ = fresh;
    if (listen_fd != listen_fd_) {
      close_listener(listen_fd);  // the old workers keep their own copies until they end
      listen_fd_ = listen_fd;
    }
    const size_t old = workers_.size();
    ++generation_;
    forward(SIGINT);
    start_missing_workers();
    log_error("graceful restart: %u new workers, %zu old ones finish their answers", current_.s.max_worker, old);
  }

  void start_missing_workers()
  {
    if (current_.srv == nullptr || listen_fd_.empty())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_respawn_)
      return;
    size_t running = 0;
    for (const worker& w : workers_) running += w.generation == generation_ ? 1 : 0;
    for (; running < current_.s.max_worker; ++running) {
      const int slot = status_board_reserve();
      if (slot < 0)
        log_error("the status board is full (%u workers at once): a worker starts without its figures",
                  status_board_slots());
      pid_t pid = start_worker(slot);
      if (pid < 0) {
        status_board_release(slot);
        break;
      }
      workers_.push_back({pid, generation_, slot});
    }
  }

  pid_t start_worker(int status_slot)
  {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      log_error("fork: %s", std::strerror(errno));
      return pid;
    }
    if (pid > 0)
      return pid;
    // A worker never outlives its supervisor: the kernel stops it when the
    // supervisor ends, and a supervisor gone before this line is noticed
    // here (and once a second while serving).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(0);
    // The serving signals stay blocked until the worker watches them: one
    // passed on at once is then handled, not fatal.
    sigset_t serving_blocked = unblocked_;
    for (int signal : serving_signals) sigaddset(&serving_blocked, signal);
    sigprocmask(SIG_SETMASK, &serving_blocked, nullptr);
    serve_role role;
    role.supervisor = parent;
    role.status_slot = status_slot;
    serve_until_stopped(current_.srv, current_.s, listen_fd_, role);
    corvena::host::server_free(current_.srv);
    close_logs();
    _exit(0);
  }

  void reap()
  {
    while (true) {
      int status = 0;
      const pid_t done = waitpid(-1, &status, WNOHANG);
      if (done <= 0)
        return;
      auto it = std::find_if(workers_.begin(), workers_.end(), [done](const worker& w) { return w.pid == done; });
      if (it == workers_.end())
        continue;
      const bool current = it->generation == generation_;
      status_board_release(it->status_slot);
      workers_.erase(it);
      if (stopping_ || !current)
        continue;
      if (WIFSIGNALED(status))
        log_error("worker %d ended by signal %d, starting another", static_cast<int>(done), WTERMSIG(status));
      else
        log_error("worker %d ended (status %d), starting another", static_cast<int>(done), WEXITSTATUS(status));
      // A worker that keeps failing is not restarted in a tight loop.
      next_respawn_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }

  std::string config_path_;
  loaded_configuration current_;
  listen_sockets listen_fd_;
  std::vector<worker> workers_;
  unsigned generation_ = 0;
  bool stopping_ = false;
  sigset_t unblocked_{};
  std::chrono::steady_clock::time_point next_respawn_{};
};

}  // namespace

bool prepare_restart(const std::string& path, const settings& running, listen_sockets& sockets, std::string& error)
{
  if (!configuration_would_load(path, error))
    return false;
  settings next;
  if (!read_host_settings(path, next, error))
    return false;
  const std::string change = startup_only_change(running, next);
  if (!change.empty()) {
    error = change + ": that takes a fresh start of the server";
    return false;
  }
  listen_sockets next_sockets;
  if (!reopen_listen_sockets(running.listeners, sockets, next.listeners, next_sockets, error))
    return false;
  if (!open_logs(next.error_log, next.access_log, error)) {
    close_listen_sockets(next_sockets, sockets);
    return false;
  }
  sockets = next_sockets;
  return true;
}

bool serve_until_stopped(server* srv, const settings& s, const listen_sockets& sockets, serve_role role)
{
  access_log_format format;
  std::string ignored;  // checked when the configuration was loaded
  if (!s.access_log_format.empty())
    access_log_format::compile(s.access_log_format, format, ignored);
  set_access_log_format(format);
  // Between two servers of this process (a restart) no signal handler is
  // installed: the signals wait, blocked, for the next one.
  const sigset_t serving = serving_set();
  sigprocmask(SIG_BLOCK, &serving, nullptr);
  boost::asio::io_context io;
  status_board_attach(role.status_slot, getpid());
  http_server http(io, s, srv, sockets, std::move(role));
  sigprocmask(SIG_UNBLOCK, &serving, nullptr);
  srv->cur_ts = std::time(nullptr);
  http.start();
  io.run();
  sigprocmask(SIG_BLOCK, &serving, nullptr);
  return http.restart_requested();
}

int supervise(const std::string& config_path, loaded_configuration current, listen_sockets sockets)
{
  // Room for the workers of a graceful restart next to the old ones.
  status_board_create(std::max(64u, 4 * current.s.max_worker));
  return supervisor(config_path, current, std::move(sockets)).run();
}

}  // namespace corvena_httpd
