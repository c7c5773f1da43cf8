// The configuration file reader, conditional contexts and the merge of
// the host's settings per connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config_regex.h"
#include "host_harness.h"
#include "support.h"

namespace {

using corvena_test::Host;
using corvena_test::TempDir;
using corvena_test::text;

std::string element_value(array const* a, char const* key)
{
  data_unset const* du = array_get_element(a, key);
  return du && du->type == TYPE_STRING ? text(static_cast<data_string const*>(du)->value) : "<none>";
}

// Casts each element to data_string without looking at its type, so pass it lists of strings only.
// The values keep the order they have in the array, which lets callers compare against an ordered
// vector.
std::vector<std::string> string_values(array const* a)
{
  std::vector<std::string> values;
  for (size_t i = 0; i < a->used; ++i)
    values.push_back(text(static_cast<data_string const*>(a->data[i])->value));
  return values;
}

// Writes the characters of the string without a terminating NUL, since the bytes are taken from
// begin() to end().
void write_text(std::string const& path, std::string const& text)
{
  corvena_test::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// One file uses each form of value once: strings, numbers, lists, pairs, a variable, `+` and `+=`,
// and an include. Process-wide settings are then read from srvconf, and settings that a condition
// block may change from a connection's conf.
TEST(ConfigFile, ReadsEveryKindOfValue)
{
  TempDir dir;
  // extra.conf lies beside main.conf and is included by its bare name; a max_worker of 4 further
  // down shows that the include was found and read.
  write_text(dir.file("extra.conf"), "server.max-worker = 4\n");
  std::string const config = R"(# a comment
var.root = "/srv/www"
server.document-root = var.root + "/htdocs"   # trailing comment
server.bind = "127.0.0.1"
server.port = 8080
server.modules = ( "mod_corvena", )
server.module-dir = "/usr/lib/corvena"
server.range-requests = "disable"
server.max-connections = 200
server.kbytes-per-second = 900
connection.kbytes-per-second = 64
server.max-read-idle = 10
server.max-write-idle = 20
server.max-keep-alive-idle = 3
server.max-keep-alive-requests = 50
mimetype.assign = ( ".mp4" => "video/mp4",
                    ".flv" => "video/x-flv" )
mimetype.assign += ( ".html" => "text/html" )
accesslog.filename = "/var/log/access.log"
server.errorlog = "/var/log/error.log"
index-file.names = ( "index.html" )
include "extra.conf"
)";
  std::string const path = dir.file("main.conf");
  write_text(path, config);

  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_file(srv, path, error)) << error;
  server_config const& g = srv->srvconf;
  EXPECT_EQ(text(g.bind), "127.0.0.1");
  EXPECT_EQ(g.port, 8080);
  // The list in the file ends with a comma after its one element; the trailing comma must not add
  // an empty second module.
  EXPECT_EQ(string_values(g.modules), std::vector<std::string>{"mod_corvena"});
  EXPECT_EQ(text(g.module_dir), "/usr/lib/corvena");
  EXPECT_EQ(g.max_connections, 200u);
  EXPECT_EQ(g.max_read_idle, 10u);
  EXPECT_EQ(g.max_write_idle, 20u);
  EXPECT_EQ(g.max_keep_alive_idle, 3u);
  EXPECT_EQ(g.max_keep_alive_requests, 50u);
  EXPECT_EQ(g.max_worker, 4);
  EXPECT_EQ(text(g.accesslog), "/var/log/access.log");
  EXPECT_EQ(text(g.errorlog), "/var/log/error.log");

  connection* con = corvena::host::connection_init(srv);
  // The per-connection settings reach con->conf through this patch, so it has to run before the
  // expectations on conf below.
  corvena::host::config_patch_connection(srv, con);
  EXPECT_EQ(text(con->conf.document_root), "/srv/www/htdocs");
  EXPECT_EQ(con->conf.range_requests, 0);
  // Two keys with similar names land in different fields: connection.kbytes-per-second (64) in
  // kbytes_per_second and server.kbytes-per-second (900) in global_kbytes_per_second.
  EXPECT_EQ(con->conf.kbytes_per_second, 64);
  EXPECT_EQ(con->conf.global_kbytes_per_second, 900);
  // .mp4 comes from the first assignment and .html from the later `+=`, so finding both shows that
  // appending keeps the earlier pairs.
  EXPECT_EQ(element_value(con->conf.mimetypes, ".mp4"), "video/mp4");
  EXPECT_EQ(element_value(con->conf.mimetypes, ".html"), "text/html");
  EXPECT_EQ(string_values(con->conf.index_files), std::vector<std::string>{"index.html"});
  corvena::host::server_free(srv);
}

TEST(ConfigFile, DefaultsWithoutAFile)
{
  server* srv = corvena::host::server_init();
  EXPECT_EQ(srv->srvconf.port, 80);
  // The global context exists at index 0 even when no configuration was read. The tests below
  // count on this: a configuration with seven blocks has eight contexts.
  EXPECT_EQ(srv->config_context->used, 1u);
  connection* con = corvena::host::connection_init(srv);
  // No patch is run here, so these are the values connection_init itself leaves: ranges on and a
  // rate of 0.
  EXPECT_EQ(con->conf.range_requests, 1);
  EXPECT_EQ(con->conf.kbytes_per_second, 0);
  corvena::host::server_free(srv);
}

