// The first step of run(): the named R list checked against the model's inputs and turned into
// runtime input values.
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

}  // namespace mivela
