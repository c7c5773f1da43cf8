// corvena info SOURCE [-v]...: what the reader makes of a media file.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "mp4_io.h"
#include "mp4_reader.h"

namespace {

// Key-frame times listed per track.
constexpr unsigned int KEY_FRAMES_SHOWN = 5;

// Goes from the high byte down, so 0x6d6f6f76 prints as "moov". Bytes outside 0x20 to 0x7e print
// as '.', which keeps control characters out of the output and the width at four.
void print_fourcc(uint32_t type)
{
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = (unsigned char)(type >> shift);
    putchar(c >= 0x20 && c < 0x7f ? c : '.');
  }
}

// Lists the top-level boxes up to the first one that cannot be read.
void print_boxes(char const* path, uint64_t filesize)
{
  FILE* infile = fopen(path, "rb");
  if (infile == nullptr)
    return;
  printf("boxes:\n");
  mp4_atom_t atom;
  // The position is tested first, so a file that ends exactly at a box boundary ends the loop
  // without another header read.
  while ((uint64_t)ftello(infile) < filesize && mp4_atom_read_header(nullptr, infile, &atom)) {
    printf("  ");
    print_fourcc(atom.type_);
    printf("  offset %" PRIu64 "  size %" PRIu64 "%s\n", atom.start_, atom.size_,
           atom.end_ > filesize ? "  (past the end of the file)" : "");
    // The header read leaves the payload unread, so the seek to end_ is what reaches the next
    // sibling. A box that overruns the file has already been listed with its note, and nothing can
    // follow it.
    if (atom.end_ > filesize || fseeko(infile, (off_t)atom.end_, SEEK_SET) != 0)
      break;
  }
  fclose(infile);
}

// Converts ticks to seconds: 45000 ticks at a timescale of 30000 give 1.5. A zero timescale gives
// 0.0 instead of a division by zero.
double seconds(uint64_t t, uint32_t timescale)
{
  return timescale != 0 ? (double)t / timescale : 0.0;
}

// The child of type `type` inside the payload [buffer, end), or null.
unsigned char const* find_child(unsigned char const* buffer, unsigned char const* end, uint32_t type,
                                unsigned char const** child_end)
{
  // Walks siblings only, jumping from end to end without descending, and the first match wins.
  // *child_end is written only on a match, so callers must check for null before using it.
  while (buffer < end) {
    atom_t atom;
    unsigned char const* payload = atom_read_header_in(nullptr, buffer, end, &atom);
    if (payload == nullptr)
      return nullptr;
    if (atom.type_ == type) {
      *child_end = atom.end_;
      return payload;
    }
    buffer = atom.end_;
  }
  return nullptr;
}

// The records keep stco and co64 offsets alike, so look at the raw movie
// box: true when the track with this id has a co64 box.
bool has_co64(unsigned char const* moov_data, uint32_t track_id)
{
  atom_t moov;
  // moov_data has to start at the movie box's own header; pos then points at its first child.
  unsigned char const* pos = atom_read_header(nullptr, moov_data, &moov);
  unsigned char const* const end = pos != nullptr ? moov.end_ : nullptr;
  while (pos != nullptr && pos < end) {
    atom_t trak;
    unsigned char const* payload = atom_read_header_in(nullptr, pos, end, &trak);
    if (payload == nullptr)
      return false;
    // Advanced before the filters below, so that each continue moves on to the next box instead of
    // reading the same one again.
    pos = trak.end_;
    if (trak.type_ != FOURCC('t', 'r', 'a', 'k'))
      continue;
    unsigned char const* tkhd_end = nullptr;
    unsigned char const* tkhd = find_child(payload, trak.end_, FOURCC('t', 'k', 'h', 'd'), &tkhd_end);
    // The track id follows the version and flags (4 bytes) and two times: 4 + 4 + 4 = 12 for
    // version 0, 4 + 8 + 8 = 20 with the 64-bit times of version 1. The 24-byte minimum covers the
    // later of the two reads.
    if (tkhd == nullptr || tkhd_end - tkhd < 24 || read_32(tkhd + (read_8(tkhd) == 0 ? 12 : 20)) != track_id)
      continue;
    unsigned char const* box_end = trak.end_;
    unsigned char const* box = payload;
    uint32_t const path[] = {FOURCC('m', 'd', 'i', 'a'), FOURCC('m', 'i', 'n', 'f'), FOURCC('s', 't', 'b', 'l'),
                             FOURCC('c', 'o', '6', '4')};
    // Each step narrows box and box_end to the child just found, so the next search stays inside
    // it. A missing level leaves box null, which ends the descent and makes the result false.
    for (uint32_t type : path) {
      if (box == nullptr)
        break;
      box = find_child(box, box_end, type, &box_end);
    }
    return box != nullptr;
  }
  return false;
}

