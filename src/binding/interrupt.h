// R's interrupt (Ctrl-C, Esc in an IDE) during a call of the library.
//
// R's thread asks between waits whether the user asked to stop; C++ then ends the call by
// throwing RInterrupted, every object of the call is destroyed on the way out, and the routine
// frame raises R's own interrupt condition last, as R would have raised it.
#pragma once

#include <exception>

namespace mivela::binding {

class RInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "R was interrupted"; }
};

// Whether the user asked R to stop, without letting R jump out of the caller: an interrupt R
// holds (it sets that flag on Ctrl-C), or one that R's event processing turns up (GUIs, and
// Windows, see key presses there). The interrupt is left for raise_interrupt(). Interrupts that
// R has suspended do not count. On R's thread only.
bool interrupt_requested() noexcept;

// Raises R's interrupt condition; called by the routine frame once C++ has cleaned up. Returns
// only when R goes on (a handler chose to resume, or interrupts are suspended), which the frame
// reports as an error, since the call's work was stopped and cannot resume.
void raise_interrupt();

}  // namespace mivela::binding
