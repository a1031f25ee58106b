// Element counts of tensor shapes, and their texts: a shape written out, and the errors of
// shapes that cannot describe an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivela {

inline constexpr const char* shape_overflow_text = "ShapeError/Overflow: arithmetic overflow";
inline constexpr const char* shape_out_of_bounds_text = "ShapeError/OutOfBounds: out of bounds indexing";

// The number of elements of an array with these dimensions, each taken as an unsigned size;
// nothing when the array could not be addressed: the product of its non-zero dimensions
// overflows 64 bits or exceeds the largest signed 64-bit value. An empty array with huge other
// dimensions is refused too, since its strides could not be formed.
std::optional<uint64_t> element_count(const std::vector<int64_t>& dimensions);

// The product of the dimensions in 64-bit arithmetic, wrapping on overflow: what a length check
// compares with, and what its message shows.
uint64_t wrapped_product(const std::vector<int64_t>& dimensions);

// "[2, 3]"
std::string dimensions_text(const std::vector<int64_t>& dimensions);

}  // namespace mivela
