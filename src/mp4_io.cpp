// Big-endian codec, top-level box headers, file mapping, opening a media
// file, and the box model records with their queries.
#include "mp4_io.h"

#include "mp4_reader.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The four characters of a FourCC, most significant first, for "%c%c%c%c".
#define FOURCC_CHARS(type)                                                                  \
  (char)((type) >> 24 & 0xff), (char)((type) >> 16 & 0xff), (char)((type) >> 8 & 0xff), \
      (char)((type) & 0xff)

// The gap is 24107 days, 66 years of which 17 were leap years, and 24107 * 86400 gives 2082844800.
// Box times count from 1904, while time() counts from 1970.
constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800;

uint64_t seconds_since_1904()
{
  return (uint64_t)(int64_t)time(NULL) + SECONDS_1904_TO_1970;
}

// Duplicates a NUL-terminated text; null stays null. Sets *failed when
// the copy could not be made.
char* dup_text(char const* text, int* failed)
{
  if (text == NULL)
    return NULL;
  char* copy = strdup(text);
  // The flag is raised here but not cleared, so the caller must start it at 0 and can then pass
  // the same flag through several copies and test it once.
  if (copy == NULL)
    *failed = 1;
  return copy;
}

void set_unity_matrix(uint32_t* matrix)
{
  // The 0x00010000 entries are 1.0 in 16.16 fixed point. The last entry is 1.0 in 2.30 fixed
  // point, hence the different constant.
  static uint32_t const unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  memcpy(matrix, unity, sizeof unity);
}

// The copy is bitwise, so a pointer inside the record still refers to the source's memory. A
// record that owns memory needs its pointers replaced afterwards, as hdlr_copy does. Release the
// result with free.
template <typename T>
T* copy_record(T const* rhs)
{
  T* atom = (T*)malloc(sizeof(T));
  if (atom != NULL)
    memcpy(atom, rhs, sizeof(T));
  return atom;
}

// Number of used slots of a fixed array of MAX_TRACKS pointers.
uint32_t used_slots(uint32_t count)
{
  // The count in a record may be larger than its pointer array, so loops that walk the slots stop
  // at the array's end instead of trusting the count.
  return count < MAX_TRACKS ? count : MAX_TRACKS;
}

}  // namespace

// Every function below is declared with C linkage in mp4_io.h.

/* ------------------------------------------------------------------ */
/* Diagnostics                                                         */

char const* remove_path(char const* path)
{
  // The result points into `path` and lives as long as it does. "a/b.c" gives "b.c", and a path
  // that ends in a slash gives an empty text.
  char const* slash = strrchr(path, '/');
  return slash == NULL ? path : slash + 1;
}

namespace {

// Callback and data are process-wide and have no lock, so install them before other threads start
// to log. While the callback is null, messages go to stderr.
mp4_log_callback_t log_callback = NULL;
void* log_callback_data = NULL;

void log_deliver(int level, char const* fmt, va_list arglist)
{
  // Messages longer than 2047 characters are cut. The text lives on this stack frame, so a
  // callback that wants to keep it must copy it before returning.
  char text[2048];
  vsnprintf(text, sizeof(text), fmt, arglist);
  if (log_callback != NULL)
    log_callback(log_callback_data, level, text);
  else
    fputs(text, stderr);
}

}  // namespace

// Passing a null callback switches back to stderr. `data` is handed to the callback untouched and
// must stay valid for as long as the callback is installed.
void mp4_set_log_callback(mp4_log_callback_t callback, void* data)
{
  log_callback = callback;
  log_callback_data = data;
}

void mp4_log_message(int level, char const* fmt, ...)
{
  va_list arglist;
  va_start(arglist, fmt);
  log_deliver(level, fmt, arglist);
  va_end(arglist);
}

void mp4_log_trace(char const* fmt, ...)
{
  va_list arglist;
  va_start(arglist, fmt);
  log_deliver(MP4_LOG_INFO, fmt, arglist);
  va_end(arglist);
}

/* ------------------------------------------------------------------ */
/* Big-endian codec                                                    */

unsigned int read_8(unsigned char const* buffer)
{
  return buffer[0];
}

unsigned int read_16(unsigned char const* buffer)
{
  return (unsigned int)buffer[0] << 8 | buffer[1];
}

unsigned int read_24(unsigned char const* buffer)
{
  return (unsigned int)buffer[0] << 16 | (unsigned int)buffer[1] << 8 | buffer[2];
}

uint32_t read_32(unsigned char const* buffer)
{
  // Without the casts each byte would be promoted to signed int, and a first byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return (uint32_t)buffer[0] << 24 | (uint32_t)buffer[1] << 16 | (uint32_t)buffer[2] << 8 | buffer[3];
}

uint64_t read_64(unsigned char const* buffer)
{
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (uint64_t)read_32(buffer) << 32 | read_32(buffer + 4);
}

// `n` is a width in bits, not bytes. An unsupported width gives 0, which the caller cannot tell
// from a stored zero.
uint32_t read_n(unsigned char const* buffer, unsigned int n)
{
  switch (n) {
  case 8:
    return read_8(buffer);
  case 16:
    return read_16(buffer);
  case 24:
    return read_24(buffer);
  case 32:
    return read_32(buffer);
  default:
    return 0;
  }
}

// Each fixed-width writer returns the position just after its bytes, so calls can be chained to
// lay out a record. Bits of `v` above the written width are dropped.
unsigned char* write_8(unsigned char* buffer, unsigned int v)
{
  buffer[0] = (unsigned char)v;
  return buffer + 1;
}

unsigned char* write_16(unsigned char* buffer, unsigned int v)
{
  buffer[0] = (unsigned char)(v >> 8);
  buffer[1] = (unsigned char)v;
  return buffer + 2;
}

unsigned char* write_24(unsigned char* buffer, unsigned int v)
{
  buffer[0] = (unsigned char)(v >> 16);
  buffer[1] = (unsigned char)(v >> 8);
  buffer[2] = (unsigned char)v;
  return buffer + 3;
}

unsigned char* write_32(unsigned char* buffer, uint32_t v)
{
  buffer[0] = (unsigned char)(v >> 24);
  buffer[1] = (unsigned char)(v >> 16);
  buffer[2] = (unsigned char)(v >> 8);
  buffer[3] = (unsigned char)v;
  return buffer + 4;
}

unsigned char* write_64(unsigned char* buffer, uint64_t v)
{
  write_32(buffer, (uint32_t)(v >> 32));
  write_32(buffer + 4, (uint32_t)v);
  return buffer + 8;
}

// An unsupported width writes nothing and returns null, so a chained caller must use one of the
// four widths or test the result before writing on.
unsigned char* write_n(unsigned char* buffer, unsigned int n, uint32_t v)
{
  switch (n) {
  case 8:
    return write_8(buffer, v);
  case 16:
    return write_16(buffer, v);
  case 24:
    return write_24(buffer, v);
  case 32:
    return write_32(buffer, v);
  default:
    return NULL;
  }
}

/* ------------------------------------------------------------------ */
/* Top-level box headers                                               */

int mp4_atom_read_header(mp4_context_t const* mp4_context, FILE* infile, mp4_atom_t* atom)
{
  unsigned char header[8];

  // The position is taken before anything is consumed, so start_ is the offset of the box itself.
  // On success the stream stands just after the header, 8 or 16 bytes further on, not at the end
  // of the box.
  off_t start = ftello(infile);
  if (start < 0 || fread(header, 1, 8, infile) != 8) {
    MP4_ERROR(mp4_context, "Error reading atom header\n");
    return 0;
  }
  atom->start_ = (uint64_t)start;
  atom->short_size_ = read_32(header);
  atom->type_ = read_32(header + 4);

  // A 32-bit size of 1 is the marker for a 64-bit size stored right after the type. short_size_
  // keeps the marker, and later code reads the header length from it.
  if (atom->short_size_ == 1) {
    if (fread(header, 1, 8, infile) != 8) {
      MP4_ERROR(mp4_context, "Error reading extended atom header\n");
      return 0;
    }
    atom->size_ = read_64(header);
  } else {
    atom->size_ = atom->short_size_;
  }
  atom->end_ = atom->start_ + atom->size_;

  MP4_INFO(mp4_context, "Atom(%c%c%c%c,%llu)\n", FOURCC_CHARS(atom->type_), (unsigned long long)atom->size_);

  // A box is never shorter than its own header, and never ends past the
  // largest file offset.
  uint64_t header_size = atom->short_size_ == 1 ? 16 : 8;
  // The sum for end_ can wrap around 64 bits, which shows as an end before the start. Sizes below
  // the header length, 0 included, are refused too, so callers can subtract the header from size_
  // without underflow. The fields are already filled in on failure, so go by the return value.
  if (atom->size_ < header_size || atom->end_ < atom->start_) {
    MP4_ERROR(mp4_context, "Error: invalid atom size\n");
    return 0;
  }

  return 1;
}

