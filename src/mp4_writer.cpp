// Box writers: the table-driven box tree writer, the movie and track
// writers, the sample table and sample description writers, and the
// movie fragment and fragment random access writers.
//
// Every byte goes through an mp4_writer_t cursor that knows how much room
// is left, so no writer can store past the caller's buffer. Boxes get an
// 8-byte header whose size is filled in once the payload is written.
#include "mp4_writer.h"

#include "byte_order.h"

#include <cstring>

namespace {

// Upper bound for a 32-bit box size and for a chunk offset in an stco table. Larger chunk offsets
// switch the table to co64, while a larger box makes the whole write fail.
constexpr uint32_t max_32 = 0xFFFFFFFFu;

// True while bytes really reach the buffer. Code that goes back to patch bytes written earlier,
// such as box_end, has to ask this first: during sizing there is no buffer, and after an overflow
// the position to patch may lie beyond it.
bool writer_storing(mp4_writer_t const* w)
{
  return w->buffer_ != nullptr && !w->overflow_ && !w->invalid_;
}

// Reserves n bytes at the cursor; returns where to store them, or null
// when they are not to be stored (sizing, overflow or an earlier error).
unsigned char* writer_reserve(mp4_writer_t* w, uint64_t n)
{
  unsigned char* at = nullptr;
  if (!w->overflow_ && !w->invalid_) {
    // Until a flag is set, pos_ stays at or below capacity_, so this subtraction cannot wrap.
    // Comparing n with the room left, instead of pos_ + n with the capacity, also keeps a huge n
    // from wrapping the sum and passing the check.
    if (n > w->capacity_ - w->pos_)
      w->overflow_ = 1;
    else if (w->buffer_ != nullptr)
      at = w->buffer_ + w->pos_;
  }
  // The cursor moves even when nothing is stored. That is what lets the same writers measure a box
  // with a null buffer, and it keeps box sizes computed from pos_ consistent after an error.
  w->pos_ += n;
  return at;
}

// Stores the low n bytes of v, most significant first; higher bytes are dropped. With n = 3 and v
// = 0x01020304 the shifts are 16, 8 and 0, which gives 02 03 04.
void store_be(unsigned char* at, unsigned int n, uint64_t v)
{
  for (unsigned int i = 0; i != n; ++i) at[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

// Inverse of store_be for n up to 8. It reads back what is already in box form: the size fields of
// kept boxes and the chunk offset table that stco_shift_offsets patches.
uint64_t load_be(unsigned char const* at, unsigned int n)
{
  uint64_t v = 0;
  for (unsigned int i = 0; i != n; ++i) v = v << 8 | at[i];
  return v;
}

// Common path of the fixed-width put functions: reserve first, then store if there is somewhere to
// store. The reservation has to happen in both cases so that a sizing pass counts the field.
void put_be(mp4_writer_t* w, unsigned int n, uint64_t v)
{
  if (unsigned char* at = writer_reserve(w, n))
    store_be(at, n, v);
}

// Marks the record as impossible to write, as opposed to a buffer that is too small. The flag is
// not cleared until the writer is initialised again, so callers may simply return and let
// write_top report the failure.
void writer_fail(mp4_writer_t* w)
{
  w->invalid_ = 1;
}

// Starts a box of the given type at the cursor; returns its start.
uint64_t box_begin(mp4_writer_t* w, uint32_t type)
{
  // The start is a position, not a pointer, so it also works in a sizing pass. The caller has to
  // hand it to box_end after the payload; nested boxes work because each caller keeps its own
  // start.
  uint64_t start = w->pos_;
  if (unsigned char* at = writer_reserve(w, 8)) {
    // Placeholder for the size, which is unknown until the payload has been written. box_end
    // overwrites it.
    store_be(at, 4, 0);
    store_be(at + 4, 4, type);
  }
  return start;
}

// Fills in the 32-bit size of the box that starts at start. A box of
// 4 GiB or more cannot be given an 8-byte header.
void box_end(mp4_writer_t* w, uint64_t start)
{
  // The size includes the 8-byte header, since start is where the header begins. A box with a
  // 4-byte payload gets size 12.
  uint64_t size = w->pos_ - start;
  if (size > max_32) {
    writer_fail(w);
    return;
  }
  // The check covers the whole range from start to the cursor: if nothing has overflowed so far,
  // the header reserved by box_begin lies inside the buffer.
  if (writer_storing(w))
    store_be(w->buffer_ + start, 4, size);
}

// Writes the 32-bit word that opens a versioned box: one version byte, then 24 bits of flags.
// Version 1 with flags 7 becomes 01 00 00 07.
void put_version_flags(mp4_writer_t* w, uint32_t version, uint32_t flags)
{
  mp4_writer_put_8(w, version);
  mp4_writer_put_24(w, flags);
}

// A table with entries must have its rows.
bool rows_present(mp4_writer_t* w, uint64_t entries, void const* rows)
{
  // No entries and no rows is a valid empty table and returns true; the loops that follow then do
  // nothing. A count without rows fails the write, because the count is already in the output and
  // would not match what comes after it.
  if (entries != 0 && rows == nullptr) {
    writer_fail(w);
    return false;
  }
  return true;
}

// Appends the kept boxes of an unknown list, each byte for byte. A kept
// box is as long as its 32-bit size field says, or, with the size field
// 1, as its 64-bit size says.
void atom_writer_unknown(unknown_atom_t const* atoms, mp4_writer_t* w)
{
  for (; atoms != nullptr; atoms = atoms->next_) {
    unsigned char const* atom = atoms->atom_;
    if (atom == nullptr) {
      writer_fail(w);
      return;
    }
    // Kept boxes are stored with their header, so the first four bytes are the size field in file
    // order and the whole box can be copied without rebuilding anything.
    uint64_t size = load_be(atom, 4);
    if (size == 1)
      size = load_be(atom + 8, 8);
    // A size below 8 cannot even cover the header. This also rejects a size field of 0, which in
    // the file format means a box running to the end of the file and gives no length to copy.
    if (size < 8) {
      writer_fail(w);
      return;
    }
    mp4_writer_put_bytes(w, atom, size);
  }
}

// ------------------------------------------------------------------
// Descriptor lengths (expandable size field of MPEG-4 descriptors)

// Bytes beyond the first that mp4_write_desc_len writes for v.
unsigned int mp4_desc_len(uint32_t v)
{
  // Seven bits fit in each byte, so the limits are 2^7, 2^14 and 2^21. For example 127 gives 0,
  // 128 gives 1 and 16384 gives 2. Values of 2^28 or more do not fit in four bytes; esds_write
  // rejects them before coming here.
  if (v < 0x80)
    return 0;
  if (v < 0x4000)
    return 1;
  if (v < 0x200000)
    return 2;
  return 3;
}

// The shortest form, 7 bits a byte, most significant group first.
void mp4_write_desc_len(mp4_writer_t* w, uint32_t v)
{
  unsigned int extra = mp4_desc_len(v);
  // The test happens before the decrement, so k runs from extra down to 0. For v = 200, extra is
  // 1: k = 1 gives 1 with the top bit set, 0x81, and k = 0 gives 0x48.
  for (unsigned int k = extra + 1; k-- != 0;) {
    uint32_t byte = (v >> (7 * k)) & 0x7F;
    // The top bit tells a reader that another length byte follows, so the last byte must not carry
    // it.
    if (k != 0)
      byte |= 0x80;
    mp4_writer_put_8(w, byte);
  }
}

// ------------------------------------------------------------------
// Movie structure

void mvhd_write(void const* source, mp4_writer_t* w)
{
  mvhd_t const* atom = static_cast<mvhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  // The version alone picks the field widths, and it has already been written, so a reader will
  // rely on the same choice. Version 0 keeps the low 32 bits of the times and the duration; a
  // record with larger values needs a nonzero version before it gets here. tkhd_write and
  // mdhd_write follow the same rule.
  if (atom->version_ != 0) {
    mp4_writer_put_64(w, atom->creation_time_);
    mp4_writer_put_64(w, atom->modification_time_);
    mp4_writer_put_32(w, atom->timescale_);
    mp4_writer_put_64(w, atom->duration_);
  } else {
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->creation_time_));
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->modification_time_));
    mp4_writer_put_32(w, atom->timescale_);
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->duration_));
  }
  mp4_writer_put_32(w, atom->rate_);
  mp4_writer_put_16(w, atom->volume_);
  mp4_writer_put_16(w, atom->reserved1_);
  for (uint32_t v : atom->reserved2_) mp4_writer_put_32(w, v);
  for (uint32_t v : atom->matrix_) mp4_writer_put_32(w, v);
  for (uint32_t v : atom->predefined_) mp4_writer_put_32(w, v);
  mp4_writer_put_32(w, atom->next_track_id_);
}

