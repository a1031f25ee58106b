/*
 * Supplies the bytes behind input tensors, either freshly allocated or lent by an R vector, and
 * the size of one element of the fixed-size types.
 */
#include "lib/inputs/tensor_data.h"

namespace mivela {

// For zero bytes one is still allocated, so data() is not null while size() reports 0.
TensorBuffer TensorBuffer::allocate(std::size_t bytes) {
    TensorBuffer buffer;
    // Not value-initialised: every byte is written by the conversion that follows.
    buffer.owned_.reset(new std::byte[bytes == 0 ? 1 : bytes]);
    buffer.data_ = buffer.owned_.get();
    buffer.bytes_ = bytes;
    return buffer;
}

TensorBuffer TensorBuffer::borrow(SEXP vector, const void* storage, std::size_t bytes) {
    TensorBuffer buffer;
    // Holding the vector here is what keeps `storage` valid: R cannot collect it before the buffer
    // goes.
    buffer.borrowed_ = binding::Protected(vector);
    buffer.data_ = const_cast<void*>(storage);
    buffer.bytes_ = bytes;
    return buffer;
}

std::size_t element_size(ElementType type) {
    switch (type) {
        case ElementType::Uint8:
        case ElementType::Int8:
        case ElementType::Bool: return 1;
        case ElementType::Uint16:
        case ElementType::Int16:
        case ElementType::Float16:
        case ElementType::Bfloat16: return 2;
        case ElementType::Float32:
        case ElementType::Int32:
        case ElementType::Uint32: return 4;
        case ElementType::Float64:
        case ElementType::Int64:
        case ElementType::Uint64: return 8;
        default: return 0;
    }
}

}  // namespace mivela
