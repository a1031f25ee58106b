// Each routine names its conversions and its method; the frame does the rest.
#include "binding/predict_routines.h"

#include <optional>

#include "binding/binding_error.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/handles.h"
#include "binding/r_strings.h"
#include "lib/descriptions.h"
#include "lib/predict.h"
#include "lib/session.h"
#include "lib/tensor_info.h"

using mivela::RSession;
using mivela::TensorInfo;
using namespace mivela::binding;

namespace {

// NULL for every output, or the names of those wanted.
std::vector<std::string> as_output_names(SEXP value) {
    // NULL has to be tested first, because its type is not STRSXP and the next check would reject
    // it.
    if (value == R_NilValue) return {};
    if (TYPEOF(value) != STRSXP) throw BindingError(BindingErrorKind::NotText, value);
    return utf8_texts(value);
}

// An absent value stays distinct from any text, the empty one included.
std::optional<std::string> as_optional_text(SEXP value) {
    if (value == R_NilValue) return std::nullopt;
    return as_text(value);
}

}  // namespace

// The number of parameters must agree with the 7 given for this routine in package_routines().
SEXP mivela_predict(SEXP self, SEXP inputs, SEXP dims, SEXP outputs, SEXP reverse_axes, SEXP na_string, SEXP integer64) {
    return run_routine("predict", {self, inputs, dims, outputs, reverse_axes, na_string, integer64}, [&] {
        // The handle is looked up before any other argument is converted, so an empty handle or
        // one of another class is reported first.
        const RSession& session = shared_ref<RSession>(self);
        // Braces evaluate their elements from left to right, so when several arguments are wrong,
        // the error is about the first in this order.
        mivela::PredictRequest request{as_list(inputs),       as_list(dims),
                                       as_output_names(outputs), as_logical_scalar(reverse_axes),
                                       as_optional_text(na_string), as_logical_scalar(integer64)};
        return mivela::predict_outputs(session, request);
    });
}

SEXP mivela_tensor_table(SEXP self) {
    return run_routine("tensor_table", {self}, [&] { return mivela::tensor_table(shared_ref<RSession>(self)); });
}

SEXP mivela_tensor_type(SEXP info) {
    return run_routine("tensor_type", {info}, [&] {
        const TensorInfo& described = shared_ref<TensorInfo>(info);
        // A tensor without a model type gives NULL, not an error.
        return described.model_type ? mivela::type_description(*described.model_type) : Protected(R_NilValue);
    });
}