// The form is chosen by short_size_, not by the magnitude of size_. A box of 4 GiB or more
// therefore needs short_size_ set to 1 beforehand, or its size is cut to 32 bits. The buffer needs
// room for 16 bytes in that form and 8 otherwise; the return value is the number written.
unsigned int mp4_atom_write_header(unsigned char* outbuffer, mp4_atom_t const* atom)
{
  if (atom->short_size_ == 1) {
    outbuffer = write_32(outbuffer, 1);
    outbuffer = write_32(outbuffer, atom->type_);
    write_64(outbuffer, atom->size_);
    return 16;
  }
  outbuffer = write_32(outbuffer, (uint32_t)atom->size_);
  write_32(outbuffer, atom->type_);
  return 8;
}

// Returns the whole box, header included, in a buffer the caller must free. The payload starts 8
// or 16 bytes in, depending on short_size_.
unsigned char* read_box(mp4_context_t* mp4_context, FILE* infile, mp4_atom_t const* atom)
{
  // A box never holds more bytes than the file it is read from: the size
  // given to mp4_open and the size of the open file both bound it.
  uint64_t limit = mp4_context != NULL ? mp4_context->filesize_ : 0;
  struct stat st;
  // The smaller of the two bounds wins: a given size of 1000 with a file of 800 bytes yields 800.
  // A limit of 0 stands for unknown and switches off the end check below.
  if (fstat(fileno(infile), &st) == 0 && S_ISREG(st.st_mode) && (limit == 0 || (uint64_t)st.st_size < limit))
    limit = (uint64_t)st.st_size;
  // The SIZE_MAX test matters where size_t is 32 bits wide, since the cast below would shorten the
  // size. The INT64_MAX test keeps the offset representable in the signed off_t handed to fseeko.
  if (atom->size_ > SIZE_MAX || atom->end_ < atom->start_ || (limit != 0 && atom->end_ > limit) ||
      atom->start_ > (uint64_t)INT64_MAX) {
    MP4_ERROR(mp4_context, "Error: %c%c%c%c atom of %llu bytes runs past the end of the file\n",
              FOURCC_CHARS(atom->type_), (unsigned long long)atom->size_);
    return NULL;
  }

  size_t size = (size_t)atom->size_;
  // malloc(0) may return null, which would be taken for running out of memory.
  unsigned char* buffer = (unsigned char*)malloc(size != 0 ? size : 1);
  if (buffer == NULL) {
    MP4_ERROR(mp4_context, "Error: out of memory reading %c%c%c%c atom\n", FOURCC_CHARS(atom->type_));
    return NULL;
  }

  if (fseeko(infile, (off_t)atom->start_, SEEK_SET) != 0 || fread(buffer, 1, size, infile) != size) {
    MP4_ERROR(mp4_context, "Error reading %c%c%c%c atom\n", FOURCC_CHARS(atom->type_));
    free(buffer);
    return NULL;
  }

  return buffer;
}

/* ------------------------------------------------------------------ */
/* File mapping                                                        */

