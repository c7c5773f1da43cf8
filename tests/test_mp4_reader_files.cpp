// The reader on real files, checked against ffprobe's packets for the same
// file: per track the sample count, each sample's size, file position,
// key-frame flag and decoding time. Also `corvena info`.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_reader.h"
#include "support.h"

using namespace corvena_test;

namespace {

using Bytes = std::vector<unsigned char>;

struct Packet
{
  int64_t dts = 0;
  uint32_t size = 0;
  uint64_t pos = 0;
  bool key = false;
};

struct Stream
{
  std::string time_base;
  std::vector<Packet> packets;
};

// Splits one compact ffprobe line into a map: index=0|time_base=1/12800 gives 0 under index and
// 1/12800 under time_base. The cut is at the first equals sign, a piece without one is dropped,
// and a repeated key keeps its last value.
std::map<std::string, std::string> fields(std::string const& line)
{
  std::map<std::string, std::string> out;
  std::stringstream in(line);
  std::string item;
  while (std::getline(in, item, '|')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos)
      out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// ffprobe's packets, per stream in decoding order.
std::vector<Stream> probe(std::string const& path)
{
  std::vector<Stream> streams;
  std::string out;
  // With p=0 the compact writer leaves out the section name, so a line starts directly with its
  // first key. EXPECT is used because gtest's ASSERT macros cannot leave a function that returns a
  // value; after a failure the parsing goes on with whatever was printed.
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=index,time_base -of compact=p=0 '" + path + "'", &out), 0);
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto f = fields(line);
    if (f.count("index") == 0)
      continue;
    // Index 1 makes room for streams 0 and 1. resize also cuts, so the streams have to be listed
    // in ascending order, or a later, lower index would drop entries.
    streams.resize(std::stoul(f["index"]) + 1);
    streams[std::stoul(f["index"])].time_base = f["time_base"];
  }

  out.clear();
  EXPECT_EQ(run("ffprobe -v error -show_entries packet=stream_index,dts,size,pos,flags -of compact=p=0 '" + path + "'",
                &out),
            0);
  lines = std::stringstream(out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a starts-with test. Lines of another kind are passed over here,
    // since stoul throws on the empty string that the map yields for a key it does not hold.
    if (line.rfind("stream_index=", 0) != 0)
      continue;
    auto f = fields(line);
    size_t index = std::stoul(f["stream_index"]);
    if (index >= streams.size())
      continue;
    Packet p;
    // ffprobe prints N/A for a value it does not know. stoll then throws, which gtest reports as a
    // failed test, so a gap cannot pass as 0.
    p.dts = std::stoll(f["dts"]);
    p.size = (uint32_t)std::stoul(f["size"]);
    p.pos = std::stoull(f["pos"]);
    p.key = f["flags"].find('K') != std::string::npos;
    streams[index].packets.push_back(p);
  }
  return streams;
}

// Opens and indexes a file for the length of a scope. The constructor leaves ctx null when
// mp4_open fails, so a test has to assert on ctx before it reads moov. The destructor closes the
// file even when an ASSERT returns early.
struct Opened
{
  mp4_context_t* ctx = nullptr;
  explicit Opened(std::string const& path, int verbose = 0)
  {
    int64_t size = (int64_t)read_file(path).size();
    ctx = mp4_open(path.c_str(), size, MP4_OPEN_ALL, verbose);
    if (ctx != nullptr)
      moov_build_index(ctx, ctx->moov);
  }
  ~Opened()
  {
    if (ctx != nullptr)
      mp4_close(ctx);
  }
};

// Compares every track of the movie with ffprobe's stream of the same index.
void expect_matches_ffprobe(std::string const& path, size_t expected_tracks)
{
  // The helper runs over many files, so the path is attached to its failures. A failed ASSERT
  // below ends this call alone, and the caller goes on with its next file.
  SCOPED_TRACE(path);
  Opened file(path);
  ASSERT_NE(file.ctx, nullptr);
  moov_t const* moov = file.ctx->moov;
  std::vector<Stream> streams = probe(path);
  ASSERT_EQ(moov->tracks_, expected_tracks);
  ASSERT_EQ(streams.size(), expected_tracks);

  for (uint32_t t = 0; t != moov->tracks_; ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    trak_t const* trak = moov->traks_[t];
    Stream const& stream = streams[t];
    EXPECT_EQ(stream.time_base, "1/" + std::to_string(trak->mdia_->mdhd_->timescale_));
    ASSERT_NE(trak->samples_, nullptr);
    ASSERT_EQ(trak->samples_size_, stream.packets.size());

    // ffprobe shifts decoding times by the edit list; compare from the first.
    int64_t const shift = (int64_t)trak->samples_[0].pts_ - stream.packets[0].dts;
    // Stops after five mismatches in a track, so that one wrong chunk offset does not print a line
    // for the whole rest.
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i != trak->samples_size_ && mismatches < 5; ++i) {
      samples_t const& s = trak->samples_[i];
      Packet const& p = stream.packets[i];
      // With a first pts_ of 0 and a first dts of -1024, shift is 1024; a sample with pts_ 1536
      // then has to match dts 512. Note that pts_ is compared with ffprobe's decoding time, not
      // its presentation time.
      bool const same = s.size_ == p.size && s.pos_ == p.pos && (bool)s.is_ss_ == p.key &&
                        (int64_t)s.pts_ - shift == p.dts;
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "sample " << i << ": ours size " << s.size_ << " pos " << s.pos_ << " key " << s.is_ss_
                      << " pts " << s.pts_ << "; ffprobe size " << p.size << " pos " << p.pos << " key " << p.key
                      << " dts " << p.dts << " (+" << shift << ")";
      }
    }
    // The end marker: after the last sample, in time and in the file.
    samples_t const& last = trak->samples_[trak->samples_size_ - 1];
    // samples_ holds one entry more than samples_size_ counts, so this index is valid. A forward
    // scan for either start flag ends here at the latest.
    samples_t const& end = trak->samples_[trak->samples_size_];
    EXPECT_GT(end.pts_, last.pts_);
    EXPECT_TRUE(end.is_ss_ && end.is_smooth_ss_);
    EXPECT_EQ(end.size_, 0u);
  }
}

