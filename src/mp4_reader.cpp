// Box readers: the generic box tree walker, the movie, track and sample
// table readers, sample description parsing, the per-track sample index,
// and the movie fragment and fragment random access readers.
//
// Every reader gets a payload pointer and the number of bytes present and
// never reads outside them. Counts read from the file are checked against
// those bytes (in 64 bits) before anything is allocated for them.

#include "mp4_reader.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Box types as 32-bit values with the first character in the top byte, so they compare directly
// with the type word read from a box header.
constexpr uint32_t MVHD = FOURCC('m', 'v', 'h', 'd');
constexpr uint32_t TRAK = FOURCC('t', 'r', 'a', 'k');
constexpr uint32_t TKHD = FOURCC('t', 'k', 'h', 'd');
constexpr uint32_t EDTS = FOURCC('e', 'd', 't', 's');
constexpr uint32_t ELST = FOURCC('e', 'l', 's', 't');
constexpr uint32_t MDIA = FOURCC('m', 'd', 'i', 'a');
constexpr uint32_t MDHD = FOURCC('m', 'd', 'h', 'd');
constexpr uint32_t HDLR = FOURCC('h', 'd', 'l', 'r');
constexpr uint32_t MINF = FOURCC('m', 'i', 'n', 'f');
constexpr uint32_t VMHD = FOURCC('v', 'm', 'h', 'd');
constexpr uint32_t SMHD = FOURCC('s', 'm', 'h', 'd');
constexpr uint32_t DINF = FOURCC('d', 'i', 'n', 'f');
constexpr uint32_t DREF = FOURCC('d', 'r', 'e', 'f');
constexpr uint32_t STBL = FOURCC('s', 't', 'b', 'l');
constexpr uint32_t STSD = FOURCC('s', 't', 's', 'd');
constexpr uint32_t STTS = FOURCC('s', 't', 't', 's');
constexpr uint32_t STSS = FOURCC('s', 't', 's', 's');
constexpr uint32_t STSC = FOURCC('s', 't', 's', 'c');
constexpr uint32_t STSZ = FOURCC('s', 't', 's', 'z');
constexpr uint32_t STCO = FOURCC('s', 't', 'c', 'o');
constexpr uint32_t CO64 = FOURCC('c', 'o', '6', '4');
constexpr uint32_t CTTS = FOURCC('c', 't', 't', 's');
constexpr uint32_t MVEX = FOURCC('m', 'v', 'e', 'x');
constexpr uint32_t TREX = FOURCC('t', 'r', 'e', 'x');
constexpr uint32_t MFHD = FOURCC('m', 'f', 'h', 'd');
constexpr uint32_t TRAF = FOURCC('t', 'r', 'a', 'f');
constexpr uint32_t TFHD = FOURCC('t', 'f', 'h', 'd');
constexpr uint32_t TRUN = FOURCC('t', 'r', 'u', 'n');
constexpr uint32_t TFRA = FOURCC('t', 'f', 'r', 'a');
constexpr uint32_t ESDS = FOURCC('e', 's', 'd', 's');
constexpr uint32_t WAVE = FOURCC('w', 'a', 'v', 'e');
constexpr uint32_t AVCC = FOURCC('a', 'v', 'c', 'C');
constexpr uint32_t OWMA = FOURCC('o', 'w', 'm', 'a');
constexpr uint32_t OVC1 = FOURCC('o', 'v', 'c', '1');
// This value and the two after it are not box types. They are matched against fields inside hdlr:
// MHLR against the predefined word, VIDE and SOUN against the handler type.
constexpr uint32_t MHLR = FOURCC('m', 'h', 'l', 'r');
constexpr uint32_t VIDE = FOURCC('v', 'i', 'd', 'e');
constexpr uint32_t SOUN = FOURCC('s', 'o', 'u', 'n');

// The four characters of a FourCC for "%c%c%c%c".
#define FOURCC_ARGS(t) (char)((t) >> 24), (char)((t) >> 16), (char)((t) >> 8), (char)(t)

// True when `count` rows of `width` bytes fit in the `avail` bytes.
bool rows_fit(uint64_t count, uint64_t width, uint64_t avail)
{
  // Dividing avoids a product that could overflow. With 40 bytes and 12-byte rows the quotient is
  // 3, so 3 rows fit and 4 do not. Rows of width 0 take no room and pass for any count, so callers
  // must bound those another way.
  return width == 0 || count <= avail / width;
}

// Allocates `count` rows of `size` bytes (null for 0 rows or no memory).
void* alloc_rows(uint64_t count, size_t size)
{
  // Zero rows and a failed allocation both give null, so callers test the count first or tell the
  // two apart afterwards.
  if (count == 0)
    return NULL;
  return calloc((size_t)count, size);
}

// Reads the one-byte version and three-byte flags at the start of a full box.
template <typename T>
void read_version_flags(T* atom, unsigned char const* buffer)
{
  atom->version_ = read_8(buffer);
  atom->flags_ = read_24(buffer + 1);
}

// Copies a box into a new unknown box node. A box in the 64-bit size form
// is kept with a 32-bit header instead, since a kept box's length is its
// first 32-bit word; one too large for that is dropped.
int keep_unknown_atom(mp4_context_t const* mp4_context, unknown_atom_t** head, atom_t const* atom)
{
  // The size word is usable as it stands in the 32-bit form, so the box can be copied straight
  // from the file bytes.
  if (atom->short_size_ != 1) {
    unknown_atom_t* list = unknown_atom_add_atom(*head, atom->start_);
    if (list == NULL)
      return 0;
    *head = list;
    return 1;
  }

  // The 64-bit form has a 16-byte header, and atom_read_header has refused sizes below that, so
  // this cannot wrap. A box of 116 bytes has 100 bytes of payload and is kept as 108.
  uint64_t const payload = atom->size_ - 16;
  if (payload + 8 > UINT32_MAX) {
    MP4_WARNING(mp4_context, "Warning: dropping atom %c%c%c%c of %llu bytes\n", FOURCC_ARGS(atom->type_),
                (unsigned long long)atom->size_);
    return 1;
  }
  unsigned char* copy = (unsigned char*)malloc((size_t)(payload + 8));
  if (copy == NULL)
    return 0;
  write_32(copy, (uint32_t)(payload + 8));
  write_32(copy + 4, atom->type_);
  memcpy(copy + 8, atom->start_ + 16, (size_t)payload);
  // The list makes its own copy of the bytes, so the temporary one is freed whether or not this
  // succeeds. The head is replaced only on success, which keeps the existing list reachable after
  // a failure.
  unknown_atom_t* list = unknown_atom_add_atom(*head, copy);
  free(copy);
  if (list == NULL)
    return 0;
  *head = list;
  return 1;
}

// The walker behind atom_reader. `unknown_atoms` is the parent's list of
// kept boxes, or null for a parent that skips unknown children.
int atom_walk(mp4_context_t const* mp4_context, atom_read_list_t const* atom_read_list,
              unsigned int atom_read_list_size, void* parent, unknown_atom_t** unknown_atoms,
              unsigned char const* buffer, uint64_t size)
{
  unsigned char const* const end = buffer + size;
  unsigned char const* pos = buffer;
  while (pos < end) {
    atom_t atom;
    // The header check guarantees that the box ends inside this parent and is at least 8 bytes
    // long, so the loop moves forward and stops at end.
    unsigned char const* payload = atom_read_header_in(mp4_context, pos, end, &atom);
    if (payload == NULL)
      return 0;

    atom_read_list_t const* row = NULL;
    // The first row with the type wins. A list that maps two types to the same destination, as
    // stbl_read does for stco and co64, needs two rows.
    for (unsigned int i = 0; i != atom_read_list_size; ++i) {
      if (atom_read_list[i].type_ == atom.type_) {
        row = &atom_read_list[i];
        break;
      }
    }

    if (row != NULL) {
      // A reader returns null both for a malformed box and for lack of memory. Either one ends the
      // walk, and the parent's reader then releases what was gathered so far.
      void* child = row->reader_(mp4_context, parent, payload, (uint64_t)(atom.end_ - payload));
      if (child == NULL)
        return 0;
      // The child belongs to the destination from here on. A destination that refuses it releases
      // it before returning 0, so nothing is freed here.
      if (!row->destination_(mp4_context, parent, child))
        return 0;
    } else if (unknown_atoms != NULL) {
      // Boxes without a reader are copied in file order, so that they remain available after the
      // file bytes are gone.
      if (!keep_unknown_atom(mp4_context, unknown_atoms, &atom))
        return 0;
    }
    pos = atom.end_;
  }
  return 1;
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Box headers and the box tree walker                                 */

unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer, atom_t* atom)
{
  // The usual header is a 32-bit size and a type. A size word of 1 announces a 64-bit size in the
  // next 8 bytes, which makes the header 16 bytes long.
  unsigned int header_size = 8;
  atom->start_ = buffer;
  atom->short_size_ = read_32(buffer);
  atom->type_ = read_32(buffer + 4);
  atom->size_ = atom->short_size_;
  // This reads bytes 8 to 15, which a bare 8-byte header does not have. atom_read_header_in checks
  // for them before it calls here; a direct caller must do the same.
  if (atom->short_size_ == 1) {
    atom->size_ = read_64(buffer + 8);
    header_size = 16;
  }
  // Computed as an integer: a bad size must not form a wild pointer. The
  // bounded reader below checks it against the bytes present.
  atom->end_ = (unsigned char const*)((uintptr_t)buffer + (uintptr_t)atom->size_);

  MP4_INFO(mp4_context, "Atom(%c%c%c%c,%llu)\n", FOURCC_ARGS(atom->type_), (unsigned long long)atom->size_);

  // A 64-bit size shorter than its own header is as invalid as a short one.
  if (atom->size_ < header_size) {
    MP4_ERROR(mp4_context, "Error: invalid atom size\n");
    return NULL;
  }
  return buffer + header_size;
}

unsigned char const* atom_read_header_in(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                         unsigned char const* end, atom_t* atom)
{
  // The two tests cover the two header forms: 8 bytes for any box, and 16 when the size word is 1.
  // The size word itself is read only once 8 bytes are known to be present.
  uint64_t const avail = (uint64_t)(end - buffer);
  if (avail < 8 || (avail < 16 && read_32(buffer) == 1)) {
    MP4_ERROR(mp4_context, "Error: atom header runs past the end of its parent\n");
    return NULL;
  }
  unsigned char const* payload = atom_read_header(mp4_context, buffer, atom);
  if (payload == NULL)
    return NULL;
  // Compared as sizes and not as end pointers, since a huge size may have wrapped atom->end_.
  // After this test end_ lies within the parent and can be used.
  if (atom->size_ > avail) {
    MP4_ERROR(mp4_context, "Error: atom %c%c%c%c of %llu bytes runs past the end of its parent (%llu bytes left)\n",
              FOURCC_ARGS(atom->type_), (unsigned long long)atom->size_, (unsigned long long)avail);
    return NULL;
  }
  return payload;
}

int atom_reader(mp4_context_t const* mp4_context, atom_read_list_t const* atom_read_list,
                unsigned int atom_read_list_size, void* parent, unsigned char const* buffer, uint64_t size)
{
  // Every container record that keeps unknown boxes has the list first.
  return atom_walk(mp4_context, atom_read_list, atom_read_list_size, parent, (unknown_atom_t**)parent, buffer, size);
}

