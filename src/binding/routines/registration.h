#pragma once

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// Registers the module's twelve .Call routines and the package's own, and turns off lookup of
// any other symbol.
void register_routines(DllInfo* library);

}  // namespace mivela::binding
