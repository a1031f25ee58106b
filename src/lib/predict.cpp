#include "lib/predict.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "binding/r_read.h"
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

const SessionEntry& entry_named(const std::vector<SessionEntry>& entries, const std::string& name) {
    return *std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& entry) { return entry.name == name; });
}

// The tensor an input takes; an optional input takes the tensor it may hold.
const TensorType& input_tensor(const SessionEntry& entry) {
    const ModelValueType* type = &entry.type;
    if (const auto* optional = std::get_if<OptionalType>(&type->alternative)) type = optional->contained.get();
    const auto* tensor = std::get_if<TensorType>(&type->alternative);
    if (tensor == nullptr) {
        throw validation_failure("Input '" + entry.name + "' is a " + type_text(entry.type) + ", which mivela cannot send");
    }
    return *tensor;
}

std::vector<int64_t> dims_given(SEXP dims, const std::string& name) {
    std::vector<double> values;
    if (TYPEOF(dims) == INTSXP) {
        for (int32_t value : binding::integer_values(dims)) values.push_back(value == NA_INTEGER ? NAN : value);
    } else if (TYPEOF(dims) == REALSXP) {
        values.resize(static_cast<std::size_t>(Rf_xlength(dims)));
        if (!values.empty()) binding::read_r_vector(dims, [&] { REAL_GET_REGION(dims, 0, Rf_xlength(dims), values.data()); });
    } else {
        throw validation_failure("The dims of input '" + name + "' must be numbers");
    }
    std::vector<int64_t> dimensions;
    for (double value : values) {
        if (!(value >= 0 && value < 9007199254740992.0 && std::trunc(value) == value)) {
            throw validation_failure("The dims of input '" + name + "' must be whole numbers, 0 or more");
        }
        dimensions.push_back(static_cast<int64_t>(value));
    }
    return dimensions;
}

InputLayout layout_of(SEXP value, SEXP dims, const std::string& name, bool reverse_axes) {
    return InputLayout{dims == R_NilValue ? dimensions_of(value) : dims_given(dims, name), reverse_axes};
}

InputValue typed_input(const RSession& session, const std::string& name, SEXP value, SEXP dims, const PredictRequest& request) {
    InputLayout layout = layout_of(value, dims, name, request.reverse_axes);
    ElementType element = input_tensor(entry_named(session.session->input_entries, name)).element;
    if (element == ElementType::String) {
        return text_tensor_input(name, value, layout, request.na_string, session.session->allocator);
    }
    return numeric_tensor_input(name, value, element, layout);
}

bool is_list(SEXP value) { return TYPEOF(value) == VECSXP || value == R_NilValue; }

InputValues typed_inputs(const RSession& session, const PredictRequest& request) {
    InputValues values;
    if (!is_list(request.inputs)) {
        if (session.input_names.size() != 1) {
            throw validation_failure("The model has " + std::to_string(session.input_names.size()) +
                                     " inputs: give them in a list named by input");
        }
        const std::string& name = session.input_names.front();
        values.emplace(name, typed_input(session, name, request.inputs, R_NilValue, request));
        return values;
    }
    std::vector<std::string> names = checked_input_names(session, request.inputs);
    if (request.dims != R_NilValue && (TYPEOF(request.dims) != VECSXP || Rf_xlength(request.dims) != Rf_xlength(request.inputs))) {
        throw validation_failure("dims must be NULL or a list with one element per input");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto position = static_cast<R_xlen_t>(i);
        SEXP dims = request.dims == R_NilValue ? R_NilValue : VECTOR_ELT(request.dims, position);
        values.insert_or_assign(names[i], typed_input(session, names[i], VECTOR_ELT(request.inputs, position), dims, request));
    }
    return values;
}

std::vector<std::string> requested_outputs(const RSession& session, const std::vector<std::string>& chosen) {
    if (chosen.empty()) return session.output_names;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::string& name = chosen[i];
        if (std::find(session.output_names.begin(), session.output_names.end(), name) == session.output_names.end()) {
            throw validation_failure("The model has no output '" + name + "'");
        }
        if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i), name) != chosen.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw validation_failure("Output '" + name + "' is asked for more than once");
        }
    }
    return chosen;
}

}  // namespace

binding::Protected predict_outputs(const RSession& session, const PredictRequest& request) {
    return converting_session_errors([&] {
        std::vector<std::string> requested = requested_outputs(session, request.outputs);
        InputValues inputs = typed_inputs(session, request);
        // R code may run while R's thread waits for the run (event handlers), and could close
        // the session: the model stays loaded until this call is done with it.
        std::shared_ptr<RuntimeSession> model = session.session;
        std::vector<OutputValue> outputs = execute_model(*model, std::move(inputs), requested, OutputFacts::presence,
                                                             RunMode::interruptible);
        return predicted_outputs(outputs, model->allocator, OutputOptions{request.reverse_axes, request.integer64});
    });
}

}  // namespace mivela