unknown_atom_t* unknown_atom_add_atom(unknown_atom_t* parent, void const* atom)
{
  // The length comes from the box's own first word, so the caller must have checked that this many
  // bytes are present. keep_unknown_atom passes a box with a checked header or one it has built
  // itself.
  uint32_t const size = read_32((unsigned char const*)atom);
  unknown_atom_t* node = unknown_atom_init();
  if (node == NULL)
    return NULL;
  node->atom_ = (unsigned char*)malloc(size);
  if (node->atom_ == NULL) {
    unknown_atom_exit(node);
    return NULL;
  }
  memcpy(node->atom_, atom, size);

  if (parent == NULL)
    return node;
  // Appending at the tail keeps the boxes in file order. The head is returned unchanged, except
  // for an empty list, where the new node becomes the head.
  unknown_atom_t* tail = parent;
  while (tail->next_ != NULL)
    tail = tail->next_;
  tail->next_ = node;
  return parent;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Destinations                                                        */

namespace {

// Destinations that store the child in one field of the parent. A later
// child of the same type replaces the field (the earlier record is
// released so that it does not leak).
#define SIMPLE_DESTINATION(name, parent_t, child_t, field, release)      \
  int name(mp4_context_t const*, void* parent, void* child)            \
  {                                                                    \
    parent_t* p = (parent_t*)parent;                                   \
    if (p->field != NULL)                                              \
      release(p->field);                                               \
    p->field = (child_t*)child;                                        \
    return 1;                                                          \
  }

// Each line defines one destination for the walker's tables. Replacing means that the last box of
// a type wins: a track with both stco and co64 ends up with whichever came later, since they share
// the field stco_.
SIMPLE_DESTINATION(moov_add_mvhd, moov_t, mvhd_t, mvhd_, mvhd_exit)
SIMPLE_DESTINATION(moov_add_mvex, moov_t, mvex_t, mvex_, mvex_exit)
SIMPLE_DESTINATION(trak_add_tkhd, trak_t, tkhd_t, tkhd_, tkhd_exit)
SIMPLE_DESTINATION(trak_add_mdia, trak_t, mdia_t, mdia_, mdia_exit)
SIMPLE_DESTINATION(trak_add_edts, trak_t, edts_t, edts_, edts_exit)
SIMPLE_DESTINATION(edts_add_elst, edts_t, elst_t, elst_, elst_exit)
SIMPLE_DESTINATION(mdia_add_mdhd, mdia_t, mdhd_t, mdhd_, mdhd_exit)
SIMPLE_DESTINATION(mdia_add_hdlr, mdia_t, hdlr_t, hdlr_, hdlr_exit)
SIMPLE_DESTINATION(mdia_add_minf, mdia_t, minf_t, minf_, minf_exit)
SIMPLE_DESTINATION(minf_add_vmhd, minf_t, vmhd_t, vmhd_, vmhd_exit)
SIMPLE_DESTINATION(minf_add_smhd, minf_t, smhd_t, smhd_, smhd_exit)
SIMPLE_DESTINATION(minf_add_dinf, minf_t, dinf_t, dinf_, dinf_exit)
SIMPLE_DESTINATION(minf_add_stbl, minf_t, stbl_t, stbl_, stbl_exit)
SIMPLE_DESTINATION(dinf_add_dref, dinf_t, dref_t, dref_, dref_exit)
SIMPLE_DESTINATION(stbl_add_stsd, stbl_t, stsd_t, stsd_, stsd_exit)
SIMPLE_DESTINATION(stbl_add_stts, stbl_t, stts_t, stts_, stts_exit)
SIMPLE_DESTINATION(stbl_add_stss, stbl_t, stss_t, stss_, stss_exit)
SIMPLE_DESTINATION(stbl_add_stsc, stbl_t, stsc_t, stsc_, stsc_exit)
SIMPLE_DESTINATION(stbl_add_stsz, stbl_t, stsz_t, stsz_, stsz_exit)
SIMPLE_DESTINATION(stbl_add_stco, stbl_t, stco_t, stco_, stco_exit)
SIMPLE_DESTINATION(stbl_add_ctts, stbl_t, ctts_t, ctts_, ctts_exit)
SIMPLE_DESTINATION(moof_add_mfhd, moof_t, mfhd_t, mfhd_, mfhd_exit)

#undef SIMPLE_DESTINATION

// A track fragment has one header: the runs read so far took their
// defaults from it, and a second one would give the runs after it other
// defaults that no written fragment could express.
int traf_add_tfhd(mp4_context_t const* mp4_context, void* parent, void* child)
{
  traf_t* traf = (traf_t*)parent;
  // The refused header is released here because the walker has already handed it over. The first
  // one stays with the track fragment and goes when traf_read releases that.
  if (traf->tfhd_ != NULL) {
    MP4_ERROR(mp4_context, "traf: more than one tfhd\n");
    tfhd_exit((tfhd_t*)child);
    return 0;
  }
  traf->tfhd_ = (tfhd_t*)child;
  return 1;
}

// Any missing level on the way gives null, so callers can ask about a partly read track.
stbl_t* trak_stbl(trak_t const* trak)
{
  if (trak->mdia_ == NULL || trak->mdia_->minf_ == NULL)
    return NULL;
  return trak->mdia_->minf_->stbl_;
}

// Returns 0 when the handler is missing, which matches neither SOUN nor VIDE.
uint32_t trak_handler_type(trak_t const* trak)
{
  if (trak->mdia_ == NULL || trak->mdia_->hdlr_ == NULL)
    return 0;
  return trak->mdia_->hdlr_->handler_type_;
}

// Keeps audio and video tracks, at most MAX_TRACKS of them; other tracks
// are read (so they must be valid) and then dropped.
int moov_add_trak(mp4_context_t const* mp4_context, void* parent, void* child)
{
  moov_t* moov = (moov_t*)parent;
  trak_t* trak = (trak_t*)child;

  // Tested before the handler type is known, so once MAX_TRACKS tracks are kept, a further trak of
  // any kind fails the whole movie.
  if (moov->tracks_ == MAX_TRACKS) {
    trak_exit(trak);
    return 0;
  }

  // The handler type is available because trak_read returns only tracks whose mdia, hdlr included,
  // was read.
  uint32_t const handler_type = trak_handler_type(trak);
  if (handler_type == SOUN || handler_type == VIDE) {
    stbl_t const* stbl = trak_stbl(trak);
    // A track without chunks gets its samples from movie fragments. Their times continue from the
    // media duration, so a duration stated in the header is cleared and fragment_start_time begins
    // from the edit list or from 0.
    if (stbl == NULL || stbl->stco_ == NULL || stbl->stco_->entries_ == 0) {
      if (trak->mdia_->mdhd_ != NULL)
        trak->mdia_->mdhd_->duration_ = 0;
    }
    moov->traks_[moov->tracks_++] = trak;
    return 1;
  }

  char const* name = trak->mdia_->hdlr_->name_;
  MP4_INFO(mp4_context, "Trak ignored (handler_type=%c%c%c%c, name=%s)\n", FOURCC_ARGS(handler_type),
           name != NULL ? name : "");
  // A dropped track still counts as success, so a text or hint track does not fail the movie.
  trak_exit(trak);
  return 1;
}

int mvex_add_trex(mp4_context_t const*, void* parent, void* child)
{
  mvex_t* mvex = (mvex_t*)parent;
  // One trex too many fails the mvex and through it the moov. The record is released here since
  // the walker no longer owns it.
  if (mvex->tracks_ == MAX_TRACKS) {
    trex_exit((trex_t*)child);
    return 0;
  }
  mvex->trexs_[mvex->tracks_++] = (trex_t*)child;
  return 1;
}

int moof_add_traf(mp4_context_t const*, void* parent, void* child)
{
  moof_t* moof = (moof_t*)parent;
  if (moof->tracks_ == MAX_TRACKS) {
    traf_exit((traf_t*)child);
    return 0;
  }
  moof->trafs_[moof->tracks_++] = (traf_t*)child;
  return 1;
}

int traf_add_trun(mp4_context_t const* mp4_context, void* parent, void* child)
{
  traf_t* traf = (traf_t*)parent;
  trun_t* trun = (trun_t*)child;
  trun_t** tail = &traf->trun_;
  // Summed in 64 bits: several runs of almost 2^32 samples each would wrap a 32-bit sum and slip
  // under the limit.
  uint64_t samples = trun->sample_count_;
  // The loop does two jobs in one pass: it adds up the earlier runs and leaves tail at the link
  // where the new run belongs, so the runs stay in file order.
  while (*tail != NULL) {
    samples += (*tail)->sample_count_;
    tail = &(*tail)->next_;
  }
  // Each sample takes a byte of the file at least (its data, or its record
  // in the run): runs that claim the same bytes again hold no more.
  if (mp4_context->filesize_ != 0 && samples > mp4_context->filesize_) {
    MP4_ERROR(mp4_context, "traf: its runs claim %llu samples, more than the file has bytes\n",
              (unsigned long long)samples);
    trun_exit(trun);
    return 0;
  }
  *tail = trun;
  return 1;
}

int mfra_add_tfra(mp4_context_t const*, void* parent, void* child)
{
  mfra_t* mfra = (mfra_t*)parent;
  if (mfra->tracks_ == MAX_TRACKS) {
    tfra_exit((tfra_t*)child);
    return 0;
  }
  mfra->tfras_[mfra->tracks_++] = (tfra_t*)child;
  return 1;
}

// Declared early because moov_read lists it, while its definition stands with the other fragment
// readers further down.
void* mvex_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

}  // namespace

/* ------------------------------------------------------------------ */
/* Movie structure readers                                             */

extern "C" {

void* moov_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  // Children not listed here, such as user data, are kept as unknown boxes by the walker.
  atom_read_list_t const list[] = {
    {MVHD, moov_add_mvhd, mvhd_read},
    {TRAK, moov_add_trak, trak_read},
    {MVEX, moov_add_mvex, mvex_read},
  };
  moov_t* moov = moov_init();
  if (moov == NULL)
    return NULL;

  // The checks after the walk run even when it failed, so the log also names what was missing. ok
  // can only go from 1 to 0.
  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), moov, buffer, size);
  if (moov->mvhd_ == NULL) {
    MP4_ERROR(mp4_context, "moov: missing mvhd\n");
    ok = 0;
  }
  // Only audio and video tracks are counted, so a movie made of other tracks alone is refused as
  // well.
  if (moov->tracks_ == 0) {
    MP4_ERROR(mp4_context, "moov: missing trak\n");
    ok = 0;
  }
  if (!ok) {
    moov_exit(moov);
    return NULL;
  }
  return moov;
}

void* trak_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {TKHD, trak_add_tkhd, tkhd_read},
    {MDIA, trak_add_mdia, mdia_read},
    {EDTS, trak_add_edts, edts_read},
  };
  trak_t* trak = trak_init();
  if (trak == NULL)
    return NULL;

  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), trak, buffer, size);
  if (trak->tkhd_ == NULL) {
    MP4_ERROR(mp4_context, "trak: missing tkhd\n");
    ok = 0;
  }
  // Without mdia there is no handler type and no sample description, so nothing further can be
  // checked and the function leaves at once.
  if (trak->mdia_ == NULL) {
    MP4_ERROR(mp4_context, "trak: missing mdia\n");
    trak_exit(trak);
    return NULL;
  }
  if (ok) {
    // A successful mdia read guarantees minf and stbl, and stbl its stsd.
    stbl_t* stbl = trak_stbl(trak);
    // The sample descriptions wait until the whole track is read: how they are parsed depends on
    // the handler type, and hdlr may come after minf in the file. stsd_read therefore only stores
    // the raw entries.
    if (stbl == NULL || stbl->stsd_ == NULL || !stsd_parse(mp4_context, trak, stbl->stsd_)) {
      MP4_ERROR(mp4_context, "trak: error parsing stsd\n");
      ok = 0;
    }
  }
  if (!ok) {
    trak_exit(trak);
    return NULL;
  }
  return trak;
}

void* mdia_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {MDHD, mdia_add_mdhd, mdhd_read},
    {HDLR, mdia_add_hdlr, hdlr_read},
    {MINF, mdia_add_minf, minf_read},
  };
  mdia_t* mdia = mdia_init();
  if (mdia == NULL)
    return NULL;

  // The three checks below are what lets later code use mdhd_, hdlr_ and minf_ of any accepted
  // track without testing them again.
  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), mdia, buffer, size);
  if (mdia->mdhd_ == NULL) {
    MP4_ERROR(mp4_context, "mdia: missing mdhd\n");
    ok = 0;
  }
  if (mdia->hdlr_ == NULL) {
    MP4_ERROR(mp4_context, "mdia: missing hdlr\n");
    ok = 0;
  }
  if (mdia->minf_ == NULL) {
    MP4_ERROR(mp4_context, "mdia: missing minf\n");
    ok = 0;
  }
  if (!ok) {
    mdia_exit(mdia);
    return NULL;
  }
  return mdia;
}

void* minf_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {VMHD, minf_add_vmhd, vmhd_read},
    {SMHD, minf_add_smhd, smhd_read},
    {DINF, minf_add_dinf, dinf_read},
    {STBL, minf_add_stbl, stbl_read},
  };
  minf_t* minf = minf_init();
  if (minf == NULL)
    return NULL;

  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), minf, buffer, size);
  // Only the sample table is required. The media headers and dinf may be missing.
  if (minf->stbl_ == NULL) {
    MP4_ERROR(mp4_context, "minf: missing stbl\n");
    ok = 0;
  }
  if (!ok) {
    minf_exit(minf);
    return NULL;
  }
  return minf;
}

void* dinf_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {DREF, dinf_add_dref, dref_read},
  };
  dinf_t* dinf = dinf_init();
  if (dinf == NULL)
    return NULL;

  // dinf keeps no unknown boxes: its other children are skipped.
  int ok = atom_walk(mp4_context, list, sizeof(list) / sizeof(list[0]), dinf, NULL, buffer, size);
  // The one child that matters is required: a dinf without dref fails the minf that holds it.
  if (dinf->dref_ == NULL) {
    MP4_ERROR(mp4_context, "dinf: missing dref\n");
    ok = 0;
  }
  if (!ok) {
    dinf_exit(dinf);
    return NULL;
  }
  return dinf;
}

void* edts_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {ELST, edts_add_elst, elst_read},
  };
  edts_t* edts = edts_init();
  if (edts == NULL)
    return NULL;

  // An edts without an elst is accepted, so users of the edit list must test elst_ as well as
  // edts_.
  if (!atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), edts, buffer, size)) {
    edts_exit(edts);
    return NULL;
  }
  return edts;
}