TEST(ReaderFiles, MatchFfprobe)
{
  REQUIRE_TOOL("ffprobe");
  struct Case
  {
    char const* file;
    size_t tracks;
  };
  std::vector<Case> cases = {
    {"h264_aac_bframes.mp4", 2}, {"h264_baseline.mp4", 2},    {"moov_last.mp4", 2},
    {"quicktime.mov", 2},        {"audio_only.m4a", 1},       {"video_only.mp4", 1},
    {"two_audio.mp4", 3},        {"audio_two_tracks.m4a", 2}, {"fragmented.mp4", 2},
    {"fragmented_nomfra.mp4", 2}, {"fragmented_dbmo.mp4", 2}, {"fragmented_mfra.mp4", 2},
    {"fragmented.ismv", 2},
  };
  for (Case const& c : cases)
    expect_matches_ffprobe(fixture(c.file), c.tracks);
}

TEST(ReaderFiles, SampleDescriptionsAndFragmentStarts)
{
  {
    Opened file(fixture("quicktime.mov"));
    ASSERT_NE(file.ctx, nullptr);
    moov_t const* moov = file.ctx->moov;
    sample_entry_t const* video = &moov->traks_[0]->mdia_->minf_->stbl_->stsd_->sample_entries_[0];
    EXPECT_EQ(video->fourcc_, FOURCC('a', 'v', 'c', '1'));
    EXPECT_EQ(video->nal_unit_length_, 4u);
    ASSERT_NE(video->sps_, nullptr);
    // The low five bits of a NAL unit's first byte are its type: 0x67 & 0x1f is 7 and 0x68 & 0x1f
    // is 8. So sps_ and pps_ have to point at the unit itself, behind any length field.
    EXPECT_EQ(video->sps_[0] & 0x1f, 7) << "an SPS NAL unit";
    ASSERT_NE(video->pps_, nullptr);
    EXPECT_EQ(video->pps_[0] & 0x1f, 8) << "a PPS NAL unit";
    // The sound description of version 1 with its esds inside wave.
    sample_entry_t const* audio = &moov->traks_[1]->mdia_->minf_->stbl_->stsd_->sample_entries_[0];
    EXPECT_EQ(audio->wFormatTag, 0x00FF);
    EXPECT_EQ(audio->nChannels, 1u);
    EXPECT_EQ(audio->nSamplesPerSec, 44100u);
    EXPECT_EQ(audio->object_type_id_, 0x40);
    EXPECT_GE(audio->codec_private_data_length_, 2u);
  }
  {
    // Audio fragment starts follow the video key frames at 0, 1, 2 and 3 s.
    Opened file(fixture("h264_aac_bframes.mp4"));
    ASSERT_NE(file.ctx, nullptr);
    trak_t const* audio = file.ctx->moov->traks_[1];
    std::vector<uint64_t> starts;
    for (uint32_t i = 0; i != audio->samples_size_; ++i)
      if (audio->samples_[i].is_smooth_ss_)
        starts.push_back(audio->samples_[i].pts_);
    ASSERT_EQ(starts.size(), 4u);
    for (size_t k = 0; k != starts.size(); ++k) {
      // A fragment starts with the first sound sample at or after the key frame, and an AAC frame
      // lasts 1024 ticks. For k = 1 with samples at multiples of 1024, 44032 is too early and
      // 45056 lies within 44100 to 45123.
      EXPECT_GE(starts[k], k * 44100);
      EXPECT_LT(starts[k], k * 44100 + 1024);
    }
  }
  {
    // A fragmented file: every fragment's first sample starts a fragment and
    // the media duration is the end of the last sample.
    Opened file(fixture("fragmented.mp4"));
    ASSERT_NE(file.ctx, nullptr);
    trak_t const* video = file.ctx->moov->traks_[0];
    uint32_t fragment_starts = 0;
    // The end marker at samples_size_ carries the flag too, so the loop must stop before it; one
    // step further would count 5 starts instead of 4.
    for (uint32_t i = 0; i != video->samples_size_; ++i)
      fragment_starts += video->samples_[i].is_smooth_ss_;
    EXPECT_EQ(fragment_starts, 4u);
    EXPECT_EQ(video->mdia_->mdhd_->duration_, video->samples_[video->samples_size_].pts_);
    EXPECT_EQ(video->chunks_, nullptr);
  }
}

