// Adaptive answers through mp4_process: the query values that ask for
// them, playlists whose segments partition every track's samples, fMP4
// segments whose decoding times continue each other, answers that do not
// depend on where the media lie in the file, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "adaptive.h"
#include "moov.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "mp4_reader.h"
#include "output_ts.h"
#include "sample_bytes.h"
#include "support.h"

namespace {

using corvena_test::be32;
using corvena_test::be64;
using corvena_test::fixture;
using corvena_test::read_file;
using corvena_test::TempDir;
using corvena_test::write_file;

struct options_t
{
  mp4_split_options_t* options = mp4_split_options_init();
  ~options_t() { mp4_split_options_exit(options); }
};

// The answer's bytes, file ranges read from the source.
struct answer_t
{
  int status = 0;
  std::vector<unsigned char> bytes;
  std::vector<uint64_t> throttle;  // the options' byte_offsets
  size_t file_ranges = 0;          // buckets that are ranges of the source
};

size_t file_buckets(bucket_t const* head)
{
  size_t n = 0;
  if (head != nullptr) {
    bucket_t const* b = head;
    do {
      n += b->type_ != BUCKET_TYPE_MEMORY;
      b = b->next_;
    } while (b != head);
  }
  return n;
}

// The bytes of an answer's buckets, file ranges read from the source; the
// buckets are released.
std::vector<unsigned char> answer_bytes(bucket_t* head, std::vector<unsigned char> const& source)
{
  std::vector<unsigned char> bytes;
  if (head != nullptr) {
    bucket_t const* b = head;
    do {
      if (b->type_ == BUCKET_TYPE_MEMORY) {
        unsigned char const* p = static_cast<unsigned char const*>(b->buf_);
        bytes.insert(bytes.end(), p, p + b->size_);
      } else {
        bytes.insert(bytes.end(), source.begin() + static_cast<long>(b->offset_),
                     source.begin() + static_cast<long>(b->offset_ + b->size_));
      }
      b = b->next_;
    } while (b != head);
  }
  buckets_exit(head);
  return bytes;
}

// set_host_options, when given, sets what the host would (the URL name,
// the container of HLS segments).
answer_t answer(std::string const& path, std::string const& query, float segment_seconds = 1.0f,
                std::function<void(mp4_split_options_t*)> const& set_host_options = {})
{
  options_t o;
  EXPECT_EQ(mp4_split_options_set(o.options, query.c_str(), query.size()), 1);
  o.options->segment_seconds = segment_seconds;
  if (set_host_options)
    set_host_options(o.options);
  bucket_t* head = nullptr;
  std::vector<unsigned char> const source = read_file(path);
  answer_t result;
  result.status = mp4_process(path.c_str(), source.size(), 0, &head, o.options);
  result.throttle.assign(o.options->byte_offsets, o.options->byte_offsets + o.options->seconds);
  result.file_ranges = file_buckets(head);
  result.bytes = answer_bytes(head, source);
  return result;
}

std::vector<std::string> playlist_uris(std::string const& text)
{
  std::vector<std::string> uris;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#')
      uris.push_back(line);
  return uris;
}

TEST(AdaptiveOptions, NewValuesExtendTheParser)
{
  struct row_t
  {
    char const* query;
    output_format_t format;
    uint32_t track;
    uint32_t segment;
    float start;
  };
  row_t const rows[] = {
      {"format=m3u8", OUTPUT_FORMAT_M3U8, 0, 0, 0},
      {"format=mpd&track=2", OUTPUT_FORMAT_MPD, 2, 0, 0},
      {"format=m4s&track=1&segment=7", OUTPUT_FORMAT_M4S, 1, 7, 0},
      {"format=init", OUTPUT_FORMAT_INIT, 0, 0, 0},
      // New names come last: prefixes keep selecting what they selected.
      {"t=3&se=4&s=5", OUTPUT_FORMAT_MP4, 3, 4, 5},
      // What the values meant before stays: prefixes of flv and ts, and no
      // prefix of the new values.
      {"format=", OUTPUT_FORMAT_FLV, 0, 0, 0},
      {"format=t", OUTPUT_FORMAT_TS, 0, 0, 0},
      {"format=m", OUTPUT_FORMAT_MP4, 0, 0, 0},
      {"format=m3u", OUTPUT_FORMAT_MP4, 0, 0, 0},
      {"format=mpd1", OUTPUT_FORMAT_MP4, 0, 0, 0},
      // A word without a value, as segment URLs end, is ignored.
      {"format=ts&start=6.000&segment-2.ts", OUTPUT_FORMAT_TS, 0, 0, 6},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.query);
    options_t o;
    ASSERT_EQ(mp4_split_options_set(o.options, row.query, strlen(row.query)), 1);
    EXPECT_EQ(o.options->output_format, row.format);
    EXPECT_EQ(o.options->track_id, row.track);
    EXPECT_EQ(o.options->segment, row.segment);
    EXPECT_EQ(o.options->start, row.start);
  }
}

