// End to end: cut every fixture with a table of time ranges and check the
// answers with ffmpeg/ffprobe. The expected sample ranges are worked out
// here from the source's own packet list as ffprobe reports it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::run;
using corvena_test::TempDir;

namespace {

using corvena_test::be32;
using corvena_test::be64;

struct Packet
{
  int64_t dts = 0;
  int64_t duration = 0;
  uint64_t pos = 0;
  uint64_t size = 0;
  bool key = false;
};

struct Stream
{
  std::string type;        // "video", "audio"
  uint32_t timescale = 0;  // from the time base 1/N
  std::vector<Packet> packets;
};

std::string quote(std::string const& s)
{
  return "'" + s + "'";
}

std::map<std::string, std::string> fields_of(std::string const& line)
{
  std::map<std::string, std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '|')) {
    size_t eq = field.find('=');
    if (eq != std::string::npos)
      fields[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return fields;
}

// The streams of a file and their packets in decoding order.
std::vector<Stream> probe(std::string const& file)
{
  std::string out;
  int status =
      run("ffprobe -v error -show_entries "
          "stream=index,codec_type,time_base:packet=stream_index,dts,duration,size,pos,flags "
          "-of compact=p=0 " +
              quote(file),
          &out);
  EXPECT_EQ(status, 0) << file;
  std::vector<Stream> streams;
  std::vector<std::map<std::string, std::string>> packets;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto fields = fields_of(line);
    if (fields.count("stream_index"))
      packets.push_back(fields);
    else if (fields.count("index")) {
      size_t index = std::stoul(fields["index"]);
      if (streams.size() <= index)
        streams.resize(index + 1);
      streams[index].type = fields["codec_type"];
      std::string base = fields["time_base"];
      streams[index].timescale = static_cast<uint32_t>(std::stoul(base.substr(base.find('/') + 1)));
    }
  }
  for (auto& fields : packets) {
    size_t index = std::stoul(fields["stream_index"]);
    if (index >= streams.size())
      continue;
    Packet p;
    p.dts = std::stoll(fields["dts"]);
    p.duration = fields["duration"] == "N/A" ? 0 : std::stoll(fields["duration"]);
    p.size = std::stoull(fields["size"]);
    p.pos = fields["pos"] == "N/A" ? 0 : std::stoull(fields["pos"]);
    p.key = fields["flags"].find('K') != std::string::npos;
    streams[index].packets.push_back(p);
  }
  return streams;
}