// ------------------------------------------------------------------
// 64-bit chunk offsets: a copy of a file with every stco rewritten as co64.

uint32_t get32(Bytes const& b, size_t at)
{
  return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
void put32(Bytes& b, uint32_t v)
{
  for (int s = 24; s >= 0; s -= 8)
    b.push_back((unsigned char)(v >> s));
}

// Rewrites the boxes in [start, end); offsets at or past `moved_from` grow
// by `delta`.
Bytes rewrite_boxes(Bytes const& in, size_t start, size_t end, uint64_t moved_from, uint64_t delta)
{
  Bytes out;
  for (size_t pos = start; pos + 8 <= end;) {
    uint32_t const size = get32(in, pos);
    std::string const type(in.begin() + (long)pos + 4, in.begin() + (long)pos + 8);
    // A size below 8 cannot cover its own header, and one past end would read outside the parent.
    // Either ends the walk, and the rest of the range is left out of the result.
    if (size < 8 || pos + size > end)
      break;
    Bytes b;
    // These are the containers on the way down to stco. Their sizes are taken from the rewritten
    // children, so the growth of a table passes up through stbl, minf, mdia and trak to moov.
    // Other boxes except stco are copied as they stand.
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      Bytes inner = rewrite_boxes(in, pos + 8, pos + size, moved_from, delta);
      put32(b, (uint32_t)(inner.size() + 8));
      b.insert(b.end(), type.begin(), type.end());
      b.insert(b.end(), inner.begin(), inner.end());
    } else if (type == "stco") {
      uint32_t const n = get32(in, pos + 12);
      // In stco the version word is at 8, the count at 12 and the entries start at 16. Widening
      // adds 4 bytes per entry: 100 entries take 816 bytes instead of 416.
      put32(b, 16 + 8 * n);
      b.insert(b.end(), {'c', 'o', '6', '4'});
      put32(b, get32(in, pos + 8));
      put32(b, n);
      for (uint32_t i = 0; i != n; ++i) {
        uint64_t offset = get32(in, pos + 16 + 4 * i);
        if (offset >= moved_from)
          offset += delta;
        put32(b, (uint32_t)(offset >> 32));
        put32(b, (uint32_t)offset);
      }
    } else {
      b.assign(in.begin() + (long)pos, in.begin() + (long)(pos + size));
    }
    out.insert(out.end(), b.begin(), b.end());
    pos += size;
  }
  return out;
}

