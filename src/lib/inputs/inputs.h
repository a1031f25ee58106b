// The first step of run(): the named R list checked against the model's inputs and turned into
// runtime input values, each numeric element a row-major Float32 tensor over R's storage order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "binding/r_access/r_headers.h"
#include "lib/inputs/input_tensors.h"

namespace mivela {

class RSession;

// One value per distinct name of the list, keyed by the name's bytes.
using InputValues = std::map<std::string, InputValue>;

// The list's names, after checking that the session can run and that they are exactly the
// model's inputs. Throws SessionError (InputValidation).
std::vector<std::string> checked_input_names(const RSession& session, SEXP inputs);

// Throws SessionError (InputValidation for the session, the list and its names; DataConversion
// for the elements). The R objects are only read.
InputValues convert_inputs(const RSession& session, SEXP inputs);

// One element of the list: a numeric R vector, matrix or array. Doubles round to the nearest
// float (NA and NaN become NaN, out-of-range values infinities); integers, factor codes and
// integer NA alike, become the nearest float. Nothing is reordered: R's storage order is the
// buffer's row-major order. Throws SessionError (DataConversion).
TensorData float_array_from(SEXP element);

}  // namespace mivela
