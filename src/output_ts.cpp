// The MPEG transport stream writer.
#include "output_ts.h"

#include <algorithm>
#include <cstring>

namespace corvena {

namespace {

size_t const packet_size = 188;
unsigned int const pat_pid = 0;
unsigned int const pmt_pid = 0x1000;
unsigned int const first_stream_pid = 0x100;
// Every timestamp is the movie's own plus this (1.4 s at 90 kHz), so that
// the clock reference, which runs a little ahead of decoding, stays
// positive.
uint64_t const timestamp_start = 126000;
uint64_t const pcr_lead = 9000;
uint64_t const timestamp_mask = (uint64_t(1) << 33) - 1;
// Audio frames share a PES packet up to this payload and this stretch of
// time (90 kHz): small packets would waste most of their transport packet
// on stuffing.
size_t const audio_pes_payload = 2930;
uint64_t const audio_pes_span = 27000;
uint32_t const largest_adts_payload = 0x1fff - 7;

unsigned int stream_type(codec_t codec)
{
  switch (codec) {
  case codec_t::h264:
    return 0x1b;
  case codec_t::hevc:
    return 0x24;
  case codec_t::aac:
    return 0x0f;
  case codec_t::mp3:
    return 0x03;
  case codec_t::other:
    break;
  }
  return 0;
}

// The CRC of every byte value, most significant bit first.
struct crc_table_t
{
  uint32_t of[256] = {};
  constexpr crc_table_t()
  {
    for (uint32_t byte = 0; byte != 256; ++byte) {
      uint32_t crc = byte << 24;
      for (int bit = 0; bit != 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04c11db7 : crc << 1;
      of[byte] = crc;
    }
  }
};
constexpr crc_table_t crc_table;

uint32_t crc32_mpeg(unsigned char const* data, size_t size)
{
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i != size; ++i) crc = (crc << 8) ^ crc_table.of[(crc >> 24) ^ data[i]];
  return crc;
}

unsigned int nal_type(codec_t codec, unsigned char first)
{
  return codec == codec_t::hevc ? (first >> 1) & 0x3f : first & 0x1f;
}

unsigned char const start_code[] = {0, 0, 0, 1};

// What goes before a video sample's NAL units: the access unit
// delimiter, and before a key frame the parameter sets, each after a start
// code.
struct access_unit_prefix_t
{
  std::vector<unsigned char> plain;
  std::vector<unsigned char> key;

  void make(media_track_t const& track)
  {
    static unsigned char const h264_aud[] = {0, 0, 0, 1, 0x09, 0xf0};
    static unsigned char const hevc_aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    if (track.codec == codec_t::hevc)
      plain.assign(hevc_aud, hevc_aud + sizeof hevc_aud);
    else
      plain.assign(h264_aud, h264_aud + sizeof h264_aud);
    key = plain;
    for (auto const& set : track.parameter_sets) {
      key.insert(key.end(), start_code, start_code + sizeof start_code);
      key.insert(key.end(), set.begin(), set.end());
    }
  }
};

// Room an access unit of a sample of `size` bytes can take in Annex B:
// every NAL unit (of at least one byte after its length) gets a start code
// for its length field.
size_t annex_b_bound(size_t prefix, uint32_t size, unsigned int length_size)
{
  // (4 - length_size) * (size / (length_size + 1)) bounds what the start
  // codes add; size * 3 / 2 bounds that for the shorter length fields.
  return prefix + size + (length_size >= 4 ? 0 : size + size / 2);
}

// The access unit of a video sample in Annex B written to out: the prefix,
// then the NAL units of the sample (its own delimiters and empty units
// left out), each after a start code; *written receives its length, at
// most annex_b_bound(). False (with the reason) when the sample's NAL unit
// lengths do not fit it.
bool annex_b_access_unit(media_track_t const& track, std::vector<unsigned char> const& prefix,
                         unsigned char const* data, uint32_t size, unsigned char* out, size_t* written,
                         std::string* reason)
{
  unsigned int const aud = track.codec == codec_t::hevc ? 35 : 9;
  unsigned int const length_size = track.nal_length_size;
  memcpy(out, prefix.data(), prefix.size());
  unsigned char* w = out + prefix.size();
  uint32_t at = 0;
  while (at < size) {
    if (size - at < length_size) {
      *reason = "a NAL unit length runs past its sample";
      return false;
    }
    uint32_t length = 0;
    if (length_size == 4) {
      memcpy(&length, data + at, 4);
      length = __builtin_bswap32(length);
    } else {
      for (unsigned int i = 0; i != length_size; ++i) length = length << 8 | data[at + i];
    }
    at += length_size;
    if (length > size - at) {
      *reason = "a NAL unit runs past its sample";
      return false;
    }
    if (length != 0 && nal_type(track.codec, data[at]) != aud) {
      memcpy(w, start_code, sizeof start_code);
      memcpy(w + sizeof start_code, data + at, length);
      w += sizeof start_code + length;
    }
    at += length;
  }
  *written = static_cast<size_t>(w - out);
  return true;
}

// The sample entry as sample_entry_get_adts reads it, with the rate and
// channels of the AudioSpecificConfig when it gives them.
sample_entry_t adts_entry(media_track_t const& track)
{
  sample_entry_t entry = *track.entry;
  if (track.aac_sample_rate != 0)
    entry.nSamplesPerSec = track.aac_sample_rate;
  if (track.aac_channels != 0)
    entry.nChannels = static_cast<uint16_t>(track.aac_channels);
  return entry;
}

// The ADTS header of a track's frames: what sample_entry_get_adts builds,
// made once, with each frame's length put into its 13 bits.
// The 7 bytes are kept as the top of a 64-bit number and the length put
// in with one store: storing single bytes into a header that is then
// copied whole stalls the copy's loads.
struct adts_header_t
{
  static int const length_shift = 21;  // the length's 13 bits end in byte 5's bit 5
  uint64_t header = 0;

