// The MPEG transport stream writer.
#include "output_ts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// One elementary stream while it is written.
struct stream_state_t
{
  track_run_t const* input = nullptr;
  unsigned int pid = 0;
  unsigned int stream_id = 0;
  unsigned int continuity = 0;
  size_t next = 0;  // next sample to write
  // Added to media time before the conversion to 90 kHz, and subtracted
  // after it: the edit list's start and delay.
  uint64_t shift_up = 0;
  uint64_t shift_down = 0;

  // Decoding time (90 kHz) of the next sample, kept as `next` moves.
  uint64_t next_dts = 0;

  bool done() const { return next == input->samples.size(); }
  void move_to(size_t s)
  {
    next = s;
    if (!done())
      next_dts = dts_90k(s);
  }
  uint64_t to_90k(uint64_t media_time) const
  {
    uint32_t const scale = input->track->timescale;
    uint64_t const t = rescale_time(media_time, 90000, scale) + timestamp_start + shift_up;
    return (t - shift_down) & timestamp_mask;
  }
  uint64_t dts_90k(size_t s) const { return to_90k(input->samples[s].dts); }
  uint64_t pts_90k(size_t s) const { return to_90k(input->samples[s].dts + input->samples[s].cto); }
};

class ts_writer_t
{
public:
  explicit ts_writer_t(memory_block_t* out) : out_(out) {}

  // Writes one PES packet (its header, then its payload), or a table
  // section as the header alone, as transport packets on `pid`. A PCR goes
  // into the first packet when pcr >= 0.
  void packets(unsigned int pid, unsigned int* continuity, unsigned char const* header, size_t header_size,
               unsigned char const* payload_bytes, size_t payload_size, int64_t pcr, bool random_access)
  {
    bool first = true;
    size_t size = header_size + payload_size;
    while (size != 0 || first) {
      unsigned char* p = out_->grow(packet_size);
      memset(p, 0xff, packet_size);
      p[0] = 0x47;
      p[1] = static_cast<unsigned char>((first ? 0x40 : 0) | ((pid >> 8) & 0x1f));
      p[2] = static_cast<unsigned char>(pid & 0xff);
      // The adaptation field carries the PCR and the random access flag
      // on the first packet, and the stuffing of the last.
      size_t adaptation = 0;
      unsigned char flags = 0;
      if (first && (pcr >= 0 || random_access)) {
        adaptation = 2 + (pcr >= 0 ? 6 : 0);
        flags = static_cast<unsigned char>((random_access ? 0x40 : 0) | (pcr >= 0 ? 0x10 : 0));
      }
      size_t room = packet_size - 4 - adaptation;
      if (size < room) {
        size_t const stuffing = room - size;
        if (adaptation == 0)
          adaptation = stuffing;  // one byte: the length 0 alone
        else
          adaptation += stuffing;
        room = size;
      }
      p[3] = static_cast<unsigned char>((adaptation != 0 ? 0x30 : 0x10) | (*continuity & 0x0f));
      *continuity = (*continuity + 1) & 0x0f;
      unsigned char* payload = p + 4;
      if (adaptation != 0) {
        p[4] = static_cast<unsigned char>(adaptation - 1);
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
        payload = p + 4 + adaptation;
      }
      // The room is filled from the header first, then the payload.
      size_t const from_header = std::min(room, header_size);
      if (from_header != 0)
        memcpy(payload, header, from_header);
      header += from_header;
      header_size -= from_header;
      if (room > from_header) {
        memcpy(payload + from_header, payload_bytes, room - from_header);
        payload_bytes += room - from_header;
        payload_size -= room - from_header;
      }
      size -= room;
      first = false;
    }
  }

