#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "moov.h"
#include "mp4_io.h"
#include "support.h"

namespace {

// A track built by hand: one stts run of `samples` samples of `duration`
// ticks, and, when `keyframes` is not empty, an stss with those one-based
// sample numbers.
trak_t* make_trak(uint32_t timescale, uint32_t samples, uint32_t duration, std::vector<uint32_t> const& keyframes)
{
  trak_t* trak = trak_init();
  trak->mdia_ = mdia_init();
  trak->mdia_->mdhd_ = mdhd_init();
  trak->mdia_->mdhd_->timescale_ = timescale;
  trak->mdia_->minf_ = minf_init();
  stbl_t* stbl = stbl_init();
  trak->mdia_->minf_->stbl_ = stbl;
  stbl->stts_ = stts_init();
  stbl->stts_->entries_ = 1;
  stbl->stts_->table_ = static_cast<stts_table_t*>(malloc(sizeof(stts_table_t)));
  stbl->stts_->table_[0].sample_count_ = samples;
  stbl->stts_->table_[0].sample_duration_ = duration;
  if (!keyframes.empty()) {
    stbl->stss_ = stss_init();
    stbl->stss_->entries_ = static_cast<uint32_t>(keyframes.size());
    stbl->stss_->sample_numbers_ = static_cast<uint32_t*>(malloc(keyframes.size() * sizeof(uint32_t)));
    memcpy(stbl->stss_->sample_numbers_, keyframes.data(), keyframes.size() * sizeof(uint32_t));
  }
  trak->samples_size_ = samples;
  return trak;
}

// The same kind of track as a fragmented file leaves it: the movie box's
// tables are empty and only the sample index (with its end marker) holds
// the samples, key frames marked by is_ss_.
trak_t* make_indexed_trak(uint32_t timescale, uint32_t samples, uint32_t duration,
                          std::vector<uint32_t> const& keyframes)
{
  trak_t* trak = make_trak(timescale, 0, duration, {});
  trak->samples_size_ = samples;
  trak->samples_ = static_cast<samples_t*>(calloc(samples + 1, sizeof(samples_t)));
  for (uint32_t i = 0; i <= samples; ++i) {
    trak->samples_[i].pts_ = static_cast<uint64_t>(i) * duration;
    trak->samples_[i].is_ss_ = keyframes.empty() || i == samples ? 1 : 0;
  }
  for (uint32_t keyframe : keyframes)
    trak->samples_[keyframe - 1].is_ss_ = 1;
  return trak;
}

// A movie whose index counts as built, so that only the tables above are used.
struct movie_t
{
  mp4_context_t context{};
  movie_t(uint32_t timescale, std::vector<trak_t*> const& traks, int verbose = 0)
  {
    moov_t* moov = moov_init();
    moov->mvhd_ = mvhd_init();
    moov->mvhd_->timescale_ = timescale;
    for (trak_t* trak : traks)
      moov->traks_[moov->tracks_++] = trak;
    moov->is_indexed_ = 1;
    context.moov = moov;
    context.verbose_ = verbose;
  }
  ~movie_t() { moov_exit(context.moov); }
  movie_t(movie_t const&) = delete;
  movie_t& operator=(movie_t const&) = delete;

