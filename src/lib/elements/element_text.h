// How an error names one element of an array: its position with R's 1-based indices, such as
// [3, 2], and its value as R would print it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mivela {

// The element at `offset` of an array with `dims`, counted in R's storage order (first index
// fastest) or in a tensor's row-major order (last index fastest). A scalar is [1].
std::string position_in_r_order(const std::vector<int64_t>& dims, std::size_t offset);
std::string position_in_row_major_order(const std::vector<int64_t>& dims, std::size_t offset);

// Enough digits to tell the value from its neighbours: 2.5, 9223372036854775808, 1e+300, NaN, -Inf.
std::string double_text(double value);

}  // namespace mivela