// The sample ranges a segment URL's query selects in each track.
std::vector<std::pair<unsigned int, unsigned int>> selected(std::string const& path, std::string const& query)
{
  options_t o;
  EXPECT_EQ(mp4_split_options_set(o.options, query.c_str(), query.size()), 1);
  mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(read_file(path).size()), MP4_OPEN_ALL, 0);
  EXPECT_NE(context, nullptr);
  unsigned int starts[MAX_TRACKS] = {0};
  unsigned int ends[MAX_TRACKS] = {0};
  EXPECT_EQ(mp4_split(context, starts, ends, o.options), 1);
  std::vector<std::pair<unsigned int, unsigned int>> ranges;
  for (unsigned int i = 0; i != context->moov->tracks_; ++i) ranges.emplace_back(starts[i], ends[i]);
  ranges.emplace_back(0, 0);
  for (unsigned int i = 0; i != context->moov->tracks_; ++i)
    ranges.back().second += context->moov->traks_[i]->samples_size_;
  mp4_close(context);
  return ranges;
}

TEST(AdaptivePlaylists, SegmentsPartitionEveryTrack)
{
  for (char const* name : {"h264_aac_bframes.mp4", "two_audio.mp4", "audio_two_tracks.m4a", "video_only.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = fixture(name);
    answer_t const playlist = answer(path, "format=m3u8&track=1");
    ASSERT_EQ(playlist.status, 200);
    std::vector<std::string> const uris = playlist_uris(std::string(playlist.bytes.begin(), playlist.bytes.end()));
    // One-second segments of a four-second movie with a key frame a second.
    ASSERT_EQ(uris.size(), 4u);
    std::vector<unsigned int> next;
    unsigned int covered = 0;
    unsigned int total = 0;
    for (std::string const& uri : uris) {
      SCOPED_TRACE(uri);
      std::vector<std::pair<unsigned int, unsigned int>> ranges = selected(path, uri.substr(uri.find('?') + 1));
      total = ranges.back().second;
      ranges.pop_back();
      next.resize(ranges.size(), 0);
      for (size_t t = 0; t != ranges.size(); ++t) {
        EXPECT_EQ(ranges[t].first, next[t]) << "track " << t + 1 << " does not continue the previous segment";
        EXPECT_GT(ranges[t].second, ranges[t].first) << "track " << t + 1 << " has an empty segment";
        covered += ranges[t].second - ranges[t].first;
        next[t] = ranges[t].second;
      }
    }
    EXPECT_EQ(covered, total);
  }
}

// One sample of an fMP4 media segment as its moof describes it, with
// its bytes from the mdat.
struct fragment_sample_t
{
  uint32_t duration = 0;
  uint32_t flags = 0;
  uint32_t cto = 0;
  std::vector<unsigned char> bytes;

  bool operator==(fragment_sample_t const&) const = default;
};

// (track id, decoding time, samples, summed durations) of each traf of an
// fMP4 media segment.
struct traf_row_t
{
  uint32_t track;
  uint64_t decode_time;
  std::vector<fragment_sample_t> samples;
  uint64_t duration;
};

// Reads the moof: a tfhd (its data offsets counting from the moof, with
// or without defaults of the samples' duration and flags), a tfdt, then
// track runs whose samples lie in the mdat that follows the moof.
std::vector<traf_row_t> read_moof(std::vector<unsigned char> const& segment)
{
  std::vector<traf_row_t> rows;
  EXPECT_GE(segment.size(), 16u);
  EXPECT_EQ(memcmp(segment.data() + 4, "moof", 4), 0);
  uint64_t const moof_end = be32(segment.data());
  EXPECT_EQ(memcmp(segment.data() + moof_end + 4, "mdat", 4), 0);
  EXPECT_EQ(moof_end + be32(segment.data() + moof_end), segment.size());
  for (uint64_t at = 8; at + 8 <= moof_end;) {
    uint64_t const size = be32(segment.data() + at);
    if (memcmp(segment.data() + at + 4, "traf", 4) == 0) {
      traf_row_t row = {};
      std::vector<std::string> order;
      uint32_t default_duration = 0;
      uint32_t default_flags = 0;
      for (uint64_t c = at + 8; c + 8 <= at + size;) {
        unsigned char const* box = segment.data() + c;
        std::string const type(reinterpret_cast<char const*>(box + 4), 4);
        if (order.empty() || order.back() != type)
          order.push_back(type);
        if (type == "tfhd") {
          uint32_t const flags = be32(box + 8) & 0xffffff;
          EXPECT_EQ(flags & ~0x020028u, 0u);  // only base-is-moof and the two defaults
          EXPECT_NE(flags & 0x020000, 0u);
          row.track = be32(box + 12);
          unsigned char const* field = box + 16;
          if (flags & 0x08) {
            default_duration = be32(field);
            field += 4;
          }
          if (flags & 0x20)
            default_flags = be32(field);
        } else if (type == "tfdt") {
          row.decode_time = be64(box + 12);
        } else if (type == "trun") {
          uint32_t const flags = be32(box + 8) & 0xffffff;
          EXPECT_EQ(flags & ~0xb05u, 0u);
          EXPECT_NE(flags & 0x001, 0u);
          EXPECT_NE(flags & 0x200, 0u);
          uint32_t const count = be32(box + 12);
          uint64_t data = be32(box + 16);
          unsigned char const* field = box + 20;
          uint32_t first_flags = default_flags;
          if (flags & 0x004) {
            first_flags = be32(field);
            field += 4;
          }
          for (uint32_t i = 0; i != count; ++i) {
            fragment_sample_t sample;
            sample.duration = default_duration;
            sample.flags = i == 0 ? first_flags : default_flags;
            if (flags & 0x100) {
              sample.duration = be32(field);
              field += 4;
            }
            uint32_t const bytes = be32(field);
            field += 4;
            if (flags & 0x800) {
              sample.cto = be32(field);
              field += 4;
            }
            // Every sample lies inside the mdat that follows the moof.
            EXPECT_GE(data, moof_end + 8);
            EXPECT_LE(data + bytes, segment.size());
            if (data >= moof_end + 8 && data + bytes <= segment.size())
              sample.bytes.assign(segment.begin() + static_cast<long>(data),
                                  segment.begin() + static_cast<long>(data + bytes));
            data += bytes;
            row.duration += sample.duration;
            row.samples.push_back(std::move(sample));
          }
          EXPECT_EQ(field, box + be32(box));
        }
        c += be32(box);
      }
      EXPECT_EQ(order, (std::vector<std::string>{"tfhd", "tfdt", "trun"}));
      rows.push_back(std::move(row));
    }
    at += size;
  }
  return rows;
}

// A URL name longer than a manifest line's buffer is written whole.
TEST(AdaptivePlaylists, LongUrlNamesAreWrittenWhole)
{
  std::string const name = std::string(700, 'n') + ".mp4";
  for (char const* query : {"format=m3u8", "format=mpd"}) {
    SCOPED_TRACE(query);
    answer_t const made = answer(fixture("two_audio.mp4"), query, 1.0f, [&name](mp4_split_options_t* options) {
      options->hls_fmp4 = 1;
      options->url_name = name.c_str();
    });
    ASSERT_EQ(made.status, 200);
    std::string const text(made.bytes.begin(), made.bytes.end());
    auto count = [&text](std::string const& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
      return n;
    };
    // The master playlist and the manifest name the file at least twice.
    EXPECT_GE(count(name + "?"), 2u);
    EXPECT_EQ(count(name + "?"), count(name.substr(0, 700))) << "a name cut short";
  }
}

TEST(AdaptiveSegments, FragmentsContinueEachOther)
{
  std::string const path = fixture("h264_aac_bframes.mp4");
  std::map<uint32_t, uint64_t> next_time;
  std::map<uint32_t, uint32_t> samples;
  for (int segment = 1; segment <= 4; ++segment) {
    for (uint32_t track : {1u, 2u}) {
      SCOPED_TRACE(segment);
      answer_t const media =
          answer(path, "format=m4s&track=" + std::to_string(track) + "&segment=" + std::to_string(segment));
      ASSERT_EQ(media.status, 200);
      std::vector<traf_row_t> const rows = read_moof(media.bytes);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].track, track);
      EXPECT_EQ(rows[0].decode_time, next_time[track]);
      next_time[track] = rows[0].decode_time + rows[0].duration;
      samples[track] += static_cast<uint32_t>(rows[0].samples.size());
    }
  }
  EXPECT_EQ(samples[1], 100u);
  EXPECT_EQ(samples[2], 174u);
  EXPECT_EQ(answer(path, "format=m4s&track=1&segment=5").status, 404);
}