TEST(ConfigFile, RefusesBadFilesWithFileAndLine)
{
  struct
  {
    char const* config;
    // A part of the expected error, not the whole of it. Rows without the "test.conf:N:" prefix
    // check the wording alone.
    char const* message;
  } const cases[] = {
      {"server.port = 80\nserver.bind = \"abc\n", "test.conf:2: unterminated string"},
      {"server.port = 80\nserver.port = 81\n", "test.conf:2: duplicate key server.port"},
      {"server.port = 8o\n", "test.conf:1: bad number"},
      {"server.port = 99999999999\n", "test.conf:1: number 99999999999 is too large"},
      {"server.port = 0\n", "test.conf:1: server.port must be a number from 1 to 65535"},
      {"server.port = 70000\n", "test.conf:1: server.port must be a number from 1 to 65535"},
      {"server.port = \"eighty\"\n", "test.conf:1: server.port must be a number"},
      {"server.document-root = 5\n", "test.conf:1: server.document-root must be a string"},
      {"server.range-requests = \"on\"\n", "test.conf:1: server.range-requests must be \"enable\" or \"disable\""},
      {"server.modules = \"corvena\"\n", "test.conf:1: server.modules must be a list"},
      {"mimetype.assign = ( \"video/mp4\" )\n", "test.conf:1: mimetype.assign needs pairs"},
      {"$HTTP[\"host\"] == \"a\" {\n  server.port = 81\n}\n",
       "test.conf:2: server.port is only allowed in the global context"},
      {"$HTTP[\"host\"] == \"a\" {\n  server.port = 81\n", "missing '}' before the end of the file"},
      {"server.port = 80\n}\n", "test.conf:2: '}' without a block to close"},
      {"$HTTP[\"url\"] =~ \"(\" {\n}\n", "test.conf:1: bad regular expression \"(\""},
      {"$HTTP[\"url\"] =~ \"^/v/.++++++mp4$\" {\n}\n",
       "test.conf:1: bad regular expression \"^/v/.++++++mp4$\": quantifier does not follow a repeatable item"},
      {"$HTTP[\"url\"] =~ \"((a{200}){200}){200}\" {\n}\n", "regular expression is too large"},
      {"$HTTP[\"cookies\"] == \"a\" {\n}\n", "test.conf:1: unknown condition field $HTTP[\"cookies\"]"},
      {"$PHYSICAL[\"path\"] == \"a\" {\n}\n", "test.conf:1: unknown condition $PHYSICAL"},
      {"$REQUEST_HEADER[\"X: y\"] == \"a\" {\n}\n", "test.conf:1: bad header name"},
      {"$SERVER[\"socket\"] =~ \":80\" {\n}\n", "test.conf:1: $SERVER[\"socket\"] is compared with == or != only"},
      {"$HTTP[\"host\"] == \"a\" {\n$SERVER[\"socket\"] == \":81\" {\n}\n}\n",
       "test.conf:2: $SERVER[\"socket\"] blocks belong at the top level"},
      {"\n$SERVER[\"socket\"] == \"localhost:81\" {\n}\n",
       "test.conf:2: $SERVER[\"socket\"] \"localhost:81\": not a numeric IPv4 address"},
      {"$SERVER[\"socket\"] == \"[::1]:99999\" {\n}\n", "the port must be from 1 to 65535"},
      {"$HTTP[\"remoteip\"] == \"10.0.0.0/33\" {\n}\n", "test.conf:1: $HTTP[\"remoteip\"]: \"10.0.0.0/33\" is not"},
      {"$HTTP[\"remoteip\"] != \"example.org\" {\n}\n", "is not an address or a network"},
      {"$HTTP[\"remoteip\"] =^ \"10.\" {\n}\n", "$HTTP[\"remoteip\"] is compared with"},
      {"$HTTP[\"host\"] = \"a\" {\n}\n", "test.conf:1: expected ==, !=, =~, !~, =^ or =$"},
      {"\n\nelse {\n}\n", "test.conf:3: 'else' without a condition block before it"},
      {"$HTTP[\"host\"] == \"a\" {\n} elseif {\n}\n", "test.conf:2: expected a condition or '{' after 'else'"},
      {"$HTTP[\"host\"] == \"a\" {\n} else if {\n}\n", "test.conf:2: expected a condition after 'else if'"},
      {"$HTTP[\"host\"] == \"a\" {\n} else {\n} else {\n}\n", "test.conf:3: nothing may follow a plain 'else' block"},
      {"server.document-root = var.nowhere + \"/x\"\n", "test.conf:1: unknown variable var.nowhere"},
      {"server.port = 80 + \"x\"\n", "test.conf:1: server.port must be a number"},
      {"var.l = ( \"a\" ) + \"x\"\n", "test.conf:1: cannot add a string to a list"},
      {"var.n = 2147483647 + 1\n", "test.conf:1: number 2147483648 is too large"},
      {"var.e = env.CORVENA_SURELY_UNSET\n", "test.conf:1: environment variable CORVENA_SURELY_UNSET is not set"},
      {"global server.port = 80\n", "test.conf:1: expected '{' after global"},
      {"server.port 80\n", "test.conf:1: expected '=', '+=' or ':=' after server.port"},
      {"server.modules = ( \"a\" \"b\" )\n", "test.conf:1: expected ',' or ')' in a list"},
      {"server.port = 80;\n", "test.conf:1: unexpected character ';'"},
      {"include \"/nonexistent/corvena.conf\"\n", "test.conf:1: cannot read included file /nonexistent/corvena.conf"},
      {"\ninclude_shell \"exit 3\"\n", "test.conf:2: command \"exit 3\" exited with status 3"},
      {"include_shell \"echo 'server.port = 80;'\"\n", "include_shell \"echo 'server.port = 80;'\":1: unexpected character ';'"},
  };
  for (auto const& c : cases) {
    // Each case gets its own server, so that what was read before one case failed cannot show up
    // in the next, for example as a duplicate server.port.
    server* srv = corvena::host::server_init();
    std::string error;
    EXPECT_FALSE(corvena::host::config_read_string(srv, c.config, "test.conf", error)) << c.config;
    EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
    corvena::host::server_free(srv);
  }

  // Nesting deep enough to exhaust the stack if it were followed.
  std::string blocks, lists = "server.modules = ";
  // Neither text is ever closed, so a reader without a depth limit would get to the end of the
  // input and complain about a missing bracket. The message expected below proves that the limit
  // stops it earlier.
  for (int i = 0; i < 100000; ++i) {
    blocks += "$HTTP[\"url\"] == \"/a\" {\n";
    lists += "(";
  }
  // Blocks and lists are refused with the same message and the same limit of 64, so one loop
  // checks both.
  for (std::string const& deep : {blocks, lists}) {
    server* srv = corvena::host::server_init();
    std::string error;
    EXPECT_FALSE(corvena::host::config_read_string(srv, deep, "test.conf", error));
    EXPECT_NE(error.find("blocks or lists nested more than 64 deep"), std::string::npos) << "got: " << error;
    corvena::host::server_free(srv);
  }
}