void* stbl_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  // stco and co64 differ in row width only. Both readers produce an stco_t with 64-bit offsets, so
  // code after this point need not know which one the file had.
  static atom_read_list_t const list[] = {
    {STSD, stbl_add_stsd, stsd_read},
    {STTS, stbl_add_stts, stts_read},
    {STSS, stbl_add_stss, stss_read},
    {STSC, stbl_add_stsc, stsc_read},
    {STSZ, stbl_add_stsz, stsz_read},
    {STCO, stbl_add_stco, stco_read},
    {CO64, stbl_add_stco, co64_read},
    {CTTS, stbl_add_ctts, ctts_read},
  };
  stbl_t* stbl = stbl_init();
  if (stbl == NULL)
    return NULL;

  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), stbl, buffer, size);
  // stsd and stts are required even for a track whose samples all come from fragments; such a
  // track carries them with a count of 0.
  if (stbl->stsd_ == NULL) {
    MP4_ERROR(mp4_context, "stbl: missing mandatory stsd\n");
    ok = 0;
  }
  if (stbl->stts_ == NULL) {
    MP4_ERROR(mp4_context, "stbl: missing mandatory stts\n");
    ok = 0;
  }
  // Without these the track cannot be indexed, but it can still be read.
  if (stbl->stsc_ == NULL)
    MP4_ERROR(mp4_context, "stbl: missing mandatory stsc\n");
  if (stbl->stsz_ == NULL)
    MP4_ERROR(mp4_context, "stbl: missing mandatory stsz\n");
  if (stbl->stco_ == NULL)
    MP4_ERROR(mp4_context, "stbl: missing mandatory stco\n");
  if (!ok) {
    stbl_exit(stbl);
    return NULL;
  }
  return stbl;
}

/* ------------------------------------------------------------------ */
/* Header box readers                                                  */

// Times and durations of the header boxes: 32 bits in version 0, 64 bits
// otherwise. Reads one and moves past it.
uint64_t read_versioned(unsigned char const** p, unsigned int version)
{
  // The value is read before the pointer moves, and both depend on the same version test, so a
  // chain of calls stays in step with the layout.
  uint64_t const value = version == 0 ? read_32(*p) : read_64(*p);
  *p += version == 0 ? 4 : 8;
  return value;
}

void* mvhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // Version 0 needs 4 bytes of version and flags, four 32-bit fields and 80 bytes of fixed fields,
  // 100 in all. Version 1 widens three of the four to 64 bits, which adds 12.
  if (size < 100)
    return NULL;
  unsigned int const version = read_8(buffer);
  if (version != 0 && size < 112)
    return NULL;

  mvhd_t* atom = mvhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  // From here p must visit the fields in file order, as their offsets depend on the version.
  unsigned char const* p = buffer + 4;
  atom->creation_time_ = read_versioned(&p, version);
  atom->modification_time_ = read_versioned(&p, version);
  atom->timescale_ = read_32(p);
  p += 4;
  atom->duration_ = read_versioned(&p, version);
  atom->rate_ = read_32(p);
  atom->volume_ = (uint16_t)read_16(p + 4);
  atom->reserved1_ = (uint16_t)read_16(p + 6);
  p += 8;
  for (int i = 0; i != 2; ++i, p += 4)
    atom->reserved2_[i] = read_32(p);
  for (int i = 0; i != 9; ++i, p += 4)
    atom->matrix_[i] = read_32(p);
  for (int i = 0; i != 6; ++i, p += 4)
    atom->predefined_[i] = read_32(p);
  atom->next_track_id_ = read_32(p);
  return atom;
}

void* tkhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // Version 0 takes 4 + 5 x 4 + 60 = 84 bytes. Version 1 widens the two times and the duration and
  // needs 96.
  if (size < 84)
    return NULL;
  unsigned int const version = read_8(buffer);
  if (version != 0 && size < 96)
    return NULL;

  tkhd_t* atom = tkhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  unsigned char const* p = buffer + 4;
  atom->creation_time_ = read_versioned(&p, version);
  atom->modification_time_ = read_versioned(&p, version);
  // This ID ties the track to its trex and tfhd records, which are matched by number.
  atom->track_id_ = read_32(p);
  atom->reserved_ = read_32(p + 4);
  p += 8;
  atom->duration_ = read_versioned(&p, version);
  atom->reserved2_[0] = read_32(p);
  atom->reserved2_[1] = read_32(p + 4);
  atom->layer_ = (uint16_t)read_16(p + 8);
  atom->predefined_ = (uint16_t)read_16(p + 10);
  atom->volume_ = (uint16_t)read_16(p + 12);
  atom->reserved3_ = (uint16_t)read_16(p + 14);
  p += 16;
  for (int i = 0; i != 9; ++i, p += 4)
    atom->matrix_[i] = read_32(p);
  // Width and height are kept as the raw 32-bit words of the file.
  atom->width_ = read_32(p);
  atom->height_ = read_32(p + 4);
  return atom;
}

void* mdhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // The layout needs 24 bytes (version 0) or 36 (version 1); a shorter
  // box is rejected.
  if (size < 24)
    return NULL;
  unsigned int const version = read_8(buffer);
  if (version != 0 && size < 36)
    return NULL;

  mdhd_t* atom = mdhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  unsigned char const* p = buffer + 4;
  atom->creation_time_ = read_versioned(&p, version);
  atom->modification_time_ = read_versioned(&p, version);
  // Sample times of this track count in units of this scale, and so does the duration below.
  atom->timescale_ = read_32(p);
  p += 4;
  atom->duration_ = read_versioned(&p, version);
  unsigned int const language = read_16(p);
  // Three letters are packed into 15 bits, 5 bits each, as their distance from 0x60. For example
  // 0x55C4 splits into 0x15, 0x0E and 0x04, which gives the letters u, n and d.
  atom->language_[0] = ((language >> 10) & 0x1f) + 0x60;
  atom->language_[1] = ((language >> 5) & 0x1f) + 0x60;
  atom->language_[2] = (language & 0x1f) + 0x60;
  atom->predefined_ = (uint16_t)read_16(p + 2);
  return atom;
}

void* hdlr_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // The fixed fields take 24 bytes; a shorter box is rejected.
  if (size < 24)
    return NULL;

  hdlr_t* atom = hdlr_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->predefined_ = read_32(buffer + 4);
  atom->handler_type_ = read_32(buffer + 8);
  atom->reserved1_ = read_32(buffer + 12);
  atom->reserved2_ = read_32(buffer + 16);
  atom->reserved3_ = read_32(buffer + 20);

  // Whatever follows the fixed fields is the name. It may be absent, and then name_ is not set, so
  // users must allow for null.
  uint64_t const n = size - 24;
  if (n != 0) {
    unsigned char const* name = buffer + 24;
    uint64_t length = n;
    if (atom->predefined_ == MHLR) {
      // QuickTime: a counted string.
      length = read_8(name);
      // The count byte itself takes one of the n bytes. A count of 200 in a 12-byte rest is cut to
      // 11, so the copy stays inside the box.
      if (length > n - 1)
        length = n - 1;
      ++name;
    }
    // One byte more than the rest of the box leaves room for the terminator even when the name in
    // the file has none. length is at most n in both string forms.
    atom->name_ = (char*)malloc((size_t)(n + 1));
    if (atom->name_ == NULL) {
      hdlr_exit(atom);
      return NULL;
    }
    memcpy(atom->name_, name, (size_t)length);
    atom->name_[length] = '\0';
  }
  return atom;
}

void* vmhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // 4 bytes of version and flags, a 16-bit mode and three 16-bit colour values make 12.
  if (size < 12)
    return NULL;
  vmhd_t* atom = vmhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->graphics_mode_ = (uint16_t)read_16(buffer + 4);
  for (int i = 0; i != 3; ++i)
    atom->opcolor_[i] = (uint16_t)read_16(buffer + 6 + 2 * i);
  return atom;
}

void* smhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  smhd_t* atom = smhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->balance_ = (uint16_t)read_16(buffer + 4);
  atom->reserved_ = (uint16_t)read_16(buffer + 6);
  return atom;
}

void* dref_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // The 8 fixed bytes plus one entry of the smallest size make 20, so a table without entries is
  // refused too.
  if (size < 20)
    return NULL;
  uint32_t const entry_count = read_32(buffer + 4);
  // Every entry has at least a size, a type and a version-and-flags word.
  if (!rows_fit(entry_count, 12, size - 8))
    return NULL;

  dref_t* atom = dref_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  if (entry_count != 0) {
    // The count was checked against the bytes in the box, so a small box cannot ask for a large
    // allocation.
    atom->table_ = (dref_table_t*)alloc_rows(entry_count, sizeof(dref_table_t));
    if (atom->table_ == NULL) {
      dref_exit(atom);
      return NULL;
    }
    for (uint32_t i = 0; i != entry_count; ++i)
      dref_table_init(&atom->table_[i]);
    // Set once the rows behind it exist and are initialised, so the count does not promise rows
    // that are not there.
    atom->entry_count_ = entry_count;
  }

  unsigned char const* const end = buffer + size;
  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != entry_count; ++i) {
    // Entries vary in length, so the check above on the count is not enough: one long entry can
    // leave too little for the next. Fewer than 12 bytes left turns into size 0, which the next
    // test refuses.
    uint32_t const entry_size = (uint64_t)(end - p) >= 12 ? read_32(p) : 0;
    if (entry_size < 12 || entry_size > (uint64_t)(end - p)) {
      dref_exit(atom);
      return NULL;
    }
    // Only the version-and-flags word is kept. The location string that may follow is skipped with
    // the rest of the entry.
    atom->table_[i].flags_ = read_32(p + 8);
    p += entry_size;
  }
  return atom;
}

void* elst_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  unsigned int const version = read_8(buffer);
  uint32_t const entry_count = read_32(buffer + 4);
  // Version 0 rows hold two 32-bit fields and two 16-bit ones, 12 bytes. Version 1 widens the
  // first two to 64 bits, which makes 20.
  unsigned int const width = version == 0 ? 12 : 20;
  if (!rows_fit(entry_count, width, size - 8))
    return NULL;

  elst_t* atom = elst_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  if (entry_count != 0) {
    atom->table_ = (elst_table_t*)alloc_rows(entry_count, sizeof(elst_table_t));
    if (atom->table_ == NULL) {
      elst_exit(atom);
      return NULL;
    }
    atom->entry_count_ = entry_count;
  }

  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != entry_count; ++i, p += width) {
    elst_table_t* row = &atom->table_[i];
    unsigned int rate_offset;
    if (version == 0) {
      row->segment_duration_ = read_32(p);
      // Read as signed and then widened: 0xFFFFFFFF becomes -1, the mark of an empty edit that
      // fragment_start_time looks for. Without the cast it would be a large positive time.
      row->media_time_ = (int32_t)read_32(p + 4);
      rate_offset = 8;
    } else {
      row->segment_duration_ = read_64(p);
      row->media_time_ = (int64_t)read_64(p + 8);
      rate_offset = 16;
    }
    row->media_rate_integer_ = (int16_t)read_16(p + rate_offset);
    row->media_rate_fraction_ = (int16_t)read_16(p + rate_offset + 2);
  }
  return atom;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Sample table readers                                                */

namespace {

// Tells whether the context wants tables left in the file bytes. The table readers then store a
// pointer to the rows and allocate nothing for them.
bool in_place(mp4_context_t const* mp4_context)
{
  return mp4_context != NULL && mp4_context->tables_in_place_;
}

// Reads the version, flags and count that start a table box and checks
// that `width`-byte rows for the count fit after the `fixed` bytes.
template <typename T>
bool read_table_header(T* atom, unsigned char const* buffer, uint64_t size, unsigned int fixed,
                       unsigned int width)
{
  read_version_flags(atom, buffer);
  // The count is the last 32-bit word of the fixed part, so with fixed = 8 it is read from byte 4.
  atom->entries_ = read_32(buffer + fixed - 4);
  // Callers must have checked that size is at least fixed, or this subtraction would wrap and let
  // any count pass.
  return rows_fit(atom->entries_, width, size - fixed);
}

// The time-to-sample and composition-offset tables: a count, then rows of
// two 32-bit values (a sample count and a per-sample value).
template <typename Atom>
void* run_table_read(mp4_context_t const* mp4_context, Atom* (*init)(void), void (*release)(Atom*),
                     unsigned char const* buffer, uint64_t size, uint32_t* (*second)(decltype(Atom::table_) row))
{
  // One body serves stts and ctts because their rows differ only in the name and meaning of the
  // second field. The caller passes a function that finds that field in a row.
  if (size < 8)
    return NULL;
  Atom* atom = init();
  if (atom == NULL)
    return NULL;
  if (!read_table_header(atom, buffer, size, 8, 8)) {
    release(atom);
    return NULL;
  }
  if (in_place(mp4_context)) {
    // The rows stay in file byte order and belong to the buffer, which must outlive the atom.
    // table_ is not filled in this mode.
    atom->source_rows_ = buffer + 8;
    return atom;
  }
  if (atom->entries_ != 0) {
    // With a count of 0 this is skipped, as alloc_rows gives null for 0 rows and an empty table
    // would pass for a failure.
    atom->table_ = (decltype(Atom::table_))alloc_rows(atom->entries_, sizeof(*atom->table_));
    if (atom->table_ == NULL) {
      release(atom);
      return NULL;
    }
  }
  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != atom->entries_; ++i, p += 8) {
    atom->table_[i].sample_count_ = read_32(p);
    *second(&atom->table_[i]) = read_32(p + 4);
  }
  return atom;
}

