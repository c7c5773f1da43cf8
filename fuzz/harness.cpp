// Bodies of the fuzz targets (see harness.h).
#include "harness.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "moov.h"
#include "movie_cache.h"
#include "movie_cut.h"
#include "movie_summary.h"
#include "output_mp4.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "mp4_reader.h"
#include "mp4_writer.h"
#include "output_bucket.h"

namespace corvena_fuzz {

namespace {

std::string& fixture_dir()
{
  static std::string dir =
#ifdef CORVENA_FIXTURES
      CORVENA_FIXTURES;
#else
      "tests/fixtures";
#endif
  return dir;
}

[[noreturn]] void fail(char const* what)
{
  std::fflush(stdout);
  std::fprintf(stderr, "corvena fuzz invariant violated: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define CHECK(cond)     \
  do {                  \
    if (!(cond))        \
      fail(#cond);      \
  } while (0)

// Every per-process scratch file lives in one directory: /dev/shm when it
// exists (no disk traffic), the temporary directory otherwise.
std::string scratch_path(char const* name)
{
  static std::string const base = [] {
    char const* dir = "/dev/shm";
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      dir = std::getenv("TMPDIR");
      if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    }
    return std::string(dir) + "/corvena-fuzz-" + std::to_string(getpid()) + "-";
  }();
  return base + name;
}

bool write_whole(std::string const& path, uint8_t const* data, size_t size)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

// Walks the circular bucket list, touches every byte of every memory
// bucket (so that ASan sees a bad buffer) and checks that every file range
// lies inside a file of filesize bytes. Returns the response length.
uint64_t check_buckets(bucket_t* head, uint64_t filesize)
{
  uint64_t total = 0;
  if (head == nullptr)
    return 0;
  bucket_t* bucket = head;
  size_t count = 0;
  volatile unsigned char sink = 0;
  do {
    CHECK(bucket != nullptr);
    CHECK(bucket->next_ != nullptr && bucket->prev_ != nullptr);
    CHECK(bucket->next_->prev_ == bucket);
    CHECK(++count < 1000000);
    if (bucket->type_ == BUCKET_TYPE_MEMORY) {
      CHECK(bucket->size_ == 0 || bucket->buf_ != nullptr);
      unsigned char const* bytes = static_cast<unsigned char const*>(bucket->buf_);
      for (uint64_t i = 0; i < bucket->size_; ++i)
        sink = sink ^ bytes[i];
    } else {
      CHECK(bucket->type_ == BUCKET_TYPE_FILE);
      CHECK(bucket->offset_ <= filesize);
      CHECK(bucket->size_ <= filesize - bucket->offset_);
    }
    total += bucket->size_;
    bucket = bucket->next_;
  } while (bucket != head);
  (void)sink;
  return total;
}

void check_options(mp4_split_options_t const* options)
{
  CHECK(options->seconds >= 0);
  CHECK(options->seconds == 0 || options->byte_offsets != nullptr);
  volatile uint64_t sink = 0;
  for (int i = 0; i < options->seconds; ++i)
    sink = sink + options->byte_offsets[i];
  (void)sink;
}

// Diagnostics of the library while a single input is examined:
// CORVENA_FUZZ_VERBOSE=3 traces every box.
int verbosity()
{
  static int const level = [] {
    char const* v = std::getenv("CORVENA_FUZZ_VERBOSE");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  return level;
}

mp4_context_t make_context(uint64_t filesize)
{
  mp4_context_t context;
  std::memset(&context, 0, sizeof(context));
  context.verbose_ = verbosity();
  context.filesize_ = filesize;
  return context;
}

// A heap copy of exactly the input bytes, so that ASan catches any read
// past the end of what a reader was given.
std::vector<unsigned char>* exact_copy(uint8_t const* data, size_t size)
{
  return new std::vector<unsigned char>(data, data + size);
}

bool roundtrip_enabled()
{
  static bool const enabled = std::getenv("CORVENA_FUZZ_NO_ROUNDTRIP") == nullptr;
  return enabled;
}

// Campaigns may set CORVENA_FUZZ_TOLERATE_DREF=1 to leave out of the
// read-back check the movies hit by a known, reported fault (a dref entry
// that is not self-contained is not written back, FINDINGS.md F4), so
// that the check keeps looking for other faults meanwhile.
bool dref_tolerated(moov_t const* moov)
{
  static bool const tolerate = std::getenv("CORVENA_FUZZ_TOLERATE_DREF") != nullptr;
  if (!tolerate)
    return false;
  for (uint32_t i = 0; i < moov->tracks_ && i < MAX_TRACKS; ++i) {
    trak_t const* trak = moov->traks_[i];
    if (trak == nullptr || trak->mdia_ == nullptr || trak->mdia_->minf_ == nullptr ||
        trak->mdia_->minf_->dinf_ == nullptr || trak->mdia_->minf_->dinf_->dref_ == nullptr)
      continue;
    dref_t const* dref = trak->mdia_->minf_->dinf_->dref_;
    if (dref->entry_count_ == 0)
      return true;
    for (uint32_t e = 0; e < dref->entry_count_ && dref->table_ != nullptr; ++e)
      if (dref->table_[e].flags_ != 1)
        return true;
  }
  return false;
}

// The size of the box a writer reports must match the header it wrote.
void check_written_box(unsigned char const* buffer, uint64_t written, uint32_t type)
{
  CHECK(written >= 8);
  CHECK(read_32(buffer) == written);
  CHECK(read_32(buffer + 4) == type);
}

// The chunk offset tables the writer points at must lie in the buffer.
void check_inplace(moov_t const* moov, unsigned char const* buffer, uint64_t written)
{
  for (uint32_t i = 0; i < moov->tracks_ && i < MAX_TRACKS; ++i) {
    trak_t const* trak = moov->traks_[i];
    if (trak == nullptr || trak->mdia_ == nullptr || trak->mdia_->minf_ == nullptr ||
        trak->mdia_->minf_->stbl_ == nullptr || trak->mdia_->minf_->stbl_->stco_ == nullptr)
      continue;
    stco_t const* stco = trak->mdia_->minf_->stbl_->stco_;
    if (stco->stco_inplace_ == nullptr)
      continue;
    unsigned char const* at = static_cast<unsigned char const*>(stco->stco_inplace_);
    CHECK(at >= buffer && at + 8 <= buffer + written);
    uint64_t entries = read_32(at + 4);
    uint64_t width = stco->stco_inplace_is_64_ ? 8 : 4;
    CHECK(entries * width <= static_cast<uint64_t>(buffer + written - (at + 8)));
  }
}

// Writes the movie with the room it asks for, with exactly that room, and
// with too little; the writer must never pass the capacity it was given.
// Returns the written box (empty when the movie cannot be written).
std::vector<unsigned char> write_movie(moov_t const* moov)
{
  std::vector<unsigned char> out;
  uint64_t need = moov_write_size(moov);
  if (need == 0)
    return out;
  CHECK(need >= 8);
  if (need > (uint64_t(1) << 28))
    return out;  // sizing alone; a movie this large is only counted

  // Exactly the size needed: must succeed and fill it.
  unsigned char* exact = static_cast<unsigned char*>(std::malloc(need));
  CHECK(exact != nullptr);
  uint64_t written = moov_write(moov, exact, need);
  CHECK(written == need);
  check_written_box(exact, written, FOURCC('m', 'o', 'o', 'v'));
  check_inplace(moov, exact, written);
  out.assign(exact, exact + written);
  std::free(exact);

  // One byte short: must refuse without writing past the end.
  unsigned char* small = static_cast<unsigned char*>(std::malloc(need - 1));
  CHECK(small != nullptr);
  CHECK(moov_write(moov, small, need - 1) == 0);
  std::free(small);

  // Far too little.
  unsigned char tiny[16];
  uint64_t tiny_capacity = need / 2 < sizeof(tiny) ? need / 2 : sizeof(tiny);
  CHECK(moov_write(moov, tiny, tiny_capacity) == 0);
  return out;
}

void check_sample_entry(sample_entry_t const* entry)
{
  unsigned char const* begin = entry->buf_;
  unsigned char const* end = entry->buf_ + entry->len_;
  auto inside = [&](unsigned char const* p, uint64_t len) {
    if (p == nullptr)
      return true;
    return begin != nullptr && p >= begin && p <= end && len <= static_cast<uint64_t>(end - p);
  };
  CHECK(entry->len_ == 0 || entry->buf_ != nullptr);
  CHECK(inside(entry->codec_private_data_, entry->codec_private_data_length_));
  CHECK(inside(entry->sps_, entry->sps_length_));
  CHECK(inside(entry->pps_, entry->pps_length_));
  volatile unsigned char sink = 0;
  for (uint32_t i = 0; i < entry->len_; ++i)
    sink = sink ^ entry->buf_[i];
  (void)sink;
}

// filesize 0: the tracks hold fragment samples, which no table bounds.
void check_index(moov_t const* moov, uint64_t filesize)
{
  for (uint32_t i = 0; i < moov->tracks_ && i < MAX_TRACKS; ++i) {
    trak_t const* trak = moov->traks_[i];
    CHECK(trak != nullptr);
    CHECK(trak->samples_size_ == 0 || trak->samples_ != nullptr);
    CHECK(trak->chunks_size_ == 0 || trak->chunks_ != nullptr);
    // No more samples than the size table lists, or than the file's bytes
    // hold for a fixed sample size.
    stbl_t const* stbl = trak->mdia_ && trak->mdia_->minf_ ? trak->mdia_->minf_->stbl_ : nullptr;
    if (stbl != nullptr && stbl->stsz_ != nullptr && trak->samples_ != nullptr && filesize != 0) {
      uint64_t const bound =
          stbl->stsz_->sample_size_ != 0 ? filesize / stbl->stsz_->sample_size_ : stbl->stsz_->entries_;
      CHECK(trak->samples_size_ <= bound);
    }
    if (trak->samples_ != nullptr) {
      // samples_size_ + 1 rows, the last an end marker.
      volatile uint64_t sink = trak->samples_[trak->samples_size_].pts_;
      (void)sink;
    }
    // Chunks may start beyond the index (chunks whose samples have no
    // size); readers of the index clamp to samples_size_.
    volatile uint64_t pos = 0;
    for (uint32_t c = 0; c < trak->chunks_size_; ++c)
      pos = pos + trak->chunks_[c].pos_;
    (void)pos;
  }
}

// True when every traf of the moof payload holds at most one tfhd: runs
// are written against the one tfhd a traf keeps, so a traf with several
// (invalid) cannot be written back as read.
bool one_tfhd_per_traf(unsigned char const* p, size_t size)
{
  // Box sizes as the walker takes them: the 64-bit form, and a box that
  // runs past its parent cut at the parent's end.
  auto box_size = [](unsigned char const* at, size_t left) -> uint64_t {
    if (left < 8)
      return 0;
    uint64_t box = read_32(at);
    if (box == 1)
      box = left >= 16 ? read_64(at + 8) : 0;
    if (box < 8)
      return 0;
    return box < left ? box : left;
  };
  size_t pos = 0;
  while (pos + 8 <= size) {
    uint64_t box = box_size(p + pos, size - pos);
    if (box == 0)
      return true;
    if (read_32(p + pos + 4) == FOURCC('t', 'r', 'a', 'f')) {
      int tfhd = 0;
      size_t const header = read_32(p + pos) == 1 ? 16 : 8;
      size_t at = pos + header;
      while (at + 8 <= pos + box) {
        uint64_t child = box_size(p + at, pos + box - at);
        if (child == 0)
          break;
        tfhd += read_32(p + at + 4) == FOURCC('t', 'f', 'h', 'd');
        at += child;
      }
      if (tfhd > 1)
        return false;
    }
    pos += box;
  }
  return true;
}

// Fragmented fixtures whose movies moof inputs are read against.
struct movie_seed_t
{
  char const* file;
  std::vector<unsigned char> payload;  // the moov payload
  uint64_t filesize;
  bool loaded;
};

movie_seed_t movie_seeds[] = {
    {"fragmented.mp4", {}, 0, false},
    {"fragmented_mfra.mp4", {}, 0, false},
    {"fragmented.ismv", {}, 0, false},
    {"fragmented_dbmo.mp4", {}, 0, false},
};

// Returns the payload of the first top-level moov box of the file.
bool load_movie_seed(movie_seed_t& seed)
{
  if (seed.loaded)
    return !seed.payload.empty();
  seed.loaded = true;
  std::string path = fixture_dir() + "/" + seed.file;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
    bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  seed.filesize = bytes.size();
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint64_t box = read_32(&bytes[pos]);
    uint32_t type = read_32(&bytes[pos + 4]);
    size_t header = 8;
    if (box == 1 && pos + 16 <= bytes.size()) {
      box = read_64(&bytes[pos + 8]);
      header = 16;
    }
    if (box < header || box > bytes.size() - pos)
      break;
    if (type == FOURCC('m', 'o', 'o', 'v')) {
      seed.payload.assign(bytes.begin() + pos + header, bytes.begin() + pos + box);
      return true;
    }
    pos += box;
  }
  return false;
}

// Opens a file the way the progressive road does and reports whether every
// sample of every track lies inside the payload of its recorded mdat box:
// such a file can be served exactly, and its answer must open again with
// every sample inside the answer's own mdat.
bool samples_inside_mdat(std::string const& path, uint64_t size)
{
  mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(size), MP4_OPEN_ALL, 0);
  if (context == nullptr)
    return false;
  bool ok = context->moov != nullptr && moov_build_index(context, context->moov) != 0 &&
            !dref_tolerated(context->moov);
  mp4_atom_t const& mdat = context->mdat_atom;
  uint64_t const lo = mdat.start_ + (mdat.short_size_ == 1 ? 16 : 8);
  uint64_t const hi = mdat.end_;
  uint64_t samples = 0;
  for (uint32_t i = 0; ok && i < context->moov->tracks_; ++i) {
    trak_t const* trak = context->moov->traks_[i];
    samples += trak->samples_size_;
    for (uint32_t s = 0; ok && s < trak->samples_size_; ++s) {
      samples_t const& sample = trak->samples_[s];
      ok = sample.pos_ >= lo && sample.pos_ <= hi && sample.size_ <= hi - sample.pos_;
    }
  }
  mp4_close(context);
  return ok && samples != 0;
}

// The answer as one file: memory buckets as they are, file buckets from
// the input.
std::vector<unsigned char> assemble(bucket_t* head, uint8_t const* file)
{
  std::vector<unsigned char> out;
  if (head == nullptr)
    return out;
  bucket_t* bucket = head;
  do {
    if (bucket->type_ == BUCKET_TYPE_MEMORY) {
      unsigned char const* bytes = static_cast<unsigned char const*>(bucket->buf_);
      out.insert(out.end(), bytes, bytes + bucket->size_);
    } else {
      out.insert(out.end(), file + bucket->offset_, file + bucket->offset_ + bucket->size_);
    }
    bucket = bucket->next_;
  } while (bucket != head);
  return out;
}

}  // namespace

void set_fixture_dir(std::string const& dir) { fixture_dir() = dir; }

size_t whole_file_prefix(uint8_t const* data, size_t size)
{
  if (size == 0)
    return 0;
  size_t n = 1 + data[0];
  return n < size ? n : size;
}

int whole_file(uint8_t const* data, size_t size)
{
  if (size == 0)
    return 0;
  size_t query_size = data[0];
  if (query_size > size - 1)
    query_size = size - 1;
  std::vector<unsigned char>* query = exact_copy(data + 1, query_size);
  uint8_t const* file = data + 1 + query_size;
  size_t file_size = size - 1 - query_size;

  std::string path = scratch_path("input.mp4");
  if (!write_whole(path, file, file_size)) {
    delete query;
    return 0;
  }

  mp4_split_options_t* options = mp4_split_options_init();
  CHECK(options != nullptr);
  mp4_split_options_set(options, reinterpret_cast<char const*>(query->data()), query->size());
  delete query;

  bool const progressive = options->input_format == INPUT_FORMAT_MP4 && options->output_format == OUTPUT_FORMAT_MP4 &&
                           !options->fragments && !options->adaptive && roundtrip_enabled();
  bool const exact = progressive && samples_inside_mdat(path, file_size);

  bucket_t* buckets = nullptr;
  int status = mp4_process(path.c_str(), file_size, verbosity(), &buckets, options);
  CHECK(status == 200 || status == 404 || status == 415);
  check_buckets(buckets, file_size);
  check_options(options);

  if (exact && status == 200 && buckets != nullptr) {
    // The answer must be a file the server can open again, with every
    // sample inside its mdat.
    std::vector<unsigned char> answer = assemble(buckets, file);
    std::string again = scratch_path("answer.mp4");
    CHECK(write_whole(again, answer.data(), answer.size()));
    if (char const* dump = std::getenv("CORVENA_FUZZ_DUMP"))
      write_whole(dump, answer.data(), answer.size());
    mp4_context_t* reopened = mp4_open(again.c_str(), static_cast<int64_t>(answer.size()), MP4_OPEN_ALL, verbosity());
    CHECK(reopened != nullptr);
    CHECK(reopened->moov != nullptr);
    moov_build_index(reopened, reopened->moov);
    mp4_atom_t const& mdat = reopened->mdat_atom;
    uint64_t const lo = mdat.start_ + 8;
    uint64_t const hi = mdat.end_;
    for (uint32_t i = 0; i < reopened->moov->tracks_; ++i) {
      trak_t const* trak = reopened->moov->traks_[i];
      for (uint32_t k = 0; k < trak->samples_size_; ++k) {
        samples_t const& sample = trak->samples_[k];
        CHECK(sample.pos_ >= lo && sample.pos_ <= hi && sample.size_ <= hi - sample.pos_);
      }
    }
    mp4_close(reopened);
    unlink(again.c_str());
  }
  buckets_exit(buckets);
  mp4_split_options_exit(options);
  unlink(path.c_str());
  return 0;
}

int moov(uint8_t const* data, size_t size)
{
  std::vector<unsigned char>* payload = exact_copy(data, size);
  // The header with up to 4 MiB of media behind it. The index grows with
  // the media a track's chunks can hold (a sample of a fixed-size track
  // costs its row however few bytes it has), so a claimed 4 GiB let a
  // valid header of a few KB ask for gigabytes.
  mp4_context_t context = make_context(size + (uint64_t(4) << 20));
  moov_t* movie = static_cast<moov_t*>(moov_read(&context, nullptr, payload->data(), payload->size()));
  delete payload;
  if (movie == nullptr)
    return 0;
  CHECK(movie->tracks_ <= MAX_TRACKS);
  context.moov = movie;
  if (moov_build_index(&context, movie)) {
    check_index(movie, context.filesize_);
    for (uint32_t i = 0; i < movie->tracks_; ++i) {
      stsd_t const* stsd = movie->traks_[i]->mdia_ && movie->traks_[i]->mdia_->minf_ &&
                                   movie->traks_[i]->mdia_->minf_->stbl_
                               ? movie->traks_[i]->mdia_->minf_->stbl_->stsd_
                               : nullptr;
      if (stsd != nullptr)
        for (uint32_t e = 0; e < stsd->entries_; ++e)
          check_sample_entry(&stsd->sample_entries_[e]);
    }
  }
  std::vector<unsigned char> written = write_movie(movie);
  bool const skip_reread = dref_tolerated(movie);
  moov_exit(movie);
  context.moov = nullptr;

  // What the writer produced from a movie the reader accepted must read
  // back.
  if (char const* dump = std::getenv("CORVENA_FUZZ_DUMP"))
    write_whole(dump, written.data(), written.size());
  if (!written.empty() && roundtrip_enabled() && !skip_reread) {
    std::vector<unsigned char>* again = exact_copy(written.data() + 8, written.size() - 8);
    moov_t* reread = static_cast<moov_t*>(moov_read(&context, nullptr, again->data(), again->size()));
    delete again;
    CHECK(reread != nullptr);
    std::vector<unsigned char> rewritten = write_movie(reread);
    CHECK(rewritten.size() == written.size());
    moov_exit(reread);
  }
  return 0;
}

int moof(uint8_t const* data, size_t size)
{
  if (size == 0)
    return 0;
  movie_seed_t& seed = movie_seeds[data[0] % (sizeof(movie_seeds) / sizeof(movie_seeds[0]))];
  if (!load_movie_seed(seed))
    return 0;
  mp4_context_t context = make_context(seed.filesize + (uint64_t(1) << 20));
  std::vector<unsigned char> movie_bytes = seed.payload;
  moov_t* movie = static_cast<moov_t*>(moov_read(&context, nullptr, movie_bytes.data(), movie_bytes.size()));
  if (movie == nullptr)
    return 0;
  context.moov = movie;
  context.moof_offset_ = 4096;

  std::vector<unsigned char>* payload = exact_copy(data + 1, size - 1);
  moof_t* fragment = static_cast<moof_t*>(moof_read(&context, nullptr, payload->data(), payload->size()));
  delete payload;
  if (fragment != nullptr) {
    CHECK(fragment->tracks_ <= MAX_TRACKS);
    uint64_t need = moof_write_size(fragment);
    if (need != 0 && need < (uint64_t(1) << 28)) {
      unsigned char* out = static_cast<unsigned char*>(std::malloc(need));
      CHECK(out != nullptr);
      uint64_t written = moof_write(fragment, out, need);
      CHECK(written == need);
      check_written_box(out, written, FOURCC('m', 'o', 'o', 'f'));
      {
        // One byte short, into a buffer of its own.
        unsigned char* small = static_cast<unsigned char*>(std::malloc(need - 1));
        CHECK(small != nullptr);
        CHECK(moof_write(fragment, small, need - 1) == 0);
        std::free(small);
      }
      if (char const* dump = std::getenv("CORVENA_FUZZ_DUMP"))
        write_whole(dump, out, written);
      if (roundtrip_enabled() && one_tfhd_per_traf(data + 1, size - 1)) {
        // The written fragment reads back against a fresh copy of the movie.
        std::vector<unsigned char> again_movie = seed.payload;
        moov_t* fresh = static_cast<moov_t*>(moov_read(&context, nullptr, again_movie.data(), again_movie.size()));
        CHECK(fresh != nullptr);
        moov_t* const reading = context.moov;
        context.moov = fresh;
        std::vector<unsigned char>* again = exact_copy(out + 8, written - 8);
        moof_t* reread = static_cast<moof_t*>(moof_read(&context, nullptr, again->data(), again->size()));
        delete again;
        CHECK(reread != nullptr);
        CHECK(reread->tracks_ == fragment->tracks_);
        for (uint32_t i = 0; i < fresh->tracks_; ++i)
          CHECK(fresh->traks_[i]->samples_size_ == reading->traks_[i]->samples_size_);
        moof_exit(reread);
        moov_exit(fresh);
        context.moov = reading;
      }
      std::free(out);
    }
    moof_exit(fragment);
    // The samples have joined the tracks: index and write as the request
    // path does.
    if (moov_build_index(&context, movie))
      check_index(movie, 0);  // fragment samples have no table rows
    write_movie(movie);
  }
  moov_exit(movie);
  return 0;
}

int mfra(uint8_t const* data, size_t size)
{
  std::vector<unsigned char>* payload = exact_copy(data, size);
  mp4_context_t context = make_context(uint64_t(1) << 32);
  mfra_t* random_access = static_cast<mfra_t*>(mfra_read(&context, nullptr, payload->data(), payload->size()));
  delete payload;
  if (random_access == nullptr)
    return 0;
  CHECK(random_access->tracks_ <= MAX_TRACKS);
  for (uint32_t i = 0; i < random_access->tracks_; ++i) {
    tfra_t const* tfra = random_access->tfras_[i];
    CHECK(tfra != nullptr);
    CHECK(tfra->number_of_entry_ == 0 || tfra->table_ != nullptr);
    CHECK(mfra_get_track(random_access, tfra->track_id_) != nullptr);
  }
  uint64_t need = mfra_write_size(random_access);
  if (need != 0 && need < (uint64_t(1) << 28)) {
    unsigned char* out = static_cast<unsigned char*>(std::malloc(need));
    CHECK(out != nullptr);
    uint64_t written = mfra_write(random_access, out, need);
    CHECK(written == need);
    check_written_box(out, written, FOURCC('m', 'f', 'r', 'a'));
    {
      unsigned char* small = static_cast<unsigned char*>(std::malloc(need - 1));
      CHECK(small != nullptr);
      CHECK(mfra_write(random_access, small, need - 1) == 0);
      std::free(small);
    }
    if (roundtrip_enabled()) {
      std::vector<unsigned char>* again = exact_copy(out + 8, written - 8);
      mfra_t* reread = static_cast<mfra_t*>(mfra_read(&context, nullptr, again->data(), again->size()));
      delete again;
      CHECK(reread != nullptr);
      CHECK(reread->tracks_ == random_access->tracks_);
      mfra_exit(reread);
    }
    std::free(out);
  }
  mfra_exit(random_access);
  return 0;
}

int stsd(uint8_t const* data, size_t size)
{
  if (size == 0)
    return 0;
  static uint32_t const handlers[] = {FOURCC('v', 'i', 'd', 'e'), FOURCC('s', 'o', 'u', 'n'),
                                      FOURCC('h', 'i', 'n', 't'), FOURCC('t', 'e', 'x', 't')};
  uint32_t handler = handlers[data[0] % 4];
  std::vector<unsigned char>* payload = exact_copy(data + 1, size - 1);
  mp4_context_t context = make_context(uint64_t(1) << 32);
  stsd_t* descriptions = static_cast<stsd_t*>(stsd_read(&context, nullptr, payload->data(), payload->size()));
  delete payload;
  if (descriptions == nullptr)
    return 0;
  CHECK(descriptions->entries_ == 0 || descriptions->sample_entries_ != nullptr);

  trak_t* trak = trak_init();
  CHECK(trak != nullptr);
  trak->mdia_ = mdia_init();
  trak->mdia_->hdlr_ = hdlr_init();
  trak->mdia_->hdlr_->handler_type_ = handler;
  trak->mdia_->minf_ = minf_init();
  trak->mdia_->minf_->stbl_ = stbl_init();
  trak->mdia_->minf_->stbl_->stsd_ = descriptions;

  if (stsd_parse(&context, trak, descriptions)) {
    for (uint32_t e = 0; e < descriptions->entries_; ++e) {
      sample_entry_t const* entry = &descriptions->sample_entries_[e];
      check_sample_entry(entry);
      if (handler == FOURCC('s', 'o', 'u', 'n')) {
        unsigned char adts[7];
        sample_entry_get_adts(entry, 1000, adts);
      }
    }
    stsd_t* copy = stsd_copy(descriptions);
    if (copy != nullptr) {
      CHECK(copy->entries_ == descriptions->entries_);
      for (uint32_t e = 0; e < copy->entries_; ++e) {
        check_sample_entry(&copy->sample_entries_[e]);
        CHECK(copy->sample_entries_[e].len_ == descriptions->sample_entries_[e].len_);
      }
      stsd_exit(copy);
    }
  }
  trak_exit(trak);
  return 0;
}

int options(uint8_t const* data, size_t size)
{
  std::vector<unsigned char>* query = exact_copy(data, size);
  mp4_split_options_t* parsed = mp4_split_options_init();
  CHECK(parsed != nullptr);
  int result = mp4_split_options_set(parsed, reinterpret_cast<char const*>(query->data()), query->size());
  CHECK(result == 0 || result == 1);
  // MOV and RAW are never chosen by a query; every other format is.
  CHECK(parsed->output_format != OUTPUT_FORMAT_MOV && parsed->output_format != OUTPUT_FORMAT_RAW);
  CHECK(parsed->output_format <= OUTPUT_FORMAT_INIT);
  CHECK(parsed->input_format == INPUT_FORMAT_MP4 || parsed->input_format == INPUT_FORMAT_FLV);
  CHECK(parsed->fragments == 0 || parsed->fragments == 1);
  CHECK(parsed->seconds == 0 && parsed->byte_offsets == nullptr);
  // A second query on the same record (the host reuses it per connection).
  mp4_split_options_set(parsed, reinterpret_cast<char const*>(query->data()), query->size() / 2);
  delete query;
  mp4_split_options_exit(parsed);
  return 0;
}

int rxs(uint8_t const* data, size_t size)
{
  if (size < 12)
    return 0;
  uint64_t start = read_64(data);
  uint64_t media_size = read_32(data + 8) & 0xFFFFF;  // at most 1 MiB, sparse

  std::string media = scratch_path("fragments.mp4");
  std::string index = media + ".0.rxs";
  int fd = open(media.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return 0;
  bool sized = ftruncate(fd, static_cast<off_t>(media_size)) == 0;
  close(fd);
  if (!sized || !write_whole(index, data + 12, size - 12)) {
    unlink(media.c_str());
    unlink(index.c_str());
    return 0;
  }

  char query[64];
  int query_size = std::snprintf(query, sizeof(query), "video=%" PRIu64, start);
  std::vector<unsigned char>* exact =
      exact_copy(reinterpret_cast<uint8_t const*>(query), static_cast<size_t>(query_size));
  mp4_split_options_t* options = mp4_split_options_init();
  CHECK(options != nullptr);
  mp4_split_options_set(options, reinterpret_cast<char const*>(exact->data()), exact->size());
  delete exact;
  CHECK(options->fragments == 1);
  // The value is read like strtoll: beyond the signed range it saturates.
  start = static_cast<uint64_t>(std::strtoll(query + 6, nullptr, 10));
  CHECK(options->video_fragment_start == start);

  bucket_t* buckets = nullptr;
  int status = mp4_process(media.c_str(), media_size, verbosity(), &buckets, options);
  CHECK(status == 200 || status == 404 || status == 415);
  check_buckets(buckets, media_size);
  if (size > 12) {
    // The index is used: the first whole record carrying the start decides.
    uint8_t const* match = nullptr;
    for (size_t at = 12; at + 24 <= size && match == nullptr; at += 24)
      if (read_64(data + at) == start)
        match = data + at;
    if (match == nullptr) {
      CHECK(status == 404);
      CHECK(buckets == nullptr);
    } else {
      uint64_t offset = read_64(match + 8);
      uint64_t length = read_64(match + 16);
      bool inside = offset <= media_size && length <= media_size - offset;
      if (inside) {
        CHECK(status == 200);
        CHECK(buckets != nullptr && buckets->next_ == buckets);
        CHECK(buckets->type_ == BUCKET_TYPE_FILE && buckets->offset_ == offset && buckets->size_ == length);
      } else {
        CHECK(status != 200);
      }
    }
  }
  buckets_exit(buckets);
  mp4_split_options_exit(options);
  unlink(index.c_str());
  unlink(media.c_str());
  return 0;
}

}  // namespace corvena_fuzz

namespace corvena_fuzz {

namespace {

// An answer as status, body bytes (file ranges read from the file's bytes)
// and throttling table: the cache may send the same bytes from memory or
// from the file.
struct answer_t
{
  int status = 0;
  std::vector<unsigned char> body;
  std::vector<uint64_t> byte_offsets;
};

answer_t take_answer(int status, bucket_t* head, mp4_split_options_t const* options, uint8_t const* file,
                     size_t file_size)
{
  answer_t a;
  a.status = status;
  if (head != nullptr) {
    bucket_t* bucket = head;
    do {
      if (bucket->type_ == BUCKET_TYPE_MEMORY) {
        unsigned char const* bytes = static_cast<unsigned char const*>(bucket->buf_);
        a.body.insert(a.body.end(), bytes, bytes + bucket->size_);
      } else {
        CHECK(bucket->offset_ <= file_size && bucket->size_ <= file_size - bucket->offset_);
        a.body.insert(a.body.end(), file + bucket->offset_, file + bucket->offset_ + bucket->size_);
      }
      bucket = bucket->next_;
    } while (bucket != head);
  }
  if (status == 200)
    a.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  return a;
}

bool same_answer(answer_t const& x, answer_t const& y)
{
  return x.status == y.status && x.body == y.body && x.byte_offsets == y.byte_offsets;
}

}  // namespace

int cache(uint8_t const* data, size_t size)
{
  // A small budget, so that entries are evicted as inputs come and go.
  // Every unchanged table of a kept whole-file answer is sent from the file.
  static bool const on = [] {
    mp4_cache_set_budget(256 * 1024);
    mp4_cache_set_source_table_minimum(0);
    return true;
  }();
  (void)on;
  static uint64_t generation = 0;
  if (size < 2)
    return 0;
  size_t query_size = data[0];
  if (query_size > size - 1)
    query_size = size - 1;
  std::string query(reinterpret_cast<char const*>(data + 1), query_size);
  uint8_t const* file = data + 1 + query_size;
  size_t file_size = size - 1 - query_size;

  // Four paths, so that several entries live side by side; every write
  // gets a modification time of its own, so that a changed file is a
  // changed key whatever the clock's granularity.
  std::string path = scratch_path(("cached" + std::to_string(file_size % 4) + ".mp4").c_str());
  if (!write_whole(path, file, file_size))
    return 0;
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(1000000000 + ++generation);
  times[0].tv_usec = times[1].tv_usec = 0;
  utimes(path.c_str(), times);

  auto parse = [&] {
    mp4_split_options_t* options = mp4_split_options_init();
    CHECK(options != nullptr);
    mp4_split_options_set(options, query.data(), query.size());
    return options;
  };

  // The reference: the file opened afresh, as without the cache.
  mp4_split_options_t* options = parse();
  bool const cacheable = options->input_format == INPUT_FORMAT_MP4 && options->output_format == OUTPUT_FORMAT_MP4 &&
                         !options->fragments;
  if (!cacheable) {
    mp4_split_options_exit(options);
    return 0;
  }
  answer_t fresh;
  {
    bucket_t* buckets = nullptr;
    int status = 415;
    mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(file_size), MP4_OPEN_ALL, 0);
    if (context != nullptr) {
      unsigned int start[MAX_TRACKS] = {0};
      unsigned int end[MAX_TRACKS] = {0};
      if (context->moov != nullptr && mp4_split(context, start, end, options) &&
          output_mp4(context, start, end, &buckets, options))
        status = 200;
      mp4_close(context);
    }
    check_buckets(buckets, file_size);
    fresh = take_answer(status, buckets, options, file, file_size);
    buckets_exit(buckets);
    mp4_split_options_exit(options);
  }