// Bytes [pos, pos + size) of a file; fewer when the file ends before.
std::vector<unsigned char> read_range(std::string const& path, uint64_t pos, uint64_t size)
{
  std::vector<unsigned char> bytes(size);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return {};
  ssize_t got = pread(fd, bytes.data(), size, static_cast<off_t>(pos));
  close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// The movie time scale, from the file's mvhd (the first child of moov in
// every file written by the usual muxers).
uint32_t movie_timescale(std::string const& path)
{
  uint64_t pos = 0;
  for (;;) {
    std::vector<unsigned char> head = read_range(path, pos, 16);
    if (head.size() < 16)
      return 0;
    uint64_t size = be32(head.data());
    uint32_t type = be32(head.data() + 4);
    uint64_t header = 8;
    if (size == 1) {
      size = static_cast<uint64_t>(be32(head.data() + 8)) << 32 | be32(head.data() + 12);
      header = 16;
    }
    if (type == 0x6d6f6f76) {  // moov
      std::vector<unsigned char> mvhd = read_range(path, pos + header, 32);
      if (mvhd.size() < 32 || be32(mvhd.data() + 4) != 0x6d766864)
        return 0;
      unsigned char const* payload = mvhd.data() + 8;
      return payload[0] == 1 ? be32(payload + 20) : be32(payload + 12);
    }
    if (size < 8)
      return 0;
    pos += size;
  }
}

// Every chunk offset of the answer's moov points into the media the answer
// carries: [first byte of the mdat payload, end of the file).
void check_chunk_offsets(std::vector<unsigned char> const& file)
{
  std::vector<uint64_t> offsets;
  uint64_t payload_start = 0;
  bool mdat_found = false;
  auto walk = [&](auto&& self, size_t begin, size_t end) -> void {
    while (begin + 8 <= end) {
      uint64_t size = be32(&file[begin]);
      uint32_t type = be32(&file[begin + 4]);
      size_t header = 8;
      if (size == 1) {
        size = be64(&file[begin + 8]);
        header = 16;
      }
      ASSERT_GE(size, header);
      ASSERT_LE(size, end - begin);
      if (type == 0x6d646174 && !mdat_found) {  // mdat
        mdat_found = true;
        payload_start = begin + header;
      }
      if (type == 0x6d6f6f76 || type == 0x7472616b || type == 0x6d646961 || type == 0x6d696e66 ||
          type == 0x7374626c)  // moov trak mdia minf stbl
        self(self, begin + header, begin + size);
      if (type == 0x7374636f || type == 0x636f3634) {  // stco co64
        bool co64 = type == 0x636f3634;
        uint32_t entries = be32(&file[begin + 12]);
        ASSERT_LE(16 + uint64_t(entries) * (co64 ? 8 : 4), size);
        for (uint32_t i = 0; i != entries; ++i)
          offsets.push_back(co64 ? be64(&file[begin + 16 + 8 * i]) : be32(&file[begin + 16 + 4 * i]));
      }
      begin += size;
    }
  };
  walk(walk, 0, file.size());
  ASSERT_TRUE(mdat_found);
  EXPECT_FALSE(offsets.empty());
  for (uint64_t offset : offsets) {
    EXPECT_GE(offset, payload_start);
    EXPECT_LT(offset, file.size());
  }
}

// The sample ranges the alignment rules give: video (tracks with sync
// samples) first, then the others following the times the video decided.
struct Track
{
  bool sync_table;
  uint32_t timescale;
  std::vector<uint64_t> times;  // decoding time of each sample, and the end
  std::vector<bool> key;
};

uint32_t first_at_or_after(Track const& t, uint64_t time)
{
  uint32_t n = static_cast<uint32_t>(t.key.size());
  for (uint32_t j = 0; j != n; ++j) {
    if (t.times[j] >= time)
      return j;
  }
  return n;
}

uint32_t key_at_or_before(Track const& t, uint32_t j)
{
  if (!t.sync_table)
    return j;
  uint32_t last = 0;
  for (uint32_t k = 0; k < t.key.size() && k <= j; ++k) {
    if (t.key[k])
      last = k;
  }
  return last;
}

struct Expected
{
  int status;
  std::vector<uint32_t> start, end;
};

Expected expected_ranges(std::vector<Track> const& tracks, uint32_t movie_scale, float start_s, float end_s)
{
  Expected e;
  e.start.assign(tracks.size(), 0);
  e.end.assign(tracks.size(), 0);
  uint64_t start = static_cast<uint64_t>(static_cast<double>(start_s) * movie_scale + 0.5);
  uint64_t end = static_cast<uint64_t>(static_cast<double>(end_s) * movie_scale + 0.5);
  for (int pass = 0; pass != 2; ++pass) {
    for (size_t i = 0; i != tracks.size(); ++i) {
      Track const& t = tracks[i];
      if (t.sync_table != (pass == 0))
        continue;
      uint32_t n = static_cast<uint32_t>(t.key.size());
      if (start != 0) {
        uint32_t k = key_at_or_before(t, first_at_or_after(t, start * t.timescale / movie_scale));
        e.start[i] = k;
        start = t.times[k] * movie_scale / t.timescale;
      }
      if (end == 0) {
        e.end[i] = n;
      } else {
        uint32_t j = first_at_or_after(t, end * t.timescale / movie_scale);
        uint32_t k = j >= n ? n : key_at_or_before(t, j);
        e.end[i] = k;
        end = t.times[k] * movie_scale / t.timescale;
      }
    }
  }
  e.status = start < end || end == 0 ? 200 : 415;
  // A track left empty before its end would cut the others short; a movie
  // with nothing left is no answer either.
  bool any = false;
  for (size_t i = 0; i != tracks.size(); ++i) {
    if (e.start[i] == e.end[i] && e.end[i] != tracks[i].key.size())
      e.status = 415;
    if (e.start[i] < e.end[i])
      any = true;
  }
  if (!any)
    e.status = 415;
  return e;
}

std::string corvena()
{
  return std::string(CORVENA_BINARY_DIR) + "/tools/corvena";
}

// Runs the command line cut and returns the status it reports through its
// exit status.
int cut(std::string const& source, std::string const& query, std::string const& out)
{
  std::string output;
  int rc = run(quote(corvena()) + " cut " + quote(source) + " " + quote(query) + " -o " + quote(out), &output, true);
  switch (rc) {
    case 0:
      return 200;
    case 3:
      return 403;
    case 4:
      return 404;
    case 5:
      return 415;
  }
  ADD_FAILURE() << "corvena cut failed (" << rc << "): " << output;
  return -1;
}

// Tracks as the alignment sees them, from the packet lists: decoding times
// counted from the first sample (edit lists shift all of them alike).
std::vector<Track> tracks_of(std::vector<Stream> const& streams)
{
  std::vector<Track> tracks;
  for (Stream const& s : streams) {
    Track t;
    t.timescale = s.timescale;
    t.sync_table = s.type == "video";
    for (Packet const& p : s.packets) {
      t.times.push_back(static_cast<uint64_t>(p.dts - s.packets.front().dts));
      t.key.push_back(p.key);
    }
    t.times.push_back(s.packets.empty() ? 0 : t.times.back() + s.packets.back().duration);
    tracks.push_back(t);
  }
  return tracks;
}

struct Query
{
  char const* name;
  char const* text;
  float start, end;
};

Query const queries[] = {
    {"whole file", "", 0, 0},
    {"start inside a GOP", "start=1.5", 1.5f, 0},
    {"start on a key frame", "start=2", 2, 0},
    {"start and end", "start=1.3&end=3.2", 1.3f, 3.2f},
    {"end beyond the duration", "end=100", 0, 100},
    {"start beyond the duration", "start=100", 100, 0},
    {"end before start", "start=3&end=1", 3, 1},
    // The video end aligns down to its first sample: video keeps nothing
    // while audio would run on (refused); audio alone is cut normally.
    {"end inside the first GOP", "end=0.5", 0, 0.5f},
};

void check_source(std::string const& source, std::vector<Query> const& table)
{
  std::string const name = source.substr(source.rfind('/') + 1);
  std::vector<Stream> const streams = probe(source);
  ASSERT_FALSE(streams.empty());
  uint32_t const movie_scale = movie_timescale(source);
  ASSERT_NE(movie_scale, 0u);

  std::vector<Track> const tracks = tracks_of(streams);

  TempDir dir;
  for (Query const& q : table) {
    SCOPED_TRACE(name + ": " + q.name);
    Expected const e = expected_ranges(tracks, movie_scale, q.start, q.end);
    std::string const out = dir.file("out.mp4");
    std::remove(out.c_str());
    ASSERT_EQ(cut(source, q.text, out), e.status);
    if (e.status != 200)
      continue;

    std::string errors;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + quote(out) + " -map 0 -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "");

    std::vector<unsigned char> const out_bytes = read_file(out);
    check_chunk_offsets(out_bytes);
    std::vector<Stream> const cut_streams = probe(out);
    size_t o = 0;
    for (size_t i = 0; i != streams.size(); ++i) {
      if (e.start[i] == e.end[i])
        continue;  // left out of the answer
      SCOPED_TRACE("stream " + std::to_string(i));
      ASSERT_LT(o, cut_streams.size());
      Stream const& got = cut_streams[o++];
      EXPECT_EQ(got.type, streams[i].type);
      ASSERT_EQ(got.packets.size(), e.end[i] - e.start[i]);
      if (got.type == "video") {
        EXPECT_TRUE(got.packets.front().key);
      }
      for (size_t j = 0; j != got.packets.size(); ++j) {
        Packet const& a = streams[i].packets[e.start[i] + j];
        Packet const& b = got.packets[j];
        ASSERT_EQ(b.size, a.size) << "packet " << j;
        EXPECT_EQ(b.dts - got.packets.front().dts, a.dts - streams[i].packets[e.start[i]].dts) << "packet " << j;
        EXPECT_EQ(b.key, a.key) << "packet " << j;
        ASSERT_LE(b.pos + b.size, out_bytes.size());
        std::vector<unsigned char> const source_packet = read_range(source, a.pos, a.size);
        ASSERT_EQ(source_packet.size(), a.size);
        EXPECT_EQ(0, memcmp(&out_bytes[b.pos], source_packet.data(), a.size)) << "packet " << j;
      }
    }
    EXPECT_EQ(o, cut_streams.size());
  }
}

// A source whose media runs beyond 4 GiB (a sparse file: 5 GiB of nothing
// before the first kept chunk): the cuts carry only the kept range.
TEST(CutLargeSource, MediaBeyondFourGiB)
{
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("ffmpeg");
  std::string const original = fixture("h264_aac_bframes.mp4");
  std::vector<Stream> const streams = probe(original);
  Expected const e = expected_ranges(tracks_of(streams), movie_timescale(original), queries[3].start, queries[3].end);
  uint64_t first_kept = UINT64_MAX;
  for (size_t i = 0; i != streams.size(); ++i) first_kept = std::min(first_kept, streams[i].packets[e.start[i]].pos);

  TempDir dir;
  std::string const source = dir.file("large.mp4");
  ASSERT_NO_THROW(corvena_test::write_sparse_copy(original, source, first_kept, uint64_t(5) << 30));
  std::vector<Stream> const moved = probe(source);
  ASSERT_EQ(moved.size(), streams.size());
  EXPECT_GT(moved[0].packets.back().pos, uint64_t(5) << 30);
  check_source(source, {queries[1], queries[3]});

  // The answer holds the kept media, not the hole in front of it.
  std::string const out = dir.file("cut.mp4");
  ASSERT_EQ(cut(source, queries[1].text, out), 200);
  EXPECT_LT(read_range(out, 0, 1 << 20).size(), size_t(1) << 20);
}

std::string test_name(::testing::TestParamInfo<char const*> const& info)
{
  std::string name = info.param;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  }
  return name;
}

class CutFixture : public ::testing::TestWithParam<char const*>
{
};

TEST_P(CutFixture, DecodesAndKeepsTheAlignedSamples)
{
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("ffmpeg");
  check_source(fixture(GetParam()), std::vector<Query>(std::begin(queries), std::end(queries)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CutFixture,
                         ::testing::Values("h264_aac_bframes.mp4", "h264_baseline.mp4", "quicktime.mov",
                                           "audio_only.m4a", "video_only.mp4", "two_audio.mp4", "audio_two_tracks.m4a",
                                           "moov_last.mp4",
                                           // answered as plain progressive files
                                           "fragmented.mp4", "fragmented_dbmo.mp4", "fragmented_mfra.mp4",
                                           "fragmented.ismv"),
                         test_name);

}  // namespace
