// A numeric R vector, matrix or array as run() sends it: a row-major Float32 tensor over R's
// storage order.
#pragma once

#include "binding/r_access/r_headers.h"
#include "lib/inputs/tensor_data.h"

namespace mivela {

// Doubles round to the nearest float (NA and NaN become NaN, out-of-range values infinities);
// integers, factor codes and integer NA alike, become the nearest float. Nothing is reordered:
// R's storage order is the buffer's row-major order. Throws SessionError (DataConversion).
TensorData float_array_from(SEXP element);

}  // namespace mivela