// The answer made from the sample index (the road of movies a compact
// movie cannot hold), bytes as in answer().
answer_t answer_from_index(std::string const& path, std::string const& query)
{
  options_t o;
  EXPECT_EQ(mp4_split_options_set(o.options, query.c_str(), query.size()), 1);
  o.options->segment_seconds = 1.0f;
  std::vector<unsigned char> const source = read_file(path);
  mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(source.size()), MP4_OPEN_ALL, 0);
  EXPECT_NE(context, nullptr);
  EXPECT_EQ(moov_build_index(context, context->moov), 1);
  mp4_timeline_t* timeline = mp4_timeline_init(context);
  bucket_t* head = nullptr;
  answer_t result;
  result.status = mp4_adaptive_process(context, timeline, -1, path.c_str(), source.size(), &head, o.options);
  result.bytes = answer_bytes(head, source);
  mp4_timeline_exit(timeline);
  mp4_close(context);
  return result;
}

TEST(AdaptiveSegments, CompactMovieAndSampleIndexGiveTheSameAnswers)
{
  for (char const* name : {"h264_aac_bframes.mp4", "two_audio.mp4", "audio_only.m4a", "h264_baseline.mp4"}) {
    for (char const* query :
         {"format=m3u8", "format=m3u8&track=2", "format=mpd", "format=init&track=1", "format=m4s&track=1&segment=2",
          "format=m4s&start=1&end=2", "format=ts&start=1&end=3", "format=ts&segment=4", "format=ts&track=2&start=2"}) {
      SCOPED_TRACE(std::string(name) + "?" + query);
      std::string const path = fixture(name);
      answer_t const compact = answer(path, query);
      answer_t const index = answer_from_index(path, query);
      EXPECT_EQ(compact.status, index.status);
      EXPECT_TRUE(compact.bytes == index.bytes);
    }
  }
}