// Includes by pattern and by command, variables of the environment and
// of the process, global blocks inside conditions, and the arithmetic.
TEST(ConfigFile, IncludesVariablesAndGlobalBlocks)
{
  TempDir dir;
  std::string const conf_d = dir.file("conf.d");
  ASSERT_EQ(::mkdir(conf_d.c_str(), 0755), 0);
  write_text(conf_d + "/10-a.conf", "server.modules += ( \"a\" )\n");
  write_text(conf_d + "/20-b.conf", "server.modules += ( \"b\" )\n");
  write_text(conf_d + "/20-b.conf.disabled", "server.modules += ( \"never\" )\n");
  // This file is included from inside the b.example block. Its global part must write to the
  // global context, where server.max-worker is allowed, while the document root after it belongs
  // to the block that includes it.
  write_text(dir.file("in-block.conf"), "global {\n  var.from_block = \"g\"\n  server.max-worker = 2\n}\n"
                                        "server.document-root = var.root + \"/inner\"\n");
  ::setenv("CORVENA_TEST_ROOT", "/srv/env", 1);
  // A pattern that matches no file is accepted, whereas a plain file name that cannot be read is
  // an error in the test above. Adding a number and a string joins them as text, so 3 + "x" + 4
  // gives "3x4". `root` without its prefix means var.root.
  std::string const config = R"conf(
var.root = env.CORVENA_TEST_ROOT
include "conf.d/*.conf"
include "nothing-here-*.conf"
include_shell "echo 'server.port = 8000 + 80'"
var.label = 3 + "x" + 4
var.cwd = var.CWD
var.pid = var.PID
server.errorlog = root + "/error.log"
$HTTP["host"] == "b.example" {
  include "in-block.conf"
}
server.document-root = var.from_block + var.label
)conf";
  std::string const path = dir.file("main.conf");
  write_text(path, config);
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_file(srv, path, error)) << error;
  // `+=` is used here on a key that had no value before; it then starts from an empty list.
  EXPECT_EQ(string_values(srv->srvconf.modules), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(srv->srvconf.port, 8080);
  EXPECT_EQ(srv->srvconf.max_worker, 2);
  EXPECT_EQ(text(srv->srvconf.errorlog), "/srv/env/error.log");
  connection* con = corvena::host::connection_init(srv);
  corvena::host::config_patch_connection(srv, con);
  // The request has no host yet, so the b.example block does not apply and the root is the global
  // one: var.from_block ("g"), set in the global part of the included file, followed by var.label
  // ("3x4").
  EXPECT_EQ(text(con->conf.document_root), "g3x4");
  buffer_copy_string(con->uri.authority, "b.example");
  // The same connection is patched again because changing the authority does not by itself bring
  // the block's settings into conf.
  corvena::host::config_patch_connection(srv, con);
  EXPECT_EQ(text(con->conf.document_root), "/srv/env/inner");
  corvena::host::server_free(srv);

  // var.CWD and var.PID are predefined.
  srv = corvena::host::server_init();
  // The two variables are assigned to real settings so that their values can be read back.
  // server.max-connections takes a number, so var.PID has to be a number and not a string.
  ASSERT_TRUE(corvena::host::config_read_string(
      srv, "server.document-root = var.CWD\nserver.max-connections = var.PID\n", "test.conf", error))
      << error;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Takes the value straight from the array of the global context, as this server has no
  // connection whose conf could be looked at.
  EXPECT_EQ(text(static_cast<data_string const*>(array_get_element(
                     static_cast<data_config*>(srv->config_context->data[0])->value, "server.document-root"))
                     ->value),
            cwd);
  EXPECT_EQ(srv->srvconf.max_connections, static_cast<unsigned>(::getpid()));
  corvena::host::server_free(srv);
}

// Reading the text alone cannot tell an unknown key from one that belongs to a module, so these
// cases go through Host, which loads the plug-ins too. The second case has the corvena plug-in
// registered but not listed in server.modules, so its key stays unread and the error hints at the
// module.
TEST(ConfigFile, UnknownKeysAreRefusedOnceModulesHaveRead)
{
  struct
  {
    char const* config;
    char const* message;
  } const cases[] = {
      {"server.port = 80\nserver.prot = 81\n", "test.conf:2: unknown key server.prot"},
      {"$HTTP[\"host\"] == \"a\" {\n  corvena.extensions = ( \".mp4\" )\n}\n",
       "test.conf:2: unknown key corvena.extensions (is the module mod_corvena in server.modules?)"},
  };
  for (auto const& c : cases) {
    Host host(c.config);
    EXPECT_FALSE(host.ok());
    EXPECT_NE(host.error().find(c.message), std::string::npos) << "got: " << host.error();
  }
}

