// Placeholder definitions so that the library links while the buckets
// are being written.
#include "output_bucket.h"

extern "C" {
bucket_t* bucket_init(bucket_type_t) { return nullptr; }
bucket_t* bucket_init_memory(void const*, uint64_t) { return nullptr; }
bucket_t* bucket_init_file(uint64_t, uint64_t) { return nullptr; }
void bucket_insert_tail(bucket_t**, bucket_t*) {}
void bucket_insert_head(bucket_t**, bucket_t*) {}
void bucket_remove(bucket_t*) {}
void bucket_exit(bucket_t*) {}
void buckets_exit(bucket_t*) {}
}