TEST(AdaptiveSegments, CodecWithoutTransportStreamMappingIsRefused)
{
  // The audio sample description renamed to a codec MPEG-TS has no
  // mapping for here.
  TempDir dir;
  std::vector<unsigned char> bytes = read_file(fixture("h264_aac_bframes.mp4"));
  unsigned char const mp4a[] = {'m', 'p', '4', 'a'};
  auto at = std::search(bytes.begin(), bytes.end(), mp4a, mp4a + 4);
  ASSERT_NE(at, bytes.end());
  memcpy(&*at, "alac", 4);
  std::string const path = dir.file("alac.mp4");
  write_file(path, bytes);
  EXPECT_EQ(answer(path, "format=ts&start=1&end=2").status, 415);
  EXPECT_EQ(answer(path, "format=ts&track=1&start=1&end=2").status, 200);
  EXPECT_EQ(answer(path, "format=m3u8").status, 200);
}

TEST(AdaptiveSegments, TransportStreamIsThrottledLikeACut)
{
  // One entry a second of playback: where the data of that many seconds
  // have been written, the last one the whole answer.
  answer_t const ts = answer(fixture("h264_aac_bframes.mp4"), "format=ts&start=1&end=4");
  ASSERT_EQ(ts.status, 200);
  ASSERT_EQ(ts.throttle.size(), 3u);
  EXPECT_LT(ts.throttle[0], ts.throttle[1]);
  EXPECT_LT(ts.throttle[1], ts.throttle[2]);
  EXPECT_EQ(ts.throttle.back(), ts.bytes.size());
  EXPECT_EQ(ts.throttle[0] % 188, 0u);
  // Playlists and fMP4 segments are not throttled.
  EXPECT_TRUE(answer(fixture("h264_aac_bframes.mp4"), "format=m4s&start=1&end=4").throttle.empty());
  EXPECT_TRUE(answer(fixture("h264_aac_bframes.mp4"), "format=m3u8").throttle.empty());
}

