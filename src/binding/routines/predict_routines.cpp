// Each routine names its conversions and its method; the frame does the rest.
#include "binding/routines/package_routines.h"

#include <chrono>
#include <optional>

#include "binding/frame/frame.h"
#include "binding/handles/handles.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_strings.h"
#include "lib/entry_points/predict.h"
#include "lib/session/descriptions.h"
#include "lib/session/session.h"
#include "lib/session/tensor_info.h"

using mivela::RSession;
using mivela::TensorInfo;
using namespace mivela::binding;

namespace {

// A list named by input, or the one input's value itself (anything but a list).
SEXP as_inputs(SEXP value) {
    // True for logical, integer, double, complex, character and raw vectors, with or without
    // dimensions. A data frame is a list underneath and so takes the other way.
    if (Rf_isVectorAtomic(value)) return value;
    return as_list(value);
}

// NULL for every output, or the names of those wanted.
std::vector<std::string> as_output_names(SEXP value) {
    // An empty result means every output, so a character vector of length zero asks for the same
    // as NULL.
    if (value == R_NilValue) return {};
    if (TYPEOF(value) != STRSXP) throw BindingError(BindingErrorKind::NotText, value);
    return utf8_texts(value);
}

// Only NULL counts as absent; anything else has to pass as_text().
std::optional<std::string> as_optional_text(SEXP value) {
    if (value == R_NilValue) return std::nullopt;
    return as_text(value);
}

// The run's settings: NULL for none, or list(seconds left before the time limit or NULL, tag or
// NULL, initializers or NULL), as R/predict-run.R builds it.
void read_run_settings(SEXP run, mivela::PredictRequest& request) {
    // Leaves the request's control and initializers as they were constructed.
    if (run == R_NilValue) return;
    if (TYPEOF(run) != VECSXP || Rf_xlength(run) != 3) throw BindingError(BindingErrorKind::NotList, run);
    SEXP left = VECTOR_ELT(run, 0);
    if (left != R_NilValue) {
        // The comparisons are negated so that NaN and NA, which fail every comparison, are refused
        // too. The upper bound keeps the conversion below in range: 1e9 seconds are 1e18
        // nanoseconds, and a signed 64-bit count ends near 9.2e18.
        if (TYPEOF(left) != REALSXP || Rf_xlength(left) != 1 || !(REAL(left)[0] >= 0) || !(REAL(left)[0] <= 1e9)) {
            throw BindingError(BindingErrorKind::NotScalar, left);
        }
        auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(REAL(left)[0]));
        // The time left becomes a fixed point on the steady clock, which changes to the system
        // time do not move. It starts here, so 2.5 seconds also cover all that predict_outputs()
        // does.
        request.control.deadline = std::chrono::steady_clock::now() + span;
    }
    request.control.tag = as_optional_text(VECTOR_ELT(run, 1));
    request.initializers = as_list(VECTOR_ELT(run, 2));
}

}  // namespace

// The braces evaluate the conversions from left to right, so with several bad arguments the first
// in that order is the one reported. The run's settings are read after all of them.
SEXP mivela_predict(SEXP self, SEXP inputs, SEXP dims, SEXP outputs, SEXP reverse_axes, SEXP na_string, SEXP integer64,
                    SEXP run) {
    return run_package_routine("predict", {self, inputs, dims, outputs, reverse_axes, na_string, integer64, run}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        mivela::PredictRequest request{as_inputs(inputs),     as_list(dims),
                                       as_output_names(outputs), as_logical_scalar(reverse_axes),
                                       as_optional_text(na_string), as_logical_scalar(integer64)};
        read_run_settings(run, request);
        return mivela::predict_outputs(session, request);
    });
}

SEXP mivela_input_shapes(SEXP self, SEXP shapes) {
    return run_package_routine("input_shapes", {self, shapes}, [&] { return mivela::input_shapes(shared_ref<RSession>(self), shapes); });
}

// `shapes` and `batch` are passed on as R values, unconverted; only the yes or no comes back to R.
SEXP mivela_shapes_fit_as_known(SEXP self, SEXP shapes, SEXP batch) {
    return run_package_routine("shapes_fit_as_known", {self, shapes, batch}, [&] {
        return logical_result(mivela::shapes_fit_as_known(shared_ref<RSession>(self), shapes, batch));
    });
}

SEXP mivela_shape_fits(SEXP self, SEXP name, SEXP shape) {
    return run_package_routine("shape_fits", {self, name, shape}, [&] {
        return logical_result(mivela::shape_fits(shared_ref<RSession>(self), as_text(name), shape));
    });
}

// Takes no session, so the key rests on the data alone.
SEXP mivela_input_key(SEXP newdata) {
    return run_package_routine("input_key", {newdata}, [&] { return mivela::input_key(newdata); });
}

// Runs as mivela_predict does, under the same routine name "predict", with two more fields set on
// the request. A change to how the shared arguments are converted belongs in both.
SEXP mivela_predict_tensors(SEXP self, SEXP inputs, SEXP dims, SEXP outputs, SEXP reverse_axes, SEXP na_string,
                            SEXP integer64, SEXP run, SEXP tensors) {
    return run_package_routine("predict", {self, inputs, dims, outputs, reverse_axes, na_string, integer64, run, tensors}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        mivela::PredictRequest request{as_inputs(inputs),     as_list(dims),
                                       as_output_names(outputs), as_logical_scalar(reverse_axes),
                                       as_optional_text(na_string), as_logical_scalar(integer64)};
        read_run_settings(run, request);
        // Read by the same rule as the outputs, so NULL leaves the list empty.
        request.tensors = as_output_names(tensors);
        request.origin = self;
        return mivela::predict_outputs(session, request);
    });
}

SEXP mivela_tensor_table(SEXP self) {
    return run_package_routine("tensor_table", {self}, [&] { return mivela::tensor_table(shared_ref<RSession>(self)); });
}

SEXP mivela_tensor_type(SEXP info) {
    return run_package_routine("tensor_type", {info}, [&] {
        const TensorInfo& described = shared_ref<TensorInfo>(info);
        // The type is optional in a TensorInfo; without one the answer is NULL and not an error.
        return described.model_type ? mivela::type_description(*described.model_type) : Protected(R_NilValue);
    });
}