// Selects the duration as the second field for run_table_read.
uint32_t* stts_duration(stts_table_t* row)
{
  return &row->sample_duration_;
}

// Selects the composition offset as the second field for run_table_read.
uint32_t* ctts_offset(ctts_table_t* row)
{
  return &row->sample_offset_;
}

}  // namespace

extern "C" {

void* stts_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  return run_table_read(mp4_context, stts_init, stts_exit, buffer, size, stts_duration);
}

void* ctts_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  return run_table_read(mp4_context, ctts_init, ctts_exit, buffer, size, ctts_offset);
}

void* stss_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  stss_t* atom = stss_init();
  if (atom == NULL)
    return NULL;
  // Rows are single 32-bit sample numbers, counted from 1 as in the file. trak_build_index
  // converts them when it marks the samples.
  if (!read_table_header(atom, buffer, size, 8, 4)) {
    stss_exit(atom);
    return NULL;
  }
  if (in_place(mp4_context)) {
    atom->source_rows_ = buffer + 8;
    return atom;
  }
  if (atom->entries_ != 0) {
    atom->sample_numbers_ = (uint32_t*)alloc_rows(atom->entries_, sizeof(uint32_t));
    if (atom->sample_numbers_ == NULL) {
      stss_exit(atom);
      return NULL;
    }
  }
  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != atom->entries_; ++i, p += 4)
    atom->sample_numbers_[i] = read_32(p);
  return atom;
}

void* stsc_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  stsc_t* atom = stsc_init();
  if (atom == NULL)
    return NULL;
  // The largest count is refused because the table gets one row more, and entries_ + 1 has to fit
  // in the 32-bit capacity_.
  if (!read_table_header(atom, buffer, size, 8, 12) || atom->entries_ == UINT32_MAX) {
    stsc_exit(atom);
    return NULL;
  }
  if (in_place(mp4_context)) {
    atom->source_rows_ = buffer + 8;
    return atom;
  }
  // One spare row: trimming may need an extra entry.
  atom->table_ = (stsc_table_t*)alloc_rows((uint64_t)atom->entries_ + 1, sizeof(stsc_table_t));
  if (atom->table_ == NULL) {
    stsc_exit(atom);
    return NULL;
  }
  atom->capacity_ = atom->entries_ + 1;
  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != atom->entries_; ++i, p += 12) {
    // Chunk numbers count from 1 in the file and from 0 here. An invalid 0 becomes the largest
    // 32-bit value, which lies beyond any chunk, so trak_build_index passes such a row by.
    atom->table_[i].chunk_ = read_32(p) - 1;
    atom->table_[i].samples_ = read_32(p + 4);
    atom->table_[i].id_ = read_32(p + 8);
  }
  return atom;
}

void* stsz_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 12) {
    MP4_ERROR(mp4_context, "Error: not enough bytes for stsz atom\n");
    return NULL;
  }
  stsz_t* atom = stsz_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->sample_size_ = read_32(buffer + 4);
  atom->entries_ = read_32(buffer + 8);
  // The count is not checked against the box here, since no rows stand behind it. trak_build_index
  // limits it by the chunks, the time table and the size of the file.
  if (atom->sample_size_ != 0) {
    // Every sample has the fixed size; there is no table.
    return atom;
  }
  // The rows begin after 12 bytes and not 8, because the fixed sample size comes before the count.
  if (!rows_fit(atom->entries_, 4, size - 12)) {
    MP4_ERROR(mp4_context, "Error: stsz.entries don't match with size\n");
    stsz_exit(atom);
    return NULL;
  }
  if (in_place(mp4_context)) {
    atom->source_rows_ = buffer + 12;
    return atom;
  }
  if (atom->entries_ != 0) {
    atom->sample_sizes_ = (uint32_t*)alloc_rows(atom->entries_, sizeof(uint32_t));
    if (atom->sample_sizes_ == NULL) {
      stsz_exit(atom);
      return NULL;
    }
  }
  unsigned char const* p = buffer + 12;
  for (uint32_t i = 0; i != atom->entries_; ++i, p += 4)
    atom->sample_sizes_[i] = read_32(p);
  return atom;
}

// Shared by stco and co64: width is 4 or 8 bytes per offset and is the only difference between
// them.
static void* chunk_offsets_read(mp4_context_t const* mp4_context, unsigned char const* buffer, uint64_t size,
                                unsigned int width)
{
  if (size < 8)
    return NULL;
  stco_t* atom = stco_init();
  if (atom == NULL)
    return NULL;
  if (!read_table_header(atom, buffer, size, 8, width)) {
    stco_exit(atom);
    return NULL;
  }
  // Kept so that rows left in place can be read later, when the box type they came from is no
  // longer known.
  atom->source_row_size_ = width;
  if (in_place(mp4_context)) {
    atom->source_rows_ = buffer + 8;
    return atom;
  }
  if (atom->entries_ != 0) {
    atom->chunk_offsets_ = (uint64_t*)alloc_rows(atom->entries_, sizeof(uint64_t));
    if (atom->chunk_offsets_ == NULL) {
      stco_exit(atom);
      return NULL;
    }
  }
  unsigned char const* p = buffer + 8;
  // Narrow offsets are widened, so chunk_offsets_ has one form whichever box the file used.
  for (uint32_t i = 0; i != atom->entries_; ++i, p += width)
    atom->chunk_offsets_[i] = width == 8 ? read_64(p) : read_32(p);
  return atom;
}

void* stco_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  return chunk_offsets_read(mp4_context, buffer, size, 4);
}

void* co64_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  return chunk_offsets_read(mp4_context, buffer, size, 8);
}

/* ------------------------------------------------------------------ */
/* Sample descriptions                                                 */

void* stsd_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  uint32_t const entries = read_32(buffer + 4);
  // Every entry has at least its 8-byte header.
  if (!rows_fit(entries, 8, size - 8)) {
    MP4_ERROR(mp4_context, "stsd: %u entries do not fit in %llu bytes\n", entries, (unsigned long long)size);
    return NULL;
  }

  stsd_t* atom = stsd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  if (entries != 0) {
    atom->sample_entries_ = (sample_entry_t*)alloc_rows(entries, sizeof(sample_entry_t));
    if (atom->sample_entries_ == NULL) {
      stsd_exit(atom);
      return NULL;
    }
    // The rows are initialised before any is filled, so a failure halfway leaves the remaining
    // ones in a state that stsd_exit can release.
    for (uint32_t i = 0; i != entries; ++i)
      sample_entry_init(&atom->sample_entries_[i]);
    atom->entries_ = entries;
  }

  unsigned char const* const end = buffer + size;
  unsigned char const* p = buffer + 8;
  for (uint32_t i = 0; i != entries; ++i) {
    sample_entry_t* entry = &atom->sample_entries_[i];
    uint64_t const avail = (uint64_t)(end - p);
    // Entries have their own lengths, so what is left is checked again for each one. Too few bytes
    // for a header give size 0, which is refused below.
    uint32_t const entry_size = avail >= 8 ? read_32(p) : 0;
    if (entry_size < 8 || entry_size > avail) {
      MP4_ERROR(mp4_context, "stsd: invalid size of sample entry %u\n", i + 1);
      stsd_exit(atom);
      return NULL;
    }
    // len_ and buf_ leave out the 8-byte header. Offsets in the parsing code below therefore count
    // from the byte after the entry's type.
    entry->len_ = entry_size - 8;
    entry->fourcc_ = read_32(p + 4);
    // Always set, even when empty: the writer writes buf_ back verbatim.
    entry->buf_ = (unsigned char*)malloc(entry->len_ != 0 ? entry->len_ : 1);
    if (entry->buf_ == NULL) {
      stsd_exit(atom);
      return NULL;
    }
    // The entry owns this copy. The parsers store pointers into it, such as codec_private_data_,
    // so those last exactly as long as buf_ does.
    memcpy(entry->buf_, p + 8, entry->len_);
    p += entry_size;
  }
  return atom;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Sample description parsing                                          */

namespace {

// A read position inside a bounded buffer.
struct cursor_t
{
  unsigned char const* pos_;
  unsigned char const* end_;

  // The difference is compared with n, as pos_ + n could point beyond the buffer. pos_ must not
  // pass end_, so each read has to be preceded by a check.
  bool has(uint64_t n) const { return (uint64_t)(end_ - pos_) >= n; }
  uint64_t left() const { return (uint64_t)(end_ - pos_); }
};

// Reads a descriptor length that must lie inside the cursor's buffer.
bool read_desc_len(cursor_t* c, unsigned int* length)
{
  unsigned int value = 0;
  // A length takes up to four bytes with 7 bits each, high part first. A set top bit means that
  // another byte follows: 0x81 0x00 gives 1 x 128 + 0 = 128, and 0x80 0x80 0x80 0x22 gives 34.
  for (int i = 0; i != 4; ++i) {
    if (!c->has(1))
      return false;
    unsigned int const byte = *c->pos_++;
    value = (value << 7) | (byte & 0x7f);
    if (!(byte & 0x80))
      break;
  }
  *length = value;
  return true;
}

// Used for the log only. A profile that is not listed gets the default text, whatever its number.
char const* avc_profile_name(unsigned int profile)
{
  switch (profile) {
  case 66:
    return "Baseline";
  case 77:
    return "Main";
  case 100:
    return "High";
  default:
    return "> High";
  }
}

// Parses an avcC payload. Parameter sets that would run past the box are
// not taken: the parse stops there and keeps what it has read so far (the
// sample entry itself is written back verbatim either way).
void avcc_read(mp4_context_t const* mp4_context, sample_entry_t* entry, unsigned char const* buffer, uint64_t size)
{
  // Six bytes reach up to the count of sequence parameter sets. A shorter box is skipped without
  // failing the track.
  if (size < 6) {
    MP4_WARNING(mp4_context, "Warning: avcC of %llu bytes is too short, ignored\n", (unsigned long long)size);
    return;
  }
  unsigned int const profile = read_8(buffer + 1);
  unsigned int const compatibility = read_8(buffer + 2);
  unsigned int const level = read_8(buffer + 3);
  MP4_INFO(mp4_context, "avcC: profile %s, level %d.%d compatibility=$%02x\n", avc_profile_name(profile),
           (int)(level / 10), (int)(level % 10), compatibility);

  // The low two bits hold the length minus one, so 3 means that each NAL unit is preceded by a
  // 4-byte length.
  entry->nal_unit_length_ = (read_8(buffer + 4) & 3) + 1;
  entry->codec_private_data_ = buffer;

  cursor_t c = {buffer + 5, buffer + size};
  // The size test above covers this byte. The upper three bits are not part of the count, so 0xE1
  // means one set.
  unsigned int const sps_count = *c.pos_++ & 0x1f;
  bool complete = true;
  for (unsigned int i = 0; complete && i != sps_count; ++i) {
    unsigned int const length = c.has(2) ? read_16(c.pos_) : 0;
    if (!c.has(2) || !c.has(2 + (uint64_t)length)) {
      complete = false;
      break;
    }
    // With several sets the last one stays in sps_, as each pass overwrites the one before. The
    // pointer leads into the entry's own buffer.
    entry->sps_length_ = length;
    entry->sps_ = c.pos_ + 2;
    c.pos_ += 2 + length;
  }
  // The picture parameter sets can be found only after all sequence sets were stepped over, so an
  // incomplete first list ends the parse.
  if (complete && c.has(1)) {
    unsigned int const pps_count = *c.pos_++;
    for (unsigned int i = 0; i != pps_count; ++i) {
      unsigned int const length = c.has(2) ? read_16(c.pos_) : 0;
      if (!c.has(2) || !c.has(2 + (uint64_t)length)) {
        complete = false;
        break;
      }
      entry->pps_length_ = length;
      entry->pps_ = c.pos_ + 2;
      c.pos_ += 2 + length;
    }
  } else {
    complete = false;
  }
  if (!complete)
    MP4_WARNING(mp4_context, "Warning: avcC parameter sets run past the end of the box\n");
  // The length runs to where the parse stopped. It covers the sets that were taken whole and
  // leaves out anything behind them.
  entry->codec_private_data_length_ = (uint32_t)(c.pos_ - buffer);
}

// Walks the child boxes in [pos, end) while more than 8 bytes are left,
// handing esds, wave and avcC children to their parsers.
int sample_entry_children(mp4_context_t const* mp4_context, sample_entry_t* entry, unsigned char const* pos,
                          unsigned char const* end, bool audio)
{
  // A tail of up to 8 bytes cannot hold a box with content, so padding or a short terminator at
  // the end of an entry is passed over and not reported as a broken header.
  while (end - pos > 8) {
    atom_t atom;
    unsigned char const* payload = atom_read_header_in(mp4_context, pos, end, &atom);
    if (payload == NULL)
      return 0;
    uint64_t const payload_size = (uint64_t)(atom.end_ - payload);
    // esds is accepted in audio and video entries alike, while wave is looked at for audio only
    // and avcC for video only. Other children are skipped.
    if (atom.type_ == ESDS) {
      if (!esds_read(mp4_context, entry, payload, payload_size))
        return 0;
    } else if (audio && atom.type_ == WAVE) {
      if (!wave_read(mp4_context, entry, payload, payload_size))
        return 0;
    } else if (!audio && atom.type_ == AVCC) {
      // Nothing to test here: a damaged avcC is logged and leaves the track usable, whereas a
      // damaged esds or wave fails it.
      avcc_read(mp4_context, entry, payload, payload_size);
    }
    pos = atom.end_;
  }
  return 1;
}

}  // namespace

