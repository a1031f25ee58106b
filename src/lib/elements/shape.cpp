/*
 * Multiplies out the dimensions of a shape, once refusing overflow and once wrapping, and writes a
 * shape as text.
 */
#include "lib/elements/shape.h"

#include <limits>

namespace mivela {

std::optional<uint64_t> element_count(const std::vector<int64_t>& dimensions) {
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t non_zero_product = 1;
    bool empty = false;
    for (int64_t dimension : dimensions) {
        // A negative size turns huge: -1 becomes 18446744073709551615, so `largest / size` is 0
        // and the shape is refused.
        auto size = static_cast<uint64_t>(dimension);
        if (size == 0) {
            empty = true;
            continue;
        }
        // Dividing first tests the product without computing it, which could wrap.
        if (non_zero_product > largest / size) return std::nullopt;
        non_zero_product *= size;
    }
    return empty ? 0 : non_zero_product;
}

uint64_t wrapped_product(const std::vector<int64_t>& dimensions) {
    uint64_t product = 1;
    for (int64_t dimension : dimensions) product *= static_cast<uint64_t>(dimension);
    return product;
}

std::string dimensions_text(const std::vector<int64_t>& dimensions) {
    std::string text = "[";
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(dimensions[i]);
    }
    return text + "]";
}

}  // namespace mivela
