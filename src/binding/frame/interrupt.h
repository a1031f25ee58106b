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

// Whether R asks the call to stop, without letting R jump out of the caller: an interrupt R
// holds (it sets that flag on Ctrl-C), one that R's event processing turns up (GUIs, and
// Windows, see key presses there), or an error R raises while it processes events (the limit of
// setTimeLimit()). The interrupt is left for raise_interrupt(), the error kept for the frame to
// resume. Interrupts that R has suspended do not count. On R's thread only.
bool interrupt_requested() noexcept;

// Ends the call for what interrupt_requested() found: throws RUnwind with R's pending error
// when there is one, so that the caller's handlers see that error, else RInterrupted.
[[noreturn]] void throw_stop_request();

// Raises R's interrupt condition; called by the routine frame once C++ has cleaned up. Returns
// only when R goes on (a handler chose to resume, or interrupts are suspended), which the frame
// reports as an error, since the call's work was stopped and cannot resume.
void raise_interrupt();

}  // namespace mivela::binding
