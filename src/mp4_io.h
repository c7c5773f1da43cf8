/* Big-endian codec, file mapping, opening a media file, and the records of
 * the box model (movie, tracks, sample tables, sample descriptions,
 * fragments) with their queries. Usable from C and C++. */
#ifndef CORVENA_MP4_IO_H
#define CORVENA_MP4_IO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_TRACKS 8

/* FourCC from four characters, the first in the most significant byte. */
#define FOURCC(a, b, c, d) \
  ((uint32_t)(unsigned char)(a) << 24 | (uint32_t)(unsigned char)(b) << 16 | (uint32_t)(unsigned char)(c) << 8 | \
   (uint32_t)(unsigned char)(d))

/* ------------------------------------------------------------------ */
/* Diagnostics                                                         */

char const* remove_path(char const* path);

/* The library's messages go to a function that its caller sets for the
 * process, with the message's level (MP4_LOG_ERROR, MP4_LOG_WARNING,
 * MP4_LOG_INFO) and its text (a line, with its line feed). Without one
 * they go to standard error; never to standard output. */
enum mp4_log_level_t
{
  MP4_LOG_ERROR = 0,
  MP4_LOG_WARNING = 1,
  MP4_LOG_INFO = 2
};
typedef void (*mp4_log_callback_t)(void* data, int level, char const* message);
void mp4_set_log_callback(mp4_log_callback_t callback, void* data);
void mp4_log_message(int level, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
/* A message of information level. */
void mp4_log_trace(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

/* Every message starts with the reporting file's base name and line.
 * `ctx` is an `mp4_context_t const*` (may be null: then nothing is logged). */
#define MP4_LOG_AT(ctx, level, tag, fmt, ...)                                                          \
  do {                                                                                                 \
    if ((ctx) != NULL && (ctx)->verbose_ > (level))                                                    \
      mp4_log_message(level, "%s.%d: (" tag ") " fmt, remove_path(__FILE__), __LINE__, ##__VA_ARGS__); \
  } while (0)
#define MP4_ERROR(ctx, fmt, ...) MP4_LOG_AT(ctx, 0, "error", fmt, ##__VA_ARGS__)
#define MP4_WARNING(ctx, fmt, ...) MP4_LOG_AT(ctx, 1, "warning", fmt, ##__VA_ARGS__)
#define MP4_INFO(ctx, fmt, ...) MP4_LOG_AT(ctx, 2, "info", fmt, ##__VA_ARGS__)

/* ------------------------------------------------------------------ */
/* Big-endian codec                                                    */

unsigned int read_8(unsigned char const* buffer);
unsigned int read_16(unsigned char const* buffer);
unsigned int read_24(unsigned char const* buffer);
uint32_t read_32(unsigned char const* buffer);
uint64_t read_64(unsigned char const* buffer);
uint32_t read_n(unsigned char const* buffer, unsigned int n);

unsigned char* write_8(unsigned char* buffer, unsigned int v);
unsigned char* write_16(unsigned char* buffer, unsigned int v);
unsigned char* write_24(unsigned char* buffer, unsigned int v);
unsigned char* write_32(unsigned char* buffer, uint32_t v);
unsigned char* write_64(unsigned char* buffer, uint64_t v);
unsigned char* write_n(unsigned char* buffer, unsigned int n, uint32_t v);

/* A top-level box header as found in a file. All zero: not found. */
struct mp4_atom_t
{
  uint32_t type_;
  uint32_t short_size_;
  uint64_t size_;
  uint64_t start_;
  uint64_t end_;
};
typedef struct mp4_atom_t mp4_atom_t;

struct mp4_context_t;

int mp4_atom_read_header(struct mp4_context_t const* mp4_context, FILE* infile, mp4_atom_t* atom);
unsigned int mp4_atom_write_header(unsigned char* outbuffer, mp4_atom_t const* atom);
unsigned char* read_box(struct mp4_context_t* mp4_context, FILE* infile, mp4_atom_t const* atom);

/* ------------------------------------------------------------------ */
/* File mapping through a sliding window                               */

struct mem_range_t
{
  int read_only_;
  uint64_t filesize_;
  int fd_;
  void* mmap_addr_;
  uint64_t mmap_offset_;
  uint64_t mmap_size_;
};
typedef struct mem_range_t mem_range_t;

mem_range_t* mem_range_init_read(char const* filename);
/* The same for a file already open: the range owns `fd` (closed, and null
 * returned, when it is no regular file with bytes). */
mem_range_t* mem_range_init_read_fd(int fd);
mem_range_t* mem_range_init_write(char const* filename, uint64_t offset, uint64_t len);
void* mem_range_map(mem_range_t* mem_range, uint64_t offset, uint32_t len);
void mem_range_exit(mem_range_t* mem_range);

/* ------------------------------------------------------------------ */
/* Movie and track records                                             */

struct unknown_atom_t
{
  unsigned char* atom_;
  struct unknown_atom_t* next_;
};
typedef struct unknown_atom_t unknown_atom_t;

struct mvhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint64_t creation_time_;
  uint64_t modification_time_;
  uint32_t timescale_;
  uint64_t duration_;
  uint32_t rate_;
  uint16_t volume_;
  uint16_t reserved1_;
  uint32_t reserved2_[2];
  uint32_t matrix_[9];
  uint32_t predefined_[6];
  uint32_t next_track_id_;
};
typedef struct mvhd_t mvhd_t;

struct tkhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint64_t creation_time_;
  uint64_t modification_time_;
  uint32_t track_id_;
  uint32_t reserved_;
  uint64_t duration_;
  uint32_t reserved2_[2];
  uint16_t layer_;
  uint16_t predefined_;
  uint16_t volume_;
  uint16_t reserved3_;
  uint32_t matrix_[9];
  uint32_t width_;
  uint32_t height_;
};
typedef struct tkhd_t tkhd_t;

struct mdhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint64_t creation_time_;
  uint64_t modification_time_;
  uint32_t timescale_;
  uint64_t duration_;
  uint32_t language_[3];
  uint16_t predefined_;
};
typedef struct mdhd_t mdhd_t;