namespace {

// A new window begins about 1 MiB before the requested offset, so short steps backwards stay
// inside it, and covers at least 16 MiB where the file is long enough, so a series of small
// requests does not remap each time.
constexpr uint64_t MEM_RANGE_LOOK_BEHIND = 1024 * 1024;
constexpr uint64_t MEM_RANGE_MIN_WINDOW = 16 * 1024 * 1024;

mem_range_t* mem_range_new(int read_only, uint64_t filesize)
{
  mem_range_t* mem_range = (mem_range_t*)calloc(1, sizeof(mem_range_t));
  if (mem_range == NULL)
    return NULL;
  mem_range->read_only_ = read_only;
  mem_range->filesize_ = filesize;
  // The zero left by calloc is a valid descriptor, normally standard input, and mem_range_exit
  // would close it. -1 marks that no file is held yet.
  mem_range->fd_ = -1;
  mem_range->mmap_addr_ = NULL;
  mem_range->mmap_offset_ = 0;
  mem_range->mmap_size_ = 0;
  return mem_range;
}

void mem_range_unmap(mem_range_t* mem_range)
{
  if (mem_range->mmap_addr_ != NULL)
    munmap(mem_range->mmap_addr_, (size_t)mem_range->mmap_size_);
  // Clearing the fields makes a second call harmless, which matters when a remap fails after the
  // old window is gone and mem_range_exit runs later.
  mem_range->mmap_addr_ = NULL;
  mem_range->mmap_offset_ = 0;
  mem_range->mmap_size_ = 0;
}

// Keeps `fd` only when it is a regular file, set to blocking reads;
// closes it otherwise. Returns -1 (errno set) for a descriptor of -1 or
// one whose flags cannot be set, -2 when it is no regular file.
int own_regular_file(int fd)
{
  if (fd == -1)
    return -1;
  struct stat status;
  // The check is made on the open descriptor rather than on a name, so it describes the very file
  // that will be read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -2;
  }
  int const flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK served the open alone. Status flags belong to the open file description, so for a
  // duplicated descriptor this also changes the one it was duplicated from.
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens a file for reading only if it is a regular file. The open does
// not block, so a file swapped for a fifo after the caller's check cannot
// hang the process. Returns as own_regular_file.
int open_regular_file(char const* filename)
{
  return own_regular_file(open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

int mp4_dup_regular_file(int fd)
{
  if (fd < 0)
    return -1;
  // The duplicate can be closed on its own, but it shares the file offset with `fd`, so reading
  // through one moves the other.
  return own_regular_file(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Takes over `fd`: it is closed here on every failure and by mem_range_exit after success, so the
// caller must not close it again. Empty files are refused, as a mapping of length zero is not
// possible.
mem_range_t* mem_range_init_read_fd(int fd)
{
  struct stat status;
  if (fd < 0)
    return NULL;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    close(fd);
    return NULL;
  }
  mem_range_t* mem_range = mem_range_new(1, (uint64_t)status.st_size);
  if (mem_range == NULL) {
    close(fd);
    return NULL;
  }
  mem_range->fd_ = fd;
  return mem_range;
}

mem_range_t* mem_range_init_read(char const* filename)
{
  struct stat status;
  if (stat(filename, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return NULL;

  mem_range_t* mem_range = mem_range_new(1, (uint64_t)status.st_size);
  if (mem_range == NULL)
    return NULL;

  mem_range->fd_ = open_regular_file(filename);
  // -2 is turned back into -1 before the cleanup, because mem_range_exit closes any descriptor
  // other than -1. This case returns without a log message, unlike a failed open.
  if (mem_range->fd_ == -2) {
    mem_range->fd_ = -1;
    mem_range_exit(mem_range);
    return NULL;
  }
  if (mem_range->fd_ == -1) {
    mp4_log_message(MP4_LOG_ERROR, "mem_range: Error opening file %s\n", filename);
    mem_range_exit(mem_range);
    return NULL;
  }

  return mem_range;
}

// Leaves the file exactly offset + len bytes long, creating it if needed, and keeps the old
// content up to that length. With offset 1000 and len 500 a longer file is cut to 1500 bytes and a
// shorter one is extended to 1500.
mem_range_t* mem_range_init_write(char const* filename, uint64_t offset, uint64_t len)
{
  struct stat status;
  uint64_t filesize = 0;
  if (stat(filename, &status) == 0)
    filesize = (uint64_t)status.st_size;

  mem_range_t* mem_range = mem_range_new(0, filesize);
  if (mem_range == NULL)
    return NULL;

  mem_range->fd_ = open(filename, O_RDWR | O_CREAT, 0666);
  if (mem_range->fd_ == -1) {
    mp4_log_message(MP4_LOG_ERROR, "mem_range: Error opening file %s\n", filename);
    mem_range_exit(mem_range);
    return NULL;
  }

  uint64_t new_size = offset + len;
  // The first test catches a sum that wrapped around 64 bits, the second a length that off_t
  // cannot hold.
  if (new_size < offset || new_size > (uint64_t)INT64_MAX) {
    mp4_log_message(MP4_LOG_ERROR, "mem_range: Error stretching file %s\n", filename);
    mem_range_exit(mem_range);
    return NULL;
  }

  if (filesize > new_size) {
    if (truncate(filename, (off_t)new_size) != 0) {
      mp4_log_message(MP4_LOG_ERROR, "mem_range: Error shrinking file %s\n", filename);
      mem_range_exit(mem_range);
      return NULL;
    }
  } else if (filesize < new_size) {
    unsigned char const zero = 0;
    // Writing one zero at the last position extends the file, and the gap before it reads as
    // zeros. The file must have its full length before it is mapped, since touching a mapped page
    // beyond the end raises SIGBUS. new_size is at least 1 in this branch, so the subtraction
    // cannot wrap.
    if (lseek(mem_range->fd_, (off_t)(new_size - 1), SEEK_SET) == (off_t)-1 || write(mem_range->fd_, &zero, 1) != 1) {
      mp4_log_message(MP4_LOG_ERROR, "mem_range: Error stretching file %s\n", filename);
      mem_range_exit(mem_range);
      return NULL;
    }
  }
  mem_range->filesize_ = new_size;

  return mem_range;
}

// Returns a pointer to `len` bytes at `offset` of the file. One window is held at a time, so a
// later call may unmap it: treat earlier pointers as invalid after each call. Null means a range
// outside the file or a failed mapping.
void* mem_range_map(mem_range_t* mem_range, uint64_t offset, uint32_t len)
{
  // Reuse the current window when it holds the whole range.
  if (mem_range->mmap_addr_ != NULL && offset >= mem_range->mmap_offset_) {
    uint64_t delta = offset - mem_range->mmap_offset_;
    // Testing delta against the window size first keeps the subtraction from going below zero.
    if (delta < mem_range->mmap_size_ && len < mem_range->mmap_size_ - delta)
      return (unsigned char*)mem_range->mmap_addr_ + delta;
  }

  uint64_t const filesize = mem_range->filesize_;
  // Written as a subtraction because offset + len could wrap. The first test guarantees that
  // filesize - len is not negative.
  if (len > filesize || offset > filesize - len) {
    mp4_log_message(MP4_LOG_ERROR, "mem_range_map: invalid range for file mapping\n");
    return NULL;
  }

  uint64_t start = 0;
  if (offset > MEM_RANGE_LOOK_BEHIND) {
    uint64_t const page_size = (uint64_t)getpagesize();
    // mmap accepts offsets that are multiples of the page size only, so the start is rounded down.
    // With 4096-byte pages, offset 5000000 less 1048576 is 3951424, which becomes 964 * 4096 =
    // 3948544.
    start = (offset - MEM_RANGE_LOOK_BEHIND) / page_size * page_size;
  }
  uint64_t size = offset + len - start;
  // Small windows are widened to 16 MiB but stop at the end of the file. For offset 5000000, len
  // 100 and a file of 10000000 bytes, the start of 3948544 leaves 6051456 bytes, and that is
  // mapped.
  if (size < MEM_RANGE_MIN_WINDOW)
    size = start + MEM_RANGE_MIN_WINDOW > filesize ? filesize - start : MEM_RANGE_MIN_WINDOW;

  // The old window goes before the new one is made, so when mmap fails the range has no window at
  // all and the next call tries afresh.
  mem_range_unmap(mem_range);

  int const prot = mem_range->read_only_ ? PROT_READ : PROT_READ | PROT_WRITE;
  // Writes reach the file through a shared mapping; a private one would keep them in this process.
  int const flags = mem_range->read_only_ ? MAP_PRIVATE : MAP_SHARED;
  void* addr = mmap(NULL, (size_t)size, prot, flags, mem_range->fd_, (off_t)start);
  if (addr == MAP_FAILED) {
    mp4_log_message(MP4_LOG_ERROR, "Unable to make file mapping\n");
    return NULL;
  }

  // The advice is a hint for read-ahead. The mapping works without it, so a failure is logged and
  // otherwise ignored.
  if (mem_range->read_only_ && madvise(addr, (size_t)size, MADV_SEQUENTIAL) != 0)
    mp4_log_message(MP4_LOG_ERROR, "Unable to advise file mapping\n");

  mem_range->mmap_addr_ = addr;
  mem_range->mmap_offset_ = start;
  mem_range->mmap_size_ = size;

  return (unsigned char*)addr + (offset - start);
}

void mem_range_exit(mem_range_t* mem_range)
{
  if (mem_range == NULL)
    return;
  mem_range_unmap(mem_range);
  if (mem_range->fd_ != -1)
    close(mem_range->fd_);
  free(mem_range);
}

/* ------------------------------------------------------------------ */
/* Opening a media file                                                */

namespace {

unsigned int atom_header_size(mp4_atom_t const* atom)
{
  return atom->short_size_ == 1 ? 16 : 8;
}

// Places the stream at the mfra box that a trailing mfro box points to, or
// at the start of the file when there is no usable mfro box.
void seek_mfra(mp4_context_t* mp4_context, uint64_t filesize)
{
  FILE* infile = mp4_context->infile;
  unsigned char mfro[16];

  // The mfro box is expected to be the last 16 bytes of the file: size, type, version with flags,
  // and the length of the whole mfra box. Each failure rewinds, so the scan in mp4_open_fd then
  // walks the file from the first box.
  if (filesize < 16 || fseeko(infile, (off_t)(filesize - 16), SEEK_SET) != 0 || fread(mfro, 1, 16, infile) != 16) {
    MP4_ERROR(mp4_context, "Error reading mfro header\n");
    fseeko(infile, 0, SEEK_SET);
    return;
  }

  uint64_t const mfra_size = read_32(mfro + 12);
  if (read_32(mfro + 4) != FOURCC('m', 'f', 'r', 'o') || mfra_size > filesize) {
    MP4_ERROR(mp4_context, "Error parsing mfro header\n");
    fseeko(infile, 0, SEEK_SET);
    return;
  }

  // The stored length is counted back from the end of the file: a file of 10000 bytes with an mfra
  // length of 300 puts the stream at 9700.
  fseeko(infile, (off_t)(filesize - mfra_size), SEEK_SET);
}

// True when the first track's sample table lacks a chunk offset box, as
// in files of one encoder that leaves the moof offsets wrong.
int first_track_lacks_stco(moov_t const* moov)
{
  if (moov == NULL || moov->tracks_ == 0)
    return 0;
  trak_t const* trak = moov->traks_[0];
  // A track whose boxes are incomplete counts as not lacking the table, so the offset adjustment
  // in open_moof needs a fully present chain down to stbl.
  if (trak == NULL || trak->mdia_ == NULL || trak->mdia_->minf_ == NULL || trak->mdia_->minf_->stbl_ == NULL)
    return 0;
  return trak->mdia_->minf_->stbl_->stco_ == NULL;
}

int open_moov(mp4_context_t* mp4_context, mp4_atom_t const* atom)
{
  // A later moov box replaces an earlier one. The pointers are cleared at once because a failure
  // below makes mp4_open_fd run mp4_context_exit, which would otherwise free them a second time.
  free(mp4_context->moov_data);
  mp4_context->moov_data = NULL;
  if (mp4_context->moov != NULL) {
    moov_exit(mp4_context->moov);
    mp4_context->moov = NULL;
  }

  mp4_context->moov_atom = *atom;
  mp4_context->moov_data = read_box(mp4_context, mp4_context->infile, atom);
  if (mp4_context->moov_data == NULL)
    return 0;

  unsigned int const header_size = atom_header_size(atom);
  // The subtraction cannot underflow, as mp4_atom_read_header has refused boxes shorter than their
  // header. The raw buffer stays in the context until mp4_context_exit.
  mp4_context->moov = (moov_t*)moov_read(mp4_context, NULL, mp4_context->moov_data + header_size,
                                         atom->size_ - header_size);
  if (mp4_context->moov == NULL || mp4_context->moov->mvhd_ == NULL) {
    MP4_ERROR(mp4_context, "Error parsing moov header\n");
    return 0;
  }
  return 1;
}

int open_moof(mp4_context_t* mp4_context, mp4_atom_t const* atom)
{
  // Fragments add their samples to the tracks of the movie read so far.
  if (mp4_context->moov == NULL) {
    MP4_ERROR(mp4_context, "Error parsing moof header\n");
    return 0;
  }

  unsigned char* moof_data = read_box(mp4_context, mp4_context->infile, atom);
  if (moof_data == NULL)
    return 0;

  mp4_context->moof_offset_ = atom->start_;
  if (first_track_lacks_stco(mp4_context->moov)) {
    MP4_ERROR(mp4_context, "Fixing invalid offsets for Expression Encoder file\n");
    // This is the first payload byte of a box that directly follows the moof and has an 8-byte
    // header. A moof at 5000 of 600 bytes gives 5608 instead of 5000. It must be set before
    // moof_read is called with the context.
    mp4_context->moof_offset_ = atom->start_ + atom->size_ + 8;
  }

  unsigned int const header_size = atom_header_size(atom);
  moof_t* moof = (moof_t*)moof_read(mp4_context, NULL, moof_data + header_size, atom->size_ - header_size);
  // The raw bytes are released before the result is examined, so both outcomes free them. The
  // parsed record is dropped as well below; what lasts is what parsing added to the movie.
  free(moof_data);
  if (moof == NULL) {
    MP4_ERROR(mp4_context, "Error parsing moof header\n");
    return 0;
  }
  moof_exit(moof);
  return 1;
}

int open_mfra(mp4_context_t* mp4_context, mp4_atom_t const* atom)
{
  free(mp4_context->mfra_data);
  mp4_context->mfra_atom = *atom;
  // The result overwrites the freed pointer even when it is null, so mp4_context_exit does not
  // meet a stale one.
  mp4_context->mfra_data = read_box(mp4_context, mp4_context->infile, atom);
  return mp4_context->mfra_data != NULL;
}

}  // namespace

// Enough for a day of one-second fragments of several tracks.
uint32_t const max_top_level_boxes = 1000000;

mp4_context_t* mp4_open(char const* filename, int64_t filesize, int mp4_open_flags, int verbose)
{
  return mp4_open_fd(-1, filename, filesize, mp4_open_flags, verbose);
}

// Opens by descriptor when `source` is 0 or more, by name otherwise. The descriptor is duplicated,
// so the caller still owns and closes `source`. `filename` is copied in both cases and must not be
// null. Release the result with mp4_close.
mp4_context_t* mp4_open_fd(int source, char const* filename, int64_t filesize, int mp4_open_flags, int verbose)
{
  mp4_context_t* mp4_context = (mp4_context_t*)calloc(1, sizeof(mp4_context_t));
  if (mp4_context == NULL)
    return NULL;
  mp4_context->verbose_ = verbose;
  // A size of zero or less becomes 0, which ends the scan before its first box and makes the open
  // fail for want of a moov. The caller must pass the real length.
  mp4_context->filesize_ = filesize > 0 ? (uint64_t)filesize : 0;
  mp4_context->filename_ = strdup(filename);
  if (mp4_context->filename_ == NULL) {
    mp4_context_exit(mp4_context);
    return NULL;
  }

  // A duplicated descriptor starts at the offset where `source` stands, and the scan begins there
  // unless seek_mfra moves it, so hand over a descriptor positioned on a box.
  int const fd = source >= 0 ? mp4_dup_regular_file(source) : open_regular_file(filename);
  mp4_context->infile = fd >= 0 ? fdopen(fd, "rb") : NULL;
  if (mp4_context->infile == NULL) {
    // When fdopen fails the descriptor still belongs to this function. After success fclose in
    // mp4_context_exit closes it.
    if (fd >= 0)
      close(fd);
    mp4_context_exit(mp4_context);
    return NULL;
  }

  uint64_t const size = mp4_context->filesize_;
  if (mp4_open_flags == MP4_OPEN_MFRA)
    seek_mfra(mp4_context, size);

  for (uint32_t boxes = 0;; ++boxes) {
    off_t const position = ftello(mp4_context->infile);
    if (position < 0 || (uint64_t)position >= size)
      break;
    // A real file has a few boxes, or two per movie fragment; millions of
    // tiny boxes would only make the scan take seconds.
    if (boxes == max_top_level_boxes) {
      MP4_ERROR(mp4_context, "Error: more than %u top-level boxes\n", max_top_level_boxes);
      mp4_context_exit(mp4_context);
      return NULL;
    }

    mp4_atom_t atom;
    // An unreadable header ends the scan without failing the open by itself. The checks after the
    // loop decide whether enough was found before it.
    if (!mp4_atom_read_header(mp4_context, mp4_context->infile, &atom))
      break;

    // Nothing is read or kept from a box that claims more than the file has.
    if (atom.end_ > size) {
      MP4_ERROR(mp4_context, "Reached end of file prematurely\n");
      mp4_context_exit(mp4_context);
      return NULL;
    }

    int ok = 1;
    switch (atom.type_) {
    case FOURCC('f', 't', 'y', 'p'):
      mp4_context->ftyp_atom = atom;
      break;
    case FOURCC('m', 'o', 'o', 'v'):
      ok = open_moov(mp4_context, &atom);
      break;
    case FOURCC('m', 'o', 'o', 'f'):
      ok = open_moof(mp4_context, &atom);
      break;
    case FOURCC('m', 'd', 'a', 't'):
      // The location is recorded and the media data stays unread. With several mdat boxes the last
      // one seen is kept.
      mp4_context->mdat_atom = atom;
      break;
    case FOURCC('m', 'f', 'r', 'a'):
      ok = open_mfra(mp4_context, &atom);
      break;
    default:
      break;
    }
    if (!ok) {
      mp4_context_exit(mp4_context);
      return NULL;
    }

    // The handlers leave the stream in different places, so the next header is found by seeking to
    // the end recorded for this box. This also skips the content of boxes that are not read.
    if (fseeko(mp4_context->infile, (off_t)atom.end_, SEEK_SET) != 0)
      break;

    // The context starts zeroed and accepted boxes have at least 8 bytes, so a non-zero size_
    // means the box was seen. This early return does not require an mdat.
    if (mp4_open_flags == MP4_OPEN_MOOV && mp4_context->moov_atom.size_ != 0)
      return mp4_context;
    // The context returned here may have no moov, because the scan can start directly at the mfra
    // box. Callers in this mode must check before using it.
    if (mp4_open_flags == MP4_OPEN_MFRA && mp4_context->mfra_atom.size_ != 0)
      return mp4_context;
  }

  if (mp4_context->moov == NULL) {
    MP4_ERROR(mp4_context, "Error: moov atom not found\n");
    mp4_context_exit(mp4_context);
    return NULL;
  }
  if (mp4_context->mdat_atom.size_ == 0) {
    MP4_ERROR(mp4_context, "Error: mdat atom not found\n");
    mp4_context_exit(mp4_context);
    return NULL;
  }

  return mp4_context;
}

// Also cleans up half-built contexts: calloc left unset fields null, and each is either tested or
// passed to free, which ignores null.
void mp4_context_exit(mp4_context_t* mp4_context)
{
  if (mp4_context == NULL)
    return;
  free(mp4_context->filename_);
  if (mp4_context->infile != NULL)
    fclose(mp4_context->infile);
  free(mp4_context->moov_data);
  free(mp4_context->mfra_data);
  if (mp4_context->moov != NULL)
    moov_exit(mp4_context->moov);
  free(mp4_context);
}

void mp4_close(mp4_context_t* mp4_context)
{
  mp4_context_exit(mp4_context);
}

/* ------------------------------------------------------------------ */
/* Movie and track records                                             */

unknown_atom_t* unknown_atom_init(void)
{
  return (unknown_atom_t*)calloc(1, sizeof(unknown_atom_t));
}

void unknown_atom_exit(unknown_atom_t* atom)
{
  // Frees the whole list, not one node, and accepts an empty one. The link is read before its node
  // is freed.
  while (atom != NULL) {
    unknown_atom_t* next = atom->next_;
    free(atom->atom_);
    free(atom);
    atom = next;
  }
}

moov_t* moov_init(void)
{
  return (moov_t*)calloc(1, sizeof(moov_t));
}

// The record itself must not be null, but its children may be, so a tree abandoned halfway through
// parsing can be released from the top. The other exit functions for nested records work the same
// way.
void moov_exit(moov_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->mvhd_ != NULL)
    mvhd_exit(atom->mvhd_);
  for (uint32_t i = 0; i != used_slots(atom->tracks_); ++i) {
    if (atom->traks_[i] != NULL)
      trak_exit(atom->traks_[i]);
  }
  if (atom->mvex_ != NULL)
    mvex_exit(atom->mvex_);
  free(atom);
}

mvhd_t* mvhd_init(void)
{
  mvhd_t* atom = (mvhd_t*)calloc(1, sizeof(mvhd_t));
  if (atom == NULL)
    return NULL;
  atom->version_ = 1;
  atom->creation_time_ = seconds_since_1904();
  atom->modification_time_ = atom->creation_time_;
  // Ten million ticks per second, so one tick is 100 nanoseconds. The version of 1 set above
  // selects 64-bit times in the box.
  atom->timescale_ = 10000000;
  // Rate is 16.16 fixed point and volume 8.8, so both values mean 1.0.
  atom->rate_ = 0x00010000;
  atom->volume_ = 0x0100;
  set_unity_matrix(atom->matrix_);
  atom->next_track_id_ = 1;
  return atom;
}

mvhd_t* mvhd_copy(mvhd_t const* rhs)
{
  return copy_record(rhs);
}

void mvhd_exit(mvhd_t* atom)
{
  free(atom);
}

trak_t* trak_init(void)
{
  return (trak_t*)calloc(1, sizeof(trak_t));
}

void trak_exit(trak_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->tkhd_ != NULL)
    tkhd_exit(atom->tkhd_);
  if (atom->mdia_ != NULL)
    mdia_exit(atom->mdia_);
  if (atom->edts_ != NULL)
    edts_exit(atom->edts_);
  // The chunk and sample arrays belong to the track. They are flat, so one free each is enough.
  free(atom->chunks_);
  free(atom->samples_);
  free(atom);
}

tkhd_t* tkhd_init(void)
{
  tkhd_t* atom = (tkhd_t*)calloc(1, sizeof(tkhd_t));
  if (atom == NULL)
    return NULL;
  atom->version_ = 1;
  // Three bits: track enabled (1), used in the movie (2) and used in the preview (4).
  atom->flags_ = 7;
  atom->creation_time_ = seconds_since_1904();
  atom->modification_time_ = atom->creation_time_;
  atom->volume_ = 0x0100;
  set_unity_matrix(atom->matrix_);
  return atom;
}

tkhd_t* tkhd_copy(tkhd_t const* rhs)
{
  return copy_record(rhs);
}

void tkhd_exit(tkhd_t* atom)
{
  free(atom);
}

mdia_t* mdia_init(void)
{
  return (mdia_t*)calloc(1, sizeof(mdia_t));
}

void mdia_exit(mdia_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->mdhd_ != NULL)
    mdhd_exit(atom->mdhd_);
  if (atom->hdlr_ != NULL)
    hdlr_exit(atom->hdlr_);
  if (atom->minf_ != NULL)
    minf_exit(atom->minf_);
  free(atom);
}

mdhd_t* mdhd_init(void)
{
  mdhd_t* atom = (mdhd_t*)calloc(1, sizeof(mdhd_t));
  if (atom == NULL)
    return NULL;
  atom->version_ = 1;
  atom->creation_time_ = seconds_since_1904();
  atom->modification_time_ = atom->creation_time_;
  atom->timescale_ = 10000000;
  atom->language_[0] = 0x7f;
  atom->language_[1] = 0x7f;
  atom->language_[2] = 0x7f;
  return atom;
}

mdhd_t* mdhd_copy(mdhd_t const* rhs)
{
  return copy_record(rhs);
}

void mdhd_exit(mdhd_t* atom)
{
  free(atom);
}

hdlr_t* hdlr_init(void)
{
  return (hdlr_t*)calloc(1, sizeof(hdlr_t));
}

hdlr_t* hdlr_copy(hdlr_t const* rhs)
{
  hdlr_t* atom = copy_record(rhs);
  if (atom == NULL)
    return NULL;
  int failed = 0;
  // After the bitwise copy name_ still points at the source's text, and hdlr_exit would free it
  // from there. It is replaced before anything can fail; a failed copy leaves null, so the cleanup
  // touches this record alone.
  atom->name_ = dup_text(rhs->name_, &failed);
  if (failed) {
    hdlr_exit(atom);
    return NULL;
  }
  return atom;
}

void hdlr_exit(hdlr_t* atom)
{
  free(atom->name_);
  free(atom);
}

minf_t* minf_init(void)
{
  return (minf_t*)calloc(1, sizeof(minf_t));
}

void minf_exit(minf_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->vmhd_ != NULL)
    vmhd_exit(atom->vmhd_);
  if (atom->smhd_ != NULL)
    smhd_exit(atom->smhd_);
  if (atom->dinf_ != NULL)
    dinf_exit(atom->dinf_);
  if (atom->stbl_ != NULL)
    stbl_exit(atom->stbl_);
  free(atom);
}

vmhd_t* vmhd_init(void)
{
  vmhd_t* atom = (vmhd_t*)calloc(1, sizeof(vmhd_t));
  if (atom != NULL)
    atom->flags_ = 1;
  return atom;
}

vmhd_t* vmhd_copy(vmhd_t const* rhs)
{
  return copy_record(rhs);
}

void vmhd_exit(vmhd_t* atom)
{
  free(atom);
}

smhd_t* smhd_init(void)
{
  return (smhd_t*)calloc(1, sizeof(smhd_t));
}

smhd_t* smhd_copy(smhd_t const* rhs)
{
  return copy_record(rhs);
}

void smhd_exit(smhd_t* atom)
{
  free(atom);
}

dinf_t* dinf_init(void)
{
  return (dinf_t*)calloc(1, sizeof(dinf_t));
}

dinf_t* dinf_copy(dinf_t const* rhs)
{
  dinf_t* atom = dinf_init();
  if (atom == NULL)
    return NULL;
  if (rhs->dref_ != NULL) {
    // The nested record is copied in depth, so source and copy can be released independently. A
    // source without a dref gives a copy without one.
    atom->dref_ = dref_copy(rhs->dref_);
    if (atom->dref_ == NULL) {
      dinf_exit(atom);
      return NULL;
    }
  }
  return atom;
}

void dinf_exit(dinf_t* atom)
{
  if (atom->dref_ != NULL)
    dref_exit(atom->dref_);
  free(atom);
}

dref_t* dref_init(void)
{
  return (dref_t*)calloc(1, sizeof(dref_t));
}

dref_t* dref_copy(dref_t const* rhs)
{
  dref_t* atom = dref_init();
  if (atom == NULL)
    return NULL;
  atom->version_ = rhs->version_;
  atom->flags_ = rhs->flags_;
  if (rhs->entry_count_ == 0 || rhs->table_ == NULL)
    return atom;

  atom->table_ = (dref_table_t*)calloc(rhs->entry_count_, sizeof(dref_table_t));
  if (atom->table_ == NULL) {
    dref_exit(atom);
    return NULL;
  }
  // The count can be set before the entries are filled because calloc zeroed them: dref_exit may
  // then walk the full table after a failure partway, and freeing null texts does nothing.
  atom->entry_count_ = rhs->entry_count_;
  for (uint32_t i = 0; i != rhs->entry_count_; ++i) {
    dref_table_t const* from = &rhs->table_[i];
    dref_table_t* to = &atom->table_[i];
    dref_table_assign(to, from);
    // dref_table_assign returns nothing, so a failed copy is recognised by a text that the source
    // has and the copy lacks.
    if ((from->name_ != NULL && to->name_ == NULL) || (from->location_ != NULL && to->location_ == NULL)) {
      dref_exit(atom);
      return NULL;
    }
  }
  return atom;
}

void dref_exit(dref_t* atom)
{
  if (atom->table_ != NULL) {
    for (uint32_t i = 0; i != atom->entry_count_; ++i)
      dref_table_exit(&atom->table_[i]);
    free(atom->table_);
  }
  free(atom);
}

void dref_table_init(dref_table_t* entry)
{
  entry->flags_ = 0;
  entry->name_ = NULL;
  entry->location_ = NULL;
}

// The old pointers of `lhs` are overwritten without being freed, so it must be a fresh or released
// entry. A text that could not be copied is left null, and the caller has to check for that.
void dref_table_assign(dref_table_t* lhs, dref_table_t const* rhs)
{
  int failed = 0;
  lhs->flags_ = rhs->flags_;
  lhs->name_ = dup_text(rhs->name_, &failed);
  lhs->location_ = dup_text(rhs->location_, &failed);
}

void dref_table_exit(dref_table_t* entry)
{
  free(entry->name_);
  free(entry->location_);
  entry->name_ = NULL;
  entry->location_ = NULL;
}

edts_t* edts_init(void)
{
  return (edts_t*)calloc(1, sizeof(edts_t));
}

void edts_exit(edts_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->elst_ != NULL)
    elst_exit(atom->elst_);
  free(atom);
}

elst_t* elst_init(void)
{
  elst_t* atom = (elst_t*)calloc(1, sizeof(elst_t));
  if (atom != NULL)
    atom->version_ = 1;
  return atom;
}

void elst_exit(elst_t* atom)
{
  free(atom->table_);
  free(atom);
}

/* ------------------------------------------------------------------ */
/* Sample tables                                                       */

stbl_t* stbl_init(void)
{
  return (stbl_t*)calloc(1, sizeof(stbl_t));
}

void stbl_exit(stbl_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->stsd_ != NULL)
    stsd_exit(atom->stsd_);
  if (atom->stts_ != NULL)
    stts_exit(atom->stts_);
  if (atom->stss_ != NULL)
    stss_exit(atom->stss_);
  if (atom->stsc_ != NULL)
    stsc_exit(atom->stsc_);
  if (atom->stsz_ != NULL)
    stsz_exit(atom->stsz_);
  if (atom->stco_ != NULL)
    stco_exit(atom->stco_);
  if (atom->ctts_ != NULL)
    ctts_exit(atom->ctts_);
  free(atom);
}

