// HLS playlists.
#include "output_hls.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "manifest_text.h"

namespace corvena {

namespace {

// Playlists of long movies have thousands of lines: numbers are written
// with to_chars rather than a formatted print.
void append_number(std::string& out, uint64_t n)
{
  char digits[24];
  auto const done = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, done.ptr);
}

// Milliseconds as seconds with three decimals.
void append_milliseconds(std::string& out, uint64_t ms)
{
  append_number(out, ms / 1000);
  char const fraction[] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                           static_cast<char>('0' + ms % 10)};
  out.append(fraction, sizeof fraction);
}

// Boundary b of the plan in milliseconds, rounded to the nearest.
uint64_t millis(segment_plan_t const& plan, size_t b)
{
  unsigned __int128 const t = static_cast<unsigned __int128>(plan.times[b]) * 1000 + plan.lead_timescale / 2;
  return static_cast<uint64_t>(t / plan.lead_timescale);
}

// A segment's URL names its stretch by the decoding times of its
// boundaries, in milliseconds' precision: far finer than a frame, so that
// the time range selection finds the same key frame again. The first
// segment starts at 0 and the last has no end, so that nothing before or
// after the boundaries is lost. A last word without a value (which the
// option parser ignores) gives the URL the extension of its container,
// which some clients check before they read a segment.
void segment_url(std::string& out, presentation_t const& movie, size_t b, bool fmp4, std::string const& track)
{
  segment_plan_t const& plan = movie.plan;
  char const* format = fmp4 ? "m4s" : "ts";
  out += movie.url_name;
  out += "?format=";
  out += format;
  out += track;
  if (b == 0) {
    out += "&start=0";
  } else {
    out += "&start=";
    append_milliseconds(out, millis(plan, b));
  }
  if (b + 1 < plan.count()) {
    out += "&end=";
    append_milliseconds(out, millis(plan, b + 1));
  }
  out += "&segment-";
  append_number(out, b + 1);
  out += '.';
  out += format;
  out += '\n';
}

void media_playlist(presentation_t const& movie, uint32_t track_id, bool fmp4, std::string& out)
{
  segment_plan_t const& plan = movie.plan;
  double longest = 0;
  for (size_t b = 0; b != plan.count(); ++b) longest = std::max(longest, plan.duration(b));
  std::string const track = track_id != 0 ? "&track=" + std::to_string(track_id) : std::string();

  out.reserve(96 + plan.count() * 64);
  out += "#EXTM3U\n";
  manifest_append(out, "#EXT-X-VERSION:%d\n", fmp4 ? 7 : 3);
  manifest_append(out, "#EXT-X-TARGETDURATION:%.0f\n", std::ceil(longest));
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (fmp4)
    manifest_append(out, "#EXT-X-MAP:URI=\"%s?format=init%s&init.mp4\"\n", movie.url_name.c_str(), track.c_str());
  for (size_t b = 0; b != plan.count(); ++b) {
    out += "#EXTINF:";
    append_milliseconds(out, millis(plan, b + 1) - millis(plan, b));
    out += ",\n";
    segment_url(out, movie, b, fmp4, track);
  }
  out += "#EXT-X-ENDLIST\n";
}

uint32_t bitrate(media_track_t const& track)
{
  uint32_t const rate = media_track_bitrate(track);
  return rate != 0 ? rate : 64000;
}

void master_playlist(presentation_t const& movie, bool fmp4, std::string& out)
{
  std::vector<media_track_t const*> const media = movie.media();
  media_track_t const* video = nullptr;
  std::vector<media_track_t const*> audio;
  for (media_track_t const* track : media) {
    if (track->kind == media_kind_t::video && video == nullptr)
      video = track;
    else if (track->kind == media_kind_t::audio)
      audio.push_back(track);
  }
  out += "#EXTM3U\n";
  manifest_append(out, "#EXT-X-VERSION:%d\n", fmp4 ? 7 : 4);
  out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  uint32_t audio_rate = 0;
  std::string audio_codecs;
  for (size_t i = 0; i != audio.size(); ++i) {
    media_track_t const& track = *audio[i];
    manifest_append(out,
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"%s\",NAME=\"audio %u\",DEFAULT=%s,"
                    "AUTOSELECT=YES,URI=\"%s?format=m3u8&track=%u\"\n",
                    media_track_language(track).c_str(), track.track_id, i == 0 ? "YES" : "NO", movie.url_name.c_str(),
                    track.track_id);
    audio_rate = std::max(audio_rate, bitrate(track));
    if (audio_codecs.empty())
      audio_codecs = media_track_codecs(track);
  }
  media_track_t const& main = video != nullptr ? *video : *audio.front();
  std::string codecs = media_track_codecs(main);
  if (video != nullptr && !audio_codecs.empty())
    codecs += "," + audio_codecs;
  uint32_t const rate = (video != nullptr ? bitrate(*video) : 0) + audio_rate;
  manifest_append(out, "#EXT-X-STREAM-INF:BANDWIDTH=%u,CODECS=\"%s\"", rate, codecs.c_str());
  if (video != nullptr) {
    uint32_t width = 0;
    uint32_t height = 0;
    media_track_size(*video, &width, &height);
    if (width != 0 && height != 0)
      manifest_append(out, ",RESOLUTION=%ux%u", width, height);
  }
  out += ",AUDIO=\"audio\"\n";
  manifest_append(out, "%s?format=m3u8&track=%u\n", movie.url_name.c_str(), main.track_id);
}

}  // namespace

bool hls_playlist(presentation_t const& movie, uint32_t track_id, bool fmp4, std::string* out, std::string* reason)
{
  std::vector<media_track_t const*> const media = movie.media();
  size_t audio = 0;
  for (media_track_t const* track : media) audio += track->kind == media_kind_t::audio ? 1 : 0;
  try {
    out->clear();
    if (track_id == 0 && audio > 1)
      master_playlist(movie, fmp4, *out);
    else
      media_playlist(movie, track_id, fmp4, *out);
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

}  // namespace corvena