struct hdlr_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t predefined_;
  uint32_t handler_type_;
  uint32_t reserved1_;
  uint32_t reserved2_;
  uint32_t reserved3_;
  char* name_;
};
typedef struct hdlr_t hdlr_t;

struct vmhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint16_t graphics_mode_;
  uint16_t opcolor_[3];
};
typedef struct vmhd_t vmhd_t;

struct smhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint16_t balance_;
  uint16_t reserved_;
};
typedef struct smhd_t smhd_t;

struct dref_table_t
{
  uint32_t flags_;
  char* name_;
  char* location_;
};
typedef struct dref_table_t dref_table_t;

struct dref_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entry_count_;
  dref_table_t* table_;
};
typedef struct dref_t dref_t;

struct dinf_t
{
  dref_t* dref_;
};
typedef struct dinf_t dinf_t;

struct elst_table_t
{
  uint64_t segment_duration_;
  int64_t media_time_;
  int16_t media_rate_integer_;
  int16_t media_rate_fraction_;
};
typedef struct elst_table_t elst_table_t;

struct elst_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entry_count_;
  elst_table_t* table_;
};
typedef struct elst_t elst_t;

struct edts_t
{
  unknown_atom_t* unknown_atoms_;
  elst_t* elst_;
};
typedef struct edts_t edts_t;

/* ------------------------------------------------------------------ */
/* Sample descriptions                                                 */

struct video_sample_entry_t
{
  uint16_t version_;
  uint16_t revision_level_;
  uint32_t vendor_;
  uint32_t temporal_quality_;
  uint32_t spatial_quality_;
  uint16_t width_;
  uint16_t height_;
  uint32_t horiz_resolution_;
  uint32_t vert_resolution_;
  uint32_t data_size_;
  uint16_t frame_count_;
  char compressor_name_[32];
  uint16_t depth_;
  int16_t color_table_id_;
};
typedef struct video_sample_entry_t video_sample_entry_t;

struct audio_sample_entry_t
{
  uint16_t version_;
  uint16_t revision_;
  uint32_t vendor_;
  uint16_t channel_count_;
  uint16_t sample_size_;
  uint16_t compression_id_;
  uint16_t packet_size_;
  uint32_t samplerate_;
};
typedef struct audio_sample_entry_t audio_sample_entry_t;

