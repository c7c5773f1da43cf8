/* The edit lists of a cut.
 *
 * A cut keeps a run of samples of every track and numbers them from decode
 * time 0, so the source's edit lists no longer describe it: their segment
 * durations still span the whole source and their media times point at
 * media the cut may not hold. This planner works out, for every kept track,
 * the edit list that presents the cut from its start:
 *
 * - The cut begins, on the source's presentation timeline, where the
 *   reference track (the one whose key frame chose the start) presents its
 *   first kept sample, or at the requested start when exact starts are
 *   asked for (the frames before it are decoded but not shown).
 * - Every track maps that instant through its own source edit (leading
 *   empty edits, the media time of the first media edit, such as encoder
 *   priming or a B-frame delay) to a media time of the cut: the cut's
 *   tracks stay in the sync the source had there. A track whose media
 *   begins later than that instant gets an empty edit first.
 * - The segment runs to the end of the kept samples' composition; the
 *   track's duration is the sum of its edits.
 *
 * A source track without an edit list gets none unless sync needs one: the
 * cut without it would move the track against the reference by more than
 * one of its samples, or an exact start hides frames. A track kept whole
 * in a cut that starts at the beginning keeps the source's edit list as it
 * is.
 *
 * Any road that cuts movies calls this with what it knows of the kept
 * samples, and gets the same edit lists. */
#ifndef CORVENA_EDIT_LIST_PLAN_H
#define CORVENA_EDIT_LIST_PLAN_H

#include <stdint.h>

#include "mp4_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the planner needs to know of one kept track. Times are in the
 * track's media time scale. */
struct edit_track_t
{
  elst_t const* source;             /* the source track's edit list; null (or no entries): none */
  uint32_t timescale;               /* media time scale (mdhd) */
  uint64_t first_decode_time;       /* source decode time of the first kept sample */
  int64_t first_composition_offset; /* its composition offset */
  uint64_t first_sample_duration;   /* its decode duration */
  uint64_t media_duration;          /* decode duration of all kept samples */
  /* Largest composition end (decode time + composition offset + duration)
   * of a kept sample, counted from first_decode_time; 0 or less than
   * media_duration: media_duration. */
  uint64_t presentation_end;
  int starts_at_first; /* the first kept sample is the track's first */
  int whole;           /* every sample of the track is kept */
};
typedef struct edit_track_t edit_track_t;

/* What the cut as a whole asks for. */
struct edit_cut_t
{
  uint32_t movie_timescale;
  uint32_t reference;       /* the track whose first kept sample starts the cut */
  int exact_start;          /* present from requested_start, not from the key frame */
  uint64_t requested_start; /* in the movie time scale */
  /* With exact_start: the composition time (the reference's media time
   * scale) of the reference's first frame to show, the frame shown at
   * requested_start (edit_requested_media_time, then edit_frame_shown_at),
   * so that presentation begins on a frame's start. */
  int64_t exact_composition;
};
typedef struct edit_cut_t edit_cut_t;

/* The answer for one track. */
struct edit_plan_t
{
  int write;                /* the track gets an edit list */
  int copy_source;          /* ... which is the source's, entry for entry */
  uint32_t entry_count;     /* otherwise: entries[0 .. entry_count) */
  elst_table_t entries[2];  /* an empty edit (media time -1) when needed, then the media edit */
  uint32_t version;         /* elst version to write: 1 when a value needs 64 bits */
  uint64_t track_duration;  /* tkhd duration, movie time scale */
};
typedef struct edit_plan_t edit_plan_t;

/* Fills plans[0 .. count) for tracks[0 .. count). */
void edit_lists_plan(edit_cut_t const* cut, edit_track_t const* tracks, uint32_t count, edit_plan_t* plans);

/* The planner's view of a track whose sample tables (stbl: stts, and ctts
 * when present) were trimmed to the kept samples; first_decode_time is the
 * source decode time of the first of them. Every road that cuts has such
 * tables, so every road plans from the same facts. */
void edit_track_from_tables(stbl_t const* stbl, elst_t const* source, uint32_t timescale, uint64_t first_decode_time,
                            int starts_at_first, int whole, edit_track_t* track);

/* The source media time of the reference track (its source edit list
 * applied) that the source presents at cut->requested_start. */
int64_t edit_requested_media_time(edit_cut_t const* cut, edit_track_t const* reference);

/* The composition time (source media time) of the kept frame of a trimmed
 * track (as for edit_track_from_tables) that is shown at media time `at`:
 * the latest composition at or before it, or the earliest of all when
 * none is. */
int64_t edit_frame_shown_at(stbl_t const* stbl, uint64_t first_decode_time, int64_t at);

#ifdef __cplusplus
}
#endif

#endif
