// Bodies of the fuzz targets. Each takes one input and runs it through
// the library, aborting (so that both libFuzzer and the regression test
// notice) when an invariant of the output does not hold. Built without
// libFuzzer into the regression test as well as into the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvena_fuzz {

// Directory of the seed media (tests/fixtures), used by the harnesses that
// need a parsed movie to work against.
void set_fixture_dir(std::string const& dir);

// [1 byte n][n bytes query][media file]: mp4_process on the file.
int whole_file(uint8_t const* data, size_t size);
// The payload of a moov box: moov_read, moov_build_index, moov_write.
int moov(uint8_t const* data, size_t size);
// [1 byte movie selector][payload of a moof box]: moof_read against the
// movie of a fragmented fixture, then index and write the movie.
int moof(uint8_t const* data, size_t size);
// The payload of an mfra box: mfra_read, mfra_write.
int mfra(uint8_t const* data, size_t size);
// [1 byte handler selector][payload of an stsd box]: stsd_read, stsd_parse.
int stsd(uint8_t const* data, size_t size);
// A query string without terminator: mp4_split_options_set.
int options(uint8_t const* data, size_t size);
// [8 bytes fragment start][4 bytes media size][.rxs file]: fragment lookup.
int rxs(uint8_t const* data, size_t size);

// The same layout as whole_file: the answer through the movie cache,
// asked twice, against the answer of a fresh open.
int cache(uint8_t const* data, size_t size);

// Where the box tree of an input starts, per target (for the mutator).
size_t whole_file_prefix(uint8_t const* data, size_t size);

}  // namespace corvena_fuzz
