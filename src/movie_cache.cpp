// The movie cache: compact movies (movie_summary.h) kept between requests.
//
// An entry holds the compact movie of a file (its records, search marks and
// the mapped movie box) and, once asked for, its whole-file answer.
// Requests only read an entry:
// every answer is a cut of the compact movie (movie_cut), made the same way
// whether the movie was kept or made for this request alone.
//
// One thread per process uses the cache (the server's event loop), so it
// has no locks.
#include "movie_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "adaptive.h"
#include "file_identity.h"
#include "mp4_io.h"
#include "movie_summary.h"
#include "mp4_reader.h"
#include "movie_cut.h"

using corvena::file_identity_t;

namespace {

int const STATUS_OK = 200;
int const STATUS_UNSUPPORTED = 415;

// The answer for the whole movie: its pieces as handed out, and the
// throttling table that goes with it.
// A memory piece holds its bytes while the answer is made; once the
// answer is kept they lie in its share (from `offset` on, `size` of them),
// which the answers handed out hold too, so that they are not copied for
// every request.
struct piece_t
{
  bool memory = false;
  std::vector<unsigned char> bytes;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct share_deleter_t
{
  void operator()(bucket_share_t* share) const { bucket_share_release(share); }
};

struct whole_answer_t
{
  bool made = false;
  std::vector<piece_t> pieces;
  std::unique_ptr<bucket_share_t, share_deleter_t> share;
  uint64_t share_size = 0;
  std::vector<uint64_t> byte_offsets;
  int seconds = 0;

