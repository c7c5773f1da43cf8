// What the adaptive writers (MPEG-TS, fragmented MP4, playlists) need to
// know about a track of an indexed movie: its codec and decoder
// configuration, where its presentation starts, and the samples of a
// stretch as plain rows. They read a movie through this alone.
#ifndef CORVENA_MEDIA_TRACK_H
#define CORVENA_MEDIA_TRACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "moov.h"
#include "movie_summary.h"
#include "mp4_io.h"

namespace corvena {

enum class codec_t
{
  h264,
  hevc,
  aac,
  mp3,
  other
};

enum class media_kind_t
{
  video,
  audio,
  other
};

// One sample: decoding time and duration in the track's time scale,
// composition offset, where its bytes lie in the file, and whether it is a
// sync sample.
struct media_sample_t
{
  uint64_t dts = 0;
  uint32_t duration = 0;
  uint32_t cto = 0;
  uint64_t pos = 0;
  uint32_t size = 0;
  bool key = false;
};

struct media_track_t
{
  unsigned int index = 0;  // position in the movie
  uint32_t track_id = 0;
  media_kind_t kind = media_kind_t::other;
  codec_t codec = codec_t::other;
  uint32_t fourcc = 0;
  uint32_t timescale = 0;
  trak_t const* trak = nullptr;
  // Where the samples are read: the compact movie's tables in place when
  // set, else the sample index of trak.
  corvena_summary::track_summary_t const* summary = nullptr;
  movie_summary_t const* movie = nullptr;
  sample_entry_t const* entry = nullptr;
  // Media time at which the presentation starts (the edit list's first
  // media time), and the empty edit before it, in the track's time scale.
  uint64_t media_start = 0;
  uint64_t delay = 0;
  // Length of the NAL unit length fields (1, 2 or 4), and the parameter
  // sets in the order a decoder needs them (VPS, SPS, PPS), for H.264 and
  // HEVC.
  unsigned int nal_length_size = 4;
  std::vector<std::vector<unsigned char>> parameter_sets;
  // AAC: what the AudioSpecificConfig says (the sample entry's channel
  // count is often a placeholder): object type, sampling rate of the core
  // coder and channel configuration; 0 when not known.
  unsigned int aac_object_type = 0;
  uint32_t aac_sample_rate = 0;
  unsigned int aac_channels = 0;
};

// The samples of one track that an answer carries.
struct track_run_t
{
  media_track_t const* track = nullptr;
  std::vector<media_sample_t> samples;
};

// Reads what the writers need about track i of the movie; false (with the
// reason) when the track is missing or has no usable media header,
// sample description or sample index. With a summary (a compact movie of
// the same records) the samples are read from its tables in place.
bool media_track_read(moov_t const* moov, movie_summary_t const* summary, unsigned int i, media_track_t* track,
                      std::string* reason);

// The samples [begin, end) of the track.
bool media_track_samples(media_track_t const& track, uint32_t begin, uint32_t end,
                         std::vector<media_sample_t>* samples);

// Sample count of the track.
uint32_t media_track_sample_count(media_track_t const& track);
// Decoding time of sample s; the sample count gives the track's end.
uint64_t media_track_time(media_track_t const& track, uint32_t s);
// The first sample whose decoding time is at or after t (the count when
// none is); decoding times ascend.
uint32_t media_track_sample_at(media_track_t const& track, uint64_t t);
// The first key frame at or after sample s; the count when none is.
uint32_t media_track_key_at_or_after(media_track_t const& track, uint32_t s);
// Average bit rate of the track (0 when unknown).
uint32_t media_track_bitrate(media_track_t const& track);

// The per-track sample ranges of the request's time range on a compact
// movie, by the same rules as mp4_split; 1 when usable.
int media_select_ranges(mp4_context_t const* view, movie_summary_t const* summary, mp4_split_options_t const* options,
                        unsigned int* starts, unsigned int* ends);

// The RFC 6381 codecs value ("avc1.64001e", "mp4a.40.2", ...), empty when
// unknown.
std::string media_track_codecs(media_track_t const& track);

// Width and height of a video track (0 when unknown).
void media_track_size(media_track_t const& track, uint32_t* width, uint32_t* height);

// The track's language (ISO 639-2/T, "und" when not set).
std::string media_track_language(media_track_t const& track);

// A name for a four-character code, for messages.
std::string fourcc_text(uint32_t fourcc);

// t ticks of one time scale in another, rounded down; 128-bit, saturating.
uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale);

}  // namespace corvena

#endif
