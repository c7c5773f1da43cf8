// The edit lists of a cut (see edit_list_plan.h).
//
// Instants on the presentation timeline are kept exactly, in ticks of
// 1 / (movie time scale x reference time scale) seconds, so that the
// reference track maps its own first frame back to itself without
// rounding. Track times beyond 2^48 ticks (centuries at usual time
// scales) are not planned: such a track is written without an edit list
// and with the duration of its media, as when the source had none.
#include "edit_list_plan.h"

#include <cstring>

namespace {

typedef __int128 wide_t;

uint64_t const time_limit = uint64_t(1) << 48;

// The source edit list read as one leading delay and one media edit: the
// cut is one run of media, so later edits have nothing of it to place.
struct source_edit_t
{
  bool present = false;
  uint64_t empty = 0;      // movie time of the leading empty edits
  int64_t media_time = 0;  // where the first media edit starts
  bool in_range = true;
};

source_edit_t read_source(elst_t const* elst)
{
  source_edit_t edit;
  if (elst == nullptr || elst->entry_count_ == 0 || elst->table_ == nullptr)
    return edit;
  edit.present = true;
  for (uint32_t i = 0; i != elst->entry_count_; ++i) {
    elst_table_t const& entry = elst->table_[i];
    if (entry.media_time_ == -1) {
      edit.empty += entry.segment_duration_ < time_limit ? entry.segment_duration_ : time_limit;
      continue;
    }
    edit.media_time = entry.media_time_ >= 0 ? entry.media_time_ : 0;
    break;
  }
  edit.in_range = edit.empty < time_limit && static_cast<uint64_t>(edit.media_time) < time_limit;
  return edit;
}

bool track_in_range(edit_track_t const& t)
{
  int64_t const cto = t.first_composition_offset;
  return t.timescale != 0 && t.first_decode_time < time_limit && t.media_duration < time_limit &&
         t.presentation_end < time_limit && t.first_sample_duration < time_limit && cto > -int64_t(time_limit) &&
         cto < int64_t(time_limit);
}

uint64_t presentation_end(edit_track_t const& t)
{
  return t.presentation_end > t.media_duration ? t.presentation_end : t.media_duration;
}

// Non-negative quotients, rounded down or to the nearest.
wide_t floor_div(wide_t n, wide_t d)
{
  return n <= 0 ? 0 : n / d;
}

wide_t round_div(wide_t n, wide_t d)
{
  return n <= 0 ? 0 : (n + d / 2) / d;
}

uint64_t media_to_movie(uint64_t media, uint32_t movie_timescale, uint32_t timescale)
{
  return static_cast<uint64_t>(round_div(wide_t(media) * movie_timescale, timescale));
}

// Where the source presents the first kept sample of the reference track,
// in ticks (a movie time unit is ref.timescale ticks, a unit of the
// reference's media time movie_timescale ticks).
wide_t first_frame_instant(edit_track_t const& ref, source_edit_t const& edit, wide_t movie_timescale)
{
  wide_t const composition = wide_t(ref.first_decode_time) + ref.first_composition_offset;
  wide_t const instant = wide_t(edit.empty) * ref.timescale + (composition - edit.media_time) * movie_timescale;
  return instant > 0 ? instant : 0;
}

// Where the source stops presenting the kept samples of the reference.
wide_t last_frame_instant(edit_track_t const& ref, source_edit_t const& edit, wide_t movie_timescale)
{
  wide_t const end = wide_t(ref.first_decode_time) + presentation_end(ref);
  wide_t const instant = wide_t(edit.empty) * ref.timescale + (end - edit.media_time) * movie_timescale;
  return instant > 0 ? instant : 0;
}

// The media edit that presents track t from `origin` (ticks of the
// reference's time scale `unit`), with the empty edit its later start needs.
struct media_edit_t
{
  uint64_t empty = 0;       // movie time scale
  uint64_t media_time = 0;  // output media time of the first presented instant
  uint64_t segment = 0;     // movie time scale
};

media_edit_t edit_from(edit_track_t const& t, source_edit_t const& edit, wide_t origin, uint32_t movie_timescale,
                       uint32_t unit)
{
  wide_t const per_movie_tick = unit;  // ticks per movie time unit
  wide_t const track_start = wide_t(edit.empty) * per_movie_tick;
  wide_t empty_ticks = track_start > origin ? track_start - origin : 0;
  wide_t const from = origin > track_start ? origin : track_start;
  // Media time of the source at `from`: the first media edit's start plus
  // the time since the track began, in the track's scale.
  wide_t const media_at =
      edit.media_time + floor_div((from - track_start) * t.timescale, wide_t(movie_timescale) * unit);
  media_edit_t out;
  wide_t const first = t.first_decode_time;
  if (media_at >= first) {
    out.media_time = static_cast<uint64_t>(media_at - first);
  } else {
    empty_ticks += (first - media_at) * movie_timescale * per_movie_tick / t.timescale;
    out.media_time = 0;
  }
  out.empty = static_cast<uint64_t>(round_div(empty_ticks, per_movie_tick));
  uint64_t const end = presentation_end(t);
  out.segment = end > out.media_time ? media_to_movie(end - out.media_time, movie_timescale, t.timescale) : 0;
  return out;
}

void set_entries(edit_plan_t& plan, media_edit_t const& edit)
{
  plan.write = 1;
  plan.entry_count = 0;
  if (edit.empty != 0) {
    elst_table_t& empty = plan.entries[plan.entry_count++];
    empty.segment_duration_ = edit.empty;
    empty.media_time_ = -1;
    empty.media_rate_integer_ = 1;
    empty.media_rate_fraction_ = 0;
  }
  elst_table_t& media = plan.entries[plan.entry_count++];
  media.segment_duration_ = edit.segment;
  media.media_time_ = static_cast<int64_t>(edit.media_time);
  media.media_rate_integer_ = 1;
  media.media_rate_fraction_ = 0;
  plan.track_duration = edit.empty + edit.segment;
  plan.version = edit.empty > 0xffffffffu || edit.segment > 0xffffffffu || edit.media_time > 0x7fffffffu ? 1 : 0;
}

uint64_t source_duration(elst_t const* elst)
{
  uint64_t sum = 0;
  for (uint32_t i = 0; i != elst->entry_count_; ++i)
    sum += elst->table_[i].segment_duration_;
  return sum;
}

}  // namespace

