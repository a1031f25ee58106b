// The package's own .Call routines: the R code of the package calls them beside the module's
// routines. They are registered with the module's routines but are not part of the module's
// description, so get_mivela_metadata() and the generated wrappers never name them; their
// names do not start with "wrap__".
#pragma once

#include <vector>

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

struct PackageRoutine {
    const char* name;
    DL_FUNC routine;
    std::vector<const char*> arg_names;  // as many as the routine takes
};

// In registration order. Adding a routine is one line here (package_routines.cpp).
const std::vector<PackageRoutine>& package_routines();

}  // namespace mivela::binding

extern "C" {
// list(name = , args = ): the table's routine names and, for each, its argument names.
SEXP mivela_routine_table();
}
