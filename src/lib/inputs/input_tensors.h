// The runtime values that carry inputs: tensors the runtime reads in place from a buffer (ours,
// or an R vector's own storage), and string tensors the runtime copies the texts into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/inputs/tensor_data.h"
#include "runtime/owners.h"

namespace mivela {

// The runtime reads a tensor's buffer in place, so the value owns it. The buffer is declared
// first so that it is released after the value that reads it; so are the parts that a sequence
// or a map was made of.
struct InputValue {
    TensorBuffer buffer;             // empty for a string tensor, a sequence or a map
    std::vector<InputValue> parts;   // a sequence's or a map's tensors
    std::optional<runtime::Value> value;
    // Or an onnx_tensor's value, which the run reads where it is, with no copy: `kept` holds it
    // until the run is done, whatever R does with the tensor meanwhile.
    std::shared_ptr<const runtime::Value> kept;

    const runtime::ort::OrtValue* runtime_value() const noexcept { return kept ? kept->get() : value->get(); }
};

// Both throw SessionError (DataConversion) naming the input when the runtime refuses the tensor.
InputValue tensor_input(const std::string& name, TensorData data);
// `texts` holds one zero-terminated UTF-8 text per element, in row-major order. String tensors
// are made on the runtime's default allocator, which the session already holds.
InputValue string_tensor_input(const std::string& name, const std::vector<int64_t>& dimensions,
                               const std::vector<const char*>& texts, runtime::ort::OrtAllocator* allocator);
// A sequence (of its tensors) or a map (of a keys and a values tensor, one dimension each) made
// of `parts`, with the runtime's value kind. Throws as above.
InputValue composite_input(const std::string& name, std::vector<InputValue> parts, int value_kind);

}  // namespace mivela
