// Signals are for R's thread, where R's handlers expect them (an interrupt, the end of a child
// process): a thread of the library's own blocks those the process receives from outside, and
// keeps the ones its own faults raise. One implementation per OS family (posix/, windows/), chosen
// by the build; Windows sends no such signals.
#pragma once

namespace mivela::runtime {

// Called first thing on the library's own thread.
void leave_signals_to_other_threads() noexcept;

}  // namespace mivela::runtime
