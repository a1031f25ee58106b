// The dimensions of the tensor an R value becomes, and the check that its length fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/r_access/r_headers.h"

namespace mivela {

// The value's integer dim attribute, or its length as the one dimension: a scalar is [1].
std::vector<int64_t> dimensions_of(SEXP value);

// The number of elements, which must be `length`. Throws SessionError (DataConversion) when the
// length does not fill the dimensions or the dimensions could not address an array.
std::size_t checked_element_count(const std::vector<int64_t>& dimensions, R_xlen_t length);

}  // namespace mivela
