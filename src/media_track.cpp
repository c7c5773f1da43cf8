// Tracks of an indexed movie as the adaptive writers see them.
#include "media_track.h"

#include <cstdio>

#include <algorithm>

#include "mp4_reader.h"
#include "range_select.h"

namespace corvena {

namespace {

// Fills a media_track_t from the parsed boxes of a movie, then answers questions about it: sample
// times, keyframes, the samples of a range, bit rate, codecs text, picture size and language.
// media_track_read has to succeed first, because the other track functions follow the trak, entry
// and summary pointers it stores without checking them. Samples come from the summary when the
// track has one, else from the index in trak->samples_, so most queries have two branches that
// must agree. The stored pointers are borrowed: the movie and its summary must outlive the track.
uint32_t const VIDE = FOURCC('v', 'i', 'd', 'e');
uint32_t const SOUN = FOURCC('s', 'o', 'u', 'n');

// Bytes of a visual sample entry before its child boxes (after the 8-byte
// box header): reserved, data reference index and the visual fields.
uint32_t const visual_entry_fields = 78;

// A cursor over bytes that refuses to read past them.
struct byte_reader_t
{
  unsigned char const* pos;
  unsigned char const* end;

  // Compares against the bytes left rather than forming pos + n, so a huge n cannot overflow the
  // pointer. It relies on pos never passing end, which holds as long as each advance is preceded
  // by this check.
  bool has(uint64_t n) const { return static_cast<uint64_t>(end - pos) >= n; }
  bool u8(unsigned int* v)
  {
    if (!has(1))
      return false;
    *v = read_8(pos);
    pos += 1;
    return true;
  }
  bool u16(unsigned int* v)
  {
    if (!has(2))
      return false;
    *v = read_16(pos);
    pos += 2;
    return true;
  }
  // Copies the bytes, so the result outlives the box it came from. A length of zero succeeds and
  // gives an empty vector.
  bool bytes(uint64_t n, std::vector<unsigned char>* out)
  {
    if (!has(n))
      return false;
    out->assign(pos, pos + n);
    pos += n;
    return true;
  }
};

// The payload of the first child box of the given type of a visual sample
// entry, or null.
unsigned char const* visual_child(sample_entry_t const* entry, uint32_t type, uint64_t* size)
{
  // An entry that ends with its visual fields has no child boxes. *size is written only when a box
  // is found, so callers test the returned pointer first.
  if (entry->buf_ == nullptr || entry->len_ <= visual_entry_fields)
    return nullptr;
  unsigned char const* pos = entry->buf_ + visual_entry_fields;
  unsigned char const* end = entry->buf_ + entry->len_;
  // A box header takes at least 8 bytes; a shorter tail is ignored and counts as not found.
  while (end - pos >= 8) {
    atom_t atom;
    unsigned char const* payload = atom_read_header_in(nullptr, pos, end, &atom);
    if (payload == nullptr)
      return nullptr;
    if (atom.type_ == type) {
      *size = static_cast<uint64_t>(atom.end_ - payload);
      return payload;
    }
    pos = atom.end_;
  }
  return nullptr;
}

// Appends to parameter_sets without clearing it, so the track must come in fresh. On failure the
// sets read so far stay in the track, and *reason says what stopped the reading.
bool read_avcc(unsigned char const* avcc, uint64_t size, media_track_t* track, std::string* reason)
{
  byte_reader_t r = {avcc, avcc + size};
  unsigned int length_size = 0;
  unsigned int count = 0;
  // Covers the four bytes skipped below and the length byte after them, which is why that read
  // goes unchecked.
  if (!r.has(5)) {
    *reason = "the avcC box is too short";
    return false;
  }
  r.pos += 4;
  r.u8(&length_size);
  // The low two bits hold the size of a NAL length field minus one: 0xff gives 3 + 1 = 4 bytes.
  track->nal_length_size = (length_size & 3) + 1;
  for (int kind = 0; kind != 2; ++kind) {
    if (!r.u8(&count)) {
      *reason = "the avcC box ends before its parameter sets";
      return false;
    }
    // The sequence parameter set count shares its byte with three reserved bits, so 0xe1 means one
    // set. The picture parameter set count of the second round uses the whole byte.
    if (kind == 0)
      count &= 0x1f;
    for (unsigned int i = 0; i != count; ++i) {
      unsigned int n = 0;
      std::vector<unsigned char> set;
      if (!r.u16(&n) || !r.bytes(n, &set)) {
        *reason = "an avcC parameter set runs past the box";
        return false;
      }
      track->parameter_sets.push_back(std::move(set));
    }
  }
  return true;
}

// Walks arrays of NAL units grouped by type, where avcC has two fixed lists. The sets are kept in
// the order of the box, one after the other in the same parameter_sets.
bool read_hvcc(unsigned char const* hvcc, uint64_t size, media_track_t* track, std::string* reason)
{
  byte_reader_t r = {hvcc, hvcc + size};
  // 22 bytes of fixed fields and the array count; the reads of byte 21 and of the count below
  // depend on this check.
  if (!r.has(23)) {
    *reason = "the hvcC box is too short";
    return false;
  }
  track->nal_length_size = (read_8(hvcc + 21) & 3) + 1;
  r.pos += 22;
  unsigned int arrays = 0;
  r.u8(&arrays);
  for (unsigned int a = 0; a != arrays; ++a) {
    unsigned int type = 0;
    unsigned int count = 0;
    if (!r.u8(&type) || !r.u16(&count)) {
      *reason = "the hvcC box ends inside its arrays";
      return false;
    }
    // The upper two bits are flags, not part of the NAL unit type.
    type &= 0x3f;
    for (unsigned int i = 0; i != count; ++i) {
      unsigned int n = 0;
      // Units of every type are read, even those dropped below, since the cursor must pass them to
      // reach the next one.
      std::vector<unsigned char> set;
      if (!r.u16(&n) || !r.bytes(n, &set)) {
        *reason = "an hvcC parameter set runs past the box";
        return false;
      }
      // Video, sequence and picture parameter sets; SEI stays in band.
      if (type >= 32 && type <= 34)
        track->parameter_sets.push_back(std::move(set));
    }
  }
  return true;
}

// The mp4a entry alone does not settle the codec, as it can carry AAC or MP3; the object type id
// from its descriptor decides.
codec_t audio_codec(sample_entry_t const* entry)
{
  if (entry->fourcc_ == FOURCC('.', 'm', 'p', '3') || entry->fourcc_ == FOURCC('m', 'p', '3', ' '))
    return codec_t::mp3;
  if (entry->fourcc_ != FOURCC('m', 'p', '4', 'a'))
    return codec_t::other;
  switch (entry->object_type_id_) {
  case 0x40:
  case 0x66:
  case 0x67:
  case 0x68:
    return codec_t::aac;
  case 0x69:
  case 0x6B:
    return codec_t::mp3;
  default:
    return codec_t::other;
  }
}

// The first fields of an AAC AudioSpecificConfig.
void read_audio_specific_config(media_track_t* track)
{
  sample_entry_t const* entry = track->entry;
  unsigned char const* config = entry->codec_private_data_;
  uint32_t const size = entry->codec_private_data_length_;
  // A missing or too short configuration is no error: the AAC fields keep the values they had.
  if (config == nullptr || size < 2)
    return;
  uint64_t bits = 0;
  // Loads up to eight bytes with the first one topmost and pads with zeros, so take never reads
  // past the configuration. The longest path below uses 5 + 6 + 4 + 24 + 4 = 43 of the 64 bits.
  for (uint32_t i = 0; i != 8; ++i) bits = bits << 8 | (i < size ? config[i] : 0);
  unsigned int used = 0;
  // Takes the next n bits from the top. The bytes 0x12 0x10 are 00010 0100 0010 000 in bits:
  // object type 2, rate index 4, channel value 2.
  auto take = [&](unsigned int n) {
    unsigned int const v = static_cast<unsigned int>((bits >> (64 - used - n)) & ((1u << n) - 1));
    used += n;
    return v;
  };
  unsigned int object_type = take(5);
  // 31 is an escape: the real type is 32 plus the next six bits.
  if (object_type == 31)
    object_type = 32 + take(6);
  unsigned int const index = take(4);
  uint32_t rate = 0;
  // Index 15 means the rate itself follows in 24 bits. The early return comes before any field is
  // stored, so the three AAC fields are set together or not at all.
  if (index == 15) {
    if (size < 5)
      return;
    rate = take(24);
  } else {
    rate = aac_samplerates[index];
  }
  track->aac_object_type = object_type;
  track->aac_sample_rate = rate;
  track->aac_channels = take(4);
}

// A video entry of any other type is accepted: the result is true, with the codec and parameter
// sets left as they were.
bool read_video_config(media_track_t* track, std::string* reason)
{
  sample_entry_t const* entry = track->entry;
  uint32_t const fourcc = entry->fourcc_;
  uint64_t size = 0;
  if (fourcc == FOURCC('a', 'v', 'c', '1') || fourcc == FOURCC('a', 'v', 'c', '3')) {
    track->codec = codec_t::h264;
    unsigned char const* avcc = visual_child(entry, FOURCC('a', 'v', 'c', 'C'), &size);
    if (avcc == nullptr) {
      *reason = "the H.264 sample description has no avcC box";
      return false;
    }
    return read_avcc(avcc, size, track, reason);
  }
  if (fourcc == FOURCC('h', 'v', 'c', '1') || fourcc == FOURCC('h', 'e', 'v', '1')) {
    track->codec = codec_t::hevc;
    unsigned char const* hvcc = visual_child(entry, FOURCC('h', 'v', 'c', 'C'), &size);
    if (hvcc == nullptr) {
      *reason = "the HEVC sample description has no hvcC box";
      return false;
    }
    return read_hvcc(hvcc, size, track, reason);
  }
  return true;
}

// Empty edits at the front add up to the delay; the first edit that is not empty sets where the
// media starts and ends the walk, so later edits have no effect. A media time of zero leaves
// media_start unchanged.
void read_edit_list(moov_t const* moov, media_track_t* track)
{
  trak_t const* trak = track->trak;
  if (trak->edts_ == nullptr || trak->edts_->elst_ == nullptr || moov->mvhd_ == nullptr)
    return;
  elst_t const* elst = trak->edts_->elst_;
  uint32_t const movie_scale = moov->mvhd_->timescale_;
  for (uint32_t i = 0; i != elst->entry_count_ && elst->table_ != nullptr; ++i) {
    elst_table_t const& edit = elst->table_[i];
    if (edit.media_time_ == -1) {
      // Edit durations count in the movie time scale, while the delay is kept in the track's. With
      // scales of 1000 and 90000, an empty edit of 500 adds 45000.
      if (movie_scale != 0)
        track->delay += rescale_time(edit.segment_duration_, track->timescale, movie_scale);
      continue;
    }
    if (edit.media_time_ > 0)
      track->media_start = static_cast<uint64_t>(edit.media_time_);
    return;
  }
}

// The hexadecimal value of the 32 compatibility flags in reverse bit order,
// as the HEVC codecs value writes them.
unsigned int reversed_bits(uint32_t v)
{
  // Bit 0 of v ends up as bit 31 of the result. The flags 0x60000000 become 6.
  uint32_t r = 0;
  for (int i = 0; i != 32; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

// Builds text such as hvc1.1.6.L93.B0: profile 1, compatibility flags 0x60000000 reversed, main
// tier, level byte 93 and a first constraint byte 0xB0 followed by zeros. The last byte read is
// byte 12, so a box under 13 bytes yields the bare fourcc.
std::string hevc_codecs(media_track_t const& track)
{
  uint64_t size = 0;
  unsigned char const* h = visual_child(track.entry, FOURCC('h', 'v', 'c', 'C'), &size);
  if (h == nullptr || size < 13)
    return fourcc_text(track.fourcc);
  char text[96];
  static char const* const spaces[] = {"", "A", "B", "C"};
  unsigned int const space = read_8(h + 1) >> 6;
  unsigned int const tier = (read_8(h + 1) >> 5) & 1;
  unsigned int const profile = read_8(h + 1) & 0x1f;
  int n = snprintf(text, sizeof text, "%s.%s%u.%X.%c%u", fourcc_text(track.fourcc).c_str(), spaces[space], profile,
                   reversed_bits(read_32(h + 2)), tier ? 'H' : 'L', read_8(h + 12));
  // The constraint bytes, trailing zero bytes left out.
  int last = 5;
  while (last >= 0 && read_8(h + 6 + last) == 0) --last;
  // The margin of four is the longest piece, a dot and two digits, with its terminating null.
  for (int i = 0; i <= last && n > 0 && n < static_cast<int>(sizeof text) - 4; ++i)
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%X", read_8(h + 6 + i));
  return text;
}

// Type 2 is the default when there is no configuration to read. A first byte of 0x12 gives 0x12 >>
// 3 = 2, hence mp4a.40.2.
std::string aac_codecs(sample_entry_t const* entry)
{
  unsigned int object_type = 2;
  if (entry->codec_private_data_ != nullptr && entry->codec_private_data_length_ >= 1) {
    object_type = read_8(entry->codec_private_data_) >> 3;
    // In the first 16 bits, the six extension bits follow the five of the escape and leave five
    // below them, hence the shift by 5.
    if (object_type == 31 && entry->codec_private_data_length_ >= 2)
      object_type = 32 + ((read_16(entry->codec_private_data_) >> 5) & 0x3f);
  }
  return "mp4a.40." + std::to_string(object_type);
}

}  // namespace

// The target scale comes before the source scale, and the result is rounded down: 1000 units at
// 48000 become 1875 at 90000. A source scale of zero gives 0 instead of a division by zero.
uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale)
{
  if (from_scale == 0)
    return 0;
  if (t <= UINT64_MAX / (to_scale != 0 ? to_scale : 1))
    return t * to_scale / from_scale;
  // Reached only when the product does not fit in 64 bits; a quotient that is still too large is
  // held at UINT64_MAX.
  unsigned __int128 const v = static_cast<unsigned __int128>(t) * to_scale / from_scale;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Gives exactly four characters, first letter from the top byte; unprintable bytes become '?', so
// the text can go into a playlist or message.
std::string fourcc_text(uint32_t fourcc)
{
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char const c = static_cast<char>((fourcc >> shift) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

// Expects a freshly initialised track, since fields that do not apply are left alone and delays
// and parameter sets accumulate. On false the track may be partly filled and *reason names the
// track by its one-based number.
bool media_track_read(moov_t const* moov, movie_summary_t const* summary, unsigned int i, media_track_t* track,
                      std::string* reason)
{
  if (summary != nullptr && i < summary->tracks) {
    track->summary = &summary->track[i];
    track->movie = summary;
  }
  trak_t const* trak = i < moov->tracks_ && i < MAX_TRACKS ? moov->traks_[i] : nullptr;
  if (trak == nullptr || trak->tkhd_ == nullptr || trak->mdia_ == nullptr || trak->mdia_->mdhd_ == nullptr ||
      trak->mdia_->hdlr_ == nullptr || trak->mdia_->minf_ == nullptr || trak->mdia_->minf_->stbl_ == nullptr) {
    *reason = "track " + std::to_string(i + 1) + " has no media header, handler or sample table";
    return false;
  }
  stsd_t const* stsd = trak->mdia_->minf_->stbl_->stsd_;
  if (stsd == nullptr || stsd->entries_ == 0 || stsd->sample_entries_ == nullptr) {
    *reason = "track " + std::to_string(i + 1) + " has no sample description";
    return false;
  }
  // Either source of samples will do, but one is needed: later functions read trak->samples_
  // unchecked when there is no summary.
  if (track->summary == nullptr && trak->samples_ == nullptr) {
    *reason = "track " + std::to_string(i + 1) + " has no sample index";
    return false;
  }
  track->index = i;
  track->trak = trak;
  track->track_id = trak->tkhd_->track_id_;
  track->timescale = trak->mdia_->mdhd_->timescale_;
  // Only the first sample description is used, whatever the number of entries.
  track->entry = &stsd->sample_entries_[0];
  track->fourcc = track->entry->fourcc_;
  if (track->timescale == 0 || track->timescale > static_cast<uint32_t>(INT32_MAX)) {
    *reason = "track " + std::to_string(i + 1) + " has an unusable time scale";
    return false;
  }
  uint32_t const handler = trak->mdia_->hdlr_->handler_type_;
  track->kind = handler == VIDE ? media_kind_t::video : handler == SOUN ? media_kind_t::audio : media_kind_t::other;
  // Needs track->trak and track->timescale, so it has to come after both are set.
  read_edit_list(moov, track);
  // Copying parameter sets allocates; an exception is turned into an ordinary failure here.
  try {
    if (track->kind == media_kind_t::audio) {
      track->codec = audio_codec(track->entry);
      if (track->codec == codec_t::aac)
        read_audio_specific_config(track);
    }
    else if (track->kind == media_kind_t::video)
      return read_video_config(track, reason);
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

uint32_t media_track_sample_count(media_track_t const& track)
{
  return track.summary != nullptr ? track.summary->samples : track.trak->samples_size_;
}

// Any s at or beyond the sample count gives the track's end time when read from the index, so a
// range's exclusive end can be passed directly.
uint64_t media_track_time(media_track_t const& track, uint32_t s)
{
  if (track.summary != nullptr)
    return corvena_summary::time_of(*track.summary, s);
  // The index holds one row past the last sample: its end time.
  uint32_t const count = track.trak->samples_size_;
  return track.trak->samples_[s < count ? s : count].pts_;
}

// From the index, the first sample whose time is at or after t, or the sample count when t lies
// beyond them all. The binary search needs the times in ascending order.
uint32_t media_track_sample_at(media_track_t const& track, uint64_t t)
{
  if (track.summary != nullptr)
    return corvena_summary::sample_at(*track.summary, t);
  samples_t const* first = track.trak->samples_;
  samples_t const* last = first + track.trak->samples_size_;
  return static_cast<uint32_t>(
      std::lower_bound(first, last, t, [](samples_t const& sample, uint64_t time) { return sample.pts_ < time; }) -
      first);
}

namespace {

// The first one-based entry of an ascending sync sample table (big-endian
// rows in place, or a table in memory) at or above `one_based`.
template <class Row>
uint32_t first_sync_from(uint32_t entries, uint64_t one_based, Row row)
{
  // Rows before lo are below the target and rows from hi on are not. The result is a row index,
  // not a sample number: for rows 1, 31, 61 and a target of 11 it is 1. When no row qualifies it
  // equals entries.
  uint32_t lo = 0;
  uint32_t hi = entries;
  while (lo < hi) {
    uint32_t const mid = lo + (hi - lo) / 2;
    if (row(mid) < one_based)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The sync sample table of an indexed track when it describes the index
// (a track read from the movie box, the table ascending); null when the
// index must be walked.
stss_t const* index_stss(trak_t const* trak)
{
  stbl_t const* stbl = trak->mdia_->minf_->stbl_;
  stss_t const* stss = stbl->stss_;
  // Sync sample numbers refer to positions in the full table. If stts counts a different number of
  // samples than the index holds, those numbers would point at the wrong samples.
  if (stss == nullptr || stss->sample_numbers_ == nullptr || stbl->stts_ == nullptr ||
      stts_get_samples(stbl->stts_) != trak->samples_size_)
    return nullptr;
  // The binary search needs strict ascent, so a duplicate also sends the caller to the walk.
  for (uint32_t i = 1; i < stss->entries_; ++i)
    if (stss->sample_numbers_[i] <= stss->sample_numbers_[i - 1])
      return nullptr;
  return stss;
}

}  // namespace

// Takes and returns zero-based samples; the sample count stands for no keyframe found.
uint32_t media_track_key_at_or_after(media_track_t const& track, uint32_t s)
{
  uint32_t const count = media_track_sample_count(track);
  if (s >= count)
    return count;
  if (track.summary != nullptr) {
    corvena_summary::track_summary_t const& t = *track.summary;
    // Without a sync sample table every sample is a sync sample, so s is its own answer.
    if (!t.has_stss)
      return s;
    // The table is one-based, hence s + 1. Sample 10 looks for the first row of at least 11, and a
    // row of 31 gives sample 30.
    uint32_t const at = first_sync_from(t.stss.entries, uint64_t(s) + 1, [&](uint32_t row) {
      return corvena_summary::row_32(t.stss, uint64_t(row) * 4);
    });
    if (at == t.stss.entries)
      return count;
    uint32_t const key = corvena_summary::row_32(t.stss, uint64_t(at) * 4);
    // A row of zero would wrap around when one is subtracted, and one above the count names no
    // sample; both are reported as no keyframe.
    return key == 0 || key > count ? count : key - 1;
  }
  if (stss_t const* stss = index_stss(track.trak)) {
    uint32_t const at =
        first_sync_from(stss->entries_, uint64_t(s) + 1, [&](uint32_t row) { return stss->sample_numbers_[row]; });
    if (at == stss->entries_)
      return count;
    uint32_t const key = stss->sample_numbers_[at];
    return key == 0 || key > count ? count : key - 1;
  }
  // With no usable table, the index's own sync flags are tried one by one.
  samples_t const* samples = track.trak->samples_;
  while (s < count && !samples[s].is_ss_) ++s;
  return s;
}

uint32_t media_track_bitrate(media_track_t const& track)
{
  if (track.summary == nullptr)
    return trak_bitrate(track.trak);
  corvena_summary::track_summary_t const& t = *track.summary;
  if (t.duration == 0)
    return 0;
  // As trak_bitrate reckons it from the sample index.
  uint64_t const bytes = corvena_summary::bytes_of_samples(t, 0, t.samples);
  // Whole bytes per second are taken first, then multiplied by eight, so the result is a multiple
  // of 8: 1000000 bytes over 7000 units at scale 1000 give 142857 * 8 = 1142856.
  return static_cast<uint32_t>(bytes * track.timescale / t.duration) * 8;
}

int media_select_ranges(mp4_context_t const* view, movie_summary_t const* summary, mp4_split_options_t const* options,
                        unsigned int* starts, unsigned int* ends)
{
  // The selection is given the movie's time scale, so without a movie header there is nothing to
  // select by and the result is 0.
  if (summary->moov->mvhd_ == nullptr)
    return 0;
  corvena_summary::track_search_t tracks[MAX_TRACKS];
  for (uint32_t i = 0; i != summary->tracks && i != MAX_TRACKS; ++i) tracks[i].track = &summary->track[i];
  return corvena_select::select_sample_ranges(view, tracks, summary->tracks, summary->moov->mvhd_->timescale_,
                                              options, starts, ends);
}

// Replaces the contents of *samples with [begin, end), the end cut to the sample count. An empty
// range is a success with no samples. False means an exception, usually exhausted memory, and the
// vector may then hold only part of the range.
bool media_track_samples(media_track_t const& track, uint32_t begin, uint32_t end,
                         std::vector<media_sample_t>* samples)
{
  uint32_t const count = media_track_sample_count(track);
  if (end > count)
    end = count;
  samples->clear();
  if (begin >= end)
    return true;
  try {
    samples->reserve(end - begin);
    if (track.summary != nullptr) {
      // One pass: each sample's duration is known once the next one is
      // read, the last one's from the time after it.
      corvena_summary::each_sample(*track.summary, begin, end, [samples](movie_sample_t const& from) {
        if (!samples->empty()) {
          // Unsigned: when the time goes backwards the difference wraps to a huge value, fails the
          // 32-bit test and becomes a duration of 0.
          uint64_t const d = from.dts - samples->back().dts;
          samples->back().duration = d <= UINT32_MAX ? static_cast<uint32_t>(d) : 0;
        }
        media_sample_t& sample = samples->emplace_back();
        sample.dts = from.dts;
        sample.cto = from.cto;
        sample.pos = from.offset;
        sample.size = from.size;
        sample.key = from.is_keyframe != 0;
        return true;
      });
      // The last sample has no successor in the pass, so its duration comes from the time of
      // sample end, which is the track's end time when end equals the count.
      uint64_t const d = media_track_time(track, end) - samples->back().dts;
      samples->back().duration = d <= UINT32_MAX ? static_cast<uint32_t>(d) : 0;
      return true;
    }
    samples_t const* index = track.trak->samples_;
    for (uint32_t s = begin; s != end; ++s) {
      media_sample_t sample;
      sample.dts = index[s].pts_;
      // The index holds one row past the last sample: its end time.
      uint64_t const next = index[s + 1].pts_;
      // A next time that is not later, or is too far away for 32 bits, gives 0: times of 9000 and
      // then 6000 do not produce a wrapped duration.
      sample.duration =
          next > sample.dts && next - sample.dts <= UINT32_MAX ? static_cast<uint32_t>(next - sample.dts) : 0;
      sample.cto = index[s].cto_;
      sample.pos = index[s].pos_;
      sample.size = index[s].size_;
      sample.key = index[s].is_ss_ != 0;
      samples->push_back(sample);
    }
  } catch (...) {
    return false;
  }
  return true;
}

std::string media_track_codecs(media_track_t const& track)
{
  switch (track.codec) {
  case codec_t::h264:
    for (auto const& set : track.parameter_sets) {
      // NAL type 7 is the sequence parameter set; its next three bytes are the profile, constraint
      // flags and level. A set starting 67 64 00 1f in an avc1 track gives avc1.64001f.
      if (set.size() >= 4 && (set[0] & 0x1f) == 7) {
        char text[32];
        snprintf(text, sizeof text, "%s.%02x%02x%02x", fourcc_text(track.fourcc).c_str(), set[1], set[2], set[3]);
        return text;
      }
    }
    // With no sequence parameter set in the sample description, only the fourcc can be named.
    return fourcc_text(track.fourcc);
  case codec_t::hevc:
    return hevc_codecs(track);
  case codec_t::aac:
    return aac_codecs(track.entry);
  case codec_t::mp3:
    return track.entry->fourcc_ == FOURCC('m', 'p', '4', 'a') ? "mp4a.6B" : "mp3";
  case codec_t::other:
    break;
  }
  // An empty text tells the caller that no codecs value is known for this track.
  return std::string();
}

// The track header holds 16.16 fixed point numbers, so 1280 is stored as 0x05000000 and the shift
// drops the fraction.
void media_track_size(media_track_t const& track, uint32_t* width, uint32_t* height)
{
  *width = track.trak->tkhd_->width_ >> 16;
  *height = track.trak->tkhd_->height_ >> 16;
  sample_entry_t const* entry = track.entry;
  // If either dimension is zero, both are taken from the visual sample entry, so the pair stays
  // consistent. The two fields end at byte 28, within the length tested here.
  if ((*width == 0 || *height == 0) && entry->buf_ != nullptr && entry->len_ > 28) {
    *width = read_16(entry->buf_ + 24);
    *height = read_16(entry->buf_ + 26);
  }
}

// One character outside a to z makes the whole code und, the undetermined language, rather than a
// partial code.
std::string media_track_language(media_track_t const& track)
{
  mdhd_t const* mdhd = track.trak->mdia_->mdhd_;
  std::string language;
  for (uint32_t c : mdhd->language_) {
    if (c < 'a' || c > 'z')
      return "und";
    language += static_cast<char>(c);
  }
  return language;
}

}  // namespace corvena
