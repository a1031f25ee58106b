/*
 * Builds the runtime values that feed a run and bundles each with whatever must outlive it.
 * Numeric tensors are made over the caller's bytes, string tensors are allocated by the runtime
 * and then filled, and sequences or maps are assembled from values already built. Runtime failures
 * are reworded on the way out so that the error says which input it concerns.
 */
#include "lib/inputs/input_tensors.h"

#include "lib/errors/runtime_failure.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;

namespace {

runtime::MemoryInfo cpu_memory_info() {
    return rewording_runtime_failures(as_internal_fault("failed to create default memory info: "), [] {
        return runtime::create<runtime::MemoryInfo, member::CreateMemoryInfo>(
            "memory_info", "Cpu", ort::device_allocator, 0, ort::default_memory);
    });
}

}  // namespace

InputValue tensor_input(const std::string& name, TensorData data) {
    // Made outside the block below, so a failure here is reported as an internal fault and is not
    // blamed on the input.
    runtime::MemoryInfo memory = cpu_memory_info();
    return rewording_runtime_failures(
        as_session_error(SessionErrorKind::DataConversion, "Failed to create tensor for input '" + name + "': "), [&] {
            runtime::Value value = runtime::create<runtime::Value, member::CreateTensorWithDataAsOrtValue>(
                "value_ptr", memory.get(), data.buffer.data(), data.buffer.size(), data.dimensions.data(),
                data.dimensions.size(), static_cast<int>(data.element));
            // Moving the buffer hands over its ownership but leaves the bytes at the same address,
            // so the pointer given to the runtime above still holds.
            return InputValue{std::move(data.buffer), {}, std::move(value), nullptr};
        });
}

InputValue string_tensor_input(const std::string& name, const std::vector<int64_t>& dimensions,
                               const std::vector<const char*>& texts, ort::OrtAllocator* allocator) {
    return rewording_runtime_failures(
        as_session_error(SessionErrorKind::DataConversion, "Failed to create string tensor for input '" + name + "': "),
        [&] {
            runtime::Value value = runtime::create<runtime::Value, member::CreateTensorAsOrtValue>(
                "value_ptr", allocator, dimensions.data(), dimensions.size(), ort::element::string);
            // If filling fails, `value` goes out of scope and releases the tensor made above.
            runtime::check(runtime::api().call<member::FillStringTensor>(value.get(), texts.data(), texts.size()));
            return InputValue{TensorBuffer(), {}, std::move(value), nullptr};
        });
}

InputValue composite_input(const std::string& name, std::vector<InputValue> parts, int value_kind) {
    std::vector<const ort::OrtValue*> values;
    values.reserve(parts.size());
    for (const InputValue& part : parts) values.push_back(part.runtime_value());
    const char* what = value_kind == ort::value_kind::map ? "map" : "sequence";
    return rewording_runtime_failures(
        as_session_error(SessionErrorKind::DataConversion, std::string("Failed to create ") + what + " for input '" + name + "': "),
        [&] {
            runtime::Value value =
                runtime::create<runtime::Value, member::CreateValue>("value_ptr", values.data(), values.size(), value_kind);
            // The parts move only once the value exists; `values` holds the runtime's own
            // pointers, which moving the parts does not change.
            return InputValue{TensorBuffer(), std::move(parts), std::move(value), nullptr};
        });
}

}  // namespace mivela
