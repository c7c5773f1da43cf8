// The MPEG transport stream writer: the samples of a stretch of a movie as
// one program (PAT, PMT, PES packets with PTS and DTS, PCR on the first
// video stream). H.264 and HEVC go from length-prefixed NAL units to
// Annex B with an access unit delimiter, and the parameter sets before
// every key frame; AAC gets an ADTS header per frame; MP3 goes as it is.
#ifndef CORVENA_OUTPUT_TS_H
#define CORVENA_OUTPUT_TS_H

#include <cstdint>
#include <string>
#include <vector>

#include "media_track.h"
#include "memory_block.h"
#include "sample_bytes.h"

namespace corvena {

// Whether the writer can carry the track; the reason when not.
bool ts_carries(media_track_t const& track, std::string* reason);

// Writes the streams' samples, interleaved by decoding time, to *out.
// seconds receives the throttling table: entry k is the output size once
// the data of the first k + 1 seconds has been written. Timestamps are the
// movie's own (plus a fixed start), so that stretches written one after the
// other continue each other.
bool ts_write(std::vector<track_run_t> const& streams, sample_file_t const& file, memory_block_t* out,
              std::vector<uint64_t>* seconds, std::string* reason);

}  // namespace corvena

#endif
