// mod_indexfile: index-file.names, which the host itself reads for the
// directory lookup (physical_path.cpp); the module is a name only.
#include "module_table.h"

namespace corvena_httpd {

const provided_module mod_indexfile_module = {"mod_indexfile"};

}  // namespace corvena_httpd
