// A growing block of bytes in malloc'd memory, which a memory bucket can
// take over as it is (buckets release their bytes with free), so that a
// body made here is not copied once more into its bucket.
#ifndef CORVENA_MEMORY_BLOCK_H
#define CORVENA_MEMORY_BLOCK_H

#include <cstdlib>
#include <cstring>
#include <new>

#include "output_bucket.h"

namespace corvena {

class memory_block_t
{
public:
  memory_block_t() = default;
  memory_block_t(memory_block_t const&) = delete;
  memory_block_t& operator=(memory_block_t const&) = delete;
  ~memory_block_t() { free(data_); }

  size_t size() const { return size_; }
  unsigned char* data() { return data_; }

  // Room for `more` bytes past the end; throws std::bad_alloc.
  void reserve(size_t capacity)
  {
    if (capacity <= capacity_)
      return;
    void* grown = realloc(data_, capacity);
    if (grown == nullptr)
      throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(grown);
    capacity_ = capacity;
  }

  // Appends n bytes and returns where they go (not initialised).
  unsigned char* grow(size_t n)
  {
    if (capacity_ - size_ < n)
      reserve(capacity_ + (capacity_ >> 1) + n + 4096);
    unsigned char* at = data_ + size_;
    size_ += n;
    return at;
  }

  // A memory bucket holding the bytes, with the zero byte after them that
  // memory buckets have (the block is left empty), or null when memory is
  // exhausted (the block keeps its bytes).
  bucket_t* to_bucket()
  {
    if (capacity_ == size_) {
      void* grown = realloc(data_, size_ + 1);
      if (grown == nullptr)
        return nullptr;
      data_ = static_cast<unsigned char*>(grown);
      capacity_ = size_ + 1;
    }
    bucket_t* bucket = bucket_init(BUCKET_TYPE_MEMORY);
    if (bucket == nullptr)
      return nullptr;
    data_[size_] = 0;
    bucket->buf_ = data_;
    bucket->size_ = size_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return bucket;
  }

private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace corvena

#endif