struct sample_entry_t
{
  uint32_t len_;
  uint32_t fourcc_;
  unsigned char* buf_;
  video_sample_entry_t* video_;
  audio_sample_entry_t* audio_;
  uint32_t codec_private_data_length_;
  unsigned char const* codec_private_data_;
  uint32_t nal_unit_length_;
  uint32_t sps_length_;
  unsigned char const* sps_;
  uint32_t pps_length_;
  unsigned char const* pps_;
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint32_t samplerate_hi_;
  uint32_t samplerate_lo_;
  uint8_t object_type_id_;
  uint32_t max_bitrate_;
  uint32_t avg_bitrate_;
};
typedef struct sample_entry_t sample_entry_t;

struct stsd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  sample_entry_t* sample_entries_;
};
typedef struct stsd_t stsd_t;

extern uint32_t const aac_samplerates[16];

/* ------------------------------------------------------------------ */
/* Sample tables                                                       */

struct stts_table_t
{
  uint32_t sample_count_;
  uint32_t sample_duration_;
};
typedef struct stts_table_t stts_table_t;

struct stts_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  stts_table_t* table_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. */
  unsigned char const* source_rows_;
};
typedef struct stts_t stts_t;

struct ctts_table_t
{
  uint32_t sample_count_;
  uint32_t sample_offset_;
};
typedef struct ctts_table_t ctts_table_t;

struct ctts_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  ctts_table_t* table_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. */
  unsigned char const* source_rows_;
};
typedef struct ctts_t ctts_t;

struct stss_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  uint32_t* sample_numbers_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. */
  unsigned char const* source_rows_;
};
typedef struct stss_t stss_t;

struct stsc_table_t
{
  uint32_t chunk_;
  uint32_t samples_;
  uint32_t id_;
};
typedef struct stsc_table_t stsc_table_t;

struct stsc_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  stsc_table_t* table_;
  /* Rows allocated in table_ (at least entries_). */
  uint32_t capacity_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. */
  unsigned char const* source_rows_;
  /* A trimmed table whose middle rows are the source's in place, when not
   * 0: rows [head_rows_, head_rows_ + source_entries_) are the big-endian
   * rows at source_rows_ with source_chunk_shift_ taken from their chunk
   * numbers; table_ holds the rows before them and, from head_rows_ on,
   * the rows after them. */
  uint32_t source_entries_;
  uint32_t head_rows_;
  uint32_t source_chunk_shift_;
  /* Set by the caller: the writer leaves room for the rows in place and
   * writes none of them; the caller puts them in. */
  int rows_deferred_;
  /* Set by the writer: where the rows in place went in its buffer. */
  uint64_t source_rows_written_at_;
};
typedef struct stsc_t stsc_t;

/* Row i of a sample-to-chunk table (chunks counted from 0), held or in
 * place. */
stsc_table_t stsc_row_at(stsc_t const* stsc, uint32_t i);

struct stsz_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t sample_size_;
  uint32_t entries_;
  uint32_t* sample_sizes_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. The writer writes
   * the big-endian rows found there when sample_sizes_ is null. */
  unsigned char const* source_rows_;
  /* Set by the writer when it wrote rows from source_rows_: where they went
   * in its buffer. */
  uint64_t source_rows_written_at_;
  /* Set by the caller: the writer leaves room for the rows in place and
   * writes none of them; the caller puts them in. */
  int rows_deferred_;
};
typedef struct stsz_t stsz_t;

struct stco_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t entries_;
  uint64_t* chunk_offsets_;
  /* In-place reads only (mp4_context_t.tables_in_place_): the first row
   * in the reader's buffer; the rows are not copied. */
  unsigned char const* source_rows_;
  /* Bytes per row at source_rows_: 4 (stco) or 8 (co64). The writer
   * writes the big-endian rows found there when chunk_offsets_ is null,
   * the first replaced by first_offset_. */
  uint32_t source_row_size_;
  uint64_t first_offset_;
  /* When not 0: the largest of the offsets in place (the first replaced),
   * as the one who set them worked it out. */
  uint64_t source_rows_largest_;
  /* Added (modulo 2^64) to every offset in place, the first included. */
  uint64_t source_rows_shift_;
  /* Set by the caller: the writer leaves room for the rows in place and
   * writes none of them; the caller puts them in. */
  int rows_deferred_;
  /* Set by the writer: the written box's payload (its version byte). */
  void* stco_inplace_;
  /* Set by the writer: 1 when the box at stco_inplace_ is a co64 box
   * (64-bit entries), 0 for a 32-bit stco box. */
  int stco_inplace_is_64_;
  /* Set by the caller: non-zero forces a co64 box even when every
   * offset held fits 32 bits (the offsets are shifted after writing). */
  int write_co64_;
};
typedef struct stco_t stco_t;

