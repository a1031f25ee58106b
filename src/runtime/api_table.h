// The runtime's function table, fetched once at API version 27 on first need.
#pragma once

#include "runtime/ort_api.h"

namespace mivela::runtime {

// Throws InternalFault when the runtime cannot be opened or refuses the version.
const ort::Api& api();

}  // namespace mivela::runtime
