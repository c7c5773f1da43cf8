#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_block.h"
#include "output_bucket.h"

namespace {

// The ring walked from the head along next_, checking each prev_ link.
std::vector<bucket_t*> walk(bucket_t* head)
{
  std::vector<bucket_t*> order;
  if (head == nullptr)
    return order;
  bucket_t* bucket = head;
  do {
    EXPECT_EQ(bucket->next_->prev_, bucket);
    order.push_back(bucket);
    bucket = bucket->next_;
  } while (bucket != head && order.size() < 100);
  return order;
}

TEST(Buckets, AppendKeepsOrderAndRing)
{
  bucket_t* head = nullptr;
  bucket_t* p = bucket_init_file(0, 10);
  bucket_t* q = bucket_init_file(10, 20);
  bucket_t* r = bucket_init_file(30, 40);
  ASSERT_TRUE(p && q && r);
  EXPECT_EQ(p->prev_, p);
  EXPECT_EQ(p->next_, p);

  bucket_insert_tail(&head, p);
  EXPECT_EQ(head, p);
  EXPECT_EQ(walk(head), (std::vector<bucket_t*>{p}));
  bucket_insert_tail(&head, q);
  bucket_insert_tail(&head, r);
  EXPECT_EQ(walk(head), (std::vector<bucket_t*>{p, q, r}));
  EXPECT_EQ(p->prev_, r);

  bucket_t* s = bucket_init_file(70, 1);
  ASSERT_NE(s, nullptr);
  bucket_insert_head(&head, s);
  EXPECT_EQ(head, s);
  EXPECT_EQ(walk(head), (std::vector<bucket_t*>{s, p, q, r}));

  // Removing unlinks the bucket but leaves the head and the bucket alone.
  bucket_remove(q);
  EXPECT_EQ(walk(head), (std::vector<bucket_t*>{s, p, r}));
  EXPECT_EQ(q->prev_, p);
  EXPECT_EQ(q->next_, r);
  bucket_exit(q);

  buckets_exit(head);
}

TEST(Buckets, InsertHeadOnEmptyList)
{
  bucket_t* head = nullptr;
  bucket_t* s = bucket_init_file(0, 1);
  ASSERT_NE(s, nullptr);
  bucket_insert_head(&head, s);
  EXPECT_EQ(head, s);
  EXPECT_EQ(walk(head), (std::vector<bucket_t*>{s}));
  buckets_exit(head);
}

TEST(Buckets, MemoryBucketOwnsACopy)
{
  unsigned char bytes[] = {1, 2, 3, 4, 5};
  bucket_t* bucket = bucket_init_memory(bytes, sizeof bytes);
  ASSERT_NE(bucket, nullptr);
  memset(bytes, 0xee, sizeof bytes);
  EXPECT_EQ(bucket->type_, BUCKET_TYPE_MEMORY);
  EXPECT_EQ(bucket->size_, 5u);
  ASSERT_NE(bucket->buf_, bytes);
  // The bytes, then the zero byte a host's buffer ends in.
  unsigned char const expected[] = {1, 2, 3, 4, 5, 0};
  EXPECT_EQ(memcmp(bucket->buf_, expected, sizeof expected), 0);
  bucket_t* empty = bucket_init_memory(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(empty->buf_)[0], 0);
  bucket_exit(empty);

  // A list of a memory and a file bucket is released whole (checked by the
  // leak checker of the sanitizer build).
  bucket_t* head = nullptr;
  bucket_insert_tail(&head, bucket);
  bucket_insert_tail(&head, bucket_init_file(100, 200));
  EXPECT_EQ(walk(head).size(), 2u);
  buckets_exit(head);
}

TEST(Buckets, MemoryBlockBecomesABucketWithItsTerminator)
{
  // Full to its capacity, empty, and with room to spare.
  for (size_t reserved : {size_t(3), size_t(0), size_t(100)}) {
    corvena::memory_block_t block;
    block.reserve(reserved);
    size_t const size = reserved == 100 ? 10 : reserved;
    if (size != 0)
      memset(block.grow(size), 'x', size);
    bucket_t* bucket = block.to_bucket();
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->size_, size);
    EXPECT_EQ(static_cast<unsigned char*>(bucket->buf_)[size], 0);
    EXPECT_EQ(block.size(), 0u);
    bucket_exit(bucket);
  }
}

TEST(Buckets, FileBucketAndEdgeCases)
{
  bucket_t* file = bucket_init_file(0x100000000ull, 0x200000000ull);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type_, BUCKET_TYPE_FILE);
  EXPECT_EQ(file->offset_, 0x100000000ull);
  EXPECT_EQ(file->size_, 0x200000000ull);
  EXPECT_EQ(file->buf_, nullptr);
  bucket_exit(file);

  bucket_t* empty = bucket_init_memory(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size_, 0u);
  bucket_exit(empty);

  // Bytes that cannot exist are refused instead of read.
  EXPECT_EQ(bucket_init_memory(nullptr, 10), nullptr);

  // Nothing to release, nothing to append.
  buckets_exit(nullptr);
  bucket_t* head = nullptr;
  bucket_insert_tail(&head, nullptr);
  EXPECT_EQ(head, nullptr);
}

}  // namespace
