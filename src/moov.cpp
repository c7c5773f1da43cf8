// Query options of a request and the selection of per-track sample ranges
// for a time range.
#include "moov.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "mp4_io.h"
#include "mp4_reader.h"
#include "range_select.h"

namespace {

using corvena_select::usable_timescale;

// ------------------------------------------------------------------
// Query options

enum option_t
{
  OPTION_CLIENT,
  OPTION_START,
  OPTION_END,
  OPTION_VBEGIN,
  OPTION_VEND,
  OPTION_ADAPTIVE,
  OPTION_BITRATE,
  OPTION_VIDEO,
  OPTION_AUDIO,
  OPTION_FORMAT,
  OPTION_INPUT,
  OPTION_TRACK,
  OPTION_SEGMENT,
  OPTION_NONE
};

// In matching order: the first name that a key is a prefix of wins. Names
// added later go last, so that no key changes the name it selects.
char const* const option_names[] = {"client", "start",  "end",   "vbegin", "vend",  "adaptive", "bitrate",
                                    "video",  "audio",  "format", "input", "track", "segment"};

// Output formats named in full only: a shorter value keeps meaning what
// it meant before they existed (nothing, or flv and ts by prefix).
struct format_name_t
{
  char const* name;
  output_format_t format;
};
format_name_t const exact_formats[] = {
    {"m3u8", OUTPUT_FORMAT_M3U8},
    {"mpd", OUTPUT_FORMAT_MPD},
    {"m4s", OUTPUT_FORMAT_M4S},
    {"init", OUTPUT_FORMAT_INIT},
};

option_t option_find(char const* key, size_t key_size)
{
  for (size_t i = 0; i != sizeof(option_names) / sizeof(option_names[0]); ++i) {
    char const* name = option_names[i];
    if (key_size <= strlen(name) && memcmp(key, name, key_size) == 0)
      return static_cast<option_t>(i);
  }
  return OPTION_NONE;
}

// A double stored to a 32-bit float; values beyond its range become
// infinities instead of an undefined conversion.
float to_float(double value)
{
  if (std::isnan(value))
    return std::numeric_limits<float>::quiet_NaN();
  if (value > std::numeric_limits<float>::max())
    return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max())
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

float value_to_float(char const* value)
{
  return to_float(strtod(value, nullptr));
}

// 1 when `value` is a prefix of `text` (the empty value included).
int is_prefix_of(char const* value, char const* text)
{
  return starts_with(text, value);
}

enum fragment_type_t
{
  FRAGMENT_NONE,
  FRAGMENT_VIDEO,
  FRAGMENT_AUDIO
};

// What one call of the parser remembers between pairs.
struct parse_state_t
{
  float vbegin = 0.0f;
  float vend = 0.0f;
  uint32_t bitrate = 0;
  fragment_type_t last_fragment = FRAGMENT_NONE;
};

void option_apply(mp4_split_options_t* options, parse_state_t* state, option_t option, char const* value)
{
  switch (option) {
  case OPTION_CLIENT:
    options->client_is_flash = starts_with(value, "FLASH");
    break;
  case OPTION_START:
    options->start = value_to_float(value);
    options->start_integer = atoi64(value);
    break;
  case OPTION_END:
    options->end = value_to_float(value);
    break;
  case OPTION_VBEGIN:
    state->vbegin = value_to_float(value);
    break;
  case OPTION_VEND:
    state->vend = value_to_float(value);
    break;
  case OPTION_ADAPTIVE:
    options->adaptive = 1;
    break;
  case OPTION_BITRATE:
    state->bitrate = static_cast<uint32_t>(atoi64(value));
    if (state->last_fragment == FRAGMENT_VIDEO)
      options->video_fragment_bitrate = state->bitrate;
    else if (state->last_fragment == FRAGMENT_AUDIO)
      options->audio_fragment_bitrate = state->bitrate;
    break;
  case OPTION_VIDEO:
    state->last_fragment = FRAGMENT_VIDEO;
    options->fragments = 1;
    options->video_fragment_start = atoi64(value);
    if (state->bitrate != 0)
      options->video_fragment_bitrate = state->bitrate;
    break;
  case OPTION_AUDIO:
    state->last_fragment = FRAGMENT_AUDIO;
    options->fragments = 1;
    options->audio_fragment_start = atoi64(value);
    if (state->bitrate != 0)
      options->audio_fragment_bitrate = state->bitrate;
    break;
  case OPTION_FORMAT:
    if (is_prefix_of(value, "flv"))
      options->output_format = OUTPUT_FORMAT_FLV;
    else if (is_prefix_of(value, "ts"))
      options->output_format = OUTPUT_FORMAT_TS;
    for (format_name_t const& exact : exact_formats) {
      if (strcmp(value, exact.name) == 0)
        options->output_format = exact.format;
    }
    break;
  case OPTION_INPUT:
    if (is_prefix_of(value, "flv"))
      options->input_format = INPUT_FORMAT_FLV;
    break;
  case OPTION_TRACK:
    options->track_id = static_cast<uint32_t>(atoi64(value));
    break;
  case OPTION_SEGMENT:
    options->segment = static_cast<uint32_t>(atoi64(value));
    break;
  case OPTION_NONE:
    break;
  }
}

// Processes one key=value pair; the value is copied so that it can be read
// as NUL-terminated text. When the copy cannot be made the pair is ignored.
void option_pair(mp4_split_options_t* options, parse_state_t* state, char const* key, size_t key_size,
                 char const* value, size_t value_size)
{
  option_t option = option_find(key, key_size);
  if (option == OPTION_NONE)
    return;
  char* copy = static_cast<char*>(malloc(value_size + 1));
  if (copy == nullptr)
    return;
  memcpy(copy, value, value_size);
  copy[value_size] = '\0';
  option_apply(options, state, option, copy);
  free(copy);
}

// The virtual clip: start and end count from vbegin, and without an end the
// range runs to vend. Returns 1 when the range lies inside the clip.
int apply_virtual_clip(mp4_split_options_t* options, parse_state_t const& state)
{
  options->start = to_float(static_cast<double>(options->start) + state.vbegin);
  if (options->end != 0.0f)
    options->end = to_float(static_cast<double>(options->end) + state.vbegin);
  else
    options->end = state.vend;

  int result = 1;
  if (state.vbegin != 0.0f) {
    if (options->start < state.vbegin)
      result = 0;
    if (options->end != 0.0f && options->end < state.vbegin)
      result = 0;
  }
  if (state.vend != 0.0f) {
    if (options->start > state.vend)
      result = 0;
    if (options->end != 0.0f && options->end > state.vend)
      result = 0;
  }
  return result;
}

// ------------------------------------------------------------------
// Time range selection

stbl_t* trak_stbl(trak_t const* trak)
{
  if (trak->mdia_ == nullptr || trak->mdia_->minf_ == nullptr)
    return nullptr;
  return trak->mdia_->minf_->stbl_;
}

// How a track's samples are found by time. The time table (stts) and the
// sync sample table (stss) describe the samples of the movie box; for a
// fragmented file the sample index also holds the samples of the movie
// fragments, and the tables no longer cover the track: then the index
// itself is searched.
//
// What the searches need to know about a track is worked out once per
// indexed movie (mp4_timeline_t), so that a selection is a few binary
// searches per track.
struct track_search_t
{
  // The index is searched instead of the tables (fragmented tracks).
  bool use_index = false;
  // The decoding times of the index are those of the time table: times
  // are found by a binary search of the index.
  bool times_from_index = false;
  // Aligned first (video); the others follow the times they decided.
  bool has_keyframes = false;
  // The sync sample table is in ascending order: searched by halving.
  bool stss_ascending = false;
  // Index search only: every sample is a sync sample.
  bool all_sync = true;
  // Index search only: the zero-based sync samples, ascending.
  std::vector<uint32_t> sync_samples;
};

}  // namespace

