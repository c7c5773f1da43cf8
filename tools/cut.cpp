// corvena cut SOURCE [QUERY] [-o OUT] [--exact-start] [-v]...
//
// Answers QUERY on SOURCE the way the server would and writes the body to
// OUT (standard output by default). The status goes to standard error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "moov.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "output_bucket.h"

namespace {

// Errors are shown by default; every -v shows one level more.
int const default_verbosity = 1;

void cut_usage(FILE* out)
{
  fprintf(out,
          "usage: corvena cut SOURCE [QUERY] [-o OUT] [--exact-start] [-v]...\n"
          "  QUERY   request options, e.g. 'start=10&end=20' (a leading '?' is allowed)\n"
          "  -o OUT  write the body to OUT instead of standard output\n"
          "  --exact-start  present the cut from the requested start, not from the key frame\n"
          "                 before it (as corvena.exact-start = \"enable\")\n"
          "  -v      more diagnostics (repeat for warnings, then information)\n"
          "Exit status: 0 for 200, 3 for 403, 4 for 404, 5 for 415, 1 for other failures.\n");
}

// The strings point into argv and are not copied. A null query skips option parsing, and a null
// out selects standard output.
struct cut_args_t
{
  char const* source = nullptr;
  char const* query = nullptr;
  char const* out = nullptr;
  int verbose = default_verbosity;
  bool exact_start = false;
};

// Returns 0 on success, else the exit status for a usage error.
int parse_args(int argc, char** argv, cut_args_t* args)
{
  // Options and positional arguments may be mixed: the first argument that is not an option
  // becomes the source, the second the query, and a third is an error.
  for (int i = 1; i < argc; ++i) {
    char const* arg = argv[i];
    if (strcmp(arg, "-o") == 0) {
      if (i + 1 == argc) {
        fprintf(stderr, "corvena cut: -o needs a file name\n");
        return 2;
      }
      args->out = argv[++i];
    } else if (strcmp(arg, "--exact-start") == 0) {
      args->exact_start = true;
    } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      cut_usage(stdout);
      // -1 is no exit status: it tells command_cut that help was printed, so that it returns 0
      // without showing the usage again.
      return -1;
    } else if (arg[0] == '-' && arg[1] == 'v' && strspn(arg + 1, "v") == strlen(arg + 1)) {
      args->verbose += static_cast<int>(strlen(arg + 1));
    } else if (arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "corvena cut: unknown option '%s'\n", arg);
      return 2;
    } else if (args->source == nullptr) {
      args->source = arg;
    } else if (args->query == nullptr) {
      args->query = arg;
    } else {
      fprintf(stderr, "corvena cut: unexpected argument '%s'\n", arg);
      return 2;
    }
  }
  // Checked only after the loop, since options may stand before the source.
  if (args->source == nullptr) {
    fprintf(stderr, "corvena cut: no SOURCE given\n");
    return 2;
  }
  return 0;
}

int exit_status_for(int status)
{
  switch (status) {
  case 200:
    return 0;
  case 403:
    return 3;
  case 404:
    return 4;
  case 415:
    return 5;
  default:
    return 1;
  }
}

// Loops because write may take fewer bytes than offered. On failure errno is left as write set it,
// for the caller's message; a size of 0 succeeds without a call.
bool write_all(int fd, unsigned char const* data, uint64_t size)
{
  while (size != 0) {
    // Capping a call at 1 GiB keeps the 64-bit size within what size_t and the ssize_t result can
    // hold.
    size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
    ssize_t written = write(fd, data, chunk);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    size -= static_cast<uint64_t>(written);
  }
  return true;
}

// Errors meaning "this primitive cannot copy between these two files",
// after which the next one is tried.
bool unsupported(int error)
{
  return error == EINVAL || error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EBADF ||
         error == ESPIPE;
}

// COPY_UNSUPPORTED may also come after some bytes were copied; the caller's offset and size then
// describe what is left.
enum copy_result_t
{
  COPY_DONE,
  COPY_UNSUPPORTED,
  COPY_FAILED
};

// Copies [*offset, *offset + *size) of in to the current position of out,
// advancing *offset and shrinking *size as bytes go.
copy_result_t copy_with_copy_file_range(int in, int out, off_t* offset, uint64_t* size)
{
  while (*size != 0) {
    size_t chunk = *size > (1u << 30) ? (1u << 30) : static_cast<size_t>(*size);
    // The kernel advances *offset itself. The null output offset makes it write at the file
    // position of out and move it, so the next bucket follows directly.
    ssize_t copied = copy_file_range(in, offset, out, nullptr, chunk, 0);
    if (copied < 0) {
      if (errno == EINTR)
        continue;
      return unsupported(errno) ? COPY_UNSUPPORTED : COPY_FAILED;
    }
    if (copied == 0) {
      // A return of 0 sets no errno, so it is cleared here; write_body takes 0 as the sign that
      // the source ran out and does not print a stale error.
      errno = 0;
      return COPY_FAILED;  // the source ended early
    }
    *size -= static_cast<uint64_t>(copied);
  }
  return COPY_DONE;
}