extern "C" void edit_lists_plan(edit_cut_t const* cut, edit_track_t const* tracks, uint32_t count,
                                edit_plan_t* plans)
{
  uint32_t const movie_timescale = cut->movie_timescale;
  for (uint32_t i = 0; i != count; ++i) {
    std::memset(&plans[i], 0, sizeof plans[i]);
    plans[i].track_duration = trak_time_to_moov_time(tracks[i].media_duration, static_cast<int32_t>(movie_timescale),
                                                     static_cast<int32_t>(tracks[i].timescale));
  }
  if (count == 0 || movie_timescale == 0 || cut->reference >= count)
    return;

  source_edit_t edits[MAX_TRACKS];
  bool planned[MAX_TRACKS] = {};
  bool any_source_edit = false;
  for (uint32_t i = 0; i != count && i != MAX_TRACKS; ++i) {
    edits[i] = read_source(tracks[i].source);
    planned[i] = track_in_range(tracks[i]) && edits[i].in_range;
    any_source_edit = any_source_edit || edits[i].present;
  }
  edit_track_t const& ref = tracks[cut->reference];
  if (!planned[cut->reference])
    return;
  uint32_t const unit = ref.timescale;
  wide_t const mts = movie_timescale;

  // Where the cut begins on the source's presentation timeline.
  wide_t key_frame = 0;
  if (!ref.starts_at_first)
    key_frame = first_frame_instant(ref, edits[cut->reference], mts);
  source_edit_t const& ref_edit = edits[cut->reference];
  wide_t exact = 0;
  if (cut->exact_start && cut->exact_composition > -int64_t(time_limit) &&
      cut->exact_composition < int64_t(time_limit))
    exact = wide_t(ref_edit.empty) * unit + (wide_t(cut->exact_composition) - ref_edit.media_time) * mts;
  bool const shifted = exact > key_frame;
  wide_t origin = key_frame;
  if (shifted) {
    wide_t const last = last_frame_instant(ref, ref_edit, mts);
    origin = exact < last ? exact : last;
  } else if (!any_source_edit && !ref.starts_at_first) {
    // Without edit lists each track is presented from its first kept
    // sample: the reference from its key frame's decode time.
    origin = wide_t(ref.first_decode_time) * mts;
  }

  for (uint32_t i = 0; i != count && i != MAX_TRACKS; ++i) {
    edit_track_t const& t = tracks[i];
    edit_plan_t& plan = plans[i];
    if (!planned[i])
      continue;
    if (edits[i].present && t.whole && origin == 0) {
      plan.write = 1;
      plan.copy_source = 1;
      plan.version = t.source->version_;
      uint64_t const duration = source_duration(t.source);
      if (duration != 0)
        plan.track_duration = duration;
      continue;
    }
    media_edit_t const edit = edit_from(t, edits[i], origin, movie_timescale, unit);
    if (!edits[i].present && !shifted) {
      // Left without an edit list the track starts at the cut's start;
      // that is close enough when it moves it by at most one sample.
      wide_t const drift_ticks =
          wide_t(edit.media_time) * mts * unit - wide_t(edit.empty) * t.timescale * unit;
      wide_t const sample_ticks = wide_t(t.first_sample_duration) * mts * unit;
      if (drift_ticks <= sample_ticks && -drift_ticks <= sample_ticks)
        continue;
    }
    set_entries(plan, edit);
  }
}

