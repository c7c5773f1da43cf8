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

uint32_t crc32_mpeg(unsigned char const* data, size_t size)
{
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i != size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit != 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04c11db7 : crc << 1;
  }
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

// A NAL unit of a sample that goes into the access unit.
struct nal_unit_t
{
  uint32_t at = 0;
  uint32_t length = 0;
};

// The NAL units of a sample that an access unit in Annex B carries (the
// sample's own delimiters and empty units left out) into *units; their
// bytes with a start code each into *bytes. False (with the reason) when
// the sample's NAL unit lengths do not fit it.
bool sample_nal_units(media_track_t const& track, unsigned char const* data, uint32_t size,
                      std::vector<nal_unit_t>* units, size_t* bytes, std::string* reason)
{
  unsigned int const aud = track.codec == codec_t::hevc ? 35 : 9;
  unsigned int const length_size = track.nal_length_size;
  units->clear();
  *bytes = 0;
  uint32_t at = 0;
  while (at < size) {
    if (size - at < length_size) {
      *reason = "a NAL unit length runs past its sample";
      return false;
    }
    uint32_t const length = read_n(data + at, length_size * 8);
    at += length_size;
    if (length > size - at) {
      *reason = "a NAL unit runs past its sample";
      return false;
    }
    if (length != 0 && nal_type(track.codec, data[at]) != aud) {
      units->push_back(nal_unit_t{at, length});
      *bytes += sizeof start_code + length;
    }
    at += length;
  }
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

// One elementary stream while it is written.
struct stream_state_t
{
  track_run_t const* input = nullptr;
  unsigned int pid = 0;
  unsigned int stream_id = 0;
  unsigned int continuity = 0;
  size_t next = 0;  // next sample to write
  // Where the stream's samples begin in the list of ranges read.
  size_t first_range = 0;
  // Added to media time before the conversion to 90 kHz, and subtracted
  // after it: the edit list's start and delay.
  uint64_t shift_up = 0;
  uint64_t shift_down = 0;
  // Decoding times of the samples at 90 kHz.
  std::vector<uint64_t> dts;
  access_unit_prefix_t prefix;  // video
  adts_header_t adts;           // AAC

  bool done() const { return next == input->samples.size(); }
  uint64_t next_dts() const { return dts[next]; }
  uint64_t to_90k(uint64_t media_time) const
  {
    uint32_t const scale = input->track->timescale;
    uint64_t const t = rescale_time(media_time, 90000, scale) + timestamp_start + shift_up;
    return (t - shift_down) & timestamp_mask;
  }
  void convert_times()
  {
    std::vector<media_sample_t> const& samples = input->samples;
    dts.resize(samples.size());
    for (size_t s = 0; s != samples.size(); ++s) dts[s] = to_90k(samples[s].dts);
  }
  uint64_t pts_90k(size_t s) const
  {
    media_sample_t const& sample = input->samples[s];
    return sample.cto == 0 ? dts[s] : to_90k(sample.dts + sample.cto);
  }
};

// Transport packets of one PES packet or table section at a time: begin()
// with its length, then its bytes in any number of pieces; the packet
// headers, the PCR and the stuffing of the last packet go in as the
// packets fill.
class ts_writer_t
{
public:
  explicit ts_writer_t(memory_block_t* out) : out_(out) {}

  // A PCR goes into the first packet when pcr >= 0.
  void begin(unsigned int pid, unsigned int* continuity, size_t size, int64_t pcr, bool random_access)
  {
    pid_ = pid;
    continuity_ = continuity;
    left_ = size;
    pcr_ = pcr;
    random_access_ = random_access;
    first_ = true;
    start_packet();
  }

  void put(unsigned char const* data, size_t n)
  {
    if (n <= room_) {
      memcpy(at_, data, n);
      at_ += n;
      room_ -= n;
      left_ -= n;
      return;
    }
    put_across(data, n);
  }

  // Whether every packet begun was filled with exactly the bytes announced.
  bool complete() const { return left_ == 0 && room_ == 0 && !overrun_; }

  // A table section made by table_section().
  void section(unsigned int pid, unsigned int* continuity, std::vector<unsigned char> const& section_bytes)
  {
    begin(pid, continuity, section_bytes.size(), -1, false);
    put(section_bytes.data(), section_bytes.size());
  }

private:
  // Bytes that fill the packet begun and go on in the next ones.
  void put_across(unsigned char const* data, size_t n)
  {
    while (n != 0) {
      if (room_ == 0) {
        if (left_ == 0) {
          overrun_ = true;
          return;
        }
        start_packet();
      }
      size_t const k = std::min(n, room_);
      memcpy(at_, data, k);
      at_ += k;
      room_ -= k;
      left_ -= k;
      data += k;
      n -= k;
    }
  }

  void start_packet()
  {
    unsigned char* p = out_->grow(packet_size);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>((first_ ? 0x40 : 0) | ((pid_ >> 8) & 0x1f));
    p[2] = static_cast<unsigned char>(pid_ & 0xff);
    // The adaptation field carries the PCR and the random access flag on
    // the first packet, and the stuffing of the last.
    size_t adaptation = 0;
    unsigned char flags = 0;
    if (first_ && (pcr_ >= 0 || random_access_)) {
      adaptation = 2 + (pcr_ >= 0 ? 6 : 0);
      flags = static_cast<unsigned char>((random_access_ ? 0x40 : 0) | (pcr_ >= 0 ? 0x10 : 0));
    }
    size_t room = packet_size - 4 - adaptation;
    if (left_ < room) {
      adaptation += room - left_;  // alone, one byte: the length 0
      room = left_;
    }
    p[3] = static_cast<unsigned char>((adaptation != 0 ? 0x30 : 0x10) | (*continuity_ & 0x0f));
    *continuity_ = (*continuity_ + 1) & 0x0f;
    if (adaptation != 0) {
      // The rest of the packet set to stuffing at once, a fixed length
      // the compiler writes with a few wide stores (a set of the stuffing's
      // own length becomes a string store, slow for a few dozen bytes);
      // the fields and the payload are written over it.
      memset(p + 4, 0xff, packet_size - 4);
      p[4] = static_cast<unsigned char>(adaptation - 1);
      if (adaptation >= 2)
        p[5] = flags;
      if (flags & 0x10) {
        uint64_t const base = static_cast<uint64_t>(pcr_) & timestamp_mask;
        p[6] = static_cast<unsigned char>(base >> 25);
        p[7] = static_cast<unsigned char>(base >> 17);
        p[8] = static_cast<unsigned char>(base >> 9);
        p[9] = static_cast<unsigned char>(base >> 1);
        p[10] = static_cast<unsigned char>(((base & 1) << 7) | 0x7e);
        p[11] = 0;
      }
    }
    at_ = p + 4 + adaptation;
    room_ = room;
    first_ = false;
  }

  memory_block_t* out_;
  unsigned int pid_ = 0;
  unsigned int* continuity_ = nullptr;
  size_t left_ = 0;  // bytes of the packet not yet put
  int64_t pcr_ = -1;
  bool random_access_ = false;
  bool first_ = false;
  bool overrun_ = false;
  unsigned char* at_ = nullptr;
  size_t room_ = 0;  // left in the transport packet being filled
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
uint64_t expected_size(std::vector<track_run_t> const& inputs)
{
  uint64_t media = 0;
  uint64_t samples = 0;
  for (track_run_t const& run : inputs) {
    samples += run.samples.size();
    for (media_sample_t const& sample : run.samples) media += sample.size;
  }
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
    for (media_sample_t const& sample : inputs[i].samples) ranges.push_back(file_range_t{sample.pos, sample.size});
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

  ts_writer_t writer(out);
  unsigned int pat_continuity = 0;
  unsigned int pmt_continuity = 0;
  std::vector<unsigned char> const pat = table_section(pat_section());
  std::vector<unsigned char> const pmt = table_section(pmt_section(streams, streams[pcr_stream].pid));

  // The earliest decoding time, where the throttling table's seconds count
  // from.
  uint64_t first_dts = UINT64_MAX;
  for (size_t i = 0; i != streams.size(); ++i)
    if (!streams[i].done())
      first_dts = std::min(first_dts, streams[i].next_dts());

  range_bytes_t bytes;
  if (!bytes.read(file, ranges, reason))
    return false;
  out->reserve(out->size() + expected_size(inputs));
  unsigned char pes[largest_pes_header];
  std::vector<nal_unit_t> units;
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
      writer.section(pat_pid, &pat_continuity, pat);
      writer.section(pmt_pid, &pmt_continuity, pmt);
      tables_written = true;
    }

    // The payload's size first (its PES header holds it), then the bytes.
    bool const aac = track.codec == codec_t::aac;
    size_t payload = 0;
    size_t end = first + 1;
    unsigned char const* video_bytes = nullptr;
    std::vector<unsigned char> const* prefix = nullptr;
    if (video) {
      video_bytes = bytes.at(stream.first_range + first);
      prefix = samples[first].key ? &stream.prefix.key : &stream.prefix.plain;
      size_t units_bytes = 0;
      if (!sample_nal_units(track, video_bytes, samples[first].size, &units, &units_bytes, reason))
        return false;
      payload = prefix->size() + units_bytes;
    } else {
      // Consecutive frames of one stream share a PES packet.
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
    }

    uint64_t const pts = stream.pts_90k(first);
    size_t const header = pes_header(pes, stream.stream_id, payload, pts, video ? dts : pts);
    int64_t const pcr = pick == pcr_stream ? static_cast<int64_t>((dts - pcr_lead) & timestamp_mask) : -1;
    writer.begin(stream.pid, &stream.continuity, header + payload, pcr, key);
    writer.put(pes, header);
    if (video) {
      writer.put(prefix->data(), prefix->size());
      for (nal_unit_t const& unit : units) {
        writer.put(start_code, sizeof start_code);
        writer.put(video_bytes + unit.at, unit.length);
      }
    } else {
      for (size_t k = first; k != end; ++k) {
        if (aac) {
          unsigned char adts[8];
          stream.adts.write(samples[k].size, adts);
          writer.put(adts, 7);
        }
        writer.put(bytes.at(stream.first_range + k), samples[k].size);
      }
    }
    if (!writer.complete()) {
      *reason = "the MPEG-TS writer lost count of a PES packet's bytes";
      return false;
    }
    stream.next = end;
  }
  seconds->push_back(out->size());
  return true;
}

}  // namespace corvena
