// The DASH manifest.
#include "output_dash.h"

#include <algorithm>

#include "manifest_text.h"

namespace corvena {

namespace {

// Decoding time of the track's sample s; its sample count gives its end.
uint64_t track_time(media_track_t const& track, uint32_t s)
{
  return media_track_time(track, s);
}

// The track's segments as S elements: start of the first, then runs of
// equal durations. Segments the track has no samples in end its timeline.
void segment_timeline(presentation_t const& movie, media_track_t const& track, std::string& out)
{
  segment_plan_t const& plan = movie.plan;
  out += "          <SegmentTimeline>\n";
  // Zero means that no run is pending, which makes flush write nothing for a track without
  // segments.
  uint64_t run_duration = 0;
  size_t run_repeat = 0;
  bool first = true;
  // r counts the repeats after the first segment, so three equal segments give r="2".
  auto flush = [&](bool with_start, uint64_t start) {
    if (run_duration == 0)
      return;
    if (with_start)
      manifest_append(out, "            <S t=\"%llu\" d=\"%llu\"", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(run_duration));
    else
      manifest_append(out, "            <S d=\"%llu\"", static_cast<unsigned long long>(run_duration));
    if (run_repeat != 0)
      manifest_append(out, " r=\"%zu\"", run_repeat);
    out += "/>\n";
  };
  uint64_t first_start = 0;
  for (size_t b = 0; b != plan.count(); ++b) {
    uint32_t const begin = segment_track_sample(plan, track, b);
    uint32_t const end = segment_track_sample(plan, track, b + 1);
    // Stops rather than skips: only the first S element carries a start time and each later one
    // begins where the previous ended, so a skipped segment would shift all that follow.
    if (begin >= end)
      break;
    // Taken as the difference of two decoding times in the track's own timescale, so the durations
    // add up exactly and no rounding builds up along the timeline.
    uint64_t const duration = track_time(track, end) - track_time(track, begin);
    if (run_duration == 0) {
      first_start = track_time(track, begin);
      run_duration = duration;
    } else if (duration == run_duration) {
      ++run_repeat;
    } else {
      // A new duration closes the pending run. Durations 96000, 96000, 96000, 48000 from time 0
      // give t="0" d="96000" r="2", then d="48000".
      flush(first, first_start);
      first = false;
      run_duration = duration;
      run_repeat = 0;
    }
  }
  // The last run is still pending when the loop ends, whether it ran out of segments or stopped
  // early.
  flush(first, first_start);
  out += "          </SegmentTimeline>\n";
}

void representation(presentation_t const& movie, media_track_t const& track, std::string& out)
{
  // A bitrate of 0 is replaced by 64000 below, because the bandwidth attribute is mandatory in an
  // MPD.
  uint32_t const rate = media_track_bitrate(track);
  manifest_append(out, "      <Representation id=\"%u\" bandwidth=\"%u\" codecs=\"%s\"", track.track_id,
                  rate != 0 ? rate : 64000, media_track_codecs(track).c_str());
  if (track.kind == media_kind_t::video) {
    uint32_t width = 0;
    uint32_t height = 0;
    media_track_size(track, &width, &height);
    // Both attributes are left out unless both dimensions are known.
    if (width != 0 && height != 0)
      manifest_append(out, " width=\"%u\" height=\"%u\"", width, height);
  } else {
    manifest_append(out, " audioSamplingRate=\"%u\"", track.entry->nSamplesPerSec);
  }
  out += ">\n";
  if (track.kind == media_kind_t::audio)
    manifest_append(
        out,
        "        <AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
        "value=\"%u\"/>\n",
        track.aac_channels != 0 ? track.aac_channels : track.entry->nChannels);
  // The ampersands are escaped for XML, and $Number$ stays literal for the player to fill in.
  // Numbering starts at 1, so the plan's segment b is requested as b + 1.
  manifest_append(out,
                  "        <SegmentTemplate timescale=\"%u\" initialization=\"%s?format=init&amp;track=%u\" "
                  "media=\"%s?format=m4s&amp;track=%u&amp;segment=$Number$\" startNumber=\"1\">\n",
                  track.timescale, movie.url_name.c_str(), track.track_id, movie.url_name.c_str(), track.track_id);
  segment_timeline(movie, track, out);
  out += "        </SegmentTemplate>\n      </Representation>\n";
}

}  // namespace

bool dash_manifest(presentation_t const& movie, std::string* out, std::string* reason)
{
  std::vector<media_track_t const*> const media = movie.media();
  // The longest track sets the presentation's duration. Each end time is divided by its own
  // timescale before comparing: 960000 at 48000 is 20 s and beats 1791000 at 90000, which is 19.9
  // s.
  double seconds = 0;
  for (media_track_t const* track : media)
    seconds =
        std::max(seconds, static_cast<double>(track_time(*track, media_track_sample_count(*track))) / track->timescale);
  // Growing the string can throw. After a failure `out` may hold part of a manifest, so it is of
  // use only when the result is true.
  try {
    out->clear();
    out->reserve(2048 + movie.plan.count() * 8);
    *out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // minBufferTime is the first segment's duration held between 2 and 10 seconds and printed
    // without decimals: 6.4 gives PT6S, 0.5 gives PT2S. A plan without segments gives PT2S.
    manifest_append(*out,
                    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" "
                    "type=\"static\" mediaPresentationDuration=\"PT%.3fS\" minBufferTime=\"PT%.0fS\">\n",
                    seconds, std::max(2.0, std::min(10.0, movie.plan.count() != 0 ? movie.plan.duration(0) : 2.0)));
    *out += "  <Period id=\"0\" start=\"PT0S\">\n";
    unsigned int set = 0;
    // Going through the tracks once per kind groups them into one set each, video first, whatever
    // their order in the movie.
    for (media_kind_t kind : {media_kind_t::video, media_kind_t::audio}) {
      bool opened = false;
      for (media_track_t const* track : media) {
        if (track->kind != kind)
          continue;
        // The set is opened at its first matching track, so a kind without tracks leaves no empty
        // element and uses up no id.
        if (!opened) {
          bool const video = kind == media_kind_t::video;
          manifest_append(*out,
                          "    <AdaptationSet id=\"%u\" contentType=\"%s\" mimeType=\"%s\" segmentAlignment=\"true\" "
                          "startWithSAP=\"1\"",
                          ++set, video ? "video" : "audio", video ? "video/mp4" : "audio/mp4");
          if (!video)
            manifest_append(*out, " lang=\"%s\"", media_track_language(*track).c_str());
          *out += ">\n";
          opened = true;
        }
        representation(movie, *track, *out);
      }
      if (opened)
        *out += "    </AdaptationSet>\n";
    }
    *out += "  </Period>\n</MPD>\n";
  } catch (...) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

}  // namespace corvena