  // Runs mp4_split for the range; fills start/end per track.
  int split(float start_seconds, float end_seconds)
  {
    mp4_split_options_t* options = mp4_split_options_init();
    options->start = start_seconds;
    options->end = end_seconds;
    for (unsigned int i = 0; i != MAX_TRACKS; ++i)
      start[i] = end[i] = 0xdeadbeef;
    int result = mp4_split(&context, start, end, options);
    mp4_split_options_exit(options);
    return result;
  }
  unsigned int start[MAX_TRACKS];
  unsigned int end[MAX_TRACKS];
};

// 150 video frames at 25 fps with key frames at samples 0, 50 and 100 (zero
// based), and 6 s of 44.1 kHz audio (258 frames of 1024 samples).
trak_t* video_trak() { return make_trak(25, 150, 1, {1, 51, 101}); }
trak_t* audio_trak() { return make_trak(44100, 258, 1024, {}); }

TEST(Split, WholeMovieWithoutARange)
{
  movie_t movie(1000, {video_trak(), audio_trak()});
  EXPECT_EQ(movie.split(0, 0), 1);
  EXPECT_EQ(movie.start[0], 0u);
  EXPECT_EQ(movie.end[0], 150u);
  EXPECT_EQ(movie.start[1], 0u);
  EXPECT_EQ(movie.end[1], 258u);
  EXPECT_EQ(movie.start[2], 0xdeadbeefu);  // slots of absent tracks untouched
}

struct range_case_t
{
  float start, end;
  int result;
  unsigned int video_start, video_end, audio_start, audio_end;
};

TEST(Split, VideoKeyFramesDecideTheAudioRange)
{
  // Audio sample k starts at k * 1024 / 44100 s: 2 s falls in sample 86,
  // so the first sample at or after 2 s is 87.
  range_case_t const cases[] = {
      {3.0f, 0.0f, 1, 50, 150, 87, 258},    // start aligns down to the key frame at 2 s
      {1.0f, 3.0f, 1, 0, 50, 0, 87},        // start to 0; end before the key frame at 2 s
      {2.5f, 2.9f, 0, 50, 50, 87, 87},      // both bounds align to 2 s: empty
      {0.0f, 100.0f, 1, 0, 150, 0, 258},    // end beyond the movie
      {0.0f, 0.5f, 1, 0, 0, 0, 258},        // end aligned to 0: audio runs to its end
      {4.5f, 5.5f, 0, 100, 100, 173, 173},  // both inside the last group of pictures
      {1000.0f, 0.0f, 1, 100, 150, 173, 258},  // last key frame to the end
  };
  for (range_case_t const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start=" << c.start << " end=" << c.end);
    movie_t movie(1000, {audio_trak(), video_trak()});  // audio first: video still goes first
    EXPECT_EQ(movie.split(c.start, c.end), c.result);
    EXPECT_EQ(movie.start[1], c.video_start);
    EXPECT_EQ(movie.end[1], c.video_end);
    EXPECT_EQ(movie.start[0], c.audio_start);
    EXPECT_EQ(movie.end[0], c.audio_end);
  }
}

TEST(Split, FragmentedTracksAreAlignedOnTheirIndex)
{
  // Same movie as above, but its samples come from movie fragments: the
  // (empty) time tables must not decide, and the video, which has no stss,
  // still goes first because its index marks key frames.
  range_case_t const cases[] = {
      {3.0f, 0.0f, 1, 50, 150, 87, 258},
      {1.0f, 3.0f, 1, 0, 50, 0, 87},
      {0.0f, 100.0f, 1, 0, 150, 0, 258},
      {4.5f, 5.5f, 0, 100, 100, 173, 173},
  };
  for (range_case_t const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start=" << c.start << " end=" << c.end);
    movie_t movie(1000, {make_indexed_trak(44100, 258, 1024, {}), make_indexed_trak(25, 150, 1, {1, 51, 101})});
    EXPECT_EQ(movie.split(c.start, c.end), c.result);
    EXPECT_EQ(movie.start[1], c.video_start);
    EXPECT_EQ(movie.end[1], c.video_end);
    EXPECT_EQ(movie.start[0], c.audio_start);
    EXPECT_EQ(movie.end[0], c.audio_end);
  }

  // Tables that cover only the first samples (a movie box followed by
  // fragments): the index covers them all.
  trak_t* video = make_indexed_trak(25, 150, 1, {1, 51, 101});
  stbl_t* stbl = video->mdia_->minf_->stbl_;
  stbl->stts_->table_[0].sample_count_ = 50;
  stbl->stss_ = stss_init();
  stbl->stss_->entries_ = 1;
  stbl->stss_->sample_numbers_ = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
  stbl->stss_->sample_numbers_[0] = 1;
  movie_t movie(1000, {video});
  EXPECT_EQ(movie.split(5.0f, 0.0f), 1);
  EXPECT_EQ(movie.start[0], 100u);
}

TEST(Split, InvertedOrEmptyRequestsFail)
{
  // Both bounds lie past the last key frame: aligned, they would still make
  // a range (the last group of pictures) that nobody asked for.
  float const ranges[][2] = {{50.0f, 10.0f}, {50.0f, 50.0f}, {3.0f, 2.0f}, {2.0f, 2.0f}};
  for (auto const& range : ranges) {
    SCOPED_TRACE(::testing::Message() << "start=" << range[0] << " end=" << range[1]);
    movie_t movie(1000, {video_trak(), audio_trak()});
    EXPECT_EQ(movie.split(range[0], range[1]), 0);
  }
}

TEST(Split, AudioOnlyTracksFollowEachOther)
{
  // Track 1: 1 s is inside sample 43 (43 * 1024 / 44100 = 0.9985 s), so it
  // starts at sample 44 = 1021 ms (movie time, truncated). Track 2 at 48 kHz
  // then starts at its first sample at or after 1021 ms: 49008 / 1024 -> 48.
  movie_t movie(1000, {make_trak(44100, 200, 1024, {}), make_trak(48000, 200, 1024, {})});
  EXPECT_EQ(movie.split(1.0f, 0.0f), 1);
  EXPECT_EQ(movie.start[0], 44u);
  EXPECT_EQ(movie.start[1], 48u);
  EXPECT_EQ(movie.end[0], 200u);
  EXPECT_EQ(movie.end[1], 200u);
}

TEST(Split, MovieTimesBeyond32Bits)
{
  // 1000 s at a movie time scale of 10 MHz is 10^10 ticks.
  std::vector<uint32_t> keyframes;
  for (uint32_t n = 1; n <= 30000; n += 50)
    keyframes.push_back(n);
  movie_t movie(10000000, {make_trak(25, 30000, 1, keyframes)});
  EXPECT_EQ(movie.split(1000.0f, 1100.0f), 1);
  EXPECT_EQ(movie.start[0], 25000u);
  EXPECT_EQ(movie.end[0], 27500u);
}

TEST(Split, HugeTimesSaturateInsteadOfWrapping)
{
  // 10^12 s at 10 MHz is 10^19 ticks; times 25 it no longer fits 64 bits.
  // A wrapped conversion would land somewhere inside the track.
  movie_t movie(10000000, {make_trak(25, 1000, 1, {1, 501})});
  EXPECT_EQ(movie.split(1e12f, 0.0f), 1);
  EXPECT_EQ(movie.start[0], 500u);
  EXPECT_EQ(movie.end[0], 1000u);
}

TEST(Split, NegativeAndNonNumericTimes)
{
  range_case_t const cases[] = {
      {-5.0f, 0.0f, 1, 0, 150, 0, 258},      // a start before the movie plays from its beginning
      {-5.0f, 3.0f, 1, 0, 50, 0, 87},
      {0.0f, -5.0f, 0, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef},  // nothing before the movie
      {0.0f, -0.0004f, 1, 0, 150, 0, 258},   // rounds to 0 ticks: to the end
      {std::strtof("nan", nullptr), 0.0f, 1, 0, 150, 0, 258},
      {0.0f, std::strtof("nan", nullptr), 0, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef},
      {std::strtof("inf", nullptr), 0.0f, 1, 100, 150, 173, 258},
  };
  for (range_case_t const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start=" << c.start << " end=" << c.end);
    movie_t movie(1000, {video_trak(), audio_trak()});
    EXPECT_EQ(movie.split(c.start, c.end), c.result);
    EXPECT_EQ(movie.start[0], c.video_start);
    EXPECT_EQ(movie.end[0], c.video_end);
    EXPECT_EQ(movie.start[1], c.audio_start);
    EXPECT_EQ(movie.end[1], c.audio_end);
  }
}

TEST(Split, KeyFrameTableNotStartingAtTheFirstSample)
{
  // A sample before the first listed key frame aligns to the first sample.
  movie_t movie(1000, {make_trak(25, 100, 1, {11, 61})});
  EXPECT_EQ(movie.split(0.2f, 0.0f), 1);
  EXPECT_EQ(movie.start[0], 0u);
  EXPECT_EQ(movie.split(3.0f, 0.0f), 1);
  EXPECT_EQ(movie.start[0], 60u);
}

TEST(Split, BrokenTracksFailCleanly)
{
  {
    trak_t* trak = video_trak();
    stts_exit(trak->mdia_->minf_->stbl_->stts_);
    trak->mdia_->minf_->stbl_->stts_ = nullptr;
    movie_t movie(1000, {trak});
    EXPECT_EQ(movie.split(1.0f, 0.0f), 0);
    // Without a range nothing needs the time table.
    EXPECT_EQ(movie.split(0.0f, 0.0f), 1);
    EXPECT_EQ(movie.end[0], 150u);
  }
  {
    trak_t* trak = audio_trak();
    minf_exit(trak->mdia_->minf_);
    trak->mdia_->minf_ = nullptr;
    movie_t movie(1000, {trak});
    EXPECT_EQ(movie.split(1.0f, 2.0f), 0);
  }
  {
    trak_t* trak = audio_trak();
    mdia_exit(trak->mdia_);
    trak->mdia_ = nullptr;
    movie_t movie(1000, {video_trak(), trak});
    EXPECT_EQ(movie.split(0.0f, 2.0f), 0);
  }
  {
    trak_t* trak = video_trak();
    trak->mdia_->mdhd_->timescale_ = 0;
    movie_t movie(1000, {trak});
    EXPECT_EQ(movie.split(1.0f, 0.0f), 0);
  }
  {
    movie_t movie(0, {video_trak()});
    EXPECT_EQ(movie.split(1.0f, 0.0f), 0);
    EXPECT_EQ(movie.split(0.0f, 0.0f), 1);
  }
  {
    movie_t movie(1000, {video_trak()});
    mvhd_exit(movie.context.moov->mvhd_);
    movie.context.moov->mvhd_ = nullptr;
    EXPECT_EQ(movie.split(1.0f, 0.0f), 0);
  }
  {
    // The time table claims more samples than the index holds.
    trak_t* trak = make_trak(25, 150, 1, {});
    trak->samples_size_ = 100;
    movie_t movie(1000, {trak});
    EXPECT_EQ(movie.split(5.0f, 0.0f), 1);
    EXPECT_EQ(movie.start[0], 100u);
    EXPECT_EQ(movie.end[0], 100u);
  }
}

// The message texts, without the "file.line: " prefix.
std::vector<std::string> messages(std::string const& output)
{
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(": (");
    lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return lines;
}

TEST(Split, InformationMessages)
{
  {
    movie_t movie(1000, {video_trak(), audio_trak()}, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(movie.split(3.0f, 4.5f), 1);
    std::string output = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> const expected = {
        "(info) start=75 (trac time)",
        "(info) start=3.00 (seconds)",
        "(info) start=50 (zero based keyframe)",
        "(info) start=2000 (moov time)",
        "(info) start=2.00 (seconds)",
        "(info) end=112 (trac time)",
        "(info) end=4.48 (seconds)",
        "(info) end=100 (zero based keyframe)",
        "(info) end=4000 (moov time)",
        "(info) end=4.00 (seconds)",
        "(info) start=87 (trac time)",
        "(info) start=2.02 (seconds)",
        "(info) start=87 (zero based keyframe)",
        "(info) start=2020 (moov time)",
        "(info) start=2.02 (seconds)",
        "(info) end=173 (trac time)",
        "(info) end=4.02 (seconds)",
        "(info) end=173 (zero based keyframe)",
        "(info) end=4017 (moov time)",
        "(info) end=4.02 (seconds)",
        "(info) start=2020",
        "(info) end=4017",
    };
    EXPECT_EQ(messages(output), expected);
    EXPECT_NE(output.find("range_select.h."), std::string::npos);
  }
  {
    movie_t movie(1000, {video_trak(), audio_trak()}, 2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(movie.split(3.0f, 4.5f), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// The same selection on files from the reader, laid out in different ways.
// Video: 25 frames a second, key frames at samples 0, 25, 50, 75.
// Audio starts at its first sample at or after the 1 s key frame and ends
// before its first sample at or after the 3 s key frame.
uint32_t first_sample_at_or_after(trak_t const* trak, uint64_t time)
{
  uint32_t i = 0;
  while (i != trak->samples_size_ && trak->samples_[i].pts_ < time)
    ++i;
  return i;
}

TEST(Split, FixtureFiles)
{
  for (char const* name : {"h264_aac_bframes.mp4", "moov_last.mp4", "quicktime.mov", "fragmented.mp4",
                           "fragmented_mfra.mp4", "fragmented_dbmo.mp4", "fragmented.ismv"}) {
    SCOPED_TRACE(name);
    std::string path = corvena_test::fixture(name);
    uint64_t size = get_filesize(path.c_str());
    ASSERT_GT(size, 0u);
    mp4_context_t* context = mp4_open(path.c_str(), static_cast<int64_t>(size), MP4_OPEN_ALL, 0);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->moov, nullptr);
    ASSERT_EQ(context->moov->tracks_, 2u);
    mp4_split_options_t* options = mp4_split_options_init();
    char const query[] = "start=1.5&end=3.2";
    EXPECT_EQ(mp4_split_options_set(options, query, sizeof query), 1);
    unsigned int start[MAX_TRACKS] = {};
    unsigned int end[MAX_TRACKS] = {};
    EXPECT_EQ(mp4_split(context, start, end, options), 1);
    trak_t const* audio = context->moov->traks_[1];
    uint64_t audio_scale = audio->mdia_->mdhd_->timescale_;
    EXPECT_EQ(start[0], 25u);
    EXPECT_EQ(end[0], 75u);
    EXPECT_EQ(start[1], first_sample_at_or_after(audio, audio_scale));
    EXPECT_EQ(end[1], first_sample_at_or_after(audio, 3 * audio_scale));
    if (std::string(name) == "h264_aac_bframes.mp4") {
      EXPECT_EQ(start[1], 44u);
      EXPECT_EQ(end[1], 130u);
    }
    mp4_split_options_exit(options);
    mp4_close(context);
  }
}

TEST(Split, FileSize)
{
  corvena_test::TempDir dir;
  corvena_test::write_file(dir.file("five"), {1, 2, 3, 4, 5});
  EXPECT_EQ(get_filesize(dir.file("five").c_str()), 5u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_filesize(dir.file("missing").c_str()), 0u);
  std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(output, "get_file_length(" + dir.file("missing") + ") stat: " + strerror(ENOENT) + "\n");
}

// Messages go to the function the caller sets, with their level, and
// nowhere else.
TEST(Split, MessagesGoToTheLogCallback)
{
  std::vector<std::pair<int, std::string>> seen;
  mp4_set_log_callback(
      [](void* data, int level, char const* message) {
        static_cast<std::vector<std::pair<int, std::string>>*>(data)->emplace_back(level, message);
      },
      &seen);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_filesize("/nonexistent/corvena/missing"), 0u);
  mp4_context_t context = {};
  context.verbose_ = 1;
  MP4_ERROR(&context, "an error %d\n", 7);
  MP4_WARNING(&context, "%s", "a warning that verbosity 1 keeps back\n");
  std::string const err = ::testing::internal::GetCapturedStderr();
  mp4_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(err, "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, MP4_LOG_ERROR);
  EXPECT_NE(seen[0].second.find("get_file_length(/nonexistent/corvena/missing) stat: "), std::string::npos);
  EXPECT_EQ(seen[1].first, MP4_LOG_ERROR);
  EXPECT_NE(seen[1].second.find("(error) an error 7\n"), std::string::npos);
}

}  // namespace