stts_t* stts_init(void)
{
  return (stts_t*)calloc(1, sizeof(stts_t));
}

void stts_exit(stts_t* atom)
{
  free(atom->table_);
  free(atom);
}

ctts_t* ctts_init(void)
{
  return (ctts_t*)calloc(1, sizeof(ctts_t));
}

void ctts_exit(ctts_t* atom)
{
  free(atom->table_);
  free(atom);
}

stss_t* stss_init(void)
{
  return (stss_t*)calloc(1, sizeof(stss_t));
}

void stss_exit(stss_t* atom)
{
  free(atom->sample_numbers_);
  free(atom);
}

stsc_t* stsc_init(void)
{
  return (stsc_t*)calloc(1, sizeof(stsc_t));
}

void stsc_exit(stsc_t* atom)
{
  free(atom->table_);
  free(atom);
}

stsz_t* stsz_init(void)
{
  return (stsz_t*)calloc(1, sizeof(stsz_t));
}

void stsz_exit(stsz_t* atom)
{
  free(atom->sample_sizes_);
  free(atom);
}

stco_t* stco_init(void)
{
  return (stco_t*)calloc(1, sizeof(stco_t));
}

void stco_exit(stco_t* atom)
{
  free(atom->chunk_offsets_);
  free(atom);
}

