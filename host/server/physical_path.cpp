#include "physical_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace corvena_httpd {

namespace {

int status_of_errno()
{
  return errno == EACCES ? 403 : 404;
}

// Opens `path` only if none of its components is a symbolic link. The
// path is already free of "." and ".." and starts at the canonical root,
// so such a path is its own resolved form. -1 with errno ELOOP when there
// is a link, ENOSYS where the kernel cannot tell.
int open_without_links(const std::string& path, uint64_t flags)
{
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Whether a failed open for reading leaves the O_PATH open worth trying:
// a directory one may only search, a file one may not read (answered
// 403, as before), a socket.
bool may_open_as_path(int error)
{
  return error != ENOENT && error != ENOTDIR && error != ELOOP && error != ENOSYS;
}

// Resolves `path` and checks that it stays inside the root; fills `out`.
// The file is opened for reading at once (not blocking: a FIFO in its
// place must not hang us), so that a regular file is served from that
// descriptor and costs no second open and fstat.
int resolve_inside(const std::string& root, const std::string& path, std::string& real, struct stat& st,
                   file_descriptor& readable, kept_file& kept, open_file_cache* open_files, time_t now)
{
  readable.reset();
  kept.reset();
  if (open_files != nullptr && path_is_inside(path, root)) {
    kept = open_files->find(path, st, now);
    if (kept) {
      real = path;
      return 0;
    }
  }
  bool for_reading = true;
  int fd = open_without_links(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && may_open_as_path(errno)) {
    for_reading = false;
    fd = open_without_links(path, O_PATH);
  }
  if (fd >= 0) {
    file_descriptor opened(fd);
    if (fstat(fd, &st) != 0)
      return status_of_errno();
    real = path;
    if (!path_is_inside(real, root))
      return 403;
    if (for_reading && S_ISREG(st.st_mode))
      readable = std::move(opened);
    return 0;
  }
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EXDEV)
    return status_of_errno();

  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr)
    return status_of_errno();
  real = buffer;
  if (!path_is_inside(real, root))
    return 403;
  if (stat(real.c_str(), &st) != 0)
    return status_of_errno();
  return 0;
}

std::string join(const std::string& root, const std::string& relative)
{
  std::string out = root == "/" ? std::string() : root;
  out += relative;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_plain_name(const std::string& name)
{
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

void file_descriptor::reset()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

physical_file resolve_physical(const std::string& document_root, const std::vector<std::string>& index_names,
                               const parsed_target& target, open_file_cache* open_files, time_t now)
{
  physical_file file;
  file.path = join(document_root, target.path);
  file.status = resolve_inside(document_root, file.path, file.real_path, file.st, file.readable, file.kept,
                               open_files, now);
  if (file.status != 0)
    return file;

  if (S_ISDIR(file.st.st_mode)) {
    if (!target.trailing_slash && target.path != "/") {
      file.status = 301;
      file.location = target.path + "/";
      return file;
    }
    const std::string directory = file.path;
    for (const std::string& name : index_names) {
      if (!is_plain_name(name))
        continue;
      physical_file candidate;
      candidate.path = directory + (directory == "/" ? "" : "/") + name;
      int status = resolve_inside(document_root, candidate.path, candidate.real_path, candidate.st, candidate.readable,
                                  candidate.kept, open_files, now);
      if (status == 0 && S_ISREG(candidate.st.st_mode))
        return candidate;
    }
    file.status = 403;
    return file;
  }
  if (!S_ISREG(file.st.st_mode)) {
    file.status = 403;
  } else if (target.trailing_slash) {
    file.status = 404;  // "/name.txt/" names a directory that does not exist
  }
  return file;
}

}  // namespace corvena_httpd
