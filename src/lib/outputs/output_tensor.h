// Reading a tensor the runtime produced: only from memory the CPU can read, and with its actual
// element type and dimensions as the value itself reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/elements/model_value_type.h"
#include "runtime/ort_api.h"

namespace mivela {

bool readable_from_cpu(const runtime::ort::OrtMemoryInfo* memory);

// The tensor's first element; null only for a tensor without elements. Throws RuntimeStatus.
const void* tensor_elements(runtime::ort::OrtValue* value);

struct TensorView {
    runtime::ort::OrtValue* value;
    ElementType element;
    std::vector<int64_t> dimensions;
    std::size_t count;
    const void* data;  // null for strings, which are read through the value
};

// Nothing when the value's memory is not readable from the CPU. Throws RuntimeStatus.
std::optional<TensorView> tensor_view(runtime::ort::OrtValue* value);

}  // namespace mivela
