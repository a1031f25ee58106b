// The bytes an input tensor is made over, with what keeps them alive: a buffer of our own, or
// the storage of an R vector that already holds the tensor's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/elements/model_value_type.h"

namespace mivela {

class TensorBuffer {
public:
    TensorBuffer() = default;
    // Uninitialised bytes of our own.
    static TensorBuffer allocate(std::size_t bytes);
    // The storage of `vector`, kept registered for as long as the buffer lives. The runtime only
    // reads input tensors, so the R vector is never changed.
    static TensorBuffer borrow(SEXP vector, const void* storage, std::size_t bytes);

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return bytes_; }

private:
    std::unique_ptr<std::byte[]> owned_;
    binding::Protected borrowed_;
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

struct TensorData {
    ElementType element;
    std::vector<int64_t> dimensions;
    TensorBuffer buffer;
};

// Bytes per element of the fixed-size element types we convert; 0 for strings and the rest.
std::size_t element_size(ElementType type);

}  // namespace mivela
