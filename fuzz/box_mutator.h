// A structure-aware mutator for inputs that hold a sequence of ISO base
// media boxes (after a target-specific prefix). It parses the box tree and
// edits it: size fields, the entry count after a full-box header, types,
// duplicated / removed / swapped / wrapped children, 64-bit headers,
// payload bytes; otherwise it falls back to libFuzzer's own mutations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace corvena_fuzz {

struct box_t
{
  size_t start;    // offset of the size field in the input
  size_t header;   // 8 or 16
  uint64_t size;   // as declared (the box lies inside its parent)
  uint32_t type;
  int parent;      // index in the list, -1 at the top level
  size_t children; // offset (from start) of the first child, 0 for a leaf
  int depth;
};

// Parses the boxes in [begin, end) of data, depth first (a parent before
// its children). Boxes that do not fit their parent end the level.
std::vector<box_t> parse_boxes(uint8_t const* data, size_t begin, size_t end);

// Offset of the first child inside a box of this type (from the box start,
// given the header length and the payload), or 0 when it has none.
size_t child_offset(uint32_t type, size_t header, uint8_t const* payload, uint64_t payload_size);

// Offset in the payload of the 32-bit entry count of a table box, or -1.
int count_offset(uint32_t type);

struct mutator_config_t
{
  // Bytes before the box tree.
  size_t (*prefix)(uint8_t const* data, size_t size);
  // Optionally rewrites the prefix; returns the new input size, or 0 when
  // it did nothing.
  size_t (*mutate_prefix)(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng);
};

size_t mutate_boxes(mutator_config_t const& config, uint8_t* data, size_t size, size_t max_size, unsigned int seed);
size_t cross_over_boxes(mutator_config_t const& config, uint8_t const* data1, size_t size1, uint8_t const* data2,
                        size_t size2, uint8_t* out, size_t max_out_size, unsigned int seed);

}  // namespace corvena_fuzz

// Defines the libFuzzer hooks of a target with the given configuration.
#define CORVENA_BOX_MUTATOR(config)                                                                        \
  extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) \
  {                                                                                                        \
    return corvena_fuzz::mutate_boxes(config, data, size, max_size, seed);                                \
  }                                                                                                        \
  extern "C" size_t LLVMFuzzerCustomCrossOver(uint8_t const* data1, size_t size1, uint8_t const* data2,    \
                                              size_t size2, uint8_t* out, size_t max_out_size,             \
                                              unsigned int seed)                                          \
  {                                                                                                        \
    return corvena_fuzz::cross_over_boxes(config, data1, size1, data2, size2, out, max_out_size, seed);   \
  }
