// The runtime's function table, fetched once at API version 27 on first need.
#pragma once

#include "runtime/ort_api.h"

namespace mivela::runtime {

// The table of the library in RuntimeLibrary. When initialize_runtime left that slot empty,
// each call tries to open the library again from ORT_DYLIB_PATH (when set and non-empty) or
// from the bare platform file name. Throws InternalFault "Failed to load ONNX Runtime dylib: "
// + the loader's text when that fails, and "Failed to initialize ORT API" when the library
// does not serve API version 27; both leave the table unset, so the next call tries again.
const ort::Api& api();

}  // namespace mivela::runtime
