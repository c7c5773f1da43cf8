// The adaptive road: which tracks and samples a request asks for, and the
// writer that answers it.
#include "adaptive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output_dash.h"
#include "output_fmp4.h"
#include "output_hls.h"
#include "output_ts.h"
#include "segments.h"

using namespace corvena;

namespace {

int const STATUS_OK = 200;
int const STATUS_NOT_FOUND = 404;
int const STATUS_UNSUPPORTED = 415;

// An MPEG-TS answer is built in memory (its packets interleave headers
// with the media): a stretch with more media than this is refused.
uint64_t const largest_ts_media = uint64_t(256) << 20;

struct format_row_t
{
  output_format_t format;
  char const* content_type;
};

format_row_t const formats[] = {
    {OUTPUT_FORMAT_TS, "video/mp2t"},
    {OUTPUT_FORMAT_M3U8, "application/vnd.apple.mpegurl"},
    {OUTPUT_FORMAT_MPD, "application/dash+xml"},
    {OUTPUT_FORMAT_M4S, "video/mp4"},
    {OUTPUT_FORMAT_INIT, "video/mp4"},
};

struct request_t
{
  mp4_context_t const* context;
  // The movie: a compact movie, or (summary null) the context's indexed
  // records with their timeline.
  movie_summary_t const* summary;
  mp4_timeline_t const* timeline;
  int fd;
  char const* filename;
  uint64_t filesize;
  bucket_t** buckets;
  mp4_split_options_t* options;
};

int refuse(request_t const& request, int status, std::string const& reason)
{
  MP4_ERROR(request.context, "%s: %s\n", request.filename, reason.c_str());
  return status;
}

bool append_memory(bucket_t** buckets, void const* data, uint64_t size)
{
  bucket_t* bucket = bucket_init_memory(data, size);
  if (bucket == nullptr)
    return false;
  bucket_insert_tail(buckets, bucket);
  return true;
}

bool append_file(bucket_t** buckets, uint64_t offset, uint64_t size)
{
  bucket_t* bucket = bucket_init_file(offset, size);
  if (bucket == nullptr)
    return false;
  bucket_insert_tail(buckets, bucket);
  return true;
}

// The name escaped for a URL: unreserved characters and sub-delimiters
// other than those a query would read ('&', '=', '+') stay as they are.
std::string escaped_name(char const* name)
{
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  for (char const* c = name; *c != '\0'; ++c) {
    unsigned char const u = static_cast<unsigned char>(*c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || strchr("-._~!$'()*,;@", u)) {
      out += static_cast<char>(u);
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

bool read_presentation(request_t const& request, presentation_t* movie, std::string* reason)
{
  moov_t const* moov = request.context->moov;
  movie->moov = moov;
  char const* name = request.options->url_name != nullptr ? request.options->url_name : remove_path(request.filename);
  try {
    movie->url_name = escaped_name(name);
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  unsigned int const tracks = moov->tracks_ < MAX_TRACKS ? moov->tracks_ : MAX_TRACKS;
  try {
    movie->tracks.resize(tracks);
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  for (unsigned int i = 0; i != tracks; ++i)
    if (!media_track_read(moov, request.summary, i, &movie->tracks[i], reason))
      return false;
  return true;
}

// The audio and video tracks the request asks for: all of them, or the
// one named by track=. Empty (with the status in *status) when none.
std::vector<media_track_t const*> chosen_tracks(request_t const& request, presentation_t const& movie, int* status)
{
  std::vector<media_track_t const*> chosen;
  for (media_track_t const* track : movie.media())
    if (request.options->track_id == 0 || track->track_id == request.options->track_id)
      chosen.push_back(track);
  if (chosen.empty())
    *status = request.options->track_id != 0
                  ? refuse(request, STATUS_NOT_FOUND,
                           "the movie has no audio or video track " + std::to_string(request.options->track_id))
                  : refuse(request, STATUS_UNSUPPORTED, "the movie has no audio or video track");
  return chosen;
}

// The samples of the chosen tracks for a segment number or a time range.
int choose_samples(request_t const& request, presentation_t& movie,
                   std::vector<media_track_t const*> const& chosen, std::vector<track_run_t>* runs)
{
  mp4_split_options_t const* options = request.options;
  unsigned int starts[MAX_TRACKS] = {0};
  unsigned int ends[MAX_TRACKS] = {0};
  std::string reason;
  if (options->segment != 0) {
    if (!segment_plan_make(movie.tracks, options->segment_seconds, &movie.plan, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
    if (options->segment > movie.plan.count())
      return refuse(request, STATUS_NOT_FOUND,
                    "segment " + std::to_string(options->segment) + " is past the last segment (" +
                        std::to_string(movie.plan.count()) + ")");
    for (media_track_t const* track : chosen) {
      starts[track->index] = segment_track_sample(movie.plan, *track, options->segment - 1);
      ends[track->index] = segment_track_sample(movie.plan, *track, options->segment);
    }
  } else {
    int const selected = request.summary != nullptr
                             ? media_select_ranges(request.context, request.summary, options, starts, ends)
                             : mp4_split_timeline(request.context, request.timeline, starts, ends, options);
    if (!selected)
      return refuse(request, STATUS_UNSUPPORTED, "the requested range is empty or inverted");
  }
  try {
    for (media_track_t const* track : chosen) {
      track_run_t run;
      run.track = track;
      if (!media_track_samples(*track, starts[track->index], ends[track->index], &run.samples))
        return refuse(request, STATUS_UNSUPPORTED, "out of memory");
      // The tables may claim media the file does not hold.
      for (media_sample_t const& sample : run.samples) {
        if (sample.pos > request.filesize || sample.size > request.filesize - sample.pos)
          return refuse(request, STATUS_UNSUPPORTED,
                        "a sample of track " + std::to_string(track->track_id) + " lies outside the file (offset " +
                            std::to_string(sample.pos) + ", " + std::to_string(sample.size) + " bytes)");
      }
      runs->push_back(std::move(run));
    }
  } catch (...) {
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  }
  return STATUS_OK;
}

int answer_ts(request_t const& request, std::vector<track_run_t> const& runs)
{
  std::string reason;
  uint64_t media = 0;
  for (track_run_t const& run : runs) {
    if (!ts_carries(*run.track, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
    for (media_sample_t const& sample : run.samples) media += sample.size;
  }
  if (media > largest_ts_media)
    return refuse(request, STATUS_UNSUPPORTED,
                  "the range holds " + std::to_string(media) + " bytes of media, more than an MPEG-TS answer is made of (" +
                      std::to_string(largest_ts_media) + "); ask for a shorter range");
  sample_file_t file;
  memory_block_t out;
  std::vector<uint64_t> seconds;
  try {
    if (!file.open(request.fd, request.filename, request.filesize, &reason) ||
        !ts_write(runs, file, &out, &seconds, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
  } catch (...) {
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  }
  bucket_t* body = out.to_bucket();
  if (body == nullptr ||
      !mp4_split_options_set_throttle(request.options, seconds.data(), static_cast<int>(seconds.size()))) {
    bucket_exit(body);
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  }
  bucket_insert_tail(request.buckets, body);
  return STATUS_OK;
}

// Whether the file ranges of a segment are many and small (the chunks of
// the tracks take turns in most files and the segment's mdat holds each
// track's in turn): each range costs the server a send of its own, so
// such media go out from memory, read at once.
bool worth_gathering(std::vector<media_range_t> const& media, uint64_t* bytes)
{
  *bytes = 0;
  for (media_range_t const& range : media) *bytes += range.size;
  return media.size() > 8 && *bytes / media.size() < 64 * 1024 && *bytes <= largest_ts_media;
}

// Ranges of at least this many bytes on average are read straight into
// place.
uint64_t const in_place_range = 1024;

// The media read after the header in *out: straight into place a stretch
// at a time (or, when they are small or lie in too many runs, read a
// stretch at a time and copied).
bool gather(request_t const& request, std::vector<media_range_t> const& media, uint64_t bytes, memory_block_t* out,
            std::string* reason)
{
  sample_file_t file;
  if (!file.open(request.fd, request.filename, request.filesize, reason))
    return false;
  std::vector<file_range_t> ranges;
  std::vector<unsigned char*> places;
  out->reserve(out->size() + bytes);
  std::vector<size_t> at;
  for (media_range_t const& range : media) {
    ranges.push_back(file_range_t{range.offset, static_cast<uint32_t>(range.size)});
    at.push_back(out->size());
    out->grow(range.size);
  }
  for (size_t offset : at) places.push_back(out->data() + offset);
  // A vectored read costs about as much per range as copying a few hundred
  // bytes does: small ranges are read a stretch at a time and copied.
  if (bytes >= in_place_range * ranges.size()) {
    bool usable = false;
    size_t reads = 0;
    if (read_in_place(file, ranges, places, &usable, &reads, reason))
      return true;
    if (usable)
      return false;
  }
  range_bytes_t read;
  if (!read.read(file, ranges, reason))
    return false;
  for (size_t i = 0; i != ranges.size(); ++i) memcpy(places[i], read.at(i), ranges[i].size);
  return true;
}

int answer_m4s(request_t const& request, std::vector<track_run_t> const& runs)
{
  std::string reason;
  memory_block_t header;
  std::vector<media_range_t> media;
  uint32_t const sequence = request.options->segment != 0 ? request.options->segment : 1;
  uint64_t bytes = 0;
  try {
    if (!fmp4_media_segment(sequence, runs, &header, &media, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
    if (worth_gathering(media, &bytes)) {
      if (!gather(request, media, bytes, &header, &reason))
        return refuse(request, STATUS_UNSUPPORTED, reason);
      media.clear();
    }
  } catch (...) {
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  }
  bucket_t* body = header.to_bucket();
  if (body == nullptr)
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  bucket_insert_tail(request.buckets, body);
  for (media_range_t const& range : media)
    if (!append_file(request.buckets, range.offset, range.size))
      return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  return STATUS_OK;
}

int answer_text(request_t const& request, std::string const& text)
{
  if (!append_memory(request.buckets, text.data(), text.size()))
    return refuse(request, STATUS_UNSUPPORTED, "out of memory");
  return STATUS_OK;
}

int answer(request_t const& request)
{
  std::string reason;
  presentation_t movie;
  if (!read_presentation(request, &movie, &reason))
    return refuse(request, STATUS_UNSUPPORTED, reason);
  output_format_t const format = request.options->output_format;
  int status = STATUS_OK;
  std::vector<media_track_t const*> const chosen = chosen_tracks(request, movie, &status);
  if (chosen.empty())
    return status;

  if (format == OUTPUT_FORMAT_INIT) {
    std::vector<unsigned char> init;
    if (!fmp4_init_segment(movie.moov, chosen, &init, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
    return append_memory(request.buckets, init.data(), init.size()) ? STATUS_OK
                                                                     : refuse(request, STATUS_UNSUPPORTED, "out of memory");
  }
  if (format == OUTPUT_FORMAT_M3U8 || format == OUTPUT_FORMAT_MPD) {
    if (!segment_plan_make(movie.tracks, request.options->segment_seconds, &movie.plan, &reason))
      return refuse(request, STATUS_UNSUPPORTED, reason);
    std::string text;
    bool const made = format == OUTPUT_FORMAT_M3U8
                          ? hls_playlist(movie, request.options->track_id, request.options->hls_fmp4 != 0, &text, &reason)
                          : dash_manifest(movie, &text, &reason);
    return made ? answer_text(request, text) : refuse(request, STATUS_UNSUPPORTED, reason);
  }

  std::vector<track_run_t> runs;
  status = choose_samples(request, movie, chosen, &runs);
  if (status != STATUS_OK)
    return status;
  return format == OUTPUT_FORMAT_TS ? answer_ts(request, runs) : answer_m4s(request, runs);
}

}  // namespace

extern "C" {

int mp4_adaptive_format(output_format_t format)
{
  return mp4_adaptive_content_type(format) != nullptr ? 1 : 0;
}

char const* mp4_adaptive_content_type(output_format_t format)
{
  for (format_row_t const& row : formats)
    if (row.format == format)
      return row.content_type;
  return nullptr;
}

int mp4_adaptive_process(mp4_context_t const* mp4_context, mp4_timeline_t const* timeline, int fd,
                         char const* filename, uint64_t filesize, bucket_t** buckets, mp4_split_options_t* options)
{
  if (mp4_context == nullptr || mp4_context->moov == nullptr || timeline == nullptr || options == nullptr)
    return STATUS_UNSUPPORTED;
  request_t const request = {mp4_context, nullptr, timeline, fd, filename, filesize, buckets, options};
  return answer(request);
}

int mp4_adaptive_process_summary(movie_summary_t const* summary, int fd, int verbose, bucket_t** buckets,
                                 mp4_split_options_t* options)
{
  if (summary == nullptr || summary->moov == nullptr || options == nullptr)
    return STATUS_UNSUPPORTED;
  mp4_context_t view = movie_summary_context(summary, verbose);
  request_t const request = {&view, summary, nullptr, fd, summary->path.c_str(), summary->filesize, buckets, options};
  return answer(request);
}

}  // extern "C"
