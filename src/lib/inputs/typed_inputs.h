// predict()'s inputs: an R value as a tensor of the element type the model input declares, with
// R's indexing (axes reversed while copying) or in R's storage order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/r_access/r_headers.h"
#include "lib/elements/model_value_type.h"
#include "lib/inputs/input_tensors.h"

namespace mivela {

// Texts of the warnings a conversion has to give, raised in R when the call returns.
using InputWarnings = std::vector<std::string>;

struct InputLayout {
    std::vector<int64_t> dimensions;  // in R's order; their product is the value's length
    bool reverse_axes;                // element [i, j, ...] of the value is element [i, j, ...] of the tensor
};

// Double, integer (factor codes included), logical, raw and bit64::integer64 vectors as a tensor
// of a number or Bool type. A value the type cannot hold (NA, a fraction or a number out of
// range for an integer type, NA for Bool) is refused before anything runs: SessionError
// (InputValidation) naming the input, the first such element's position with R's indices and
// its value. Where the R vector's storage already is the tensor's bytes, the tensor reads it in
// place.
// A finite number that a narrower float type cannot hold becomes an infinity, with a warning
// added to `warnings` (the caller raises them once the call is done).
InputValue numeric_tensor_input(const std::string& name, SEXP value, ElementType element, const InputLayout& layout,
                                InputWarnings& warnings);

// Character vectors and factors of any rank as a String tensor. NA becomes `na_string`, or is
// refused like a value above when there is none.
InputValue text_tensor_input(const std::string& name, SEXP value, const InputLayout& layout,
                             const std::optional<std::string>& na_string, runtime::ort::OrtAllocator* allocator);

}  // namespace mivela