namespace {

// Calls fn(decode time, composition offset, duration, count) for every run
// of samples of a trimmed track that share a duration and a composition
// offset, decode times counted from its first sample.
template <class Fn>
void for_each_run(stbl_t const* stbl, Fn&& fn)
{
  stts_t const* stts = stbl->stts_;
  ctts_t const* ctts = stbl->ctts_;
  if (stts == nullptr || stts->table_ == nullptr)
    return;
  bool const offsets = ctts != nullptr && ctts->table_ != nullptr;
  uint32_t offset_row = 0;
  uint32_t offset_left = 0;
  int64_t offset = 0;
  uint64_t time = 0;
  for (uint32_t row = 0; row != stts->entries_; ++row) {
    uint32_t const duration = stts->table_[row].sample_duration_;
    uint32_t left = stts->table_[row].sample_count_;
    while (left != 0) {
      if (offsets) {
        while (offset_left == 0 && offset_row != ctts->entries_) {
          offset_left = ctts->table_[offset_row].sample_count_;
          offset = static_cast<int32_t>(ctts->table_[offset_row].sample_offset_);
          ++offset_row;
        }
      }
      uint32_t count = left;
      int64_t run_offset = 0;
      if (offsets && offset_left != 0) {
        count = offset_left < left ? offset_left : left;
        run_offset = offset;
        offset_left -= count;
      }
      fn(time, run_offset, duration, count);
      time += uint64_t(count) * duration;
      left -= count;
    }
  }
}

// Calls fn(decode time, composition offset, duration) for every sample of
// a trimmed track, decode times counted from its first sample.
template <class Fn>
void for_each_sample(stbl_t const* stbl, Fn&& fn)
{
  for_each_run(stbl, [&](uint64_t time, int64_t offset, uint32_t duration, uint32_t count) {
    for (uint32_t n = 0; n != count; ++n, time += duration) fn(time, offset, duration);
  });
}

}  // namespace

extern "C" void edit_track_from_tables(stbl_t const* stbl, elst_t const* source, uint32_t timescale,
                                       uint64_t first_decode_time, int starts_at_first, int whole,
                                       edit_track_t* track)
{
  std::memset(track, 0, sizeof *track);
  track->source = source;
  track->timescale = timescale;
  track->first_decode_time = first_decode_time;
  track->starts_at_first = starts_at_first;
  track->whole = whole;
  if (stbl == nullptr)
    return;
  bool first = true;
  int64_t latest = 0;
  uint64_t end = 0;
  // Within a run the last sample ends latest.
  for_each_run(stbl, [&](uint64_t time, int64_t offset, uint32_t duration, uint32_t count) {
    if (first) {
      track->first_composition_offset = offset;
      track->first_sample_duration = duration;
      first = false;
    }
    uint64_t const run_end = time + uint64_t(count) * duration;
    int64_t const stop = static_cast<int64_t>(run_end) + offset;
    if (stop > latest)
      latest = stop;
    end = run_end;
  });
  track->media_duration = end;
  track->presentation_end = static_cast<uint64_t>(latest);
}

extern "C" int64_t edit_requested_media_time(edit_cut_t const* cut, edit_track_t const* reference)
{
  source_edit_t const edit = read_source(reference->source);
  if (cut->movie_timescale == 0 || !edit.in_range || cut->requested_start >= time_limit)
    return 0;
  // Before the track starts nothing of it is shown: its first media.
  uint64_t const since = cut->requested_start > edit.empty ? cut->requested_start - edit.empty : 0;
  return edit.media_time +
         static_cast<int64_t>(floor_div(wide_t(since) * reference->timescale, cut->movie_timescale));
}

extern "C" int64_t edit_frame_shown_at(stbl_t const* stbl, uint64_t first_decode_time, int64_t at)
{
  bool found = false;
  bool any = false;
  int64_t shown = 0;
  int64_t earliest = 0;
  for_each_sample(stbl, [&](uint64_t time, int64_t offset, uint32_t) {
    int64_t const composition = static_cast<int64_t>(first_decode_time + time) + offset;
    if (!any || composition < earliest)
      earliest = composition;
    any = true;
    if (composition <= at && (!found || composition > shown)) {
      shown = composition;
      found = true;
    }
  });
  if (!any)
    return at;
  return found ? shown : earliest;
}
