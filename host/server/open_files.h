// Regular files the server's own file road keeps open between requests,
// so that a file asked for again is not opened, inspected and closed for
// every answer.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>

#include "chunk.h"

namespace corvena_httpd {

// A counted reference to a kept descriptor; the descriptor is closed with
// the last reference (the cache's, a holder's, the response queue's).
class kept_file
{
 public:
  kept_file() = default;
  explicit kept_file(chunk_file_ref* ref) : ref_(ref) {}
  kept_file(kept_file&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  kept_file& operator=(kept_file&& other) noexcept
  {
    if (this != &other) {
      reset();
      ref_ = other.ref_;
      other.ref_ = nullptr;
    }
    return *this;
  }
  kept_file(const kept_file&) = delete;
  kept_file& operator=(const kept_file&) = delete;
  ~kept_file() { reset(); }

  chunk_file_ref* get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset()
  {
    if (ref_ != nullptr)
      chunk_file_ref_release(ref_);
    ref_ = nullptr;
  }
  kept_file share() const
  {
    if (ref_ != nullptr)
      ++ref_->refs;
    return kept_file(ref_);
  }

 private:
  chunk_file_ref* ref_ = nullptr;
};

// Descriptors of files opened under the document root's rules (reached
// without symbolic links, regular), by path. A kept descriptor answers for
// its path only while a stat of the path, made for every request, finds
// the very file it holds (device and inode; the last component no link),
// and for a few seconds after its open at most: then the path is opened
// and checked again. A file written in place is the same file, and its
// size, time and validators come from that request's stat; a file renamed
// over, removed or replaced by a link is opened anew. Only the server's
// thread uses it, and what a request takes from it is not changed by
// another: a replaced entry's descriptor lives on in the answers holding
// it.
class open_file_cache
{
 public:
  // How long a descriptor is used after its open, in seconds.
  static constexpr time_t lifetime = 2;
  // The most descriptors kept.
  static constexpr size_t capacity = 32;

  // The kept descriptor of `path` when the path still names its file;
  // `st` is then the path's stat of now.
  kept_file find(const std::string& path, struct stat& st, time_t now);
  // Keeps `file`, just opened for `path` and described by `st`, in place
  // of what was kept for the path; nothing when the cache is full.
  void keep(const std::string& path, const kept_file& file, const struct stat& st, time_t now);
  // Forgets the descriptors opened more than `lifetime` before `now`.
  void expire(time_t now);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  struct entry
  {
    kept_file file;
    dev_t dev = 0;
    ino_t ino = 0;
    time_t opened = 0;
  };
  static bool expired(const entry& e, time_t now) { return now < e.opened || now - e.opened > lifetime; }

  std::map<std::string, entry, std::less<>> entries_;
};

}  // namespace corvena_httpd