// Modules under lighttpd's names: those the server provides load no file
// and read their keys through their loader, other lighttpd modules are
// refused by name, and the hint for an unread key names the module only
// when it is not loaded.
TEST(ConfigModules, ProvidedRefusedAndHinted)
{
  // The registration takes no server, so it is made once, before the loop, and holds for each
  // server created after it. The function given here is the module's loader: it returns false with
  // a message in error to refuse the configuration.
  corvena::host::module_provide("mod_redirect", [](server* srv, std::string& error) {
    // The entry has a null destination, so the number is not stored anywhere; the table just names
    // the key and the type of reading.
    config_values_t const table[] = {{"url.redirect-code", nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION},
                                     {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET}};
    // Goes through all contexts and not just the global one, because the key may stand in a
    // condition block, as it does in the third case.
    for (size_t i = 0; i < srv->config_context->used; ++i) {
      array* values = static_cast<data_config*>(srv->config_context->data[i])->value;
      data_unset* code = array_get_element(values, "url.redirect-code");
      if (code && code->type != TYPE_INTEGER) {
        error = std::string(code->file) + ":" + std::to_string(code->line) + ": url.redirect-code must be a number";
        return false;
      }
      config_insert_values_global(srv, values, table);
    }
    return true;
  });
  // Provided without a loader, so nothing reads this module's keys. url.access-deny is therefore
  // unknown although mod_access is loaded, and the error must not suggest loading it.
  corvena::host::module_provide("mod_access");
  struct
  {
    char const* config;
    char const* message;  // null: loads
  } const cases[] = {
      {"server.modules = ( \"mod_redirect\" )\nurl.redirect-code = 302\n", nullptr},
      {"server.modules = ( \"mod_redirect\",\n  \"mod_fastcgi\" )\n",
       "test.conf:2: server.modules: corvena-httpd does not provide mod_fastcgi"},
      {"server.modules = ( \"mod_redirect\" )\n$HTTP[\"host\"] == \"a\" {\n  url.redirect-code = \"x\"\n}\n",
       "test.conf:3: url.redirect-code must be a number"},
      {"url.redirect-code = 302\n", "test.conf:1: unknown key url.redirect-code (is the module mod_redirect in server.modules?)"},
      {"server.modules = ( \"mod_access\" )\nurl.access-deny = ( \"~\" )\n", "test.conf:2: unknown key url.access-deny\n"},
      {"fastcgi.server = ( \".php\" => \"x\" )\n",
       "test.conf:1: unknown key fastcgi.server (a key of mod_fastcgi, which corvena-httpd does not provide)"},
  };
  for (auto const& c : cases) {
    Host host(c.config);
    if (!c.message) {
      EXPECT_TRUE(host.ok()) << c.config << host.error();
      continue;
    }
    EXPECT_FALSE(host.ok()) << c.config;
    // The message must stand at the very start of the error. The appended newline lets a row that
    // ends in "\n" pin the end as well: the mod_access row thus fails if a hint follows the key.
    EXPECT_EQ((host.error() + "\n").find(c.message), 0u) << "got: " << host.error();
  }

  // lighttpd's own tuning keys load with a warning naming them.
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(
      srv, "server.feature-flags += ( \"server.h2proto\" => \"enable\" )\nserver.upload-dirs = ( \"/tmp\" )\n",
      "test.conf", error))
      << error;
  ASSERT_TRUE(corvena::host::plugins_load(srv, "", error)) << error;
  // The warnings are looked at after the plug-ins have loaded, and are expected in the order of
  // the lines in the configuration.
  std::vector<std::string> const& warnings = corvena::host::config_warnings(srv);
  // This must be an ASSERT: the two lines below index the vector and would read past its end if a
  // warning were missing.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "test.conf:1: server.feature-flags only tunes lighttpd's internals; corvena-httpd ignores it");
  EXPECT_EQ(warnings[1].find("test.conf:2: server.upload-dirs"), 0u);
  corvena::host::server_free(srv);
}

// A module that is neither built in nor provided is looked for as a file. With an empty module
// directory, nosuchthing becomes ./mod_nosuchthing.so: the current directory, with the mod_ prefix
// and .so added.
TEST(ConfigFile, MissingModuleIsReported)
{
  Host host("server.modules = ( \"nosuchthing\" )\n");
  EXPECT_FALSE(host.ok());
  EXPECT_NE(host.error().find("cannot load module nosuchthing from ./mod_nosuchthing.so"), std::string::npos)
      << host.error();
  // A name with a path in it is refused as a name, with a different error from that of a file that
  // cannot be loaded.
  Host sneaky("server.modules = ( \"../evil\" )\n");
  EXPECT_FALSE(sneaky.ok());
  EXPECT_NE(sneaky.error().find("bad module name"), std::string::npos) << sneaky.error();
}