void tkhd_write(void const* source, mp4_writer_t* w)
{
  tkhd_t const* atom = static_cast<tkhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  // The track id and a reserved word sit between the times and the duration here, unlike in mvhd
  // and mdhd, so the three header writers cannot share this block.
  if (atom->version_ != 0) {
    mp4_writer_put_64(w, atom->creation_time_);
    mp4_writer_put_64(w, atom->modification_time_);
    mp4_writer_put_32(w, atom->track_id_);
    mp4_writer_put_32(w, atom->reserved_);
    mp4_writer_put_64(w, atom->duration_);
  } else {
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->creation_time_));
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->modification_time_));
    mp4_writer_put_32(w, atom->track_id_);
    mp4_writer_put_32(w, atom->reserved_);
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->duration_));
  }
  for (uint32_t v : atom->reserved2_) mp4_writer_put_32(w, v);
  mp4_writer_put_16(w, atom->layer_);
  mp4_writer_put_16(w, atom->predefined_);
  mp4_writer_put_16(w, atom->volume_);
  mp4_writer_put_16(w, atom->reserved3_);
  for (uint32_t v : atom->matrix_) mp4_writer_put_32(w, v);
  mp4_writer_put_32(w, atom->width_);
  mp4_writer_put_32(w, atom->height_);
}

void mdhd_write(void const* source, mp4_writer_t* w)
{
  mdhd_t const* atom = static_cast<mdhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  if (atom->version_ != 0) {
    mp4_writer_put_64(w, atom->creation_time_);
    mp4_writer_put_64(w, atom->modification_time_);
    mp4_writer_put_32(w, atom->timescale_);
    mp4_writer_put_64(w, atom->duration_);
  } else {
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->creation_time_));
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->modification_time_));
    mp4_writer_put_32(w, atom->timescale_);
    mp4_writer_put_32(w, static_cast<uint32_t>(atom->duration_));
  }
  // Three letters of 5 bits each; the stored codes are the letter values
  // plus 0x60.
  uint32_t language =
      (atom->language_[0] - 0x60) * 1024 + (atom->language_[1] - 0x60) * 32 + (atom->language_[2] - 0x60);
  // For the code "und" the letters are 0x75, 0x6E and 0x64, which leave 21, 14 and 4: 21 * 1024 +
  // 14 * 32 + 4 = 21956, or 0x55C4.
  mp4_writer_put_16(w, language & 0xFFFF);
  mp4_writer_put_16(w, atom->predefined_);
}

void hdlr_write(void const* source, mp4_writer_t* w)
{
  hdlr_t const* atom = static_cast<hdlr_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->predefined_);
  mp4_writer_put_32(w, atom->handler_type_);
  mp4_writer_put_32(w, atom->reserved1_);
  mp4_writer_put_32(w, atom->reserved2_);
  mp4_writer_put_32(w, atom->reserved3_);
  // Without a name the box ends after the fixed fields; no count byte or terminator is written.
  if (atom->name_ == nullptr)
    return;
  size_t length = strlen(atom->name_);
  // The component type field decides how the name is stored. A handler box in QuickTime style
  // carries 'mhlr' here and has a length byte in front of the text; the other form is text ended
  // by a zero byte.
  if (atom->predefined_ == FOURCC('m', 'h', 'l', 'r')) {
    // QuickTime counted string: the count byte must cover the text.
    if (length > 255)
      length = 255;
    mp4_writer_put_8(w, static_cast<uint32_t>(length));
    mp4_writer_put_bytes(w, atom->name_, length);
  } else {
    // The extra byte is the terminating zero of the string.
    mp4_writer_put_bytes(w, atom->name_, length + 1);
  }
}

void vmhd_write(void const* source, mp4_writer_t* w)
{
  vmhd_t const* atom = static_cast<vmhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_16(w, atom->graphics_mode_);
  for (uint16_t v : atom->opcolor_) mp4_writer_put_16(w, v);
}

void smhd_write(void const* source, mp4_writer_t* w)
{
  smhd_t const* atom = static_cast<smhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_16(w, atom->balance_);
  mp4_writer_put_16(w, atom->reserved_);
}

// Every entry is written as a `url ` box with the version-and-flags word
// it was read with (1: the media is in this file), followed by its
// location when the record holds one, so the count written always equals
// the entries written and the box reads back as it was read.
void dref_entry_write(void const* source, mp4_writer_t* w)
{
  dref_table_t const* entry = static_cast<dref_table_t const*>(source);
  mp4_writer_put_32(w, entry->flags_);
  if (entry->location_ != nullptr)
    mp4_writer_put_bytes(w, entry->location_, strlen(entry->location_) + 1);
}

// A reference table without entries leaves the sample entries' data
// reference pointing nowhere; the media we send is always in the file we
// send, so such a table is written with one self-contained entry.
void dref_write(void const* source, mp4_writer_t* w)
{
  dref_t const* atom = static_cast<dref_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  // A count without a table is taken as zero here instead of failing through rows_present, because
  // the fallback entry below can stand in for it.
  uint32_t const count = atom->table_ != nullptr ? atom->entry_count_ : 0;
  if (count == 0) {
    // Flag 1 and no location make an entry of 12 bytes: the 8-byte header and the flags word. The
    // whole dref box is then 8 + 4 + 4 + 12 = 28 bytes.
    dref_table_t self_contained = {1, nullptr, nullptr};
    mp4_writer_put_32(w, 1);
    atom_write_list_t const row[] = {{FOURCC('u', 'r', 'l', ' '), &self_contained, dref_entry_write}};
    atom_writer(nullptr, row, 1, w);
    return;
  }
  mp4_writer_put_32(w, count);
  for (uint32_t i = 0; i != count; ++i) {
    // A one-row list per entry lets atom_writer add the box header and size, so dref_entry_write
    // supplies just the payload.
    atom_write_list_t const row[] = {{FOURCC('u', 'r', 'l', ' '), &atom->table_[i], dref_entry_write}};
    atom_writer(nullptr, row, 1, w);
  }
}

// Passes no list of kept boxes to atom_writer, so the data reference box is the one child written
// here.
void dinf_write(void const* source, mp4_writer_t* w)
{
  dinf_t const* atom = static_cast<dinf_t const*>(source);
  atom_write_list_t const rows[] = {
      {FOURCC('d', 'r', 'e', 'f'), atom->dref_, dref_write},
  };
  atom_writer(nullptr, rows, sizeof(rows) / sizeof(rows[0]), w);
}

