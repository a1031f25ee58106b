// The package's own routine that writes numbers as text for the HTTP API (R/serve-json.R):
// each the shortest text that reads back to the same double, or to the same float; and the
// texts of a matrix joined as JSON rows (arrays, or records under the given keys); and a vector
// or matrix of doubles written as such JSON at once.
// Registered by package_routines.cpp.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
SEXP mivela_number_texts(SEXP values, SEXP as_float);
SEXP mivela_json_rows(SEXP texts, SEXP rows, SEXP keys);
SEXP mivela_json_numbers(SEXP values, SEXP rows, SEXP keys, SEXP kind);
}
