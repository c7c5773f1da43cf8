// Response pieces: memory blocks, byte ranges of the request's file and
// rewritten table rows, held in a circular doubly linked list.
#include "output_bucket.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "byte_order.h"

namespace {

// Chunk offsets of 32 bits, the common case: each moved by `shift`.
CORVENA_VECTOR_LOOP void shift_rows_32(unsigned char const* source, uint64_t count, uint32_t shift,
                                       unsigned char* out)
{
  for (uint64_t i = 0; i != count; ++i)
    corvena_bytes::store_be32(out + i * 4, corvena_bytes::load_be32(source + i * 4) + shift);
}

// The rows [first, first + count) of the source rows at `source` (the
// first of them), rewritten into `out`.
void rewrite_rows(bucket_rows_t const* r, unsigned char const* source, uint64_t count, unsigned char* out)
{
  // A row is its first field plus `rest` bytes copied as they are, so only the field can change
  // width. With source_row 8, source_field 4 and output_row 12, rest is 4 and output_field is 8: a
  // 32-bit field widens to 64 bits.
  uint32_t const rest = r->source_row - r->source_field;
  uint32_t const output_field = r->output_row - rest;
  // Here the whole row is taken as the field. Cutting the shift to 32 bits keeps negative shifts
  // working: 2^64 - 100 becomes 2^32 - 100, which subtracts 100 modulo 2^32.
  if (r->source_row == 4 && r->output_row == 4) {
    shift_rows_32(source, count, static_cast<uint32_t>(r->shift), out);
    return;
  }
  for (uint64_t i = 0; i != count; ++i) {
    unsigned char const* from = source + i * r->source_row;
    unsigned char* to = out + i * r->output_row;
    corvena_bytes::store_be(to, output_field, corvena_bytes::load_be(from, r->source_field) + r->shift);
    if (rest != 0)
      memcpy(to + output_field, from + r->source_field, rest);
  }
}

}  // namespace

struct bucket_share_t
{
  std::atomic<uint64_t> refs;
  uint64_t size;
  // Points just past this header in the same allocation, or at the adopted block.
  unsigned char* bytes;
  // A block taken over from a memory bucket (bucket_share_adopt), freed
  // with the share; null when the bytes follow the share's header.
  void* adopted;
};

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
  // A lone bucket is a ring of one, so linking and unlinking never meet a null neighbour.
  bucket->prev_ = bucket;
  bucket->next_ = bucket;
  bucket->share_ = nullptr;
  return bucket;
}

bucket_t* bucket_init_memory(void const* buf, uint64_t size)
{
  // The largest size is refused because the terminator's extra byte would wrap the allocation size
  // to 0.
  if (size >= SIZE_MAX || (size != 0 && buf == nullptr))
    return nullptr;
  bucket_t* bucket = bucket_init(BUCKET_TYPE_MEMORY);
  if (bucket == nullptr)
    return nullptr;
  bucket->buf_ = malloc(static_cast<size_t>(size) + 1);
  if (bucket->buf_ == nullptr) {
    free(bucket);
    return nullptr;
  }
  if (size != 0)
    memcpy(bucket->buf_, buf, static_cast<size_t>(size));
  static_cast<unsigned char*>(bucket->buf_)[size] = 0;
  bucket->size_ = size;
  return bucket;
}

bucket_t* bucket_init_shared(bucket_share_t* share, void const* buf, uint64_t size)
{
  if (share == nullptr)
    return nullptr;
  bucket_t* bucket = bucket_init(BUCKET_TYPE_MEMORY);
  if (bucket == nullptr)
    return nullptr;
  // The reference is taken only once the bucket exists, so a failed allocation leaves the count as
  // it was.
  bucket_share_acquire(share);
  bucket->share_ = share;
  // buf_ may point into the middle of the share. It is never passed to free, because bucket_exit
  // looks at share_ first.
  bucket->buf_ = const_cast<void*>(buf);
  bucket->size_ = size;
  return bucket;
}

