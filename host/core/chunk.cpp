// The response queue.
#include "chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

chunk* chunk_new(chunk_type_t type)
{
  auto c = static_cast<chunk*>(std::calloc(1, sizeof(chunk)));
  if (!c)
    return nullptr;
  c->type = type;
  // Zero is a valid descriptor, so calloc's value would make chunk_free close it.
  c->file.fd = -1;
  return c;
}

void file_ref_release(chunk_file_ref* ref)
{
  if (ref && --ref->refs == 0) {
    close(ref->fd);
    std::free(ref);
  }
}

// Releases whatever the chunk owns, also when it is only half built; the append functions rely on
// this in their failure paths.
void chunk_free(chunk* c)
{
  if (c->lent.release) {
    // Detaching the pointer must come before buffer_free, which would otherwise free the lender's
    // memory.
    if (c->mem)
      c->mem->ptr = nullptr;  // not ours to free
    c->lent.release(c->lent.owner);
  }
  std::free(c->made.recipe);
  buffer_free(c->mem);
  buffer_free(c->file.name);
  // A shared descriptor is closed only by its last reference. Closing file.fd here as well would
  // pull it from under other chunks.
  if (c->file.ref)
    file_ref_release(c->file.ref);
  else if (c->file.fd >= 0)
    close(c->file.fd);
  std::free(c);
}

// The queue's shared descriptor for the file open at `fd`: the one it
// holds when that is the same file, else a new duplicate. Null when `fd`
// cannot be inspected or duplicated, or memory ran out.
chunk_file_ref* file_ref_for(chunkqueue* cq, int fd)
{
  chunk_file_ref* held = cq->file_ref;
  if (held && held->fd == fd)
    return held;  // the descriptor the queue took over
  struct stat st;
  if (fstat(fd, &st) != 0)
    return nullptr;
  if (held && held->dev == st.st_dev && held->ino == st.st_ino)
    return held;
  auto ref = static_cast<chunk_file_ref*>(std::calloc(1, sizeof(chunk_file_ref)));
  if (!ref)
    return nullptr;
  // The duplicate lets the caller close its own descriptor while chunks are still queued, and the
  // close-on-exec flag keeps it out of programs started later.
  ref->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (ref->fd < 0) {
    std::free(ref);
    return nullptr;
  }
  ref->refs = 1;  // the queue's
  ref->dev = st.st_dev;
  ref->ino = st.st_ino;
  // Only the queue's reference is dropped. Chunks of the earlier file hold their own, so its
  // descriptor stays open until the last of them is freed.
  file_ref_release(held);
  cq->file_ref = ref;
  return ref;
}

void chunkqueue_append(chunkqueue* cq, chunk* c)
{
  if (cq->last)
    cq->last->next = c;
  else
    cq->first = c;
  cq->last = c;
}

}  // namespace

