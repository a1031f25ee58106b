/*
 * Works out a tensor's shape from an R value and confirms that the value's length fills it, so
 * that callers can size buffers and copy by the returned count.
 */
#include "lib/inputs/r_dimensions.h"

#include <string>

#include "binding/r_values/r_read.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"

namespace mivela {

std::vector<int64_t> dimensions_of(SEXP value) {
    SEXP dim = Rf_getAttrib(value, R_DimSymbol);
    // The dim attribute counts only when it is a plain integer vector; otherwise the value is
    // one-dimensional, so a vector of 5 gives [5].
    if (TYPEOF(dim) != INTSXP || binding::inherits(dim, "factor")) return {static_cast<int64_t>(Rf_xlength(value))};
    std::vector<int32_t> values = binding::integer_values(dim);
    return std::vector<int64_t>(values.begin(), values.end());
}

std::size_t checked_element_count(const std::vector<int64_t>& dimensions, R_xlen_t length) {
    auto count = static_cast<std::size_t>(length);
    uint64_t expected = wrapped_product(dimensions);
    if (count != expected) {
        throw SessionError(SessionErrorKind::DataConversion,
                           "Data length " + std::to_string(count) + " doesn't match expected shape " +
                               dimensions_text(dimensions) + " (expected " + std::to_string(expected) + " elements)");
    }
    // A product that wrapped round can still equal the length, so equality alone does not prove
    // the shape valid.
    if (!element_count(dimensions)) {
        throw SessionError(SessionErrorKind::DataConversion, std::string("Failed to create ndarray: ") + shape_overflow_text);
    }
    return count;
}

}  // namespace mivela