  void make(media_track_t const& track)
  {
    sample_entry_t const entry = adts_entry(track);
    unsigned char bytes[7] = {};
    sample_entry_get_adts(&entry, 0, bytes);
    header = 0;
    for (int i = 0; i != 7; ++i) header |= uint64_t(bytes[i]) << (56 - 8 * i);
    header &= ~(uint64_t(0x1fff) << length_shift);
  }
  // The header of a frame of `size` bytes (at most largest_adts_payload)
  // into out[0, 7); out[7] is overwritten.
  void write(uint32_t size, unsigned char out[8]) const
  {
    uint64_t const big_endian = __builtin_bswap64(header | (uint64_t(size + 7) << length_shift));
    memcpy(out, &big_endian, 8);
  }
};

// Media times of a track at 90 kHz as rescale_time() gives them, for the
// decoding times of its samples, which ascend by a few recurring steps,
// and the composition offsets added to them, a few recurring values: the
// quotient and remainder of the last time are moved by the step, and a
// division is made only for a step or an offset not seen just before.
class clock_90k_t
{
public:
  explicit clock_90k_t(uint32_t scale) : scale_(scale) {}

  // Decoding time t, then (for the same sample) t + offset.
  uint64_t at(uint64_t t)
  {
    raw_ = t;
    if (scale_ == 0 || t > largest) {
      valid_ = false;
      return rescale_time(t, 90000, scale_);
    }
    if (!valid_ || t < t_) {
      t_ = t;
      q_ = t * 90000 / scale_;
      r_ = t * 90000 % scale_;
      valid_ = true;
      return q_;
    }
    uint64_t const d = t - t_;
    if (d != step_.value)
      step_.make(d, scale_);
    q_ += step_.q;
    r_ += step_.r;
    if (r_ >= scale_) {
      r_ -= scale_;
      ++q_;
    }
    t_ = t;
    return q_;
  }
  uint64_t plus(uint32_t offset)
  {
    if (!valid_ || offset > largest - t_)
      return rescale_time(raw_ + offset, 90000, scale_);
    parts_t& part = offsets_[offset & (offset_slots - 1)];
    if (part.value != offset)
      part.make(offset, scale_);
    return q_ + part.q + (r_ + part.r >= scale_ ? 1 : 0);
  }

private:
  static constexpr uint64_t largest = UINT64_MAX / 90000;
  static constexpr size_t offset_slots = 8;
  // value * 90000 = q * scale + r
  struct parts_t
  {
    uint64_t value = UINT64_MAX;
    uint64_t q = 0;
    uint64_t r = 0;
    void make(uint64_t v, uint32_t scale)
    {
      value = v;
      q = v * 90000 / scale;
      r = v * 90000 % scale;
    }
  };
  uint32_t scale_;
  uint64_t raw_ = 0;  // the last decoding time
  uint64_t t_ = 0;
  uint64_t q_ = 0;
  uint64_t r_ = 0;
  bool valid_ = true;
  parts_t step_;
  parts_t offsets_[offset_slots];
};

// One elementary stream while it is written.
struct stream_state_t
{
  track_run_t const* input = nullptr;
  unsigned int pid = 0;
  unsigned int stream_id = 0;
  unsigned int continuity = 0;
  size_t next = 0;  // next sample to write
  size_t count = 0;
  // Where the stream's samples begin in the list of ranges read.
  size_t first_range = 0;
  // Added to media time before the conversion to 90 kHz, and subtracted
  // after it: the edit list's start and delay.
  uint64_t shift_up = 0;
  uint64_t shift_down = 0;
  // Decoding and presentation times of the samples at 90 kHz.
  std::vector<uint64_t> dts;
  std::vector<uint64_t> pts;
  access_unit_prefix_t prefix;  // video
  adts_header_t adts;           // AAC