// The file with co64 boxes; `delta` receives how far the media moved.
Bytes with_co64(Bytes const& in, uint64_t* delta)
{
  size_t moov = 0;
  for (size_t pos = 0; pos + 8 <= in.size(); pos += get32(in, pos)) {
    if (std::string(in.begin() + (long)pos + 4, in.begin() + (long)pos + 8) == "moov") {
      moov = pos;
      break;
    }
  }
  // Two passes are needed, because the new offsets depend on how much moov grows. The first, with
  // delta 0, just measures. The size depends on the entry counts and not on their values, so the
  // second comes out equally long. With 100 chunks in all, delta is 400.
  size_t const moov_end = moov + get32(in, moov);
  *delta = rewrite_boxes(in, moov, moov_end, 0, 0).size() - (moov_end - moov);
  Bytes out(in.begin(), in.begin() + (long)moov);
  // Media behind moov slides by delta, so offsets from moov_end on are raised. Offsets that point
  // ahead of moov stay, since those bytes do not move.
  Bytes new_moov = rewrite_boxes(in, moov, moov_end, moov_end, *delta);
  out.insert(out.end(), new_moov.begin(), new_moov.end());
  out.insert(out.end(), in.begin() + (long)moov_end, in.end());
  return out;
}

TEST(ReaderFiles, Co64CopyMatchesFfprobeAndTheOriginal)
{
  REQUIRE_TOOL("ffprobe");
  TempDir dir;
  for (char const* name : {"h264_aac_bframes.mp4", "quicktime.mov"}) {
    SCOPED_TRACE(name);
    uint64_t delta = 0;
    std::string const path = dir.file(std::string("co64_") + name);
    write_file(path, with_co64(read_file(fixture(name)), &delta));
    EXPECT_GT(delta, 0u);
    expect_matches_ffprobe(path, 2);

    Opened original(fixture(name));
    Opened copy(path);
    ASSERT_NE(original.ctx, nullptr);
    ASSERT_NE(copy.ctx, nullptr);
    for (uint32_t t = 0; t != 2; ++t) {
      trak_t const* a = original.ctx->moov->traks_[t];
      trak_t const* b = copy.ctx->moov->traks_[t];
      ASSERT_EQ(a->samples_size_, b->samples_size_);
      // This holds for files with their media behind moov. With the media in front, delta would be
      // above 0 while the positions stayed the same.
      for (uint32_t i = 0; i != a->samples_size_; ++i)
        ASSERT_EQ(a->samples_[i].pos_ + delta, b->samples_[i].pos_) << "sample " << i;
    }
  }
}

// ------------------------------------------------------------------
// corvena info

std::string corvena() { return std::string(CORVENA_BINARY_DIR) + "/tools/corvena"; }

