// The modules corvena-httpd provides under lighttpd's names (mod_access,
// mod_alias, mod_redirect, ...): each in its own file with one table of
// its keys, called by the network at fixed stages of a request.
#pragma once

#include <memory>
#include <optional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config_regex.h"
#include "request_path.h"
#include "response.h"

struct server;
struct connection;

namespace corvena_httpd {

// What a key holds, checked when the configuration is read.
enum class key_kind
{
  flag,   // "enable" / "disable"
  number, // 0 .. 2^31-1
  text,   // "..."
  texts,  // ( "a", "b" )
  pairs,  // ( "a" => "b", ... ) in order
  rules,  // ( "regex" => "replacement", ... ), compiled
  patterns // ( "regex", ... ), compiled (as rules without replacements)
};

struct key_row
{
  const char* key;
  key_kind kind;
};

struct rule
{
  std::shared_ptr<corvena::host::config_regex> pattern;
  std::string replacement;
};

struct key_value
{
  bool flag = false;
  long long number = 0;
  std::string text;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<rule> rules;
  size_t context = 0;  // the context that set it (for %1 of its condition)
  std::string where;   // "file:line: " of the value, for later checks
};

struct module_request;

// The keys of one module as every context sets them, read once at
// start-up; a request takes each key from the last context that applies
// to it and sets the key.
class module_keys
{
 public:
  explicit module_keys(std::span<const key_row> rows) : rows_(rows) {}

  // Reads and checks the rows' keys of every context (marking them read);
  // false with `error` as "file:line: reason".
  bool load(server* srv, std::string& error);
  // The value for a request whose applying contexts are `applies`; null
  // when no applying context sets the key.
  const key_value* get(const module_request& request, const char* key) const;
  // Every value of the key, in context order (for checks at start-up).
  const std::vector<key_value>& all(const char* key) const;

 private:
  std::span<const key_row> rows_;
  // The server the values were read for (its serial): a request of any
  // other gets none, also after a restart that leaves the module out.
  unsigned long long owner_ = 0;
  // Per row: (context, value) in the order of the contexts.
  std::vector<std::vector<key_value>> values_;
};

// A request as the modules see it before its file is looked up.
struct module_request
{
  server* srv = nullptr;
  connection* con = nullptr;
  parsed_target target;
  std::vector<char> applies;  // per context: its condition holds
  // Set by mod_alias: the directory that replaces the document root for
  // the part of the path after `alias_prefix`.
  std::string alias_root;
  std::string alias_prefix;

  // Which contexts apply to the request as it stands (the conditions the
  // host evaluated for it since its fields last changed are not asked
  // again).
  void refresh();
  // The same after a module changed a field the conditions look at.
  void refresh_changed();
};

// An answer a module decides (redirect, refusal, listing).
struct module_answer
{
  int status = 0;
  header_list headers;
  std::string body;  // with a Content-Type among the headers, else the error page
};

// Registers the provided modules with the host; before plugins_load.
void server_modules_register();

// After the target is parsed and the request filled: mod_extforward,
// mod_redirect, mod_rewrite, mod_access (by URL), mod_secdownload,
// mod_alias. An answer ends the request.
std::optional<module_answer> modules_handle_uri(module_request& request);

// A directory without an index file: mod_dirlisting's page, if enabled.
std::optional<module_answer> modules_handle_directory(module_request& request, const std::string& directory);

// A file the static handler is about to send: mod_access (by file name)
// and static-file.exclude-extensions.
std::optional<module_answer> modules_handle_static(module_request& request, const std::string& file_path);

// mod_deflate: compresses a static answer's body in place when its type
// and the client allow it.
void modules_compress_static(module_request& request, const physical_file& file, response_plan& plan);

// Every answer of a request the modules saw, before its header goes out:
// mod_expire, then mod_setenv (whose set-response-header has the last
// word), add their headers.
void modules_handle_response(module_request& request, int status, header_list& headers);

// static-file.etags: whether static answers carry an ETag.
bool modules_static_etags(const module_request& request);

// url.rewrite-if-not-file and url.rewrite-repeat-if-not-file: whether
// either applies to the request, and the rewrite itself, for a path that
// names no regular file.
bool rewrite_if_not_file_set(const module_request& request);
std::optional<module_answer> rewrite_if_not_file(module_request& request);

}  // namespace corvena_httpd
