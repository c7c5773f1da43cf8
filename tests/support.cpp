#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace corvena_test {

std::string fixture(std::string const& name)
{
  return std::string(CORVENA_FIXTURES) + "/" + name;
}

bool have_tool(std::string const& name)
{
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

int run(std::string const& command, std::string* output, bool merge)
{
  std::string full = merge ? "(" + command + ") 2>&1" : command;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr)
    return -1;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    if (output != nullptr)
      output->append(chunk, n);
  }
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<unsigned char> read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(std::string const& path, std::vector<unsigned char> const& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
  std::string base = std::string(CORVENA_BINARY_DIR) + "/tmp";
  run("mkdir -p '" + base + "'");
  std::string pattern = base + "/test.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir()
{
  run("rm -rf '" + path_ + "'");
}

}  // namespace corvena_test
