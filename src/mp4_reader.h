/* Box readers: the table-driven box tree walker, the movie, track and
 * sample table readers, sample description parsing, the sample index,
 * and the fragment and random access readers. */
#ifndef CORVENA_MP4_READER_H
#define CORVENA_MP4_READER_H

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A box header found in memory. */
struct atom_t
{
  uint32_t type_;
  uint32_t short_size_;
  uint64_t size_;
  unsigned char const* start_;
  unsigned char const* end_;
};
typedef struct atom_t atom_t;

typedef int (*atom_reader_destination_t)(mp4_context_t const* mp4_context, void* parent, void* child);
typedef void* (*atom_reader_reader_t)(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer,
                                      uint64_t size);

struct atom_read_list_t
{
  uint32_t type_;
  atom_reader_destination_t destination_;
  atom_reader_reader_t reader_;
};
typedef struct atom_read_list_t atom_read_list_t;

/* Reads the box header at `buffer`. The caller guarantees 8 readable
 * bytes, and 16 when the 32-bit size field is 1. Returns the payload, or
 * null when the size is invalid. */
unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer, atom_t* atom);
/* The same for a box that must lie inside [buffer, end): returns null (with
 * an error) when the header or the declared size reaches past `end`. */
unsigned char const* atom_read_header_in(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                         unsigned char const* end, atom_t* atom);
int atom_reader(mp4_context_t const* mp4_context, atom_read_list_t const* atom_read_list,
                unsigned int atom_read_list_size, void* parent, unsigned char const* buffer, uint64_t size);
/* Appends a copy of the box at `atom` (length from its 32-bit size field)
 * to the list `parent`; returns the head of the list. */
unknown_atom_t* unknown_atom_add_atom(unknown_atom_t* parent, void const* atom);

void* moov_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* moof_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* mfra_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

/* Container readers below moov. */
void* trak_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* mdia_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* minf_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* dinf_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* edts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stbl_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

/* Leaf readers. */
void* mvhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* tkhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* mdhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* hdlr_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* vmhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* smhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* dref_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* elst_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* ctts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stss_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stsc_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stsz_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stco_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* co64_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* stsd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

/* Sample description parsing; each returns 1 on success, 0 on failure. */
int stsd_parse(mp4_context_t const* mp4_context, trak_t* trak, stsd_t* stsd);
int stsd_parse_soun(mp4_context_t const* mp4_context, trak_t* trak, sample_entry_t* sample_entry);
int stsd_parse_vide(mp4_context_t const* mp4_context, trak_t* trak, sample_entry_t* sample_entry);
int wave_read(mp4_context_t const* mp4_context, sample_entry_t* sample_entry, unsigned char const* buffer,
              uint64_t size);
int esds_read(mp4_context_t const* mp4_context, sample_entry_t* sample_entry, unsigned char const* buffer,
              uint64_t size);
/* Reads an expandable descriptor length (at most 4 bytes) and advances
 * *buffer past it. The caller guarantees the bytes are present. */
unsigned int mp4_read_desc_len(unsigned char const** buffer);

/* The sample index. */
int moov_build_index(mp4_context_t const* mp4_context, moov_t* moov);
void trak_build_index(mp4_context_t const* mp4_context, trak_t* trak);
void copy_sync_samples_to_audio_track(trak_t const* video, trak_t* audio);

#ifdef __cplusplus
}
#endif

#endif