  uint64_t held_bytes() const
  {
    uint64_t bytes = pieces.capacity() * sizeof(piece_t) + byte_offsets.capacity() * sizeof(uint64_t) + share_size;
    for (piece_t const& piece : pieces) bytes += piece.bytes.capacity();
    return bytes;
  }
};

struct summary_deleter_t
{
  void operator()(movie_summary_t* summary) const { movie_summary_exit(summary); }
};

struct entry_t
{
  std::string path;
  file_identity_t identity;
  std::unique_ptr<movie_summary_t, summary_deleter_t> summary;
  // By options->adaptive: the adaptive answer carries no media.
  whole_answer_t whole[2];
  uint64_t held_bytes = 0;
};

using entry_list_t = std::list<std::unique_ptr<entry_t>>;

struct cache_t
{
  uint64_t budget = 0;
  uint64_t bytes = 0;
  // Most recently used first.
  entry_list_t entries;
  std::unordered_map<std::string, entry_list_t::iterator> by_path;
  mp4_cache_stats_t stats = {};
  uint64_t source_table_minimum = 16 * 1024;
  // Answers since the pages of the kept movie boxes were last released.
  uint32_t answers_since_drop = 0;
};

cache_t& cache()
{
  static cache_t* instance = new cache_t;  // never released: used until the process ends
  return *instance;
}

uint64_t entry_bytes(entry_t const& entry)
{
  uint64_t bytes = sizeof(entry_t) + entry.path.capacity() + movie_summary_held_bytes(entry.summary.get());
  for (whole_answer_t const& whole : entry.whole) bytes += whole.held_bytes();
  // The path is held twice: by the entry and as the key of the lookup.
  return bytes + sizeof(std::string) + entry.path.capacity() + 64;
}

// ------------------------------------------------------------------
// The entries

void release(cache_t& c, entry_list_t::iterator it)
{
  c.bytes -= (*it)->held_bytes;
  c.by_path.erase((*it)->path);
  c.entries.erase(it);
  ++c.stats.evictions;
}

// Releases least recently used entries, never `keep`, until `extra` more
// bytes fit the budget. Returns whether they do.
bool make_room(cache_t& c, uint64_t extra, entry_t const* keep)
{
  auto it = c.entries.end();
  while (c.bytes + extra > c.budget && it != c.entries.begin()) {
    --it;
    if (it->get() == keep)
      continue;
    auto victim = it++;
    release(c, victim);
  }
  return c.bytes + extra <= c.budget;
}

entry_t* find(cache_t& c, std::string const& path, file_identity_t const& identity)
{
  auto found = c.by_path.find(path);
  if (found == c.by_path.end())
    return nullptr;
  entry_list_t::iterator it = found->second;
  if (!((*it)->identity == identity)) {
    release(c, it);
    return nullptr;
  }
  c.entries.splice(c.entries.begin(), c.entries, it);
  return it->get();
}

// Takes the entry when it fits the budget (releasing others for it) and
// returns it; returns null and leaves it with the caller otherwise.
entry_t* insert(cache_t& c, std::unique_ptr<entry_t>& entry)
{
  if (entry->held_bytes > c.budget || !make_room(c, entry->held_bytes, nullptr))
    return nullptr;
  try {
    c.entries.push_front(nullptr);
  } catch (...) {
    return nullptr;
  }
  try {
    c.by_path.emplace(entry->path, c.entries.begin());
  } catch (...) {
    c.entries.pop_front();
    return nullptr;
  }
  c.bytes += entry->held_bytes;
  c.entries.front() = std::move(entry);
  return c.entries.front().get();
}

// ------------------------------------------------------------------
// Making an entry

// An entry with the compact movie of the file; its summary is null when
// the file needs the sample index. Null when memory is exhausted.
std::unique_ptr<entry_t> make_entry(int fd, char const* filename, uint64_t filesize, file_identity_t const& identity)
{
  std::unique_ptr<entry_t> entry(new (std::nothrow) entry_t);
  if (entry == nullptr)
    return nullptr;
  try {
    entry->path = filename;
  } catch (...) {
    return nullptr;
  }
  entry->identity = identity;
  entry->summary.reset(movie_summary_init_fd(fd, filename, filesize));
  return entry;
}

// ------------------------------------------------------------------
// Answering from an entry

// A request for the whole movie: no range, a whole-movie answer.
bool asks_for_everything(mp4_split_options_t const* options)
{
  return options->start == 0.0f && options->end == 0.0f;
}

int replay(whole_answer_t const& whole, bucket_t** buckets, mp4_split_options_t* options)
{
  unsigned char const* shared = whole.share ? bucket_share_bytes(whole.share.get()) : nullptr;
  for (piece_t const& piece : whole.pieces) {
    bucket_t* bucket = !piece.memory ? bucket_init_file(piece.offset, piece.size)
                       : shared      ? bucket_init_shared(whole.share.get(), shared + piece.offset, piece.size)
                                     : bucket_init_memory(piece.bytes.data(), piece.bytes.size());
    if (bucket == nullptr)
      return STATUS_UNSUPPORTED;
    bucket_insert_tail(buckets, bucket);
  }
  return mp4_split_options_set_throttle(options, whole.byte_offsets.data(), whole.seconds) ? STATUS_OK
                                                                                        : STATUS_UNSUPPORTED;
}

// Records the buckets from `first` to the end of the list, and the
// throttling table, as the whole-file answer.
bool capture(bucket_t* const* buckets, bucket_t const* first, mp4_split_options_t const* options, whole_answer_t* whole)
{
  whole_answer_t made;
  try {
    if (first != nullptr) {
      bucket_t const* bucket = first;
      do {
        if (bucket->type_ == BUCKET_TYPE_ROWS)
          return false;  // made from the request's file as it is sent
        piece_t piece;
        piece.memory = bucket->type_ == BUCKET_TYPE_MEMORY;
        if (piece.memory) {
          unsigned char const* bytes = static_cast<unsigned char const*>(bucket->buf_);
          piece.bytes.assign(bytes, bytes + bucket->size_);
        } else {
          piece.offset = bucket->offset_;
          piece.size = bucket->size_;
        }
        made.pieces.push_back(std::move(piece));
        bucket = bucket->next_;
      } while (bucket != *buckets);
    }
    if (options->byte_offsets != nullptr && options->seconds > 0)
      made.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  } catch (...) {
    return false;
  }
  made.seconds = made.byte_offsets.empty() ? 0 : options->seconds;
  made.made = true;
  *whole = std::move(made);
  return true;
}

// ------------------------------------------------------------------
// Whole-file answers that send unchanged tables from the source file

// A box found in a buffer of boxes: its type and where its bytes lie.
struct box_span_t
{
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool is_table_container(uint32_t type)
{
  return type == FOURCC('m', 'o', 'o', 'v') || type == FOURCC('t', 'r', 'a', 'k') ||
         type == FOURCC('m', 'd', 'i', 'a') || type == FOURCC('m', 'i', 'n', 'f') || type == FOURCC('s', 't', 'b', 'l');
}

// Collects the children of every stbl box among the boxes in
// bytes[begin, end), descending through moov, trak, mdia and minf. A box
// that does not fit its parent ends the walk of that parent.
void find_sample_tables(unsigned char const* bytes, uint64_t begin, uint64_t end, bool in_stbl, int depth,
                        std::vector<box_span_t>& found)
{
  if (depth > 6)
    return;
  uint64_t at = begin;
  while (end - at >= 8) {
    uint64_t size = read_32(bytes + at);
    uint32_t const type = read_32(bytes + at + 4);
    uint64_t header = 8;
    if (size == 1) {
      if (end - at < 16)
        return;
      size = read_64(bytes + at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at)
      return;
    if (in_stbl) {
      found.push_back({type, at, size});
    } else if (is_table_container(type)) {
      find_sample_tables(bytes, at + header, at + size, type == FOURCC('s', 't', 'b', 'l'), depth + 1, found);
    }
    at += size;
  }
}

// The source's movie box as it lies in the file, read only when the open
// file is still the one the entry was made from.
bool read_source_moov(entry_t const& entry, std::vector<unsigned char>& moov)
{
  mp4_atom_t const& atom = entry.summary->moov_atom;
  if (atom.size_ < 8 || atom.size_ > (uint64_t(1) << 32) || atom.start_ > static_cast<uint64_t>(INT64_MAX))
    return false;
  int const fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file_identity_t::of(st) == entry.identity &&
            atom.start_ + atom.size_ <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    try {
      moov.resize(static_cast<size_t>(atom.size_));
    } catch (...) {
      ok = false;
    }
  }
  size_t done = 0;
  while (ok && done < moov.size()) {
    ssize_t const n = pread(fd, moov.data() + done, moov.size() - done, static_cast<off_t>(atom.start_ + done));
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

// Where in the source file an output table of `table.size` bytes at
// `bytes` lies unchanged, or 0 (no table lies at the start of a file).
uint64_t source_offset_of(unsigned char const* bytes, box_span_t const& table, std::vector<unsigned char> const& source,
                          std::vector<box_span_t> const& source_tables, uint64_t source_start)
{
  for (box_span_t const& candidate : source_tables) {
    if (candidate.type == table.type && candidate.size == table.size &&
        memcmp(source.data() + candidate.offset, bytes + table.offset, static_cast<size_t>(table.size)) == 0)
      return source_start + candidate.offset;
  }
  return 0;
}

// Splits the memory pieces of a whole-file answer so that every sample
// table of at least `minimum` bytes that is byte for byte the source's goes
// out as a range of the source file (with sendfile, from the page cache)
// instead of from memory. The answer's bytes are the same either way.
// Joins the pieces of the answer's header into memory pieces: slices of
// the source's movie box that the cut sent as file ranges are taken from
// the mapped movie box, so that the header's boxes can be walked whole.
bool join_header_pieces(movie_summary_t const* summary, whole_answer_t& whole)
{
  uint64_t const moov_start = summary->moov_atom.start_;
  uint64_t const moov_end = summary->moov_atom.end_;
  unsigned char const* mapped = static_cast<unsigned char const*>(summary->map);
  std::vector<piece_t> joined;
  try {
    for (piece_t const& piece : whole.pieces) {
      bool const in_moov = !piece.memory && piece.offset >= moov_start && piece.size <= moov_end - piece.offset &&
                           piece.offset + piece.size <= moov_end;
      if (!piece.memory && !in_moov) {
        joined.push_back(piece);
        continue;
      }
      if (joined.empty() || !joined.back().memory) {
        joined.emplace_back();
        joined.back().memory = true;
      }
      std::vector<unsigned char>& bytes = joined.back().bytes;
      if (piece.memory) {
        bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
      } else {
        unsigned char const* from = mapped + (piece.offset - summary->map_offset);
        bytes.insert(bytes.end(), from, from + piece.size);
      }
    }
  } catch (...) {
    return false;
  }
  whole.pieces = std::move(joined);
  return true;
}

void serve_unchanged_tables_from_source(entry_t const& entry, uint64_t minimum, whole_answer_t& whole)
{
  if (!join_header_pieces(entry.summary.get(), whole))
    return;
  std::vector<unsigned char> source;
  std::vector<box_span_t> source_tables;
  bool source_read = false;
  std::vector<piece_t> pieces;
  try {
    for (piece_t const& piece : whole.pieces) {
      std::vector<box_span_t> tables;
      if (piece.memory)
        find_sample_tables(piece.bytes.data(), 0, piece.bytes.size(), false, 0, tables);
      uint64_t kept_from = 0;
      for (box_span_t const& table : tables) {
        if (table.size < minimum)
          continue;
        if (!source_read) {
          source_read = true;
          if (!read_source_moov(entry, source))
            return;
          find_sample_tables(source.data(), 0, source.size(), false, 0, source_tables);
        }
        uint64_t const at =
            source_offset_of(piece.bytes.data(), table, source, source_tables, entry.summary->moov_atom.start_);
        if (at == 0)
          continue;
        if (table.offset > kept_from) {
          piece_t before;
          before.memory = true;
          before.bytes.assign(piece.bytes.begin() + static_cast<long>(kept_from),
                              piece.bytes.begin() + static_cast<long>(table.offset));
          pieces.push_back(std::move(before));
        }
        piece_t from_file;
        from_file.offset = at;
        from_file.size = table.size;
        pieces.push_back(std::move(from_file));
        kept_from = table.offset + table.size;
      }
      if (kept_from == 0) {
        pieces.push_back(piece);
        continue;
      }
      if (kept_from < piece.bytes.size()) {
        piece_t after;
        after.memory = true;
        after.bytes.assign(piece.bytes.begin() + static_cast<long>(kept_from), piece.bytes.end());
        pieces.push_back(std::move(after));
      }
    }
  } catch (...) {
    return;  // the answer stays as it was made
  }
  if (source_read && !source.empty())
    whole.pieces = std::move(pieces);
}

// Moves the bytes of the memory pieces into one share, each followed by a
// zero byte. False when memory ran out (the pieces are left as they were).
bool share_memory_pieces(whole_answer_t& whole)
{
  uint64_t total = 0;
  for (piece_t const& piece : whole.pieces)
    if (piece.memory)
      total += piece.bytes.size() + 1;
  if (total == 0)
    return true;
  std::unique_ptr<bucket_share_t, share_deleter_t> share(bucket_share_init(nullptr, total - 1));
  if (!share)
    return false;
  unsigned char* bytes = bucket_share_bytes(share.get());
  uint64_t at = 0;
  for (piece_t& piece : whole.pieces) {
    if (!piece.memory)
      continue;
    if (!piece.bytes.empty())
      std::memcpy(bytes + at, piece.bytes.data(), piece.bytes.size());
    bytes[at + piece.bytes.size()] = 0;
    piece.offset = at;
    piece.size = piece.bytes.size();
    at += piece.size + 1;
    std::vector<unsigned char>().swap(piece.bytes);
  }
  whole.share = std::move(share);
  whole.share_size = total;
  return true;
}

// Hands the throttling table of a cut to the request's options.
void take_throttle(mp4_throttle_t const& throttle, mp4_split_options_t* options)
{
  free(options->byte_offsets);
  options->byte_offsets = throttle.byte_offsets;
  options->seconds = throttle.byte_offsets != nullptr ? throttle.seconds : 0;
}

// Kept movie boxes are mapped: the pages a cut or a segment read (and the
// kernel mapped around them, 64 KiB a fault) would stay counted in the
// process's memory.
// Every so many answers the movies answered since go back to the page
// cache, which keeps their pages for the next cut: those are the most
// recently used entries, at the front of the list.
uint32_t const answers_between_drops = 32;
uint64_t const large_header = 256 * 1024;

void release_pages(cache_t& c)
{
  if (++c.answers_since_drop != answers_between_drops)
    return;
  c.answers_since_drop = 0;
  uint32_t n = 0;
  for (auto it = c.entries.begin(); it != c.entries.end() && n != answers_between_drops; ++it, ++n)
    movie_summary_drop_pages((*it)->summary.get());
}

// Answers the request from the entry's compact movie. With `keep` the
// whole-file answer is recorded in the entry when it is asked for and
// fits the budget.
int answer(cache_t& c, entry_t* entry, bool keep, int verbose, bucket_t** buckets, mp4_split_options_t* options)
{
  bool const whole_movie = asks_for_everything(options);
  whole_answer_t& whole = entry->whole[options->adaptive ? 1 : 0];
  if (whole_movie && whole.made)
    return replay(whole, buckets, options);

  bucket_t* const last_before = *buckets != nullptr ? (*buckets)->prev_ : nullptr;
  mp4_throttle_t throttle;
  // A whole-file answer is kept for later requests, which may throttle,
  // and is kept as memory and file ranges.
  mp4_split_options_t whole_options;
  mp4_split_options_t const* cut_options = options;
  if (whole_movie && keep && (options->no_throttle_table || options->rows_from_file)) {
    whole_options = *options;
    whole_options.no_throttle_table = 0;
    whole_options.rows_from_file = 0;
    cut_options = &whole_options;
  }
  int const status = movie_cut(entry->summary.get(), verbose, cut_options, buckets, &throttle);
  if (status != STATUS_OK)
    return status;
  take_throttle(throttle, options);
  if (!keep)
    return status;

  // A cut that keeps much of a long movie read much of its movie box.
  uint64_t header_bytes = 0;
  bucket_t const* b = last_before != nullptr ? last_before->next_ : *buckets;
  do {
    if (b->type_ == BUCKET_TYPE_MEMORY)
      header_bytes += b->size_;
    b = b->next_;
  } while (b != *buckets);
  if (header_bytes >= large_header)
    movie_summary_drop_pages(entry->summary.get());
  release_pages(c);

  if (whole_movie) {
    bucket_t* from = last_before != nullptr ? last_before->next_ : *buckets;
    if (from == *buckets && last_before != nullptr)
      from = nullptr;  // nothing was appended
    whole_answer_t made;
    if (capture(buckets, from, options, &made)) {
      // The source's moov is read once for this; not when it alone is more
      // than the cache may hold.
      if (entry->summary->moov_atom.size_ <= c.budget)
        serve_unchanged_tables_from_source(*entry, c.source_table_minimum, made);
      if (share_memory_pieces(made)) {
        uint64_t const extra = made.held_bytes();
        if (entry->held_bytes + extra <= c.budget && make_room(c, extra, entry)) {
          whole = std::move(made);
          entry->held_bytes += extra;
          c.bytes += extra;
        }
      }
    }
  }
  return status;
}

// Whether an answer reads the rows of few places in the tables (a short
// cut, a segment), which pread serves cheaper than the mapping does; a
// long cut's throttling table and a playlist read rows all along them.
constexpr float short_cut_seconds = 60.0f;

int rows_descriptor(int fd, mp4_split_options_t const* options)
{
  switch (options->output_format) {
    case OUTPUT_FORMAT_TS:
    case OUTPUT_FORMAT_M4S:
    case OUTPUT_FORMAT_INIT:
      return fd;
    case OUTPUT_FORMAT_M3U8:
    case OUTPUT_FORMAT_MPD:
      return -1;
    default:
      return options->end > 0.0f && options->end - options->start <= short_cut_seconds ? fd : -1;
  }
}

// A compact movie made for one answer leaves out the passes over whole
// tables and checks the chunks its answer keeps instead, through the
// mapping: cheaper for a short stretch, dearer than the passes (read on
// the scan threads) for a cut that keeps a long part of the movie.
constexpr float long_cut_seconds = 600.0f;

movie_summary_t* summary_for_one_answer(int fd, char const* filename, uint64_t filesize,
                                        mp4_split_options_t const* options, bool adaptive)
{
  bool const long_cut = !adaptive && (options->end == 0.0f || options->end - options->start > long_cut_seconds);
  return long_cut ? movie_summary_init_fd(fd, filename, filesize)
                  : movie_summary_init_fd_for_one_answer(fd, filename, filesize);
}

}  // namespace

extern "C" {

void mp4_cache_set_budget(uint64_t bytes)
{
  cache_t& c = cache();
  c.budget = bytes;
  make_room(c, 0, nullptr);
}

uint64_t mp4_cache_budget(void)
{
  return cache().budget;
}

void mp4_cache_set_source_table_minimum(uint64_t bytes)
{
  cache().source_table_minimum = bytes;
  movie_cut_set_source_slice_minimum(bytes);
}

void mp4_cache_clear(void)
{
  cache_t& c = cache();
  while (!c.entries.empty()) release(c, std::prev(c.entries.end()));
}

void mp4_cache_get_stats(mp4_cache_stats_t* stats)
{
  cache_t const& c = cache();
  *stats = c.stats;
  stats->entries = c.entries.size();
  stats->bytes = c.bytes;
}

int mp4_cache_process(char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                      mp4_split_options_t* options)
{
  return mp4_cache_process_fd(-1, filename, filesize, verbose, buckets, options);
}

int mp4_cache_process_fd(int fd, char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                         mp4_split_options_t* options)
{
  cache_t& c = cache();
  struct stat st;
  int const looked = fd >= 0 ? fstat(fd, &st) : stat(filename, &st);
  if (looked != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != filesize)
    return 0;
  file_identity_t const identity = file_identity_t::of(st);
  // Segments and playlists are made from the compact movie too; their
  // sample bytes, when rewritten, are read from the request's file.
  bool const adaptive = mp4_adaptive_format(options->output_format) != 0;

  if (c.budget == 0) {
    // Nothing is kept: the compact movie is made for this request alone.
    movie_summary_t* summary = summary_for_one_answer(fd, filename, filesize, options, adaptive);
    if (summary == nullptr)
      return 0;
    int status = STATUS_UNSUPPORTED;
    corvena_summary::reading_rows_t const rows(summary, rows_descriptor(fd, options));
    if (adaptive) {
      status = mp4_adaptive_process_summary(summary, fd, verbose, buckets, options);
    } else {
      mp4_throttle_t throttle;
      status = movie_cut(summary, verbose, options, buckets, &throttle);
      if (status == STATUS_OK)
        take_throttle(throttle, options);
    }
    movie_summary_exit(summary);
    return status;
  }

  std::string path;
  try {
    path = filename;
  } catch (...) {
    return 0;
  }
  entry_t* entry = find(c, path, identity);
  if (entry != nullptr) {
    ++c.stats.hits;
  } else {
    ++c.stats.misses;
    std::unique_ptr<entry_t> made = make_entry(fd, filename, filesize, identity);
    if (made == nullptr || made->summary == nullptr)
      return 0;  // the file needs the sample index
    // Kept only when the file read is the one looked at, and has settled:
    // a later change within the same time stamp tick (and of the same
    // size) could not be told apart.
    if (file_identity_t::of(made->summary->file_status) == identity && corvena::file_settled(st)) {
      made->held_bytes = entry_bytes(*made);
      entry = insert(c, made);
    }
    if (entry == nullptr) {
      corvena_summary::reading_rows_t const rows(made->summary.get(), rows_descriptor(fd, options));
      return adaptive ? mp4_adaptive_process_summary(made->summary.get(), fd, verbose, buckets, options)
                      : answer(c, made.get(), false, verbose, buckets, options);
    }
  }
  corvena_summary::reading_rows_t const rows(entry->summary.get(), rows_descriptor(fd, options));
  if (!adaptive)
    return answer(c, entry, true, verbose, buckets, options);
  int const status = mp4_adaptive_process_summary(entry->summary.get(), fd, verbose, buckets, options);
  release_pages(c);
  return status;
}

}  // extern "C"
