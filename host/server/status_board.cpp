/*
 * Keeps request, connection and cache figures in an anonymous shared mapping that forked workers
 * inherit. The board must be created before the first fork; the supervisor then reserves a slot,
 * the worker attaches to it and counts there, and the supervisor releases it once the worker has
 * ended. Release folds the counters into `retired`, and a read adds those sums to the live slots.
 * Without a board or an attached slot, the counting functions do nothing.
 */
#include "status_board.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base.h"
#include "movie_cache.h"
#include "segment_cache.h"
#include "plugin.h"

namespace corvena_httpd {

namespace {

using counter = std::atomic<uint64_t>;
// An atomic that needs a lock would use one in each process's private memory, which can't keep two
// processes apart.
static_assert(counter::is_always_lock_free, "the board is shared between processes");

// Holds just the figures that outlive a worker. Open connections and current cache contents stay
// outside, since they stop counting when it ends.
struct shared_counters
{
  counter requests;
  counter bytes_out;
  counter answers[5];
  counter cache_hits;
  counter cache_misses;
  counter cache_evictions;
  counter segment_hits;
  counter segment_misses;
  counter segment_evictions;
};

// The pid is also the slot's state: 0 is free, -1 is reserved and a positive value is an attached
// worker.
struct slot_record
{
  std::atomic<int64_t> pid;  // 0: free
  std::atomic<int64_t> started;
  shared_counters counters;
  counter connections;
  counter cache_entries;
  counter cache_bytes;
  counter segment_entries;
  counter segment_bytes;
};

struct board_record
{
  std::atomic<int64_t> started;
  shared_counters retired;  // of the workers that have ended
  slot_record slots[1];     // `slots` of them
};

// A fork copies these pointers, and the mapping stays at the same address in the child. `mine`
// differs by process: it is the slot this one writes, or null when it has none.
board_record* board = nullptr;
unsigned slot_count = 0;
slot_record* mine = nullptr;

// Each figure stands alone, so atomicity is enough and no order between them is needed.
constexpr auto relaxed = std::memory_order_relaxed;

// The loads are separate, so a copy taken while a worker counts can mix figures from slightly
// different moments.
status_counters read_counters(const shared_counters& c)
{
  status_counters out;
  out.requests = c.requests.load(relaxed);
  out.bytes_out = c.bytes_out.load(relaxed);
  for (int i = 0; i < 5; ++i) out.answers[i] = c.answers[i].load(relaxed);
  out.cache_hits = c.cache_hits.load(relaxed);
  out.cache_misses = c.cache_misses.load(relaxed);
  out.cache_evictions = c.cache_evictions.load(relaxed);
  out.segment_hits = c.segment_hits.load(relaxed);
  out.segment_misses = c.segment_misses.load(relaxed);
  out.segment_evictions = c.segment_evictions.load(relaxed);
  return out;
}

void add_counters(status_counters& sum, const status_counters& more)
{
  sum.requests += more.requests;
  sum.bytes_out += more.bytes_out;
  for (int i = 0; i < 5; ++i) sum.answers[i] += more.answers[i];
  sum.cache_hits += more.cache_hits;
  sum.cache_misses += more.cache_misses;
  sum.cache_evictions += more.cache_evictions;
  sum.segment_hits += more.segment_hits;
  sum.segment_misses += more.segment_misses;
  sum.segment_evictions += more.segment_evictions;
}

void clear_counters(shared_counters& c)
{
  c.requests.store(0, relaxed);
  c.bytes_out.store(0, relaxed);
  for (auto& a : c.answers) a.store(0, relaxed);
  c.cache_hits.store(0, relaxed);
  c.cache_misses.store(0, relaxed);
  c.cache_evictions.store(0, relaxed);
  c.segment_hits.store(0, relaxed);
  c.segment_misses.store(0, relaxed);
  c.segment_evictions.store(0, relaxed);
}

// The movie cache lives in the plug-in that links the library: found by
// name in the loaded plug-ins, so that the server needs none of it.
using cache_stats_function = void (*)(mp4_cache_stats_t*);

cache_stats_function find_cache_stats(const server* srv)
{
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    // A plug-in without a library handle must be skipped: `dlsym` may take a null handle as a
    // request to search the whole process.
    void* lib = srv->plugins.ptr[i]->lib;
    if (lib == nullptr)
      continue;
    if (void* symbol = dlsym(lib, "mp4_cache_get_stats"))
      return reinterpret_cast<cache_stats_function>(symbol);
  }
  return nullptr;
}

using segment_stats_function = void (*)(mp4_segment_cache_stats_t*);

segment_stats_function find_segment_stats(const server* srv)
{
  for (size_t i = 0; i < srv->plugins.used; ++i) {
    void* lib = srv->plugins.ptr[i]->lib;
    if (lib == nullptr)
      continue;
    if (void* symbol = dlsym(lib, "mp4_segment_cache_get_stats"))
      return reinterpret_cast<segment_stats_function>(symbol);
  }
  return nullptr;
}

}  // namespace