/* ------------------------------------------------------------------ */
/* Sample descriptions                                                 */

uint32_t const aac_samplerates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  7350,  0,     0,     0};

stsd_t* stsd_init(void)
{
  return (stsd_t*)calloc(1, sizeof(stsd_t));
}

stsd_t* stsd_copy(stsd_t const* rhs)
{
  stsd_t* atom = stsd_init();
  if (atom == NULL)
    return NULL;
  atom->version_ = rhs->version_;
  atom->flags_ = rhs->flags_;
  if (rhs->entries_ == 0 || rhs->sample_entries_ == NULL)
    return atom;

  atom->sample_entries_ = (sample_entry_t*)calloc(rhs->entries_, sizeof(sample_entry_t));
  if (atom->sample_entries_ == NULL) {
    stsd_exit(atom);
    return NULL;
  }
  for (uint32_t i = 0; i != rhs->entries_; ++i) {
    if (!sample_entry_assign(&atom->sample_entries_[i], &rhs->sample_entries_[i])) {
      // sample_entry_assign has already emptied the entry that failed, so the count covers just
      // the finished ones. A failure at index 2 makes stsd_exit release entries 0 and 1.
      atom->entries_ = i;
      stsd_exit(atom);
      return NULL;
    }
  }
  atom->entries_ = rhs->entries_;
  return atom;
}