  bool done() const { return next == count; }
  uint64_t next_dts() const { return dts[next]; }
  uint64_t shifted(uint64_t t) const { return (t + timestamp_start + shift_up - shift_down) & timestamp_mask; }
  void convert_times()
  {
    std::vector<media_sample_t> const& samples = input->samples;
    count = samples.size();
    dts.resize(count);
    pts.resize(count);
    clock_90k_t clock(input->track->timescale);
    for (size_t s = 0; s != count; ++s) {
      media_sample_t const& sample = samples[s];
      dts[s] = shifted(clock.at(sample.dts));
      pts[s] = sample.cto == 0 ? dts[s] : shifted(clock.plus(sample.cto));
    }
  }
};

size_t const packet_payload = packet_size - 4;

void put_packet_header(unsigned char* p, unsigned int pid, bool unit_start, bool adaptation, unsigned int continuity)
{
  p[0] = 0x47;
  p[1] = static_cast<unsigned char>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1f));
  p[2] = static_cast<unsigned char>(pid & 0xff);
  p[3] = static_cast<unsigned char>((adaptation ? 0x30 : 0x10) | (continuity & 0x0f));
}

// The adaptation field of a packet, `adaptation` bytes (0 for none): its
// length, `flags`, the PCR when flagged, stuffing.
void put_adaptation_field(unsigned char* p, size_t adaptation, unsigned char flags, int64_t pcr)
{
  if (adaptation == 0)
    return;
  // The rest of the packet set to stuffing at once when the field has
  // stuffing, a fixed length the compiler writes with a few wide stores (a
  // set of the stuffing's own length becomes a string store, slow for a few
  // dozen bytes); the fields and the payload are written over it.
  if (adaptation > ((flags & 0x10) != 0 ? 8u : 2u))
    memset(p + 4, 0xff, packet_payload);
  p[4] = static_cast<unsigned char>(adaptation - 1);  // alone, one byte: the length 0
  if (adaptation >= 2)
    p[5] = flags;
  if (flags & 0x10) {
    uint64_t const base = static_cast<uint64_t>(pcr) & timestamp_mask;
    p[6] = static_cast<unsigned char>(base >> 25);
    p[7] = static_cast<unsigned char>(base >> 17);
    p[8] = static_cast<unsigned char>(base >> 9);
    p[9] = static_cast<unsigned char>(base >> 1);
    p[10] = static_cast<unsigned char>(((base & 1) << 7) | 0x7e);
    p[11] = 0;
  }
}

// What put_packets reads past the bytes it is given and writes past the
// packets it appends.
size_t const packet_slack = packet_payload;
size_t const cache_line = 64;
size_t const write_ahead = 2048;

