#include "runtime/owners.h"

namespace mivela::runtime {

std::string take_allocated_text(ort::OrtAllocator* allocator, char* text) {
    std::string copy = require_object(text, "name");
    check(api().call<ort::member::AllocatorFree>(allocator, static_cast<void*>(text)));
    return copy;
}

}  // namespace mivela::runtime
