// The copy between R's storage order and row-major order, against the index arithmetic it
// replaces, for shapes that cross tile edges, have unit axes or none at all.
#include <cstdint>
#include <numeric>
#include <vector>

#include "check.h"
#include "lib/elements/axis_order.h"

using namespace mivela;

namespace {

std::size_t element_count(const std::vector<int64_t>& dims) {
    std::size_t count = 1;
    for (int64_t dim : dims) count *= static_cast<std::size_t>(dim);
    return count;
}

// Element [i1, ..., ik] sits at i1 + d1 * (i2 + d2 * ...) in R and at ((i1 * d2 + i2) * d3 + ...)
// in a row-major tensor.
std::size_t r_offset_of_row_major(const std::vector<int64_t>& dims, std::size_t row_major) {
    std::vector<std::size_t> index(dims.size());
    for (std::size_t a = dims.size(); a-- > 0;) {
        index[a] = row_major % static_cast<std::size_t>(dims[a]);
        row_major /= static_cast<std::size_t>(dims[a]);
    }
    std::size_t offset = 0;
    for (std::size_t a = dims.size(); a-- > 0;) offset = offset * static_cast<std::size_t>(dims[a]) + index[a];
    return offset;
}

}  // namespace

TEST_CASE("reversing the axes puts element [i, j, ...] of R's storage at [i, j, ...] of the tensor") {
    const std::vector<std::vector<int64_t>> shapes = {
        {}, {5}, {2, 3}, {3, 2}, {40, 70}, {70, 40}, {2, 3, 4}, {33, 2, 35}, {1, 5, 1, 3}, {3, 1, 2},
        {2, 3, 4, 5}, {5, 1}, {1, 1}, {0, 3}, {4, 0, 2}, {2, 2, 2, 2, 2, 3},
    };
    for (const auto& dims : shapes) {
        std::size_t count = element_count(dims);
        std::vector<double> r_order(count);
        std::iota(r_order.begin(), r_order.end(), 0.0);
        std::vector<float> tensor(count, -1.0f);
        copy_reversing_axes(dims, r_order.data(), tensor.data(), [](double value) { return static_cast<float>(value); });
        bool placed = true;
        for (std::size_t t = 0; t < count; ++t) placed &= tensor[t] == static_cast<float>(r_offset_of_row_major(dims, t));
        CHECK(placed);

        // Back again: the tensor's buffer is an R array with the dims reversed.
        std::vector<int64_t> reversed(dims.rbegin(), dims.rend());
        std::vector<double> back(count, -1.0);
        copy_reversing_axes(reversed, tensor.data(), back.data(), [](float value) { return static_cast<double>(value); });
        CHECK(back == r_order);
    }
}