// The transport packets of one PES packet, whole at data[0, size),
// appended to *out: the packet headers, the PCR (when pcr >= 0) and the
// random access flag in the first packet's adaptation field, the stuffing
// of the last packet in its own. Every packet's payload is copied with the
// fixed length of a full one, so that no copy takes a branch on its length:
// data must be readable for packet_slack bytes past its end, and what is
// copied past a packet's end is written over by the next (the block keeps
// room for it past the last).
void put_packets(memory_block_t* out, unsigned int pid, unsigned int* continuity, unsigned char const* data,
                 size_t size, int64_t pcr, bool random_access)
{
  size_t const first_fields = pcr >= 0 ? 8 : random_access ? 2 : 0;
  unsigned char const flags = static_cast<unsigned char>((random_access ? 0x40 : 0) | (pcr >= 0 ? 0x10 : 0));
  size_t const first_room = packet_payload - first_fields;
  size_t const packets = size <= first_room ? 1 : 2 + (size - first_room - 1) / packet_payload;
  out->reserve(out->size() + packets * packet_size + packet_slack);
  unsigned char* p = out->grow(packets * packet_size);
  // A block for an answer is mostly memory out of the processor's caches
  // (where answers the segment cache let go were written): each line is
  // asked for a little before it is written.
  for (size_t k = 0; k < packets * packet_size; k += cache_line) __builtin_prefetch(p + k + write_ahead, 1, 3);
  unsigned int cc = *continuity;
  *continuity = static_cast<unsigned int>((cc + packets) & 0x0f);

  size_t const first_n = std::min(size, first_room);
  size_t const first_adaptation = packet_payload - first_n;
  put_packet_header(p, pid, true, first_adaptation != 0, cc++);
  put_adaptation_field(p, first_adaptation, flags, pcr);
  memcpy(p + 4 + first_adaptation, data, packet_payload);
  if (packets == 1)
    return;
  data += first_n;
  p += packet_size;
  for (size_t k = 2; k < packets; ++k) {
    put_packet_header(p, pid, false, false, cc++);
    memcpy(p + 4, data, packet_payload);
    data += packet_payload;
    p += packet_size;
  }
  size_t const last_adaptation = packet_payload - (size - first_n - (packets - 2) * packet_payload);
  put_packet_header(p, pid, false, last_adaptation != 0, cc);
  put_adaptation_field(p, last_adaptation, 0, -1);
  memcpy(p + 4 + last_adaptation, data, packet_payload);
}

// A table section in its transport packets, made once per answer and
// copied with the continuity counter of the table's pid put in.
struct table_packets_t
{
  memory_block_t packets;
  unsigned int continuity = 0;

  void make(unsigned int pid, std::vector<unsigned char> section_bytes)
  {
    size_t const size = section_bytes.size();
    section_bytes.resize(size + packet_slack);
    unsigned int first = 0;
    put_packets(&packets, pid, &first, section_bytes.data(), size, -1, false);
  }
  void put(memory_block_t* out)
  {
    unsigned char* p = out->grow(packets.size());
    memcpy(p, packets.data(), packets.size());
    for (size_t at = 3; at < packets.size(); at += packet_size) {
      p[at] = static_cast<unsigned char>((p[at] & 0xf0) | continuity);
      continuity = (continuity + 1) & 0x0f;
    }
  }
};

void put_16(std::vector<unsigned char>& v, unsigned int x)
{
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
}

// A section as it goes into its packets: the pointer field, the section,
// its CRC.
std::vector<unsigned char> table_section(std::vector<unsigned char> section_bytes)
{
  uint32_t const crc = crc32_mpeg(section_bytes.data(), section_bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) section_bytes.push_back(static_cast<unsigned char>(crc >> shift));
  section_bytes.insert(section_bytes.begin(), 0);
  return section_bytes;
}

std::vector<unsigned char> pat_section()
{
  std::vector<unsigned char> s = {0x00, 0xb0, 0x0d, 0x00, 0x01, 0xc1, 0x00, 0x00, 0x00, 0x01};
  put_16(s, 0xe000 | pmt_pid);
  return s;
}

std::vector<unsigned char> pmt_section(std::vector<stream_state_t> const& streams, unsigned int pcr_pid)
{
  std::vector<unsigned char> s = {0x02, 0xb0, 0x00, 0x00, 0x01, 0xc1, 0x00, 0x00};
  put_16(s, 0xe000 | pcr_pid);
  put_16(s, 0xf000);
  for (stream_state_t const& stream : streams) {
    s.push_back(static_cast<unsigned char>(stream_type(stream.input->track->codec)));
    put_16(s, 0xe000 | stream.pid);
    put_16(s, 0xf000);
  }
  size_t const length = s.size() - 3 + 4;  // after the length field, with the CRC
  s[1] = static_cast<unsigned char>(0xb0 | (length >> 8));
  s[2] = static_cast<unsigned char>(length);
  return s;
}

unsigned char* put_timestamp(unsigned char* p, unsigned int prefix, uint64_t t)
{
  p[0] = static_cast<unsigned char>((prefix << 4) | ((t >> 29) & 0x0e) | 1);
  p[1] = static_cast<unsigned char>(t >> 22);
  p[2] = static_cast<unsigned char>(((t >> 14) & 0xfe) | 1);
  p[3] = static_cast<unsigned char>(t >> 7);
  p[4] = static_cast<unsigned char>(((t << 1) & 0xfe) | 1);
  return p + 5;
}

