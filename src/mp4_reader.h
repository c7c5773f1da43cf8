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

unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer, atom_t* atom);
int atom_reader(mp4_context_t const* mp4_context, atom_read_list_t const* atom_read_list,
                unsigned int atom_read_list_size, void* parent, unsigned char const* buffer, uint64_t size);

void* moov_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* moof_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
void* mfra_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

int moov_build_index(mp4_context_t const* mp4_context, moov_t* moov);

#ifdef __cplusplus
}
#endif

#endif
