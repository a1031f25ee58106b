/*
 * Carries tensors across the border between R and the runtime, in both directions. An R vector is
 * checked, converted and wrapped in a handle that belongs to no session, while a run's outputs are
 * split into those wrapped as handles and those converted to R values. Reading values back, like
 * keeping an output, first passes through one check that the CPU can read the memory.
 */
#include "lib/entry_points/tensors.h"

#include <algorithm>

#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"
#include "lib/inputs/native_tensor.h"
#include "lib/loading/runtime_start.h"
#include "lib/outputs/output_tensor.h"
#include "lib/outputs/output_values.h"
#include "runtime/status.h"

namespace mivela {

namespace member = runtime::ort::member;

namespace {

// A tensor without an allocator of a session: texts go on the runtime's default one.
runtime::ort::OrtAllocator* default_allocator() {
    // The runtime owns this allocator, so nothing here releases it.
    runtime::ort::OrtAllocator* allocator = nullptr;
    runtime::check(runtime::api().call<member::GetAllocatorWithDefaultOptions>(&allocator));
    return runtime::require_object(allocator, "allocator");
}

// R's integers have 32 bits, so a dim such as 3000000000 travels as a double, exact up to 2^53.
double as_double(int64_t value) { return static_cast<double>(value); }

TensorView readable(const runtime::Value& value, const std::string& name) {
    std::optional<TensorView> view = tensor_view(value.get());
    if (!view) {
        throw binding::ClassedRefusal(tensor_error_class, "The tensor of '" + name + "' is in memory the CPU cannot read");
    }
    return *view;
}

}  // namespace

binding::Protected make_tensor(SEXP value, ElementType element, const std::vector<int64_t>& dims,
                               const std::optional<std::string>& na_string) {
    return converting_session_errors([&] {
        // Lists and NULL stop here, before their length is compared with the dims.
        if (!Rf_isVectorAtomic(value)) {
            throw SessionError(SessionErrorKind::InputValidation, "onnx_tensor() takes a vector, matrix or array");
        }
        // There is no count when the product overflows, so that case is refused like a mismatch.
        // Dims 2 and 3 need exactly 6 values.
        std::optional<uint64_t> count = element_count(dims);
        if (!count || *count != static_cast<uint64_t>(Rf_xlength(value))) {
            throw SessionError(SessionErrorKind::InputValidation, "The dims of an onnx_tensor must multiply to the length of its values");
        }
        // Must precede the conversion, since default_allocator() already calls the runtime's API.
        start_runtime();
        InputLayout layout{dims, true};
        InputWarnings warnings;
        InputValue converted = element == ElementType::String
                                   ? text_tensor_input("x", value, layout, na_string, default_allocator())
                                   : numeric_tensor_input("x", value, element, layout, warnings);
        // The null origin marks a tensor that no session's run produced.
        binding::Protected tensor = tensor_handle(kept_tensor(std::move(converted), element, dims), R_NilValue);
        binding::Protected texts = binding::texts_result(warnings);
        return binding::list_result({tensor, texts});
    });
}

binding::Protected tensor_facts(SEXP tensor) {
    const NativeTensor& held = described_tensor(tensor);
    std::vector<double> dims(held.dimensions.size());
    std::transform(held.dimensions.begin(), held.dimensions.end(), dims.begin(), as_double);
    return binding::named_list_result({binding::text_result(element_type_name(held.element)), binding::doubles_result(dims)},
                                      {"element", "dims"});
}

binding::Protected tensor_values(SEXP tensor, const OutputOptions& options) {
    return converting_session_errors([&] {
        const NativeTensor& held = held_tensor(tensor);
        // A refusal from readable() is no SessionError, so it leaves with its own class.
        return r_array_from(readable(*held.value, "onnx_tensor"), "onnx_tensor", options);
    });
}

binding::Protected outputs_keeping_tensors(std::vector<OutputValue> outputs, runtime::ort::OrtAllocator* allocator,
                                           const OutputOptions& options, const std::vector<std::string>& kept, SEXP origin) {
    // Kept outputs are wrapped in place; the others are gathered, converted in one call and put
    // back by position. With outputs a, b, c and b kept, converted_at is 0, 2, so the second
    // converted value lands at index 2.
    std::vector<std::string> names;
    std::vector<binding::Protected> values(outputs.size());
    std::vector<OutputValue> converted;
    std::vector<std::size_t> converted_at;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        OutputValue& output = outputs[i];
        // Copied before the output may be moved away below.
        names.push_back(output.name);
        bool keep = std::find(kept.begin(), kept.end(), output.name) != kept.end();
        // An output holding nothing has no tensor to wrap, so it goes to the conversion even when
        // its name is in `kept`.
        if (!keep || !output.holds_value) {
            converted_at.push_back(i);
            converted.push_back(std::move(output));
            continue;
        }
        // A zipped output is a tensor standing in for a sequence of maps, so it is refused as
        // well.
        if (runtime::query<member::IsTensor, int>(output.value.get()) == 0 || output.zipped != nullptr) {
            throw binding::ClassedRefusal(tensor_error_class, "Output '" + output.name +
                                                                  "' is not a tensor, so it cannot stay an onnx_tensor");
        }
        // Taken before the move on the next line, which empties output.value.
        TensorView view = readable(output.value, output.name);
        values[i] = tensor_handle(output_tensor(std::move(output.value), view.element, view.dimensions), origin);
    }
    binding::Protected rest = predicted_outputs(converted, allocator, options);
    for (std::size_t k = 0; k < converted_at.size(); ++k) {
        values[converted_at[k]] = binding::Protected(VECTOR_ELT(rest.get(), static_cast<R_xlen_t>(k)));
    }
    return binding::named_list_result(values, names);
}

}  // namespace mivela