TEST(AdaptiveSegments, TransportStreamStartsWithTablesAndKeyFrame)
{
  answer_t const ts = answer(fixture("h264_aac_bframes.mp4"), "format=ts&start=1&end=2");
  ASSERT_EQ(ts.status, 200);
  ASSERT_EQ(ts.bytes.size() % 188, 0u);
  std::vector<unsigned int> pids;
  for (size_t at = 0; at < ts.bytes.size(); at += 188) {
    ASSERT_EQ(ts.bytes[at], 0x47);
    pids.push_back((ts.bytes[at + 1] & 0x1fu) << 8 | ts.bytes[at + 2]);
  }
  EXPECT_EQ(pids[0], 0u);
  EXPECT_EQ(pids[1], 0x1000u);
  // The first video packet: random access, and Annex B with a delimiter
  // then the parameter sets.
  size_t video = 2 * 188;
  while (pids[video / 188] != 0x100) video += 188;
  unsigned char const* p = ts.bytes.data() + video;
  ASSERT_EQ(p[3] & 0x20, 0x20);
  EXPECT_EQ(p[5] & 0x40, 0x40);
  unsigned char const* pes = p + 5 + p[4];
  unsigned char const* es = pes + 9 + pes[8];
  unsigned char const aud_sps[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(es, aud_sps, sizeof aud_sps), 0);
  EXPECT_EQ(es[sizeof aud_sps] & 0x1f, 7);
}