void stsd_exit(stsd_t* atom)
{
  if (atom->sample_entries_ != NULL) {
    for (uint32_t i = 0; i != atom->entries_; ++i)
      sample_entry_exit(&atom->sample_entries_[i]);
    free(atom->sample_entries_);
  }
  free(atom);
}

// Overwrites the pointers without freeing them, so use it on new memory or after
// sample_entry_exit. The audio defaults are stereo, 44100 Hz and 16 bits.
void sample_entry_init(sample_entry_t* sample_entry)
{
  sample_entry->len_ = 0;
  sample_entry->buf_ = NULL;
  sample_entry->video_ = NULL;
  sample_entry->audio_ = NULL;
  sample_entry->codec_private_data_length_ = 0;
  sample_entry->codec_private_data_ = NULL;
  sample_entry->nal_unit_length_ = 0;
  sample_entry->sps_length_ = 0;
  sample_entry->sps_ = NULL;
  sample_entry->pps_length_ = 0;
  sample_entry->pps_ = NULL;
  sample_entry->wFormatTag = 0;
  sample_entry->nChannels = 2;
  sample_entry->nSamplesPerSec = 44100;
  sample_entry->nAvgBytesPerSec = 0;
  sample_entry->nBlockAlign = 0;
  sample_entry->wBitsPerSample = 16;
  sample_entry->max_bitrate_ = 0;
  sample_entry->avg_bitrate_ = 0;
}

namespace {

// A pointer into the source entry's payload becomes the same offset in the
// copy's payload; a pointer to memory elsewhere is kept as it is.
unsigned char const* repoint(unsigned char const* p, sample_entry_t const* from, sample_entry_t const* to)
{
  if (p == NULL || from->buf_ == NULL || to->buf_ == NULL)
    return p;
  // The comparison is done on integers because ordering pointers into unrelated blocks is not
  // defined in C++.
  uintptr_t const begin = (uintptr_t)from->buf_;
  uintptr_t const at = (uintptr_t)p;
  // An offset equal to len_ is accepted, so a pointer just past the payload moves along too. With
  // a payload of 64 bytes, a pointer 16 bytes in becomes the copy's buf_ + 16.
  if (at < begin || at - begin > from->len_)
    return p;
  return to->buf_ + (at - begin);
}

}  // namespace

// Makes `lhs` an independent deep copy; returns 0 with `lhs` reset to defaults when memory runs
// out. Whatever `lhs` owned before is overwritten, not freed, and the two arguments must be
// different entries.
int sample_entry_assign(sample_entry_t* lhs, sample_entry_t const* rhs)
{
  *lhs = *rhs;
  // The struct copy made these three point at the source's memory. They are cleared before the
  // first allocation so that the failure path cannot free what `rhs` owns.
  lhs->buf_ = NULL;
  lhs->video_ = NULL;
  lhs->audio_ = NULL;

  int ok = 1;
  if (rhs->buf_ != NULL) {
    lhs->buf_ = (unsigned char*)malloc(rhs->len_ != 0 ? rhs->len_ : 1);
    if (lhs->buf_ == NULL)
      ok = 0;
    else
      memcpy(lhs->buf_, rhs->buf_, rhs->len_);
  }
  if (ok && rhs->video_ != NULL) {
    lhs->video_ = copy_record(rhs->video_);
    ok = lhs->video_ != NULL;
  }
  if (ok && rhs->audio_ != NULL) {
    lhs->audio_ = copy_record(rhs->audio_);
    ok = lhs->audio_ != NULL;
  }
  if (!ok) {
    sample_entry_exit(lhs);
    // The borrowed codec, SPS and PPS pointers still refer to the source at this point. Zeroing
    // clears them along with the fields that sample_entry_init does not set.
    memset(lhs, 0, sizeof *lhs);
    sample_entry_init(lhs);
    return 0;
  }

  // These run last because repoint needs the new payload buffer to be in place.
  lhs->codec_private_data_ = repoint(rhs->codec_private_data_, rhs, lhs);
  lhs->sps_ = repoint(rhs->sps_, rhs, lhs);
  lhs->pps_ = repoint(rhs->pps_, rhs, lhs);
  return 1;
}

