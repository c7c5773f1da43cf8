// Stage benchmarks of the container library on the benchmark media made by
// bench/make_media.sh: opening a file (top-level scan and moov read), the
// sample index, the time range selection, trimming and writing the new
// header, writing a whole moov, and whole mp4_process calls, with the movie
// cache off (every call opens the file) and on (answered from the entry).
//
// The media directory comes from --media=DIR, else $CORVENA_BENCH_MEDIA,
// else bench/media of the source tree. Files that are missing are skipped
// with a note; with none present the program says so and exits 0.
//
// Stages that change the movie (the index is built once per movie, the
// output trims the sample tables in place) reopen the file for every
// iteration outside the timed part and report manual times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moov.h"
#include "movie_cache.h"
#include "segment_cache.h"
#include "movie_cut.h"
#include "movie_summary.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "mp4_reader.h"
#include "mp4_writer.h"
#include "output_bucket.h"
#include "output_mp4.h"

#ifndef CORVENA_BENCH_MEDIA_DEFAULT
#define CORVENA_BENCH_MEDIA_DEFAULT "bench/media"
#endif

namespace {

using clock_type = std::chrono::steady_clock;

struct media_t
{
  std::string label;   // name in the benchmark list
  std::string path;
  uint64_t size = 0;
  std::string seek;    // query of a one-second seek in the middle
};

double seconds_since(clock_type::time_point t0)
{
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

uint64_t file_size(std::string const& path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return static_cast<uint64_t>(st.st_size);
}

// mp4_open with every flag; when the movie cannot be read, the benchmark
// is skipped and the result is null.
mp4_context_t* open_all(benchmark::State& state, media_t const& m)
{
  mp4_context_t* ctx = mp4_open(m.path.c_str(), static_cast<int64_t>(m.size), MP4_OPEN_ALL, 0);
  if (ctx != nullptr && ctx->moov != nullptr && ctx->moov_data != nullptr)
    return ctx;
  if (ctx != nullptr)
    mp4_close(ctx);
  state.SkipWithError("mp4_open failed");
  return nullptr;
}

// Skips the benchmark when the movie cannot be indexed (and closes it).
bool index_or_skip(benchmark::State& state, mp4_context_t* ctx)
{
  if (moov_build_index(ctx, ctx->moov))
    return true;
  mp4_close(ctx);
  state.SkipWithError("moov_build_index failed");
  return false;
}

uint64_t sample_count(moov_t const* moov)
{
  uint64_t n = 0;
  for (uint32_t i = 0; i != moov->tracks_; ++i)
    n += moov->traks_[i]->samples_size_;
  return n;
}

struct options_holder
{
  mp4_split_options_t* options = mp4_split_options_init();
  ~options_holder() { mp4_split_options_exit(options); }
  bool set(std::string const& query)
  {
    return options != nullptr && mp4_split_options_set(options, query.data(), query.size()) == 1;
  }
};

void set_movie_counters(benchmark::State& state, mp4_context_t const* ctx)
{
  state.counters["moov_MB"] = static_cast<double>(ctx->moov_atom.size_) / 1e6;
}

uint64_t bucket_bytes(bucket_t const* head, int type)
{
  uint64_t n = 0;
  if (head == nullptr)
    return 0;
  bucket_t const* b = head;
  do {
    if (b->type_ == type)
      n += b->size_;
    b = b->next_;
  } while (b != head);
  return n;
}

// mp4_open with every flag: the top-level scan, reading the moov box into
// memory and parsing it into records.
void bm_open(benchmark::State& state, media_t const& m)
{
  uint64_t moov_size = 0;
  for (auto _ : state) {
    mp4_context_t* ctx = open_all(state, m);
    if (ctx == nullptr)
      return;
    moov_size = ctx->moov_atom.size_;
    mp4_close(ctx);
  }
  state.counters["moov_MB"] = static_cast<double>(moov_size) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(moov_size) * state.iterations());
}

// moov_read alone: parsing the moov box, already in memory, into records.
void bm_read(benchmark::State& state, media_t const& m)
{
  mp4_context_t* ctx = open_all(state, m);
  if (ctx == nullptr)
    return;
  unsigned int const header = ctx->moov_atom.short_size_ == 1 ? 16 : 8;
  unsigned char const* payload = ctx->moov_data + header;
  uint64_t const size = ctx->moov_atom.size_ - header;
  for (auto _ : state) {
    moov_t* moov = static_cast<moov_t*>(moov_read(ctx, nullptr, payload, size));
    if (moov == nullptr) {
      state.SkipWithError("moov_read failed");
      break;
    }
    moov_exit(moov);
  }
  set_movie_counters(state, ctx);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  mp4_close(ctx);
}

// moov_build_index on a freshly opened movie.
void bm_index(benchmark::State& state, media_t const& m)
{
  uint64_t samples = 0;
  for (auto _ : state) {
    mp4_context_t* ctx = open_all(state, m);
    if (ctx == nullptr)
      return;
    auto t0 = clock_type::now();
    int ok = moov_build_index(ctx, ctx->moov);
    state.SetIterationTime(seconds_since(t0));
    samples = sample_count(ctx->moov);
    set_movie_counters(state, ctx);
    mp4_close(ctx);
    if (!ok) {
      state.SkipWithError("moov_build_index failed");
      return;
    }
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.SetItemsProcessed(static_cast<int64_t>(samples) * state.iterations());
}

// mp4_split for the one-second seek, on a movie whose index is built: it
// makes the movie's timeline (search tables) and aligns every track.
void bm_split(benchmark::State& state, media_t const& m)
{
  options_holder opts;
  if (!opts.set(m.seek)) {
    state.SkipWithError("query refused");
    return;
  }
  mp4_context_t* ctx = open_all(state, m);
  if (ctx == nullptr || !index_or_skip(state, ctx))
    return;
  unsigned int start[MAX_TRACKS];
  unsigned int end[MAX_TRACKS];
  for (auto _ : state) {
    if (!mp4_split(ctx, start, end, opts.options)) {
      state.SkipWithError("mp4_split refused the range");
      break;
    }
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(end);
  }
  mp4_close(ctx);
}

// mp4_split_timeline for the seek with the movie's timeline made once, as
// the movie cache keeps it: the selection alone.
void bm_split_timeline(benchmark::State& state, media_t const& m)
{
  options_holder opts;
  if (!opts.set(m.seek)) {
    state.SkipWithError("query refused");
    return;
  }
  mp4_context_t* ctx = open_all(state, m);
  if (ctx == nullptr || !index_or_skip(state, ctx))
    return;
  mp4_timeline_t* timeline = mp4_timeline_init(ctx);
  if (timeline == nullptr) {
    mp4_close(ctx);
    state.SkipWithError("mp4_timeline_init failed");
    return;
  }
  unsigned int start[MAX_TRACKS];
  unsigned int end[MAX_TRACKS];
  for (auto _ : state) {
    if (!mp4_split_timeline(ctx, timeline, start, end, opts.options)) {
      state.SkipWithError("mp4_split_timeline refused the range");
      break;
    }
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(end);
  }
  state.counters["timeline_KB"] = static_cast<double>(mp4_timeline_held_bytes(timeline)) / 1e3;
  mp4_timeline_exit(timeline);
  mp4_close(ctx);
}

// output_mp4 for the seek (trim the tables, new durations, write the new
// moov, shift the chunk offsets, throttling table, buckets), or for the
// whole movie when whole is set.
void bm_output(benchmark::State& state, media_t const& m, bool whole)
{
  options_holder opts;
  if (!opts.set(whole ? std::string() : m.seek)) {
    state.SkipWithError("query refused");
    return;
  }
  uint64_t header = 0;
  for (auto _ : state) {
    mp4_context_t* ctx = open_all(state, m);
    if (ctx == nullptr)
      return;
    unsigned int start[MAX_TRACKS] = {0};
    unsigned int end[MAX_TRACKS] = {0};
    if (!mp4_split(ctx, start, end, opts.options)) {
      mp4_close(ctx);
      state.SkipWithError("mp4_split refused the range");
      return;
    }
    bucket_t* buckets = nullptr;
    auto t0 = clock_type::now();
    int ok = output_mp4(ctx, start, end, &buckets, opts.options);
    state.SetIterationTime(seconds_since(t0));
    header = bucket_bytes(buckets, BUCKET_TYPE_MEMORY);
    buckets_exit(buckets);
    mp4_close(ctx);
    if (!ok) {
      state.SkipWithError("output_mp4 failed");
      return;
    }
  }
  state.counters["header_KB"] = static_cast<double>(header) / 1e3;
}

// moov_write of the whole movie as read (no trimming): the box writers
// alone, into a buffer of moov_write_size bytes.
void bm_moov_write(benchmark::State& state, media_t const& m)
{
  mp4_context_t* ctx = open_all(state, m);
  if (ctx == nullptr)
    return;
  uint64_t capacity = moov_write_size(ctx->moov);
  std::vector<unsigned char> buffer(capacity + 16);
  uint64_t written = 0;
  for (auto _ : state) {
    written = moov_write(ctx->moov, buffer.data(), buffer.size());
    if (written == 0) {
      state.SkipWithError("moov_write failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["moov_MB"] = static_cast<double>(written) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(written) * state.iterations());
  mp4_close(ctx);
}

// One request through mp4_process; the sizes of its header and media.
// Returns "" or why it failed.
std::string process_once(media_t const& m, std::string const& query, uint64_t* header, uint64_t* media)
{
  options_holder opts;
  if (!opts.set(query))
    return "query refused";
  bucket_t* buckets = nullptr;
  int status = mp4_process(m.path.c_str(), m.size, 0, &buckets, opts.options);
  *header = bucket_bytes(buckets, BUCKET_TYPE_MEMORY);
  *media = bucket_bytes(buckets, BUCKET_TYPE_FILE);
  buckets_exit(buckets);
  return status == 200 ? "" : "mp4_process answered " + std::to_string(status);
}

void set_body_counters(benchmark::State& state, uint64_t header, uint64_t media)
{
  state.counters["header_KB"] = static_cast<double>(header) / 1e3;
  state.counters["body_MB"] = static_cast<double>(header + media) / 1e6;
}

// The whole request road: mp4_process for a query, buckets released.
void bm_process(benchmark::State& state, media_t const& m, std::string const& query)
{
  uint64_t header = 0;
  uint64_t media = 0;
  for (auto _ : state) {
    std::string const error = process_once(m, query, &header, &media);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  set_body_counters(state, header, media);
}

// mp4_process with the movie cache on: the first call opens and indexes
// the movie (not timed), every timed call is answered from the entry.
// `kept`: with the segment cache on too, so that an adaptive answer is
// the one kept (a hit).
void bm_process_cached(benchmark::State& state, media_t const& m, std::string const& query, bool kept = false)
{
  mp4_cache_clear();
  mp4_cache_set_budget(uint64_t(1) << 30);
  mp4_segment_cache_clear();
  mp4_segment_cache_set_budget(kept ? uint64_t(16) << 20 : 0);
  uint64_t header = 0;
  uint64_t media = 0;
  for (int warm = 0; warm != 2; ++warm) {
    std::string const error = process_once(m, query, &header, &media);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      mp4_cache_set_budget(0);
      return;
    }
  }
  mp4_cache_stats_t before;
  mp4_cache_get_stats(&before);
  for (auto _ : state) {
    std::string const error = process_once(m, query, &header, &media);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  mp4_cache_stats_t after;
  mp4_cache_get_stats(&after);
  set_body_counters(state, header, media);
  state.counters["misses"] = static_cast<double>(after.misses - before.misses);
  state.counters["cache_MB"] = static_cast<double>(after.bytes) / 1e6;
  mp4_cache_clear();
  mp4_cache_set_budget(0);
  mp4_segment_cache_set_budget(0);
}

// The compact movie: made from the file (top-level scan, the moov mapped
// and read without its table rows, the table checks and search marks).
// `for_one_answer`: the kind made when nothing is kept (no chunk order or
// running sizes worked out).
void bm_summary(benchmark::State& state, media_t const& m, bool for_one_answer)
{
  for (auto _ : state) {
    movie_summary_t* summary = for_one_answer ? movie_summary_init_fd_for_one_answer(-1, m.path.c_str(), m.size)
                                              : movie_summary_init(m.path.c_str(), m.size);
    if (summary == nullptr) {
      state.SkipWithError("movie_summary_init failed");
      return;
    }
    benchmark::DoNotOptimize(summary);
    movie_summary_exit(summary);
  }
}

// A cut of the compact movie, made once (not timed): the answer's tables
// from slices of the tables in place, the header, the buckets.
// `as_server`: with the options the server sets when it does not throttle
// (large rows left to be made from the file as they are sent, no
// throttling table).
void bm_cut(benchmark::State& state, media_t const& m, std::string const& query, bool as_server = false)
{
  movie_summary_t* summary = movie_summary_init(m.path.c_str(), m.size);
  options_holder opts;
  if (summary == nullptr || !opts.set(query)) {
    state.SkipWithError("movie_summary_init failed or query refused");
    movie_summary_exit(summary);
    return;
  }
  opts.options->rows_from_file = as_server ? 1 : 0;
  opts.options->no_throttle_table = as_server ? 1 : 0;
  uint64_t header = 0;
  uint64_t media = 0;
  for (auto _ : state) {
    bucket_t* buckets = nullptr;
    mp4_throttle_t throttle;
    int const status = movie_cut(summary, 0, opts.options, &buckets, &throttle);
    header = bucket_bytes(buckets, BUCKET_TYPE_MEMORY);
    media = bucket_bytes(buckets, BUCKET_TYPE_FILE);
    buckets_exit(buckets);
    free(throttle.byte_offsets);
    if (status != 200) {
      state.SkipWithError("movie_cut failed");
      break;
    }
  }
  set_body_counters(state, header, media);
  state.counters["summary_KB"] = static_cast<double>(movie_summary_held_bytes(summary)) / 1e3;
  movie_summary_exit(summary);
}

// The first answer for a file of a library: the file opened, its compact
// movie made (kept in a cache, or for this one answer) and the cut made as
// the server makes it, each iteration on the next of the library's distinct
// copies, so that none of a movie's tables is still in the processor's
// caches from the iteration before (the page cache holds them all).
void bm_first_answer(benchmark::State& state, std::vector<std::string> const& files, std::string const& query,
                     bool for_one_answer)
{
  options_holder opts;
  if (files.empty() || !opts.set(query)) {
    state.SkipWithError("no library or query refused");
    return;
  }
  opts.options->rows_from_file = 1;
  opts.options->no_throttle_table = 1;
  size_t next = 0;
  double making = 0;
  double cutting = 0;
  uint64_t answers = 0;
  for (auto _ : state) {
    std::string const& path = files[next];
    next = (next + 1) % files.size();
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      state.SkipWithError("cannot open a library file");
      break;
    }
    uint64_t const size = static_cast<uint64_t>(st.st_size);
    clock_type::time_point const t0 = clock_type::now();
    movie_summary_t* summary = for_one_answer ? movie_summary_init_fd_for_one_answer(fd, path.c_str(), size)
                                              : movie_summary_init_fd(fd, path.c_str(), size);
    clock_type::time_point const t1 = clock_type::now();
    bucket_t* buckets = nullptr;
    mp4_throttle_t throttle;
    int const status = summary != nullptr ? movie_cut(summary, 0, opts.options, &buckets, &throttle) : 0;
    making += std::chrono::duration<double>(t1 - t0).count();
    cutting += seconds_since(t1);
    buckets_exit(buckets);
    if (status == 200)
      free(throttle.byte_offsets);
    movie_summary_exit(summary);
    close(fd);
    ++answers;
    if (status != 200) {
      state.SkipWithError("first answer failed");
      break;
    }
  }
  if (answers != 0) {
    state.counters["summary_us"] = making * 1e6 / static_cast<double>(answers);
    state.counters["cut_us"] = cutting * 1e6 / static_cast<double>(answers);
  }
}

std::string media_dir(int* argc, char** argv)
{
  std::string dir;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--media=", 8) == 0)
      dir = argv[i] + 8;
    else
      argv[out++] = argv[i];
  }
  *argc = out;
  if (dir.empty()) {
    char const* env = std::getenv("CORVENA_BENCH_MEDIA");
    dir = env != nullptr && *env != '\0' ? env : CORVENA_BENCH_MEDIA_DEFAULT;
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv)
{
  std::string const dir = media_dir(&argc, argv);

  // label, file, one-second seek in the middle of the movie
  struct wanted_t
  {
    char const* label;
    char const* file;
    char const* seek;
  };
  wanted_t const wanted[] = {
      {"long", "long.mp4", "start=3600&end=3601"},
      {"long_moovlast", "long-moovlast.mp4", "start=3600&end=3601"},
      {"short", "short.mp4", "start=30&end=31"},
  };

  // Kept alive for the whole run: the benchmarks hold references.
  static std::vector<media_t> media;
  media.reserve(4);
  for (wanted_t const& w : wanted) {
    media_t m;
    m.label = w.label;
    m.path = dir + "/" + w.file;
    m.size = file_size(m.path);
    m.seek = w.seek;
    if (m.size == 0) {
      std::fprintf(stderr, "bench_stages: %s is missing: its benchmarks are skipped (run bench/make_media.sh)\n",
                   m.path.c_str());
      continue;
    }
    media.push_back(m);
  }
  media_t flv;
  flv.label = "long_flv";
  flv.path = dir + "/long.flv";
  flv.size = file_size(flv.path);
  if (flv.size == 0)
    std::fprintf(stderr, "bench_stages: %s is missing: its benchmark is skipped\n", flv.path.c_str());
  else
    media.push_back(flv);

  if (media.empty()) {
    std::fprintf(stderr, "bench_stages: no benchmark media in %s: nothing to measure\n", dir.c_str());
    return 0;
  }

  for (media_t const& m : media) {
    std::string const p = m.label + "/";
    // The manual-time stages reopen the file outside the timed part; on the
    // long movies that setup costs far more than a fast stage, so their
    // iteration counts are fixed instead of grown to a minimum time.
    bool const big = m.size > (8u << 20);
    if (m.label == "long_flv") {
      benchmark::RegisterBenchmark((p + "process_flv_offset").c_str(),
                                   [&m](benchmark::State& s) { bm_process(s, m, "start=" + std::to_string(m.size / 2)); })
          ->Unit(benchmark::kMicrosecond);
      continue;
    }
    benchmark::RegisterBenchmark((p + "open").c_str(), [&m](benchmark::State& s) { bm_open(s, m); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "summary").c_str(), [&m](benchmark::State& s) { bm_summary(s, m, false); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "summary_for_one_answer").c_str(),
                                 [&m](benchmark::State& s) { bm_summary(s, m, true); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "cut_seek").c_str(), [&m](benchmark::State& s) { bm_cut(s, m, m.seek); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "cut_start60_as_server").c_str(),
                                 [&m](benchmark::State& s) { bm_cut(s, m, "start=60", true); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "cut_start60").c_str(), [&m](benchmark::State& s) { bm_cut(s, m, "start=60"); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "cut_whole").c_str(), [&m](benchmark::State& s) { bm_cut(s, m, ""); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "read").c_str(), [&m](benchmark::State& s) { bm_read(s, m); })
        ->Unit(benchmark::kMillisecond);
    auto* index = benchmark::RegisterBenchmark((p + "index").c_str(), [&m](benchmark::State& s) { bm_index(s, m); });
    index->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "split_seek").c_str(), [&m](benchmark::State& s) { bm_split(s, m); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "split_timeline_seek").c_str(),
                                 [&m](benchmark::State& s) { bm_split_timeline(s, m); })
        ->Unit(benchmark::kMicrosecond);
    auto* output_seek = benchmark::RegisterBenchmark((p + "output_seek").c_str(),
                                                     [&m](benchmark::State& s) { bm_output(s, m, false); });
    output_seek->UseManualTime()->Unit(benchmark::kMillisecond);
    auto* output_whole = benchmark::RegisterBenchmark((p + "output_whole").c_str(),
                                                      [&m](benchmark::State& s) { bm_output(s, m, true); });
    output_whole->UseManualTime()->Unit(benchmark::kMillisecond);
    if (big) {
      index->Iterations(20);
      output_seek->Iterations(50);
      output_whole->Iterations(20);
    }
    benchmark::RegisterBenchmark((p + "moov_write").c_str(), [&m](benchmark::State& s) { bm_moov_write(s, m); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "process_seek").c_str(),
                                 [&m](benchmark::State& s) { bm_process(s, m, m.seek); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "process_whole").c_str(),
                                 [&m](benchmark::State& s) { bm_process(s, m, std::string()); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "cached_process_seek").c_str(),
                                 [&m](benchmark::State& s) { bm_process_cached(s, m, m.seek); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p + "cached_process_whole").c_str(),
                                 [&m](benchmark::State& s) { bm_process_cached(s, m, std::string()); })
        ->Unit(benchmark::kMicrosecond);
    if (m.label == "long") {
      // Segment 601 of the HLS playlist, as MPEG-TS and as fragmented MP4,
      // and the progressive cut of the same range they are held against.
      struct segment_stage_t
      {
        char const* name;
        char const* query;
      };
      static segment_stage_t const segment_stages[] = {
          {"cached_process_cut6", "start=3600&end=3606"},
          {"cached_process_segment_ts", "format=ts&start=3600.000&end=3606.000"},
          {"cached_process_segment_m4s", "format=m4s&start=3600.000&end=3606.000"},
      };
      for (segment_stage_t const& stage : segment_stages) {
        std::string const query = stage.query;
        benchmark::RegisterBenchmark((p + stage.name).c_str(),
                                     [&m, query](benchmark::State& s) { bm_process_cached(s, m, query); })
            ->Unit(benchmark::kMicrosecond);
      }
      // The same segments answered from the segment cache.
      for (segment_stage_t const& stage : segment_stages) {
        std::string const query = stage.query;
        if (query.rfind("format=", 0) != 0)
          continue;
        benchmark::RegisterBenchmark((p + stage.name + "_kept").c_str(),
                                     [&m, query](benchmark::State& s) { bm_process_cached(s, m, query, true); })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }

  // The library of distinct copies that bench/compare.py makes.
  static std::vector<std::string> library;
  for (int i = 0;; ++i) {
    std::string const path = dir + "/library/m" + std::to_string(i) + ".mp4";
    if (file_size(path) == 0)
      break;
    library.push_back(path);
  }
  if (!library.empty()) {
    for (char const* start : {"60", "1800", "3600"}) {
      std::string const query = std::string("start=") + start;
      benchmark::RegisterBenchmark(("library/first_answer_start" + std::string(start)).c_str(),
                                   [query](benchmark::State& s) { bm_first_answer(s, library, query, false); })
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("library/first_answer_for_one_start" + std::string(start)).c_str(),
                                   [query](benchmark::State& s) { bm_first_answer(s, library, query, true); })
          ->Unit(benchmark::kMicrosecond);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