// The same samples stored elsewhere in the file (tracks one after the
// other, unreferenced bytes before and between them) give the same
// MPEG-TS segments, and fMP4 segments with the same samples (their mdat
// holds the media in the order the file does, so only the layout may
// differ); the media are read in stretches wherever they lie.
TEST(AdaptiveSegments, AnswersDoNotDependOnWhereTheMediaLie)
{
  REQUIRE_TOOL("python3");
  TempDir dir;
  std::string const relayout = fixture("relayout.py");
  std::string const original = fixture("h264_aac_bframes.mp4");
  char const* const queries[] = {"format=ts&start=1&end=3", "format=ts&segment=2", "format=ts&track=2&start=0.5",
                                 "format=m4s&segment=3", "format=m4s&track=1&start=1&end=4"};
  for (char const* options : {"--tracks-apart", "--lead 100000 --gap 300000", "--tracks-apart --gap 70000"}) {
    SCOPED_TRACE(options);
    std::string const path = dir.file("moved.mp4");
    ASSERT_EQ(corvena_test::run("python3 '" + relayout + "' '" + original + "' '" + path + "' " + options), 0);
    for (char const* query : queries) {
      SCOPED_TRACE(query);
      answer_t const moved = answer(path, query);
      answer_t const kept = answer(original, query);
      ASSERT_EQ(moved.status, 200);
      if (strstr(query, "format=m4s") != nullptr) {
        std::vector<traf_row_t> const moved_rows = read_moof(moved.bytes);
        std::vector<traf_row_t> const kept_rows = read_moof(kept.bytes);
        ASSERT_EQ(moved_rows.size(), kept_rows.size());
        for (size_t t = 0; t != kept_rows.size(); ++t) {
          EXPECT_EQ(moved_rows[t].track, kept_rows[t].track);
          EXPECT_EQ(moved_rows[t].decode_time, kept_rows[t].decode_time);
          EXPECT_TRUE(moved_rows[t].samples == kept_rows[t].samples);
        }
      } else {
        EXPECT_TRUE(moved.bytes == kept.bytes);
      }
      EXPECT_EQ(moved.throttle, kept.throttle);
    }
  }
}

// The media of an fMP4 segment of a file whose tracks' chunks take turns
// (here a sample each) go out after the moof as the stretch of the file
// that holds them, in a range or a few (where the tracks' segments begin
// and end at different places of the file), not read into memory.
TEST(AdaptiveSegments, InterleavedMediaAreOneRangeOfTheFile)
{
  for (char const* query : {"format=m4s&segment=3", "format=m4s&start=1&end=4"}) {
    SCOPED_TRACE(query);
    answer_t const made = answer(fixture("h264_aac_bframes.mp4"), query);
    ASSERT_EQ(made.status, 200);
    EXPECT_GE(made.file_ranges, 1u);
    EXPECT_LE(made.file_ranges, 3u);
    std::vector<traf_row_t> const rows = read_moof(made.bytes);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GT(rows[0].samples.size(), 10u);
    EXPECT_GT(rows[1].samples.size(), 10u);
  }
  // Tracks whose samples share bytes (the audio's first chunk where the
  // video's is) have no order in the file: one track after the other.
  std::vector<unsigned char> bytes = read_file(fixture("h264_aac_bframes.mp4"));
  std::vector<size_t> tables;
  for (size_t at = 4; at + 16 <= bytes.size(); ++at)
    if (memcmp(bytes.data() + at, "stco", 4) == 0)
      tables.push_back(at + 12);  // the first entry
  ASSERT_EQ(tables.size(), 2u);
  memcpy(bytes.data() + tables[1], bytes.data() + tables[0], 4);
  TempDir dir;
  std::string const shared = dir.file("shared.mp4");
  write_file(shared, bytes);
  answer_t const made = answer(shared, "format=m4s&segment=1");
  ASSERT_EQ(made.status, 200);
  std::vector<traf_row_t> const rows = read_moof(made.bytes);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_FALSE(rows[1].samples.empty());
  uint64_t const first_chunk = be32(bytes.data() + tables[0]);
  std::vector<unsigned char> const& first_audio = rows[1].samples[0].bytes;
  EXPECT_TRUE(std::equal(first_audio.begin(), first_audio.end(), bytes.begin() + static_cast<long>(first_chunk)));
}