// codec_private_data_, sps_ and pps_ are not freed, since they are treated as views into buf_ or
// into memory owned elsewhere. Those into buf_ dangle after this call, so set the entry up again
// before reusing it.
void sample_entry_exit(sample_entry_t* sample_entry)
{
  free(sample_entry->buf_);
  free(sample_entry->video_);
  free(sample_entry->audio_);
  sample_entry->buf_ = NULL;
  sample_entry->video_ = NULL;
  sample_entry->audio_ = NULL;
}

video_sample_entry_t* video_sample_entry_init(void)
{
  video_sample_entry_t* entry = (video_sample_entry_t*)calloc(1, sizeof(video_sample_entry_t));
  if (entry == NULL)
    return NULL;
  // 72 dots per inch in 16.16 fixed point, as 0x48 is 72. The depth of 0x18 is 24 bits, and a
  // colour table id of -1 means that there is no table.
  entry->horiz_resolution_ = 0x00480000;
  entry->vert_resolution_ = 0x00480000;
  entry->frame_count_ = 1;
  entry->depth_ = 0x18;
  entry->color_table_id_ = -1;
  return entry;
}

audio_sample_entry_t* audio_sample_entry_init(void)
{
  audio_sample_entry_t* entry = (audio_sample_entry_t*)calloc(1, sizeof(audio_sample_entry_t));
  if (entry == NULL)
    return NULL;
  entry->channel_count_ = 2;
  entry->sample_size_ = 16;
  return entry;
}

namespace {

unsigned int mp4_samplerate_to_index(uint32_t samplerate)
{
  // The search covers the 13 real rates and stops before the zero padding, so a rate of 0 does not
  // match index 13. 48000 gives 3; a rate not in the table falls back to 4, which is 44100.
  for (unsigned int i = 0; i != 13; ++i) {
    if (aac_samplerates[i] == samplerate)
      return i;
  }
  return 4;
}

}  // namespace

// Builds the 7-byte ADTS header to put in front of one raw AAC frame of `sample_size` bytes. `buf`
// must have room for 7 bytes.
void sample_entry_get_adts(sample_entry_t const* sample_entry, unsigned int sample_size, unsigned char* buf)
{
  unsigned int const syncword = 0xfff;
  unsigned int const id = 0;
  unsigned int const layer = 0;
  // A value of 1 says that no checksum follows, which is what makes the header 7 bytes long
  // instead of 9.
  unsigned int const protection_absent = 1;
  // ADTS stores the audio object type less one, so 1 stands for AAC LC. It is fixed and not taken
  // from the sample entry.
  unsigned int const profile = 1;
  unsigned int const sampling_frequency_index = mp4_samplerate_to_index(sample_entry->nSamplesPerSec);
  unsigned int const private_bit = 0;
  // Values that do not fit their fields are clamped to the largest value
  // of the field rather than spilling into the neighbouring bits.
  unsigned int const channel_configuration = sample_entry->nChannels > 7 ? 7 : sample_entry->nChannels;
  unsigned int const original_copy = 0;
  unsigned int const home = 0;
  unsigned int const copyright_identification_bit = 0;
  unsigned int const copyright_identification_start = 0;
  // The length field counts the header as well, and the sum is 64 bits wide so that it cannot
  // wrap. A 500-byte sample gives 507; the field has 13 bits, so 8191 is the ceiling.
  uint64_t const frame_length = (uint64_t)sample_size + 7;
  unsigned int const aac_frame_length = frame_length > 0x1fff ? 0x1fff : (unsigned int)frame_length;
  // All eleven bits set is the value used for variable bitrate streams.
  unsigned int const adts_buffer_fullness = 0x7ff;
  unsigned int const no_raw_data_blocks_in_frame = 0;

  // The fields are pushed in from the right, so their order here is their order in the stream. The
  // widths add up to 56 bits, exactly the 7 bytes written below.
  uint64_t header = 0;
  header = header << 12 | syncword;
  header = header << 1 | id;
  header = header << 2 | layer;
  header = header << 1 | protection_absent;
  header = header << 2 | profile;
  header = header << 4 | sampling_frequency_index;
  header = header << 1 | private_bit;
  header = header << 3 | channel_configuration;
  header = header << 1 | original_copy;
  header = header << 1 | home;
  header = header << 1 | copyright_identification_bit;
  header = header << 1 | copyright_identification_start;
  header = header << 13 | aac_frame_length;
  header = header << 11 | adts_buffer_fullness;
  header = header << 2 | no_raw_data_blocks_in_frame;

  // The most significant byte goes first: byte 0 is header >> 48. With the constants above the
  // first two bytes are 0xff and 0xf1.
  for (int i = 0; i != 7; ++i)
    buf[i] = (unsigned char)(header >> (8 * (6 - i)));
}

/* ------------------------------------------------------------------ */
/* Fragment records                                                    */

mvex_t* mvex_init(void)
{
  return (mvex_t*)calloc(1, sizeof(mvex_t));
}

void mvex_exit(mvex_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  for (uint32_t i = 0; i != used_slots(atom->tracks_); ++i) {
    if (atom->trexs_[i] != NULL)
      trex_exit(atom->trexs_[i]);
  }
  free(atom);
}

trex_t* trex_init(void)
{
  return (trex_t*)calloc(1, sizeof(trex_t));
}

void trex_exit(trex_t* atom)
{
  free(atom);
}

moof_t* moof_init(void)
{
  return (moof_t*)calloc(1, sizeof(moof_t));
}

void moof_exit(moof_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->mfhd_ != NULL)
    mfhd_exit(atom->mfhd_);
  for (uint32_t i = 0; i != used_slots(atom->tracks_); ++i) {
    if (atom->trafs_[i] != NULL)
      traf_exit(atom->trafs_[i]);
  }
  free(atom);
}

mfhd_t* mfhd_init(void)
{
  return (mfhd_t*)calloc(1, sizeof(mfhd_t));
}

void mfhd_exit(mfhd_t* atom)
{
  free(atom);
}

traf_t* traf_init(void)
{
  return (traf_t*)calloc(1, sizeof(traf_t));
}

void traf_exit(traf_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  if (atom->tfhd_ != NULL)
    tfhd_exit(atom->tfhd_);
  trun_t* trun = atom->trun_;
  // trun_exit frees a single run, so the list is walked here, taking each link before its node is
  // gone.
  while (trun != NULL) {
    trun_t* next = trun->next_;
    trun_exit(trun);
    trun = next;
  }
  if (atom->uuid0_ != NULL)
    uuid0_exit(atom->uuid0_);
  if (atom->uuid1_ != NULL)
    uuid1_exit(atom->uuid1_);
  free(atom);
}

tfhd_t* tfhd_init(void)
{
  return (tfhd_t*)calloc(1, sizeof(tfhd_t));
}

void tfhd_exit(tfhd_t* atom)
{
  free(atom);
}

trun_t* trun_init(void)
{
  return (trun_t*)calloc(1, sizeof(trun_t));
}

void trun_exit(trun_t* atom)
{
  free(atom->table_);
  free(atom);
}

uuid0_t* uuid0_init(void)
{
  return (uuid0_t*)calloc(1, sizeof(uuid0_t));
}

void uuid0_exit(uuid0_t* atom)
{
  free(atom);
}

uuid1_t* uuid1_init(void)
{
  return (uuid1_t*)calloc(1, sizeof(uuid1_t));
}

void uuid1_exit(uuid1_t* atom)
{
  free(atom);
}

mfra_t* mfra_init(void)
{
  return (mfra_t*)calloc(1, sizeof(mfra_t));
}

void mfra_exit(mfra_t* atom)
{
  unknown_atom_exit(atom->unknown_atoms_);
  for (uint32_t i = 0; i != used_slots(atom->tracks_); ++i) {
    if (atom->tfras_[i] != NULL)
      tfra_exit(atom->tfras_[i]);
  }
  free(atom);
}

tfra_t* tfra_init(void)
{
  return (tfra_t*)calloc(1, sizeof(tfra_t));
}

void tfra_exit(tfra_t* atom)
{
  free(atom->table_);
  free(atom);
}

