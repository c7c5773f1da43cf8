// mod_openssl: lighttpd's name for TLS. Its ssl.* keys are a listener's
// and are read with the listeners (listeners.cpp, tls.cpp); the module is
// provided so that server.modules may name it, as lighttpd asks.
#include "module_table.h"

namespace corvena_httpd {

const provided_module mod_openssl_module = {"mod_openssl"};

}  // namespace corvena_httpd