  // A table section made by table_section().
  void section(unsigned int pid, unsigned int* continuity, std::vector<unsigned char> const& section_bytes)
  {
    packets(pid, continuity, section_bytes.data(), section_bytes.size(), nullptr, 0, -1, false);
  }

private:
  memory_block_t* out_;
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

void put_timestamp(std::vector<unsigned char>& v, unsigned int prefix, uint64_t t)
{
  v.push_back(static_cast<unsigned char>((prefix << 4) | ((t >> 29) & 0x0e) | 1));
  v.push_back(static_cast<unsigned char>(t >> 22));
  v.push_back(static_cast<unsigned char>(((t >> 14) & 0xfe) | 1));
  v.push_back(static_cast<unsigned char>(t >> 7));
  v.push_back(static_cast<unsigned char>(((t << 1) & 0xfe) | 1));
}

// The PES header for a payload of `size` bytes; video packets longer than
// the length field holds carry length 0 (unbounded), as the standard allows.
void pes_header(std::vector<unsigned char>& pes, unsigned int stream_id, size_t size, uint64_t pts, uint64_t dts)
{
  bool const with_dts = dts != pts;
  size_t const header_data = with_dts ? 10 : 5;
  size_t const length = 3 + header_data + size;
  pes = {0x00, 0x00, 0x01, static_cast<unsigned char>(stream_id)};
  put_16(pes, length > 0xffff ? 0 : static_cast<unsigned int>(length));
  pes.push_back(0x80);
  pes.push_back(with_dts ? 0xc0 : 0x80);
  pes.push_back(static_cast<unsigned char>(header_data));
  put_timestamp(pes, with_dts ? 3 : 2, pts);
  if (with_dts)
    put_timestamp(pes, 1, dts);
}

unsigned int nal_type(codec_t codec, unsigned char first)
{
  return codec == codec_t::hevc ? (first >> 1) & 0x3f : first & 0x1f;
}

void start_code(std::vector<unsigned char>& v)
{
  static unsigned char const code[] = {0, 0, 0, 1};
  v.insert(v.end(), code, code + 4);
}

// An access unit in Annex B: a delimiter, the parameter sets before a key
// frame, then the sample's NAL units (its own delimiters left out).
bool annex_b(media_track_t const& track, bool key, unsigned char const* data, uint32_t size,
             std::vector<unsigned char>& out, std::string* reason)
{
  static unsigned char const h264_aud[] = {0x09, 0xf0};
  static unsigned char const hevc_aud[] = {0x46, 0x01, 0x50};
  bool const hevc = track.codec == codec_t::hevc;
  start_code(out);
  if (hevc)
    out.insert(out.end(), hevc_aud, hevc_aud + sizeof hevc_aud);
  else
    out.insert(out.end(), h264_aud, h264_aud + sizeof h264_aud);
  if (key) {
    for (auto const& set : track.parameter_sets) {
      start_code(out);
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  unsigned int const aud = hevc ? 35 : 9;
  unsigned int const length_size = track.nal_length_size;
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
      start_code(out);
      out.insert(out.end(), data + at, data + at + length);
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

// Sample bytes for the writer. The samples of a stretch lie close
// together in most files (chunks of the tracks take turns): then the span
// that holds them all is read at once rather than sample by sample.
class sample_reader_t
{
public:
  explicit sample_reader_t(sample_file_t const& file) : file_(file) {}

  bool preload(std::vector<track_run_t> const& runs, std::string* reason)
  {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    uint64_t media = 0;
    for (track_run_t const& run : runs) {
      for (media_sample_t const& sample : run.samples) {
        if (sample.size == 0)
          continue;
        low = std::min(low, sample.pos);
        high = std::max(high, sample.pos + sample.size);
        media += sample.size;
      }
    }
    if (media == 0 || high - low > 2 * media + (uint64_t(1) << 20) || high - low > UINT32_MAX)
      return true;
    span_.resize(high - low);
    if (!file_.read(low, static_cast<uint32_t>(high - low), span_.data(), reason))
      return false;
    span_at_ = low;
    have_span_ = true;
    return true;
  }

  // The sample's bytes, valid until the next call.
  unsigned char const* get(media_sample_t const& sample, std::string* reason)
  {
    if (have_span_ && sample.pos >= span_at_ && sample.pos - span_at_ + sample.size <= span_.size())
      return span_.data() + (sample.pos - span_at_);
    one_.resize(sample.size);
    if (sample.size != 0 && !file_.read(sample.pos, sample.size, one_.data(), reason))
      return nullptr;
    return one_.data();
  }

private:
  sample_file_t const& file_;
  std::vector<unsigned char> span_;
  uint64_t span_at_ = 0;
  bool have_span_ = false;
  std::vector<unsigned char> one_;
};

}  // namespace

sample_file_t::~sample_file_t()
{
  if (owned_)
    close(fd_);
}

bool sample_file_t::open(int fd, char const* filename, uint64_t filesize, std::string* reason)
{
  fd_ = fd;
  if (fd_ < 0) {
    fd_ = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      *reason = std::string("cannot open the file: ") + strerror(errno);
      return false;
    }
    owned_ = true;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != filesize) {
    *reason = "the file changed while it was answered";
    return false;
  }
  filesize_ = filesize;
  return true;
}

bool sample_file_t::read(uint64_t pos, uint32_t size, unsigned char* out, std::string* reason) const
{
  if (pos > filesize_ || size > filesize_ - pos) {
    *reason = "a sample lies outside the file";
    return false;
  }
  uint32_t done = 0;
  while (done < size) {
    ssize_t const n = pread(fd_, out + done, size - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *reason = "the file ends before a sample";
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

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
  std::vector<stream_state_t> streams;
  unsigned int video_id = 0xe0;
  unsigned int audio_id = 0xc0;
  for (size_t i = 0; i != inputs.size(); ++i) {
    stream_state_t stream;
    stream.input = &inputs[i];
    stream.pid = first_stream_pid + static_cast<unsigned int>(i);
    stream.stream_id = inputs[i].track->kind == media_kind_t::video ? video_id++ : audio_id++;
    media_track_t const& track = *inputs[i].track;
    stream.shift_up = rescale_time(track.delay, 90000, track.timescale);
    stream.shift_down = rescale_time(track.media_start, 90000, track.timescale);
    stream.move_to(0);
    streams.push_back(stream);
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
      first_dts = std::min(first_dts, streams[i].dts_90k(0));

  std::vector<unsigned char> pes;
  std::vector<unsigned char> payload;
  sample_reader_t reader(file);
  if (!reader.preload(inputs, reason))
    return false;
  bool tables_written = false;
  for (;;) {
    // The stream whose next sample decodes first.
    size_t pick = streams.size();
    for (size_t i = 0; i != streams.size(); ++i) {
      if (!streams[i].done() && (pick == streams.size() || streams[i].next_dts < streams[pick].next_dts))
        pick = i;
    }
    if (pick == streams.size())
      break;
    stream_state_t& stream = streams[pick];
    media_track_t const& track = *stream.input->track;
    std::vector<media_sample_t> const& samples = stream.input->samples;
    size_t const first = stream.next;
    uint64_t const dts = stream.next_dts;
    bool const key = samples[first].key && track.kind == media_kind_t::video;

    uint64_t const second = dts > first_dts ? (dts - first_dts) / 90000 : 0;
    while (seconds->size() < second) seconds->push_back(out->size());

    if (!tables_written || (key && pick == pcr_stream)) {
      writer.section(pat_pid, &pat_continuity, pat);
      writer.section(pmt_pid, &pmt_continuity, pmt);
      tables_written = true;
    }

    payload.clear();
    if (track.kind == media_kind_t::video) {
      unsigned char const* bytes = reader.get(samples[first], reason);
      if (bytes == nullptr || !annex_b(track, samples[first].key, bytes, samples[first].size, payload, reason))
        return false;
      stream.move_to(first + 1);
    } else {
      sample_entry_t const adts_source = adts_entry(track);
      // Consecutive frames of one stream share a PES packet.
      size_t s = first;
      do {
        media_sample_t const& sample = samples[s];
        unsigned char const* bytes = reader.get(sample, reason);
        if (bytes == nullptr)
          return false;
        if (track.codec == codec_t::aac) {
          if (sample.size > largest_adts_payload) {
            *reason = "an AAC frame of " + std::to_string(sample.size) + " bytes does not fit an ADTS header";
            return false;
          }
          unsigned char adts[7];
          sample_entry_get_adts(&adts_source, sample.size, adts);
          payload.insert(payload.end(), adts, adts + 7);
        }
        payload.insert(payload.end(), bytes, bytes + sample.size);
        ++s;
      } while (s != samples.size() && payload.size() + samples[s].size + 7 <= audio_pes_payload &&
               stream.dts_90k(s) - dts < audio_pes_span);
      stream.move_to(s);
    }

    uint64_t const pts = stream.pts_90k(first);
    pes_header(pes, stream.stream_id, payload.size(), pts, track.kind == media_kind_t::video ? dts : pts);
    int64_t const pcr = pick == pcr_stream ? static_cast<int64_t>((dts - pcr_lead) & timestamp_mask) : -1;
    writer.packets(stream.pid, &stream.continuity, pes.data(), pes.size(), payload.data(), payload.size(), pcr, key);
  }
  seconds->push_back(out->size());
  return true;
}

}  // namespace corvena
