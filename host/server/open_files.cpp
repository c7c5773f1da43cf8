/*
 * Keeps open files by path, handing one out again only while a fresh stat finds the same regular
 * file there; otherwise the entry is dropped.
 */
#include "open_files.h"

#include <fcntl.h>

namespace corvena_httpd {

kept_file open_file_cache::find(const std::string& path, struct stat& st, time_t now)
{
  auto it = entries_.find(path);
  if (it == entries_.end())
    return {};
  entry& e = it->second;
  struct stat now_st {};
  // Not following a last component that became a link: the file must be
  // reached as it was when it was opened.
  if (expired(e, now) || fstatat(AT_FDCWD, path.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now_st.st_mode) || now_st.st_dev != e.dev || now_st.st_ino != e.ino) {
    entries_.erase(it);
    return {};
  }
  // Fresh values, so a file rewritten in place shows its current size; a miss leaves `st`
  // untouched.
  st = now_st;
  return e.file.share();
}

void open_file_cache::keep(const std::string& path, const kept_file& file, const struct stat& st, time_t now)
{
  if (!file || !S_ISREG(st.st_mode))
    return;
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    // Only a new path needs room; a known one is replaced even at capacity.
    if (entries_.size() >= capacity)
      expire(now);
    if (entries_.size() >= capacity)
      return;
    it = entries_.emplace(path, entry{}).first;
  }
  it->second.file = file.share();
  it->second.dev = st.st_dev;
  it->second.ino = st.st_ino;
  it->second.opened = now;
}

void open_file_cache::expire(time_t now)
{
  // erase() returns the next entry, since the erased iterator can no longer be advanced.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->second, now))
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace corvena_httpd
