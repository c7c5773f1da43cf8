#include "scan_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr unsigned most_scan_threads = 16;

struct batch_t
{
  size_t jobs = 0;
  void (*job)(void*, size_t) = nullptr;
  void* data = nullptr;
  std::atomic<size_t> next{0};
};

void work_on(batch_t* batch)
{
  for (size_t i = batch->next.fetch_add(1); i < batch->jobs; i = batch->next.fetch_add(1))
    batch->job(batch->data, i);
}

struct pool_t
{
  pid_t owner = 0;
  unsigned threads = 0;
  std::mutex submit;  // one batch at a time
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable finished;
  batch_t* batch = nullptr;
  uint64_t generation = 0;
  unsigned in_flight = 0;  // threads working on the batch
  bool stopping = false;
  std::vector<std::thread> workers;

  void serve()
  {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      wake.wait(held, [&] { return stopping || (batch != nullptr && generation != seen); });
      if (stopping)
        return;
      seen = generation;
      batch_t* const b = batch;
      ++in_flight;
      held.unlock();
      work_on(b);
      held.lock();
      if (--in_flight == 0)
        finished.notify_all();
    }
  }

  void stop()
  {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
  }
};

std::atomic<unsigned> wanted_threads{3};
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
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    for (unsigned i = 0; i != threads; ++i) p->workers.emplace_back([p] { p->serve(); });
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
  wanted_threads.store(threads < most_scan_threads ? threads : most_scan_threads, std::memory_order_relaxed);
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
  {
    std::lock_guard<std::mutex> held(p->lock);
    p->batch = &batch;
    ++p->generation;
  }
  p->wake.notify_all();
  work_on(&batch);
  // Every job is taken; the threads still on one finish it before the
  // batch goes away. Threads that wake later find no batch.
  std::unique_lock<std::mutex> held(p->lock);
  p->finished.wait(held, [p] { return p->in_flight == 0; });
  p->batch = nullptr;
}
