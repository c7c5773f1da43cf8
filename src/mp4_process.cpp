// The single entry through which a request is answered: FLV passthrough,
// fragment lookup in a .rxs index, or a progressive MP4 for a time range.
#include "mp4_process.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adaptive.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_reader.h"
#include "output_mp4.h"
#include "segment_cache.h"

namespace {

int const STATUS_OK = 200;
int const STATUS_NOT_FOUND = 404;
// Running out of memory, a start beyond the file and a movie that cannot be opened all end in this
// status. 404 is kept for a fragment that an existing index does not supply.
int const STATUS_UNSUPPORTED = 415;

// The diagnostics macros only need a verbosity to test.
struct log_level_t
{
  int verbose_;
};

unsigned char const flv_header[13] = {'F', 'L', 'V', 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

// Three 64-bit fields make a record: the fragment start at byte 0, the offset in the media file at
// byte 8 and the size at byte 16.
size_t const rxs_record_size = 24;

bool append(bucket_t** buckets, bucket_t* bucket)
{
  // Callers pass the result of a bucket_init call straight in, so a failed allocation becomes
  // false here and the list stays as it was.
  if (bucket == nullptr)
    return false;
  bucket_insert_tail(buckets, bucket);
  return true;
}

int flv_process(log_level_t const* log, uint64_t filesize, bucket_t** buckets, mp4_split_options_t const* options)
{
  uint64_t start = options->start_integer;
  // A start of 0 is exempt, so an empty file is not refused here. For other starts the test keeps
  // filesize - start from wrapping: in a 1000-byte file 999 leaves one byte and 1000 is refused.
  if (start != 0 && start >= filesize) {
    MP4_ERROR(log, "start=%" PRIu64 " lies at or beyond the end of the file (%" PRIu64 " bytes)\n", start, filesize);
    return STATUS_UNSUPPORTED;
  }
  // A range from the middle of the file lacks the file's own header, so the prepared one goes in
  // front of it. From 0 the file brings its own.
  if (start != 0 && !append(buckets, bucket_init_memory(flv_header, sizeof(flv_header)))) {
    MP4_ERROR(log, "out of memory\n");
    return STATUS_UNSUPPORTED;
  }
  if (!append(buckets, bucket_init_file(start, filesize - start))) {
    MP4_ERROR(log, "out of memory\n");
    return STATUS_UNSUPPORTED;
  }
  return STATUS_OK;
}

// The caller must tell a missing index, after which the movie itself is opened, from an index that
// exists but gives no fragment, which ends the request.
enum rxs_result_t
{
  RXS_NO_INDEX,
  RXS_FOUND,
  RXS_NOT_FOUND,
  RXS_FAILED
};

// Looks the requested fragment up in <filename>.<track>.rxs and appends its
// byte range of the media file.
rxs_result_t rxs_get_bucket(log_level_t const* log, mp4_source_t const* source, bucket_t** buckets,
                            mp4_split_options_t const* options)
{
  char const* const filename = source->filename;
  uint64_t const filesize = source->filesize;
  // UINT64_MAX marks an audio start that was not given. When both starts are given, the audio one
  // is looked up.
  uint64_t fragment_start = options->audio_fragment_start != UINT64_MAX ? options->audio_fragment_start
                                                                          : options->video_fragment_start;

  // The name is built in full: a cut name could name some other file.
  std::string index_name;
  try {
    index_name = std::string(filename) + "." + std::to_string(options->fragment_track_id) + ".rxs";
  } catch (...) {
    MP4_ERROR(log, "out of memory\n");
    return RXS_FAILED;
  }

  mem_range_t* index = source->open_companion != nullptr
                           ? mem_range_init_read_fd(source->open_companion(source->companion_context, index_name.c_str()))
                           : mem_range_init_read(index_name.c_str());
  if (index == nullptr)
    return RXS_NO_INDEX;

  // This stands unless a record matches, so an index that is too large or cannot be mapped also
  // ends as not found.
  rxs_result_t result = RXS_NOT_FOUND;
  unsigned char const* records = nullptr;
  if (index->filesize_ > UINT32_MAX)
    MP4_ERROR(log, "fragment index %s is too large (%" PRIu64 " bytes)\n", index_name.c_str(), index->filesize_);
  else
    records = static_cast<unsigned char const*>(
        mem_range_map(index, 0, static_cast<uint32_t>(index->filesize_)));

  if (records != nullptr) {
    // The division drops an incomplete record at the end: 50 bytes hold two records, and the last
    // two bytes are not read.
    uint64_t count = index->filesize_ / rxs_record_size;
    for (uint64_t i = 0; i != count; ++i) {
      unsigned char const* record = records + i * rxs_record_size;
      // The search is linear, so the records need no order. The first match decides, even when its
      // range turns out to be unusable.
      if (read_64(record) != fragment_start)
        continue;
      uint64_t offset = read_64(record + 8);
      uint64_t size = read_64(record + 16);
      // Written as a subtraction because offset + size could wrap. With a 1000-byte file and
      // offset 900, a size of 200 exceeds the 100 bytes left and is refused.
      if (offset > filesize || size > filesize - offset) {
        MP4_ERROR(log, "fragment %" PRIu64 " in %s lies outside the media file (offset=%" PRIu64 " size=%" PRIu64 ")\n",
                  fragment_start, index_name.c_str(), offset, size);
      } else if (!append(buckets, bucket_init_file(offset, size))) {
        MP4_ERROR(log, "out of memory\n");
        result = RXS_FAILED;
      } else {
        result = RXS_FOUND;
      }
      break;
    }
  }

  mem_range_exit(index);
  if (result == RXS_NOT_FOUND)
    MP4_WARNING(log, "fragment %" PRIu64 " not found in %s\n", fragment_start, index_name.c_str());
  return result;
}

// The adaptive answers work from the sample index of the opened movie.
int mp4_adaptive_road(mp4_context_t* mp4_context, mp4_source_t const* source, bucket_t** buckets,
                      mp4_split_options_t* options)
{
  char const* const filename = source->filename;
  if (mp4_context->moov == nullptr) {
    MP4_ERROR(mp4_context, "%s holds no movie\n", filename);
    return STATUS_UNSUPPORTED;
  }
  // The index comes first: the timeline and the answer are made from the same context afterwards.
  if (!moov_build_index(mp4_context, mp4_context->moov)) {
    MP4_ERROR(mp4_context, "unable to build the sample index\n");
    return STATUS_UNSUPPORTED;
  }
  mp4_timeline_t* timeline = mp4_timeline_init(mp4_context);
  if (timeline == nullptr) {
    MP4_ERROR(mp4_context, "out of memory\n");
    return STATUS_UNSUPPORTED;
  }
  int status = mp4_adaptive_process(mp4_context, timeline, source->fd, filename, source->filesize, buckets, options);
  mp4_timeline_exit(timeline);
  return status;
}

int mp4_road_made(mp4_source_t const* source, int verbose, int open_flags, bucket_t** buckets,
                  mp4_split_options_t* options)
{
  char const* const filename = source->filename;
  uint64_t const filesize = source->filesize;
  log_level_t const log = {verbose};
  bool const adaptive = mp4_adaptive_format(options->output_format) != 0;
  if (options->output_format != OUTPUT_FORMAT_MP4 && !adaptive) {
    MP4_ERROR(&log, "no writer for output format %d\n", static_cast<int>(options->output_format));
    return STATUS_UNSUPPORTED;
  }
  // mp4_open_fd is given the size as a signed 64-bit value, so a larger one would turn negative in
  // the cast.
  if (filesize > static_cast<uint64_t>(INT64_MAX)) {
    MP4_ERROR(&log, "%s is too large\n", filename);
    return STATUS_UNSUPPORTED;
  }

  // Movies opened in full are answered through the cache when it is on.
  if (open_flags == MP4_OPEN_ALL) {
    // Zero means the cache gave no answer and the movie is opened below. Any other value is the
    // final status.
    int status = mp4_cache_process_fd(source->fd, filename, filesize, verbose, buckets, options);
    if (status != 0)
      return status;
  }

  mp4_context_t* mp4_context = mp4_open_fd(source->fd, filename, static_cast<int64_t>(filesize), open_flags, verbose);
  if (mp4_context == nullptr)
    return STATUS_UNSUPPORTED;

  // Adaptive answers choose their samples themselves and do not go through mp4_split.
  if (adaptive) {
    int status = mp4_adaptive_road(mp4_context, source, buckets, options);
    mp4_close(mp4_context);
    return status;
  }

  int status = STATUS_UNSUPPORTED;
  unsigned int trak_sample_start[MAX_TRACKS] = {0};
  unsigned int trak_sample_end[MAX_TRACKS] = {0};
  // The steps depend on each other: mp4_split fills the two sample ranges that output_mp4 then
  // writes. A failure at any step leaves status at 415.
  if (mp4_context->moov == nullptr)
    MP4_ERROR(mp4_context, "%s holds no movie\n", filename);
  else if (!mp4_split(mp4_context, trak_sample_start, trak_sample_end, options))
    MP4_ERROR(mp4_context, "the requested range is empty or inverted\n");
  else if (output_mp4(mp4_context, trak_sample_start, trak_sample_end, buckets, options))
    status = STATUS_OK;

  mp4_close(mp4_context);
  return status;
}

// Adaptive answers of movies opened in full are kept once made when the
// segment cache is on, and later requests for them get the kept bytes.
int mp4_road(mp4_source_t const* source, int verbose, int open_flags, bucket_t** buckets,
             mp4_split_options_t* options)
{
  // Without a full open, an adaptive format and a cache budget there is nothing to replay or keep,
  // so the answer is made directly.
  if (open_flags != MP4_OPEN_ALL || !mp4_adaptive_format(options->output_format) || mp4_segment_cache_budget() == 0)
    return mp4_road_made(source, verbose, open_flags, buckets, options);
  corvena::segment_ticket_t ticket;
  // A non-zero status is a finished answer. Otherwise the ticket says whether the answer made
  // below should be kept.
  int status = corvena::segment_cache_replay(source->fd, source->filename, source->filesize, buckets, options, &ticket);
  if (status != 0)
    return status;
  // The head's prev_ is the tail of the circular list. It is noted so that buckets the caller
  // already had are not kept as part of this answer.
  bucket_t* const last_before = *buckets != nullptr ? (*buckets)->prev_ : nullptr;
  status = mp4_road_made(source, verbose, open_flags, buckets, options);
  if (status == STATUS_OK && ticket.keep && *buckets != nullptr) {
    // With A and B present before and C and D added, last_before is B and first is C. If nothing
    // was added, B's next_ leads back to the head A, and the test below skips the keep.
    bucket_t* const first = last_before != nullptr ? last_before->next_ : *buckets;
    if (first != *buckets || last_before == nullptr)
      corvena::segment_cache_keep(ticket, buckets, first, options);
  }
  return status;
}

}  // namespace

extern "C" int mp4_process_answers_flv(char const* filename, mp4_split_options_t const* options)
{
  return filename != nullptr && options != nullptr &&
         (ends_with(filename, ".flv") || options->input_format == INPUT_FORMAT_FLV);
}

extern "C" int mp4_process(char const* filename, uint64_t filesize, int verbose, bucket_t** buckets,
                           mp4_split_options_t* options)
{
  // The descriptor -1 makes the movie open by filename, and the null callback makes companion
  // files open by name.
  mp4_source_t const source = {-1, filename, filesize, nullptr, nullptr};
  return mp4_process_source(&source, verbose, buckets, options);
}

extern "C" int mp4_process_source(mp4_source_t const* source, int verbose, bucket_t** buckets,
                                  mp4_split_options_t* options)
{
  log_level_t const log = {verbose};
  if (source == nullptr || source->filename == nullptr || buckets == nullptr || options == nullptr)
    return STATUS_UNSUPPORTED;
  char const* const filename = source->filename;
  uint64_t const filesize = source->filesize;

  // Tested before the fragment options, so an FLV request does not consult a fragment index.
  if (mp4_process_answers_flv(filename, options))
    return flv_process(&log, filesize, buckets, options);

  int open_flags = MP4_OPEN_ALL;
  if (options->fragments) {
    switch (rxs_get_bucket(&log, source, buckets, options)) {
    case RXS_FOUND:
      return STATUS_OK;
    case RXS_NOT_FOUND:
      return STATUS_NOT_FOUND;
    case RXS_FAILED:
      return STATUS_UNSUPPORTED;
    case RXS_NO_INDEX:
      // With no .rxs file the fragment is sought through the movie. This flag also bypasses both
      // caches, which serve full opens.
      open_flags = MP4_OPEN_MFRA;
      break;
    }
  }
  return mp4_road(source, verbose, open_flags, buckets, options);
}
