// predict()'s outputs: every kind of value a model gives, as R users expect it.
#pragma once

#include <vector>

#include "binding/r_access/protection.h"
#include "lib/execution/execution.h"
#include "lib/outputs/output_arrays.h"

namespace mivela {

// A named list in the order of `outputs`: tensors as arrays (see r_array_from), a sequence of
// maps (a classifier's probabilities, one map per row) as a matrix with one row per map and a
// column per key in key order, a map as a vector named by its keys, a sequence of tensors as a
// list of arrays, an optional as its value or NULL when it holds nothing. Nested values are
// fetched with `allocator`. Throws SessionError (DataConversion) naming the output.
binding::Protected predicted_outputs(const std::vector<OutputValue>& outputs, runtime::ort::OrtAllocator* allocator,
                                     const OutputOptions& options);

}  // namespace mivela
