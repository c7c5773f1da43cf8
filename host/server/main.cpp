// corvena-httpd: a small web server that hosts the corvena plug-in.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "configuration.h"
#include "corvena_paths.h"
#include "corvena_version.h"
#include "host.h"
#include "logs.h"
#include "network.h"
#include "privileges.h"
#include "server_module.h"
#include "settings.h"
#include "status_board.h"
#include "supervisor.h"

namespace {

using corvena_httpd::loaded_configuration;
using corvena_httpd::settings;

const char usage[] =
    "usage: corvena-httpd [--config FILE] [--test] [--version] [--help]\n"
    "\n"
    "  --config FILE, -f FILE  configuration file (default " CORVENA_DEFAULT_CONFIG ")\n"
    "  --test, -t              check the configuration, load the plug-ins and exit\n"
    "  --version, -v           show the version and exit\n"
    "  --help, -h              show this text\n";

// One process serves: SIGUSR1 restarts it in place once its answers are
// out (clients meanwhile wait in the listening socket's queue).
int serve_alone(const std::string& config_path, loaded_configuration current, corvena_httpd::listen_sockets listen_fd)
{
  corvena_httpd::status_board_create(1);
  const int status_slot = corvena_httpd::status_board_reserve();
  while (true) {
    corvena_httpd::serve_role role;
    role.status_slot = status_slot;
    corvena_httpd::listen_sockets next_fd = listen_fd;
    role.restart_check = [&]() {
      std::string error;
      next_fd = listen_fd;
      if (corvena_httpd::prepare_restart(config_path, current.s, next_fd, error))
        return true;
      corvena_httpd::log_error("graceful restart refused: %s; serving on as before", error.c_str());
      return false;
    };
    const bool restart = corvena_httpd::serve_until_stopped(current.srv, current.s, listen_fd, role);
    corvena::host::server_free(current.srv);  // plug-in cleanup hooks
    current = {};
    if (!restart)
      break;
    if (next_fd != listen_fd) {
      corvena_httpd::close_listen_sockets(listen_fd, next_fd);
      listen_fd = next_fd;
    }
    std::string error;
    if (!corvena_httpd::load_configuration(config_path, current, error)) {
      corvena_httpd::log_error("graceful restart failed: %s; stopping", error.c_str());
      corvena_httpd::close_listen_sockets(listen_fd);
      return 1;
    }
    corvena_httpd::fit_descriptor_limit(current.s);
    corvena_httpd::log_error("graceful restart: serving with the configuration read again");
  }
  return 0;
}

}  // namespace

// Cut answers build headers of megabytes for long movies, request after
// request. Served from fresh mappings, every such block would be faulted
// in page by page again; kept in the heap they are reused. The free top of
// the heap goes back to the system beyond 16 MiB, so that a few long cuts
// do not leave their blocks counted in the worker's memory.
static void keep_large_blocks_in_the_heap()
{
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

int main(int argc, char** argv)
{
  keep_large_blocks_in_the_heap();
  std::string config_path = CORVENA_DEFAULT_CONFIG;
  bool test_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-v") {
      std::printf("corvena-httpd %s\n", CORVENA_VERSION);
      return 0;
    }
    if (arg == "--test" || arg == "-t") {
      test_only = true;
    } else if ((arg == "--config" || arg == "-f") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      std::fprintf(stderr, "corvena-httpd: %s %s\n%s",
                   arg == "--config" || arg == "-f" ? "missing file name after" : "unknown argument", arg.c_str(),
                   usage);
      return 1;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  corvena_httpd::server_modules_register();
  loaded_configuration current;
  std::string error;
  if (!corvena_httpd::load_configuration(config_path, current, error)) {
    std::fprintf(stderr, "corvena-httpd: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& warning : corvena::host::config_warnings(current.srv))
    std::fprintf(stderr, "corvena-httpd: warning: %s\n", warning.c_str());
  if (test_only) {
    std::printf("corvena-httpd: %s: configuration OK\n", config_path.c_str());
    corvena::host::server_free(current.srv);
    return 0;
  }
  const settings& s = current.s;

  // Everything that needs root comes first: logs, socket, pid file. Then
  // root is given up, before any request is read. A failure on the way is
  // told where the server was started from as well as in the error log.
  const int console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  auto fail = [&](const std::string& reason) {
    const std::string line = "corvena-httpd: " + reason + "\n";
    if (console >= 0 && ::write(console, line.data(), line.size()) < 0) {
    }
    corvena_httpd::log_error("%s", reason.c_str());
    corvena::host::server_free(current.srv);
    return 1;
  };
  if (!corvena_httpd::open_logs(s.error_log, s.access_log, error))
    return fail(error);
  corvena_httpd::listen_sockets listen_fd;
  if (!corvena_httpd::open_listen_sockets(s.listeners, listen_fd, error))
    return fail(error);
  corvena_httpd::pid_file pid;
  if (!s.pid_file.empty() && !corvena_httpd::pid_file_write(s.pid_file, pid, error)) {
    corvena_httpd::close_listen_sockets(listen_fd);
    return fail(error);
  }
  if (!corvena_httpd::drop_privileges(s.username, s.groupname, error)) {
    corvena_httpd::close_listen_sockets(listen_fd);
    corvena_httpd::pid_file_remove(pid);
    return fail("refusing to serve: " + error);
  }
  corvena_httpd::log_error("corvena-httpd %s listening on %s", CORVENA_VERSION,
                           corvena_httpd::listeners_text(s.listeners).c_str());
  corvena_httpd::fit_descriptor_limit(current.s);
  if (console >= 0)
    ::close(console);
  const int status = s.max_worker > 0 ? corvena_httpd::supervise(config_path, current, listen_fd)
                                      : serve_alone(config_path, current, listen_fd);
  corvena_httpd::log_error("stopped");
  corvena_httpd::pid_file_remove(pid);
  corvena_httpd::close_logs();
  return status;
}
