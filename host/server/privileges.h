// What the server does once, between binding its socket and serving: the
// pid file and giving up root.
#pragma once

#include <string>

namespace corvena_httpd {

struct pid_file
{
  std::string path;
  int fd = -1;  // kept open, so the file can be emptied without the right to remove it
};

// Writes this process's id to `path` (a symbolic link is refused).
bool pid_file_write(const std::string& path, pid_file& out, std::string& reason);
// Removes the file, or empties it when the directory does not let us.
void pid_file_remove(pid_file& file);

// Switches to server.username and server.groupname when started as root.
// False with `reason` when they are set and the switch cannot be made
// complete: the server must not serve as root then. Not started as root,
// there is nothing to give up and the names are only checked.
bool drop_privileges(const std::string& username, const std::string& groupname, std::string& reason);

}  // namespace corvena_httpd
