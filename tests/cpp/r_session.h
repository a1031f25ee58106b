// Evaluating R code from the C++ tests.
#pragma once

#include <string>

#include "binding/r_access/r_headers.h"

namespace mivela_test {

// Parses and evaluates `code` in R's global environment. An R error is recorded as a test
// failure and gives R's NULL.
SEXP eval_r(const std::string& code);

// The message of the R error that `code` raises, or "" when it raises none.
std::string r_error_text(const std::string& code);

}  // namespace mivela_test
