// corvena-httpd: a small web server that hosts the corvena plug-in.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base.h"
#include "corvena_paths.h"
#include "corvena_version.h"
#include "host.h"
#include "logs.h"
#include "network.h"
#include "settings.h"

namespace {

using corvena_httpd::settings;

const char usage[] =
    "usage: corvena-httpd [--config FILE] [--test] [--version] [--help]\n"
    "\n"
    "  --config FILE, -f FILE  configuration file (default " CORVENA_DEFAULT_CONFIG ")\n"
    "  --test, -t              check the configuration, load the plug-ins and exit\n"
    "  --version, -v           show the version and exit\n"
    "  --help, -h              show this text\n";

std::string directory_of(const std::string& path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string executable_dir()
{
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return ".";
  path[n] = '\0';
  return directory_of(path);
}

// Plug-ins next to the binary (a build tree), else where the install puts
// them.
std::string default_module_dir()
{
  const std::string here = executable_dir();
  struct stat st
  {
  };
  if (stat((here + "/mod_corvena.so").c_str(), &st) == 0)
    return here;
  return here + "/" CORVENA_MODULE_DIR_FROM_BINARY;
}

std::string text_of(const buffer* b)
{
  if (b == nullptr || b->ptr == nullptr)
    return {};
  return std::string(b->ptr, buffer_string_length(b));
}

settings settings_from(const server* srv, const std::string& config_path)
{
  settings s;
  char real[PATH_MAX];
  s.config_dir = directory_of(realpath(config_path.c_str(), real) != nullptr ? real : config_path);
  const server_config& c = srv->srvconf;
  s.bind = text_of(c.bind);
  s.port = c.port;
  s.max_worker = c.max_worker;
  s.max_connections = c.max_connections == 0 ? 1 : c.max_connections;
  s.max_keep_alive_requests = c.max_keep_alive_requests;
  s.max_keep_alive_idle = c.max_keep_alive_idle;
  s.max_read_idle = c.max_read_idle;
  s.max_write_idle = c.max_write_idle;
  return s;
}

// Every connection may hold its socket and an open file. Raises the soft
// descriptor limit as far as the connection limit needs (up to the hard
// limit); when that is not enough, lowers the connection limit so that
// clients beyond it are refused at once instead of waiting for a
// descriptor that is not coming.
void fit_descriptor_limit(settings& s)
{
  constexpr rlim_t reserve = 64;  // listening socket, logs, plug-ins, accepting
  const rlim_t needed = static_cast<rlim_t>(s.max_connections) * 2 + reserve;
  struct rlimit limit
  {
  };
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
    return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
    limit = raised;
  if (limit.rlim_cur >= needed)
    return;
  const unsigned fitting =
      limit.rlim_cur > reserve + 2 ? static_cast<unsigned>((limit.rlim_cur - reserve) / 2) : 1;
  corvena_httpd::log_error("server.max-connections lowered from %u to %u: %llu file descriptors allowed",
                           s.max_connections, fitting, static_cast<unsigned long long>(limit.rlim_cur));
  s.max_connections = fitting;
}

// The global document root must exist and be a directory.
bool check_document_root(const server* srv, const settings& s, std::string& reason)
{
  const auto* global = static_cast<const data_config*>(srv->config_context->data[0]);
  const data_unset* root = array_get_element(global->value, "server.document-root");
  if (root == nullptr || root->type != TYPE_STRING) {
    reason = "server.document-root is not set";
    return false;
  }
  std::string path = text_of(static_cast<const data_string*>(root)->value);
  if (path.empty()) {
    reason = "server.document-root is empty";
    return false;
  }
  if (path.front() != '/')
    path = s.config_dir + "/" + path;
  struct stat st
  {
  };
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = "server.document-root " + path + " is not a directory";
    return false;
  }
  return true;
}

int serve(server* srv, const settings& s, int listen_fd)
{
  {
    boost::asio::io_context io;
    corvena_httpd::http_server http(io, s, srv, listen_fd);
    srv->cur_ts = std::time(nullptr);
    http.start();
    io.run();
  }
  corvena::host::server_free(srv);  // plug-in cleanup hooks
  corvena_httpd::close_logs();
  return 0;
}

// ---- worker processes ------------------------------------------------------

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal)
{
  stop_signal = signal;
}

