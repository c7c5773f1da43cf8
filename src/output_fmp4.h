// Fragmented MP4 for adaptive streaming: the init segment (ftyp and a moov
// with mvex and no samples) and media segments (one moof with a traf per
// track, then an mdat whose media are ranges of the source file, in the
// file's order when the tracks' chunks take turns in it, so that they go
// out as few ranges as the file allows).
#ifndef CORVENA_OUTPUT_FMP4_H
#define CORVENA_OUTPUT_FMP4_H

#include <cstdint>
#include <string>
#include <vector>

#include "media_track.h"

namespace corvena {

// A piece of an answer: bytes made here, or a range of the source file.
struct answer_piece_t
{
  bool memory = true;
  std::vector<unsigned char> bytes;
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool fmp4_init_segment(moov_t const* moov, std::vector<media_track_t const*> const& tracks,
                       std::vector<unsigned char>* out, std::string* reason);

// sequence is the moof's sequence number (one-based).
bool fmp4_media_segment(uint32_t sequence, std::vector<track_run_t> const& runs, std::vector<answer_piece_t>* pieces,
                        std::string* reason);

}  // namespace corvena

#endif
