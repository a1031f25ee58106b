// The probability tensor of a dropped ZipMap (zipmap_session.h) as the R value its sequence of
// maps would have given: output_values.h's matrix of a sequence of maps.
#pragma once

#include <string>

#include "binding/r_access/protection.h"
#include "lib/model_file/zipmap_drop.h"
#include "lib/outputs/output_tensor.h"

namespace mivela {

// A double matrix with one row per row of the tensor ([rows, classes], or [classes] for one
// row) and one column per class in key order, named by the labels; 0 x 0 without rows. In R's
// order, or row-major with `reverse_axes` false. Throws SessionError (Inference) for a tensor
// the ZipMap would have refused, naming output `name`.
binding::Protected class_matrix(const TensorView& tensor, const ClassColumns& columns, const std::string& name,
                                bool reverse_axes);

}  // namespace mivela
