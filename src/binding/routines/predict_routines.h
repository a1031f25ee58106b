// The routines behind predict() and the descriptions R code reads as data. They are the
// package's own (see package_routines.h), not part of the module's description.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
SEXP mivela_predict(SEXP self, SEXP inputs, SEXP dims, SEXP outputs, SEXP reverse_axes, SEXP na_string, SEXP integer64,
                    SEXP run);
SEXP mivela_tensor_table(SEXP self);
SEXP mivela_tensor_type(SEXP info);
}
