// A numeric R vector, matrix or array read as a row-major array of 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/r_headers.h"

namespace mivela {

struct FloatArray {
    std::vector<int64_t> dimensions;  // the R object's dim values, or its length
    std::unique_ptr<float[]> elements;
    std::size_t count;                // elements held: the product of the dimensions
};

// Doubles round to the nearest float (NA and NaN become NaN, out-of-range values infinities);
// integers, factor codes and integer NA alike, become the nearest float. Nothing is reordered:
// R's storage order is the buffer's row-major order. Throws SessionError (DataConversion).
FloatArray float_array_from(SEXP element);

}  // namespace mivela
