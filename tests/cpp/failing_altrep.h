// ALTREP vectors whose every data access raises an R error, as a vector backed by a file or a
// database does when its source goes away. Only their length can be read without R running
// one of their methods.
#pragma once

#include "binding/r_access/r_headers.h"

namespace mivela_test {

// The text of the R error that every element or data access raises.
inline constexpr const char* failing_altrep_text = "the vector's data is gone";

// A vector of `type` (LGLSXP, INTSXP, REALSXP or STRSXP) and `length`.
SEXP failing_altrep(SEXPTYPE type, R_xlen_t length);

}  // namespace mivela_test
