#include "binding/frame/interrupt.h"

#include "binding/r_access/r_headers.h"
#include "binding/r_access/unwind.h"
// R declares the interrupt flags and Rf_onintr() for graphics devices, on every platform.
#include <R_ext/GraphicsEngine.h>

namespace mivela::binding {

namespace {

// R's error from event processing, caught on its way out and resumed by the routine frame once
// the run has stopped and everything is released: the call ends with R's own error, as a plain
// R loop would under the same time limit.
// Kept in a token of its own: R calls made while the run stops (releasing what it held) use the
// shared one.
SEXP pending_error = nullptr;

}  // namespace

bool interrupt_requested() noexcept {
    if (R_interrupts_suspended) return false;
    // Not R_CheckUserInterrupt(): it would raise the interrupt at once, with the user's handlers
    // and options(error =) running while the run still goes on; the flag is left set instead.
    if (R_interrupts_pending) return true;
    if (pending_error != nullptr) return true;
    // Event processing is where a GUI, or Windows, turns a key press into an interrupt (and may
    // raise it there), and where R raises the error of a time limit. Either jump is caught on its
    // way out and the call asked to stop.
    try {
        unwind_protect_into(held_jump_token(), [] { R_ProcessEvents(); });
    } catch (const RUnwind& jump) {
        pending_error = jump.token();
        return true;
    } catch (...) {
        return true;
    }
    return R_interrupts_pending != 0;
}

void throw_stop_request() {
    if (pending_error != nullptr) {
        SEXP token = pending_error;
        pending_error = nullptr;
        throw RUnwind(token);
    }
    throw RInterrupted();
}

void raise_interrupt() { Rf_onintr(); }

}  // namespace mivela::binding