void elst_write(void const* source, mp4_writer_t* w)
{
  elst_t const* atom = static_cast<elst_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entry_count_);
  if (!rows_present(w, atom->entry_count_, atom->table_))
    return;
  for (uint32_t i = 0; i != atom->entry_count_; ++i) {
    elst_table_t const* entry = &atom->table_[i];
    // A row takes 12 bytes in version 0 and 20 otherwise. Going through an unsigned type keeps the
    // bit pattern of a negative media time: -1, which marks an empty edit, becomes FF FF FF FF in
    // version 0 and eight FF bytes in the wider form.
    if (atom->version_ == 0) {
      mp4_writer_put_32(w, static_cast<uint32_t>(entry->segment_duration_));
      mp4_writer_put_32(w, static_cast<uint32_t>(entry->media_time_));
    } else {
      mp4_writer_put_64(w, entry->segment_duration_);
      mp4_writer_put_64(w, static_cast<uint64_t>(entry->media_time_));
    }
    mp4_writer_put_16(w, static_cast<uint16_t>(entry->media_rate_integer_));
    mp4_writer_put_16(w, static_cast<uint16_t>(entry->media_rate_fraction_));
  }
}

void edts_write(void const* source, mp4_writer_t* w)
{
  edts_t const* atom = static_cast<edts_t const*>(source);
  atom_write_list_t const rows[] = {
      {FOURCC('e', 'l', 's', 't'), atom->elst_, elst_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
}

// Declared early because minf_write lists it in its table, while its definition has to follow the
// sample table writers that it lists itself.
void stbl_write(void const* source, mp4_writer_t* w);

// Lists both media header boxes; atom_writer skips a null record, so the same table serves video
// and sound tracks. The order of the rows is the order in the file, and the kept boxes of the
// record come last. The same holds for the other container writers that pass their list to
// atom_writer together with their rows.
void minf_write(void const* source, mp4_writer_t* w)
{
  minf_t const* atom = static_cast<minf_t const*>(source);
  atom_write_list_t const rows[] = {
      {FOURCC('v', 'm', 'h', 'd'), atom->vmhd_, vmhd_write},
      {FOURCC('s', 'm', 'h', 'd'), atom->smhd_, smhd_write},
      {FOURCC('d', 'i', 'n', 'f'), atom->dinf_, dinf_write},
      {FOURCC('s', 't', 'b', 'l'), atom->stbl_, stbl_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
}

void mdia_write(void const* source, mp4_writer_t* w)
{
  mdia_t const* atom = static_cast<mdia_t const*>(source);
  atom_write_list_t const rows[] = {
      {FOURCC('m', 'd', 'h', 'd'), atom->mdhd_, mdhd_write},
      {FOURCC('h', 'd', 'l', 'r'), atom->hdlr_, hdlr_write},
      {FOURCC('m', 'i', 'n', 'f'), atom->minf_, minf_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
}

// Root of one track: the header, then the media box, then the edit list if there is one, then the
// kept boxes. moov_write_box calls this once for each track slot that is filled.
void trak_write(void const* source, mp4_writer_t* w)
{
  trak_t const* atom = static_cast<trak_t const*>(source);
  atom_write_list_t const rows[] = {
      {FOURCC('t', 'k', 'h', 'd'), atom->tkhd_, tkhd_write},
      {FOURCC('m', 'd', 'i', 'a'), atom->mdia_, mdia_write},
      {FOURCC('e', 'd', 't', 's'), atom->edts_, edts_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
}

// ------------------------------------------------------------------
// Sample tables


// Writes `count` 32-bit values, value(i) for each, in one reservation.
template <class Value>
void put_values_32(mp4_writer_t* w, uint64_t count, Value value)
{
  // A single bounds check covers the whole table, so it is stored completely or not at all. The
  // count is 64 bits wide because callers multiply 32-bit entry counts by 2 or 3 before the factor
  // of 4 here.
  unsigned char* at = writer_reserve(w, count * 4);
  if (at == nullptr)
    return;
  for (uint64_t i = 0; i != count; ++i) corvena_bytes::store_be32(at + i * 4, value(i));
}

using corvena_bytes::load_be32;
using corvena_bytes::load_be64;

void stts_write(void const* source, mp4_writer_t* w)
{
  stts_t const* atom = static_cast<stts_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  if (!rows_present(w, atom->entries_, atom->table_))
    return;
  stts_table_t const* rows = atom->table_;
  // The rows are flattened into one run of values: even positions take the count of row i / 2, odd
  // ones its duration. Value 5, for example, is the duration of row 2. The cast comes before the
  // multiplication so that the product is computed in 64 bits.
  put_values_32(w, uint64_t(atom->entries_) * 2,
                [rows](uint64_t i) { return i % 2 == 0 ? rows[i / 2].sample_count_ : rows[i / 2].sample_duration_; });
}

void ctts_write(void const* source, mp4_writer_t* w)
{
  ctts_t const* atom = static_cast<ctts_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  if (!rows_present(w, atom->entries_, atom->table_))
    return;
  ctts_table_t const* rows = atom->table_;
  // Same flattening as in stts_write, with the composition offset in the second column.
  put_values_32(w, uint64_t(atom->entries_) * 2,
                [rows](uint64_t i) { return i % 2 == 0 ? rows[i / 2].sample_count_ : rows[i / 2].sample_offset_; });
}

void stsc_write(void const* source, mp4_writer_t* w)
{
  stsc_t const* atom = static_cast<stsc_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  if (!rows_present(w, atom->entries_, atom->table_))
    return;
  // Held zero-based; the file counts chunks from 1.
  stsc_table_t const* rows = atom->table_;
  // In this form the table is put together from three stretches: head rows held in table_, a block
  // of rows taken from the big-endian source bytes, then tail rows held in table_ right behind the
  // head rows. entries_ counts all three.
  if (atom->source_entries_ != 0) {
    // Builds the value function for a stretch of held rows that begins at from, three values a
    // row. Head and tail both use it, so the change to one-based chunk numbers is the same in
    // both.
    auto held = [](stsc_table_t const* from) {
      return [from](uint64_t i) {
        stsc_table_t const& row = from[i / 3];
        return i % 3 == 0 ? row.chunk_ + 1 : i % 3 == 1 ? row.samples_ : row.id_;
      };
    };
    uint32_t const head = atom->head_rows_;
    // With 5 entries, 1 head row and 3 source rows this leaves 1 tail row. The arithmetic is
    // unsigned, so head_rows_ and source_entries_ together must not exceed entries_, or the tail
    // count wraps to a huge number.
    uint32_t const tail = atom->entries_ - head - atom->source_entries_;
    put_values_32(w, uint64_t(head) * 3, held(rows));
    // The position is counted from the start of the output, and it is noted in a sizing pass too.
    // The record changes although it arrives as const, so a later write of the same record
    // replaces the value.
    const_cast<stsc_t*>(atom)->source_rows_written_at_ = w->pos_;
    uint64_t const bytes = uint64_t(atom->source_entries_) * 12;
    // Deferred rows get their space but no content: the reserved bytes keep whatever the buffer
    // held. source_rows_written_at_ tells where the rows belong, and box sizes come out the same
    // either way.
    if (atom->rows_deferred_) {
      writer_reserve(w, bytes);
    } else {
      unsigned char const* source = atom->source_rows_;
      uint32_t const shift = atom->source_chunk_shift_;
      put_values_32(w, bytes / 4, [source, shift](uint64_t i) {
        uint32_t const v = load_be32(source + i * 4);
        // The source rows are in file form and already count chunks from 1, so they need no + 1,
        // just the shift. A first chunk of 11 with a shift of 10 is written as 1. Sample counts
        // and description ids pass through unchanged.
        return i % 3 == 0 ? v - shift : v;
      });
    }
    // The tail rows follow the head rows directly in table_, since the source rows in between are
    // not held there.
    put_values_32(w, uint64_t(tail) * 3, held(rows + head));
    return;
  }
  put_values_32(w, uint64_t(atom->entries_) * 3, [rows](uint64_t i) {
    stsc_table_t const& row = rows[i / 3];
    return i % 3 == 0 ? row.chunk_ + 1 : i % 3 == 1 ? row.samples_ : row.id_;
  });
}

void stsz_write(void const* source, mp4_writer_t* w)
{
  stsz_t const* atom = static_cast<stsz_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->sample_size_);
  mp4_writer_put_32(w, atom->entries_);
  // A nonzero common size applies to every sample, so the box ends after the count and the record
  // needs no table of sizes.
  if (atom->sample_size_ != 0)
    return;
  // Sizes that were not unpacked are still available as 32-bit big-endian rows, which is the form
  // the file needs, so they can be copied as one block. Unpacked sizes take precedence when both
  // are present.
  if (atom->sample_sizes_ == nullptr && atom->source_rows_ != nullptr) {
    // Noted before the rows are reserved, so it is the position of the first row and not of the
    // box. Deferred rows work as in stsc_write: the space is counted and left unfilled.
    const_cast<stsz_t*>(atom)->source_rows_written_at_ = w->pos_;
    if (atom->rows_deferred_)
      writer_reserve(w, uint64_t(atom->entries_) * 4);
    else
      mp4_writer_put_bytes(w, atom->source_rows_, uint64_t(atom->entries_) * 4);
    return;
  }
  if (!rows_present(w, atom->entries_, atom->sample_sizes_))
    return;
  uint32_t const* sizes = atom->sample_sizes_;
  put_values_32(w, atom->entries_, [sizes](uint64_t i) { return sizes[i]; });
}

// A co64 box is needed when an offset is 4 GiB or more, or when the caller
// asks for one because the offsets will be shifted past 32 bits later.
bool stco_needs_64(stco_t const* atom)
{
  // The caller's request is tested first, which spares the search for the largest offset. That
  // search may have to walk the whole table.
  return atom->write_co64_ || stco_largest_offset(atom) > max_32;
}

// Rows in place: the source's big-endian rows, copied as they are when
// their width is the one written, the first replaced.
void stco_write_source_rows(stco_t const* atom, mp4_writer_t* w, bool is_64)
{
  unsigned int const width = is_64 ? 8 : 4;
  uint64_t const bytes = uint64_t(atom->entries_) * width;
  unsigned char* at = writer_reserve(w, bytes);
  // The zero-entry test matters because the first row is stored unconditionally below, and an
  // empty reservation has no room for it. With deferred rows nothing is stored, the replaced first
  // row included.
  if (at == nullptr || atom->entries_ == 0 || atom->rows_deferred_)
    return;
  unsigned char const* rows = atom->source_rows_;
  uint64_t const shift = atom->source_rows_shift_;
  // The block copy is possible when neither the width nor the values change. Otherwise each row is
  // loaded at its source width, shifted, and stored at the width chosen for the box. Narrowing
  // from 8 to 4 bytes loses nothing, because stco_needs_64 has found the largest shifted offset to
  // fit in 32 bits.
  if (atom->source_row_size_ == width && shift == 0) {
    memcpy(at, rows, bytes);
  } else {
    for (uint32_t i = 0; i != atom->entries_; ++i) {
      uint64_t const offset =
          (atom->source_row_size_ == 8 ? load_be64(rows + uint64_t(i) * 8) : load_be32(rows + uint64_t(i) * 4)) + shift;
      if (is_64)
        write_64(at + uint64_t(i) * 8, offset);
      else
        write_32(at + uint64_t(i) * 4, static_cast<uint32_t>(offset));
    }
  }
  // Has to come after the copy, which also filled row 0 from the source. first_offset_ takes its
  // place and gets the same shift as the other rows.
  if (is_64)
    write_64(at, atom->first_offset_ + shift);
  else
    write_32(at, static_cast<uint32_t>(atom->first_offset_ + shift));
}

// Writes the chunk offsets as 32-bit entries (stco) or 64-bit entries
// (co64): the row's box type was chosen with stco_needs_64. Records where
// the table went so that the caller can shift the offsets in place.
void stco_write_entries(stco_t* atom, mp4_writer_t* w, bool is_64)
{
  // A sizing pass leaves the recorded position alone, so measuring a movie again does not disturb
  // a table that was written earlier.
  bool record = w->buffer_ != nullptr;
  if (record) {
    // Points at the version word, not at the first offset. stco_shift_offsets relies on this: it
    // finds the count 4 bytes in and the table 8 bytes in. The pointer goes into the caller's
    // buffer and is valid as long as that buffer is.
    atom->stco_inplace_ = writer_storing(w) ? w->buffer_ + w->pos_ : nullptr;
    atom->stco_inplace_is_64_ = is_64 ? 1 : 0;
  }
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  // Unpacked offsets win when the record has both forms; stco_largest_offset uses the same
  // precedence, so the width is judged on the values that get written.
  if (atom->chunk_offsets_ == nullptr && atom->source_rows_ != nullptr) {
    stco_write_source_rows(atom, w, is_64);
  } else if (rows_present(w, atom->entries_, atom->chunk_offsets_)) {
    uint64_t const* offsets = atom->chunk_offsets_;
    if (is_64) {
      // Each offset becomes two 32-bit values, upper half first. An offset of 0x123456789 goes out
      // as 0x00000001 and 0x23456789.
      put_values_32(w, uint64_t(atom->entries_) * 2, [offsets](uint64_t i) {
        return static_cast<uint32_t>(i % 2 == 0 ? offsets[i / 2] >> 32 : offsets[i / 2]);
      });
    } else {
      put_values_32(w, atom->entries_, [offsets](uint64_t i) { return static_cast<uint32_t>(offsets[i]); });
    }
  }
  // If the table did not fit, the pointer is withdrawn so that a later shift does not work on a
  // table that is incomplete.
  if (record && !writer_storing(w))
    atom->stco_inplace_ = nullptr;
}

// The records reach the writer as const: the one thing writing changes
// is where the chunk offset table was put.
void stco_write(void const* source, mp4_writer_t* w)
{
  stco_write_entries(const_cast<stco_t*>(static_cast<stco_t const*>(source)), w, false);
}

void co64_write(void const* source, mp4_writer_t* w)
{
  stco_write_entries(const_cast<stco_t*>(static_cast<stco_t const*>(source)), w, true);
}

void stss_write(void const* source, mp4_writer_t* w)
{
  stss_t const* atom = static_cast<stss_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  if (!rows_present(w, atom->entries_, atom->sample_numbers_))
    return;
  uint32_t const* numbers = atom->sample_numbers_;
  // The sample numbers go out as they are held, without the adjustment that chunk numbers need in
  // stsc_write.
  put_values_32(w, atom->entries_, [numbers](uint64_t i) { return numbers[i]; });
}

// ------------------------------------------------------------------
// Sample descriptions

void video_sample_entry_write(video_sample_entry_t const* video, mp4_writer_t* w)
{
  mp4_writer_put_16(w, video->version_);
  mp4_writer_put_16(w, video->revision_level_);
  mp4_writer_put_32(w, video->vendor_);
  mp4_writer_put_32(w, video->temporal_quality_);
  mp4_writer_put_32(w, video->spatial_quality_);
  mp4_writer_put_16(w, video->width_);
  mp4_writer_put_16(w, video->height_);
  mp4_writer_put_32(w, video->horiz_resolution_);
  mp4_writer_put_32(w, video->vert_resolution_);
  mp4_writer_put_32(w, video->data_size_);
  mp4_writer_put_16(w, video->frame_count_);
  // The array is written at its full size whatever text it holds, because the field has a fixed
  // width.
  mp4_writer_put_bytes(w, video->compressor_name_, sizeof(video->compressor_name_));
  mp4_writer_put_16(w, video->depth_);
  mp4_writer_put_16(w, static_cast<uint16_t>(video->color_table_id_));
}

// Twenty bytes of fixed fields; sample_entry_write puts the esds box directly behind them.
void audio_sample_entry_write(audio_sample_entry_t const* audio, mp4_writer_t* w)
{
  mp4_writer_put_16(w, audio->version_);
  mp4_writer_put_16(w, audio->revision_);
  mp4_writer_put_32(w, audio->vendor_);
  mp4_writer_put_16(w, audio->channel_count_);
  mp4_writer_put_16(w, audio->sample_size_);
  mp4_writer_put_16(w, audio->compression_id_);
  mp4_writer_put_16(w, audio->packet_size_);
  mp4_writer_put_32(w, audio->samplerate_);
}

// The decoder configuration bytes of an entry; none without a pointer.
uint32_t codec_private_length(sample_entry_t const* entry)
{
  return entry->codec_private_data_ != nullptr ? entry->codec_private_data_length_ : 0;
}

void avcc_write(void const* source, mp4_writer_t* w)
{
  sample_entry_t const* entry = static_cast<sample_entry_t const*>(source);
  // With no configuration the length is 0, and mp4_writer_put_bytes then returns before it looks
  // at the pointer.
  mp4_writer_put_bytes(w, entry->codec_private_data_, codec_private_length(entry));
}

// An elementary stream descriptor for MPEG-4 audio with the entry's
// decoder specific information.
void esds_write(void const* source, mp4_writer_t* w)
{
  sample_entry_t const* entry = static_cast<sample_entry_t const*>(source);
  uint32_t const specific_length = codec_private_length(entry);
  // A descriptor length field carries 28 bits.
  if (specific_length >= (1u << 28) - 64) {
    writer_fail(w);
    return;
  }
  // The 13 bytes are object type 1, stream type 1, buffer size 3 and two bit rates of 4. Specific
  // data adds its tag, its length bytes and itself. Two bytes of it give 13 + 1 + 1 + 0 + 2 = 17;
  // 200 bytes give 13 + 1 + 1 + 1 + 200 = 216.
  uint32_t const decoder_config_descriptor_length =
      specific_length == 0 ? 13 : 13 + 1 + 1 + mp4_desc_len(specific_length) + specific_length;
  // Lengths come before contents, so both are worked out ahead and must match the puts below byte
  // for byte. The parts are the ES id and flags (3), the whole decoder config descriptor, and the
  // sync layer descriptor (3). For a decoder config of 17 this gives 3 + 19 + 3 = 25.
  uint32_t const elementary_stream_descriptor_length =
      2 + 1 + (1 + 1 + mp4_desc_len(decoder_config_descriptor_length) + decoder_config_descriptor_length) + 3;

  put_version_flags(w, 0, 0);

  mp4_writer_put_8(w, 3);  // ES descriptor
  mp4_write_desc_len(w, elementary_stream_descriptor_length);
  mp4_writer_put_16(w, 1);  // ES id
  mp4_writer_put_8(w, 0);   // no dependence, URL or OCR stream; priority 0

  mp4_writer_put_8(w, 4);  // decoder config descriptor
  mp4_write_desc_len(w, decoder_config_descriptor_length);
  mp4_writer_put_8(w, 0x40);  // object type: MPEG-4 audio
  mp4_writer_put_8(w, 0x15);  // stream type 5 (audio), upstream 0, reserved 1
  mp4_writer_put_24(w, 0);    // buffer size
  mp4_writer_put_32(w, 0);    // maximum bit rate
  mp4_writer_put_32(w, 0);    // average bit rate

  // Without specific data the descriptor is left out altogether, which matches the length of 13
  // chosen above.
  if (specific_length != 0) {
    mp4_writer_put_8(w, 5);  // decoder specific info
    mp4_write_desc_len(w, specific_length);
    mp4_writer_put_bytes(w, entry->codec_private_data_, specific_length);
  }

  mp4_writer_put_8(w, 6);  // sync layer config descriptor
  mp4_write_desc_len(w, 1);
  mp4_writer_put_8(w, 2);  // predefined
}

void sample_entry_write(sample_entry_t const* entry, mp4_writer_t* w)
{
  // The raw bytes take precedence over the parsed fields: while buf_ is set, changes to video_,
  // audio_ or the codec data have no effect on the output. buf_ holds the entry without its 8-byte
  // header, which is rebuilt here from len_ and fourcc_.
  if (entry->buf_ != nullptr) {
    // Written back as read, every box inside included.
    if (entry->len_ > max_32 - 8) {
      writer_fail(w);
      return;
    }
    mp4_writer_put_32(w, entry->len_ + 8);
    mp4_writer_put_32(w, entry->fourcc_);
    mp4_writer_put_bytes(w, entry->buf_, entry->len_);
    return;
  }

  // An entry without raw bytes is built from its parsed fields. The 6 reserved bytes and the index
  // make 16 bytes with the header, and an entry with neither video nor audio fields ends there.
  uint64_t start = box_begin(w, entry->fourcc_);
  for (int i = 0; i != 6; ++i) mp4_writer_put_8(w, 0);  // reserved
  mp4_writer_put_16(w, 1);                              // data reference index
  if (entry->video_ != nullptr) {
    video_sample_entry_write(entry->video_, w);
    atom_write_list_t const rows[] = {
        {FOURCC('a', 'v', 'c', 'C'), entry, avcc_write},
    };
    atom_writer(nullptr, rows, sizeof(rows) / sizeof(rows[0]), w);
  } else if (entry->audio_ != nullptr) {
    audio_sample_entry_write(entry->audio_, w);
    atom_write_list_t const rows[] = {
        {FOURCC('e', 's', 'd', 's'), entry, esds_write},
    };
    atom_writer(nullptr, rows, sizeof(rows) / sizeof(rows[0]), w);
  }
  box_end(w, start);
}

void stsd_write(void const* source, mp4_writer_t* w)
{
  stsd_t const* atom = static_cast<stsd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->entries_);
  if (!rows_present(w, atom->entries_, atom->sample_entries_))
    return;
  // The entries carry their own type and size, so they are written one after another without an
  // outer row list.
  for (uint32_t i = 0; i != atom->entries_; ++i) sample_entry_write(&atom->sample_entries_[i], w);
}

void stbl_write(void const* source, mp4_writer_t* w)
{
  stbl_t const* atom = static_cast<stbl_t const*>(source);
  // Decided once for both the box type and the row writer, so the width of the entries agrees with
  // the type. The null check is needed because the choice is made before atom_writer gets to skip
  // a missing record.
  bool const co64 = atom->stco_ != nullptr && stco_needs_64(atom->stco_);
  atom_write_list_t const rows[] = {
      {FOURCC('s', 't', 's', 'd'), atom->stsd_, stsd_write},
      {FOURCC('s', 't', 't', 's'), atom->stts_, stts_write},
      {FOURCC('c', 't', 't', 's'), atom->ctts_, ctts_write},
      {FOURCC('s', 't', 's', 'c'), atom->stsc_, stsc_write},
      {FOURCC('s', 't', 's', 'z'), atom->stsz_, stsz_write},
      co64 ? atom_write_list_t{FOURCC('c', 'o', '6', '4'), atom->stco_, co64_write}
           : atom_write_list_t{FOURCC('s', 't', 'c', 'o'), atom->stco_, stco_write},
      {FOURCC('s', 't', 's', 's'), atom->stss_, stss_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
}

// ------------------------------------------------------------------
// Movie fragments

void trex_write(void const* source, mp4_writer_t* w)
{
  trex_t const* atom = static_cast<trex_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->track_id_);
  mp4_writer_put_32(w, atom->default_sample_description_index_);
  mp4_writer_put_32(w, atom->default_sample_duration_);
  mp4_writer_put_32(w, atom->default_sample_size_);
  mp4_writer_put_32(w, atom->default_sample_flags_);
}

// A track count beyond the array of tracks is a broken record.
uint32_t slot_count(mp4_writer_t* w, uint32_t tracks)
{
  // The count is used to index fixed arrays, so a larger one must not reach the loops. Returning 0
  // makes the loop do nothing, and the failure flag makes the whole write report 0.
  if (tracks > MAX_TRACKS) {
    writer_fail(w);
    return 0;
  }
  return tracks;
}

void mvex_write(void const* source, mp4_writer_t* w)
{
  mvex_t const* atom = static_cast<mvex_t const*>(source);
  // The kept boxes go ahead of the trex boxes here, which is why they are not passed to
  // atom_writer: it would put them last.
  atom_writer_unknown(atom->unknown_atoms_, w);
  uint32_t tracks = slot_count(w, atom->tracks_);
  for (uint32_t i = 0; i != tracks; ++i) {
    // An empty slot has a null source and is skipped, so gaps in the array are allowed.
    atom_write_list_t const rows[] = {
        {FOURCC('t', 'r', 'e', 'x'), atom->trexs_[i], trex_write},
    };
    atom_writer(nullptr, rows, sizeof(rows) / sizeof(rows[0]), w);
  }
}

void mfhd_write(void const* source, mp4_writer_t* w)
{
  mfhd_t const* atom = static_cast<mfhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->sequence_number_);
}

void tfhd_write(void const* source, mp4_writer_t* w)
{
  tfhd_t const* atom = static_cast<tfhd_t const*>(source);
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->track_id_);
  // The flags just written tell a reader which fields follow, and the same bits decide here what
  // is stored, so the two cannot disagree. The order of the tests is the order in the file. Flags
  // 0x22 give the track id, the description index and the default flags: a payload of 16 bytes.
  if (atom->flags_ & 0x01)
    mp4_writer_put_64(w, atom->base_data_offset_);
  if (atom->flags_ & 0x02)
    mp4_writer_put_32(w, atom->sample_description_index_);
  if (atom->flags_ & 0x08)
    mp4_writer_put_32(w, atom->default_sample_duration_);
  if (atom->flags_ & 0x10)
    mp4_writer_put_32(w, atom->default_sample_size_);
  if (atom->flags_ & 0x20)
    mp4_writer_put_32(w, atom->default_sample_flags_);
}

// Writes the one run it is given; runs linked behind it are not written.
void trun_write(void const* source, mp4_writer_t* w)
{
  trun_t const* atom = static_cast<trun_t const*>(source);
  uint32_t const flags = atom->flags_;
  // Version, flags, count and the optional fields at once: a fragment of
  // interleaved media has a run or more per sample.
  unsigned int const fields = 2 + (flags & 0x001) + ((flags >> 2) & 1);
  if (unsigned char* at = writer_reserve(w, 4 * fields)) {
    store_be(at, 1, atom->version_);
    store_be(at + 1, 3, flags);
    store_be(at + 4, 4, atom->sample_count_);
    at += 8;
    if (flags & 0x001) {
      // The data offset is signed; the cast keeps its two's complement pattern.
      store_be(at, 4, static_cast<uint32_t>(atom->data_offset_));
      at += 4;
    }
    if (flags & 0x004)
      store_be(at, 4, atom->first_sample_flags_);
  }
  // Without per-sample columns the samples use defaults, so the count may be nonzero while the
  // table is null. This test has to come before rows_present, which would fail such a run.
  if ((flags & 0xF00) == 0)
    return;
  if (!rows_present(w, atom->sample_count_, atom->table_))
    return;
  // The rows at once: a fragment's moof is mostly these.
  unsigned int const columns = ((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1);
  unsigned char* at = writer_reserve(w, uint64_t(4) * columns * atom->sample_count_);
  if (at == nullptr)
    return;
  for (uint32_t i = 0; i != atom->sample_count_; ++i) {
    trun_table_t const* row = &atom->table_[i];
    if (flags & 0x100) {
      store_be(at, 4, row->sample_duration_);
      at += 4;
    }
    if (flags & 0x200) {
      store_be(at, 4, row->sample_size_);
      at += 4;
    }
    if (flags & 0x400) {
      store_be(at, 4, row->sample_flags_);
      at += 4;
    }
    if (flags & 0x800) {
      store_be(at, 4, row->sample_composition_time_offset_);
      at += 4;
    }
  }
}

// Both extension boxes have the type uuid, so these 16 bytes at the start of the payload are what
// tells them apart.
unsigned char const uuid0_extended_type[16] = {0x6D, 0x1D, 0x9B, 0x05, 0x42, 0xD5, 0x44, 0xE6,
                                               0x80, 0xE2, 0x14, 0x1D, 0xAF, 0xF7, 0x57, 0xB2};
unsigned char const uuid1_extended_type[16] = {0xD4, 0x80, 0x7E, 0xF2, 0xCA, 0x39, 0x46, 0x95,
                                               0x8E, 0x54, 0x26, 0xCB, 0x9E, 0x46, 0xA7, 0x9F};

// Fragment time box: always version 1 (64-bit times).
void uuid0_write(void const* source, mp4_writer_t* w)
{
  uuid0_t const* atom = static_cast<uuid0_t const*>(source);
  mp4_writer_put_bytes(w, uuid0_extended_type, sizeof(uuid0_extended_type));
  // The version is fixed, whatever the record says, because the times below are stored in 64 bits.
  // The payload is 16 + 4 + 16 = 36 bytes.
  put_version_flags(w, 1, 0);
  mp4_writer_put_64(w, atom->pts_);
  mp4_writer_put_64(w, atom->duration_);
}

// Fragment reference box: always version 1. The record holds at most two
// entries, so no more than two are written and counted.
void uuid1_write(void const* source, mp4_writer_t* w)
{
  uuid1_t const* atom = static_cast<uuid1_t const*>(source);
  // Taken from the array itself, so the limit follows if the arrays in the record are resized.
  uint32_t const held = sizeof(atom->pts_) / sizeof(atom->pts_[0]);
  uint32_t const entries = atom->entries_ < held ? atom->entries_ : held;
  mp4_writer_put_bytes(w, uuid1_extended_type, sizeof(uuid1_extended_type));
  put_version_flags(w, 1, 0);
  // The clamped count is written, not the one in the record, so it matches the pairs that follow.
  // Two entries give a payload of 16 + 4 + 1 + 32 = 53 bytes.
  mp4_writer_put_8(w, entries);
  for (uint32_t i = 0; i != entries; ++i) {
    mp4_writer_put_64(w, atom->pts_[i]);
    mp4_writer_put_64(w, atom->duration_[i]);
  }
}

// The kept children (a decode time box, for one) go right after the
// header: readers expect them before the first run. Every run of the
// list is written, so the fragment keeps all its samples.
void traf_write(void const* source, mp4_writer_t* w)
{
  traf_t const* atom = static_cast<traf_t const*>(source);
  atom_write_list_t const header[] = {
      {FOURCC('t', 'f', 'h', 'd'), atom->tfhd_, tfhd_write},
  };
  atom_writer(atom->unknown_atoms_, header, 1, w);
  // The runs form a linked list, so they are framed by hand with box_begin and box_end instead of
  // a fixed row list. Their order in the list is kept, and an empty list writes no trun box.
  for (trun_t const* run = atom->trun_; run != nullptr; run = run->next_) {
    uint64_t const start = box_begin(w, FOURCC('t', 'r', 'u', 'n'));
    trun_write(run, w);
    box_end(w, start);
  }
  atom_write_list_t const extensions[] = {
      {FOURCC('u', 'u', 'i', 'd'), atom->uuid0_, uuid0_write},
      {FOURCC('u', 'u', 'i', 'd'), atom->uuid1_, uuid1_write},
  };
  atom_writer(nullptr, extensions, sizeof(extensions) / sizeof(extensions[0]), w);
}

// ------------------------------------------------------------------
// Fragment random access

bool tfra_length_size_valid(uint32_t n)
{
  // The sizes are stored as size minus one in two bits each, so 1 to 4 is the range that can be
  // expressed. A size of 0 would wrap in the subtraction.
  return n >= 1 && n <= 4;
}

void tfra_write(void const* source, mp4_writer_t* w)
{
  tfra_t const* atom = static_cast<tfra_t const*>(source);
  if (!tfra_length_size_valid(atom->length_size_of_traf_num_) ||
      !tfra_length_size_valid(atom->length_size_of_trun_num_) ||
      !tfra_length_size_valid(atom->length_size_of_sample_num_)) {
    writer_fail(w);
    return;
  }
  put_version_flags(w, atom->version_, atom->flags_);
  mp4_writer_put_32(w, atom->track_id_);
  // Packs the three sizes into the low 6 bits. Sizes 1, 2 and 4 give (0 << 4) + (1 << 2) + 3 = 7.
  mp4_writer_put_32(w, ((atom->length_size_of_traf_num_ - 1) << 4) + ((atom->length_size_of_trun_num_ - 1) << 2) +
                           (atom->length_size_of_sample_num_ - 1));
  mp4_writer_put_32(w, atom->number_of_entry_);
  if (!rows_present(w, atom->number_of_entry_, atom->table_))
    return;
  for (uint32_t i = 0; i != atom->number_of_entry_; ++i) {
    tfra_table_t const* row = &atom->table_[i];
    if (atom->version_ != 0) {
      mp4_writer_put_64(w, row->time_);
      mp4_writer_put_64(w, row->moof_offset_);
    } else {
      mp4_writer_put_32(w, static_cast<uint32_t>(row->time_));
      mp4_writer_put_32(w, static_cast<uint32_t>(row->moof_offset_));
    }
    // Held zero-based, stored one-based.
    mp4_writer_put_n(w, atom->length_size_of_traf_num_, row->traf_number_ + 1);
    mp4_writer_put_n(w, atom->length_size_of_trun_num_, row->trun_number_ + 1);
    mp4_writer_put_n(w, atom->length_size_of_sample_num_, row->sample_number_ + 1);
  }
}

// ------------------------------------------------------------------
// Top-level boxes

void moov_write_box(moov_t const* atom, mp4_writer_t* w)
{
  // The children come out in the order mvhd, mvex, kept boxes, then the tracks. The tracks are
  // written separately because they sit in an array with a count, not in single fields.
  uint64_t start = box_begin(w, FOURCC('m', 'o', 'o', 'v'));
  atom_write_list_t const rows[] = {
      {FOURCC('m', 'v', 'h', 'd'), atom->mvhd_, mvhd_write},
      {FOURCC('m', 'v', 'e', 'x'), atom->mvex_, mvex_write},
  };
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
  uint32_t tracks = slot_count(w, atom->tracks_);
  for (uint32_t i = 0; i != tracks; ++i) {
    atom_write_list_t const trak_rows[] = {
        {FOURCC('t', 'r', 'a', 'k'), atom->traks_[i], trak_write},
    };
    atom_writer(nullptr, trak_rows, 1, w);
  }
  box_end(w, start);
}

void moof_write_box(moof_t const* atom, mp4_writer_t* w)
{
  uint64_t start = box_begin(w, FOURCC('m', 'o', 'o', 'f'));
  atom_write_list_t const rows[] = {
      {FOURCC('m', 'f', 'h', 'd'), atom->mfhd_, mfhd_write},
  };
  // The kept boxes of the fragment go between its header and the track fragments.
  atom_writer(atom->unknown_atoms_, rows, sizeof(rows) / sizeof(rows[0]), w);
  uint32_t tracks = slot_count(w, atom->tracks_);
  for (uint32_t i = 0; i != tracks; ++i) {
    atom_write_list_t const traf_rows[] = {
        {FOURCC('t', 'r', 'a', 'f'), atom->trafs_[i], traf_write},
    };
    atom_writer(nullptr, traf_rows, 1, w);
  }
  box_end(w, start);
}

// Ends with a fresh mfro box that gives the size of the whole mfra box.
void mfra_write_box(mfra_t const* atom, mp4_writer_t* w)
{
  uint64_t start = box_begin(w, FOURCC('m', 'f', 'r', 'a'));
  atom_writer_unknown(atom->unknown_atoms_, w);
  uint32_t tracks = slot_count(w, atom->tracks_);
  for (uint32_t i = 0; i != tracks; ++i) {
    atom_write_list_t const rows[] = {
        {FOURCC('t', 'f', 'r', 'a'), atom->tfras_[i], tfra_write},
    };
    atom_writer(nullptr, rows, sizeof(rows) / sizeof(rows[0]), w);
  }
  // Computed before the mfro box is written, so its 16 bytes are added in advance. If the boxes so
  // far end 100 bytes after start, the value is 116, the same size that box_end stores in the
  // header.
  uint64_t size = w->pos_ + 16 - start;
  // The mfro box is written by hand: 8 bytes of header, the version word and the size. Being last,
  // it lets a reader at the end of the file find how far back the mfra box starts.
  mp4_writer_put_32(w, 16);
  mp4_writer_put_32(w, FOURCC('m', 'f', 'r', 'o'));
  put_version_flags(w, 0, 0);
  // The cast cannot hide a larger size from the caller, since box_end fails the write when the box
  // exceeds 32 bits.
  mp4_writer_put_32(w, static_cast<uint32_t>(size));
  box_end(w, start);
}

template <typename Record>
uint64_t write_top(void (*write_box)(Record const*, mp4_writer_t*), Record const* atom, unsigned char* buffer,
                   uint64_t capacity)
{
  // A missing record and a failed write both return 0, which no successful write can return, since
  // a box has at least its 8-byte header.
  if (atom == nullptr)
    return 0;
  mp4_writer_t w;
  mp4_writer_init(&w, buffer, capacity);
  write_box(atom, &w);
  return mp4_writer_ok(&w) ? w.pos_ : 0;
}

template <typename Record>
uint64_t size_top(void (*write_box)(Record const*, mp4_writer_t*), Record const* atom)
{
  // Runs the real writers without a buffer, so the result is the room a later write of the
  // unchanged record needs. The unlimited capacity rules out an overflow; an invalid record still
  // gives 0.
  return write_top(write_box, atom, nullptr, UINT64_MAX);
}

// entry + offset when it stays within [0, limit].
bool shifted_fits(uint64_t entry, int64_t offset, uint64_t limit, uint64_t* result)
{
  if (offset >= 0) {
    uint64_t add = static_cast<uint64_t>(offset);
    // Both tests avoid computing entry + add, which could wrap: the first makes sure that limit -
    // entry does not.
    if (entry > limit || add > limit - entry)
      return false;
    *result = entry + add;
  } else {
    // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
    // after it. For -5 this gives -(-4) + 1 = 5.
    uint64_t sub = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (entry < sub)
      return false;
    *result = entry - sub;
  }
  return true;
}

}  // namespace

extern "C" {

// Has to run before other calls on the writer. A null buffer selects sizing: positions advance and
// nothing is stored. The capacity is still checked then, so a pure sizing pass needs one that is
// large enough.
void mp4_writer_init(mp4_writer_t* writer, unsigned char* buffer, uint64_t capacity)
{
  writer->buffer_ = buffer;
  writer->capacity_ = capacity;
  writer->pos_ = 0;
  writer->overflow_ = 0;
  writer->invalid_ = 0;
}

// To be asked once at the end, since both flags stay set after the first error. Until it returns
// true, pos_ and the content of the buffer are not a usable result.
int mp4_writer_ok(mp4_writer_t const* writer)
{
  return !writer->overflow_ && !writer->invalid_;
}

void mp4_writer_put_8(mp4_writer_t* writer, uint32_t v)
{
  put_be(writer, 1, v);
}

void mp4_writer_put_16(mp4_writer_t* writer, uint32_t v)
{
  put_be(writer, 2, v);
}

void mp4_writer_put_24(mp4_writer_t* writer, uint32_t v)
{
  put_be(writer, 3, v);
}

void mp4_writer_put_32(mp4_writer_t* writer, uint32_t v)
{
  put_be(writer, 4, v);
}

void mp4_writer_put_64(mp4_writer_t* writer, uint64_t v)
{
  put_be(writer, 8, v);
}

void mp4_writer_put_n(mp4_writer_t* writer, unsigned int n, uint32_t v)
{
  // The value has 32 bits, so a wider field is treated as an error in the record and not padded.
  if (n > 4) {
    writer_fail(writer);
    return;
  }
  put_be(writer, n, v);
}

void mp4_writer_put_bytes(mp4_writer_t* writer, void const* bytes, uint64_t size)
{
  // Lets callers pass a null pointer together with a zero size, without handing it to memcpy.
  if (size == 0)
    return;
  if (unsigned char* at = writer_reserve(writer, size))
    memcpy(at, bytes, size);
}

uint64_t atom_writer(unknown_atom_t const* unknown_atoms, atom_write_list_t const* atom_write_list,
                     unsigned int atom_write_list_size, mp4_writer_t* writer)
{
  for (unsigned int i = 0; i != atom_write_list_size; ++i) {
    atom_write_list_t const* row = &atom_write_list[i];
    // A missing record produces no box at all, not an empty one. Container writers rely on this to
    // list optional children.
    if (row->source_ == nullptr)
      continue;
    uint64_t start = box_begin(writer, row->type_);
    // The row's writer supplies just the payload; the header and the size are added around it
    // here. Writers for containers call back into this function, which is how the tree is walked.
    row->writer_(row->source_, writer);
    box_end(writer, start);
  }
  atom_writer_unknown(unknown_atoms, writer);
  // This is the cursor position since the start of the output, not the length of the boxes just
  // written, and it keeps counting after an error.
  return writer->pos_;
}

uint64_t moov_write(moov_t const* atom, unsigned char* buffer, uint64_t capacity)
{
  return write_top(moov_write_box, atom, buffer, capacity);
}

uint64_t moof_write(moof_t const* atom, unsigned char* buffer, uint64_t capacity)
{
  return write_top(moof_write_box, atom, buffer, capacity);
}

uint64_t mfra_write(mfra_t const* atom, unsigned char* buffer, uint64_t capacity)
{
  return write_top(mfra_write_box, atom, buffer, capacity);
}

uint64_t moov_write_size(moov_t const* atom)
{
  return size_top(moov_write_box, atom);
}

uint64_t moof_write_size(moof_t const* atom)
{
  return size_top(moof_write_box, atom);
}

uint64_t mfra_write_size(mfra_t const* atom)
{
  return size_top(mfra_write_box, atom);
}

uint64_t stco_largest_offset(stco_t const* atom)
{
  uint64_t largest = 0;
  // Offsets in unpacked form are final, so source_rows_shift_ is not added to them.
  if (atom->chunk_offsets_ != nullptr) {
    for (uint32_t i = 0; i != atom->entries_; ++i)
      largest = atom->chunk_offsets_[i] > largest ? atom->chunk_offsets_[i] : largest;
    return largest;
  }
  if (atom->source_rows_ == nullptr || atom->entries_ == 0)
    return 0;
  // Zero means that no largest value was supplied and the rows have to be searched. The supplied
  // value is unshifted, like the rows themselves.
  if (atom->source_rows_largest_ != 0)
    return atom->source_rows_largest_ + atom->source_rows_shift_;
  // The search starts with first_offset_ and skips row 0, because stco_write_source_rows replaces
  // that row. Counting the old value could ask for co64 without need.
  largest = atom->first_offset_;
  unsigned char const* rows = atom->source_rows_;
  if (atom->source_row_size_ == 8) {
    for (uint32_t i = 1; i != atom->entries_; ++i) {
      uint64_t const offset = load_be64(rows + uint64_t(i) * 8);
      largest = offset > largest ? offset : largest;
    }
  } else {
    uint32_t widest = 0;
    for (uint32_t i = 1; i != atom->entries_; ++i) {
      uint32_t const offset = load_be32(rows + uint64_t(i) * 4);
      widest = offset > widest ? offset : widest;
    }
    largest = widest > largest ? widest : largest;
  }
  // The shift is the same for every row, so adding it once to the largest is enough.
  return largest + atom->source_rows_shift_;
}

int stco_shift_offsets(stco_t const* stco, int64_t offset)
{
  unsigned char* payload = static_cast<unsigned char*>(stco->stco_inplace_);
  // No table in place: the record was not written to a buffer yet, or the table did not fit.
  if (payload == nullptr)
    return 0;
  unsigned int const width = stco->stco_inplace_is_64_ ? 8 : 4;
  // The width of a written table cannot change any more. An stco entry of 0xFFFFFFF0 with an
  // offset of 0x20 therefore fails; a caller that expects such a shift has to set write_co64_
  // before sizing and writing.
  uint64_t const limit = stco->stco_inplace_is_64_ ? UINT64_MAX : max_32;
  // The count comes from the written box, so the loops cover exactly the rows that box declares.
  // Rows that were deferred must have been filled in before this call, because their stored values
  // are what gets shifted.
  uint32_t const entries = static_cast<uint32_t>(load_be(payload + 4, 4));
  unsigned char* table = payload + 8;
  uint64_t shifted = 0;
  // A first pass checks all rows without changing them, so a failure leaves the table as it was
  // and not half shifted.
  for (uint32_t i = 0; i != entries; ++i) {
    if (!shifted_fits(load_be(table + uint64_t(i) * width, width), offset, limit, &shifted))
      return 0;
  }
  for (uint32_t i = 0; i != entries; ++i) {
    unsigned char* entry = table + uint64_t(i) * width;
    // The result needs no check, since the first pass has tested the same values. The record's own
    // offsets stay unchanged, and calling the function twice shifts the table twice.
    shifted_fits(load_be(entry, width), offset, limit, &shifted);
    store_be(entry, width, shifted);
  }
  return 1;
}

}  // extern "C"
