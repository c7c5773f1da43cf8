// The assembly of a progressive answer, shared by the two ways of reading
// a movie: the sample index of an opened movie (output_mp4) and the sample
// tables read in place from the file (movie_cut). Both hand the assembly
// the answer's own copy of the movie records and a source that trims the
// sample tables and knows where the samples lie; everything else (which
// tracks are written, the media range, durations, the new moov and its
// shifted chunk offsets, the buckets) is decided here, once.
#ifndef CORVENA_CUT_ASSEMBLY_H
#define CORVENA_CUT_ASSEMBLY_H

#include <cstdint>

#include "media_layout.h"
#include "moov.h"
#include "mp4_io.h"
#include "output_bucket.h"

namespace corvena_cut {

class cut_source_t
{
 public:
  virtual ~cut_source_t() = default;
  // The track's sample count (0: nothing to write for it).
  virtual uint32_t samples(uint32_t track) const = 0;
  // Sets the sample tables of trak, the answer's own records, to describe
  // exactly the samples [start, end) (start < end <= samples). 0 when
  // memory is exhausted.
  virtual int trim(uint32_t track, trak_t* trak, uint32_t start, uint32_t end) const = 0;
  // The source decode time of a sample of the track (sample < samples).
  virtual uint64_t decode_time(uint32_t track, uint32_t sample) const = 0;
  // Where the kept samples [start, end) of the track lie, trim(track,
  // trimmed, start, end) done: as media_layout_chunks_extent finds on the
  // trimmed tables, which is what the default does.
  virtual media_extent_t kept_extent(uint32_t track, trak_t const* trimmed, uint32_t start, uint32_t end) const;
  // Fills the throttling table of the answer (create_traffic_shaping),
  // source positions placed by the media layout behind payload_start.
  virtual void traffic_shaping(moov_t const* moov, unsigned int const* starts, unsigned int const* ends,
                               media_layout_t const* layout, uint64_t payload_start,
                               mp4_split_options_t* options) const = 0;
  // Appends the written moov (its chunk offsets shifted) as the answer's
  // pieces: one memory bucket, unless parts of it are sent from the
  // source file. `written` is the movie as written.
  // The rows the writer left out (rows_deferred_) are put in here.
  virtual int append_moov(bucket_t** buckets, unsigned char* moov_data, uint64_t moov_size,
                          moov_t const* written) const;
};

// Appends the answer for the kept ranges to *buckets. mp4_context gives
// the source's boxes (mdat_atom), its size and the verbosity; moov is the
// answer's own copy of the records; header holds the source's ftyp box
// (ftyp_size bytes) followed by room for the free box. Returns 0 when no
// playable answer can be made (nothing is appended then).
int assemble(mp4_context_t const* mp4_context, cut_source_t const& source, moov_t* moov, unsigned char* header,
             uint64_t ftyp_size, unsigned int const* trak_sample_start, unsigned int const* trak_sample_end,
             bucket_t** buckets, mp4_split_options_t* options);

// A copy of a movie's records for one answer. The records an answer
// changes are its own: the movie, track and media headers (new durations)
// and the six sample tables, which start empty and are filled by trimming
// from the shared sample index. Everything else (sample descriptions, edit
// lists, handlers, kept unknown boxes, the index) is the source's, read
// only, and outlives the copy.
class movie_copy_t
{
 public:
  moov_t moov = {};

  movie_copy_t() = default;
  movie_copy_t(movie_copy_t const&) = delete;
  movie_copy_t& operator=(movie_copy_t const&) = delete;
  ~movie_copy_t()
  {
    if (moov.mvhd_ != nullptr)
      mvhd_exit(moov.mvhd_);
    for (track_t& track : tracks_) track.release();
  }