struct mp4_timeline_t
{
  uint32_t tracks = 0;
  track_search_t traks[MAX_TRACKS];
};

namespace {

struct timeline_t
{
  trak_t const* trak;
  stbl_t const* stbl;
  track_search_t const* search;
};

bool index_times_ascending(trak_t const* trak)
{
  samples_t const* samples = trak->samples_;
  for (uint32_t s = 0; s != trak->samples_size_; ++s) {
    if (samples[s + 1].pts_ < samples[s].pts_)
      return false;
  }
  return true;
}

// The sum of the time table's sample counts, without wrapping.
uint64_t stts_samples_64(stts_t const* stts)
{
  uint64_t samples = 0;
  for (uint32_t i = 0; i != stts->entries_; ++i)
    samples += stts->table_[i].sample_count_;
  return samples;
}

bool stss_is_ascending(stss_t const* stss)
{
  for (uint32_t i = 1; i < stss->entries_; ++i) {
    if (stss->sample_numbers_[i] < stss->sample_numbers_[i - 1])
      return false;
  }
  return true;
}

int track_search_init(trak_t const* trak, track_search_t* search)
{
  stbl_t const* stbl = trak_stbl(trak);
  stts_t const* stts = stbl != nullptr ? stbl->stts_ : nullptr;
  bool const indexed = trak->samples_ != nullptr;
  search->use_index = indexed && (stts == nullptr || stts_get_samples(stts) != trak->samples_size_);
  if (search->use_index) {
    search->times_from_index = true;
    try {
      for (uint32_t k = 0; k != trak->samples_size_; ++k) {
        if (trak->samples_[k].is_ss_)
          search->sync_samples.push_back(k);
        else
          search->all_sync = false;
      }
      search->sync_samples.shrink_to_fit();
    } catch (...) {
      return 0;
    }
    if (search->all_sync)
      search->sync_samples = std::vector<uint32_t>();
  } else {
    search->times_from_index =
        indexed && stts != nullptr && stts_samples_64(stts) == trak->samples_size_ && index_times_ascending(trak);
  }
  search->has_keyframes = (stbl != nullptr && stbl->stss_ != nullptr) || (search->use_index && !search->all_sync);
  search->stss_ascending = stbl != nullptr && stbl->stss_ != nullptr && stss_is_ascending(stbl->stss_);
  return 1;
}

// Zero-based number of the first sample whose decoding time is at or after
// `time`; the sample count when there is none.
uint32_t timeline_sample(timeline_t const& timeline, uint64_t time)
{
  if (!timeline.search->times_from_index)
    return stts_get_sample(timeline.stbl->stts_, time);
  samples_t const* first = timeline.trak->samples_;
  samples_t const* last = first + timeline.trak->samples_size_;
  samples_t const* found =
      std::lower_bound(first, last, time, [](samples_t const& sample, uint64_t t) { return sample.pts_ < t; });
  return static_cast<uint32_t>(found - first);
}

// Decoding time of a zero-based sample; the sample count gives the end time.
uint64_t timeline_time(timeline_t const& timeline, uint32_t sample)
{
  if (!timeline.search->times_from_index)
    return stts_get_time(timeline.stbl->stts_, sample);
  uint32_t size = timeline.trak->samples_size_;
  return timeline.trak->samples_[sample < size ? sample : size].pts_;
}

// stss_get_nearest_keyframe for a table in ascending order: the largest
// one-based sync sample at or before `sample`, 1 when there is none.
uint32_t stss_search_keyframe(stss_t const* stss, uint32_t sample)
{
  uint32_t const* first = stss->sample_numbers_;
  uint32_t const* last = first + stss->entries_;
  uint32_t const* after = std::upper_bound(first, last, sample);
  if (after == first || after[-1] == 0)
    return 1;
  return after[-1];
}

// Zero-based key frame at or before the zero-based sample n. A sample before
// the first key frame aligns to the track's first sample.
uint32_t timeline_keyframe(timeline_t const& timeline, uint32_t n)
{
  track_search_t const& search = *timeline.search;
  if (!search.use_index) {
    stss_t const* stss = timeline.stbl->stss_;
    uint32_t keyframe = n + 1;
    if (stss != nullptr)
      keyframe = search.stss_ascending ? stss_search_keyframe(stss, n + 1) : stss_get_nearest_keyframe(stss, n + 1);
    return keyframe == 0 ? 0 : keyframe - 1;
  }
  uint32_t size = timeline.trak->samples_size_;
  if (size == 0)
    return 0;
  uint32_t k = n < size ? n : size - 1;
  if (search.all_sync)
    return k;
  std::vector<uint32_t> const& sync = search.sync_samples;
  auto after = std::upper_bound(sync.begin(), sync.end(), k);
  return after == sync.begin() ? 0 : after[-1];
}

// Checks what aligning a track needs before any bound is aligned on it.
int trak_can_align(mp4_context_t const* ctx, timeline_t const& timeline, unsigned int i, uint32_t moov_scale)
{
  trak_t const* trak = timeline.trak;
  bool has_times = timeline.search->use_index || (timeline.stbl != nullptr && timeline.stbl->stts_ != nullptr);
  if (trak->mdia_ == nullptr || trak->mdia_->mdhd_ == nullptr || !has_times) {
    MP4_ERROR(ctx, "track %u has no media header or time table\n", i + 1);
    return 0;
  }
  if (usable_timescale(trak->mdia_->mdhd_->timescale_) == 0 || moov_scale == 0) {
    MP4_ERROR(ctx, "track %u has an unusable time scale\n", i + 1);
    return 0;
  }
  return 1;
}

// A track of an indexed movie, as the range selection searches it.
struct index_track_t
{
  timeline_t timeline;