// `+=` inside a block extends a copy of the enclosing list: b.example sees .mp4 and .txt, while
// the global list still has .mp4 alone.
TEST(ConfigFile, AppendInABlockStartsFromTheEnclosingValue)
{
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv,
                                                "mimetype.assign = ( \".mp4\" => \"video/mp4\" )\n"
                                                "$HTTP[\"host\"] == \"b.example\" {\n"
                                                "  mimetype.assign += ( \".txt\" => \"text/plain\" )\n"
                                                "  server.document-root = \"/b\"\n"
                                                "}\n"
                                                "server.document-root := \"/a\"\n",
                                                "test.conf", error))
      << error;
  connection* con = corvena::host::connection_init(srv);
  buffer_copy_string(con->uri.authority, "b.example");
  corvena::host::config_patch_connection(srv, con);
  // The global document root is set after the block in the text, yet the block's value wins,
  // because the global context is merged first wherever its lines stand.
  EXPECT_EQ(text(con->conf.document_root), "/b");
  EXPECT_EQ(element_value(con->conf.mimetypes, ".mp4"), "video/mp4");
  EXPECT_EQ(element_value(con->conf.mimetypes, ".txt"), "text/plain");
  buffer_copy_string(con->uri.authority, "a.example");
  // Patching the same connection for another host has to undo what the block gave: the root
  // returns to "/a" and .txt disappears.
  corvena::host::config_patch_connection(srv, con);
  EXPECT_EQ(text(con->conf.document_root), "/a");
  EXPECT_EQ(element_value(con->conf.mimetypes, ".txt"), "<none>");
  corvena::host::server_free(srv);
}

// Which of the contexts apply for a request.
TEST(ConfigConditions, EvaluateOperatorsNestingAndElseChains)
{
  // The blocks are empty because this test is about which conditions hold, not about settings.
  // Contexts are numbered in the order their conditions appear, as noted at the end of each line,
  // with 0 for the global one.
  std::string const config = R"(
$HTTP["host"] == "Video.Example" {                 # 1
  $HTTP["url"] =~ "^/clips/" {                     # 2
  } else $HTTP["url"] =~ "\.flv$" {                # 3
  } else {                                         # 4
  }
}
$HTTP["host"] != "video.example" {                 # 5
}
$HTTP["useragent"] =~ "Flash" {                    # 6
}
$HTTP["useragent"] !~ "^curl/" {                   # 7
}
)";
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv, config, "test.conf", error)) << error;
  // The global context and the seven blocks.
  ASSERT_EQ(srv->config_context->used, 8u);
  connection* con = corvena::host::connection_init(srv);

  struct
  {
    char const* host;
    char const* url;
    char const* agent;
    // In an else chain, a later branch applies only if the earlier ones failed: /clips/a.flv also
    // ends in .flv, but context 2 has matched, so 3 is 0. The host is compared without regard to
    // case. A missing User-Agent counts as not matching "^curl/", so context 7 applies to the null
    // row.
    std::vector<int> applies;  // contexts 1 .. 7
  } const cases[] = {
      {"video.example", "/clips/a.mp4", "curl/8", {1, 1, 0, 0, 0, 0, 0}},
      {"video.example", "/x/a.flv", "FlashPlayer", {1, 0, 1, 0, 0, 1, 1}},
      {"video.example", "/clips/a.flv", "", {1, 1, 0, 0, 0, 0, 1}},
      {"video.example", "/x/a.mp4", nullptr, {1, 0, 0, 1, 0, 0, 1}},
      {"other.example", "/clips/a.mp4", "curl/8", {0, 0, 0, 0, 1, 0, 0}},
  };
  // No patch is run in this loop, so the conditions are worked out afresh for each row although
  // the connection is the same.
  for (auto const& c : cases) {
    buffer_copy_string(con->uri.authority, c.host);
    buffer_copy_string(con->uri.path, c.url);
    // Drops the header of the row before; otherwise the row with a null agent would still be seen
    // with the old User-Agent.
    array_reset(con->request.headers);
    if (c.agent) {
      data_string* ds = data_string_init();
      buffer_copy_string(ds->key, "user-agent");
      buffer_copy_string(ds->value, c.agent);
      array_insert_unique(con->request.headers, ds);
    }
    // Context 0 has no condition and applies to any request; index 8, checked after the loop, is
    // one past the last context and must give 0 and not read beyond the array.
    EXPECT_EQ(config_check_cond(srv, con, 0), 1);
    for (size_t i = 1; i <= 7; ++i)
      EXPECT_EQ(config_check_cond(srv, con, i), c.applies[i - 1]) << c.host << c.url << " context " << i;
    EXPECT_EQ(config_check_cond(srv, con, 8), 0);
  }
  corvena::host::server_free(srv);
}