struct stbl_t
{
  unknown_atom_t* unknown_atoms_;
  stsd_t* stsd_;
  stts_t* stts_;
  stss_t* stss_;
  stsc_t* stsc_;
  stsz_t* stsz_;
  stco_t* stco_;
  ctts_t* ctts_;
};
typedef struct stbl_t stbl_t;

struct minf_t
{
  unknown_atom_t* unknown_atoms_;
  vmhd_t* vmhd_;
  smhd_t* smhd_;
  dinf_t* dinf_;
  stbl_t* stbl_;
};
typedef struct minf_t minf_t;

struct mdia_t
{
  unknown_atom_t* unknown_atoms_;
  mdhd_t* mdhd_;
  hdlr_t* hdlr_;
  minf_t* minf_;
};
typedef struct mdia_t mdia_t;

/* One row of a track's sample index. */
struct samples_t
{
  uint64_t pts_;
  uint32_t size_;
  uint64_t pos_;
  uint32_t cto_;
  unsigned int is_ss_ : 1;
  unsigned int is_smooth_ss_ : 1;
};
typedef struct samples_t samples_t;

/* One row of a track's chunk index. */
struct chunks_t
{
  uint32_t sample_;
  uint32_t size_;
  int32_t id_;
  uint64_t pos_;
};
typedef struct chunks_t chunks_t;

struct trak_t
{
  unknown_atom_t* unknown_atoms_;
  tkhd_t* tkhd_;
  mdia_t* mdia_;
  edts_t* edts_;
  uint32_t chunks_size_;
  chunks_t* chunks_;
  uint32_t samples_size_;
  samples_t* samples_;
};
typedef struct trak_t trak_t;

struct mvex_t;

struct moov_t
{
  unknown_atom_t* unknown_atoms_;
  mvhd_t* mvhd_;
  uint32_t tracks_;
  trak_t* traks_[MAX_TRACKS];
  struct mvex_t* mvex_;
  int32_t is_indexed_;
};
typedef struct moov_t moov_t;

/* ------------------------------------------------------------------ */
/* Fragment records                                                    */

struct trex_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t track_id_;
  uint32_t default_sample_description_index_;
  uint32_t default_sample_duration_;
  uint32_t default_sample_size_;
  uint32_t default_sample_flags_;
};
typedef struct trex_t trex_t;

struct mvex_t
{
  unknown_atom_t* unknown_atoms_;
  uint32_t tracks_;
  trex_t* trexs_[MAX_TRACKS];
};
typedef struct mvex_t mvex_t;

struct mfhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t sequence_number_;
};
typedef struct mfhd_t mfhd_t;

struct tfhd_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t track_id_;
  uint64_t base_data_offset_;
  uint32_t sample_description_index_;
  uint32_t default_sample_duration_;
  uint32_t default_sample_size_;
  uint32_t default_sample_flags_;
};
typedef struct tfhd_t tfhd_t;

struct trun_table_t
{
  uint32_t sample_duration_;
  uint32_t sample_size_;
  uint32_t sample_flags_;
  uint32_t sample_composition_time_offset_;
};
typedef struct trun_table_t trun_table_t;

struct trun_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t sample_count_;
  int32_t data_offset_;
  uint32_t first_sample_flags_;
  trun_table_t* table_;
  struct trun_t* next_;
};
typedef struct trun_t trun_t;

struct uuid0_t
{
  uint64_t pts_;
  uint64_t duration_;
};
typedef struct uuid0_t uuid0_t;

struct uuid1_t
{
  uint32_t entries_;
  uint64_t pts_[2];
  uint64_t duration_[2];
};
typedef struct uuid1_t uuid1_t;

struct traf_t
{
  unknown_atom_t* unknown_atoms_;
  tfhd_t* tfhd_;
  trun_t* trun_;
  uuid0_t* uuid0_;
  uuid1_t* uuid1_;
};
typedef struct traf_t traf_t;

