/*
 * Carries one prediction from R's arguments to R's result. Requested outputs are checked first,
 * then each input is matched to the model's declared type and shape and converted, then the model
 * runs and its outputs become a named list. Bad arguments are thus refused before the run starts.
 * Warnings gathered while converting inputs travel through all the steps and leave as an attribute
 * of the result.
 */
#include "lib/predict.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "binding/convert.h"
#include "binding/r_read.h"
#include "binding/unwind.h"
#include "lib/execution.h"
#include "lib/inputs.h"
#include "lib/output_values.h"
#include "lib/r_dimensions.h"
#include "lib/session.h"
#include "lib/session_error.h"
#include "lib/typed_inputs.h"

namespace mivela {

namespace {

SessionError validation_failure(std::string detail) {
    return SessionError(SessionErrorKind::InputValidation, std::move(detail));
}

// The search result is dereferenced without testing for the end, so `name` must belong to one of
// the entries.
const SessionEntry& entry_named(const std::vector<SessionEntry>& entries, const std::string& name) {
    return *std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& entry) { return entry.name == name; });
}

// The tensor an input takes; an optional input takes the tensor it may hold.
const TensorType& input_tensor(const SessionEntry& entry) {
    const ModelValueType* type = &entry.type;
    // Unwraps a single level, so an optional that holds a sequence or a map is still refused
    // below.
    if (const auto* optional = std::get_if<OptionalType>(&type->alternative)) type = optional->contained.get();
    const auto* tensor = std::get_if<TensorType>(&type->alternative);
    if (tensor == nullptr) {
        throw validation_failure("Input '" + entry.name + "' is a " + type_text(entry.type) + ", which mivela cannot send");
    }
    return *tensor;
}

// Both of R's number types are gathered as doubles first, so that one check covers them.
std::vector<int64_t> dims_given(SEXP dims, const std::string& name) {
    std::vector<double> values;
    if (TYPEOF(dims) == INTSXP) {
        // NA in an integer vector is an ordinary int to C++, so it is turned into NaN for the
        // check below to refuse.
        for (int32_t value : binding::integer_values(dims)) values.push_back(value == NA_INTEGER ? NAN : static_cast<double>(value));
    } else if (TYPEOF(dims) == REALSXP) {
        values.resize(static_cast<std::size_t>(Rf_xlength(dims)));
        if (!values.empty()) binding::read_r_vector(dims, [&] { REAL_GET_REGION(dims, 0, Rf_xlength(dims), values.data()); });
    } else {
        throw validation_failure("The dims of input '" + name + "' must be numbers");
    }
    std::vector<int64_t> dimensions;
    for (double value : values) {
        // Written as a negated condition because comparisons with NaN are false, which makes NaN
        // fail along with -1 and 2.5. The upper bound is 2^53, below which a double holds every
        // whole number exactly.
        if (!(value >= 0 && value < 9007199254740992.0 && std::trunc(value) == value)) {
            throw validation_failure("The dims of input '" + name + "' must be whole numbers, 0 or more");
        }
        dimensions.push_back(static_cast<int64_t>(value));
    }
    return dimensions;
}

// The runtime refuses a tensor whose dimensions differ from those the model fixes; caught here, the
// call is refused before anything runs, so that predict() can explain it (and need not run twice).
void require_declared_dims(const std::string& name, const std::vector<int64_t>& dims, const TensorType& declared) {
    const std::vector<int64_t>& fixed = declared.dimensions;
    if (fixed.empty()) return;  // rank 0, or no shape stated: the runtime's description cannot tell
    bool fits = dims.size() == fixed.size();
    // A negative declared dimension takes any size: {-1, 3} accepts {5, 3} but refuses {5, 4}, and
    // {3} already fails on rank.
    for (std::size_t i = 0; fits && i < dims.size(); ++i) fits = fixed[i] < 0 || fixed[i] == dims[i];
    if (!fits) {
        throw validation_failure("Input '" + name + "' has dims " + dimensions_text(dims) + ", which its declared shape " +
                                 dimensions_text(fixed) + " does not take");
    }
}

// The dims R gives, or else the value's own; a single value without dim goes as rank 0 to an
// input the model declares of rank 0 (not to one declared without a shape, which takes any).
InputLayout layout_of(SEXP value, SEXP dims, const SessionEntry& entry, const TensorType& declared, bool reverse_axes) {
    // Dims given by the caller win over any dim attribute that the value has.
    if (dims != R_NilValue) return InputLayout{dims_given(dims, entry.name), reverse_axes};
    // A value of length one that has a dim attribute is an array to R, so it keeps its own
    // dimensions.
    bool scalar = Rf_xlength(value) == 1 && Rf_getAttrib(value, R_DimSymbol) == R_NilValue;
    if (scalar && entry.shape_declared && declared.dimensions.empty()) return InputLayout{{}, reverse_axes};
    return InputLayout{dimensions_of(value), reverse_axes};
}