  bool present() const { return timeline.trak != nullptr; }
  bool has_keyframes() const { return timeline.search->has_keyframes; }
  int can_align(mp4_context_t const* ctx, unsigned int i, uint32_t moov_scale) const
  {
    return trak_can_align(ctx, timeline, i, moov_scale);
  }
  uint32_t timescale() const
  {
    trak_t const* trak = timeline.trak;
    return trak->mdia_ != nullptr && trak->mdia_->mdhd_ != nullptr ? usable_timescale(trak->mdia_->mdhd_->timescale_)
                                                                   : 0;
  }
  uint32_t samples() const { return timeline.trak->samples_size_; }
  uint32_t sample_at(uint64_t time) const { return timeline_sample(timeline, time); }
  uint64_t time_of(uint32_t sample) const { return timeline_time(timeline, sample); }
  uint32_t keyframe(uint32_t sample) const { return timeline_keyframe(timeline, sample); }
};

}  // namespace

extern "C" {

mp4_split_options_t* mp4_split_options_init(void)
{
  mp4_split_options_t* options = static_cast<mp4_split_options_t*>(malloc(sizeof(mp4_split_options_t)));
  if (options == nullptr)
    return nullptr;
  options->client_is_flash = 0;
  options->start = 0.0f;
  options->start_integer = 0;
  options->end = 0.0f;
  options->adaptive = 0;
  options->fragments = 0;
  options->output_format = OUTPUT_FORMAT_MP4;
  options->input_format = INPUT_FORMAT_MP4;
  options->audio_fragment_bitrate = 0;
  options->video_fragment_bitrate = 0;
  options->fragment_track_id = 0;
  options->audio_fragment_start = UINT64_MAX;
  options->video_fragment_start = UINT64_MAX;
  options->seconds = 0;
  options->byte_offsets = nullptr;
  options->track_id = 0;
  options->segment = 0;
  options->segment_seconds = 6.0f;
  options->rows_from_file = 0;
  options->no_throttle_table = 0;
  options->hls_fmp4 = 0;
  options->url_name = nullptr;
  options->exact_start = 0;
  return options;
}

void mp4_split_options_exit(mp4_split_options_t* options)
{
  if (options == nullptr)
    return;
  free(options->byte_offsets);
  free(options);
}

int mp4_split_options_set_throttle(mp4_split_options_t* options, uint64_t const* table, int seconds)
{
  free(options->byte_offsets);
  options->byte_offsets = nullptr;
  options->seconds = 0;
  if (seconds <= 0)
    return 1;
  options->byte_offsets = static_cast<uint64_t*>(malloc(size_t(seconds) * sizeof(uint64_t)));
  if (options->byte_offsets == nullptr)
    return 0;
  memcpy(options->byte_offsets, table, size_t(seconds) * sizeof(uint64_t));
  options->seconds = seconds;
  return 1;
}

int mp4_split_options_set(mp4_split_options_t* options, char const* args_data, size_t args_size)
{
  if (args_data == nullptr)
    args_size = 0;
  char const* first = args_data;
  char const* last = args_data + args_size;
  if (first != last && *first == '?')
    ++first;

  parse_state_t state;
  char const* token = first;
  char const* equals = nullptr;
  for (char const* p = first;; ++p) {
    bool at_end = p == last;
    if (!at_end && *p == '=') {
      equals = p;
      continue;
    }
    if (at_end || *p == '&' || *p == '\0') {
      if (equals != nullptr)
        option_pair(options, &state, token, static_cast<size_t>(equals - token), equals + 1,
                    static_cast<size_t>(p - (equals + 1)));
      if (at_end)
        break;
      token = p + 1;
      equals = nullptr;
    }
  }

  return apply_virtual_clip(options, state);
}

int starts_with(char const* input, char const* test)
{
  size_t test_size = strlen(test);
  return strncmp(input, test, test_size) == 0 ? 1 : 0;
}

int ends_with(char const* input, char const* test)
{
  size_t input_size = strlen(input);
  size_t test_size = strlen(test);
  if (test_size > input_size)
    return 0;
  return memcmp(input + input_size - test_size, test, test_size) == 0 ? 1 : 0;
}

uint64_t atoi64(char const* val)
{
  return static_cast<uint64_t>(strtoll(val, nullptr, 10));
}

mp4_timeline_t* mp4_timeline_init(struct mp4_context_t const* mp4_context)
{
  if (mp4_context == nullptr || mp4_context->moov == nullptr || !mp4_context->moov->is_indexed_)
    return nullptr;
  moov_t const* moov = mp4_context->moov;
  mp4_timeline_t* timeline = new (std::nothrow) mp4_timeline_t;
  if (timeline == nullptr)
    return nullptr;
  timeline->tracks = moov->tracks_ < MAX_TRACKS ? moov->tracks_ : MAX_TRACKS;
  for (uint32_t i = 0; i != timeline->tracks; ++i) {
    if (moov->traks_[i] != nullptr && !track_search_init(moov->traks_[i], &timeline->traks[i])) {
      delete timeline;
      return nullptr;
    }
  }
  return timeline;
}

void mp4_timeline_exit(mp4_timeline_t* timeline)
{
  delete timeline;
}

uint64_t mp4_timeline_held_bytes(mp4_timeline_t const* timeline)
{
  if (timeline == nullptr)
    return 0;
  uint64_t bytes = sizeof(mp4_timeline_t);
  for (uint32_t i = 0; i != timeline->tracks; ++i)
    bytes += timeline->traks[i].sync_samples.capacity() * sizeof(uint32_t);
  return bytes;
}

int mp4_split_timeline(struct mp4_context_t const* mp4_context, mp4_timeline_t const* timeline,
                       unsigned int* trak_sample_start, unsigned int* trak_sample_end,
                       mp4_split_options_t const* options)
{
  if (mp4_context == nullptr || mp4_context->moov == nullptr || timeline == nullptr)
    return 0;
  moov_t const* moov = mp4_context->moov;

  unsigned int const tracks = moov->tracks_ < MAX_TRACKS ? moov->tracks_ : MAX_TRACKS;
  index_track_t views[MAX_TRACKS] = {};
  for (unsigned int i = 0; i != tracks; ++i) {
    trak_t const* trak = moov->traks_[i];
    views[i].timeline = {trak, trak != nullptr ? trak_stbl(trak) : nullptr, &timeline->traks[i]};
  }
  return corvena_select::select_sample_ranges(mp4_context, views, tracks,
                                              moov->mvhd_ != nullptr ? moov->mvhd_->timescale_ : 0, options,
                                              trak_sample_start, trak_sample_end);
}

int mp4_split(struct mp4_context_t* mp4_context, unsigned int* trak_sample_start, unsigned int* trak_sample_end,
              mp4_split_options_t const* options)
{
  if (mp4_context == nullptr || mp4_context->moov == nullptr)
    return 0;

  if (!moov_build_index(mp4_context, mp4_context->moov)) {
    MP4_ERROR(mp4_context, "unable to build the sample index\n");
    return 0;
  }
  mp4_timeline_t* timeline = mp4_timeline_init(mp4_context);
  if (timeline == nullptr) {
    MP4_ERROR(mp4_context, "out of memory\n");
    return 0;
  }
  int result = mp4_split_timeline(mp4_context, timeline, trak_sample_start, trak_sample_end, options);
  mp4_timeline_exit(timeline);
  return result;
}

uint64_t get_filesize(char const* path)
{
  struct stat status;
  if (stat(path, &status) != 0) {
    mp4_log_message(MP4_LOG_ERROR, "get_file_length(%s) stat: %s\n", path, strerror(errno));
    return 0;
  }
  return static_cast<uint64_t>(status.st_size);
}

}  // extern "C"
