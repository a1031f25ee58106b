/*
 * Copies text allocated by the runtime into a std::string, and releases output values still left
 * in their slots.
 */
#include "runtime/owners.h"

namespace mivela::runtime {

std::string take_allocated_text(ort::OrtAllocator* allocator, char* text) {
    std::string copy = require_object(text, "name");
    // Freed after the copy, since `text` is invalid from here on.
    check(api().call<ort::member::AllocatorFree>(allocator, static_cast<void*>(text)));
    return copy;
}

ValueSlots::~ValueSlots() {
    for (ort::OrtValue* value : slots_) {
        if (value != nullptr) api().call<ort::member::ReleaseValue>(value);
    }
}

}  // namespace mivela::runtime
