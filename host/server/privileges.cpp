/*
 * Keeps a file with the process id and trades root for a configured user and group. Failures come
 * back as false with a sentence in `reason`, and looked-up ids or the pid_file record are filled
 * only on success. That record links writing and removal: the descriptor left open by the first is
 * what the second falls back on. The identity switch resolves both names first, then refuses root
 * ids, and only then changes the process, groups before user.
 */
#include "privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logs.h"

namespace corvena_httpd {

namespace {

// Reads errno, so it must run before any call that could overwrite it; the failed write below
// builds its reason before closing the descriptor.
std::string system_error(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

bool find_user(const std::string& name, uid_t& uid, gid_t& gid, std::string& reason)
{
  std::vector<char> storage(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The error is the return value, not errno; null `found` with error 0 means there is simply no
  // such entry.
  int error = getpwnam_r(name.c_str(), &entry, storage.data(), storage.size(), &found);
  if (found == nullptr) {
    reason = "server.username: no user " + name + (error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
    return false;
  }
  // The user's own group is taken too; a server.groupname looked up afterwards replaces it.
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

bool find_group(const std::string& name, gid_t& gid, std::string& reason)
{
  std::vector<char> storage(16384);
  group entry{};
  group* found = nullptr;
  int error = getgrnam_r(name.c_str(), &entry, storage.data(), storage.size(), &found);
  if (found == nullptr) {
    reason = "server.groupname: no group " + name + (error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
    return false;
  }
  gid = found->gr_gid;
  return true;
}

}  // namespace

bool pid_file_write(const std::string& path, pid_file& out, std::string& reason)
{
  // Without O_TRUNC, "123\n" written over "45678\n" would leave "123\n8\n".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) {
    reason = system_error("server.pid-file " + path);
    return false;
  }
  struct stat st
  {
  };
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason = "server.pid-file " + path + " is not a regular file";
    return false;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    reason = system_error("server.pid-file " + path);
    ::close(fd);
    return false;
  }
  out.path = path;
  out.fd = fd;
  return true;
}

void pid_file_remove(pid_file& file)
{
  // A negative descriptor means nothing was written or it is already removed, so a second call
  // does nothing.
  if (file.fd < 0)
    return;
  if (::unlink(file.path.c_str()) != 0 && ftruncate(file.fd, 0) != 0)
    log_error("server.pid-file %s: cannot remove or empty it: %s", file.path.c_str(), std::strerror(errno));
  ::close(file.fd);
  file.fd = -1;
}

bool drop_privileges(const std::string& username, const std::string& groupname, std::string& reason)
{
  if (username.empty() && groupname.empty())
    return true;
  // A name left empty keeps the process's current id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (!username.empty() && !find_user(username, uid, gid, reason))
    return false;
  if (!groupname.empty() && !find_group(groupname, gid, reason))
    return false;
  if (geteuid() != 0) {
    if (uid != geteuid() || gid != getegid())
      log_error("not started as root: serving as uid %u, gid %u, not as server.username/server.groupname",
                static_cast<unsigned>(geteuid()), static_cast<unsigned>(getegid()));
    return true;
  }
  if (username.empty()) {
    reason = "server.groupname is set without server.username: the server would still serve as root";
    return false;
  }
  // The number is tested, not the name, so another account name with uid 0 is refused as well.
  if (uid == 0) {
    reason = "server.username " + username + " is root: name an unprivileged user";
    return false;
  }
  if (gid == 0) {
    reason = "server.groupname: the group is root (0): name an unprivileged group";
    return false;
  }
  // Supplementary groups first: after setgid and setuid we may no longer.
  if (initgroups(username.c_str(), gid) != 0) {
    reason = system_error("setting the supplementary groups");
    return false;
  }
  if (setgid(gid) != 0) {
    reason = system_error("setgid " + std::to_string(gid));
    return false;
  }
  if (setuid(uid) != 0) {
    reason = system_error("setuid " + std::to_string(uid));
    return false;
  }
  if (getgid() != gid || getegid() != gid) {
    reason = "the group did not change to " + std::to_string(gid);
    return false;
  }
  // Root's setuid replaces the real, effective and saved ids, so regaining uid 0 has to fail here;
  // success would mean root is still within reach.
  if (getuid() != uid || geteuid() != uid || setuid(0) == 0) {
    reason = "root could not be given up";
    return false;
  }
  log_error("serving as user %s (uid %u, gid %u)", username.c_str(), static_cast<unsigned>(uid),
              static_cast<unsigned>(gid));
  return true;
}

}  // namespace corvena_httpd