extern "C" {

// The counterpart of read_desc_len without an end pointer. The caller must make sure that four
// bytes, or a complete length, can be read.
unsigned int mp4_read_desc_len(unsigned char const** buffer)
{
  unsigned int length = 0;
  for (int i = 0; i != 4; ++i) {
    unsigned int const byte = read_8(*buffer);
    *buffer += 1;
    length = (length << 7) | (byte & 0x7f);
    if (!(byte & 0x80))
      break;
  }
  return length;
}

// Steps through nested descriptors in a fixed order: the optional outer one, the decoder
// configuration, and then optional decoder specific info. Returns 0 when a required part is
// missing or cut off, which fails the track.
int esds_read(mp4_context_t const* mp4_context, sample_entry_t* entry, unsigned char const* buffer, uint64_t size)
{
  // More than 8 bytes means at least 5 after the version and flags, so the first tag below can be
  // read without a test.
  if (size <= 8)
    return 0;
  cursor_t c = {buffer + 4, buffer + size};
  unsigned int length = 0;

  unsigned int tag = *c.pos_++;
  // Tag 3 has a length and a flags byte around the ES id. Otherwise the two id bytes are taken to
  // follow the first byte directly.
  if (tag == 3) {
    if (!read_desc_len(&c, &length) || !c.has(3))
      goto truncated;
    MP4_INFO(mp4_context, "Elementary Stream Descriptor: len=%u\n", length);
    c.pos_ += 3;  // ES id and the flags byte
  } else {
    MP4_INFO(mp4_context, "Elementary Stream Descriptor: len=%u\n", 2);
    if (!c.has(2))
      goto truncated;
    c.pos_ += 2;  // ES id
  }

  if (!c.has(1))
    goto truncated;
  tag = *c.pos_++;
  if (!read_desc_len(&c, &length))
    goto truncated;
  MP4_INFO(mp4_context, "MPEG: tag=%u len=%u\n", tag, length);
  // The decoder configuration must come next, because everything that the entry takes from this
  // box depends on it.
  if (tag != 4) {
    MP4_INFO(mp4_context, "Decoder Config Descriptor: len=%u\n", length);
    return 0;
  }

  {
    // The 13 bytes are one for the object type, one for the stream type, three for the buffer size
    // and four for each of the two bitrates. The braces close the scope of the locals before the
    // label truncated, since a goto may not jump past their initialisation.
    if (!c.has(13))
      goto truncated;
    entry->object_type_id_ = (uint8_t)read_8(c.pos_);
    unsigned int const stream_type = read_8(c.pos_ + 1);
    unsigned int const buffer_size_db = read_24(c.pos_ + 2);
    entry->max_bitrate_ = read_32(c.pos_ + 5);
    entry->avg_bitrate_ = read_32(c.pos_ + 9);
    c.pos_ += 13;
    MP4_INFO(mp4_context, "Decoder Configuration Descriptor:\n");
    MP4_INFO(mp4_context, "  object_type_id=$%02x\n", (unsigned int)entry->object_type_id_);
    MP4_INFO(mp4_context, "  stream_type=%u\n", stream_type);
    MP4_INFO(mp4_context, "  buffer_size_db=%u\n", buffer_size_db);
    MP4_INFO(mp4_context, "  max_bitrate=%u\n", entry->max_bitrate_);
    MP4_INFO(mp4_context, "  avg_bitrate=%u\n", entry->avg_bitrate_);
  }

  // Maps the object type to a format tag. Types that are not listed leave wFormatTag as it was.
  switch (entry->object_type_id_) {
  case 0x40:
  case 0x66:
  case 0x67:
  case 0x68:
    entry->wFormatTag = 0x00FF;
    break;
  case 0x69:
  case 0x6B:
    entry->wFormatTag = 0x0055;
    break;
  default:
    break;
  }
  // A rate that stsd_parse_soun worked out from the sound fields has precedence. Otherwise the
  // average bitrate is used, or the maximum when the average is 0: 128000 bits per second give
  // 16000 bytes.
  if (entry->nAvgBytesPerSec == 0)
    entry->nAvgBytesPerSec = (entry->avg_bitrate_ != 0 ? entry->avg_bitrate_ : entry->max_bitrate_) / 8;

  // The decoder specific info is optional.
  if (!c.has(1))
    return 1;
  tag = *c.pos_++;
  // A length that is cut off matters only for tag 5. Any other trailing bytes are ignored and the
  // entry stands with what was read.
  if (!read_desc_len(&c, &length)) {
    if (tag == 5)
      goto truncated;
    return 1;
  }
  MP4_INFO(mp4_context, "MPEG: tag=%u len=%u\n", tag, length);
  if (tag == 5) {
    MP4_INFO(mp4_context, "Decoder Specific Info Descriptor: len=%u\n", length);
    if (!c.has(length))
      goto truncated;
    // Points into the box and makes no copy, so it depends on the buffer that the sample entry
    // owns.
    entry->codec_private_data_length_ = length;
    entry->codec_private_data_ = c.pos_;
  }
  return 1;

// Shared exit for descriptors that do not fit. Fields set before the jump keep their values, but
// the 0 makes the caller give up the track.
truncated:
  MP4_ERROR(mp4_context, "esds: descriptor runs past the end of the box\n");
  return 0;
}

// Looks for esds boxes among the children of a wave box, where QuickTime audio entries put them.
int wave_read(mp4_context_t const* mp4_context, sample_entry_t* entry, unsigned char const* buffer, uint64_t size)
{
  unsigned char const* const end = buffer + size;
  unsigned char const* pos = buffer;
  while (pos < end) {
    atom_t atom;
    unsigned char const* payload = atom_read_header_in(mp4_context, pos, end, &atom);
    if (payload == NULL)
      return 0;
    // A wave inside a wave is skipped like any other child: no recursion.
    if (atom.type_ == ESDS && !esds_read(mp4_context, entry, payload, (uint64_t)(atom.end_ - payload)))
      return 0;
    pos = atom.end_;
  }
  return 1;
}

int stsd_parse_soun(mp4_context_t const* mp4_context, trak_t*, sample_entry_t* entry)
{
  // The fixed sound fields end at byte 28, counted after the entry's header. They consist of the 8
  // bytes common to sample entries and 20 of their own.
  if (entry->len_ <= 27)
    return 0;
  unsigned char const* const buffer = entry->buf_;

  unsigned int const data_reference_index = read_16(buffer + 6);
  unsigned int const version = read_16(buffer + 8);
  unsigned int const revision = read_16(buffer + 10);
  uint32_t const vendor = read_32(buffer + 12);
  unsigned int channel_count = read_16(buffer + 16);
  // A stored count of 3 is treated as six channels, and the byte rates below are worked out with
  // the changed count.
  if (channel_count == 3)
    channel_count = 6;
  entry->nChannels = (uint16_t)channel_count;
  entry->wBitsPerSample = (uint16_t)read_16(buffer + 18);
  unsigned int const compression_id = read_16(buffer + 20);
  unsigned int const packet_size = read_16(buffer + 22);
  entry->samplerate_hi_ = read_16(buffer + 24);
  entry->samplerate_lo_ = read_16(buffer + 26);
  // The rate is a 16.16 fixed-point number. Only its whole part is used here, and the fraction is
  // kept in samplerate_lo_.
  entry->nSamplesPerSec = entry->samplerate_hi_;

  MP4_INFO(mp4_context, "Sample Entry:\n");
  MP4_INFO(mp4_context, "  data_reference_index=%u\n", data_reference_index);
  MP4_INFO(mp4_context, "  version=%u\n", version);
  MP4_INFO(mp4_context, "  revision=%u\n", revision);
  MP4_INFO(mp4_context, "  vendor=%08x\n", vendor);
  MP4_INFO(mp4_context, "  channel_count=%u\n", channel_count);
  MP4_INFO(mp4_context, "  sample_size=%u\n", (unsigned int)entry->wBitsPerSample);
  MP4_INFO(mp4_context, "  compression_id=%u\n", compression_id);
  MP4_INFO(mp4_context, "  packet_size=%u\n", packet_size);
  MP4_INFO(mp4_context, "  samplerate_hi=%u\n", entry->samplerate_hi_);
  MP4_INFO(mp4_context, "  samplerate_lo=%u\n", entry->samplerate_lo_);

  // For this type everything after the fixed fields is codec data and not a list of boxes, so the
  // walk over children must not see it. With len_ = 28 the data is empty.
  if (entry->fourcc_ == OWMA) {
    entry->codec_private_data_ = buffer + 28;
    entry->codec_private_data_length_ = entry->len_ - 28;
    return 1;
  }

  unsigned int children = 28;
  if (version != 0) {
    // Each version adds fields before the child boxes. The lengths tested are the offsets at which
    // the children start, so the reads below stay inside the entry.
    if (version > 2 || (version == 1 && entry->len_ < 44) || (version == 2 && entry->len_ < 64))
      return 0;
    uint32_t const samples_per_packet = read_32(buffer + 28);
    uint32_t const bytes_per_packet = read_32(buffer + 32);
    uint32_t const bytes_per_frame = read_32(buffer + 36);
    uint32_t const bytes_per_sample = read_32(buffer + 40);
    MP4_INFO(mp4_context, "  samples_per_packet=%u\n", samples_per_packet);
    MP4_INFO(mp4_context, "  bytes_per_packet=%u\n", bytes_per_packet);
    MP4_INFO(mp4_context, "  bytes_per_frame=%u\n", bytes_per_frame);
    MP4_INFO(mp4_context, "  bytes_per_sample=%u\n", bytes_per_sample);
    uint32_t const channels = entry->nChannels;
    if (samples_per_packet != 0) {
      // Half the divisor is added so that the division rounds to nearest. Two channels at 44100 Hz
      // with 2 bytes and 1 sample per packet give 2 x 44100 x 2 = 176400 bytes per second.
      entry->nAvgBytesPerSec =
        (channels * entry->nSamplesPerSec * bytes_per_packet + samples_per_packet / 2) / samples_per_packet;
      entry->nBlockAlign = (uint16_t)bytes_per_frame;
    } else {
      // Without packet data the rate follows from the sample width: 2 channels of 16 bits at 44100
      // Hz give 176400.
      entry->nAvgBytesPerSec = channels * (uint32_t)entry->wBitsPerSample * entry->nSamplesPerSec / 8;
    }
    children = version == 1 ? 44 : 64;
  }

  // The esds inside is parsed after the rates above were set, which is why esds_read leaves a
  // non-zero rate alone.
  return sample_entry_children(mp4_context, entry, buffer + children, buffer + entry->len_, true);
}

int stsd_parse_vide(mp4_context_t const* mp4_context, trak_t*, sample_entry_t* entry)
{
  // The fixed video fields take 78 bytes after the entry's header, 8 common ones and 70 of their
  // own.
  if (entry->len_ <= 77) {
    MP4_ERROR(mp4_context, "invalid stsd video size\n");
    return 0;
  }
  unsigned char const* const buffer = entry->buf_;

  if (entry->fourcc_ == OVC1) {
    // Codec data of this type starts at byte 190. A shorter entry is accepted without any, and one
    // of exactly 190 bytes has data of length 0.
    if (entry->len_ < 190) {
      MP4_WARNING(mp4_context, "Warning: ovc1 sample entry of %u bytes has no codec private data\n", entry->len_);
      return 1;
    }
    entry->codec_private_data_ = buffer + 190;
    entry->codec_private_data_length_ = entry->len_ - 190;
    return 1;
  }

  // Up to 85 bytes leave fewer than 8 for a child, which is too few for a box header. The entry is
  // then valid but has no decoder configuration.
  if (entry->len_ <= 85)
    return 1;
  return sample_entry_children(mp4_context, entry, buffer + 78, buffer + entry->len_, false);
}

int stsd_parse(mp4_context_t const* mp4_context, trak_t* trak, stsd_t* stsd)
{
  uint32_t const handler_type = trak_handler_type(trak);
  // Each entry is parsed, not just the first, and one that fails takes the whole track with it.
  for (uint32_t i = 0; i != stsd->entries_; ++i) {
    sample_entry_t* entry = &stsd->sample_entries_[i];
    if (handler_type == SOUN) {
      if (!stsd_parse_soun(mp4_context, trak, entry))
        return 0;
    } else if (handler_type == VIDE) {
      if (!stsd_parse_vide(mp4_context, trak, entry))
        return 0;
    } else {
      // Tracks of other kinds are dropped later by moov_add_trak, so their entries are left
      // unparsed and count as valid.
      return 1;
    }
  }
  return 1;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* The sample index                                                    */

namespace {

// Moves samples that movie fragments added to a track whose movie box
// also has samples behind the samples just indexed from the movie box
// (their times already continue from the movie's media duration).
samples_t* append_fragment_samples(trak_t* trak, samples_t* samples, uint32_t samples_size)
{
  // The array is taken off the track before the merge, so each exit below leaves the track without
  // a pointer to freed memory. The caller then stores the returned array.
  samples_t* const fragments = trak->samples_;
  uint32_t const fragments_size = trak->samples_size_;
  trak->samples_ = NULL;
  trak->samples_size_ = 0;
  if (fragments == NULL || fragments_size == 0) {
    free(fragments);
    return samples;
  }
  samples_t* merged = (samples_t*)realloc(samples, ((size_t)samples_size + fragments_size + 1) * sizeof(samples_t));
  // The old block survives a failed realloc, so the track goes on with the samples of its movie
  // box and samples_size_ stays 0.
  if (merged == NULL) {
    free(fragments);
    return samples;
  }
  // The copy starts at the end marker of the movie box samples and overwrites it. The extra
  // element carries over the fragments' own end marker, so the merged array again has exactly one.
  memcpy(merged + samples_size, fragments, ((size_t)fragments_size + 1) * sizeof(samples_t));
  free(fragments);
  // Holds the fragment part alone. trak_build_index adds the movie box part to it.
  trak->samples_size_ = fragments_size;
  return merged;
}

// The chunk index keeps only the samples the tables index: a chunk table
// that claims more than the size table gives holds no further samples, so
// samples appended later from fragments are never taken for its own.
// Returns the number of chunks left.
uint32_t clip_chunks_to_samples(chunks_t* chunks, uint32_t chunks_size, uint32_t samples_size)
{
  uint32_t kept = 0;
  for (uint32_t i = 0; i != chunks_size; ++i) {
    chunks_t* chunk = &chunks[i];
    // With 100 samples, a chunk that starts at sample 90 and claims 20 is cut to 10, and one that
    // starts at 110 is emptied. The first test also keeps the subtraction below from wrapping.
    if (chunk->sample_ >= samples_size)
      chunk->size_ = 0;
    else if (chunk->size_ > samples_size - chunk->sample_)
      chunk->size_ = samples_size - chunk->sample_;
    // Empty chunks between filled ones stay so that the positions of the rest do not shift. Only
    // those after the last filled chunk fall outside the returned count.
    if (chunk->size_ != 0)
      kept = i + 1;
  }
  return kept;
}

// The bytes of the file that the chunks of a track of `sample_size`-byte
// samples can occupy: each chunk runs from its offset for its samples, cut
// at the end of the file, and bytes that several chunks claim count once.
// UINT64_MAX when there is no memory to work it out.
uint64_t chunk_bytes_in_file(chunks_t const* chunks, uint32_t chunks_size, uint32_t sample_size, uint64_t file_bytes)
{
  // A half-open byte range of the file: begin belongs to it, end does not.
  struct extent_t
  {
    uint64_t begin;
    uint64_t end;
  };
  extent_t* extents = (extent_t*)alloc_rows(chunks_size, sizeof(extent_t));
  // alloc_rows gives null for no rows as well, so the count decides whether this is an empty
  // result or a failure.
  if (extents == NULL)
    return chunks_size == 0 ? 0 : UINT64_MAX;
  uint32_t used = 0;
  for (uint32_t i = 0; i != chunks_size; ++i) {
    uint64_t const begin = chunks[i].pos_;
    // Chunks without samples, or that begin beyond the file, cover nothing. Skipping the latter
    // keeps file_bytes - begin from wrapping.
    if (chunks[i].size_ == 0 || begin >= file_bytes)
      continue;
    // Both factors are below 2^32, so the product fits.
    uint64_t const length = (uint64_t)chunks[i].size_ * sample_size;
    // The length is compared with the room left, so begin + length is formed only when it stays
    // within the file.
    uint64_t const end = length < file_bytes - begin ? begin + length : file_bytes;
    extents[used++] = extent_t{begin, end};
  }
  // In order of their starts, overlaps can be found in one pass by remembering how far the covered
  // part reaches.
  std::sort(extents, extents + used, [](extent_t const& a, extent_t const& b) { return a.begin < b.begin; });
  uint64_t covered = 0;
  uint64_t reached = 0;
  for (uint32_t i = 0; i != used; ++i) {
    // Only the part beyond reached is new. Ranges 100 to 200 and 150 to 250 add 100 and then 50,
    // so 150 bytes are covered. A range inside an earlier one adds nothing.
    uint64_t const begin = extents[i].begin > reached ? extents[i].begin : reached;
    if (extents[i].end > begin) {
      covered += extents[i].end - begin;
      reached = extents[i].end;
    }
  }
  free(extents);
  return covered;
}

}  // namespace

extern "C" {

// Turns the compact tables into one record per sample and one per chunk. It reads the copied
// arrays, which the table readers fill when tables are not kept in place. A track that cannot be
// indexed keeps chunks_ null, and the reason is logged.
void trak_build_index(mp4_context_t const* mp4_context, trak_t* trak)
{
  stbl_t const* stbl = trak_stbl(trak);
  // A track without chunks keeps the samples that fragments gave it.
  if (stbl == NULL || stbl->stco_ == NULL || stbl->stco_->entries_ == 0)
    return;
  // Built already.
  if (trak->chunks_ != NULL)
    return;

  uint32_t const track_id = trak->tkhd_ != NULL ? trak->tkhd_->track_id_ : 0;
  stco_t const* stco = stbl->stco_;
  stsc_t const* stsc = stbl->stsc_;
  stsz_t const* stsz = stbl->stsz_;
  // Chunk offsets alone do not say how many samples a chunk holds or how long they are.
  if (stsc == NULL || stsz == NULL) {
    MP4_ERROR(mp4_context, "Error: track %u has chunks but no %s: it has no samples\n", track_id,
              stsc == NULL ? "stsc" : "stsz");
    return;
  }

  // Chunks, with their sample counts from stsc (last row first).
  uint32_t const chunks_size = stco->entries_;
  chunks_t* chunks = (chunks_t*)alloc_rows(chunks_size, sizeof(chunks_t));
  if (chunks == NULL) {
    MP4_ERROR(mp4_context, "Error: out of memory indexing track %u\n", track_id);
    return;
  }
  for (uint32_t i = 0; i != chunks_size; ++i)
    chunks[i].pos_ = stco->chunk_offsets_[i];

  // Rows are taken from the last to the first, and bound marks where the range already filled
  // begins. Rows for chunk 0 with 10 samples and chunk 3 with 4, over 5 chunks, give 4 to chunks 3
  // and 4, then 10 to chunks 0 to 2.
  uint32_t bound = chunks_size;
  for (uint32_t i = stsc->entries_; i-- != 0;) {
    stsc_table_t const* row = &stsc->table_[i];
    // A row whose first chunk is at or beyond bound fills nothing, which covers rows beyond the
    // last chunk and rows out of order.
    for (uint32_t j = row->chunk_; j < bound; ++j) {
      chunks[j].size_ = row->samples_;
      chunks[j].id_ = (int32_t)row->id_;
    }
    if (row->chunk_ < bound)
      bound = row->chunk_;
  }
  // Chunks before the first row keep the size 0 from the zeroed allocation, so they add no samples
  // below.
  if (bound != 0)
    MP4_WARNING(mp4_context, "Warning: stsc does not cover the first %u chunks of track %u; they hold no samples\n",
                bound, track_id);

  uint64_t total = 0;
  for (uint32_t i = 0; i != chunks_size; ++i) {
    // The cast loses nothing: the sum was tested against UINT32_MAX after the previous chunk.
    chunks[i].sample_ = (uint32_t)total;
    total += chunks[i].size_;
    // Equality is refused too, so that the sample count plus the end marker still fits in 32 bits.
    if (total >= UINT32_MAX) {
      MP4_ERROR(mp4_context, "Error: track %u has too many samples\n", track_id);
      free(chunks);
      return;
    }
  }
  uint32_t const chunk_samples = (uint32_t)total;

  // Sample count; samples that no chunk holds have no position and are
  // left out.
  uint32_t samples_size = chunk_samples;
  // A fixed sample size leaves no table whose length could confirm the count, so it is limited in
  // two steps: by what the tables describe and then by the bytes in the file.
  if (stsz->sample_size_ != 0) {
    // No sample is invented that neither the size table nor the time
    // table describes.
    uint64_t stts_samples = 0;
    for (uint32_t i = 0; stbl->stts_ != NULL && i != stbl->stts_->entries_; ++i)
      stts_samples += stbl->stts_->table_[i].sample_count_;
    // The larger of the two counts is the limit. With 1000 samples in the chunks, 800 in stsz and
    // 900 in stts, 900 remain.
    uint64_t const described = stsz->entries_ > stts_samples ? stsz->entries_ : stts_samples;
    if (samples_size > described) {
      MP4_WARNING(mp4_context, "Warning: stco_get_samples=%u, should be %u\n", chunk_samples, (uint32_t)described);
      samples_size = (uint32_t)described;
    }
    // Both counts cost a few bytes to claim; the samples' bytes must lie
    // in the file, where chunks that overlap each other hold them once.
    uint64_t const file_bytes = mp4_context != NULL ? mp4_context->filesize_ : 0;
    if (file_bytes != 0) {
      // Must be worked out before clip_chunks_to_samples shortens the chunks, as their full claim
      // is measured here. For 100-byte samples, 50000 covered bytes leave room for 500.
      uint64_t const room = chunk_bytes_in_file(chunks, chunks_size, stsz->sample_size_, file_bytes);
      if (room == UINT64_MAX) {
        MP4_ERROR(mp4_context, "Error: out of memory indexing track %u\n", track_id);
        free(chunks);
        return;
      }
      if (samples_size > room / stsz->sample_size_) {
        MP4_WARNING(mp4_context, "Warning: track %u claims %u samples of %u bytes, more than its chunks hold\n",
                    track_id, samples_size, stsz->sample_size_);
        samples_size = (uint32_t)(room / stsz->sample_size_);
      }
    }
  } else {
    // Here the count has rows behind it that stsz_read checked, so the box itself bounds it. Only
    // the chunks can lower it further.
    samples_size = stsz->entries_;
    if (chunk_samples < samples_size) {
      MP4_WARNING(mp4_context, "Warning: stco_get_samples=%u, should be %u\n", chunk_samples, samples_size);
      samples_size = chunk_samples;
    }
  }

  // One element more than there are samples: the end marker. Its time is where the last sample
  // ends, so the duration of sample s is the difference between the times of s + 1 and s.
  samples_t* samples = (samples_t*)calloc((size_t)samples_size + 1, sizeof(samples_t));
  if (samples == NULL) {
    MP4_ERROR(mp4_context, "Error: out of memory indexing track %u\n", track_id);
    free(chunks);
    return;
  }

  // Sizes.
  if (stsz->sample_size_ != 0) {
    // Sizes have to be in place before the file positions are worked out, since a position is the
    // chunk's start plus the sizes before it.
    for (uint32_t s = 0; s != samples_size; ++s)
      samples[s].size_ = stsz->sample_size_;
  } else {
    for (uint32_t s = 0; s != samples_size; ++s)
      samples[s].size_ = stsz->sample_sizes_[s];
  }

  // Decoding times. Samples that stts does not reach get the time where it
  // ends (duration 0), so that times never go backwards.
  {
    // s is the next sample to fill and t the time at which it starts. A row of 3 samples of 1024
    // gives 0, 1024 and 2048 and leaves t at 3072 for the next row.
    uint32_t s = 0;
    uint64_t t = 0;
    stts_t const* stts = stbl->stts_;
    uint32_t const stts_entries = stts != NULL ? stts->entries_ : 0;
    for (uint32_t i = 0; i != stts_entries; ++i) {
      uint32_t const count = stts->table_[i].sample_count_;
      uint64_t const duration = stts->table_[i].sample_duration_;
      // samples_size - s cannot wrap because s grows by take, which is at most that difference.
      uint32_t const take = count < samples_size - s ? count : samples_size - s;
      for (uint32_t k = 0; k != take; ++k, t += duration)
        samples[s + k].pts_ = t;
      s += take;
      // The table has more samples than the track. All of them have their time by now, so the
      // remaining rows are not needed.
      if (take != count) {
        MP4_WARNING(mp4_context, "Warning: stts_get_samples=%u, should be %u\n", stts_get_samples(stts),
                    samples_size);
        break;
      }
    }
    if (s != samples_size) {
      MP4_WARNING(mp4_context, "Warning: stts_get_samples=%u, should be %u\n", s, samples_size);
      for (; s != samples_size; ++s)
        samples[s].pts_ = t;
    }
    // The end marker takes the time at which the last sample ends, which is also what gives that
    // sample its duration.
    samples[samples_size].pts_ = t;
  }

  // Composition offsets.
  if (stbl->ctts_ != NULL) {
    ctts_t const* ctts = stbl->ctts_;
    uint32_t s = 0;
    uint32_t offset = 0;
    for (uint32_t i = 0; i != ctts->entries_; ++i) {
      uint32_t const count = ctts->table_[i].sample_count_;
      offset = ctts->table_[i].sample_offset_;
      if (count == 0)
        continue;
      // Once all samples have an offset, further rows are reported and skipped so that nothing is
      // written beyond the array.
      if (s == samples_size) {
        MP4_WARNING(mp4_context, "Warning: ctts_get_samples=%u, should be %u\n", ctts_get_samples(ctts),
                    samples_size);
        continue;
      }
      uint32_t const take = count < samples_size - s ? count : samples_size - s;
      for (uint32_t k = 0; k != take; ++k)
        samples[s + k].cto_ = offset;
      s += take;
      if (take != count)
        MP4_WARNING(mp4_context, "Warning: ctts_get_samples=%u, should be %u\n", ctts_get_samples(ctts),
                    samples_size);
    }
    samples[s].cto_ = offset;
  }

  // File positions.
  {
    uint32_t s = 0;
    for (uint32_t i = 0; i != chunks_size; ++i) {
      uint32_t const count = chunks[i].size_;
      if (count == 0)
        continue;
      if (s == samples_size) {
        MP4_WARNING(mp4_context, "Warning: stco_get_samples=%u, should be %u\n", chunk_samples, samples_size);
        continue;
      }
      // Samples lie one after another in a chunk. A chunk at 5000 with sizes 100 and 200 puts them
      // at 5000 and 5100. The next chunk starts from its own offset.
      uint64_t pos = chunks[i].pos_;
      uint32_t const take = count < samples_size - s ? count : samples_size - s;
      for (uint32_t k = 0; k != take; ++k) {
        samples[s + k].pos_ = pos;
        pos += samples[s + k].size_;
      }
      // s counts on across the chunks, in the order of the chunk table, which is also how samples
      // are numbered.
      s += take;
      if (take != count)
        MP4_WARNING(mp4_context, "Warning: stco_get_samples=%u, should be %u\n", chunk_samples, samples_size);
    }
  }

  // Sync samples. Numbers outside 1..samples_size mark nothing.
  if (stbl->stss_ != NULL) {
    stss_t const* stss = stbl->stss_;
    uint32_t ignored = 0;
    for (uint32_t i = 0; i != stss->entries_; ++i) {
      // Numbers count from 1, so sample n is element n - 1. The test keeps 0 from reaching below
      // the array and stops larger numbers from touching the end marker.
      uint32_t const n = stss->sample_numbers_[i];
      if (n == 0 || n > samples_size) {
        ++ignored;
        continue;
      }
      samples[n - 1].is_ss_ = 1;
      samples[n - 1].is_smooth_ss_ = 1;
    }
    if (ignored != 0)
      MP4_WARNING(mp4_context, "Warning: %u stss entries of track %u are not sample numbers\n", ignored, track_id);
  } else {
    // Without a sync table each sample can be decoded on its own. The marks for fragment starts
    // are left to moov_build_index, which sets them for audio.
    for (uint32_t s = 0; s != samples_size; ++s)
      samples[s].is_ss_ = 1;
  }
  // Marking the end as a sync sample gives a search for the next sync point a place to stop.
  samples[samples_size].is_ss_ = 1;
  samples[samples_size].is_smooth_ss_ = 1;

  // Done before the merge, while samples_size still means the samples of the movie box alone.
  uint32_t const chunks_kept = clip_chunks_to_samples(chunks, chunks_size, samples_size);
  samples = append_fragment_samples(trak, samples, samples_size);
  trak->chunks_size_ = chunks_kept;
  // A non-null chunks_ is what marks the track as indexed, so it is set only after all steps that
  // can fail.
  trak->chunks_ = chunks;
  // Added and not assigned: append_fragment_samples has left the number of merged fragment samples
  // here.
  trak->samples_size_ += samples_size;
  trak->samples_ = samples;
}

// Chooses the audio samples at which a fragment may start, so that audio fragments line up with
// those of the video. It needs both tracks indexed, since it compares sample times.
void copy_sync_samples_to_audio_track(trak_t const* video, trak_t* audio)
{
  samples_t* const samples = audio->samples_;
  // A track whose index could not be built counts as empty, and both loops below then do nothing.
  uint32_t const samples_size = samples != NULL ? audio->samples_size_ : 0;
  uint32_t const audio_scale = audio->mdia_->mdhd_->timescale_;

  if (video != NULL) {
    uint32_t const video_scale = video->mdia_->mdhd_->timescale_;
    if (video->samples_ == NULL || video_scale == 0)
      return;
    uint32_t a = 0;
    // Both tracks are in order of time, so a moves forward only and one pass is enough, however
    // many sync samples the video has.
    for (uint32_t v = 0; v != video->samples_size_ && a != samples_size; ++v) {
      if (!video->samples_[v].is_smooth_ss_)
        continue;
      // The two tracks count time in different units, so the video time is converted to the audio
      // scale before the comparison.
      uint64_t const t = trak_time_to_moov_time(video->samples_[v].pts_, (int32_t)audio_scale, (int32_t)video_scale);
      // The first audio sample that starts at or after the video's sync sample is chosen. a stays
      // on it, so two sync samples close together may mark the same one.
      while (a != samples_size && samples[a].pts_ < t)
        ++a;
      // When the audio ends before this sync sample there is nothing to mark, and the outer loop
      // ends as well.
      if (a != samples_size)
        samples[a].is_smooth_ss_ = 1;
    }
    return;
  }

  // Without video: a fragment may start every two seconds.
  uint32_t const step = 2 * audio_scale;
  uint64_t threshold = 0;
  for (uint32_t a = 0; a != samples_size; ++a) {
    if (samples[a].pts_ >= threshold) {
      samples[a].is_smooth_ss_ = 1;
      // The step is added to the threshold and not to the sample's time, so the marks do not
      // drift. At 48000 units per second with 1024 per sample the thresholds 0, 96000 and 192000
      // mark samples 0, 94 and 188.
      threshold += step;
    }
  }
}

int moov_build_index(mp4_context_t const* mp4_context, moov_t* moov)
{
  if (moov->is_indexed_)
    return 1;
  // Set before the work starts, so the tables are gone through once per movie and a second call
  // returns at once.
  moov->is_indexed_ = 1;

  // The video track is found in the same pass. Where there are several, the last one is used.
  trak_t const* video = NULL;
  for (uint32_t i = 0; i != moov->tracks_; ++i) {
    trak_build_index(mp4_context, moov->traks_[i]);
    if (trak_handler_type(moov->traks_[i]) == VIDE)
      video = moov->traks_[i];
  }

  // In a movie meant for fragments, the start of each run was already marked by
  // add_fragmented_samples, and audio tracks keep those marks.
  if (moov->mvex_ != NULL)
    return 1;

  // A second loop is needed because the video track may stand after an audio track, and its
  // samples must be indexed before their times can be copied.
  for (uint32_t i = 0; i != moov->tracks_; ++i) {
    trak_t* trak = moov->traks_[i];
    stbl_t const* stbl = trak_stbl(trak);
    if (trak_handler_type(trak) == SOUN && stbl != NULL && stbl->stss_ == NULL)
      copy_sync_samples_to_audio_track(video, trak);
  }
  return 1;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Movie fragments                                                     */

namespace {

void* trex_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  // 4 bytes of version and flags and five 32-bit fields. The four defaults apply to fragments of
  // this track that do not state their own.
  if (size < 24)
    return NULL;
  trex_t* atom = trex_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->track_id_ = read_32(buffer + 4);
  atom->default_sample_description_index_ = read_32(buffer + 8);
  atom->default_sample_duration_ = read_32(buffer + 12);
  atom->default_sample_size_ = read_32(buffer + 16);
  atom->default_sample_flags_ = read_32(buffer + 20);
  return atom;
}

void* mvex_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {TREX, mvex_add_trex, trex_read},
  };
  mvex_t* mvex = mvex_init();
  if (mvex == NULL)
    return NULL;
  int const ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), mvex, buffer, size);
  // Fragments cannot be read without a trex for their track, so an mvex that has none is refused.
  if (mvex->tracks_ == 0) {
    MP4_ERROR(mp4_context, "mvex: missing trex\n");
    mvex_exit(mvex);
    return NULL;
  }
  if (!ok) {
    mvex_exit(mvex);
    return NULL;
  }
  return mvex;
}

