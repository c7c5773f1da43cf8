/* The response queue: memory chunks and file ranges, sent in order.
 *
 * A memory chunk sends mem->ptr[0 .. used - 1): `used` counts a
 * terminating byte that is not sent. A file chunk sends
 * file.length bytes of file.name from file.start. `offset` is how much of
 * the chunk has been sent already. */
#ifndef CORVENA_HOST_CHUNK_H
#define CORVENA_HOST_CHUNK_H

#include <stdint.h>
#include <sys/types.h>

#include "buffer.h"

extern "C" {

enum chunk_type_t
{
  MEM_CHUNK = 0,
  FILE_CHUNK = 1,
  /* Bytes made from the file while they are sent (see
   * chunkqueue_append_made). */
  MADE_CHUNK = 2
};

/* Writes `length` bytes of a made chunk, from `from` on, into `out`,
 * reading what it needs from the file open at `fd`. 0 when it cannot (the
 * file no longer holds what it needs). */
typedef int (*chunk_make_fn)(void const* recipe, int fd, int64_t from, char* out, size_t length);

/* Gives back the bytes a memory chunk was lent (see chunkqueue_append_lent). */
typedef void (*chunk_release_fn)(void* owner);

/* A descriptor shared by the file chunks of one file, closed with the
 * last of them. */
struct chunk_file_ref
{
  int fd;
  int refs;
  dev_t dev;
  ino_t ino;
};

/* A shared descriptor that takes over `fd` with one reference, its
 * caller's; null when memory ran out (fd is still the caller's then). */
chunk_file_ref* chunk_file_ref_make(int fd, dev_t dev, ino_t ino);
/* Gives back one reference; the last one closes the descriptor. */
void chunk_file_ref_release(chunk_file_ref* ref);

struct chunk
{
  chunk_type_t type;
  buffer* mem;
  struct
  {
    buffer* name;
    int64_t start;
    int64_t length;
    /* A descriptor the sender may keep open for this chunk; -1 when
     * none. Closed when the chunk is released, unless it is shared. */
    int fd;
    /* Non-null when fd is shared with other chunks of the same file. */
    chunk_file_ref* ref;
  } file;
  /* Made chunks: file.start is the first byte of the recipe's output sent
   * and file.length how many are; the recipe is freed with the chunk. */
  struct
  {
    chunk_make_fn make;
    void* recipe;
  } made;
  /* Memory chunks whose mem->ptr is lent, not owned: release(owner) when
   * the chunk is released; null when the chunk owns its bytes. */
  struct
  {
    chunk_release_fn release;
    void* owner;
  } lent;
  int64_t offset;
  chunk* next;
};

struct chunkqueue
{
  chunk* first;
  chunk* last;
  /* Bytes marked as sent since the queue was made or reset. */
  int64_t bytes_out;
  /* The shared descriptor of the file appended last by descriptor (the
   * queue holds a reference), so that its further chunks share it. */
  chunk_file_ref* file_ref;
};

chunkqueue* chunkqueue_init(void);
void chunkqueue_free(chunkqueue* cq);
/* Releases every chunk; the counters restart at 0. */
void chunkqueue_reset(chunkqueue* cq);
/* The buffer of a new, empty memory chunk appended to the queue (used 0,
 * but allocated and terminated, so raising `used` to 1 is valid). */
buffer* chunkqueue_get_append_buffer(chunkqueue* cq);
/* Appends a memory chunk holding a copy of the bytes; 0 on success. */
int chunkqueue_append_mem(chunkqueue* cq, char const* bytes, size_t length);
/* Appends a memory chunk of the `length` bytes at `bytes` without copying
 * them: they must stay as they are, and bytes[length] readable, until
 * release(owner) is called, when the chunk is sent or the queue reset
 * (at once when the chunk cannot be made, -1). */
int chunkqueue_append_lent(chunkqueue* cq, char const* bytes, size_t length, chunk_release_fn release, void* owner);
/* Appends a file chunk; refuses (-1) a negative start or length, and
 * queues nothing for a length of 0. */
int chunkqueue_append_file(chunkqueue* cq, buffer const* path, int64_t start, int64_t length);
/* Appends a file chunk that sends from the file open at `fd`: the chunk
 * holds a duplicate of it, shared with the queue's other chunks of the
 * same file (device and inode). Refuses what chunkqueue_append_file
 * refuses, and a descriptor that cannot be inspected or duplicated. */
int chunkqueue_append_file_fd(chunkqueue* cq, buffer const* path, int fd, int64_t start, int64_t length);
/* Appends a file chunk that sends from ref's descriptor and holds a
 * reference to it. Refuses what chunkqueue_append_file refuses. */
int chunkqueue_append_file_ref(chunkqueue* cq, buffer const* path, chunk_file_ref* ref, int64_t start, int64_t length);
/* The queue takes over the descriptor `fd` of the file with device `dev`
 * and inode `ino`: the file chunks appended with it share it, without a
 * duplicate, and it is closed with the last of them (or when the queue is
 * reset). -1 when memory ran out (the caller still owns fd then). */
int chunkqueue_adopt_file_fd(chunkqueue* cq, int fd, dev_t dev, ino_t ino);
/* Appends a chunk of `length` bytes that make(recipe, ...) writes, from
 * `start` on, while it is sent, reading the file open at `fd` (held as
 * chunkqueue_append_file_fd holds it). The queue takes the recipe (made
 * with malloc) whatever the result. */
int chunkqueue_append_made(chunkqueue* cq, buffer const* path, int fd, int64_t start, int64_t length,
                           chunk_make_fn make, void* recipe);
/* Makes up to `most` bytes of the made chunk at the front of the queue
 * into a memory chunk put before it, so that the sender sends them as any
 * memory. 0 when the front is not a made chunk or the bytes were made; -1
 * when they cannot be made (memory, or the file changed). */
int chunkqueue_make_front(chunkqueue* cq, size_t most);
/* Bytes of a chunk still to send. */
int64_t chunk_remaining(chunk const* c);
/* Bytes of the whole queue still to send. */
int64_t chunkqueue_length(chunkqueue const* cq);
int chunkqueue_is_empty(chunkqueue const* cq);
/* Records that `length` more bytes were sent from the front of the queue
 * and releases the chunks that are done. */
void chunkqueue_mark_written(chunkqueue* cq, int64_t length);

}

#endif
