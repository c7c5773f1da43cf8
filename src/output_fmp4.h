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
#include "memory_block.h"

namespace corvena {

// A range of the source file.
struct media_range_t
{
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool fmp4_init_segment(moov_t const* moov, std::vector<media_track_t const*> const& tracks,
                       std::vector<unsigned char>* out, std::string* reason);

// A media segment: its moof (sequence is the moof's sequence number,
// one-based) and the mdat's header appended to *header, and the file
// ranges that make the mdat's payload, in order, in *media.
bool fmp4_media_segment(uint32_t sequence, std::vector<track_run_t> const& runs, memory_block_t* header,
                        std::vector<media_range_t>* media, std::string* reason);

}  // namespace corvena

#endif
