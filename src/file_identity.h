// What tells one version of a file from another, for the caches that keep
// what was made from a file between requests, and when a file has settled
// enough for that.
#ifndef CORVENA_FILE_IDENTITY_H
#define CORVENA_FILE_IDENTITY_H

#include <sys/stat.h>

#include <ctime>

namespace corvena {

struct file_identity_t
{
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};

  static file_identity_t of(struct stat const& st)
  {
    file_identity_t id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
  }

  bool operator==(file_identity_t const& other) const
  {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// A file modified this recently is answered but nothing made from it is
// kept: a later change within the same time stamp tick (and of the same
// size) could not be told apart from the file as read.
time_t const file_settle_seconds = 2;

// Every write sets the modification time to the present, so a file whose
// modification time lies far enough back changes it on its next write.
inline bool file_settled(struct stat const& st)
{
  return st.st_mtim.tv_sec <= time(nullptr) - file_settle_seconds;
}

}  // namespace corvena

#endif