size_t const largest_pes_header = 19;

// The PES header for a payload of `size` bytes, written to pes; returns
// its length. Video packets longer than the length field holds carry
// length 0 (unbounded), as the standard allows.
size_t pes_header(unsigned char* pes, unsigned int stream_id, size_t size, uint64_t pts, uint64_t dts)
{
  bool const with_dts = dts != pts;
  size_t const header_data = with_dts ? 10 : 5;
  size_t const length = 3 + header_data + size;
  unsigned int const field = length > 0xffff ? 0 : static_cast<unsigned int>(length);
  pes[0] = 0x00;
  pes[1] = 0x00;
  pes[2] = 0x01;
  pes[3] = static_cast<unsigned char>(stream_id);
  pes[4] = static_cast<unsigned char>(field >> 8);
  pes[5] = static_cast<unsigned char>(field);
  pes[6] = 0x80;
  pes[7] = with_dts ? 0xc0 : 0x80;
  pes[8] = static_cast<unsigned char>(header_data);
  unsigned char* p = put_timestamp(pes + 9, with_dts ? 3 : 2, pts);
  if (with_dts)
    p = put_timestamp(p, 1, dts);
  return static_cast<size_t>(p - pes);
}

// Room for the answer: the media, and per sample about what its PES
// header, start codes or ADTS header and the stuffing of a last packet
// add (the block grows past this when a stretch needs more).
uint64_t expected_size(uint64_t media, uint64_t samples)
{
  return media + media / 32 + samples * 120 + 16 * packet_size;
}

}  // namespace

bool ts_carries(media_track_t const& track, std::string* reason)
{
  if (track.codec == codec_t::other) {
    *reason = "track " + std::to_string(track.track_id) + " (" + fourcc_text(track.fourcc) +
              ") has no MPEG-TS mapping";
    return false;
  }
  if (track.codec == codec_t::aac) {
    sample_entry_t const entry = adts_entry(track);
    bool rate_known = false;
    for (int i = 0; i != 13; ++i) rate_known = rate_known || aac_samplerates[i] == entry.nSamplesPerSec;
    // ADTS says "AAC LC"; HE-AAC (v2) plays from it with its extension
    // found in band. Other object types would be mislabelled.
    unsigned int const type = track.aac_object_type;
    bool const lc_based = type == 0 || type == 2 || type == 5 || type == 29;
    if (!rate_known || entry.nChannels == 0 || entry.nChannels > 7 || !lc_based) {
      *reason = "track " + std::to_string(track.track_id) + ": AAC (object type " + std::to_string(type) + ") at " +
                std::to_string(entry.nSamplesPerSec) + " Hz with " + std::to_string(entry.nChannels) +
                " channels has no ADTS header";
      return false;
    }
  }
  return true;
}

