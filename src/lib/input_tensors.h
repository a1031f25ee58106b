// The runtime values that carry run()'s inputs: float tensors read in place from our own
// buffers, and string tensors the runtime copies the texts into.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/float_array.h"
#include "runtime/owners.h"

namespace mivela {

// The runtime reads a float tensor's buffer in place, so the value owns it. The buffer is
// declared first so that it is released after the value that reads it.
struct InputValue {
    std::unique_ptr<float[]> buffer;  // null for a string tensor
    runtime::Value value;
};

// Both throw SessionError (DataConversion) naming the input when the runtime refuses the tensor.
// String tensors are made on the runtime's default allocator, which the session already holds.
InputValue float_tensor_input(const std::string& name, FloatArray array);
InputValue string_tensor_input(const std::string& name, const std::vector<std::string>& texts,
                               runtime::ort::OrtAllocator* allocator);

}  // namespace mivela