void* mfhd_read(mp4_context_t const*, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  mfhd_t* atom = mfhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->sequence_number_ = read_32(buffer + 4);
  return atom;
}

// Resolves the defaults of a track fragment: a field that the flags announce is read from the box,
// and the others come from the track's trex. trun_read then needs to look at this record only.
void* tfhd_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  // The movie box has to be read and stored in the context before any fragment.
  mvex_t const* mvex = mp4_context->moov != NULL ? mp4_context->moov->mvex_ : NULL;
  if (mvex == NULL) {
    MP4_ERROR(mp4_context, "tfhd: mvex not found\n");
    return NULL;
  }

  uint32_t const flags = read_24(buffer + 1);
  uint32_t const track_id = read_32(buffer + 4);
  trex_t const* trex = NULL;
  // Matched by track ID, as the order of the trex records need not be that of the tracks.
  for (uint32_t i = 0; i != mvex->tracks_; ++i) {
    if (mvex->trexs_[i]->track_id_ == track_id) {
      trex = mvex->trexs_[i];
      break;
    }
  }
  if (trex == NULL) {
    MP4_ERROR(mp4_context, "tfhd: trex not found (track_id=%u)\n", track_id);
    return NULL;
  }

  // The optional fields that the flags announce must be present.
  uint64_t const needed = 8 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0) + (flags & 0x08 ? 4 : 0) +
                          (flags & 0x10 ? 4 : 0) + (flags & 0x20 ? 4 : 0);
  // With flags 0x38 three optional 4-byte fields follow the 8 fixed bytes, so 20 bytes are needed.
  // One test here covers all the reads below.
  if (size < needed) {
    MP4_ERROR(mp4_context, "tfhd: %llu bytes, its flags %06x need %llu\n", (unsigned long long)size, flags,
              (unsigned long long)needed);
    return NULL;
  }

  tfhd_t* atom = tfhd_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->track_id_ = track_id;
  unsigned char const* p = buffer + 8;
  // Without an explicit base, data offsets count from the start of the moof, which the context
  // must hold by now.
  atom->base_data_offset_ = mp4_context->moof_offset_;
  if (flags & 0x01) {
    atom->base_data_offset_ = read_64(p);
    p += 8;
  }
  // From here the optional fields follow in a fixed order, and p moves only past those that are
  // present. Changing the order of these blocks would read the wrong fields.
  atom->sample_description_index_ = trex->default_sample_description_index_;
  if (flags & 0x02) {
    atom->sample_description_index_ = read_32(p);
    p += 4;
  }
  atom->default_sample_duration_ = trex->default_sample_duration_;
  if (flags & 0x08) {
    atom->default_sample_duration_ = read_32(p);
    p += 4;
  }
  atom->default_sample_size_ = trex->default_sample_size_;
  if (flags & 0x10) {
    atom->default_sample_size_ = read_32(p);
    p += 4;
  }
  atom->default_sample_flags_ = trex->default_sample_flags_;
  if (flags & 0x20)
    atom->default_sample_flags_ = read_32(p);
  return atom;
}

