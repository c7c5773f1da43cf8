// etag.use-inode, etag.use-mtime and etag.use-size: each key sets its own
// part of the entity tag, in whatever context sets it, and leaves the
// others as the enclosing contexts have them.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "http_rules.h"

namespace {

TEST(EtagKeys, EachKeySetsItsPartInTheContextsThatApply)
{
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv,
                                                "etag.use-size = \"disable\"\n"
                                                "$HTTP[\"url\"] =^ \"/b/\" { etag.use-inode = \"disable\" }\n"
                                                "$HTTP[\"url\"] =^ \"/c/\" { etag.use-size = \"enable\" }\n",
                                                "test.conf", error))
      << error;
  connection* con = corvena::host::connection_init(srv);
  struct
  {
    char const* url;
    int flags;
  } const cases[] = {
      {"/a/x", ETAG_USE_INODE | ETAG_USE_MTIME},
      {"/b/x", ETAG_USE_MTIME},  // the global "no size" still holds
      {"/c/x", ETAG_USE_ALL},
  };
  for (auto const& c : cases) {
    buffer_copy_string(con->uri.path, c.url);
    corvena::host::config_patch_connection(srv, con);
    EXPECT_EQ(con->conf.etag_flags, c.flags) << c.url;
  }
  corvena::host::server_free(srv);
}

TEST(EtagKeys, RefusesWhatIsNoFlag)
{
  server* srv = corvena::host::server_init();
  std::string error;
  EXPECT_FALSE(corvena::host::config_read_string(srv, "etag.use-inode = \"sometimes\"\n", "test.conf", error));
  EXPECT_NE(error.find("test.conf:1: etag.use-inode"), std::string::npos) << error;
  corvena::host::server_free(srv);
}

}  // namespace