bool status_board_create(unsigned slots)
{
  // Also keeps `slots - 1` below from wrapping around to a huge size.
  if (slots == 0)
    slots = 1;
  // `board_record` already contains one slot, so 64 slots need room for 63 more behind it.
  const size_t size = sizeof(board_record) + (slots - 1) * sizeof(slot_record);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // On failure `board` stays null, which the other functions test for, so the server can run
  // without figures.
  if (memory == MAP_FAILED)
    return false;
  // Anonymous memory starts zeroed: every counter 0, every slot free.
  board = static_cast<board_record*>(memory);
  slot_count = slots;
  board->started.store(std::time(nullptr), relaxed);
  return true;
}

unsigned status_board_slots()
{
  return slot_count;
}

// Testing a slot and marking it are separate steps, so only one process may reserve. Returns -1
// when no slot is free or there is no board.
int status_board_reserve()
{
  for (unsigned i = 0; board != nullptr && i < slot_count; ++i) {
    slot_record& s = board->slots[i];
    if (s.pid.load(relaxed) != 0)
      continue;
    // Release leaves the old figures in place, so they are cleared here before the slot is used
    // again.
    clear_counters(s.counters);
    s.connections.store(0, relaxed);
    s.cache_entries.store(0, relaxed);
    s.cache_bytes.store(0, relaxed);
    s.segment_entries.store(0, relaxed);
    s.segment_bytes.store(0, relaxed);
    s.started.store(std::time(nullptr), relaxed);
    s.pid.store(-1, relaxed);  // reserved until the worker attaches
    return static_cast<int>(i);
  }
  return -1;
}

// Call it once per reservation, since a second call would add the same counters again. The -1 of a
// failed reservation is accepted and ignored. If the fork failed, the counters are still 0 and the
// slot is simply freed.
void status_board_release(int slot)
{
  if (board == nullptr || slot < 0 || static_cast<unsigned>(slot) >= slot_count)
    return;
  slot_record& s = board->slots[slot];
  const status_counters ended = read_counters(s.counters);
  shared_counters& r = board->retired;
  r.requests.fetch_add(ended.requests, relaxed);
  r.bytes_out.fetch_add(ended.bytes_out, relaxed);
  for (int i = 0; i < 5; ++i) r.answers[i].fetch_add(ended.answers[i], relaxed);
  r.cache_hits.fetch_add(ended.cache_hits, relaxed);
  r.cache_misses.fetch_add(ended.cache_misses, relaxed);
  r.cache_evictions.fetch_add(ended.cache_evictions, relaxed);
  r.segment_hits.fetch_add(ended.segment_hits, relaxed);
  r.segment_misses.fetch_add(ended.segment_misses, relaxed);
  r.segment_evictions.fetch_add(ended.segment_evictions, relaxed);
  s.pid.store(0, std::memory_order_release);
}

