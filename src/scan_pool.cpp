#include "scan_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

// How long threads told to get ready wait for their batch, awake: longer
// than a movie's boxes take to be read before its tables, and than a
// thread takes to wake on a busy virtual machine. The caller stands them
// down when it has no batch after all.
constexpr int64_t ready_for_ns = 1000 * 1000;

struct batch_t
{
  size_t jobs = 0;
  void (*job)(void*, size_t) = nullptr;
  void* data = nullptr;
  std::atomic<size_t> next{0};
};

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void work_on(batch_t* batch)
{
  for (size_t i = batch->next.fetch_add(1); i < batch->jobs; i = batch->next.fetch_add(1))
    batch->job(batch->data, i);
}

std::atomic<unsigned long>& caller_wakes()
{
  static std::atomic<unsigned long> wakes{0};
  return wakes;
}

// Waking a sleeping thread costs the waker tens of microseconds on some
// machines (virtual ones most), and the woken thread runs some tens more
// later, so the caller wakes two threads and every woken thread wakes
// three more before it starts: seven threads are awake after two steps,
// and the caller starts on the jobs at once.
struct pool_t
{
  pid_t owner = 0;
  unsigned threads = 0;
  std::mutex submit;  // one batch at a time
  std::atomic<batch_t*> batch{nullptr};
  std::atomic<unsigned> in_flight{0};  // threads that may be working on the batch
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> ready_until{0};  // steady clock nanoseconds
  std::vector<std::unique_ptr<std::counting_semaphore<1 << 20>>> wake;
  std::vector<std::thread> workers;

  // The caller wakes threads 0 and 1, thread i wakes 3i + 2 to 3i + 4.
  void wake_first()
  {
    caller_wakes().fetch_add(1, std::memory_order_relaxed);
    for (unsigned t = 0; t < 2 && t < threads; ++t) wake[t]->release();
  }
  void wake_after(unsigned self)
  {
    for (unsigned t = 3 * self + 2; t < 3 * self + 5 && t < threads; ++t) wake[t]->release();
  }

  static int64_t now()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void serve(unsigned self)
  {
    for (;;) {
      wake[self]->acquire();
      if (stopping.load())
        return;
      // Woken ahead of a batch: wait for it a little while, awake.
      bool woke_others = false;
      if (batch.load() == nullptr && now() < ready_until.load()) {
        wake_after(self);
        woke_others = true;
        while (batch.load() == nullptr && now() < ready_until.load()) spin_pause();
      }
      in_flight.fetch_add(1);
      batch_t* const b = batch.load();
      if (b != nullptr) {
        if (!woke_others && b->next.load(std::memory_order_relaxed) < b->jobs)
          wake_after(self);
        work_on(b);
      }
      if (in_flight.fetch_sub(1) == 1)
        in_flight.notify_all();
    }
  }

  void stop()
  {
    stopping.store(true);
    for (unsigned i = 0; i != threads; ++i) wake[i]->release();
    for (std::thread& t : workers) t.join();
  }
};

// One fewer than the processors, at most 7: past eight readers the page
// cache gives no more.
unsigned default_threads()
{
  unsigned const processors = std::thread::hardware_concurrency();
  unsigned const helpers = processors > 1 ? processors - 1 : 0;
  return helpers < 7 ? helpers : 7;
}

std::atomic<unsigned> wanted_threads{default_threads()};
std::mutex pool_lock;
pool_t* pool = nullptr;

// Starts the threads with every signal blocked: signals are for the
// process's own threads.
pool_t* start_pool(unsigned threads)
{
  pool_t* p = new (std::nothrow) pool_t;
  if (p == nullptr)
    return nullptr;
  p->owner = getpid();
  try {
    for (unsigned i = 0; i != threads; ++i) p->wake.push_back(std::make_unique<std::counting_semaphore<1 << 20>>(0));
  } catch (...) {
    delete p;
    return nullptr;
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    for (unsigned i = 0; i != threads; ++i) p->workers.emplace_back([p, i] { p->serve(i); });
  } catch (...) {
    // Fewer threads than asked: the ones that started still help.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  p->threads = static_cast<unsigned>(p->workers.size());
  return p;
}

// The pool of this process with the wanted number of threads, or null.
pool_t* current_pool()
{
  unsigned const wanted = wanted_threads.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> held(pool_lock);
  if (pool != nullptr && pool->owner != getpid())
    pool = nullptr;  // made before a fork: its threads are not in this process
  if (pool != nullptr && pool->threads != wanted) {
    std::lock_guard<std::mutex> idle(pool->submit);
    pool->stop();
    delete pool;
    pool = nullptr;
  }
  if (pool == nullptr && wanted != 0)
    pool = start_pool(wanted);
  return pool;
}

}  // namespace

extern "C" {

void corvena_set_scan_threads(unsigned int threads)
{
  wanted_threads.store(threads < CORVENA_MOST_SCAN_THREADS ? threads : CORVENA_MOST_SCAN_THREADS, std::memory_order_relaxed);
}

unsigned int corvena_scan_threads(void)
{
  return wanted_threads.load(std::memory_order_relaxed);
}

}  // extern "C"

void corvena_scan::run_jobs(size_t jobs, void (*job)(void* data, size_t i), void* data)
{
  batch_t batch;
  batch.jobs = jobs;
  batch.job = job;
  batch.data = data;
  pool_t* const p = jobs > 1 ? current_pool() : nullptr;
  std::unique_lock<std::mutex> mine;
  if (p != nullptr)
    mine = std::unique_lock<std::mutex>(p->submit, std::try_to_lock);
  if (p == nullptr || !mine.owns_lock() || p->threads == 0) {
    work_on(&batch);
    return;
  }
  p->batch.store(&batch);
  // Threads told to get ready are awake, or being woken.
  if (pool_t::now() >= p->ready_until.load())
    p->wake_first();
  work_on(&batch);
  // Every job is taken. Threads still on one finish it before the batch
  // goes away; threads that wake later find no batch.
  p->batch.store(nullptr);
  for (unsigned n = p->in_flight.load(); n != 0; n = p->in_flight.load()) p->in_flight.wait(n);
}

void corvena_scan::start()
{
  current_pool();
}

void corvena_scan::stand_down()
{
  std::lock_guard<std::mutex> held(pool_lock);
  if (pool != nullptr && pool->owner == getpid())
    pool->ready_until.store(0);
}

void corvena_scan::get_ready()
{
  pool_t* const p = current_pool();
  if (p == nullptr || p->threads == 0)
    return;
  std::unique_lock<std::mutex> mine(p->submit, std::try_to_lock);
  if (!mine.owns_lock())
    return;
  // Awake threads see the later deadline and wait on; waking them again
  // would cost the caller as much as the first time. A deadline about to
  // pass is not trusted: a thread may be going back to sleep.
  int64_t const now = pool_t::now();
  bool const ready = now + ready_for_ns / 8 < p->ready_until.load();
  p->ready_until.store(now + ready_for_ns);
  if (!ready)
    p->wake_first();
}

unsigned long corvena_scan::wakes()
{
  return caller_wakes().load(std::memory_order_relaxed);
}
