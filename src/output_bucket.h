/* Response pieces: memory blocks and byte ranges of the request's file,
 * held in a circular doubly linked list. */
#ifndef CORVENA_OUTPUT_BUCKET_H
#define CORVENA_OUTPUT_BUCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum bucket_type_t
{
  BUCKET_TYPE_MEMORY = 0,
  BUCKET_TYPE_FILE = 1
};
typedef enum bucket_type_t bucket_type_t;

struct bucket_t
{
  int type_;
  void* buf_;
  uint64_t offset_;
  uint64_t size_;
  struct bucket_t* prev_;
  struct bucket_t* next_;
};
typedef struct bucket_t bucket_t;

/* Constructors return null when memory is exhausted. */
bucket_t* bucket_init(bucket_type_t type);
bucket_t* bucket_init_memory(void const* buf, uint64_t size);
bucket_t* bucket_init_file(uint64_t offset, uint64_t size);
void bucket_insert_tail(bucket_t** head, bucket_t* bucket);
void bucket_insert_head(bucket_t** head, bucket_t* bucket);
void bucket_remove(bucket_t* bucket);
void bucket_exit(bucket_t* bucket);
void buckets_exit(bucket_t* head);

#ifdef __cplusplus
}
#endif

#endif
