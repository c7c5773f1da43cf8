// mod_corvena.so resolves its host functions from the server binary: every
// symbol it leaves undefined, outside the C and C++ runtimes, must be one
// that the plug-in interface objects define with C linkage.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "support.h"

namespace {

std::set<std::string> symbols(std::string const& command)
{
  std::string output;
  EXPECT_EQ(corvena_test::run(command, &output), 0) << command;
  std::set<std::string> names;
  std::istringstream lines(output);
  std::string name;
  while (lines >> name)
    names.insert(name);
  return names;
}

TEST(PluginSymbols, EveryHostSymbolThePluginNeedsIsDefined)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build leaves the C library's names unversioned";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer build leaves the C library's names unversioned";
#endif
#endif
  REQUIRE_TOOL("nm");
  std::string const module = std::string(CORVENA_BINARY_DIR) + "/host/mod_corvena.so";
  struct stat st {};
  if (stat(module.c_str(), &st) != 0)
    GTEST_SKIP() << "mod_corvena.so is not built";
  // Unversioned C names are the host's; versioned ones come from the system
  // libraries, and C++ or reserved names from the runtimes (a sanitizer's
  // among them).
  auto const needed = symbols("nm -D --undefined-only '" + module +
                              "' | awk '$1 == \"U\" && $2 !~ /@/ && $2 !~ /^_/ { print $2 }'");
  auto const defined = symbols("find '" + std::string(CORVENA_BINARY_DIR) +
                               "' -path '*corvena_host_core.dir*' -name '*.o' -exec nm --defined-only {} + "
                               "| awk '$2 == \"T\" { print $3 }'");
  ASSERT_FALSE(needed.empty());
  ASSERT_FALSE(defined.empty());
  EXPECT_TRUE(needed.count("config_insert_values_global"));
  for (std::string const& name : needed)
    EXPECT_TRUE(defined.count(name)) << name << " is not offered by the host";
  auto const exported = symbols("nm -D --defined-only '" + module + "' | awk '{ print $3 }'");
  EXPECT_TRUE(exported.count("mod_corvena_plugin_init"));

  // The server binary must export them for dlopen to resolve them.
  std::string const httpd = std::string(CORVENA_BINARY_DIR) + "/host/corvena-httpd";
  if (stat(httpd.c_str(), &st) == 0) {
    auto const offered = symbols("nm -D --defined-only '" + httpd + "' | awk '{ print $3 }'");
    for (std::string const& name : needed)
      EXPECT_TRUE(offered.count(name)) << name << " is not exported by corvena-httpd";
  }
}

}  // namespace