// `mine` is cleared first, so an invalid slot turns counting off instead of leaving an earlier
// slot in use.
void status_board_attach(int slot, pid_t pid)
{
  mine = nullptr;
  if (board == nullptr || slot < 0 || static_cast<unsigned>(slot) >= slot_count)
    return;
  mine = &board->slots[slot];
  mine->pid.store(pid, relaxed);
}

void status_count_answer(int status, uint64_t bytes_out)
{
  if (mine == nullptr)
    return;
  mine->counters.requests.fetch_add(1, relaxed);
  mine->counters.bytes_out.fetch_add(bytes_out, relaxed);
  // Status 204 goes to index 204 / 100 - 1 = 1, the 2xx class. A status outside 100 to 599 would
  // index past the array, so it counts only as a request.
  if (status >= 100 && status < 600)
    mine->counters.answers[status / 100 - 1].fetch_add(1, relaxed);
}

// A change of -1 becomes the largest 64-bit value, and the addition wraps: 3 open connections and
// -1 give 2.
void status_count_connection(int change)
{
  if (mine != nullptr)
    mine->connections.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(change)), relaxed);
}

void status_refresh_cache(const server* srv)
{
  if (mine == nullptr || srv == nullptr)
    return;
  cache_stats_function get = find_cache_stats(srv);
  if (get == nullptr)
    return;
  mp4_cache_stats_t stats{};
  get(&stats);
  // The cache reports running totals, so they are stored over the old ones; adding them would
  // count earlier hits again at each refresh.
  mine->counters.cache_hits.store(stats.hits, relaxed);
  mine->counters.cache_misses.store(stats.misses, relaxed);
  mine->counters.cache_evictions.store(stats.evictions, relaxed);
  mine->cache_entries.store(stats.entries, relaxed);
  mine->cache_bytes.store(stats.bytes, relaxed);
  // The segment cache has its own lookup, and when no plug-in exports it the slot's segment
  // figures stay unchanged.
  if (segment_stats_function get_segments = find_segment_stats(srv)) {
    mp4_segment_cache_stats_t segments{};
    get_segments(&segments);
    mine->counters.segment_hits.store(segments.hits, relaxed);
    mine->counters.segment_misses.store(segments.misses, relaxed);
    mine->counters.segment_evictions.store(segments.evictions, relaxed);
    mine->segment_entries.store(segments.entries, relaxed);
    mine->segment_bytes.store(segments.bytes, relaxed);
  }
}

// With 100 requests in `retired` and live workers at 20 and 5, the server shows 125. Connections
// and cache contents are summed from live workers only. Without a board the snapshot is empty.
status_snapshot status_board_read()
{
  status_snapshot out;
  if (board == nullptr)
    return out;
  out.server.started = board->started.load(relaxed);
  out.server.pid = getpid();
  out.server.counters = read_counters(board->retired);
  for (unsigned i = 0; i < slot_count; ++i) {
    const slot_record& s = board->slots[i];
    const int64_t pid = s.pid.load(std::memory_order_acquire);
    // Skips free slots and reserved ones whose worker has not attached yet.
    if (pid <= 0)
      continue;
    status_figures w;
    w.pid = static_cast<pid_t>(pid);
    w.started = s.started.load(relaxed);
    w.counters = read_counters(s.counters);
    w.connections = s.connections.load(relaxed);
    w.cache_entries = s.cache_entries.load(relaxed);
    w.cache_bytes = s.cache_bytes.load(relaxed);
    w.segment_entries = s.segment_entries.load(relaxed);
    w.segment_bytes = s.segment_bytes.load(relaxed);
    add_counters(out.server.counters, w.counters);
    out.server.connections += w.connections;
    out.server.cache_entries += w.cache_entries;
    out.server.cache_bytes += w.cache_bytes;
    out.server.segment_entries += w.segment_entries;
    out.server.segment_bytes += w.segment_bytes;
    out.workers.push_back(w);
  }
  return out;
}

}  // namespace corvena_httpd