bool ts_write(std::vector<track_run_t> const& inputs, sample_file_t const& file, memory_block_t* out,
              std::vector<uint64_t>* seconds, std::string* reason)
{
  std::vector<stream_state_t> streams(inputs.size());
  std::vector<file_range_t> ranges;
  size_t sample_count = 0;
  for (track_run_t const& run : inputs) sample_count += run.samples.size();
  ranges.reserve(sample_count);
  uint64_t media = 0;
  unsigned int video_id = 0xe0;
  unsigned int audio_id = 0xc0;
  for (size_t i = 0; i != inputs.size(); ++i) {
    stream_state_t& stream = streams[i];
    stream.input = &inputs[i];
    stream.pid = first_stream_pid + static_cast<unsigned int>(i);
    stream.stream_id = inputs[i].track->kind == media_kind_t::video ? video_id++ : audio_id++;
    media_track_t const& track = *inputs[i].track;
    stream.shift_up = rescale_time(track.delay, 90000, track.timescale);
    stream.shift_down = rescale_time(track.media_start, 90000, track.timescale);
    stream.convert_times();
    if (track.kind == media_kind_t::video)
      stream.prefix.make(track);
    if (track.codec == codec_t::aac)
      stream.adts.make(track);
    stream.first_range = ranges.size();
    for (media_sample_t const& sample : inputs[i].samples) {
      ranges.push_back(file_range_t{sample.pos, sample.size});
      media += sample.size;
    }
  }
  if (streams.empty()) {
    *reason = "no track to write";
    return false;
  }
  // The clock reference rides on the first video stream, else the first.
  size_t pcr_stream = 0;
  for (size_t i = 0; i != streams.size(); ++i) {
    if (inputs[i].track->kind == media_kind_t::video) {
      pcr_stream = i;
      break;
    }
  }

  table_packets_t pat;
  table_packets_t pmt;
  pat.make(pat_pid, table_section(pat_section()));
  pmt.make(pmt_pid, table_section(pmt_section(streams, streams[pcr_stream].pid)));

  // The earliest decoding time, where the throttling table's seconds count
  // from.
  uint64_t first_dts = UINT64_MAX;
  for (size_t i = 0; i != streams.size(); ++i)
    if (!streams[i].done())
      first_dts = std::min(first_dts, streams[i].next_dts());

  range_bytes_t bytes;
  if (!bytes.read(file, ranges, reason))
    return false;
  out->reserve(out->size() + expected_size(media, sample_count));
  // Each PES packet is put together here, its header and payload, and then
  // cut into transport packets. The slack takes the 8-byte stores of the
  // 7-byte ADTS headers and what put_packets reads past the end.
  std::vector<unsigned char> pes;
  auto pes_room = [&pes](size_t n) {
    if (pes.size() < n + packet_slack)
      pes.resize(n + packet_slack + n / 2);
    return pes.data();
  };
  bool tables_written = false;
  for (;;) {
    // The stream whose next sample decodes first.
    size_t pick = streams.size();
    for (size_t i = 0; i != streams.size(); ++i) {
      if (!streams[i].done() && (pick == streams.size() || streams[i].next_dts() < streams[pick].next_dts()))
        pick = i;
    }
    if (pick == streams.size())
      break;
    stream_state_t& stream = streams[pick];
    media_track_t const& track = *stream.input->track;
    std::vector<media_sample_t> const& samples = stream.input->samples;
    size_t const first = stream.next;
    uint64_t const dts = stream.next_dts();
    bool const video = track.kind == media_kind_t::video;
    bool const key = samples[first].key && video;

    uint64_t const second = dts > first_dts ? (dts - first_dts) / 90000 : 0;
    while (seconds->size() < second) seconds->push_back(out->size());

    if (!tables_written || (key && pick == pcr_stream)) {
      pat.put(out);
      pmt.put(out);
      tables_written = true;
    }

    // The payload after the room of its header (which holds its size).
    uint64_t const pts = stream.pts[first];
    uint64_t const pes_dts = video ? dts : pts;
    size_t const header = pes_dts != pts ? largest_pes_header : largest_pes_header - 5;
    size_t payload = 0;
    size_t end = first + 1;
    if (video) {
      std::vector<unsigned char> const& prefix = samples[first].key ? stream.prefix.key : stream.prefix.plain;
      uint32_t const size = samples[first].size;
      unsigned char* at = pes_room(header + annex_b_bound(prefix.size(), size, track.nal_length_size)) + header;
      if (!annex_b_access_unit(track, prefix, bytes.at(stream.first_range + first), size, at, &payload, reason))
        return false;
    } else {
      // Consecutive frames of one stream share a PES packet.
      bool const aac = track.codec == codec_t::aac;
      end = first;
      do {
        if (aac && samples[end].size > largest_adts_payload) {
          *reason = "an AAC frame of " + std::to_string(samples[end].size) + " bytes does not fit an ADTS header";
          return false;
        }
        payload += (aac ? 7 : 0) + samples[end].size;
        ++end;
      } while (end != samples.size() && payload + samples[end].size + 7 <= audio_pes_payload &&
               stream.dts[end] - dts < audio_pes_span);
      unsigned char* at = pes_room(header + payload) + header;
      for (size_t k = first; k != end; ++k) {
        uint32_t const size = samples[k].size;
        if (aac) {
          stream.adts.write(size, at);
          at += 7;
        }
        memcpy(at, bytes.at(stream.first_range + k), size);
        at += size;
      }
    }
    if (pes_header(pes.data(), stream.stream_id, payload, pts, pes_dts) != header) {
      *reason = "the MPEG-TS writer lost count of a PES header's bytes";
      return false;
    }
    int64_t const pcr = pick == pcr_stream ? static_cast<int64_t>((dts - pcr_lead) & timestamp_mask) : -1;
    put_packets(out, stream.pid, &stream.continuity, pes.data(), header + payload, pcr, key);
    stream.next = end;
  }
  seconds->push_back(out->size());
  return true;
}

}  // namespace corvena
