// The error log and the access log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "access_log_format.h"

namespace corvena_httpd {

// Opens the logs; an empty error log name means standard error, an empty
// access log name means no access log. False with `reason` on failure,
// and the logs open before stay open.
bool open_logs(const std::string& error_log, const std::string& access_log, std::string& reason);
// Opens the same files again (after they were rotated); as open_logs.
bool reopen_logs(std::string& reason);
void close_logs();

void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether an access log is open: without one, nothing is gathered for it.
bool access_log_open();
// One line in the format set last (Common Log Format until one is set).
void log_access(const access_entry& entry);
void set_access_log_format(const access_log_format& format);

// Replaces control bytes, quotes and backslashes so that a client cannot
// forge log lines.
std::string log_escape(const std::string& text);

}  // namespace corvena_httpd