extern "C" {

chunkqueue* chunkqueue_init(void)
{
  return static_cast<chunkqueue*>(std::calloc(1, sizeof(chunkqueue)));
}

// Also zeroes the written count and drops the queue's file reference, so the queue can be used
// again as if new.
void chunkqueue_reset(chunkqueue* cq)
{
  if (!cq)
    return;
  chunk* c = cq->first;
  while (c) {
    chunk* next = c->next;
    chunk_free(c);
    c = next;
  }
  cq->first = cq->last = nullptr;
  cq->bytes_out = 0;
  file_ref_release(cq->file_ref);
  cq->file_ref = nullptr;
}

void chunkqueue_free(chunkqueue* cq)
{
  chunkqueue_reset(cq);
  std::free(cq);
}

// The chunk is already queued when the caller gets its buffer. Fill it before the next
// chunkqueue_mark_written, which frees a chunk with nothing left in it, and with it this buffer.
buffer* chunkqueue_get_append_buffer(chunkqueue* cq)
{
  if (!cq)
    return nullptr;
  chunk* c = chunk_new(MEM_CHUNK);
  if (!c)
    return nullptr;
  c->mem = buffer_init();
  // Allocated and terminated, so that `used` may be raised to 1 at once.
  if (!c->mem || buffer_copy_string_len(c->mem, "", 0) != 0) {
    chunk_free(c);
    return nullptr;
  }
  // Back to 0, so that buffer_append_memory starts at index 0; the caller raises `used` by one
  // when done.
  c->mem->used = 0;
  chunkqueue_append(cq, c);
  return c->mem;
}

int chunkqueue_append_mem(chunkqueue* cq, char const* bytes, size_t length)
{
  if (!cq || (!bytes && length))
    return -1;
  if (length == 0)
    return 0;
  chunk* c = chunk_new(MEM_CHUNK);
  if (!c)
    return -1;
  c->mem = buffer_init();
  if (!c->mem || buffer_copy_string_len(c->mem, bytes, length) != 0) {
    chunk_free(c);
    return -1;
  }
  chunkqueue_append(cq, c);
  return 0;
}

// `release` is called exactly once whatever happens: at once on failure or for no bytes, otherwise
// when the chunk is freed. The caller must therefore not release `owner` itself after an error.
int chunkqueue_append_lent(chunkqueue* cq, char const* bytes, size_t length, chunk_release_fn release, void* owner)
{
  if (!cq || !release || (!bytes && length)) {
    if (release)
      release(owner);
    return -1;
  }
  if (length == 0) {
    release(owner);
    return 0;
  }
  chunk* c = chunk_new(MEM_CHUNK);
  if (!c) {
    release(owner);
    return -1;
  }
  // From here chunk_free does the releasing, which is why the failure path below does not call
  // `release` directly.
  c->lent.release = release;
  c->lent.owner = owner;
  c->mem = buffer_init();
  if (!c->mem) {
    chunk_free(c);
    return -1;
  }
  c->mem->ptr = const_cast<char*>(bytes);
  // The size and `used` count a terminator only so that buffer_string_length gives `length`; the
  // byte after the lent ones is not touched here. Nothing may be appended to this buffer, since
  // growing it would realloc memory it does not own.
  c->mem->size = length + 1;
  c->mem->used = length + 1;
  chunkqueue_append(cq, c);
  return 0;
}

namespace {

// A file chunk of the range, read through ref's descriptor when given,
// else opened by name when it is sent.
int append_file_chunk(chunkqueue* cq, buffer const* path, chunk_file_ref* ref, int64_t start, int64_t length)
{
  chunk* c = chunk_new(FILE_CHUNK);
  if (!c)
    return -1;
  c->file.name = buffer_init_buffer(path);
  if (!c->file.name) {
    chunk_free(c);
    return -1;
  }
  c->file.start = start;
  c->file.length = length;
  if (ref) {
    c->file.fd = ref->fd;
    c->file.ref = ref;
    // Each chunk counts for itself, so it stays readable after the queue or the caller lets go of
    // the reference.
    ++ref->refs;
  }
  chunkqueue_append(cq, c);
  return 0;
}

bool valid_file_range(chunkqueue const* cq, buffer const* path, int64_t start, int64_t length)
{
  // Subtracting from INT64_MAX tests that start + length fits without computing a sum that could
  // overflow.
  return cq && !buffer_is_empty(path) && start >= 0 && length >= 0 && length <= INT64_MAX - start;
}

}  // namespace

int chunkqueue_append_file(chunkqueue* cq, buffer const* path, int64_t start, int64_t length)
{
  if (!valid_file_range(cq, path, start, length))
    return -1;
  if (length == 0)
    return 0;
  return append_file_chunk(cq, path, nullptr, start, length);
}

// The caller keeps `fd`, as the chunk reads through the queue's duplicate, unless the queue had
// already adopted this very descriptor. Ranges of the same file share one duplicate.
int chunkqueue_append_file_fd(chunkqueue* cq, buffer const* path, int fd, int64_t start, int64_t length)
{
  if (fd < 0 || !valid_file_range(cq, path, start, length))
    return -1;
  if (length == 0)
    return 0;
  chunk_file_ref* ref = file_ref_for(cq, fd);
  if (!ref)
    return -1;
  return append_file_chunk(cq, path, ref, start, length);
}

int chunkqueue_append_file_ref(chunkqueue* cq, buffer const* path, chunk_file_ref* ref, int64_t start, int64_t length)
{
  if (!ref || ref->fd < 0 || !valid_file_range(cq, path, start, length))
    return -1;
  if (length == 0)
    return 0;
  return append_file_chunk(cq, path, ref, start, length);
}

// On success the reference owns `fd` and closes it with its last release; on null the descriptor
// is still the caller's.
chunk_file_ref* chunk_file_ref_make(int fd, dev_t dev, ino_t ino)
{
  if (fd < 0)
    return nullptr;
  auto ref = static_cast<chunk_file_ref*>(std::calloc(1, sizeof(chunk_file_ref)));
  if (!ref)
    return nullptr;
  ref->fd = fd;
  ref->refs = 1;
  ref->dev = dev;
  ref->ino = ino;
  return ref;
}

void chunk_file_ref_release(chunk_file_ref* ref)
{
  file_ref_release(ref);
}

int chunkqueue_adopt_file_fd(chunkqueue* cq, int fd, dev_t dev, ino_t ino)
{
  if (!cq || fd < 0)
    return -1;
  chunk_file_ref* ref = chunk_file_ref_make(fd, dev, ino);  // the queue's reference
  if (!ref)
    return -1;
  // Done only after the new reference exists, so a failure leaves the queue as it was and `fd`
  // with the caller.
  file_ref_release(cq->file_ref);
  cq->file_ref = ref;
  return 0;
}

// Takes over `recipe` in every case, including errors and an empty range, and releases it with
// std::free, so it must come from malloc or calloc. `path` is only checked, not stored.
int chunkqueue_append_made(chunkqueue* cq, buffer const* path, int fd, int64_t start, int64_t length,
                           chunk_make_fn make, void* recipe)
{
  if (fd < 0 || make == nullptr || !valid_file_range(cq, path, start, length)) {
    std::free(recipe);
    return -1;
  }
  if (length == 0) {
    std::free(recipe);
    return 0;
  }
  chunk_file_ref* ref = file_ref_for(cq, fd);
  chunk* c = ref ? chunk_new(MADE_CHUNK) : nullptr;
  if (!c) {
    std::free(recipe);
    return -1;
  }
  c->made.make = make;
  c->made.recipe = recipe;
  c->file.start = start;
  c->file.length = length;
  c->file.fd = ref->fd;
  c->file.ref = ref;
  ++ref->refs;
  chunkqueue_append(cq, c);
  return 0;
}

// Turns up to `most` bytes of a leading made chunk into a memory chunk placed before it. With
// start 1000, length 100000 and most 65536, the first call makes the bytes from 1000 and the next
// the remaining 34464 from 66536. A return of 0 may also mean that there was nothing to make.
int chunkqueue_make_front(chunkqueue* cq, size_t most)
{
  if (!cq || !cq->first || cq->first->type != MADE_CHUNK)
    return 0;
  chunk* source = cq->first;
  int64_t const left = chunk_remaining(source);
  size_t const length = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(most)));
  chunk* c = chunk_new(MEM_CHUNK);
  if (!c)
    return -1;
  c->mem = buffer_init();
  if (c->mem)
    c->mem->ptr = static_cast<char*>(std::malloc(length + 1));
  if (!c->mem || !c->mem->ptr) {
    chunk_free(c);
    return -1;
  }
  c->mem->size = length + 1;
  // The source's offset moves only after `make` succeeds, so a failure leaves the queue unchanged.
  if (!source->made.make(source->made.recipe, source->file.fd, source->file.start + source->offset, c->mem->ptr,
                         length)) {
    chunk_free(c);
    return -1;
  }
  c->mem->ptr[length] = '\0';
  c->mem->used = length + 1;
  // What the source loses the new chunk holds, so chunkqueue_length stays the same. A used-up
  // source remains queued until chunkqueue_mark_written passes it.
  source->offset += static_cast<int64_t>(length);
  c->next = source;
  cq->first = c;
  return 0;
}

