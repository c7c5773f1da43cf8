// lighttpd's module names: which the server provides itself, which it
// does not, and which module each configuration key belongs to.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "host.h"
#include "host_private.h"

namespace {

// Keys a row leaves out are null, and module_of_key takes the first null as the end of the row.
struct lighttpd_module
{
  // Written in full, with mod_ in front, because module_is_lighttpd compares it with the result of
  // full_name.
  char const* name;
  // Key prefixes of the module; a key belongs to the module with the
  // longest matching prefix.
  char const* keys[3];
};

// Prefixes may overlap, as auth. and auth.backend.ldap do: length decides, so the order of rows
// would matter only if two of them held the same prefix. A row with empty braces is known by name
// but never returned for a key.
lighttpd_module const lighttpd_modules[] = {
    {"mod_access", {"url.access-"}},
    {"mod_accesslog", {"accesslog."}},
    {"mod_ajp13", {"ajp13."}},
    {"mod_alias", {"alias."}},
    {"mod_auth", {"auth."}},
    {"mod_authn_dbi", {"auth.backend.dbi"}},
    {"mod_authn_file", {"auth.backend.htpasswd", "auth.backend.htdigest", "auth.backend.plain"}},
    {"mod_authn_gssapi", {"auth.backend.gssapi"}},
    {"mod_authn_ldap", {"auth.backend.ldap"}},
    {"mod_authn_pam", {"auth.backend.pam"}},
    {"mod_authn_sasl", {"auth.backend.sasl"}},
    {"mod_cgi", {"cgi."}},
    {"mod_compress", {"compress."}},
    {"mod_deflate", {"deflate."}},
    {"mod_dirlisting", {"dir-listing.", "server.dir-listing"}},
    {"mod_evasive", {"evasive."}},
    {"mod_evhost", {"evhost."}},
    {"mod_expire", {"expire."}},
    {"mod_extforward", {"extforward."}},
    {"mod_fastcgi", {"fastcgi."}},
    {"mod_flv_streaming", {"flv-streaming."}},
    {"mod_gnutls", {"gnutls."}},
    {"mod_indexfile", {"index-file.", "server.indexfiles"}},
    {"mod_magnet", {"magnet."}},
    {"mod_maxminddb", {"maxminddb."}},
    {"mod_mbedtls", {}},
    {"mod_nss", {}},
    {"mod_openssl", {"ssl."}},
    {"mod_proxy", {"proxy."}},
    {"mod_redirect", {"url.redirect"}},
    {"mod_rewrite", {"url.rewrite"}},
    {"mod_rrdtool", {"rrdtool."}},
    {"mod_scgi", {"scgi."}},
    {"mod_secdownload", {"secdownload."}},
    {"mod_setenv", {"setenv."}},
    {"mod_simple_vhost", {"simple-vhost."}},
    {"mod_sockproxy", {"sockproxy."}},
    {"mod_ssi", {"ssi."}},
    {"mod_staticfile", {"static-file."}},
    {"mod_status", {"status."}},
    {"mod_uploadprogress", {"upload-progress."}},
    {"mod_userdir", {"userdir."}},
    {"mod_usertrack", {"usertrack."}},
    {"mod_vhostdb", {"vhostdb."}},
    {"mod_vhostdb_dbi", {"vhostdb.dbi"}},
    {"mod_vhostdb_ldap", {"vhostdb.ldap"}},
    {"mod_vhostdb_mysql", {"vhostdb.mysql"}},
    {"mod_vhostdb_pgsql", {"vhostdb.pgsql"}},
    {"mod_webdav", {"webdav."}},
    {"mod_wolfssl", {}},
    {"mod_wstunnel", {"wstunnel."}},
};

// lighttpd loads these without being asked.
char const* const default_modules[] = {"mod_indexfile", "mod_dirlisting", "mod_staticfile"};

// The registry is a function-local static, built on the first call, so module_provide also works
// from static initialisers in other source files, whatever order they run in.
std::map<std::string, corvena::host::module_loader>& provided()
{
  static std::map<std::string, corvena::host::module_loader> names;
  return names;
}

// Turns cgi into mod_cgi and leaves mod_cgi as it is, so callers may use either form.
std::string full_name(std::string const& name)
{
  return name.rfind("mod_", 0) == 0 ? name : "mod_" + name;
}

}  // namespace

namespace corvena::host {

// Providing a module again, in either spelling, replaces the earlier loader.
void module_provide(std::string const& name, module_loader load)
{
  provided()[full_name(name)] = load;
}

// Searches for the full form, so enabled_modules has to hold names with mod_ in front.
bool module_enabled(server const* srv, std::string const& name)
{
  return srv->priv->enabled_modules.count(full_name(name)) > 0;
}

namespace detail {

bool module_is_provided(std::string const& name)
{
  return provided().count(full_name(name)) > 0;
}

bool module_is_lighttpd(std::string const& name)
{
  std::string const full = full_name(name);
  return std::any_of(std::begin(lighttpd_modules), std::end(lighttpd_modules),
                     [&](lighttpd_module const& m) { return full == m.name; });
}

// Names are looked up as stored, without full_name. One that is not provided, or has an empty
// loader, is passed over without an error. The first loader to return false ends the loop, and
// modules loaded before it are not undone here.
bool modules_load_provided(server* srv, std::string& error)
{
  for (std::string const& name : srv->priv->enabled_modules) {
    auto const found = provided().find(name);
    if (found != provided().end() && found->second && !found->second(srv, error))
      return false;
  }
  return true;
}

// Has to run before modules_load_provided if the loaders of these modules are to be called.
void modules_enable_defaults(server* srv)
{
  for (char const* name : default_modules)
    if (module_is_provided(name))
      srv->priv->enabled_modules.insert(name);
}

// For auth.backend.ldap.hostname, auth. matches with 5 characters and auth.backend.ldap then wins
// with 17, which gives mod_authn_ldap. A key that no row matches, such as server.port, gives an
// empty string.
std::string module_of_key(std::string const& key)
{
  char const* best = nullptr;
  size_t best_length = 0;
  for (lighttpd_module const& m : lighttpd_modules) {
    for (char const* prefix : m.keys) {
      if (!prefix)
        break;
      size_t const n = std::strlen(prefix);
      // A key shorter than the prefix compares unequal, so it needs no length check of its own.
      if (n > best_length && key.compare(0, n, prefix) == 0) {
        best = m.name;
        best_length = n;
      }
    }
  }
  return best ? best : "";
}

}  // namespace detail

}  // namespace corvena::host
