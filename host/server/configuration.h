// Reading the configuration: at start-up, for --test, and again for a
// graceful restart, where a new configuration is first tried in a child
// process so that nothing the plug-ins do while loading touches the
// running server.
#pragma once

#include <string>

#include "settings.h"

struct server;

namespace corvena_httpd {

struct loaded_configuration
{
  server* srv = nullptr;  // with its plug-ins loaded
  settings s;
};

// Reads the file, loads the plug-ins and checks what can be checked before
// serving. False with `error`; nothing is left to free then.
bool load_configuration(const std::string& path, loaded_configuration& out, std::string& error);

// Whether load_configuration would succeed, tried in a child process.
bool configuration_would_load(const std::string& path, std::string& error);

// The server's own settings of the file, without loading any plug-in.
bool read_host_settings(const std::string& path, settings& out, std::string& error);

// Raises the descriptor limit as far as server.max-connections needs, or
// lowers that to what the limit allows.
void fit_descriptor_limit(settings& s);

// What differs between the running settings and new ones that only a
// fresh start can apply; empty when nothing does.
std::string startup_only_change(const settings& running, const settings& next);

}  // namespace corvena_httpd
