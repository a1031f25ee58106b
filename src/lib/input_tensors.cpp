/*
 * Builds the runtime value for one input, from a float array or from texts. The float path
 * describes a buffer already filled and passes it on together with the value that reads it; the
 * string path has the runtime make an empty tensor and then fills it. Both do their runtime calls
 * inside a wrapper that turns a refusal into an error naming the input.
 */
#include "lib/input_tensors.h"

#include <cstdint>

#include "lib/runtime_failure.h"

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

InputValue float_tensor_input(const std::string& name, FloatArray array) {
    // Made before the wrapped block, so a failure here is reported as an internal fault and not as
    // a refusal of this input.
    runtime::MemoryInfo memory = cpu_memory_info();
    return rewording_runtime_failures(
        as_session_error(SessionErrorKind::DataConversion, "Failed to create tensor for input '" + name + "': "), [&] {
            // The length is in bytes: an array of dimensions {2, 3} holds 6 floats and passes 24.
            runtime::Value value = runtime::create<runtime::Value, member::CreateTensorWithDataAsOrtValue>(
                "value_ptr", memory.get(), static_cast<void*>(array.elements.get()), sizeof(float) * array.count,
                array.dimensions.data(), array.dimensions.size(), ort::element::float32);
            // Moving the pointer changes the buffer's owner but not its address, so the value
            // still reads the right memory.
            return InputValue{std::move(array.elements), std::move(value)};
        });
}

InputValue string_tensor_input(const std::string& name, const std::vector<std::string>& texts,
                               ort::OrtAllocator* allocator) {
    return rewording_runtime_failures(
        as_session_error(SessionErrorKind::DataConversion, "Failed to create string tensor for input '" + name + "': "),
        [&] {
            // Texts make a one-dimensional tensor: three of them give shape {3}, none gives {0}.
            const int64_t shape[] = {static_cast<int64_t>(texts.size())};
            runtime::Value value = runtime::create<runtime::Value, member::CreateTensorAsOrtValue>(
                "value_ptr", allocator, shape, std::size_t{1}, ort::element::string);
            // These pointers borrow from `texts` and need to last only through the fill, which
            // copies the characters.
            std::vector<const char*> strings;
            strings.reserve(texts.size());
            for (const std::string& text : texts) strings.push_back(text.c_str());
            runtime::check(runtime::api().call<member::FillStringTensor>(value.get(), strings.data(), strings.size()));
            return InputValue{nullptr, std::move(value)};
        });
}

}  // namespace mivela
