// A value that R refuses to serialize. A handle whose object lives only in this process (an
// onnx_tensor) carries one, so that saveRDS(), save() or sending it to a worker stops with a
// classed error instead of writing a pointer that would arrive empty.
#pragma once

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// Once, as the library loads.
void register_unsaved_marker(DllInfo* library);

// An empty vector whose serialization calls mivela:::refuse_saving(), which raises the error.
// One for the process, made at the first call (under unwind_protect()) and kept: it holds
// nothing, so every handle can carry the same.
SEXP unsaved_marker();

}  // namespace mivela::binding