// What the conditions give is kept for the request from the patch on
// (plug-ins ask for every context in each hook), until its fields change:
// a new patch, config_conditions_forget, or the next request.
TEST(ConfigConditions, KeptForTheRequestUntilItsFieldsChange)
{
  std::string const config = R"(
$HTTP["host"] == "video.example" {                 # 1
  $HTTP["url"] =~ "\.mp4$" {                      # 2
  } else $HTTP["url"] =~ "\.flv$" {               # 3
  }
}
)";
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv, config, "test.conf", error)) << error;
  connection* con = corvena::host::connection_init(srv);
  connection* other = corvena::host::connection_init(srv);
  // Gives the results of contexts 1 to 3 as three digits: "110" means that the host and the .mp4
  // block apply and the .flv branch does not.
  auto applies = [&](connection* c) {
    return std::to_string(config_check_cond(srv, c, 1)) + std::to_string(config_check_cond(srv, c, 2)) +
           std::to_string(config_check_cond(srv, c, 3));
  };
  // Writes the request's fields directly without telling the host, which is what makes it possible
  // to see a kept result go stale.
  auto set = [&](connection* c, char const* url) {
    buffer_copy_string(c->uri.authority, "video.example");
    buffer_copy_string(c->uri.path, url);
  };

  set(con, "/a.mp4");
  corvena::host::config_patch_connection(srv, con);
  EXPECT_EQ(applies(con), "110");
  set(con, "/a.flv");  // changed behind the host's back: still the request's answer
  EXPECT_EQ(applies(con), "110");
  // Forgetting drops the kept results without merging the settings again; the next check looks at
  // the current URL, so .flv now gives "101".
  corvena::host::config_conditions_forget(srv, con);
  EXPECT_EQ(applies(con), "101");
  set(con, "/a.mp4");
  corvena::host::config_patch_connection(srv, con);
  EXPECT_EQ(applies(con), "110");
  set(other, "/b.flv");  // another connection is looked at afresh
  EXPECT_EQ(applies(other), "101");
  EXPECT_EQ(applies(con), "110");
  // Resetting for the next request drops the kept results as well. With /c.txt neither URL branch
  // matches and the host condition alone is left: "100".
  corvena::host::connection_reset_request(srv, con);
  set(con, "/c.txt");
  EXPECT_EQ(applies(con), "100");

  // Both connections are closed while the server still exists, since closing one needs it.
  corvena::host::connection_close(srv, other);
  corvena::host::connection_close(srv, con);
  corvena::host::server_free(srv);
}

// Sets a request header for the next row of a table, replacing the value of the row before. A null
// value leaves the header out, which differs from "", a header that is present but empty.
void set_header(connection* con, char const* name, char const* value)
{
  array_remove_element(con->request.headers, name);
  if (!value)
    return;
  data_string* ds = data_string_init();
  buffer_copy_string(ds->key, name);
  buffer_copy_string(ds->value, value);
  array_insert_unique(con->request.headers, ds);
}

// Every field and operator, Perl-compatible patterns, networks, the
// listener and else-if chains, against one table of requests.
TEST(ConfigConditions, FieldsOperatorsNetworksAndListeners)
{
  std::string const config = R"conf(
server.port = 8080
$HTTP["url"] =~ "^/\d" { }                                   # 1
$HTTP["url"] =~ "(?i)\.MP4$" { }                              # 2
$HTTP["querystring"] =^ "start=" { }                          # 3
$HTTP["url"] =$ ".flv" { }                                    # 4
$HTTP["remoteip"] == "10.0.0.0/8" { }                         # 5
$HTTP["remoteip"] != "2001:db8::/32" { }                      # 6
$HTTP["referer"] !~ "^(?:$|https?://video\.example/)" { }     # 7
$REQUEST_HEADER["X-Forwarded-Proto"] == "https" { }           # 8
$HTTP["scheme"] == "https" { }                                # 9
$HTTP["request-method"] == "HEAD" { }                         # 10
$HTTP["language"] =~ "^de" { }                                # 11
$SERVER["socket"] == ":8081" { }                              # 12
$HTTP["host"] =^ "a." { }                                     # 13
elseif $HTTP["host"] =$ ".B" { }                              # 14
else if $HTTP["host"] == "C" { }                              # 15
else { }                                                      # 16
$SERVER["socket"] == "[::1]" { }                              # 17
)conf";
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv, config, "test.conf", error)) << error;
  // The global context and 17 blocks; the else-if branches and the final else count as contexts of
  // their own.
  ASSERT_EQ(srv->config_context->used, 18u);
  connection* con = corvena::host::connection_init(srv);
  struct
  {
    char const* url;
    char const* query;  // null: no query
    char const* ip;
    char const* referer;
    char const* proto;
    char const* method;
    char const* socket;
    char const* host;
    char const* applies;  // contexts 1 .. 17
  } const cases[] = {
      {"/1x.txt", nullptr, "10.1.2.3", nullptr, nullptr, "GET", "0.0.0.0:8080", "a.example",
       "1 0 0 0 1 1 0 0 0 0 0 0 1 0 0 0 0"},
      {"/dx.txt", "start=5", "::ffff:10.9.9.9", "https://video.example/p", "https", "HEAD", "0.0.0.0:8081",
       "x.b", "0 0 1 0 1 1 0 1 1 1 1 1 0 1 0 0 0"},
      {"/v/a.Mp4", "x=1&start=5", "2001:db8::7", "http://other.example/", nullptr, "GET", "[::1]:8080", "c",
       "0 1 0 0 0 0 1 0 0 0 0 0 0 0 1 0 1"},
      {"/v/a.flv", "", "192.0.2.1", "", nullptr, "GET", "[::1]:8081", "d", "0 0 0 1 0 1 0 0 0 0 0 0 0 0 0 1 0"},
  };
  for (auto const& c : cases) {
    buffer_copy_string(con->uri.path, c.url);
    if (c.query)
      buffer_copy_string(con->uri.query, c.query);
    else
      buffer_reset(con->uri.query);
    buffer_copy_string(con->dst_addr_buf, c.ip);
    // proto drives three fields at once: the scheme, X-Forwarded-Proto and the language. Contexts
    // 8, 9 and 11 therefore change together from row to row.
    buffer_copy_string(con->uri.scheme, c.proto ? "https" : "http");
    buffer_copy_string(con->request.http_method_name, c.method);
    buffer_copy_string(con->srv_socket, c.socket);
    buffer_copy_string(con->uri.authority, c.host);
    set_header(con, "Referer", c.referer);
    // The name is in lower case here and in mixed case in the configuration; the lookup has to
    // ignore case for context 8 to apply in row 2.
    set_header(con, "x-forwarded-proto", c.proto);
    set_header(con, "Accept-Language", c.proto ? "de-CH, en" : "en");
    // All 17 results are gathered into one string, so that a failure shows the whole row and not a
    // single context.
    std::string got;
    for (size_t i = 1; i <= 17; ++i)
      got += std::string(i > 1 ? " " : "") + std::to_string(config_check_cond(srv, con, i));
    EXPECT_EQ(got, c.applies) << c.url;
  }

  std::vector<corvena::host::config_socket> sockets;
  ASSERT_TRUE(corvena::host::config_sockets(srv, sockets, error)) << error;
  // The server's own listener comes first and belongs to no block; then each $SERVER["socket"]
  // block adds one, carrying the index of its context. Without server.bind the first listens on
  // 0.0.0.0.
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].name, "0.0.0.0:8080");
  EXPECT_TRUE(sockets[0].contexts.empty());
  EXPECT_EQ(sockets[1].name, "0.0.0.0:8081");
  EXPECT_EQ(sockets[1].contexts, std::vector<size_t>{12});
  EXPECT_EQ(sockets[2].name, "[::1]:8080");
  EXPECT_TRUE(sockets[2].ipv6);
  EXPECT_EQ(sockets[2].address, "::1");
  EXPECT_EQ(sockets[2].port, 8080u);
  corvena::host::server_free(srv);
}

