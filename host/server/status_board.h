// The figures the status pages show, in memory shared by the supervisor
// and its workers: one slot per worker, written only by that worker, and
// the sums of the workers that have ended, kept by the supervisor so that
// the server's counters never go back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

struct server;

namespace corvena_httpd {

// Counters that only grow; what a worker counted is added to the sums of
// the server when it ends.
struct status_counters
{
  uint64_t requests = 0;
  uint64_t bytes_out = 0;
  uint64_t answers[5] = {};  // 1xx .. 5xx
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t cache_evictions = 0;
  uint64_t segment_hits = 0;
  uint64_t segment_misses = 0;
  uint64_t segment_evictions = 0;
};

// One worker's figures, or the server's.
struct status_figures
{
  pid_t pid = 0;
  std::time_t started = 0;
  status_counters counters;
  uint64_t connections = 0;  // open now
  uint64_t cache_entries = 0;
  uint64_t cache_bytes = 0;
  uint64_t segment_entries = 0;
  uint64_t segment_bytes = 0;
};

struct status_snapshot
{
  status_figures server;                // the sums, and the server's start
  std::vector<status_figures> workers;  // those running now
};

// Makes the board: before the first worker starts. `slots` bounds the
// workers that can run at once (old ones finishing a graceful restart
// included).
bool status_board_create(unsigned slots);
unsigned status_board_slots();

// The supervisor: a free slot for a worker about to start (cleared), or
// -1; and, when the worker has ended, its figures folded into the sums.
int status_board_reserve();
void status_board_release(int slot);

// In the serving process: the slot it writes (the only one without
// workers).
void status_board_attach(int slot, pid_t pid);
void status_count_answer(int status, uint64_t bytes_out);
void status_count_connection(int change);
// Copies the movie and segment caches' figures of this process into its
// slot.
void status_refresh_cache(const server* srv);

status_snapshot status_board_read();

}  // namespace corvena_httpd