  // 0 when memory is exhausted.
  int make(moov_t const* source)
  {
    moov = *source;
    moov.mvhd_ = nullptr;
    for (trak_t*& trak : moov.traks_) trak = nullptr;
    if (source->mvhd_ != nullptr && (moov.mvhd_ = mvhd_copy(source->mvhd_)) == nullptr)
      return 0;
    uint32_t const tracks = source->tracks_ < MAX_TRACKS ? source->tracks_ : MAX_TRACKS;
    for (uint32_t i = 0; i != tracks; ++i) {
      if (source->traks_[i] == nullptr)
        continue;
      moov.traks_[i] = &tracks_[i].trak;
      if (!tracks_[i].make(source->traks_[i]))
        return 0;
    }
    return 1;
  }

 private:
  struct track_t
  {
    trak_t trak = {};
    mdia_t mdia = {};
    minf_t minf = {};
    stbl_t stbl = {};

    int make(trak_t const* source)
    {
      trak = *source;
      trak.tkhd_ = nullptr;
      trak.mdia_ = nullptr;
      if (source->tkhd_ != nullptr && (trak.tkhd_ = tkhd_copy(source->tkhd_)) == nullptr)
        return 0;
      if (source->mdia_ == nullptr)
        return 1;
      mdia = *source->mdia_;
      trak.mdia_ = &mdia;
      mdia.mdhd_ = nullptr;
      mdia.minf_ = nullptr;
      if (source->mdia_->mdhd_ != nullptr && (mdia.mdhd_ = mdhd_copy(source->mdia_->mdhd_)) == nullptr)
        return 0;
      if (source->mdia_->minf_ == nullptr)
        return 1;
      minf = *source->mdia_->minf_;
      mdia.minf_ = &minf;
      minf.stbl_ = nullptr;
      if (source->mdia_->minf_->stbl_ == nullptr)
        return 1;
      minf.stbl_ = &stbl;
      return stbl_make(source->mdia_->minf_->stbl_);
    }

    // The tables the source has, with their version, flags and fixed
    // sample size, and no rows.
    int stbl_make(stbl_t const* source)
    {
      stbl.unknown_atoms_ = source->unknown_atoms_;
      stbl.stsd_ = source->stsd_;
      if (source->stts_ != nullptr && !empty_table(source->stts_, &stbl.stts_, stts_init))
        return 0;
      if (source->ctts_ != nullptr && !empty_table(source->ctts_, &stbl.ctts_, ctts_init))
        return 0;
      if (source->stss_ != nullptr && !empty_table(source->stss_, &stbl.stss_, stss_init))
        return 0;
      if (source->stsc_ != nullptr && !empty_table(source->stsc_, &stbl.stsc_, stsc_init))
        return 0;
      if (source->stsz_ != nullptr) {
        if (!empty_table(source->stsz_, &stbl.stsz_, stsz_init))
          return 0;
        stbl.stsz_->sample_size_ = source->stsz_->sample_size_;
      }
      if (source->stco_ != nullptr && !empty_table(source->stco_, &stbl.stco_, stco_init))
        return 0;
      return 1;
    }

    template <class T>
    static int empty_table(T const* source, T** table, T* (*init)())
    {
      *table = init();
      if (*table == nullptr)
        return 0;
      (*table)->version_ = source->version_;
      (*table)->flags_ = source->flags_;
      return 1;
    }

    void release()
    {
      if (trak.tkhd_ != nullptr)
        tkhd_exit(trak.tkhd_);
      if (mdia.mdhd_ != nullptr)
        mdhd_exit(mdia.mdhd_);
      if (stbl.stts_ != nullptr)
        stts_exit(stbl.stts_);
      if (stbl.ctts_ != nullptr)
        ctts_exit(stbl.ctts_);
      if (stbl.stss_ != nullptr)
        stss_exit(stbl.stss_);
      if (stbl.stsc_ != nullptr)
        stsc_exit(stbl.stsc_);
      if (stbl.stsz_ != nullptr)
        stsz_exit(stbl.stsz_);
      if (stbl.stco_ != nullptr)
        stco_exit(stbl.stco_);
    }
  };

  track_t tracks_[MAX_TRACKS];
};

// Entries of the throttling table for the movie's new duration: one per
// second of playback, rounded up, plus one.
uint64_t throttle_seconds(moov_t const* moov);

// Bytes of the free box that follows the ftyp box of every answer.
uint64_t free_box_size();

}  // namespace corvena_cut

#endif