// Different spellings of one listener must give one name, as [0:0::1] and [::1] do, because blocks
// and listeners are matched by that name.
TEST(ConfigConditions, SocketNamesInCanonicalForm)
{
  struct
  {
    char const* text;
    char const* name;  // null: refused
  } const cases[] = {
      {":80", "0.0.0.0:80"},           {"127.0.0.1:8080", "127.0.0.1:8080"}, {"[::]:443", "[::]:443"},
      {"*:443", "0.0.0.0:443"},        {"*", "0.0.0.0:81"},                  {"**:443", nullptr},
      {"[0:0::1]:8443", "[::1]:8443"}, {"192.0.2.1", "192.0.2.1:81"},        {"[::1]", "[::1]:81"},
      {"localhost:80", nullptr},       {"[::1:80", nullptr},                 {"1.2.3.4:", nullptr},
      {"1.2.3.4:0", nullptr},          {"1.2.3.4:80x", nullptr},             {"[::1]x", nullptr},
  };
  for (auto const& c : cases) {
    corvena::host::config_socket s;
    std::string error;
    bool const ok = corvena::host::config_socket_parse(c.text, 81, s, error);
    EXPECT_EQ(ok, c.name != nullptr) << c.text << ": " << error;
    if (ok && c.name) {
      EXPECT_EQ(s.name, c.name) << c.text;
    }
  }
}

// Types by the longest suffix, through the index the configuration
// builds: the first entry of a suffix wins, an empty suffix never
// matches, and a block's own list replaces the global one.
TEST(ConfigFile, MimetypesByLongestSuffix)
{
  // .gz stands before .tar.gz, so b.tar.gz getting application/x-tgz shows that length decides and
  // not the order in the list. README has no dot: any ending of the path may serve as a suffix.
  std::string config = "mimetype.assign = ( \".gz\" => \"application/gzip\", \".tar.gz\" => \"application/x-tgz\",\n"
                       "  \"\" => \"never/empty\", \".txt\" => \"text/plain\", \".txt\" => \"text/second\",\n"
                       "  \"README\" => \"text/readme\"";
  // Adds .x0 to .x1999. /y.x1999 must find the last of them, while /x/x1999 must find none, as it
  // has no dot before x1999.
  for (int i = 0; i < 2000; ++i)  // as long as Debian's table
    config += ", \".x" + std::to_string(i) + "\" => \"x/" + std::to_string(i) + "\"";
  config += " )\n$HTTP[\"host\"] == \"b\" {\n  mimetype.assign = ( \".txt\" => \"text/b\" )\n}\n";
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv, config, "test.conf", error)) << error;
  connection* con = corvena::host::connection_init(srv);
  struct
  {
    char const* host;
    char const* path;
    char const* type;  // null: none
  } const cases[] = {
      {"a", "/a/b.tar.gz", "application/x-tgz"}, {"a", "/a/b.gz", "application/gzip"},
      {"a", "/notes.txt", "text/plain"},         {"a", "/README", "text/readme"},
      {"a", "/x/x1999", nullptr},                {"a", "/y.x1999", "x/1999"},
      {"a", "/plain", nullptr},                  {"a", "z", nullptr},
      {"b", "/notes.txt", "text/b"},             {"b", "/b.gz", nullptr},
  };
  for (auto const& c : cases) {
    buffer_copy_string(con->uri.authority, c.host);
    // Brings the type list for this row's host into conf, where the lookup below takes it from;
    // host b thus has .txt alone and no type for .gz.
    corvena::host::config_patch_connection(srv, con);
    buffer* path = buffer_init_string(c.path);
    buffer const* type = corvena::host::mimetype_for_path(con, path);
    EXPECT_EQ(type ? text(type) : std::string("<none>"), c.type ? c.type : "<none>") << c.host << c.path;
    buffer_free(path);
  }
  corvena::host::server_free(srv);
}

