// Generates the R source of the package's R-level functions from the module description: one
// function per visible module function, and per class an environment of methods with the `$`
// and `[[` accessors that bind `self`.
#pragma once

#include <string>

#include "binding/routines/metadata.h"

namespace mivela::binding {

// With `use_symbols`, routines are named by R's registered routine objects; otherwise by their
// text, each call naming `package_name` (written as given, unescaped).
std::string make_wrapper_source(const ModuleMetadata& metadata, bool use_symbols, const std::string& package_name);

}  // namespace mivela::binding