void* trun_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size)
{
  if (size < 8)
    return NULL;
  // The defaults are needed while the samples are read, so the tfhd has to come before its runs in
  // the file.
  tfhd_t const* tfhd = ((traf_t const*)parent)->tfhd_;
  if (tfhd == NULL) {
    MP4_ERROR(mp4_context, "trun: no tfhd before the trun\n");
    return NULL;
  }

  uint32_t const flags = read_24(buffer + 1);
  uint32_t const sample_count = read_32(buffer + 4);
  // Flag bits announce which fields exist. With flags 0x301 the header has 12 bytes and each
  // record 8, so 100 samples need 812 bytes.
  uint64_t const header = 8 + (flags & 0x001 ? 4 : 0) + (flags & 0x004 ? 4 : 0);
  unsigned int const width =
    (flags & 0x100 ? 4 : 0) + (flags & 0x200 ? 4 : 0) + (flags & 0x400 ? 4 : 0) + (flags & 0x800 ? 4 : 0);
  // The order of the two tests matters: size - header would wrap for a box shorter than its
  // header.
  if (size < header || !rows_fit(sample_count, width, size - header)) {
    MP4_ERROR(mp4_context, "trun: %u samples do not fit in %llu bytes\n", sample_count, (unsigned long long)size);
    return NULL;
  }

  // A run without sample records takes no room in the box, so bound it by
  // the file instead: its samples (of at least one byte each) must fit.
  if (width == 0 && mp4_context->filesize_ != 0) {
    uint64_t const sample_size = tfhd->default_sample_size_ != 0 ? tfhd->default_sample_size_ : 1;
    if (!rows_fit(sample_count, sample_size, mp4_context->filesize_)) {
      MP4_ERROR(mp4_context, "trun: %u samples of %llu bytes do not fit in the file\n", sample_count,
                (unsigned long long)sample_size);
      return NULL;
    }
  }

  trun_t* atom = trun_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->sample_count_ = sample_count;
  unsigned char const* p = buffer + 8;
  if (flags & 0x001) {
    // A signed offset: the data may also lie before the base.
    atom->data_offset_ = (int32_t)read_32(p);
    p += 4;
  }
  if (flags & 0x004) {
    atom->first_sample_flags_ = read_32(p);
    p += 4;
  }
  if (sample_count != 0) {
    atom->table_ = (trun_table_t*)alloc_rows(sample_count, sizeof(trun_table_t));
    if (atom->table_ == NULL) {
      trun_exit(atom);
      return NULL;
    }
  }
  // Each field starts from the default of the track fragment and is replaced when the record
  // carries its own. The fields are read in the order of their flag bits, as they stand in the
  // file.
  for (uint32_t i = 0; i != sample_count; ++i) {
    trun_table_t* row = &atom->table_[i];
    row->sample_duration_ = tfhd->default_sample_duration_;
    if (flags & 0x100) {
      row->sample_duration_ = read_32(p);
      p += 4;
    }
    row->sample_size_ = tfhd->default_sample_size_;
    if (flags & 0x200) {
      row->sample_size_ = read_32(p);
      p += 4;
    }
    // The first sample may have flags of its own, typically to mark a sync sample at the head of
    // the run. Flags in the records, read next, override both this and the default.
    row->sample_flags_ = i == 0 && (flags & 0x004) ? atom->first_sample_flags_ : tfhd->default_sample_flags_;
    if (flags & 0x400) {
      row->sample_flags_ = read_32(p);
      p += 4;
    }
    row->sample_composition_time_offset_ = 0;
    if (flags & 0x800) {
      row->sample_composition_time_offset_ = read_32(p);
      p += 4;
    }
  }
  return atom;
}

