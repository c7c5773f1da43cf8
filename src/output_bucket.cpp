// Response pieces: memory blocks and byte ranges of the request's file,
// held in a circular doubly linked list.
#include "output_bucket.h"

#include <cstdlib>
#include <cstring>

extern "C" {

bucket_t* bucket_init(bucket_type_t type)
{
  bucket_t* bucket = static_cast<bucket_t*>(malloc(sizeof(bucket_t)));
  if (bucket == nullptr)
    return nullptr;
  bucket->type_ = type;
  bucket->buf_ = nullptr;
  bucket->offset_ = 0;
  bucket->size_ = 0;
  bucket->prev_ = bucket;
  bucket->next_ = bucket;
  return bucket;
}

bucket_t* bucket_init_memory(void const* buf, uint64_t size)
{
  if (size > SIZE_MAX || (size != 0 && buf == nullptr))
    return nullptr;
  bucket_t* bucket = bucket_init(BUCKET_TYPE_MEMORY);
  if (bucket == nullptr)
    return nullptr;
  // One byte at least, so that an empty bucket still owns a block.
  bucket->buf_ = malloc(size != 0 ? static_cast<size_t>(size) : 1);
  if (bucket->buf_ == nullptr) {
    free(bucket);
    return nullptr;
  }
  if (size != 0)
    memcpy(bucket->buf_, buf, static_cast<size_t>(size));
  bucket->size_ = size;
  return bucket;
}

bucket_t* bucket_init_file(uint64_t offset, uint64_t size)
{
  bucket_t* bucket = bucket_init(BUCKET_TYPE_FILE);
  if (bucket == nullptr)
    return nullptr;
  bucket->offset_ = offset;
  bucket->size_ = size;
  return bucket;
}

// Links `bucket` (a ring of one) in after `after`.
static void bucket_insert_after(bucket_t* after, bucket_t* bucket)
{
  bucket->prev_ = after;
  bucket->next_ = after->next_;
  after->next_->prev_ = bucket;
  after->next_ = bucket;
}

void bucket_insert_tail(bucket_t** head, bucket_t* bucket)
{
  if (head == nullptr || bucket == nullptr)
    return;
  if (*head == nullptr) {
    *head = bucket;
    return;
  }
  bucket_insert_after((*head)->prev_, bucket);
}

void bucket_insert_head(bucket_t** head, bucket_t* bucket)
{
  if (head == nullptr || bucket == nullptr)
    return;
  bucket_insert_tail(head, bucket);
  *head = bucket;
}

void bucket_remove(bucket_t* bucket)
{
  if (bucket == nullptr)
    return;
  bucket->prev_->next_ = bucket->next_;
  bucket->next_->prev_ = bucket->prev_;
}

void bucket_exit(bucket_t* bucket)
{
  if (bucket == nullptr)
    return;
  if (bucket->type_ == BUCKET_TYPE_MEMORY)
    free(bucket->buf_);
  free(bucket);
}

void buckets_exit(bucket_t* head)
{
  if (head == nullptr)
    return;
  bucket_t* bucket = head;
  do {
    bucket_t* next = bucket->next_;
    bucket_exit(bucket);
    bucket = next;
  } while (bucket != head);
}

}  // extern "C"
