// The scan threads: every job of a batch runs once, whoever runs it, with
// batches one after the other, from two callers at once, and after the
// number of threads changes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "scan_pool.h"

namespace {

// Runs `batches` batches of up to 40 jobs; false when a job ran twice or
// not at all.
bool every_job_once(unsigned batches)
{
  for (unsigned b = 0; b != batches; ++b) {
    size_t const jobs = 1 + b % 40;
    std::vector<std::atomic<int>> runs(jobs);
    auto job = [&](size_t i) { runs[i].fetch_add(1); };
    corvena_scan::run_jobs(jobs, job);
    for (auto const& r : runs)
      if (r.load() != 1)
        return false;
  }
  return true;
}

TEST(ScanPool, EveryJobRunsOnce)
{
  unsigned const before = corvena_scan_threads();
  for (unsigned threads : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    corvena_set_scan_threads(threads);
    EXPECT_TRUE(every_job_once(2000));
  }
  // Two callers at once: one has the threads, the other runs its jobs
  // itself.
  corvena_set_scan_threads(3);
  bool other = false;
  std::thread second([&] { other = every_job_once(2000); });
  EXPECT_TRUE(every_job_once(2000));
  second.join();
  EXPECT_TRUE(other);
  corvena_set_scan_threads(before);
}

TEST(ScanPool, JobsRunOnSeveralThreads)
{
  unsigned const before = corvena_scan_threads();
  corvena_set_scan_threads(3);
  // Jobs that wait for each other: they finish only when at least two
  // threads run them at the same time.
  std::atomic<int> running{0};
  std::atomic<bool> met{false};
  auto job = [&](size_t) {
    running.fetch_add(1);
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!met.load() && std::chrono::steady_clock::now() < give_up)
      if (running.load() >= 2)
        met.store(true);
    running.fetch_sub(1);
  };
  corvena_scan::run_jobs(4, job);
  EXPECT_TRUE(met.load()) << "the jobs ran one at a time";
  corvena_set_scan_threads(before);
}

// Threads of this process.
unsigned task_count()
{
  unsigned n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.')
        ++n;
    closedir(tasks);
  }
  return n;
}

TEST(ScanPool, StartMakesTheThreadsBeforeAnyBatch)
{
  unsigned const before = corvena_scan_threads();
  corvena_set_scan_threads(0);
  corvena_scan::start();
  unsigned const alone = task_count();
  corvena_set_scan_threads(4);
  corvena_scan::start();
  EXPECT_EQ(task_count(), alone + 4);
  corvena_scan::start();
  EXPECT_TRUE(every_job_once(10));
  EXPECT_EQ(task_count(), alone + 4) << "started again";
  corvena_set_scan_threads(before);
}

// CPU time of this process's threads, in microseconds.
int64_t process_cpu_us()
{
  rusage used = {};
  getrusage(RUSAGE_SELF, &used);
  return int64_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000 + used.ru_utime.tv_usec +
         used.ru_stime.tv_usec;
}

// Threads woken ahead of a batch wait for it awake for a millisecond each;
// told that none follows, they go back to sleep at once.
TEST(ScanPool, StandingDownEndsTheWaitForABatch)
{
  unsigned const before = corvena_scan_threads();
  corvena_set_scan_threads(7);
  corvena_scan::start();
  int64_t spent = 0;
  for (int round = 0; round != 5; ++round) {
    int64_t const cpu = process_cpu_us();
    corvena_scan::get_ready();
    corvena_scan::stand_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    spent += process_cpu_us() - cpu;
  }
  // Waiting out the millisecond: several milliseconds a round.
  EXPECT_LT(spent, 5 * 1500) << "threads waited awake for a batch that never came";
  corvena_set_scan_threads(before);
}

TEST(ScanPool, ThreadsGettingReadyAreNotWokenAgain)
{
  unsigned const before = corvena_scan_threads();
  corvena_set_scan_threads(3);
  corvena_scan::start();
  bool checked = false;
  // Calls far apart find the first wait ending, and wake again: a round
  // the machine slows down that much is tried again.
  for (int round = 0; round != 5 && !checked; ++round) {
    auto const started = std::chrono::steady_clock::now();
    unsigned long const woken = corvena_scan::wakes();
    corvena_scan::get_ready();
    corvena_scan::get_ready();
    unsigned long const wakes = corvena_scan::wakes() - woken;
    corvena_scan::stand_down();
    if (std::chrono::steady_clock::now() - started < std::chrono::microseconds(500)) {
      EXPECT_EQ(wakes, 1u) << "threads getting ready were woken again";
      checked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(checked);
  corvena_set_scan_threads(before);
}

}  // namespace