struct moof_t
{
  unknown_atom_t* unknown_atoms_;
  mfhd_t* mfhd_;
  uint32_t tracks_;
  traf_t* trafs_[MAX_TRACKS];
};
typedef struct moof_t moof_t;

struct tfra_table_t
{
  uint64_t time_;
  uint64_t moof_offset_;
  uint32_t traf_number_;
  uint32_t trun_number_;
  uint32_t sample_number_;
};
typedef struct tfra_table_t tfra_table_t;

struct tfra_t
{
  uint32_t version_;
  uint32_t flags_;
  uint32_t track_id_;
  uint32_t length_size_of_traf_num_;
  uint32_t length_size_of_trun_num_;
  uint32_t length_size_of_sample_num_;
  uint32_t number_of_entry_;
  tfra_table_t* table_;
};
typedef struct tfra_t tfra_t;

struct mfra_t
{
  unknown_atom_t* unknown_atoms_;
  uint32_t tracks_;
  tfra_t* tfras_[MAX_TRACKS];
};
typedef struct mfra_t mfra_t;

/* ------------------------------------------------------------------ */
/* An open media file                                                  */

enum mp4_open_flags
{
  MP4_OPEN_MOOV = 1,
  MP4_OPEN_MOOF = 2,
  MP4_OPEN_MDAT = 4,
  MP4_OPEN_MFRA = 8,
  MP4_OPEN_ALL = 15
};

struct mp4_context_t
{
  char* filename_;
  FILE* infile;
  int verbose_;
  mp4_atom_t ftyp_atom;
  mp4_atom_t moov_atom;
  mp4_atom_t mdat_atom;
  mp4_atom_t mfra_atom;
  unsigned char* moov_data;
  unsigned char* mfra_data;
  moov_t* moov;
  uint64_t moof_offset_;
  /* The file size given to mp4_open; no read goes past it. */
  uint64_t filesize_;
  /* Set by a caller that keeps the moov bytes for as long as the records:
   * the sample table readers check their boxes as always but record where
   * the rows lie (source_rows_) instead of copying them; the tables keep
   * their counts and no rows. */
  int tables_in_place_;
};
typedef struct mp4_context_t mp4_context_t;

mp4_context_t* mp4_open(char const* filename, int64_t filesize, int mp4_open_flags, int verbose);
/* The same, reading the file open at `fd` (a duplicate of it is kept;
 * `filename` names it in messages); by name when fd is -1. */
mp4_context_t* mp4_open_fd(int fd, char const* filename, int64_t filesize, int mp4_open_flags, int verbose);
/* A close-on-exec duplicate of `fd` when it is a regular file, set to
 * blocking reads; -1 (or -2 for no regular file) otherwise. */
int mp4_dup_regular_file(int fd);
void mp4_close(mp4_context_t* mp4_context);
void mp4_context_exit(mp4_context_t* mp4_context);

/* ------------------------------------------------------------------ */
/* Constructors, destructors and copies. Constructors return null when
 * memory is exhausted.                                                */

unknown_atom_t* unknown_atom_init(void);
void unknown_atom_exit(unknown_atom_t* atom);

moov_t* moov_init(void);
void moov_exit(moov_t* atom);

mvhd_t* mvhd_init(void);
mvhd_t* mvhd_copy(mvhd_t const* rhs);
void mvhd_exit(mvhd_t* atom);

trak_t* trak_init(void);
void trak_exit(trak_t* atom);

tkhd_t* tkhd_init(void);
tkhd_t* tkhd_copy(tkhd_t const* rhs);
void tkhd_exit(tkhd_t* atom);

mdia_t* mdia_init(void);
void mdia_exit(mdia_t* atom);

mdhd_t* mdhd_init(void);
mdhd_t* mdhd_copy(mdhd_t const* rhs);
void mdhd_exit(mdhd_t* atom);

hdlr_t* hdlr_init(void);
hdlr_t* hdlr_copy(hdlr_t const* rhs);
void hdlr_exit(hdlr_t* atom);

minf_t* minf_init(void);
void minf_exit(minf_t* atom);

