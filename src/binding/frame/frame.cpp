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

// Plain R API only: an allocation that fails raises R's error, and no C++ object is left to skip.
SEXP stored_failure_value(const FrameOutcome& outcome) {
    SEXP failure = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(failure, 0, Rf_mkString(outcome.condition_class));
    SET_VECTOR_ELT(failure, 1, Rf_ScalarString(Rf_mkCharCE(error_text_slot, CE_UTF8)));
    SET_VECTOR_ELT(failure, 2, Rf_ScalarInteger(outcome.code == BindingError::no_runtime_code ? NA_INTEGER : outcome.code));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("class"));
    SET_STRING_ELT(names, 1, Rf_mkChar("message"));
    SET_STRING_ELT(names, 2, Rf_mkChar("code"));
    Rf_setAttrib(failure, R_NamesSymbol, names);
    Rf_setAttrib(failure, R_ClassSymbol, Rf_mkString("mivela_failure"));
    UNPROTECT(2);
    return failure;
}

void raise_interruption() {
    raise_interrupt();
    // R went on after the interrupt, but the call's work was stopped and cannot go on.
    store_error_text("The call was interrupted and cannot resume.");
    raise_stored_error();
}

}  // namespace mivela::binding::detail

namespace mivela::binding {

void raise_module_text(const char* text) {
    detail::store_error_text(text);
    detail::raise_stored_error();
}

}  // namespace mivela::binding
