// onnx_tensor()'s routines: each converts its arguments and names its method.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "binding/frame/frame.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_read.h"
#include "binding/routines/package_routines.h"
#include "lib/elements/model_value_type.h"
#include "lib/entry_points/tensors.h"
#include "lib/inputs/native_tensor.h"

using namespace mivela::binding;

namespace {

// The element types R values convert to, by name.
mivela::ElementType as_element(SEXP value) {
    // The numbers 1 to 22 are tried in turn, and a type counts if it has an element size or is
    // String. One of size 0 is passed over even when its name matches, so it ends in the refusal
    // below.
    std::string name = as_text(value);
    for (int number = 1; number <= 22; ++number) {
        mivela::ElementType element = mivela::element_type_from_number(number);
        bool converts = element == mivela::ElementType::String || mivela::element_size(element) != 0;
        if (converts && name == mivela::element_type_name(element)) return element;
    }
    throw ClassedRefusal(mivela::tensor_error_class, "An onnx_tensor cannot hold elements of type '" + name + "'");
}

std::vector<int64_t> as_dims(SEXP value) {
    // Integer vectors are refused too: dims must come from R as doubles.
    if (TYPEOF(value) != REALSXP) throw BindingError(BindingErrorKind::NotScalar, value);
    std::vector<double> sizes(static_cast<std::size_t>(Rf_xlength(value)));
    if (!sizes.empty()) read_r_vector(value, [&] { REAL_GET_REGION(value, 0, Rf_xlength(value), sizes.data()); });
    std::vector<int64_t> dims;
    for (double size : sizes) {
        // The test is negated so that NaN, which fails every comparison, is refused along with
        // negatives, infinity and fractions such as 2.5. The bound is 2^53, below which doubles
        // hold whole numbers exactly; it also keeps the cast to int64_t in range.
        if (!(size >= 0 && size < 9007199254740992.0 && std::trunc(size) == size)) {
            throw ClassedRefusal(mivela::tensor_error_class, "The dims of an onnx_tensor must be whole numbers, 0 or more");
        }
        dims.push_back(static_cast<int64_t>(size));
    }
    return dims;
}

std::optional<std::string> as_optional_text(SEXP value) {
    // NULL means that no text was given, which stays distinct from an empty string.
    if (value == R_NilValue) return std::nullopt;
    return as_text(value);
}

}  // namespace

SEXP mivela_tensor_make(SEXP value, SEXP element, SEXP dims, SEXP na_string) {
    return run_package_routine("tensor_make", {value, element, dims, na_string}, [&] {
        // The conversions finish before make_tensor starts, but C++ leaves their order open: when
        // both element and dims are bad, either error may be the one reported.
        return mivela::make_tensor(value, as_element(element), as_dims(dims), as_optional_text(na_string));
    });
}

SEXP mivela_tensor_facts(SEXP tensor) {
    return run_package_routine("tensor_facts", {tensor}, [&] { return mivela::tensor_facts(tensor); });
}

SEXP mivela_tensor_values(SEXP tensor, SEXP reverse_axes, SEXP integer64) {
    return run_package_routine("tensor_values", {tensor, reverse_axes, integer64}, [&] {
        return mivela::tensor_values(tensor, mivela::OutputOptions{as_logical_scalar(reverse_axes), as_logical_scalar(integer64)});
    });
}

SEXP mivela_tensor_close(SEXP tensor) {
    return run_package_routine("tensor_close", {tensor}, [&] {
        // This check comes first so that close_tensor is reached with tensor handles alone.
        if (!mivela::is_tensor_handle(tensor)) throw BindingError(BindingErrorKind::WrongHandleClass, tensor, "mivela::OnnxTensor");
        mivela::close_tensor(tensor);
        return Protected(R_NilValue);
    });
}

SEXP mivela_tensor_collection(SEXP collected) {
    return run_package_routine("tensor_collection", {collected}, [&] {
        // TRUE asks tensor_collection_done, FALSE asks tensor_collection_due; a call runs just one
        // of them.
        return logical_result(as_logical_scalar(collected) ? mivela::tensor_collection_done() : mivela::tensor_collection_due());
    });
}