// Ranges of a file read a stretch at a time: how many reads, how many
// bytes, and that every range's bytes are its own.
TEST(SampleBytes, RangesCloseTogetherAreReadAtOnce)
{
  TempDir dir;
  std::vector<unsigned char> file(4u << 20);
  for (size_t i = 0; i != file.size(); ++i) file[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
  std::string const path = dir.file("media.bin");
  write_file(path, file);
  using ranges_t = std::vector<corvena::file_range_t>;
  // Two tracks whose chunks take turns: 100 samples each.
  ranges_t interleaved;
  for (uint64_t k = 0; k != 100; ++k) interleaved.push_back({1000 + k * 300, 200});
  for (uint64_t k = 0; k != 100; ++k) interleaved.push_back({1200 + k * 300, 100});
  // The same tracks stored apart, and a second track far away.
  ranges_t apart;
  for (uint64_t k = 0; k != 100; ++k) apart.push_back({1000 + k * 200, 200});
  for (uint64_t k = 0; k != 100; ++k) apart.push_back({(3u << 20) + k * 100, 100});
  // Small samples with wide gaps: reading the gaps would cost more than
  // the samples are worth.
  ranges_t sparse;
  for (uint64_t k = 0; k != 40; ++k) sparse.push_back({k * 100000, 10});
  // Gaps short enough to be read through, but so many that together they
  // would pass the bound on bytes read beyond the ranges.
  ranges_t thin;
  for (uint64_t k = 0; k != 100; ++k) thin.push_back({k * 30000, 10});
  // Overlapping and touching ranges, some empty, out of order.
  ranges_t odd = {{5000, 100}, {5050, 100}, {5150, 0}, {4000, 1000}, {9000, 10}, {3000000, 0}};
  // Nine tracks' samples in turn: more runs than are read in place.
  ranges_t many_runs;
  for (uint64_t track = 0; track != 9; ++track)
    for (uint64_t k = 0; k != 10; ++k) many_runs.push_back({track * 100 + k * 1000, 50});
  struct case_t
  {
    char const* what;
    ranges_t ranges;
    size_t reads;
    uint64_t bytes;
    size_t reads_in_place;  // 0: not read in place
  };
  case_t const cases[] = {
      {"interleaved", interleaved, 1, 30000, 1},
      {"apart", apart, 2, 30000, 2},
      {"sparse", sparse, 40, 400, 40},
      {"thin", thin, 100, 1000, 66},
      {"odd", odd, 1, 5010, 2},
      {"many runs", many_runs, 1, 9850, 0},
      {"none", {}, 0, 0, 0},
  };
  corvena::sample_file_t source;
  std::string reason;
  ASSERT_TRUE(source.open(-1, path.c_str(), file.size(), &reason)) << reason;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    corvena::range_bytes_t bytes;
    ASSERT_TRUE(bytes.read(source, c.ranges, &reason)) << reason;
    EXPECT_EQ(bytes.reads(), c.reads);
    EXPECT_EQ(bytes.bytes_read(), c.bytes);
    for (size_t i = 0; i != c.ranges.size(); ++i)
      EXPECT_EQ(memcmp(bytes.at(i), file.data() + c.ranges[i].pos, c.ranges[i].size), 0) << i;

    // Straight into place, each range after the one before.
    uint64_t total = 0;
    for (corvena::file_range_t const& r : c.ranges) total += r.size;
    std::vector<unsigned char> block(total + 1, 0xee);
    std::vector<unsigned char*> places;
    uint64_t at = 0;
    for (corvena::file_range_t const& r : c.ranges) {
      places.push_back(block.data() + at);
      at += r.size;
    }
    bool usable = false;
    size_t reads = 0;
    bool const read = corvena::read_in_place(source, c.ranges, places, &usable, &reads, &reason);
    EXPECT_EQ(usable, c.reads_in_place != 0 || c.ranges.empty());
    EXPECT_EQ(read, usable);
    if (!read)
      continue;
    EXPECT_EQ(reads, c.reads_in_place);
    for (size_t i = 0; i != c.ranges.size(); ++i)
      EXPECT_EQ(memcmp(places[i], file.data() + c.ranges[i].pos, c.ranges[i].size), 0) << i;
    EXPECT_EQ(block.back(), 0xee);
  }
  // A range past the end of the file is refused.
  corvena::range_bytes_t bytes;
  EXPECT_FALSE(bytes.read(source, {{file.size() - 10, 11}}, &reason));
  bool usable = false;
  size_t reads = 0;
  unsigned char one[11];
  EXPECT_FALSE(corvena::read_in_place(source, {{file.size() - 10, 11}}, {one}, &usable, &reads, &reason));
  EXPECT_TRUE(usable);
}

