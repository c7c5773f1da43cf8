#ifndef CORVENA_SCAN_POOL_H
#define CORVENA_SCAN_POOL_H

// A few threads that share the reading of a movie's sample tables when its
// compact movie is made: the tables of a long movie are megabytes, read
// once from the page cache before the first answer can start, and copying
// pages out of the page cache runs in parallel on several cores.
//
// The threads are started on first use in the process that uses them (so
// a server that forks its workers starts them in each worker) and wait
// for work the rest of the time.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most threads that may read beside the caller. */
#define CORVENA_MOST_SCAN_THREADS 16

/* How many threads read beside the caller: 0 reads in the caller alone.
 * The default is one fewer than the processors, at most 7; more than
 * CORVENA_MOST_SCAN_THREADS are taken as that many. */
void corvena_set_scan_threads(unsigned int threads);
unsigned int corvena_scan_threads(void);

#ifdef __cplusplus
}

namespace corvena_scan {

// Calls job(data, i) for every i in [0, jobs), on the scan threads and the
// caller, and returns when all have returned. Jobs must be independent of
// each other. When another caller is using the threads, or there are none,
// the caller runs every job itself.
void run_jobs(size_t jobs, void (*job)(void* data, size_t i), void* data);

// Wakes the threads ahead of a batch that follows within a millisecond, so
// that waking them is not in its way: they wait for it awake. Threads
// already told to get ready wait on, and are not woken again.
void get_ready();
// Tells threads still waiting awake for a batch that none follows.
void stand_down();
// How many times a caller has woken sleeping threads in this process.
unsigned long wakes();

// Starts this process's threads if they are not running: for a server's
// worker, off any request's way (starting them takes a millisecond or
// more), so that its first movie does not wait for them.
void start();

template <class Fn>
void run_jobs(size_t jobs, Fn& fn)
{
  run_jobs(jobs, [](void* data, size_t i) { (*static_cast<Fn*>(data))(i); }, &fn);
}

}  // namespace corvena_scan
#endif

#endif
