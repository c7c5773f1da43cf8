// Replays every input saved under fuzz/regressions/<target>/ through the
// same code as the fuzz target of that name. Each input runs in a child
// process with a memory cap and a time limit, so that a crash, a sanitizer
// report, a huge allocation or a hang is reported against the file that
// caused it.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

// The harness bodies, compiled into this program without libFuzzer.
#include "../fuzz/harness.cpp"

#if defined(__SANITIZE_ADDRESS__)
#define CORVENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVENA_TEST_ASAN 1
#endif
#endif

// A single allocation above this is a fault, as in the fuzz runs
// (-malloc_limit_mb): no input of a few kilobytes needs that much memory.
#define CORVENA_TEST_ALLOCATION_LIMIT_MB 512

#ifdef CORVENA_TEST_ASAN
extern "C" char const* __asan_default_options()
{
  return "max_allocation_size_mb=512:allocator_may_return_null=0";
}
#elif defined(__GLIBC__)
// Without ASan the allocation functions are wrapped: a request above the
// limit aborts the child with a message instead of being attempted.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* ptr, size_t size);

namespace {
bool allocation_limit_on = false;

void check_allocation(unsigned __int128 size)
{
  if (allocation_limit_on && size > (unsigned __int128)CORVENA_TEST_ALLOCATION_LIMIT_MB << 20) {
    static char const message[] = "allocation above the limit of the regression test\n";
    ssize_t ignored = write(2, message, sizeof(message) - 1);
    (void)ignored;
    abort();
  }
}
}  // namespace

extern "C" void* malloc(size_t size)
{
  check_allocation(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
  check_allocation((unsigned __int128)count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* ptr, size_t size)
{
  check_allocation(size);
  return __libc_realloc(ptr, size);
}
#define CORVENA_TEST_LIMIT_ALLOCATIONS 1
#endif

namespace {

using harness_t = int (*)(uint8_t const*, size_t);

struct target_t
{
  char const* name;
  harness_t run;
};

void PrintTo(target_t const& target, std::ostream* os) { *os << target.name; }

target_t const targets[] = {
    {"whole_file", corvena_fuzz::whole_file}, {"moov", corvena_fuzz::moov},       {"moof", corvena_fuzz::moof},
    {"mfra", corvena_fuzz::mfra},             {"stsd", corvena_fuzz::stsd},       {"options", corvena_fuzz::options},
    {"rxs", corvena_fuzz::rxs},           {"cache", corvena_fuzz::cache},
};

std::vector<std::string> inputs_of(std::string const& target)
{
  std::vector<std::string> files;
  std::string dir = std::string(CORVENA_SOURCE_DIR) + "/fuzz/regressions/" + target;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name == "README.md")
      continue;
    files.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Runs one input in a child; returns "" when it passed, else what went wrong.
std::string replay(harness_t run, std::string const& file)
{
  std::vector<unsigned char> bytes = corvena_test::read_file(file);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    return "fork failed";
  if (pid == 0) {
#ifdef CORVENA_TEST_LIMIT_ALLOCATIONS
    allocation_limit_on = true;
#endif
    alarm(60);
    // An exact copy: reads past the end are caught under ASan.
    unsigned char* exact = static_cast<unsigned char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
      std::memcpy(exact, bytes.data(), bytes.size());
    run(exact, bytes.size());
    std::free(exact);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return "";
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? "took longer than 60 s" : "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class FuzzRegressions : public ::testing::TestWithParam<target_t>
{
};

TEST_P(FuzzRegressions, EverySavedInputPasses)
{
  corvena_fuzz::set_fixture_dir(CORVENA_FIXTURES);
  std::vector<std::string> files = inputs_of(GetParam().name);
  if (files.empty())
    GTEST_SKIP() << "no saved inputs for " << GetParam().name;
  for (std::string const& file : files)
    EXPECT_EQ(replay(GetParam().run, file), "") << file;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(targets),
                         [](::testing::TestParamInfo<target_t> const& info) { return std::string(info.param.name); });

// The seed corpora come from the test media: every fixture must pass every
// file target unchanged (a fixture that fails here is a fault in the code,
// not in the input).
TEST(FuzzSeeds, FixturesPassTheWholeFileTarget)
{
  corvena_fuzz::set_fixture_dir(CORVENA_FIXTURES);
  std::string dir = CORVENA_FIXTURES;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> media;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    for (char const* ext : {".mp4", ".mov", ".m4a", ".ismv", ".flv"})
      if (name.size() > std::strlen(ext) && name.compare(name.size() - std::strlen(ext), std::string::npos, ext) == 0)
        media.push_back(dir + "/" + name);
  }
  closedir(d);
  ASSERT_FALSE(media.empty());
  corvena_test::TempDir tmp;
  for (std::string const& file : media) {
    std::vector<unsigned char> bytes = corvena_test::read_file(file);
    for (std::string query : {"", "start=1.5&end=3", "adaptive=1&start=1"}) {
      std::vector<unsigned char> input(1 + query.size() + bytes.size());
      input[0] = static_cast<unsigned char>(query.size());
      std::copy(query.begin(), query.end(), input.begin() + 1);
      std::copy(bytes.begin(), bytes.end(), input.begin() + 1 + static_cast<std::ptrdiff_t>(query.size()));
      std::string path = tmp.file("input");
      corvena_test::write_file(path, input);
      EXPECT_EQ(replay(corvena_fuzz::whole_file, path), "") << file << " ?" << query;
    }
  }
}

}  // namespace