bucket_share_t* bucket_share_init(void const* buf, uint64_t size)
{
  // Leaves room for the header and the terminator: the largest size accepted makes the sum below
  // exactly SIZE_MAX.
  if (size >= SIZE_MAX - sizeof(bucket_share_t))
    return nullptr;
  void* block = malloc(sizeof(bucket_share_t) + static_cast<size_t>(size) + 1);
  if (block == nullptr)
    return nullptr;
  // The atomic count has to be constructed in the raw block; bucket_share_release runs the
  // destructor by hand before free.
  bucket_share_t* share = new (block) bucket_share_t;
  share->refs.store(1, std::memory_order_relaxed);
  share->size = size;
  share->bytes = static_cast<unsigned char*>(block) + sizeof(bucket_share_t);
  share->adopted = nullptr;
  if (size != 0 && buf != nullptr)
    memcpy(share->bytes, buf, static_cast<size_t>(size));
  share->bytes[size] = 0;
  return share;
}

bucket_share_t* bucket_share_adopt(bucket_t* bucket)
{
  // A bucket that already has a share is refused, since a second share would free the same block
  // again.
  if (bucket == nullptr || bucket->type_ != BUCKET_TYPE_MEMORY || bucket->share_ != nullptr || bucket->buf_ == nullptr ||
      bucket->size_ >= SIZE_MAX)
    return nullptr;
  // The share's header is allocated before the block is touched, so running out of memory here
  // leaves the bucket unchanged.
  void* block = malloc(sizeof(bucket_share_t));
  if (block == nullptr)
    return nullptr;
  // The block may have been grown past its bytes while they were written.
  size_t const size = static_cast<size_t>(bucket->size_);
  // Shrinking may move the block, so pointers taken from buf_ earlier are stale afterwards. If
  // realloc fails the old block is still valid and is adopted at its larger size.
  void* bytes = realloc(bucket->buf_, size + 1);
  if (bytes != nullptr)
    bucket->buf_ = bytes;
  bucket_share_t* share = new (block) bucket_share_t;
  share->refs.store(2, std::memory_order_relaxed);  // the bucket's and the caller's
  share->size = size;
  share->bytes = static_cast<unsigned char*>(bucket->buf_);
  share->adopted = bucket->buf_;
  bucket->share_ = share;
  return share;
}

uint64_t bucket_share_held_bytes(bucket_share_t const* share)
{
  // When nothing was adopted, header and bytes are one allocation and are counted once. The heap's
  // usable size can exceed the size that was requested.
  if (share->adopted == nullptr)
    return malloc_usable_size(const_cast<bucket_share_t*>(share));
  return malloc_usable_size(const_cast<bucket_share_t*>(share)) + malloc_usable_size(share->adopted);
}

unsigned char* bucket_share_bytes(bucket_share_t* share)
{
  return share->bytes;
}

void bucket_share_acquire(bucket_share_t* share)
{
  // Relaxed order is enough because the caller must already hold a reference, which keeps the
  // share alive during the call.
  share->refs.fetch_add(1, std::memory_order_relaxed);
}

