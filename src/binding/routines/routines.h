// The twelve .Call routines. They are not exported: R reaches them only through the table that
// R_init_mivela registers.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
SEXP wrap__get_mivela_metadata();
SEXP wrap__make_mivela_wrappers(SEXP use_symbols, SEXP package_name);
SEXP wrap__RSession__from_path(SEXP path);
SEXP wrap__RSession__get_input_info(SEXP self);
SEXP wrap__RSession__get_output_info(SEXP self);
SEXP wrap__RSession__get_providers(SEXP self);
SEXP wrap__RSession__get_model_path(SEXP self);
SEXP wrap__RSession__run(SEXP self, SEXP inputs);
SEXP wrap__TensorInfo__new(SEXP name, SEXP shape, SEXP data_type);
SEXP wrap__TensorInfo__get_name(SEXP self);
SEXP wrap__TensorInfo__get_shape(SEXP self);
SEXP wrap__TensorInfo__get_data_type(SEXP self);
}