// The mdia_, mdhd_, hdlr_, minf_ and stbl_ pointers are followed unchecked and must be set; tkhd_,
// stsd_, samples_ and chunks_ may be null.
void print_track(trak_t const* trak, unsigned char const* moov_data)
{
  mdhd_t const* mdhd = trak->mdia_->mdhd_;
  hdlr_t const* hdlr = trak->mdia_->hdlr_;
  stbl_t const* stbl = trak->mdia_->minf_->stbl_;

  printf("track %u:\n", trak->tkhd_ != nullptr ? trak->tkhd_->track_id_ : 0);
  printf("  handler: ");
  print_fourcc(hdlr->handler_type_);
  printf("\n  format:");
  for (uint32_t i = 0; stbl->stsd_ != nullptr && i != stbl->stsd_->entries_; ++i) {
    putchar(' ');
    print_fourcc(stbl->stsd_->sample_entries_[i].fourcc_);
  }
  printf("\n  timescale: %u\n", mdhd->timescale_);

  uint32_t const samples = trak->samples_ != nullptr ? trak->samples_size_ : 0;
  // Reads the entry at index samples_size_, one after the last sample, so the array must hold that
  // extra entry; its pts_ serves as the track's end time.
  uint64_t const end = trak->samples_ != nullptr ? trak->samples_[samples].pts_ : 0;
  printf("  duration: %.3f s\n", seconds(end, mdhd->timescale_));
  printf("  samples: %u\n", samples);

  uint32_t key_frames = 0;
  // Adding the flags gives a count only as long as is_ss_ is 0 or 1.
  for (uint32_t s = 0; s != samples; ++s)
    key_frames += trak->samples_[s].is_ss_;
  printf("  key frames: %u", key_frames);
  unsigned int shown = 0;
  for (uint32_t s = 0; s != samples && shown != KEY_FRAMES_SHOWN; ++s) {
    if (trak->samples_[s].is_ss_) {
      printf("%s%.3f", shown == 0 ? " at " : " ", seconds(trak->samples_[s].pts_, mdhd->timescale_));
      ++shown;
    }
  }
  // With 8 key frames, five times are printed and then " ..."; with exactly five there are no
  // dots.
  printf("%s\n", key_frames > shown ? " ..." : "");

  printf("  bitrate: %u bit/s\n", samples != 0 ? trak_bitrate(trak) : 0);

  printf("  offsets: %s\n", has_co64(moov_data, trak->tkhd_ != nullptr ? trak->tkhd_->track_id_ : 0)
                              ? "64-bit (co64)"
                              : "32-bit (stco)");

  // One past the last sample covered by the chunk table; samples beyond it are taken to come from
  // fragments. If the last chunk starts at sample 90 and holds 10, this is 100, and a track of 250
  // samples prints "yes". Without chunks it stays 0, so a single sample is enough for "yes".
  uint32_t movie_samples = 0;
  if (trak->chunks_ != nullptr && trak->chunks_size_ != 0) {
    chunks_t const& last = trak->chunks_[trak->chunks_size_ - 1];
    movie_samples = last.sample_ + last.size_;
  }
  printf("  from fragments: %s\n", samples > movie_samples ? "yes" : "no");
}

void info_usage(FILE* out)
{
  fprintf(out,
          "usage: corvena info SOURCE [-v]...\n"
          "  SOURCE  an MP4 file\n"
          "  -v      show why a movie cannot be read (repeat for more)\n");
}

}  // namespace

// Returns 0 on success or after help, 1 when the file cannot be examined or opened as a movie, and
// 2 for a bad command line.
int command_info(int argc, char** argv)
{
  char const* path = nullptr;
  int verbose = 0;
  for (int i = 1; i < argc; ++i) {
    char const* arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      info_usage(stdout);
      return 0;
    }
    // Accepts a run of v's only: "-vvv" adds 3, while "-vx" falls through to the unknown option
    // error. Separate -v arguments add up.
    if (arg[0] == '-' && arg[1] == 'v' && strspn(arg + 1, "v") == strlen(arg + 1)) {
      verbose += static_cast<int>(strlen(arg + 1));
    } else if (arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "corvena info: unknown option '%s'\n", arg);
      info_usage(stderr);
      return 2;
    } else if (path == nullptr) {
      // A lone "-" also ends up here, as the option test above needs a second character.
      path = arg;
    } else {
      fprintf(stderr, "corvena info: unexpected argument '%s'\n", arg);
      info_usage(stderr);
      return 2;
    }
  }
  if (path == nullptr) {
    fprintf(stderr, "corvena info: no SOURCE given\n");
    info_usage(stderr);
    return 2;
  }

  struct stat st;
  if (stat(path, &st) != 0) {
    perror(path);
    return 1;
  }
  uint64_t const filesize = (uint64_t)st.st_size;

  mp4_context_t* mp4_context = mp4_open(path, (int64_t)filesize, MP4_OPEN_ALL, verbose);
  if (mp4_context == nullptr) {
    // The general message appears only without -v; otherwise the explanation is left to what
    // mp4_open reports at that verbosity.
    if (verbose == 0)
      fprintf(stderr, "corvena info: %s: cannot read the movie (use -v for the reason)\n", path);
    return 1;
  }
  moov_build_index(mp4_context, mp4_context->moov);

  printf("file: %s (%" PRIu64 " bytes)\n", path, filesize);
  // Opens the file by path on its own, so the listing does not disturb the reader's context.
  print_boxes(path, filesize);

  moov_t const* moov = mp4_context->moov;
  // The movie duration counts in the mvhd_ timescale, which can differ from the mdhd_ timescale
  // used for each track. Here "fragmented" reflects only the presence of mvex_, whereas the line
  // per track compares sample counts.
  printf("movie:\n  timescale: %u\n  duration: %" PRIu64 " (%.3f s)\n  fragmented: %s\n", moov->mvhd_->timescale_,
         moov->mvhd_->duration_, seconds(moov->mvhd_->duration_, moov->mvhd_->timescale_),
         moov->mvex_ != nullptr ? "yes" : "no");
  for (uint32_t i = 0; i != moov->tracks_; ++i)
    print_track(moov->traks_[i], mp4_context->moov_data);

  // The tracks and moov_data are reached through the context, so it is closed only after the last
  // of them is printed.
  mp4_close(mp4_context);
  return 0;
}
