// Worker processes and the signals that manage a running server: the
// supervisor keeps server.max-worker workers serving, passes the signals on
// to them and replaces them for a graceful restart.
#pragma once

#include <string>

#include "configuration.h"
#include "network.h"

namespace corvena_httpd {

// Checks a graceful restart to `path` against the running settings: the
// new configuration loads (tried in a child process), changes nothing that
// only a fresh start can change, and its logs open. Opens the sockets of
// listeners that are new (`sockets` is then replaced, keeping those of the
// listeners that stay; the caller closes the others). False with `error`,
// and nothing changed, when the restart must be refused.
bool prepare_restart(const std::string& path, const settings& running, listen_sockets& sockets, std::string& error);

// Serves on this process until a stop; true when it ended for a graceful
// restart.
bool serve_until_stopped(server* srv, const settings& s, const listen_sockets& sockets, serve_role role);

// Runs the workers of `current` until the server stops; takes the
// configuration over and frees it. Returns the exit status.
int supervise(const std::string& config_path, loaded_configuration current, listen_sockets sockets);

}  // namespace corvena_httpd
