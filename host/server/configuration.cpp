/*
 * Turns a configuration file into a server object with its plug-ins, together with settings that
 * are copied out of it. load_configuration goes through read_file, which parses the file and reads
 * the listeners, and then loads the plug-ins and runs the checks. configuration_would_load takes
 * that same path in a forked child and learns the outcome from its exit status and a pipe.
 * read_host_settings stops after read_file and frees the server object. fit_descriptor_limit and
 * startup_only_change work on settings alone.
 */
#include "configuration.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "corvena_paths.h"
#include "host.h"
#include "access_log_format.h"
#include "listeners.h"
#include "logs.h"

namespace corvena_httpd {

namespace {

// Works on the text only: "/etc/a/b.conf" gives "/etc/a", "b.conf" gives "." and "/b.conf" gives
// "/".
std::string directory_of(const std::string& path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // Cutting at position 0 would leave an empty string, which names no directory.
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string executable_dir()
{
  char path[PATH_MAX];
  // readlink does not terminate what it writes, so one byte is held back for the zero added below.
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
  // The macro has to be a string literal, since it is joined to "/" by the compiler; its path is
  // relative to the directory of the binary.
  return here + "/" CORVENA_MODULE_DIR_FROM_BINARY;
}

std::string text_of(const buffer* b)
{
  if (b == nullptr || b->ptr == nullptr)
    return {};
  return std::string(b->ptr, buffer_string_length(b));
}

// Looks in context 0, the global one, so a key set only inside a conditional block is not found.
// Callers test the result for null.
const data_unset* global_value(const server* srv, const char* key)
{
  const auto* global = static_cast<const data_config*>(srv->config_context->data[0]);
  return array_get_element(global->value, key);
}

std::string location_of(const data_unset* value)
{
  return std::string(value->file != nullptr ? value->file : "") + ":" + std::to_string(value->line) + ": ";
}

// Copies every string out of the server object, so the settings stay valid after server_free;
// read_host_settings depends on that.
settings settings_from(const server* srv, const std::string& config_path)
{
  settings s;
  char real[PATH_MAX];
  // Symbolic links are resolved first: relative paths then start from the directory of the real
  // file, not of the link. If realpath fails, the path is used as given.
  s.config_dir = directory_of(realpath(config_path.c_str(), real) != nullptr ? real : config_path);
  const server_config& c = srv->srvconf;
  s.bind = text_of(c.bind);
  s.port = c.port;
  s.max_worker = c.max_worker;
  // A configured 0 becomes 1 here and for max_request_header_time; the other limits are copied as
  // they stand, 0 included.
  s.max_connections = c.max_connections == 0 ? 1 : c.max_connections;
  s.max_keep_alive_requests = c.max_keep_alive_requests;
  s.max_keep_alive_idle = c.max_keep_alive_idle;
  s.max_read_idle = c.max_read_idle;
  s.max_request_header_time = c.max_request_header_time == 0 ? 1 : c.max_request_header_time;
  s.max_write_idle = c.max_write_idle;
  s.graceful_shutdown_timeout = c.graceful_shutdown_timeout;
  s.error_log = text_of(c.errorlog);
  s.access_log = text_of(c.accesslog);
  s.access_log_format = text_of(c.accesslog_format);
  s.pid_file = text_of(c.pid_file);
  s.username = text_of(c.username);
  s.groupname = text_of(c.groupname);
  return s;
}

// The global document root must exist and be a directory.
bool check_document_root(const server* srv, const settings& s, std::string& reason)
{
  const data_unset* root = global_value(srv, "server.document-root");
  if (root == nullptr || root->type != TYPE_STRING) {
    reason = "server.document-root is not set";
    return false;
  }
  std::string path = text_of(static_cast<const data_string*>(root)->value);
  if (path.empty()) {
    reason = "server.document-root is empty";
    return false;
  }
  // A relative root starts from the configuration's directory, not from the working directory:
  // "htdocs" beside /etc/web/a.conf means /etc/web/htdocs.
  if (path.front() != '/')
    path = s.config_dir + "/" + path;
  struct stat st
  {
  };
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = "server.document-root " + path + " is not a directory";
    return false;
  }
  return true;
}

// The server does not confine itself to a directory: a chroot would hide
// the plug-ins, the logs and the time zone it loads after the start.
bool check_unsupported(const server* srv, std::string& reason)
{
  if (buffer_is_empty(srv->srvconf.chroot))
    return true;
  // The value is looked up again only for its file and line. A null result just leaves the
  // location out of the message.
  const data_unset* value = global_value(srv, "server.chroot");
  reason = (value != nullptr ? location_of(value) : std::string()) +
           "server.chroot is not supported; confine the server with the service manager instead "
           "(systemd: RootDirectory=, ProtectSystem=, ReadOnlyPaths=)";
  return false;
}

// Compiles the format only to see whether it can be; the compiled form is dropped and the settings
// keep the text. An empty format is not compiled at all.
bool check_access_log_format(const server* srv, const settings& s, std::string& reason)
{
  access_log_format format;
  if (s.access_log_format.empty() || access_log_format::compile(s.access_log_format, format, reason))
    return true;
  const data_unset* value = global_value(srv, "accesslog.format");
  reason = (value != nullptr ? location_of(value) : std::string()) + reason;
  return false;
}

// On success the caller owns srv and must free it. On failure srv is freed and null, but s may
// already hold values, because the listeners are read after it is filled.
bool read_file(const std::string& path, server*& srv, settings& s, std::string& error)
{
  srv = corvena::host::server_init();
  if (!corvena::host::config_read_file(srv, path, error)) {
    corvena::host::server_free(srv);
    srv = nullptr;
    return false;
  }
  // This replaces the whole of s, so it must come before listeners_read; the other way round the
  // listeners would be wiped out.
  s = settings_from(srv, path);
  if (!listeners_read(srv, s.listeners, error)) {
    corvena::host::server_free(srv);
    srv = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// Every connection may hold its socket and an open file. Raises the soft
// descriptor limit as far as the connection limit needs (up to the hard
// limit); when that is not enough, lowers the connection limit so that
// clients beyond it are refused at once instead of waiting for a
// descriptor that is not coming.
void fit_descriptor_limit(settings& s)
{
  constexpr rlim_t reserve = 64;  // listening socket, logs, plug-ins, accepting
  // With 1000 connections this asks for 1000 * 2 + 64 = 2064 descriptors. The cast comes before
  // the multiplication so that a large limit is not doubled in a narrower type.
  const rlim_t needed = static_cast<rlim_t>(s.max_connections) * 2 + reserve;
  struct rlimit limit
  {
  };
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
    return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
  // When the system refuses, limit keeps the old soft value and the connection limit is worked out
  // from that.
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
    limit = raised;
  if (limit.rlim_cur >= needed)
    return;
  // With 1024 descriptors allowed, (1024 - 64) / 2 = 480 connections fit. The comparison also
  // keeps the unsigned subtraction from wrapping when the limit is below the reserve; one
  // connection is then the least.
  const unsigned fitting =
      limit.rlim_cur > reserve + 2 ? static_cast<unsigned>((limit.rlim_cur - reserve) / 2) : 1;
  log_error("server.max-connections lowered from %u to %u: %llu file descriptors allowed",
                           s.max_connections, fitting, static_cast<unsigned long long>(limit.rlim_cur));
  s.max_connections = fitting;
}

// Writes to out only on success, and the server object is then the caller's to free. Each failure
// after read_file frees it here.
bool load_configuration(const std::string& path, loaded_configuration& out, std::string& error)
{
  server* srv = nullptr;
  settings s;
  if (!read_file(path, srv, s, error))
    return false;
  // The chain stops at the first failure, so error holds the reason of that step. TLS contexts are
  // made only after the plug-ins are loaded and both checks have passed.
  bool ok = corvena::host::plugins_load(srv, default_module_dir(), error) && check_unsupported(srv, error) &&
            check_access_log_format(srv, s, error) && listeners_load_tls(s.listeners, error);
  // This reason carries no file name, so the path is put in front; the two checks above add the
  // file and line of their key themselves.
  if (ok && !check_document_root(srv, s, error)) {
    error = path + ": " + error;
    ok = false;
  }
  if (!ok) {
    corvena::host::server_free(srv);
    return false;
  }
  out.srv = srv;
  out.s = s;
  return true;
}

// The listeners in out have no TLS context, as listeners_load_tls is not run, and the checks of
// load_configuration are skipped too. When the listeners cannot be read, out has already been
// overwritten.
bool read_host_settings(const std::string& path, settings& out, std::string& error)
{
  server* srv = nullptr;
  if (!read_file(path, srv, out, error))
    return false;
  corvena::host::server_free(srv);
  return true;
}

// Blocks until the child has finished. The child answers with exit status 0 or 1 and sends the
// reason for a failure through the pipe.
bool configuration_would_load(const std::string& path, std::string& error)
{
  int pipe_fds[2];
  // Close-on-exec keeps a program started meanwhile from holding the write end, which would delay
  // the end of data the parent reads for.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    // Only the check runs here: no signal reaches the parent's handlers,
    // and one meant for every process of the server does not end it.
    for (int signal : {SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
    for (int signal : {SIGHUP, SIGUSR1, SIGUSR2}) ::signal(signal, SIG_IGN);
    sigset_t none;
    // The signal mask is inherited through fork. It is emptied only after the handlers are
    // replaced, so a signal let through now cannot run one of the parent's.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(pipe_fds[0]);
    loaded_configuration loaded;
    std::string reason;
    // _exit skips exit handlers, static destructors and the flushing of stdio buffers, all of
    // which the child has copied from the parent.
    if (load_configuration(path, loaded, reason))
      _exit(0);
    size_t done = 0;
    while (done < reason.size()) {
      ssize_t n = ::write(pipe_fds[1], reason.data() + done, reason.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    _exit(1);
  }
  ::close(pipe_fds[1]);
  // read reports the end of data only when no write end is left open, which is why the parent has
  // closed its own first.
  std::string reason;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // Past 64 KiB the data is still read but dropped, so that a child with a long reason does not
    // block on a full pipe. The size is tested before appending, so the text can pass the mark by
    // less than one chunk.
    if (reason.size() < 65536)
      reason.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would not exit, and
  // both processes would hang.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  // A child ended by a signal sends no reason. The number is then the raw wait status, for
  // instance 9 after SIGKILL.
  error = !reason.empty() ? reason : "the configuration check ended with status " + std::to_string(status);
  return false;
}

// Returns at the first difference found, so a second one shows up only after the first is undone.
std::string startup_only_change(const settings& running, const settings& next)
{
  // Holds references into both arguments, so the table must not outlive the call.
  struct field
  {
    const char* key;
    const std::string& before;
    const std::string& after;
  };
  const field fields[] = {{"server.username", running.username, next.username},
                          {"server.groupname", running.groupname, next.groupname},
                          {"server.pid-file", running.pid_file, next.pid_file}};
  for (const field& f : fields) {
    if (f.before != f.after)
      return std::string(f.key) + " changed";
  }
  // Only the step between 0 and non-zero counts: going from 4 workers to 8 returns empty, going
  // from 0 to 4 is reported.
  if ((running.max_worker == 0) != (next.max_worker == 0))
    return "server.max-worker changed between 0 (one process) and worker processes";
  return {};
}

}  // namespace corvena_httpd