InputValue typed_input(const RSession& session, const std::string& name, SEXP value, SEXP dims, const PredictRequest& request,
                       InputWarnings& warnings) {
    const SessionEntry& entry = entry_named(session.session->input_entries, name);
    const TensorType& declared = input_tensor(entry);
    InputLayout layout = layout_of(value, dims, entry, declared, request.reverse_axes);
    // Comes before the elements are converted, so a wrong shape is refused without touching the
    // data.
    require_declared_dims(name, layout.dimensions, declared);
    ElementType element = declared.element;
    // Texts take their own path because they need the session's allocator and a replacement for
    // NA, while numbers may add to the warnings.
    if (element == ElementType::String) {
        return text_tensor_input(name, value, layout, request.na_string, session.session->allocator);
    }
    return numeric_tensor_input(name, value, element, layout, warnings);
}

// NULL counts as a list without elements, so it goes through the name check like other lists.
bool is_list(SEXP value) { return TYPEOF(value) == VECSXP || value == R_NilValue; }

InputValues typed_inputs(const RSession& session, const PredictRequest& request, InputWarnings& warnings) {
    InputValues values;
    if (!is_list(request.inputs)) {
        // A bare value carries no name, so it is accepted only when there is a single input it can
        // belong to.
        if (session.input_names.size() != 1) {
            throw validation_failure("The model has " + std::to_string(session.input_names.size()) +
                                     " inputs: give them in a list named by input");
        }
        const std::string& name = session.input_names.front();
        values.emplace(name, typed_input(session, name, request.inputs, R_NilValue, request, warnings));
        return values;
    }
    std::vector<std::string> names = checked_input_names(session, request.inputs);
    if (request.dims != R_NilValue && (TYPEOF(request.dims) != VECSXP || Rf_xlength(request.dims) != Rf_xlength(request.inputs))) {
        throw validation_failure("dims must be NULL or a list with one element per input");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto position = static_cast<R_xlen_t>(i);
        // Dims are matched to inputs by position, not by name, which is why the lengths had to
        // agree above.
        SEXP dims = request.dims == R_NilValue ? R_NilValue : VECTOR_ELT(request.dims, position);
        values.insert_or_assign(names[i], typed_input(session, names[i], VECTOR_ELT(request.inputs, position), dims, request, warnings));
    }
    return values;
}

std::vector<std::string> requested_outputs(const RSession& session, const std::vector<std::string>& chosen) {
    // Choosing nothing means all outputs, in the session's order; otherwise the caller's order is
    // kept.
    if (chosen.empty()) return session.output_names;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::string& name = chosen[i];
        if (std::find(session.output_names.begin(), session.output_names.end(), name) == session.output_names.end()) {
            throw validation_failure("The model has no output '" + name + "'");
        }
        // Searches only the names before position i, so a name does not match itself: in a, b, a
        // the repeat is found at i = 2.
        if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i), name) != chosen.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw validation_failure("Output '" + name + "' is asked for more than once");
        }
    }
    return chosen;
}

}  // namespace

binding::Protected predict_outputs(const RSession& session, const PredictRequest& request) {
    // Everything runs inside this wrapper, so a SessionError thrown by any step below passes
    // through it.
    return converting_session_errors([&] {
        std::vector<std::string> requested = requested_outputs(session, request.outputs);
        InputWarnings warnings;
        InputValues inputs = typed_inputs(session, request, warnings);
        // R code may run while R's thread waits for the run (event handlers), and could close
        // the session: the model stays loaded until this call is done with it.
        std::shared_ptr<RuntimeSession> model = session.session;
        std::vector<OutputValue> outputs = execute_model(*model, std::move(inputs), requested, OutputFacts::presence,
                                                             RunMode::interruptible);
        // Converted while `model` is still held, because reading nested values needs its
        // allocator.
        binding::Protected values =
            predicted_outputs(outputs, model->allocator, OutputOptions{request.reverse_axes, request.integer64});
        // R raises them once the call is done, where a warning cannot jump over this frame.
        if (!warnings.empty()) {
            binding::Protected texts = binding::texts_result(warnings);
            binding::set_attribute(values.get(), binding::r_call([] { return Rf_install("mivela_warnings"); }), texts.get());
        }
        return values;
    });
}

}  // namespace mivela