vmhd_t* vmhd_init(void);
vmhd_t* vmhd_copy(vmhd_t const* rhs);
void vmhd_exit(vmhd_t* atom);

smhd_t* smhd_init(void);
smhd_t* smhd_copy(smhd_t const* rhs);
void smhd_exit(smhd_t* atom);

dinf_t* dinf_init(void);
dinf_t* dinf_copy(dinf_t const* rhs);
void dinf_exit(dinf_t* atom);

dref_t* dref_init(void);
dref_t* dref_copy(dref_t const* rhs);
void dref_exit(dref_t* atom);
void dref_table_init(dref_table_t* entry);
void dref_table_assign(dref_table_t* lhs, dref_table_t const* rhs);
void dref_table_exit(dref_table_t* entry);

edts_t* edts_init(void);
void edts_exit(edts_t* atom);

elst_t* elst_init(void);
void elst_exit(elst_t* atom);

stbl_t* stbl_init(void);
void stbl_exit(stbl_t* atom);

stts_t* stts_init(void);
void stts_exit(stts_t* atom);
ctts_t* ctts_init(void);
void ctts_exit(ctts_t* atom);
stss_t* stss_init(void);
void stss_exit(stss_t* atom);
stsc_t* stsc_init(void);
void stsc_exit(stsc_t* atom);
stsz_t* stsz_init(void);
void stsz_exit(stsz_t* atom);
stco_t* stco_init(void);
void stco_exit(stco_t* atom);

stsd_t* stsd_init(void);
stsd_t* stsd_copy(stsd_t const* rhs);
void stsd_exit(stsd_t* atom);
void sample_entry_init(sample_entry_t* sample_entry);
/* Returns 0 when memory is exhausted (lhs is then left empty). */
int sample_entry_assign(sample_entry_t* lhs, sample_entry_t const* rhs);
void sample_entry_exit(sample_entry_t* sample_entry);
video_sample_entry_t* video_sample_entry_init(void);
audio_sample_entry_t* audio_sample_entry_init(void);
void sample_entry_get_adts(sample_entry_t const* sample_entry, unsigned int sample_size, unsigned char* buf);

mvex_t* mvex_init(void);
void mvex_exit(mvex_t* atom);
trex_t* trex_init(void);
void trex_exit(trex_t* atom);
moof_t* moof_init(void);
void moof_exit(moof_t* atom);
mfhd_t* mfhd_init(void);
void mfhd_exit(mfhd_t* atom);
traf_t* traf_init(void);
void traf_exit(traf_t* atom);
tfhd_t* tfhd_init(void);
void tfhd_exit(tfhd_t* atom);
trun_t* trun_init(void);
void trun_exit(trun_t* atom);
uuid0_t* uuid0_init(void);
void uuid0_exit(uuid0_t* atom);
uuid1_t* uuid1_init(void);
void uuid1_exit(uuid1_t* atom);
mfra_t* mfra_init(void);
void mfra_exit(mfra_t* atom);
tfra_t* tfra_init(void);
void tfra_exit(tfra_t* atom);
/* Returns 0 when memory is exhausted (the table is left unchanged). */
int tfra_add(tfra_t* tfra, tfra_table_t const* table);
tfra_t* mfra_get_track(mfra_t const* mfra, uint32_t track_id);

/* ------------------------------------------------------------------ */
/* Queries                                                             */

trak_t* moov_get_track(moov_t const* moov, uint32_t track_id);
uint32_t trak_bitrate(trak_t const* trak);

uint32_t stts_get_sample(stts_t const* stts, uint64_t time);
uint64_t stts_get_time(stts_t const* stts, uint32_t sample);
uint64_t stts_get_duration(stts_t const* stts);
uint32_t stts_get_samples(stts_t const* stts);
uint32_t ctts_get_samples(ctts_t const* ctts);
uint32_t stss_get_nearest_keyframe(stss_t const* stss, uint32_t sample);
uint32_t stbl_get_nearest_keyframe(stbl_t const* stbl, uint32_t sample);

uint64_t moov_time_to_trak_time(uint64_t t, int32_t moov_time_scale, int32_t trak_time_scale);
uint64_t trak_time_to_moov_time(uint64_t t, int32_t moov_time_scale, int32_t trak_time_scale);

#ifdef __cplusplus
}
#endif

#endif
