#include "binding/fault.h"
#include "lib/session.h"

namespace mivela {

// Inference is not built yet.
binding::Protected RSession::run(SEXP) const { throw binding::InternalFault("run is not available yet"); }

}  // namespace mivela
