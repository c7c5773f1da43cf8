// Structure-aware mutations of box trees (see box_mutator.h).
#include "box_mutator.h"

#include <algorithm>
#include <cstring>

// Changes serialized MP4 box trees for a fuzzer, by altering one input or by combining two. Both
// entry points skip an optional prefix, parse the remaining bytes into a flat list of boxes linked
// by parent index, and pick boxes with a generator seeded by the caller. Edits that change the
// length go through one splice routine, which also corrects the size fields of the enclosing
// boxes, while other edits overwrite fields in place and may leave the tree inconsistent. The list
// describes the bytes as they were parsed, so it is stale after a splice. A single-input edit that
// cannot be made falls back to libFuzzer's own mutation.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace corvena_fuzz {

namespace {

// Packs four characters big-endian, so "moov" gives 0x6D6F6F76, the value get32 reads from a type
// field. Being constexpr, it can serve as a case label, and the array reference of length 5
// rejects literals that are not four characters long.
constexpr uint32_t fourcc(char const (&s)[5])
{
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

uint32_t get32(uint8_t const* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(uint8_t const* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }
void put32(uint8_t* p, uint32_t v)
{
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v)
{
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}

// Replacement types for the type mutation. The order matters: the wrapping mutation draws only
// from the first 16 entries, moov to stsd.
uint32_t const known_types[] = {
    fourcc("moov"), fourcc("mvhd"), fourcc("trak"), fourcc("tkhd"), fourcc("edts"), fourcc("elst"),
    fourcc("mdia"), fourcc("mdhd"), fourcc("hdlr"), fourcc("minf"), fourcc("vmhd"), fourcc("smhd"),
    fourcc("dinf"), fourcc("dref"), fourcc("stbl"), fourcc("stsd"), fourcc("stts"), fourcc("ctts"),
    fourcc("stss"), fourcc("stsc"), fourcc("stsz"), fourcc("stco"), fourcc("co64"), fourcc("mvex"),
    fourcc("trex"), fourcc("moof"), fourcc("mfhd"), fourcc("traf"), fourcc("tfhd"), fourcc("trun"),
    fourcc("tfdt"), fourcc("uuid"), fourcc("mfra"), fourcc("tfra"), fourcc("mfro"), fourcc("ftyp"),
    fourcc("mdat"), fourcc("free"), fourcc("udta"), fourcc("avc1"), fourcc("avcC"), fourcc("mp4a"),
    fourcc("esds"), fourcc("wave"), fourcc("owma"), fourcc("ovc1"), fourcc("url "), fourcc("stz2"),
};

uint32_t const interesting32[] = {0,          1,          2,          7,          8,          9,
                                  15,         16,         24,         0x7F,       0x80,       0xFF,
                                  0x100,      0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                  0xFFFFFFFF, 0x40000000, 0x1FFFFFFF, 0x0AAAAAAB, 0x15555556};

// Boxes whose children start right after the header. Types with fixed fields before their children
// are handled in child_offset instead.
bool is_container(uint32_t type)
{
  switch (type) {
  case fourcc("moov"):
  case fourcc("trak"):
  case fourcc("mdia"):
  case fourcc("minf"):
  case fourcc("dinf"):
  case fourcc("stbl"):
  case fourcc("edts"):
  case fourcc("mvex"):
  case fourcc("moof"):
  case fourcc("traf"):
  case fourcc("mfra"):
  case fourcc("udta"):
  case fourcc("wave"):
  case fourcc("sinf"):
  case fourcc("schi"):
  case fourcc("ilst"):
    return true;
  default:
    return false;
  }
}

// The test for zero avoids a division by zero; callers that index with the result must still make
// sure that the list is not empty.
size_t rand_below(std::minstd_rand& rng, size_t n) { return n == 0 ? 0 : rng() % n; }

// Replaces the bytes [at, at + old_len) with new_len bytes from src (src
// may be null: the bytes are then left as they were shifted) and adjusts
// the size fields of the given boxes (the enclosing chain). Returns the
// new input size, or 0 when it would not fit.
size_t splice(uint8_t* data, size_t size, size_t max_size, std::vector<box_t> const& boxes, int innermost,
              size_t at, size_t old_len, uint8_t const* src, size_t new_len)
{
  // Tested before the first write, so a refused splice leaves the data untouched and the caller
  // can go on with the original input.
  if (size - old_len + new_len > max_size)
    return 0;
  // The tail moves first, or a longer replacement would overwrite it. Because of this shift src
  // must not point into data, which is why callers pass separate copies.
  std::memmove(data + at + new_len, data + at + old_len, size - at - old_len);
  if (src != nullptr)
    std::memmove(data + at, src, new_len);
  // Signed, since a removal shrinks the boxes: replacing 40 bytes by 100 adds 60 to each enclosing
  // box, removing 40 adds -40.
  int64_t delta = int64_t(new_len) - int64_t(old_len);
  // Climbs from innermost to the top level, whose parent is -1. Pass the box itself when its
  // content changes, but its parent when the whole box is inserted, removed or replaced; -1
  // adjusts nothing.
  for (int i = innermost; i >= 0; i = boxes[i].parent) {
    box_t const& b = boxes[i];
    if (b.header == 16)
      put64(data + b.start + 8, uint64_t(int64_t(b.size) + delta));
    else
      put32(data + b.start, uint32_t(int64_t(b.size) + delta));
  }
  return size - old_len + new_len;
}

}  // namespace

// Gives the distance from the start of the box, header included, to its first child. 0 means that
// the box is treated as a leaf, which is unambiguous because a header takes at least 8 bytes. A
// payload too short for the fixed fields also gives 0.
size_t child_offset(uint32_t type, size_t header, uint8_t const* payload, uint64_t payload_size)
{
  if (is_container(type))
    return header;
  switch (type) {
  case fourcc("stsd"):
  case fourcc("dref"):
    return payload_size >= 8 ? header + 8 : 0;
  case fourcc("meta"):
    return payload_size >= 4 ? header + 4 : 0;
  case fourcc("avc1"):
  case fourcc("avc3"):
  case fourcc("encv"):
  case fourcc("mp4v"):
  case fourcc("hvc1"):
  case fourcc("hev1"):
    return payload_size >= 78 ? header + 78 : 0;
  case fourcc("mp4a"):
  case fourcc("enca"):
  case fourcc("alac"):
  case fourcc("sowt"):
  case fourcc("twos"): {
    // Also guards the read of the version in payload bytes 8 and 9.
    if (payload_size < 28)
      return 0;
    unsigned version = unsigned(payload[8]) << 8 | payload[9];
    // Versions 1 and 2 have longer fixed fields: with an 8-byte header and version 1, the children
    // start at 8 + 44 = 52.
    size_t at = version == 1 ? 44 : version == 2 ? 64 : 28;
    return payload_size >= at ? header + at : 0;
  }
  default:
    return 0;
  }
}

// Offset of the 32-bit entry count within the payload, or -1 for types without one here. It does
// not look at the box's length, so the caller checks that the field fits.
int count_offset(uint32_t type)
{
  switch (type) {
  case fourcc("stts"):
  case fourcc("ctts"):
  case fourcc("stss"):
  case fourcc("stsc"):
  case fourcc("stco"):
  case fourcc("co64"):
  case fourcc("elst"):
  case fourcc("dref"):
  case fourcc("stsd"):
  case fourcc("trun"):
  case fourcc("sdtp"):
    return 4;
  case fourcc("stsz"):
  case fourcc("stz2"):
    return 8;
  case fourcc("tfra"):
    return 12;
  default:
    return -1;
  }
}

namespace {

// Appends boxes in preorder, so a parent's index is lower than its children's. The walk of a level
// ends at the first malformed box, keeping those before it. The limit of 4096 boxes counts the
// whole tree, because the levels share out.
void parse_level(uint8_t const* data, size_t begin, size_t end, int parent, int depth, std::vector<box_t>& out)
{
  size_t pos = begin;
  while (pos + 8 <= end && out.size() < 4096) {
    uint64_t size = get32(data + pos);
    size_t header = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, making the header 16 bytes long.
    if (size == 1) {
      if (pos + 16 > end)
        return;
      size = get64(data + pos + 8);
      header = 16;
    }
    // Also ends the level on size 0, which would otherwise never advance pos. Comparing with end -
    // pos avoids an overflow from a huge 64-bit size.
    if (size < header || size > end - pos)
      return;
    box_t box;
    box.start = pos;
    box.header = header;
    box.size = size;
    box.type = get32(data + pos + 4);
    box.parent = parent;
    box.depth = depth;
    // Bounds the recursion: a box at depth 24 is still recorded, but as a leaf.
    box.children = depth < 24 ? child_offset(box.type, header, data + pos + header, size - header) : 0;
    // The index is kept rather than a reference, as the recursion may reallocate out.
    int index = int(out.size());
    out.push_back(box);
    if (box.children != 0 && box.children <= size)
      parse_level(data, pos + box.children, pos + size, index, depth + 1, out);
    pos += size;
  }
}

}  // namespace

std::vector<box_t> parse_boxes(uint8_t const* data, size_t begin, size_t end)
{
  std::vector<box_t> boxes;
  // A prefix reported longer than the input yields an empty list. Offsets in the result count from
  // data, not from begin.
  if (begin <= end)
    parse_level(data, begin, end, -1, 0, boxes);
  return boxes;
}

size_t mutate_boxes(mutator_config_t const& config, uint8_t* data, size_t size, size_t max_size, unsigned int seed)
{
  std::minstd_rand rng(seed);
  size_t prefix = config.prefix != nullptr ? config.prefix(data, size) : 0;
  std::vector<box_t> boxes = parse_boxes(data, prefix, size);

  // A quarter of the time, or when there is no tree, libFuzzer's own.
  unsigned choice = unsigned(rng() % 16);
  if (boxes.empty() || choice < 3)
    return LLVMFuzzerMutate(data, size, max_size);
  // Without a prefix mutator, choice 3 goes on to the size field mutation below.
  if (choice == 3 && config.mutate_prefix != nullptr) {
    size_t n = config.mutate_prefix(data, size, max_size, rng);
    if (n != 0)
      return n;
    return LLVMFuzzerMutate(data, size, max_size);
  }

  int pick = int(rand_below(rng, boxes.size()));
  box_t const& box = boxes[pick];
  switch (choice) {
  case 3:
  // Only this field changes, not the enclosing sizes, so the box may claim to run past its parent.
  // The value is the true size shifted by -8 to +8, the distance to the end of the input, or a
  // table entry. Writing the 32-bit field of a box with a 16-byte header replaces its marker 1,
  // and writing 1 to a short one turns the bytes after its type into a size.
  case 4: {  // the size field
    uint32_t value = interesting32[rand_below(rng, sizeof(interesting32) / sizeof(interesting32[0]))];
    switch (rng() % 4) {
    case 0: value = uint32_t(box.size + (rng() % 17) - 8); break;
    case 1: value = uint32_t(size - box.start); break;
    default: break;
    }
    if (box.header == 16 && rng() % 2)
      put64(data + box.start + 8, rng() % 2 ? uint64_t(value) : (uint64_t(rng()) << 32 | value));
    else
      put32(data + box.start, value);
    return size;
  }
  case 5:
  case 6: {  // an entry count
    std::vector<int> tables;
    for (size_t i = 0; i < boxes.size(); ++i) {
      int at = count_offset(boxes[i].type);
      // Keeps only tables whose four count bytes lie inside the box, so the write below stays in
      // bounds.
      if (at >= 0 && boxes[i].size >= boxes[i].header + size_t(at) + 4)
        tables.push_back(int(i));
    }
    if (tables.empty())
      break;
    box_t const& table = boxes[tables[rand_below(rng, tables.size())]];
    uint8_t* field = data + table.start + table.header + count_offset(table.type);
    uint32_t value = interesting32[rand_below(rng, sizeof(interesting32) / sizeof(interesting32[0]))];
    // A third of the time the count moves by -2 to +2, wrapping below zero; the entries themselves
    // stay as they are.
    if (rng() % 3 == 0)
      value = get32(field) + uint32_t(rng() % 5) - 2;
    put32(field, value);
    return size;
  }
  case 7: {  // the type
    uint32_t type = known_types[rand_below(rng, sizeof(known_types) / sizeof(known_types[0]))];
    put32(data + box.start + 4, type);
    return size;
  }
  case 8: {  // duplicate a box behind itself
    std::vector<uint8_t> copy(data + box.start, data + box.start + box.size);
    size_t n = splice(data, size, max_size, boxes, box.parent, box.start + box.size, 0, copy.data(), copy.size());
    if (n != 0)
      return n;
    break;
  }
  case 9: {  // remove a box
    return splice(data, size, max_size, boxes, box.parent, box.start, box.size, nullptr, 0);
  }
  // In preorder the box's descendants come first, so the search passes over them to the next box
  // with the same parent. The pair keeps its total length, hence no size field changes. With 20
  // and 12 bytes, rotating by 20 puts the 12-byte box first.
  case 10: {  // swap with the next sibling
    for (size_t i = size_t(pick) + 1; i < boxes.size(); ++i) {
      if (boxes[i].parent == box.parent && boxes[i].depth == box.depth) {
        if (boxes[i].start != box.start + box.size)
          break;
        std::vector<uint8_t> both(data + box.start, data + boxes[i].start + boxes[i].size);
        size_t first = box.size;
        std::rotate(both.begin(), both.begin() + first, both.end());
        std::memcpy(data + box.start, both.data(), both.size());
        return size;
      }
    }
    break;
  }
  case 11: {  // wrap a box in a container (deep nesting)
    uint8_t head[8];
    put32(head, uint32_t(box.size + 8));
    uint32_t type = rng() % 2 ? box.type : known_types[rand_below(rng, 16)];
    put32(head + 4, type);
    // The new header goes before the box; the box and its ancestors grow.
    size_t n = splice(data, size, max_size, boxes, box.parent, box.start, 0, head, 8);
    if (n != 0)
      return n;
    break;
  }
  // A 100-byte box gets size 1, its type and the 64-bit size 108, and its ancestors grow by 8. The
  // chain starts at the parent because the new header already holds the box's own size.
  case 12: {  // 8-byte header to the 64-bit form
    if (box.header != 8)
      break;
    uint8_t head[16];
    put32(head, 1);
    put32(head + 4, box.type);
    put64(head + 8, box.size + 8);
    size_t n = splice(data, size, max_size, boxes, box.parent, box.start, 8, head, 16);
    if (n != 0)
      return n;
    break;
  }
  // The other box may be this one or one of its ancestors; the copy is taken before any bytes
  // move.
  case 13: {  // splice in a copy of another box as a child or sibling
    box_t const& other = boxes[rand_below(rng, boxes.size())];
    std::vector<uint8_t> copy(data + other.start, data + other.start + other.size);
    if (box.children != 0) {
      // A new first child: the box itself grows.
      size_t n = splice(data, size, max_size, boxes, pick, box.start + box.children, 0, copy.data(), copy.size());
      if (n != 0)
        return n;
    } else {
      size_t n = splice(data, size, max_size, boxes, box.parent, box.start, 0, copy.data(), copy.size());
      if (n != 0)
        return n;
    }
    break;
  }
  default: {  // the payload of one box, by libFuzzer's own mutations
    size_t payload_start = box.start + box.header;
    size_t payload_size = size_t(box.size - box.header);
    // Plain containers have no such fields, so their length is 0 and libFuzzer mutates the whole
    // input instead.
    if (box.children != 0)
      payload_size = box.children - box.header;  // the fields before the children
    if (payload_size == 0)
      break;
    size_t room = max_size > size ? max_size - size : 0;
    // Growth is limited to 64 bytes and to the space left, so the splice below fits.
    size_t cap = payload_size + std::min<size_t>(room, 64);
    std::vector<uint8_t> payload(cap);
    std::memcpy(payload.data(), data + payload_start, payload_size);
    size_t n = LLVMFuzzerMutate(payload.data(), payload_size, cap);
    if (n == 0)
      break;
    if (box.children != 0) {
      // Keep the fixed fields' length so that the children stay put.
      std::memcpy(data + payload_start, payload.data(), std::min(n, payload_size));
      return size;
    }
    size_t result = splice(data, size, max_size, boxes, pick, payload_start, payload_size, payload.data(), n);
    if (result != 0)
      return result;
    break;
  }
  }
  // Reached when an edit did not apply or did not fit; the data is still unchanged at this point.
  return LLVMFuzzerMutate(data, size, max_size);
}

size_t cross_over_boxes(mutator_config_t const& config, uint8_t const* data1, size_t size1, uint8_t const* data2,
                        size_t size2, uint8_t* out, size_t max_out_size, unsigned int seed)
{
  std::minstd_rand rng(seed);
  size_t prefix1 = config.prefix != nullptr ? config.prefix(data1, size1) : 0;
  size_t prefix2 = config.prefix != nullptr ? config.prefix(data2, size2) : 0;
  std::vector<box_t> boxes1 = parse_boxes(data1, prefix1, size1);
  std::vector<box_t> boxes2 = parse_boxes(data2, prefix2, size2);
  if (size1 > max_out_size)
    return 0;
  // Since out starts as an exact copy of the first input, the offsets in boxes1 hold for it too.
  std::memcpy(out, data1, size1);
  if (boxes1.empty() || boxes2.empty())
    return 0;
  box_t const& donor = boxes2[rand_below(rng, boxes2.size())];
  int target = int(rand_below(rng, boxes1.size()));
  box_t const& place = boxes1[target];
  std::vector<uint8_t> copy(data2 + donor.start, data2 + donor.start + donor.size);
  // When the replacement would not fit, the insertions below need even more room, so splice
  // returns 0.
  if (rng() % 2 && size1 - place.size + donor.size <= max_out_size) {
    // Replace the box by the donor.
    return splice(out, size1, max_out_size, boxes1, place.parent, place.start, size_t(place.size), copy.data(),
                  copy.size());
  }
  // As a new first child the donor enlarges the target itself; as a sibling in front of it, only
  // the target's ancestors.
  if (place.children != 0)
    return splice(out, size1, max_out_size, boxes1, target, place.start + place.children, 0, copy.data(),
                  copy.size());
  return splice(out, size1, max_out_size, boxes1, place.parent, place.start, 0, copy.data(), copy.size());
}

}  // namespace corvena_fuzz