int64_t chunk_remaining(chunk const* c)
{
  int64_t total = 0;
  if (c->type == MEM_CHUNK)
    total = static_cast<int64_t>(buffer_string_length(c->mem));
  else
    total = c->file.length;
  return total > c->offset ? total - c->offset : 0;
}

int64_t chunkqueue_length(chunkqueue const* cq)
{
  int64_t total = 0;
  if (cq)
    for (chunk const* c = cq->first; c; c = c->next) total += chunk_remaining(c);
  return total;
}

int chunkqueue_is_empty(chunkqueue const* cq)
{
  return !cq || !cq->first;
}

// Consumes from the front: with chunks of 10 and 20 bytes, 15 written frees the first and sets the
// second's offset to 5.
void chunkqueue_mark_written(chunkqueue* cq, int64_t length)
{
  if (!cq || length < 0)
    return;
  cq->bytes_out += length;
  while (cq->first) {
    chunk* c = cq->first;
    int64_t const left = chunk_remaining(c);
    // Strictly less, so a chunk that is just finished, or had nothing left, is freed now, even
    // when `length` is 0.
    if (length < left) {
      c->offset += length;
      return;
    }
    length -= left;
    cq->first = c->next;
    // Otherwise the next append would link to a freed chunk.
    if (!cq->first)
      cq->last = nullptr;
    chunk_free(c);
  }
}
}
