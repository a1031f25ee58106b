#include "lib/float_array.h"

#include <string>

#include "binding/r_read.h"
#include "binding/unwind.h"
#include "lib/session_error.h"
#include "lib/shape.h"

namespace mivela {

namespace {

SessionError conversion_failure(std::string detail) {
    return SessionError(SessionErrorKind::DataConversion, std::move(detail));
}

// A vector without an integer dim attribute is one-dimensional, a scalar included.
std::vector<int64_t> dimensions_of(SEXP element) {
    SEXP dim = Rf_getAttrib(element, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || binding::inherits(dim, "factor")) return {static_cast<int64_t>(Rf_xlength(element))};
    std::vector<int32_t> values = binding::integer_values(dim);
    return std::vector<int64_t>(values.begin(), values.end());
}

std::string shape_text(const std::vector<int64_t>& dimensions) {
    std::string text = "[";
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(dimensions[i]);
    }
    return text + "]";
}

// One pass from R's storage into the buffer the runtime will read; no copy follows.
template <typename RValue>
void convert_into(float* out, const RValue* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(values[i]);
}

}  // namespace

FloatArray float_array_from(SEXP element) {
    int type = TYPEOF(element);
    if (type != REALSXP && type != INTSXP) throw conversion_failure("Input must be numeric (integer or real)");

    std::vector<int64_t> dimensions = dimensions_of(element);
    auto count = static_cast<std::size_t>(Rf_xlength(element));
    uint64_t expected = wrapped_product(dimensions);
    if (count != expected) {
        throw conversion_failure("Data length " + std::to_string(count) + " doesn't match expected shape " +
                                 shape_text(dimensions) + " (expected " + std::to_string(expected) + " elements)");
    }
    if (!element_count(dimensions)) throw conversion_failure(std::string("Failed to create ndarray: ") + shape_overflow_text);

    std::unique_ptr<float[]> elements(new float[count]);
    // A compact sequence such as 1:n is expanded on first access, which allocates and may fail.
    if (type == REALSXP) {
        convert_into(elements.get(), binding::r_call([&] { return REAL_RO(element); }), count);
    } else {
        convert_into(elements.get(), binding::r_call([&] { return INTEGER_RO(element); }), count);
    }
    return FloatArray{std::move(dimensions), std::move(elements), count};
}

}  // namespace mivela
