/*
 * Turns a numeric R value into Float32 tensor data: the type is checked first, then the dimensions
 * against the length, and only then is a buffer allocated and filled in one straight pass over R's
 * storage.
 */
#include "lib/inputs/float_array.h"

#include "binding/r_values/r_read.h"
#include "lib/elements/axis_order.h"
#include "lib/errors/session_error.h"
#include "lib/inputs/r_dimensions.h"

namespace mivela {

namespace {

template <typename RValue>
void convert_into(TensorBuffer& buffer, const RValue* values, std::size_t count) {
    copy_in_order(values, static_cast<float*>(buffer.data()), count, [](RValue value) { return static_cast<float>(value); });
}

}  // namespace

TensorData float_array_from(SEXP element) {
    int type = TYPEOF(element);
    if (type != REALSXP && type != INTSXP) {
        throw SessionError(SessionErrorKind::DataConversion, "Input must be numeric (integer or real)");
    }
    std::vector<int64_t> dimensions = dimensions_of(element);
    std::size_t count = checked_element_count(dimensions, Rf_xlength(element));

    // The count is settled before the allocation, so the buffer has one float for each value
    // copied: a 2 by 3 matrix gives 6 values and 24 bytes.
    TensorBuffer buffer = TensorBuffer::allocate(count * sizeof(float));
    // A compact sequence such as 1:n is expanded on first access, which allocates and may fail.
    if (type == REALSXP) {
        convert_into(buffer, binding::r_call([&] { return REAL_RO(element); }), count);
    } else {
        convert_into(buffer, binding::r_call([&] { return INTEGER_RO(element); }), count);
    }
    return TensorData{ElementType::Float32, std::move(dimensions), std::move(buffer)};
}

}  // namespace mivela
