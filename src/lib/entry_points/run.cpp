// RSession::run(): the named list of inputs converted, the model run, and the runtime's
// outputs turned into the named list of double vectors that run() returns.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"
#include "lib/execution/execution.h"
#include "lib/inputs/inputs.h"
#include "lib/outputs/output_tensor.h"
#include "lib/session/session.h"
#include "runtime/fault.h"
#include "runtime/status.h"

namespace mivela {

namespace {

// A float or double tensor whose elements the CPU can read.
struct FloatTensor {
    ElementType element;
    const std::vector<int64_t>* dimensions;
    const void* data;  // null only for a tensor without elements
};

std::optional<FloatTensor> as_float_tensor(const OutputValue& output, ElementType wanted) {
    // The tensor of a dropped ZipMap stands for its sequence of maps, which run() does not return.
    if (!output.type || output.zipped != nullptr) return std::nullopt;
    const auto* tensor = std::get_if<TensorType>(&output.type->alternative);
    if (tensor == nullptr || output.memory == nullptr || !readable_from_cpu(output.memory)) return std::nullopt;
    if (tensor->element != wanted) return std::nullopt;
    try {
        return FloatTensor{wanted, &tensor->dimensions, tensor_elements(output.value.get())};
    } catch (const runtime::RuntimeStatus&) {
        return std::nullopt;  // only "unsupported" reaches the caller
    }
}

SessionError conversion_failure(std::string detail) {
    return SessionError(SessionErrorKind::DataConversion, std::move(detail));
}

// Widened straight from the runtime's buffer into the new R vector.
binding::Protected doubles_from(const FloatTensor& tensor) {
    std::optional<uint64_t> count = element_count(*tensor.dimensions);
    if (!count) throw conversion_failure(std::string("Failed to create output array: ") + shape_overflow_text);
    if (*count > 0 && tensor.data == nullptr) {
        throw conversion_failure(std::string("Failed to create output array: ") + shape_out_of_bounds_text);
    }
    binding::Protected vector(binding::r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(*count)); }));
    double* out = REAL(vector.get());
    if (tensor.element == ElementType::Float64) {
        if (*count > 0) std::memcpy(out, tensor.data, *count * sizeof(double));
    } else {
        const auto* in = static_cast<const float*>(tensor.data);
        for (uint64_t i = 0; i < *count; ++i) out[i] = in[i];
    }
    return vector;
}

binding::Protected convert_output(const std::vector<OutputValue>& outputs, const std::string& name) {
    if (name.empty()) throw InternalFault("output name cannot be empty");
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const OutputValue& output) { return output.name == name; });
    if (found == outputs.end()) throw SessionError(SessionErrorKind::Inference, "Output '" + name + "' not found");
    std::optional<FloatTensor> tensor = as_float_tensor(*found, ElementType::Float32);
    if (!tensor) tensor = as_float_tensor(*found, ElementType::Float64);
    if (!tensor) throw conversion_failure("Unsupported output data type for '" + name + "'");
    return doubles_from(*tensor);
}

// One flat double vector per output name, in row-major order and without attributes; the list
// carries the names. Only float and double tensors in memory the CPU can read convert; the first
// output that does not fails the whole call (SessionError). The outputs are released either way.
binding::Protected convert_outputs(std::vector<OutputValue> outputs, const std::vector<std::string>& output_names) {
    std::vector<binding::Protected> vectors;
    vectors.reserve(output_names.size());
    for (const std::string& name : output_names) vectors.push_back(convert_output(outputs, name));
    return binding::named_list_result(vectors, output_names);
}

}  // namespace

binding::Protected RSession::run(SEXP inputs) const {
    return converting_session_errors([&] {
        InputValues values = convert_inputs(*this, inputs);
        std::vector<OutputValue> outputs = execute_model(*session, std::move(values), output_names, OutputFacts::every,
                                                             RunMode::uninterruptible);
        return convert_outputs(std::move(outputs), output_names);
    });
}

}  // namespace mivela
