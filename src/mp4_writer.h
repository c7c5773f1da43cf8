/* Box writers. Every writer is given the room it may use and never writes
 * past it: a result of 0 (or null) means the output did not fit. */
#ifndef CORVENA_MP4_WRITER_H
#define CORVENA_MP4_WRITER_H

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the complete moov box at buffer, using at most capacity bytes.
 * Returns the box size, header included, or 0 when it does not fit.
 * Each track's stco_t gets stco_inplace_ / stco_inplace_is_64_ set to the
 * chunk offset table just written (see stco_shift_offsets). */
uint64_t moov_write(moov_t const* atom, unsigned char* buffer, uint64_t capacity);
/* The same for a movie fragment and a fragment random access box. */
uint64_t moof_write(moof_t const* atom, unsigned char* buffer, uint64_t capacity);
uint64_t mfra_write(mfra_t const* atom, unsigned char* buffer, uint64_t capacity);

/* The exact number of bytes moov_write / moof_write / mfra_write need for
 * the record, or 0 when the record cannot be written at all (a box of
 * 4 GiB or more, a table whose rows are missing, a malformed kept box).
 * Nothing is written and no record is changed. */
uint64_t moov_write_size(moov_t const* atom);
uint64_t moof_write_size(moof_t const* atom);
uint64_t mfra_write_size(mfra_t const* atom);

/* The largest chunk offset the table holds (its rows, or its rows in
 * place with the first replaced: see stco_t). */
uint64_t stco_largest_offset(stco_t const* stco);

/* Adds offset to every chunk offset of the table that the last moov_write
 * placed at stco->stco_inplace_, as 32-bit (stco) or 64-bit (co64) entries
 * as written. Returns 1 on success. Returns 0 and changes nothing when a
 * shifted entry would not fit its width (or become negative), or when no
 * table was written; the caller then sets write_co64_ and writes again. */
int stco_shift_offsets(stco_t const* stco, int64_t offset);

/* ------------------------------------------------------------------ */
/* The box tree writer.
 *
 * All writers put their bytes through an mp4_writer_t cursor that knows
 * the room left. A store that would pass capacity_ is not made: overflow_
 * is set instead and pos_ still advances, so that pos_ ends at the size
 * the output needed. A record that cannot be written at all sets
 * invalid_. With a null buffer_ nothing is stored (sizing only). Once
 * either flag is set no byte is stored any more. */
struct mp4_writer_t
{
  unsigned char* buffer_;
  uint64_t capacity_;
  uint64_t pos_;
  int overflow_;
  int invalid_;
};
typedef struct mp4_writer_t mp4_writer_t;

/* A cursor over capacity bytes at buffer (buffer may be null: sizing). */
void mp4_writer_init(mp4_writer_t* writer, unsigned char* buffer, uint64_t capacity);
/* 1 while nothing went wrong. */
int mp4_writer_ok(mp4_writer_t const* writer);

void mp4_writer_put_8(mp4_writer_t* writer, uint32_t v);
void mp4_writer_put_16(mp4_writer_t* writer, uint32_t v);
void mp4_writer_put_24(mp4_writer_t* writer, uint32_t v);
void mp4_writer_put_32(mp4_writer_t* writer, uint32_t v);
void mp4_writer_put_64(mp4_writer_t* writer, uint64_t v);
/* The low n bytes of v, big-endian (n from 0 to 4). */
void mp4_writer_put_n(mp4_writer_t* writer, unsigned int n, uint32_t v);
void mp4_writer_put_bytes(mp4_writer_t* writer, void const* bytes, uint64_t size);

/* Writes one box's payload for the record source (the position just after
 * the 8-byte header that atom_writer reserved is writer->pos_). */
typedef void (*atom_writer_writer_t)(void const* source, mp4_writer_t* writer);

/* One row of a writer table: a null source_ writes no box at all. */
struct atom_write_list_t
{
  uint32_t type_;
  void const* source_;
  atom_writer_writer_t writer_;
};
typedef struct atom_write_list_t atom_write_list_t;

/* Writes one box per row with a source (8-byte header: 32-bit size, then
 * type_, payload by writer_), in table order, then every box of
 * unknown_atoms (may be null) byte for byte. Returns writer->pos_. */
uint64_t atom_writer(unknown_atom_t const* unknown_atoms, atom_write_list_t const* atom_write_list,
                     unsigned int atom_write_list_size, mp4_writer_t* writer);

#ifdef __cplusplus
}
#endif

#endif
