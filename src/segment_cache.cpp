// The segment cache: adaptive answers kept once made (segment_cache.h).
//
// Kept answers are grouped by file: a group holds the identity of the
// file its answers were made from, so that a request that finds the file
// changed drops them all at once. One list orders every kept answer by its
// last use.
#include "segment_cache.h"

#include <sys/stat.h>

#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "adaptive.h"

namespace {

int const STATUS_OK = 200;

using corvena::file_identity_t;

struct share_deleter_t
{
  void operator()(bucket_share_t* share) const { bucket_share_release(share); }
};

// A piece of a kept answer: a range of the file, or bytes of a share.
struct kept_piece_t
{
  std::unique_ptr<bucket_share_t, share_deleter_t> share;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct file_group_t;

struct kept_answer_t
{
  file_group_t* group = nullptr;
  std::string request;
  std::vector<kept_piece_t> pieces;
  std::vector<uint64_t> byte_offsets;
  uint64_t held_bytes = 0;
};

using answer_list_t = std::list<kept_answer_t>;

struct file_group_t
{
  std::string path;
  file_identity_t identity;
  std::unordered_map<std::string, answer_list_t::iterator> answers;
};

struct cache_t
{
  uint64_t budget = 0;
  uint64_t bytes = 0;
  // Most recently used first.
  answer_list_t answers;
  std::unordered_map<std::string, std::unique_ptr<file_group_t>> groups;
  mp4_segment_cache_stats_t stats = {};
};

cache_t& cache()
{
  static cache_t* instance = new cache_t;  // never released: used until the process ends
  return *instance;
}

// What an entry costs beyond its pieces' bytes: the list node, the two
// copies of its request key, the lookup's node.
uint64_t const entry_overhead = sizeof(kept_answer_t) + 96;

void release(cache_t& c, answer_list_t::iterator it)
{
  file_group_t* group = it->group;
  c.bytes -= it->held_bytes;
  group->answers.erase(it->request);
  c.answers.erase(it);
  ++c.stats.evictions;
  if (group->answers.empty())
    c.groups.erase(group->path);
}

void release_group(cache_t& c, file_group_t* group)
{
  while (!group->answers.empty()) {
    bool const last = group->answers.size() == 1;
    release(c, group->answers.begin()->second);
    if (last)
      return;  // the group went with its last answer
  }
}

void make_room(cache_t& c, uint64_t extra)
{
  while (c.bytes + extra > c.budget && !c.answers.empty()) release(c, std::prev(c.answers.end()));
}

template <typename T>
void put(std::string& key, T const& value)
{
  key.append(reinterpret_cast<char const*>(&value), sizeof value);
}

// Everything of the options an adaptive answer depends on.
bool request_key(mp4_split_options_t const* options, std::string* key)
{
  try {
    key->reserve(64);
    put(*key, options->output_format);
    put(*key, options->start);
    put(*key, options->end);
    put(*key, options->track_id);
    put(*key, options->segment);
    put(*key, options->segment_seconds);
    put(*key, options->hls_fmp4);
    // Playlists and manifests name their segments by the URL's name.
    bool const names_segments =
        options->output_format == OUTPUT_FORMAT_M3U8 || options->output_format == OUTPUT_FORMAT_MPD;
    if (names_segments && options->url_name != nullptr)
      key->append(options->url_name);
  } catch (...) {
    return false;
  }
  return true;
}

int replay(kept_answer_t const& kept, bucket_t** buckets, mp4_split_options_t* options)
{
  for (kept_piece_t const& piece : kept.pieces) {
    bucket_t* bucket = piece.share
                           ? bucket_init_shared(piece.share.get(), bucket_share_bytes(piece.share.get()), piece.size)
                           : bucket_init_file(piece.offset, piece.size);
    if (bucket == nullptr)
      return 0;
    bucket_insert_tail(buckets, bucket);
  }
  if (!kept.byte_offsets.empty() &&
      !mp4_split_options_set_throttle(options, kept.byte_offsets.data(), static_cast<int>(kept.byte_offsets.size())))
    return 0;
  return STATUS_OK;
}

}  // namespace

extern "C" {

void mp4_segment_cache_set_budget(uint64_t bytes)
{
  cache_t& c = cache();
  c.budget = bytes;
  make_room(c, 0);
}

uint64_t mp4_segment_cache_budget(void)
{
  return cache().budget;
}

void mp4_segment_cache_clear(void)
{
  cache_t& c = cache();
  while (!c.answers.empty()) release(c, std::prev(c.answers.end()));
}

void mp4_segment_cache_get_stats(mp4_segment_cache_stats_t* stats)
{
  cache_t const& c = cache();
  *stats = c.stats;
  stats->entries = c.answers.size();
  stats->bytes = c.bytes;
}

}  // extern "C"

namespace corvena {

int segment_cache_replay(int fd, char const* filename, uint64_t filesize, bucket_t** buckets,
                         mp4_split_options_t* options, segment_ticket_t* ticket)
{
  cache_t& c = cache();
  ticket->keep = false;
  if (c.budget == 0 || !mp4_adaptive_format(options->output_format))
    return 0;
  struct stat st;
  int const looked = fd >= 0 ? fstat(fd, &st) : stat(filename, &st);
  if (looked != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != filesize)
    return 0;
  file_identity_t const identity = file_identity_t::of(st);
  std::string request;
  if (!request_key(options, &request))
    return 0;

  std::string path;
  try {
    path = filename;
  } catch (...) {
    return 0;
  }
  auto group = c.groups.find(path);
  if (group != c.groups.end()) {
    if (!(group->second->identity == identity)) {
      release_group(c, group->second.get());
    } else {
      auto found = group->second->answers.find(request);
      if (found != group->second->answers.end()) {
        bucket_t* const last_before = *buckets != nullptr ? (*buckets)->prev_ : nullptr;
        int const status = replay(*found->second, buckets, options);
        if (status == STATUS_OK) {
          ++c.stats.hits;
          c.answers.splice(c.answers.begin(), c.answers, found->second);
          return status;
        }
        // Out of memory: what was appended goes, and the answer is made.
        while (*buckets != nullptr && (*buckets)->prev_ != last_before) {
          bucket_t* const appended = (*buckets)->prev_;
          if (appended == *buckets)
            *buckets = nullptr;
          bucket_remove(appended);
          bucket_exit(appended);
        }
        return 0;
      }
    }
  }
  ++c.stats.misses;
  // Kept only from a file that has settled: a later change within the
  // same time stamp tick (and of the same size) could not be told apart.
  if (!file_settled(st))
    return 0;
  ticket->keep = true;
  ticket->path = std::move(path);
  ticket->identity = identity;
  ticket->request = std::move(request);
  return 0;
}

void segment_cache_keep(segment_ticket_t const& ticket, bucket_t** buckets, bucket_t* first,
                        mp4_split_options_t const* options)
{
  cache_t& c = cache();
  if (!ticket.keep || c.budget == 0 || first == nullptr)
    return;
  uint64_t const largest = c.budget / 8;
  uint64_t memory = 0;
  size_t count = 0;
  bucket_t* b = first;
  do {
    // Rows are made from the request's file as they are sent, and bytes
    // shared elsewhere are not this cache's to keep.
    if (b->type_ == BUCKET_TYPE_ROWS || b->share_ != nullptr)
      return;
    if (b->type_ == BUCKET_TYPE_MEMORY)
      memory += b->size_;
    ++count;
    b = b->next_;
  } while (b != *buckets);
  if (memory > largest)
    return;

  kept_answer_t kept;
  try {
    kept.request = ticket.request;
    kept.pieces.resize(count);
    if (options->byte_offsets != nullptr && options->seconds > 0)
      kept.byte_offsets.assign(options->byte_offsets, options->byte_offsets + options->seconds);
  } catch (...) {
    return;
  }
  uint64_t held = entry_overhead + 2 * kept.request.capacity() + kept.pieces.capacity() * sizeof(kept_piece_t) +
                  kept.byte_offsets.capacity() * sizeof(uint64_t);
  b = first;
  for (kept_piece_t& piece : kept.pieces) {
    piece.size = b->size_;
    if (b->type_ == BUCKET_TYPE_MEMORY) {
      piece.share.reset(bucket_share_adopt(b));
      if (!piece.share)
        return;
      held += bucket_share_held_bytes(piece.share.get());
    } else {
      piece.offset = b->offset_;
    }
    b = b->next_;
  }
  kept.held_bytes = held;
  if (held > largest)
    return;

  make_room(c, held);
  try {
    auto group = c.groups.find(ticket.path);
    if (group != c.groups.end() && !(group->second->identity == ticket.identity)) {
      release_group(c, group->second.get());
      group = c.groups.end();
    }
    if (group == c.groups.end()) {
      auto made = std::make_unique<file_group_t>();
      made->path = ticket.path;
      made->identity = ticket.identity;
      group = c.groups.emplace(ticket.path, std::move(made)).first;
    }
    file_group_t* const owner = group->second.get();
    if (owner->answers.count(ticket.request) != 0)
      return;
    kept.group = owner;
    c.answers.push_front(std::move(kept));
    try {
      owner->answers.emplace(c.answers.front().request, c.answers.begin());
    } catch (...) {
      c.answers.pop_front();
      if (owner->answers.empty())
        c.groups.erase(owner->path);
      return;
    }
  } catch (...) {
    auto group = c.groups.find(ticket.path);
    if (group != c.groups.end() && group->second->answers.empty())
      c.groups.erase(group);
    return;
  }
  c.bytes += held;
}

}  // namespace corvena
