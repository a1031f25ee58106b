#include "binding/interrupt.h"

#include "binding/r_headers.h"
// R declares the interrupt flags and Rf_onintr() for graphics devices, on every platform.
#include <R_ext/GraphicsEngine.h>

namespace mivela::binding {

namespace {

void process_events(void*) { R_ProcessEvents(); }

}  // namespace

bool interrupt_requested() noexcept {
    if (R_interrupts_suspended) return false;
    // Not R_CheckUserInterrupt(): it would raise the interrupt at once, with the user's handlers
    // and options(error =) running while the run still goes on; the flag is left set instead.
    if (R_interrupts_pending) return true;
    // Event processing is where a GUI, or Windows, turns a key press into an interrupt (and may
    // raise it there), and where R raises the error of a time limit. Outside any handler, such a
    // jump ends only the processing; either way the call is asked to stop.
    if (!R_ToplevelExec(process_events, nullptr)) return true;
    return R_interrupts_pending != 0;
}

void raise_interrupt() { Rf_onintr(); }

}  // namespace mivela::binding
