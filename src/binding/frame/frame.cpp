#include "binding/frame/frame.h"

#include <cstdlib>
#include <cstring>

namespace mivela::binding::detail {

namespace {
// Raising the R error leaves the routine by a long jump that runs no clean-up, so the text
// must live outside the routine's frame.
char* error_text_slot = nullptr;
char out_of_memory_text[] = "out of memory while reporting an error";
}  // namespace

void store_error_text(const std::string& text) noexcept {
    auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    if (buffer != nullptr) std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (error_text_slot != out_of_memory_text) std::free(error_text_slot);
    error_text_slot = buffer != nullptr ? buffer : out_of_memory_text;
}

std::string panicked_text(const char* r_name) { return std::string("User function panicked: ") + r_name; }

void raise_stored_error() { Rf_error("%s", error_text_slot); }

void raise_interruption() {
    raise_interrupt();
    // R went on after the interrupt, but the call's work was stopped and cannot go on.
    store_error_text("The call was interrupted and cannot resume.");
    raise_stored_error();
}

}  // namespace mivela::binding::detail