void bucket_share_release(bucket_share_t* share)
{
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
  // acquire-release order makes what other threads did with the bytes happen before the free.
  if (share == nullptr || share->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  free(share->adopted);
  share->~bucket_share_t();
  free(share);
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

bucket_t* bucket_init_rows(bucket_rows_t const* rows)
{
  bucket_t* bucket = bucket_init(BUCKET_TYPE_ROWS);
  if (bucket == nullptr)
    return nullptr;
  bucket->buf_ = malloc(sizeof(bucket_rows_t));
  if (bucket->buf_ == nullptr) {
    free(bucket);
    return nullptr;
  }
  memcpy(bucket->buf_, rows, sizeof(bucket_rows_t));
  bucket->size_ = bucket_rows_size(rows);
  return bucket;
}

uint64_t bucket_rows_size(bucket_rows_t const* rows)
{
  // For example, a 16-byte head, 1000 rows of 8 bytes and no tail make 8016 bytes. The 64-bit row
  // count keeps the product in 64 bits.
  return rows->head_size + rows->rows * rows->output_row + rows->tail_size;
}

void bucket_rows_write(bucket_rows_t const* rows, unsigned char const* source, unsigned char* out)
{
  memcpy(out, rows->head, rows->head_size);
  out += rows->head_size;
  rewrite_rows(rows, source, rows->rows, out);
  memcpy(out + rows->rows * rows->output_row, rows->tail, rows->tail_size);
}

int bucket_rows_read(bucket_rows_t const* rows, int fd, uint64_t from, unsigned char* out, uint64_t length)
{
  uint64_t const size = bucket_rows_size(rows);
  // Compared by subtraction, since from + length could wrap around and pass the test.
  if (from > size || length > size - from)
    return 0;
  uint64_t const middle = rows->rows * rows->output_row;
  uint64_t const stop = from + length;
  // The head.
  if (from < rows->head_size) {
    uint64_t const n = (stop < rows->head_size ? stop : rows->head_size) - from;
    memcpy(out, rows->head + from, n);
    out += n;
    from += n;
  }
  // The rows, a block of them a read.
  uint64_t const rows_stop = stop < rows->head_size + middle ? stop : rows->head_size + middle;
  unsigned char source[16 * 1024];
  // Has room for rows that at most double in width, as when 4-byte rows become 8-byte ones; a
  // wider output_row would overrun it.
  unsigned char written[sizeof(source) * 2];
  uint64_t const per_block = sizeof(source) / rows->source_row;
  while (from < rows_stop) {
    uint64_t const at = from - rows->head_size;
    uint64_t const row = at / rows->output_row;
    // Rounds up so that a row wanted only in part is still read whole. With output_row 8, `at` 12
    // and the wanted rows ending at byte 30, row is 1 and count is 37 / 8 - 1 = 3, covering bytes
    // 8 to 32.
    uint64_t count = (rows_stop - rows->head_size + rows->output_row - 1) / rows->output_row - row;
    count = count < per_block ? count : per_block;
    // On failure `out` may already hold the head and earlier blocks.
    if (!corvena_bytes::pread_exactly(fd, source, count * rows->source_row, rows->file_offset + row * rows->source_row))
      return 0;
    rewrite_rows(rows, source, count, written);
    // Nonzero only for a first block that starts inside a row. In the example above skip is 4, and
    // n is 24 - 4 = 20, cut to the 18 bytes still wanted.
    uint64_t const skip = at - row * rows->output_row;
    uint64_t n = count * rows->output_row - skip;
    n = n < rows_stop - from ? n : rows_stop - from;
    memcpy(out, written + skip, n);
    out += n;
    from += n;
  }
  // The tail.
  if (from < stop)
    memcpy(out, rows->tail + (from - rows->head_size - middle), stop - from);
  return 1;
}

// Links `bucket` (a ring of one) in after `after`.
static void bucket_insert_after(bucket_t* after, bucket_t* bucket)
{
  // The new bucket's links are set first, because after->next_ is still needed to reach the old
  // neighbour and is overwritten last.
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
  // The head's prev_ is the tail, so appending needs no walk through the ring.
  bucket_insert_after((*head)->prev_, bucket);
}

void bucket_insert_head(bucket_t** head, bucket_t* bucket)
{
  if (head == nullptr || bucket == nullptr)
    return;
  // In a ring, the place after the tail is also the place before the head, so moving *head is all
  // that tells the two insertions apart.
  bucket_insert_tail(head, bucket);
  *head = bucket;
}

// The bucket is neither freed nor reset: its own links still point into the ring. A caller that
// removes the head must move its head pointer itself.
void bucket_remove(bucket_t* bucket)
{
  if (bucket == nullptr)
    return;
  bucket->prev_->next_ = bucket->next_;
  bucket->next_->prev_ = bucket->prev_;
}

// Does not unlink the bucket, so one that is still in a ring in use has to go through
// bucket_remove first. A file bucket has no block to free.
void bucket_exit(bucket_t* bucket)
{
  if (bucket == nullptr)
    return;
  if (bucket->share_ != nullptr)
    bucket_share_release(bucket->share_);
  else if (bucket->type_ == BUCKET_TYPE_MEMORY || bucket->type_ == BUCKET_TYPE_ROWS)
    free(bucket->buf_);
  free(bucket);
}

void buckets_exit(bucket_t* head)
{
  if (head == nullptr)
    return;
  bucket_t* bucket = head;
  do {
    // Read before bucket_exit frees the memory that holds the link.
    bucket_t* next = bucket->next_;
    bucket_exit(bucket);
    bucket = next;
  } while (bucket != head);
}

}  // extern "C"
