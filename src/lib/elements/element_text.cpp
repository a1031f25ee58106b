#include "lib/elements/element_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mivela {

namespace {

std::string index_text(const std::vector<std::size_t>& index) {
    if (index.empty()) return "[1]";
    std::string text = "[";
    for (std::size_t a = 0; a < index.size(); ++a) {
        if (a > 0) text += ", ";
        text += std::to_string(index[a] + 1);
    }
    return text + "]";
}

std::size_t axis_size(int64_t dim) { return dim > 0 ? static_cast<std::size_t>(dim) : 1; }

}  // namespace

std::string position_in_r_order(const std::vector<int64_t>& dims, std::size_t offset) {
    std::vector<std::size_t> index(dims.size());
    for (std::size_t a = 0; a < dims.size(); ++a) {
        index[a] = offset % axis_size(dims[a]);
        offset /= axis_size(dims[a]);
    }
    return index_text(index);
}

std::string position_in_row_major_order(const std::vector<int64_t>& dims, std::size_t offset) {
    std::vector<std::size_t> index(dims.size());
    for (std::size_t a = dims.size(); a-- > 0;) {
        index[a] = offset % axis_size(dims[a]);
        offset /= axis_size(dims[a]);
    }
    return index_text(index);
}

std::string double_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char text[40];
    // Whole numbers in the range of 64-bit integers are written out, since they are checked
    // against such ranges; others with fifteen digits as R prints, or seventeen when fewer would
    // name another double.
    if (std::trunc(value) == value && std::fabs(value) < 18446744073709551616.0) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    std::snprintf(text, sizeof text, "%.15g", value);
    if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace mivela