// Same contract as copy_with_copy_file_range, but sendfile names the output first. With an offset
// pointer it advances *offset and leaves the file position of in alone.
copy_result_t copy_with_sendfile(int in, int out, off_t* offset, uint64_t* size)
{
  while (*size != 0) {
    size_t chunk = *size > (1u << 30) ? (1u << 30) : static_cast<size_t>(*size);
    ssize_t copied = sendfile(out, in, offset, chunk);
    if (copied < 0) {
      if (errno == EINTR)
        continue;
      return unsupported(errno) ? COPY_UNSUPPORTED : COPY_FAILED;
    }
    if (copied == 0) {
      errno = 0;
      return COPY_FAILED;
    }
    *size -= static_cast<uint64_t>(copied);
  }
  return COPY_DONE;
}

copy_result_t copy_with_read_write(int in, int out, off_t* offset, uint64_t* size)
{
  // Static, so the 64 KiB stay off the stack; calls share it and must not run at the same time.
  static unsigned char buffer[1 << 16];
  while (*size != 0) {
    size_t chunk = *size > sizeof buffer ? sizeof buffer : static_cast<size_t>(*size);
    // pread does not move *offset, unlike the two kernel primitives, so the loop adds the count by
    // hand, and only once write_all has written those bytes.
    ssize_t got = pread(in, buffer, chunk, *offset);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return COPY_FAILED;
    }
    if (got == 0) {
      errno = 0;
      return COPY_FAILED;
    }
    if (!write_all(out, buffer, static_cast<uint64_t>(got)))
      return COPY_FAILED;
    *offset += got;
    *size -= static_cast<uint64_t>(got);
  }
  return COPY_DONE;
}

// Listed in the order they are tried; copy_range only ever moves forward through them.
enum copy_method_t
{
  COPY_FILE_RANGE,
  COPY_SENDFILE,
  COPY_READ_WRITE
};

// Copies a byte range of the source with the kernel's copy primitives,
// falling back to plain reads and writes only when neither can be used.
// *method remembers the first primitive that works for the next range.
bool copy_range(int in, int out, uint64_t offset, uint64_t size, copy_method_t* method)
{
  // The attempts share position and size, so a later one resumes where the earlier stopped: if 1
  // GiB of 3 was copied before a primitive was refused, the next starts 1 GiB further on with 2
  // GiB left.
  off_t position = static_cast<off_t>(offset);
  copy_result_t result = COPY_UNSUPPORTED;
  if (*method == COPY_FILE_RANGE) {
    result = copy_with_copy_file_range(in, out, &position, &size);
    if (result == COPY_UNSUPPORTED)
      *method = COPY_SENDFILE;
  }
  // A separate test, not an else, so that a method changed just above is tried at once on the same
  // range. After COPY_FAILED the method stays as it was and no other is tried.
  if (*method == COPY_SENDFILE) {
    result = copy_with_sendfile(in, out, &position, &size);
    if (result == COPY_UNSUPPORTED)
      *method = COPY_READ_WRITE;
  }
  if (*method == COPY_READ_WRITE)
    result = copy_with_read_write(in, out, &position, &size);
  return result == COPY_DONE;
}

// Writes the buckets in list order. The list is circular, so the walk ends on coming back to the
// first one; a null list is an empty body and succeeds.
bool write_body(bucket_t* buckets, int source_fd, uint64_t source_size, int out_fd, char const* out_name)
{
  if (buckets == nullptr)
    return true;
  // Kept across the buckets, so a primitive refused once is not tried again for each range.
  copy_method_t method = COPY_FILE_RANGE;
  bucket_t* bucket = buckets;
  do {
    if (bucket->type_ == BUCKET_TYPE_MEMORY) {
      if (!write_all(out_fd, static_cast<unsigned char const*>(bucket->buf_), bucket->size_)) {
        fprintf(stderr, "corvena cut: cannot write %s: %s\n", out_name, strerror(errno));
        return false;
      }
    } else {
      // Comparing with the space left avoids the sum offset + size, which could wrap. With a
      // source of 1000 bytes, offset 900 and size 200, 200 exceeds the remaining 100 and is
      // refused. The first test keeps the subtraction from going below zero.
      if (bucket->offset_ > source_size || bucket->size_ > source_size - bucket->offset_) {
        fprintf(stderr, "corvena cut: range %" PRIu64 "+%" PRIu64 " lies outside the source\n", bucket->offset_,
                bucket->size_);
        return false;
      }
      if (!copy_range(source_fd, out_fd, bucket->offset_, bucket->size_, &method)) {
        fprintf(stderr, "corvena cut: cannot copy to %s: %s\n", out_name,
                errno != 0 ? strerror(errno) : "the source ended early");
        return false;
      }
    }
    bucket = bucket->next_;
  } while (bucket != buckets);
  return true;
}