// Appends a copy of one row and returns 0, with the existing table intact, when it cannot grow.
// `table` must not point into tfra's own table, since realloc may move that before the row is
// read.
int tfra_add(tfra_t* tfra, tfra_table_t const* table)
{
  if (tfra->number_of_entry_ == UINT32_MAX)
    return 0;
  size_t const rows = (size_t)tfra->number_of_entry_ + 1;
  tfra_table_t* grown = (tfra_table_t*)realloc(tfra->table_, rows * sizeof(tfra_table_t));
  if (grown == NULL)
    return 0;
  // The old pointer is replaced after success is known, because a failed realloc leaves the old
  // block allocated and still in use.
  tfra->table_ = grown;
  tfra->table_[tfra->number_of_entry_] = *table;
  ++tfra->number_of_entry_;
  return 1;
}

// Returns the first match or null. The record still belongs to `mfra`, so the caller must not free
// it.
tfra_t* mfra_get_track(mfra_t const* mfra, uint32_t track_id)
{
  for (uint32_t i = 0; i != used_slots(mfra->tracks_); ++i) {
    tfra_t* tfra = mfra->tfras_[i];
    if (tfra != NULL && tfra->track_id_ == track_id)
      return tfra;
  }
  return NULL;
}

/* ------------------------------------------------------------------ */
/* Queries                                                             */

trak_t* moov_get_track(moov_t const* moov, uint32_t track_id)
{
  for (uint32_t i = 0; i != used_slots(moov->tracks_); ++i) {
    trak_t* trak = moov->traks_[i];
    // Tracks without a header box have no id to compare and are passed over. The result is
    // borrowed from `moov`.
    if (trak != NULL && trak->tkhd_ != NULL && trak->tkhd_->track_id_ == track_id)
      return trak;
  }
  return NULL;
}

uint32_t trak_bitrate(trak_t const* trak)
{
  if (trak->samples_ == NULL || trak->mdia_ == NULL || trak->mdia_->mdhd_ == NULL)
    return 0;
  uint64_t const trak_time_scale = (uint64_t)(int64_t)(int32_t)trak->mdia_->mdhd_->timescale_;

  uint64_t sample_size = 0;
  for (uint32_t i = 0; i != trak->samples_size_; ++i)
    sample_size += trak->samples_[i].size_;

  // This reads one element past the last counted sample. The array must therefore hold
  // samples_size_ + 1 elements, with the end time of the track in the pts_ of the extra one.
  uint64_t const duration = trak->samples_[trak->samples_size_].pts_;
  if (duration == 0)
    return 0;

  // Bytes per second are rounded down first and then turned into bits. 1000000 bytes at a time
  // scale of 1000 and a duration of 8000 give 125000, so the result is 1000000 bits per second.
  return (uint32_t)(sample_size * trak_time_scale / duration) * 8;
}

// Gives the zero-based index of the first sample that starts at or after `time`. With entries of 3
// samples of 10 and 2 samples of 20, time 25 rounds up to sample 3, which starts at 30. A time
// past the end gives the total number of samples, 5.
uint32_t stts_get_sample(stts_t const* stts, uint64_t time)
{
  uint64_t time_count = 0;
  uint64_t ret = 0;
  for (uint32_t i = 0; i != stts->entries_; ++i) {
    uint64_t const count = stts->table_[i].sample_count_;
    uint64_t const duration = stts->table_[i].sample_duration_;
    if (time_count + count * duration >= time) {
      // A zero duration has no whole durations to count: the entry's
      // first sample answers.
      if (duration != 0)
        ret += (time - time_count + duration - 1) / duration;
      return (uint32_t)ret;
    }
    time_count += count * duration;
    ret += count;
  }
  return (uint32_t)ret;
}

// Gives the start time of a zero-based sample by summing whole entries and then the part within
// the matching one. With 3 samples of 10 and 2 of 20, sample 4 starts at 30 + 1 * 20 = 50.
uint64_t stts_get_time(stts_t const* stts, uint32_t sample)
{
  uint64_t sample_count = 0;
  uint64_t ret = 0;
  for (uint32_t i = 0; i != stts->entries_; ++i) {
    uint64_t const count = stts->table_[i].sample_count_;
    uint64_t const duration = stts->table_[i].sample_duration_;
    if (sample_count + count > sample)
      return ret + (sample - sample_count) * duration;
    ret += count * duration;
    sample_count += count;
  }
  // At or past the last sample: the end of the last sample.
  return ret;
}

uint64_t stts_get_duration(stts_t const* stts)
{
  uint64_t duration = 0;
  // The cast makes the product 64 bits wide, as count times duration can exceed 32 bits in a
  // single entry.
  for (uint32_t i = 0; i != stts->entries_; ++i)
    duration += (uint64_t)stts->table_[i].sample_count_ * stts->table_[i].sample_duration_;
  return duration;
}

uint32_t stts_get_samples(stts_t const* stts)
{
  uint32_t samples = 0;
  for (uint32_t i = 0; i != stts->entries_; ++i)
    samples += stts->table_[i].sample_count_;
  return samples;
}

uint32_t ctts_get_samples(ctts_t const* ctts)
{
  uint32_t samples = 0;
  for (uint32_t i = 0; i != ctts->entries_; ++i)
    samples += ctts->table_[i].sample_count_;
  return samples;
}

uint32_t stss_get_nearest_keyframe(stss_t const* stss, uint32_t sample)
{
  // Without a sync sample at or before `sample` the first sample is taken.
  uint32_t keyframe = 1;
  // The numbers must be in ascending order, because the walk stops at the first one beyond
  // `sample`. They count from 1. With keyframes 1, 31 and 61, sample 45 gives 31 and sample 61
  // gives 61.
  for (uint32_t i = 0; i != stss->entries_; ++i) {
    uint32_t const number = stss->sample_numbers_[i];
    if (number > sample)
      break;
    keyframe = number;
    if (number == sample)
      break;
  }
  // Sample numbers start at 1, so a stored 0 is not passed on.
  return keyframe != 0 ? keyframe : 1;
}

uint32_t stbl_get_nearest_keyframe(stbl_t const* stbl, uint32_t sample)
{
  // A track without an stss box has sync samples throughout, so each sample is its own keyframe.
  if (stbl->stss_ == NULL)
    return sample;
  return stss_get_nearest_keyframe(stbl->stss_, sample);
}

uint64_t moov_time_to_trak_time(uint64_t t, int32_t moov_time_scale, int32_t trak_time_scale)
{
  uint64_t const divisor = (uint64_t)(int64_t)moov_time_scale;
  if (divisor == 0)
    return 0;
  // Multiplying before dividing keeps the precision, and the result is rounded down. A time of
  // 5000 at a movie scale of 1000 becomes 450000 at a track scale of 90000.
  return t * (uint64_t)(int64_t)trak_time_scale / divisor;
}

// Because of the rounding a round trip can lose time: 100 at a track scale of 90000 becomes 1 at a
// movie scale of 1000, and converting back gives 90.
uint64_t trak_time_to_moov_time(uint64_t t, int32_t moov_time_scale, int32_t trak_time_scale)
{
  uint64_t const divisor = (uint64_t)(int64_t)trak_time_scale;
  if (divisor == 0)
    return 0;
  return t * (uint64_t)(int64_t)moov_time_scale / divisor;
}

// Presents three runs of rows as one table: the first head_rows_ rows of table_, then
// source_entries_ rows still in their big-endian form, then the rest of table_. With 2 head rows
// and 100 source rows, index 1 reads table_[1], index 50 the source row 48, and index 105
// table_[5]. `i` must lie within the combined table.
extern "C" stsc_table_t stsc_row_at(stsc_t const* stsc, uint32_t i)
{
  if (stsc->source_entries_ == 0 || i < stsc->head_rows_)
    return stsc->table_[i];
  if (i - stsc->head_rows_ >= stsc->source_entries_)
    return stsc->table_[i - stsc->source_entries_];
  // Each stored row is three 32-bit values, 12 bytes in all, so source row 48 begins at byte 576.
  // The multiplication is done in 64 bits to keep large tables from wrapping.
  unsigned char const* row = stsc->source_rows_ + uint64_t(i - stsc->head_rows_) * 12;
  stsc_table_t held;
  // Stored chunk numbers count from 1, so one is taken off to count from 0, and
  // source_chunk_shift_ moves the result further down. Rows in table_ are returned as they are,
  // without this step.
  held.chunk_ = read_32(row) - 1 - stsc->source_chunk_shift_;
  held.samples_ = read_32(row + 4);
  held.id_ = read_32(row + 8);
  return held;
}
