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
int open_without_links(const std::string& path)
{
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Resolves `path` and checks that it stays inside the root; fills `out`.
int resolve_inside(const std::string& root, const std::string& path, std::string& real, struct stat& st)
{
  int fd = open_without_links(path);
  if (fd >= 0) {
    const int status = fstat(fd, &st) == 0 ? 0 : status_of_errno();
    ::close(fd);
    if (status != 0)
      return status;
    real = path;
    return path_is_inside(real, root) ? 0 : 403;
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

physical_file resolve_physical(const std::string& document_root, const std::vector<std::string>& index_names,
                               const parsed_target& target)
{
  physical_file file;
  file.path = join(document_root, target.path);
  file.status = resolve_inside(document_root, file.path, file.real_path, file.st);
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
      int status = resolve_inside(document_root, candidate.path, candidate.real_path, candidate.st);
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