// The time at which a track's next fragment sample starts.
uint64_t fragment_start_time(trak_t* trak)
{
  // The media duration doubles as the running end of the track: add_fragmented_samples raises it
  // by each sample, so a later run starts where the earlier one ended.
  mdhd_t* mdhd = trak->mdia_->mdhd_;
  if (mdhd->duration_ != 0)
    return mdhd->duration_;
  // A duration of 0 means that nothing was read yet, and the first entry of the edit list may set
  // the start.
  elst_t const* elst = trak->edts_ != NULL ? trak->edts_->elst_ : NULL;
  if (elst == NULL || elst->entry_count_ == 0)
    return 0;
  elst_table_t const* edit = &elst->table_[0];
  // The start is stored in duration_ and not just returned, since the durations of the samples are
  // added on top of it.
  if (edit->media_time_ >= 0)
    mdhd->duration_ = (uint64_t)edit->media_time_;
  else if (edit->media_time_ == -1)
    mdhd->duration_ = edit->segment_duration_;
  return mdhd->duration_;
}

// Expands the runs of one track fragment into sample records at the end of the track's index. The
// records carry final times and file positions, so trak_build_index only has to move them behind
// the samples of the movie box.
int add_fragmented_samples(mp4_context_t const* mp4_context, traf_t const* traf)
{
  moov_t const* moov = mp4_context->moov;
  trak_t* trak = NULL;
  for (uint32_t i = 0; moov != NULL && i != moov->tracks_; ++i) {
    // Tracks that moov_add_trak dropped are not found here, so a fragment for one of them is
    // refused.
    if (moov->traks_[i]->tkhd_ != NULL && moov->traks_[i]->tkhd_->track_id_ == traf->tfhd_->track_id_) {
      trak = moov->traks_[i];
      break;
    }
  }
  if (trak == NULL) {
    MP4_ERROR(mp4_context, "add_fragmented_samples: trak not found\n");
    return 0;
  }

  // Grow the index once for all runs of this track fragment.
  uint64_t added = 0;
  for (trun_t const* trun = traf->trun_; trun != NULL; trun = trun->next_)
    added += trun->sample_count_;
  uint64_t const total = (uint64_t)trak->samples_size_ + added;
  // Room is left for the end marker, so that the count plus one still fits in 32 bits.
  if (total >= UINT32_MAX) {
    MP4_ERROR(mp4_context, "add_fragmented_samples: too many samples\n");
    return 0;
  }
  // The same bound over every fragment of every track read so far.
  uint64_t indexed = added;
  for (uint32_t i = 0; i != moov->tracks_; ++i)
    indexed += moov->traks_[i]->samples_size_;
  if (mp4_context->filesize_ != 0 && indexed > mp4_context->filesize_) {
    MP4_ERROR(mp4_context, "add_fragmented_samples: the fragments claim %llu samples, more than the file has bytes\n",
              (unsigned long long)indexed);
    return 0;
  }
  samples_t* samples = (samples_t*)realloc(trak->samples_, ((size_t)total + 1) * sizeof(samples_t));
  if (samples == NULL) {
    MP4_ERROR(mp4_context, "add_fragmented_samples: out of memory\n");
    return 0;
  }
  // Stored at once, as realloc may have freed the old block. The count is raised later, run by
  // run.
  trak->samples_ = samples;

  mdhd_t* mdhd = trak->mdia_->mdhd_;
  for (trun_t const* trun = traf->trun_; trun != NULL; trun = trun->next_) {
    uint32_t const s = trak->samples_size_;
    // The signed offset is widened with its sign before the unsigned addition, so -8 moves back 8
    // bytes from the base.
    uint64_t data_offset = traf->tfhd_->base_data_offset_ + (uint64_t)(int64_t)trun->data_offset_;
    // Asked for each run, because the previous run has raised the duration. With a duration of
    // 5000 and runs of two samples of 1000, the first run has times 5000 and 6000 and the second
    // starts at 7000.
    uint64_t pts = fragment_start_time(trak);
    uint32_t cto = 0;
    trak->samples_size_ += trun->sample_count_;
    for (uint32_t i = 0; i != trun->sample_count_; ++i) {
      trun_table_t const* row = &trun->table_[i];
      samples_t* sample = &samples[s + i];
      // realloc does not clear the new elements, so fields that are not set below would hold stray
      // values.
      memset(sample, 0, sizeof(*sample));
      sample->pts_ = pts;
      sample->size_ = row->sample_size_;
      sample->pos_ = data_offset;
      sample->cto_ = row->sample_composition_time_offset_;
      // This bit of the sample flags marks a sample that is not a sync sample, so the test is
      // inverted.
      sample->is_ss_ = (row->sample_flags_ & 0x00010000) ? 0 : 1;
      // The first sample of a run is taken as a place where a fragment may start.
      sample->is_smooth_ss_ = i == 0 ? 1 : 0;
      cto = row->sample_composition_time_offset_;
      pts += row->sample_duration_;
      // Kept in step with pts, so the duration equals the end of the run once the loop is done.
      mdhd->duration_ += row->sample_duration_;
      data_offset += row->sample_size_;
    }
    // Writes the end marker behind this run. The next run starts on that element and overwrites
    // it, so one marker is left after the last run.
    samples_t* end = &samples[trak->samples_size_];
    memset(end, 0, sizeof(*end));
    end->pts_ = pts;
    end->pos_ = data_offset;
    end->cto_ = cto;
    end->is_ss_ = 1;
    end->is_smooth_ss_ = 1;
  }
  return 1;
}

void* traf_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {TFHD, traf_add_tfhd, tfhd_read},
    {TRUN, traf_add_trun, trun_read},
  };
  traf_t* traf = traf_init();
  if (traf == NULL)
    return NULL;
  // The walk attaches the tfhd before any trun is read, which is how trun_read finds it through
  // its parent.
  int const ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), traf, buffer, size);
  if (traf->tfhd_ == NULL) {
    MP4_ERROR(mp4_context, "traf: missing tfhd\n");
    traf_exit(traf);
    return NULL;
  }
  // Samples are added only after the whole track fragment was read without error, so a broken run
  // does not leave half of its samples in the index.
  if (!ok || !add_fragmented_samples(mp4_context, traf)) {
    traf_exit(traf);
    return NULL;
  }
  return traf;
}

/* ------------------------------------------------------------------ */
/* Fragment random access                                              */

void* tfra_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  if (size < 16) {
    MP4_ERROR(mp4_context, "tfra: %llu bytes are too few\n", (unsigned long long)size);
    return NULL;
  }
  unsigned int const version = read_8(buffer);
  uint32_t const lengths = read_32(buffer + 8);
  // Three 2-bit fields hold the byte widths of the numbers in a row, each stored minus one. The
  // value 0x3F means 4 bytes for all three, and 0 means 1 byte for each.
  unsigned int const traf_size = ((lengths >> 4) & 3) + 1;
  unsigned int const trun_size = ((lengths >> 2) & 3) + 1;
  unsigned int const sample_size = (lengths & 3) + 1;
  uint32_t const entries = read_32(buffer + 12);
  // Time and offset take 8 bytes together in version 0 and 16 otherwise. A version 0 row with
  // three 1-byte numbers has 11 bytes.
  unsigned int const width = (version != 0 ? 16 : 8) + traf_size + trun_size + sample_size;
  if (!rows_fit(entries, width, size - 16)) {
    MP4_ERROR(mp4_context, "tfra: %u entries do not fit in %llu bytes\n", entries, (unsigned long long)size);
    return NULL;
  }

  tfra_t* atom = tfra_init();
  if (atom == NULL)
    return NULL;
  read_version_flags(atom, buffer);
  atom->track_id_ = read_32(buffer + 4);
  atom->length_size_of_traf_num_ = traf_size;
  atom->length_size_of_trun_num_ = trun_size;
  atom->length_size_of_sample_num_ = sample_size;
  atom->number_of_entry_ = entries;
  if (entries != 0) {
    atom->table_ = (tfra_table_t*)alloc_rows(entries, sizeof(tfra_table_t));
    if (atom->table_ == NULL) {
      // The count was stored before the allocation, so it is set back to 0 before the release to
      // match the missing table.
      atom->number_of_entry_ = 0;
      tfra_exit(atom);
      return NULL;
    }
  }
  unsigned char const* p = buffer + 16;
  for (uint32_t i = 0; i != entries; ++i) {
    tfra_table_t* row = &atom->table_[i];
    if (version != 0) {
      row->time_ = read_64(p);
      row->moof_offset_ = read_64(p + 8);
      p += 16;
    } else {
      row->time_ = read_32(p);
      row->moof_offset_ = read_32(p + 4);
      p += 8;
    }
    // The numbers count from 1 in the file and from 0 in the table. read_n takes the width in
    // bits, hence the factor 8.
    row->traf_number_ = read_n(p, traf_size * 8) - 1;
    p += traf_size;
    row->trun_number_ = read_n(p, trun_size * 8) - 1;
    p += trun_size;
    row->sample_number_ = read_n(p, sample_size * 8) - 1;
    p += sample_size;
  }
  return atom;
}

}  // namespace

extern "C" {

// The context must already hold the movie and moof_offset_, since the track fragments look up
// their defaults and tracks there. Reading a moof also extends the sample index of those tracks.
void* moof_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {MFHD, moof_add_mfhd, mfhd_read},
    {TRAF, moof_add_traf, traf_read},
  };
  moof_t* moof = moof_init();
  if (moof == NULL)
    return NULL;
  int ok = atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), moof, buffer, size);
  // Both the header and at least one track fragment are required. As in moov_read, the checks run
  // after a failed walk too.
  if (moof->mfhd_ == NULL) {
    MP4_ERROR(mp4_context, "moof: missing mfhd\n");
    ok = 0;
  }
  if (moof->tracks_ == 0) {
    MP4_ERROR(mp4_context, "moof: missing traf\n");
    ok = 0;
  }
  if (!ok) {
    moof_exit(moof);
    return NULL;
  }
  return moof;
}

void* mfra_read(mp4_context_t const* mp4_context, void*, unsigned char const* buffer, uint64_t size)
{
  atom_read_list_t const list[] = {
    {TFRA, mfra_add_tfra, tfra_read},
  };
  mfra_t* mfra = mfra_init();
  if (mfra == NULL)
    return NULL;
  // An index without any tfra is accepted with tracks_ at 0, so whoever uses it has to allow for a
  // track that is not listed.
  if (!atom_reader(mp4_context, list, sizeof(list) / sizeof(list[0]), mfra, buffer, size)) {
    mfra_exit(mfra);
    return NULL;
  }
  return mfra;
}

}  // extern "C"
