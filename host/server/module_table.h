// How server_modules.cpp sees each provided module.
#pragma once

#include <optional>
#include <string>

#include "server_module.h"

namespace corvena_httpd {

struct provided_module
{
  const char* name;  // lighttpd's name
  // Reads the module's keys when server.modules names it (or lighttpd
  // loads it unasked); null: the module has no keys of its own here.
  bool (*load)(server* srv, std::string& error) = nullptr;
  std::optional<module_answer> (*on_uri)(module_request& request) = nullptr;
  std::optional<module_answer> (*on_directory)(module_request& request, const std::string& directory) = nullptr;
  std::optional<module_answer> (*on_static)(module_request& request, const std::string& file) = nullptr;
  // Every answer, just before its header is written: headers to add.
  void (*on_response)(module_request& request, int status, header_list& headers) = nullptr;
};

extern const provided_module mod_access_module;
extern const provided_module mod_accesslog_module;
extern const provided_module mod_alias_module;
extern const provided_module mod_deflate_module;
extern const provided_module mod_dirlisting_module;
extern const provided_module mod_evasive_module;
extern const provided_module mod_extforward_module;
extern const provided_module mod_indexfile_module;
extern const provided_module mod_redirect_module;
extern const provided_module mod_rewrite_module;
extern const provided_module mod_secdownload_module;
extern const provided_module mod_staticfile_module;
extern const provided_module mod_status_module;
extern const provided_module mod_setenv_module;
extern const provided_module mod_expire_module;
extern const provided_module mod_openssl_module;

// Helpers for the modules.
std::string text_of_buffer(const void* b);  // a host buffer's text
bool ends_with(const std::string& text, const std::string& suffix, bool ignore_case);
// The request URI as lighttpd's rewrite and redirect rules see it: the
// path as sent, then "?" and the query when there is one.
std::string request_uri_for_rules(const module_request& request);
// Applies the first matching rule of `value` to `subject`; the result in
// `out`. False when none matched.
bool apply_rules(const module_request& request, const key_value& value, const std::string& subject,
                 std::string& out);

}  // namespace corvena_httpd
