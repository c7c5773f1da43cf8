/* Query options of a request and the selection of per-track sample
 * ranges for a time range. */
#ifndef CORVENA_MOOV_H
#define CORVENA_MOOV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mp4_context_t;

enum output_format_t
{
  OUTPUT_FORMAT_MP4 = 0,
  OUTPUT_FORMAT_MOV = 1,
  OUTPUT_FORMAT_RAW = 2,
  OUTPUT_FORMAT_FLV = 3,
  OUTPUT_FORMAT_TS = 4,
  /* Adaptive streaming from the same file: an HLS playlist, a DASH
   * manifest, and the fragmented MP4 media and init segments they name. */
  OUTPUT_FORMAT_M3U8 = 5,
  OUTPUT_FORMAT_MPD = 6,
  OUTPUT_FORMAT_M4S = 7,
  OUTPUT_FORMAT_INIT = 8
};
typedef enum output_format_t output_format_t;

enum input_format_t
{
  INPUT_FORMAT_MP4 = 0,
  INPUT_FORMAT_FLV = 1
};
typedef enum input_format_t input_format_t;

struct mp4_split_options_t
{
  int client_is_flash;
  float start;
  uint64_t start_integer;
  float end;
  int adaptive;
  int fragments;
  output_format_t output_format;
  input_format_t input_format;
  uint32_t audio_fragment_bitrate;
  uint32_t video_fragment_bitrate;
  uint32_t fragment_track_id;
  uint64_t audio_fragment_start;
  uint64_t video_fragment_start;
  int seconds;
  uint64_t* byte_offsets;
  /* track=: the one track an adaptive answer carries (its id); 0: all. */
  uint32_t track_id;
  /* segment=: a one-based segment number of the segment plan; 0: none. */
  uint32_t segment;
  /* Set by the host, not by the query: the length segments aim at, and
   * whether HLS playlists name fragmented MP4 segments instead of
   * MPEG-TS ones. */
  float segment_seconds;
  int hls_fmp4;
  /* Set by the host for the call: the last segment of the request's URL
   * path (not escaped), which playlists name segments by. Null: the
   * file's own name. Not owned. */
  char const* url_name;
  /* Set by the host, not by the query: a cut still starts decoding at the
   * key frame, but its edit lists present it from the requested start. */
  int exact_start;
  /* Set by the host: the answer may hold rows buckets (BUCKET_TYPE_ROWS),
   * which the host makes from the request's file while it sends them.
   * Without it every byte of the header is in memory. */
  int rows_from_file;
  /* Set by the host when it does not throttle: a cut makes no throttling
   * table (seconds 0, byte_offsets null). */
  int no_throttle_table;
};
typedef struct mp4_split_options_t mp4_split_options_t;

/* Returns null when memory is exhausted. */
mp4_split_options_t* mp4_split_options_init(void);
void mp4_split_options_exit(mp4_split_options_t* options);
/* Parses a query string; 1 when the resulting range is acceptable. */
int mp4_split_options_set(mp4_split_options_t* options, char const* args_data, size_t args_size);
/* Replaces the answer's throttling table by a copy of the seconds entries
 * at table (none when seconds is 0); 0 when memory is exhausted, and the
 * table is then empty. */
int mp4_split_options_set_throttle(mp4_split_options_t* options, uint64_t const* table, int seconds);

int starts_with(char const* input, char const* test);
int ends_with(char const* input, char const* test);
uint64_t atoi64(char const* val);

/* Fills the per-track sample ranges [start, end) for the requested time
 * range; 1 when the range is usable, 0 when it is empty or inverted. */
int mp4_split(struct mp4_context_t* mp4_context, unsigned int* trak_sample_start, unsigned int* trak_sample_end,
              mp4_split_options_t const* options);

/* What the time range selection needs to know about the tracks of one
 * indexed movie (whether the index or the tables are searched, the key
 * frames), worked out once so that a selection costs a few binary searches
 * per track. Made after moov_build_index; null when the movie has no index
 * or memory is exhausted. It refers to the movie's records, which must
 * outlive it and stay unchanged. */
typedef struct mp4_timeline_t mp4_timeline_t;
mp4_timeline_t* mp4_timeline_init(struct mp4_context_t const* mp4_context);
void mp4_timeline_exit(mp4_timeline_t* timeline);
/* Bytes held by the timeline. */
uint64_t mp4_timeline_held_bytes(mp4_timeline_t const* timeline);

/* mp4_split on an indexed movie with its timeline; changes no record. */
int mp4_split_timeline(struct mp4_context_t const* mp4_context, mp4_timeline_t const* timeline,
                       unsigned int* trak_sample_start, unsigned int* trak_sample_end,
                       mp4_split_options_t const* options);

uint64_t get_filesize(char const* path);

#ifdef __cplusplus
}
#endif

#endif