// The library's messages: shown on standard error as the verbosity asks,
// and the first error kept as the reason of a refusal.
struct cut_log_t
{
  int verbose = 0;
  std::string reason;
};

// Gets the cut_log_t registered in cut as data. Printing and keeping the reason are independent,
// so an error becomes the reason even if it is not shown.
void cut_log(void* data, int level, char const* message)
{
  auto log = static_cast<cut_log_t*>(data);
  if (level < log->verbose)
    fputs(message, stderr);
  if (level != MP4_LOG_ERROR || !log->reason.empty())
    return;
  char const* text = strstr(message, "(error) ");
  // Skips the 8 characters of "(error) " and whatever precedes them, then stops at the line end:
  // "file.10: (error) bad box\n" leaves "bad box". Without the marker the text is taken from its
  // start.
  text = text != nullptr ? text + 8 : message;
  log->reason.assign(text, text + strcspn(text, "\n"));
}

// Turns the request into a status and a bucket list first and opens the output only afterwards.
// The source descriptor stays open throughout, because file buckets hold just offsets and sizes
// that write_body copies from it.
int cut(cut_args_t const& args)
{
  int source_fd = open(args.source, O_RDONLY);
  struct stat status;
  // fstat runs only if open succeeded, so status is filled in whenever this block is passed. The
  // descriptor is closed after the message, as close could change errno.
  if (source_fd < 0 || fstat(source_fd, &status) != 0) {
    fprintf(stderr, "corvena cut: cannot read %s: %s\n", args.source, strerror(errno));
    if (source_fd >= 0)
      close(source_fd);
    return 1;
  }
  if (!S_ISREG(status.st_mode)) {
    fprintf(stderr, "corvena cut: %s is not a regular file\n", args.source);
    close(source_fd);
    return 1;
  }
  uint64_t source_size = static_cast<uint64_t>(status.st_size);

  mp4_split_options_t* options = mp4_split_options_init();
  if (options == nullptr) {
    fprintf(stderr, "corvena cut: out of memory\n");
    close(source_fd);
    return 1;
  }
  options->exact_start = args.exact_start ? 1 : 0;

  int http_status = 200;
  bucket_t* buckets = nullptr;
  // A query that cannot be parsed is answered with 403 and mp4_process is not called, so buckets
  // stays null.
  if (args.query != nullptr && !mp4_split_options_set(options, args.query, strlen(args.query)))
    http_status = 403;

  cut_log_t log;
  log.verbose = args.verbose;
  if (http_status == 200) {
    // Errors are always asked for: they give the reason of a refusal.
    mp4_set_log_callback(cut_log, &log);
    http_status = mp4_process(args.source, source_size, args.verbose > 1 ? args.verbose : 1, &buckets, options);
    // log is a local variable, so the callback must not outlive this function.
    mp4_set_log_callback(nullptr, nullptr);
  }

  // Goes to standard error because standard output may carry the body.
  fprintf(stderr, "status: %d\n", http_status);
  int exit_status = exit_status_for(http_status);
  switch (http_status) {
  case 403:
    fprintf(stderr, "corvena cut: the requested range lies outside the virtual clip\n");
    break;
  case 404:
    fprintf(stderr, "corvena cut: the requested fragment was not found\n");
    break;
  case 415:
    if (log.reason.empty())
      fprintf(stderr, "corvena cut: %s cannot be served for this request\n", args.source);
    else
      fprintf(stderr, "corvena cut: %s cannot be served for this request: %s\n", args.source, log.reason.c_str());
    break;
  default:
    break;
  }

  // Opening OUT truncates it, so this waits for a 200; a refused request leaves an existing file
  // as it was.
  if (exit_status == 0) {
    int out_fd = STDOUT_FILENO;
    char const* out_name = "standard output";
    if (args.out != nullptr) {
      out_name = args.out;
      out_fd = open(args.out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out_fd < 0) {
        fprintf(stderr, "corvena cut: cannot create %s: %s\n", args.out, strerror(errno));
        exit_status = 1;
      }
    }
    if (out_fd >= 0) {
      if (!write_body(buckets, source_fd, source_size, out_fd, out_name))
        exit_status = 1;
      // Some file systems report a failed write only at close, so its result counts too. Standard
      // output is not ours to close.
      if (args.out != nullptr && close(out_fd) != 0) {
        fprintf(stderr, "corvena cut: cannot write %s: %s\n", args.out, strerror(errno));
        exit_status = 1;
      }
    }
  }

  // Must come after write_body, which reads the memory buckets. The list may still be null here,
  // for example after a rejected query.
  buckets_exit(buckets);
  mp4_split_options_exit(options);
  close(source_fd);
  return exit_status;
}

}  // namespace

int command_cut(int argc, char** argv)
{
  cut_args_t args;
  int usage_status = parse_args(argc, argv, &args);
  // Help was requested and already printed, which counts as success; other nonzero values are
  // usage errors.
  if (usage_status == -1)
    return 0;
  if (usage_status != 0) {
    cut_usage(stderr);
    return usage_status;
  }
  return cut(args);
}
