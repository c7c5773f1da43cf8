// mod_accesslog: accesslog.filename and accesslog.format, which the host
// reads itself (logs.cpp); the module is a name only.
#include "module_table.h"

namespace corvena_httpd {

const provided_module mod_accesslog_module = {"mod_accesslog"};

}  // namespace corvena_httpd
