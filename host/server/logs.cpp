/*
 * Writes the error log and the access log through state shared by the whole process. Errors go to
 * standard error, which open_logs points at the error log file, and access lines go to access_fd
 * once an access log is open. open_logs remembers both names so that reopen_logs can open the same
 * files again. set_access_log_format sets the format that log_access renders with.
 */
#include "logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace corvena_httpd {

namespace {

// The number stays the same when the log changes, because open_logs puts the new file behind it
// with dup2.
const int error_fd = STDERR_FILENO;
int access_fd = -1;
std::string error_log_name;
std::string access_log_name;
access_log_format access_format;

int open_append(const std::string& name)
{
  // O_APPEND makes each write go to the current end of the file, so processes sharing a log do not
  // overwrite each other.
  return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}

// Continues after a partial write or an interruption. On other errors the rest of the line is
// dropped without a report.
void write_all(int fd, const std::string& line)
{
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// The new files are opened before the old ones are let go, so that a log
// that cannot be opened leaves the running ones as they are.
bool open_logs(const std::string& error_log, const std::string& access_log, std::string& reason)
{
  int new_error = -1;
  if (!error_log.empty()) {
    new_error = open_append(error_log);
    if (new_error < 0) {
      reason = "cannot open error log " + error_log + ": " + std::strerror(errno);
      return false;
    }
  }
  int new_access = -1;
  if (!access_log.empty()) {
    new_access = open_append(access_log);
    if (new_access < 0) {
      reason = "cannot open access log " + access_log + ": " + std::strerror(errno);
      if (new_error >= 0)
        ::close(new_error);
      return false;
    }
  }
  if (new_error >= 0) {
    // Standard error goes to the error log too, so that messages of the
    // plug-in interface and of the plug-ins land there.
    if (dup2(new_error, STDERR_FILENO) < 0) {
      reason = "cannot redirect standard error to " + error_log + ": " + std::strerror(errno);
      ::close(new_error);
      if (new_access >= 0)
        ::close(new_access);
      return false;
    }
    ::close(new_error);
  }
  // With an empty access log name new_access is -1, which turns access logging off. An empty error
  // log name leaves standard error where it points.
  if (access_fd >= 0)
    ::close(access_fd);
  access_fd = new_access;
  error_log_name = error_log;
  access_log_name = access_log;
  return true;
}

bool reopen_logs(std::string& reason)
{
  // The arguments are the stored names themselves, so open_logs assigns each string to itself,
  // which std::string allows.
  return open_logs(error_log_name, access_log_name, reason);
}

void close_logs()
{
  if (access_fd >= 0)
    ::close(access_fd);
  // Marks the log as closed, so that a later call does not close a descriptor number reused for
  // something else. The names are kept for reopen_logs.
  access_fd = -1;
}

void log_error(const char* format, ...)
{
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm tm
  {
  };
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char text[1024];
  va_list args;
  va_start(args, format);
  // Cuts messages longer than 1023 bytes to fit.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The line is put together first so that it goes out in one write where possible and does not
  // mix with lines of other processes.
  write_all(error_fd, std::string(stamp) + ": (corvena-httpd) " + text + "\n");
}

std::string log_escape(const std::string& text)
{
  std::string out;
  for (unsigned char c : text) {
    // A quote becomes \x22. The backslash is escaped too, so that an escape can be told from the
    // same characters in the input. Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void set_access_log_format(const access_log_format& format)
{
  access_format = format;
}

bool access_log_open()
{
  return access_fd >= 0;
}

void log_access(const access_entry& entry)
{
  if (access_fd < 0)
    return;
  write_all(access_fd, access_format.render(entry));
}

}  // namespace corvena_httpd