pid_t start_worker(server* srv, const settings& s, int listen_fd)
{
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    _exit(serve(srv, s, listen_fd));
  }
  if (pid < 0)
    corvena_httpd::log_error("fork: %s", std::strerror(errno));
  return pid;
}

// The parent keeps `max_worker` children running and passes SIGINT and
// SIGTERM on to them.
int supervise(server* srv, const settings& s, int listen_fd)
{
  struct sigaction action
  {
  };
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::vector<pid_t> workers;
  for (unsigned i = 0; i < s.max_worker; ++i) {
    pid_t pid = start_worker(srv, s, listen_fd);
    if (pid > 0)
      workers.push_back(pid);
  }
  bool forwarded = false;
  while (!workers.empty()) {
    if (stop_signal != 0 && !forwarded) {
      for (pid_t pid : workers) kill(pid, SIGTERM);
      forwarded = true;
    }
    int status = 0;
    pid_t done = waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    auto it = std::find(workers.begin(), workers.end(), done);
    if (it == workers.end())
      continue;
    workers.erase(it);
    if (stop_signal == 0) {
      corvena_httpd::log_error("worker %d ended (status %d), starting another", static_cast<int>(done), status);
      sleep(1);
      if (stop_signal == 0) {
        pid_t pid = start_worker(srv, s, listen_fd);
        if (pid > 0)
          workers.push_back(pid);
      }
    }
  }
  ::close(listen_fd);
  corvena::host::server_free(srv);
  corvena_httpd::close_logs();
  return 0;
}

}  // namespace

// Cut answers build headers of megabytes for long movies, request after
// request. Served from fresh mappings, every such block would be faulted
// in page by page again; kept in the heap they are reused.
static void keep_large_blocks_in_the_heap()
{
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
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
  server* srv = corvena::host::server_init();
  std::string error;
  if (!corvena::host::config_read_file(srv, config_path, error) ||
      !corvena::host::plugins_load(srv, default_module_dir(), error)) {
    std::fprintf(stderr, "corvena-httpd: %s\n", error.c_str());
    corvena::host::server_free(srv);
    return 1;
  }
  settings s = settings_from(srv, config_path);
  if (!check_document_root(srv, s, error)) {
    std::fprintf(stderr, "corvena-httpd: %s: %s\n", config_path.c_str(), error.c_str());
    corvena::host::server_free(srv);
    return 1;
  }
  if (test_only) {
    std::printf("corvena-httpd: %s: configuration OK\n", config_path.c_str());
    corvena::host::server_free(srv);
    return 0;
  }

  if (!corvena_httpd::open_logs(text_of(srv->srvconf.errorlog), text_of(srv->srvconf.accesslog), error)) {
    std::fprintf(stderr, "corvena-httpd: %s\n", error.c_str());
    corvena::host::server_free(srv);
    return 1;
  }
  int listen_fd = corvena_httpd::open_listen_socket(s.bind, s.port, error);
  if (listen_fd < 0) {
    std::fprintf(stderr, "corvena-httpd: %s\n", error.c_str());
    corvena_httpd::log_error("%s", error.c_str());
    corvena::host::server_free(srv);
    return 1;
  }
  corvena_httpd::log_error("listening on %s:%u", s.bind.empty() ? "*" : s.bind.c_str(), s.port);
  fit_descriptor_limit(s);
  if (s.max_worker > 0)
    return supervise(srv, s, listen_fd);
  return serve(srv, s, listen_fd);
}
