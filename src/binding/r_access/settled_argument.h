// The value of a closure's argument when R would give it without running R code: a value
// passed as it is, a promise already forced, or a promise of a variable that holds such a
// value. Anything else (a call still to evaluate, a variable that is a promise still to force,
// an active binding, a missing argument) is left for R to evaluate, with its errors and side
// effects as R has them. The argument's own promise is not forced: the caller reads it once.
#pragma once

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// `frame`: the closure's environment; `name`: the argument's name. Null when R must evaluate
// it. Plain R API that raises nothing: callable before a frame that owns C++ objects exists.
SEXP settled_argument(SEXP frame, const char* name) noexcept;

}  // namespace mivela::binding
