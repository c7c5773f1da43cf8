/* Response pieces: memory blocks, byte ranges of the request's file and
 * sample table rows rewritten from it, held in a circular doubly linked
 * list. */
#ifndef CORVENA_OUTPUT_BUCKET_H
#define CORVENA_OUTPUT_BUCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum bucket_type_t
{
  BUCKET_TYPE_MEMORY = 0,
  BUCKET_TYPE_FILE = 1,
  /* buf_ is a bucket_rows_t: rows read from the request's file and
   * rewritten while the answer is sent. Made only for callers that ask
   * for them (mp4_split_options_t.rows_from_file). */
  BUCKET_TYPE_ROWS = 2
};
typedef enum bucket_type_t bucket_type_t;

/* Bytes that several answers share (the whole-file answer a movie cache
 * keeps, handed out to every request for it): counted references, freed
 * with the last one. */
typedef struct bucket_share_t bucket_share_t;

struct bucket_t
{
  int type_;
  void* buf_;
  uint64_t offset_;
  uint64_t size_;
  struct bucket_t* prev_;
  struct bucket_t* next_;
  /* A memory bucket whose bytes lie in a share (of which it holds a
   * reference) instead of a block of its own; null otherwise. */
  bucket_share_t* share_;
};
typedef struct bucket_t bucket_t;

/* Rows of a sample table rewritten from the source file: `head_size`
 * bytes of head, then `rows` rows read from `file_offset` on, each of
 * `source_row` bytes and written as `output_row` bytes (its first field,
 * `source_field` bytes wide and big-endian, plus `shift` modulo the width
 * of the written field, which is `output_row` less the rest of the row;
 * the rest of the row as it is), then `tail_size` bytes of tail. */
struct bucket_rows_t
{
  uint64_t file_offset;
  uint64_t rows;
  uint32_t source_row;
  uint32_t source_field;
  uint32_t output_row;
  uint32_t head_size;
  uint32_t tail_size;
  uint64_t shift;
  unsigned char head[24];
  unsigned char tail[24];
};
typedef struct bucket_rows_t bucket_rows_t;

/* Bytes the rows make up. */
uint64_t bucket_rows_size(bucket_rows_t const* rows);
/* Writes the bytes [from, from + length) of the rows, reading the source
 * rows from the file open at fd. 0 when the file holds fewer bytes than
 * the rows need (it changed). */
int bucket_rows_read(bucket_rows_t const* rows, int fd, uint64_t from, unsigned char* out, uint64_t length);
/* Writes all the rows, the source rows taken from memory (`source`, the
 * bytes at file_offset). */
void bucket_rows_write(bucket_rows_t const* rows, unsigned char const* source, unsigned char* out);

/* Constructors return null when memory is exhausted. A memory bucket
 * owns buf_ (from malloc): size_ bytes followed by a zero byte that size_
 * does not count, so that a host whose buffers end in a terminator can
 * take the block over as it is. */
bucket_t* bucket_init(bucket_type_t type);
bucket_t* bucket_init_memory(void const* buf, uint64_t size);
bucket_t* bucket_init_file(uint64_t offset, uint64_t size);
/* A bucket of a copy of the rows (size_ their size). */
bucket_t* bucket_init_rows(bucket_rows_t const* rows);
/* A memory bucket of the `size` bytes at `buf`, which lie in `share` and
 * are followed there by a zero byte; not copied: the bucket takes a
 * reference to the share. */
bucket_t* bucket_init_shared(bucket_share_t* share, void const* buf, uint64_t size);
/* A share of a copy of the `size` bytes at `buf` (left for the caller to
 * write when `buf` is null), followed by a zero byte that size does not
 * count, and its one reference, the caller's. Null when memory ran out. */
bucket_share_t* bucket_share_init(void const* buf, uint64_t size);
/* Turns a memory bucket that owns its block into a shared one of a share
 * that takes the block over (not copied; shrunk to its bytes and the zero
 * byte after them), and returns the share with two references, the
 * bucket's and the caller's. Null (the bucket as it was) for any other
 * bucket or when memory ran out. */
bucket_share_t* bucket_share_adopt(bucket_t* bucket);
/* Bytes the share holds in the heap, its header included. */
uint64_t bucket_share_held_bytes(bucket_share_t const* share);
/* The share's bytes. */
unsigned char* bucket_share_bytes(bucket_share_t* share);
void bucket_share_acquire(bucket_share_t* share);
void bucket_share_release(bucket_share_t* share);
void bucket_insert_tail(bucket_t** head, bucket_t* bucket);
void bucket_insert_head(bucket_t** head, bucket_t* bucket);
void bucket_remove(bucket_t* bucket);
void bucket_exit(bucket_t* bucket);
void buckets_exit(bucket_t* head);

#ifdef __cplusplus
}
#endif

#endif
