/*
 * Copies an R integer vector into native storage with one region read, sized beforehand and
 * skipped when empty.
 */
#include "binding/r_values/r_read.h"

namespace mivela::binding {

std::vector<int32_t> integer_values(SEXP integers) {
    std::vector<int32_t> values(static_cast<std::size_t>(Rf_xlength(integers)));
    if (!values.empty()) {
        read_r_vector(integers, [&] { INTEGER_GET_REGION(integers, 0, Rf_xlength(integers), values.data()); });
    }
    return values;
}

}  // namespace mivela::binding