// Contexts are merged in order, setting by setting. /abc matches all three blocks: its rate of 30
// comes from the second, since the third sets none, and ranges are turned off by the third.
TEST(ConfigConditions, LaterContextsOverrideEarlierOnes)
{
  server* srv = corvena::host::server_init();
  std::string error;
  ASSERT_TRUE(corvena::host::config_read_string(srv,
                                                "connection.kbytes-per-second = 10\n"
                                                "$HTTP[\"url\"] =~ \"^/a\" { connection.kbytes-per-second = 20 }\n"
                                                "$HTTP[\"url\"] =~ \"^/ab\" { connection.kbytes-per-second = 30 }\n"
                                                "$HTTP[\"url\"] =~ \"^/abc\" { server.range-requests = \"disable\" }\n",
                                                "test.conf", error))
      << error;
  connection* con = corvena::host::connection_init(srv);
  struct
  {
    char const* url;
    unsigned short rate;
    unsigned short ranges;
  } const cases[] = {{"/x", 10, 1}, {"/a", 20, 1}, {"/ab", 30, 1}, {"/abc", 30, 0}};
  for (auto const& c : cases) {
    buffer_copy_string(con->uri.path, c.url);
    corvena::host::config_patch_connection(srv, con);
    EXPECT_EQ(con->conf.kbytes_per_second, c.rate) << c.url;
    EXPECT_EQ(con->conf.range_requests, c.ranges) << c.url;
  }
  corvena::host::server_free(srv);
}

TEST(ConfigValues, InsertValuesByTypeAndScope)
{
  server* srv = corvena::host::server_init();
  std::string error;
  // 4000000000 is given as a string because the reader refuses plain numbers above 2147483647; the
  // conversion to an unsigned int happens when the values are inserted. "300" likewise becomes a
  // short.
  ASSERT_TRUE(corvena::host::config_read_string(srv,
                                                "x.short = \"300\"\nx.int = \"4000000000\"\nx.flag = \"enable\"\n"
                                                "x.list = ( \"a\", \"b\" )\nx.text = \"hello\"\n"
                                                "$HTTP[\"host\"] == \"h\" { x.short = 7 }\n",
                                                "test.conf", error))
      << error;
  // The values of context i: 0 is the global one and 1 the $HTTP["host"] block.
  auto values = [&](size_t i) { return static_cast<data_config*>(srv->config_context->data[i])->value; };
  unsigned short s = 0, flag = 0;
  unsigned int n = 0;
  array* list = array_init();
  buffer* t = buffer_init();
  // Each row gives a key, where its value goes, its type and its scope; a row with a null key ends
  // the table. x.absent shares its destination with x.short: a key that is not configured must
  // leave the destination alone, so s has to stay 300.
  config_values_t const table[] = {
      {"x.short", &s, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
      {"x.int", &n, T_CONFIG_INT, T_CONFIG_SCOPE_CONNECTION},
      {"x.flag", &flag, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
      {"x.list", list, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
      {"x.text", t, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {"x.absent", &s, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
      {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
  };
  EXPECT_EQ(config_insert_values_global(srv, values(0), table), 0);
  EXPECT_EQ(s, 300);
  EXPECT_EQ(n, 4000000000u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(string_values(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(t), "hello");

  // The same key declared for the whole server is accepted from the global context and refused
  // with -1 from a condition block.
  config_values_t const server_only[] = {
      {"x.short", &s, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
      {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
  };
  EXPECT_EQ(config_insert_values_global(srv, values(0), server_only), 0);
  EXPECT_EQ(config_insert_values_global(srv, values(1), server_only), -1);
  array_free(list);
  buffer_free(t);
  corvena::host::server_free(srv);
}

TEST(ConfigRegex, CapturesSubstitutionAndBacktrackingLimit)
{
  std::string error;
  auto re = corvena::host::config_regex::compile("^/(\\w+)/(?:x(\\d))?(.*)$", error);
  ASSERT_TRUE(re) << error;
  corvena::host::config_regex::captures groups;
  ASSERT_TRUE(re->match("/video/clip.mp4", &groups));
  // Group 0 is the whole match. The optional group 2 took no part and is kept as an empty string,
  // so that the group after it is still number 3.
  EXPECT_EQ(groups, (corvena::host::config_regex::captures{"/video/clip.mp4", "video", "", "clip.mp4"}));
  // $N takes a group of this match and %N an element of the second list. $1 gives video, %1
  // a.example and $3 clip.mp4; $9 does not exist and gives nothing; %x and the final $ are no
  // references and stay as they are.
  EXPECT_EQ(corvena::host::config_substitute("/$1/%1$3?$9%x$", groups, {"www.a.example", "a.example"}),
            "/video/a.exampleclip.mp4?%x$");

  // Called for ${name} with the text produced so far. When it returns false, the reference is left
  // in the result as written, even though value was set.
  auto named = [](std::string_view name, std::string const& so_far, std::string& value) {
    value = std::string(name) + "@" + std::to_string(so_far.size());
    return name != "unknown";
  };
  // "/$1" has become "/video", six characters, when qsa is asked for: hence qsa@6.
  EXPECT_EQ(corvena::host::config_substitute("/$1${qsa}${unknown}$", groups, {}, named), "/videoqsa@6${unknown}$");

  // Catastrophic backtracking on a hostile subject gives up quickly.
  auto bad = corvena::host::config_regex::compile("^(a+)+$", error);
  ASSERT_TRUE(bad) << error;
  bool limit = false;
  // A refusal for the limit also returns false, just like a plain mismatch; the flag is what tells
  // the two apart. Without the final b the same pattern matches 5000 letters, as checked last.
  EXPECT_FALSE(bad->match(std::string(5000, 'a') + "b", nullptr, &limit));
  EXPECT_TRUE(limit);
  EXPECT_TRUE(bad->match(std::string(5000, 'a'), nullptr, &limit));
}

}  // namespace