TEST(CorvenaInfo, PrintsBoxesMovieAndTracks)
{
  std::string out;
  ASSERT_EQ(run(corvena() + " info '" + fixture("h264_aac_bframes.mp4") + "'", &out), 0) << out;
  for (char const* expected : {"  ftyp  offset 0  size ", "  moov  offset ", "  mdat  offset ", "  timescale: 1000\n",
                               "  duration: 4000 (4.000 s)\n", "track 1:\n  handler: vide\n  format: avc1\n"
                               "  timescale: 12800\n  duration: 4.000 s\n  samples: 100\n"
                               "  key frames: 4 at 0.000 1.000 2.000 3.000\n",
                               "track 2:\n  handler: soun\n  format: mp4a\n  timescale: 44100\n",
                               "  samples: 174\n", "  offsets: 32-bit (stco)\n", "  from fragments: no\n",
                               "  bitrate: "}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }

  out.clear();
  ASSERT_EQ(run(corvena() + " info '" + fixture("fragmented.mp4") + "'", &out), 0) << out;
  EXPECT_NE(out.find("  samples: 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  from fragments: yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  fragmented: yes\n"), std::string::npos) << out;

  TempDir dir;
  uint64_t delta = 0;
  write_file(dir.file("co64.mp4"), with_co64(read_file(fixture("h264_aac_bframes.mp4")), &delta));
  out.clear();
  ASSERT_EQ(run(corvena() + " info '" + dir.file("co64.mp4") + "'", &out), 0) << out;
  EXPECT_NE(out.find("  offsets: 64-bit (co64)\n"), std::string::npos) << out;
}

// A track whose sample table holds no samples keeps no chunks either.
TEST(CorvenaInfo, TrackWithoutSamples)
{
  TempDir dir;
  Bytes file = read_file(fixture("audio_only.m4a"));
  // The search compares the type, which sits four bytes into a box, so stsz ends up as the start
  // of the box. The 20 bytes asked for reach through the sample count at 16 to 19, the last bytes
  // changed below.
  size_t stsz = 0;
  while (stsz + 20 <= file.size() && memcmp(&file[stsz + 4], "stsz", 4) != 0) ++stsz;
  ASSERT_LE(stsz + 20, file.size());
  // version and flags, sample size, then the sample count
  memset(&file[stsz + 16], 0, 4);
  write_file(dir.file("empty.m4a"), file);

  std::string out;
  ASSERT_EQ(run(corvena() + " info '" + dir.file("empty.m4a") + "'", &out), 0) << out;
  EXPECT_NE(out.find("  samples: 0\n  key frames: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  from fragments: no\n"), std::string::npos) << out;
}

TEST(CorvenaInfo, UnreadableFilesFail)
{
  TempDir dir;
  Bytes file = read_file(fixture("h264_aac_bframes.mp4"));
  // Break the size of the first stsz box (inside moov).
  for (size_t i = 0; i + 8 <= file.size(); ++i) {
    if (memcmp(&file[i + 4], "stsz", 4) == 0) {
      // A size of 0 breaks a box deep inside moov and leaves the top-level boxes intact, so the
      // failure has to come from parsing moov.
      file[i] = file[i + 1] = file[i + 2] = file[i + 3] = 0;
      break;
    }
  }
  write_file(dir.file("broken.mp4"), file);

  std::string out;
  EXPECT_NE(run(corvena() + " info '" + dir.file("broken.mp4") + "' 2>&1", &out), 0);
  EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line without -v:\n" << out;

  out.clear();
  EXPECT_NE(run(corvena() + " info '" + dir.file("broken.mp4") + "' -v", &out, true), 0);
  EXPECT_NE(out.find("Error: invalid atom size"), std::string::npos) << out;
  EXPECT_NE(out.find("Error parsing moov header"), std::string::npos) << out;

  out.clear();
  EXPECT_NE(run(corvena() + " info '" + dir.file("missing.mp4") + "' 2>&1", &out), 0);
  EXPECT_NE(run(corvena() + " info 2>&1", &out), 0);
}

}  // namespace