  // The compact movie made for this request alone (the road without a
  // cache): the same answer, or the file is left to the sample index.
  if (movie_summary_t* summary = movie_summary_init(path.c_str(), file_size)) {
    options = parse();
    bucket_t* buckets = nullptr;
    mp4_throttle_t throttle;
    // Its rows read from a descriptor of the file, as the server reads them.
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int status = 415;
    {
      corvena_summary::reading_rows_t const rows(summary, fd);
      status = movie_cut(summary, verbosity(), options, &buckets, &throttle);
    }
    if (fd >= 0)
      close(fd);
    CHECK(status == 200 || status == 415);
    CHECK(status == 200 || buckets == nullptr);
    check_buckets(buckets, file_size);
    options->byte_offsets = throttle.byte_offsets;
    options->seconds = throttle.seconds;
    CHECK(same_answer(take_answer(status, buckets, options, file, file_size), fresh));
    buckets_exit(buckets);
    mp4_split_options_exit(options);
    movie_summary_exit(summary);
  }

  // Through the cache, twice: a miss (or a stale entry), then a hit.
  for (int round = 0; round < 2; ++round) {
    options = parse();
    bucket_t* buckets = nullptr;
    int status = mp4_cache_process(path.c_str(), file_size, verbosity(), &buckets, options);
    CHECK(status == 0 || status == 200 || status == 404 || status == 415);
    check_buckets(buckets, file_size);
    if (status != 0) {
      answer_t cached = take_answer(status, buckets, options, file, file_size);
      CHECK(same_answer(cached, fresh));
    }
    buckets_exit(buckets);
    mp4_split_options_exit(options);
  }
  mp4_cache_stats_t stats;
  mp4_cache_get_stats(&stats);
  CHECK(stats.bytes <= 256 * 1024 || stats.entries <= 1);
  return 0;
}

}  // namespace corvena_fuzz