// The MPEG-TS writer's times at 90 kHz, moved from sample to sample, are
// the sample times rescaled one by one: over steady steps, jumps, falls,
// times too large for the product and offsets of every kind.
TEST(TransportStream, TimesAreTheSampleTimesRescaled)
{
  struct sample_time_t
  {
    uint64_t dts;
    uint32_t cto;
  };
  uint64_t const huge = uint64_t(1) << 60;
  sample_time_t const times[] = {{0, 0},          {1001, 2002},     {2002, 1001},       {3003, 0},
                           {4004, 16},      {5005, 8},        {6006, 0xfffffc18}, {10000000, 3003},
                           {10001001, 16},  {5000, 0},        {6001, 2002},       {huge, 1001},
                           {huge + 1001, 0}, {UINT64_MAX - 5, 7}, {7002, 1001},   {8003, 0}};
  corvena::media_track_t track;
  track.kind = corvena::media_kind_t::video;
  track.codec = corvena::codec_t::h264;
  track.timescale = 44100;
  track.nal_length_size = 4;
  track.media_start = 1001;
  track.delay = 2002;
  // Every sample one NAL unit of 5 bytes.
  TempDir dir;
  std::vector<unsigned char> file;
  std::vector<corvena::track_run_t> runs(1);
  runs[0].track = &track;
  for (sample_time_t const& t : times) {
    corvena::media_sample_t sample;
    sample.dts = t.dts;
    sample.cto = t.cto;
    sample.pos = file.size();
    sample.size = 9;
    runs[0].samples.push_back(sample);
    unsigned char const unit[] = {0, 0, 0, 5, 0x01, 1, 2, 3, 4};
    file.insert(file.end(), unit, unit + sizeof unit);
  }
  std::string const path = dir.file("media.bin");
  write_file(path, file);
  corvena::sample_file_t source;
  std::string reason;
  ASSERT_TRUE(source.open(-1, path.c_str(), file.size(), &reason)) << reason;
  corvena::memory_block_t out;
  std::vector<uint64_t> seconds;
  ASSERT_TRUE(corvena::ts_write(runs, source, &out, &seconds, &reason)) << reason;

  auto at_90k = [&](uint64_t t) {
    uint64_t const shift_up = corvena::rescale_time(track.delay, 90000, track.timescale);
    uint64_t const shift_down = corvena::rescale_time(track.media_start, 90000, track.timescale);
    return (corvena::rescale_time(t, 90000, track.timescale) + 126000 + shift_up - shift_down) &
           ((uint64_t(1) << 33) - 1);
  };
  auto timestamp = [](unsigned char const* p) {
    return uint64_t((p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
           uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
  };
  size_t k = 0;
  for (size_t at = 0; at + 188 <= out.size(); at += 188) {
    unsigned char const* p = out.data() + at;
    unsigned int const pid = (p[1] & 0x1fu) << 8 | p[2];
    if (pid != 0x100 || (p[1] & 0x40) == 0)
      continue;
    ASSERT_LT(k, std::size(times));
    unsigned char const* pes = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    uint64_t const pts = timestamp(pes + 9);
    uint64_t const dts = (pes[7] & 0x40) ? timestamp(pes + 14) : pts;
    uint64_t const want_dts = at_90k(times[k].dts);
    uint64_t const want_pts = times[k].cto == 0 ? want_dts : at_90k(times[k].dts + times[k].cto);
    EXPECT_EQ(dts, want_dts) << k;
    EXPECT_EQ(pts, want_pts) << k;
    ++k;
  }
  EXPECT_EQ(k, std::size(times));
}

}  // namespace
