// The running process as the OS tells it: its executable's path, its id, and the signals of the
// library's own thread. One implementation per OS family (posix/process.cpp, windows/process.cpp),
// chosen by the build.
#pragma once

#include <string>

namespace mivela::runtime {

// The full path of the running process's executable file (for R, R's own binary): UTF-8 on
// Windows; the OS's own bytes elsewhere. Throws the InternalFault "could not get current
// executable path" when the OS cannot tell.
std::string executable_path();

// A child made by fork() has its own id, so state that belongs to the threads of one process can
// tell that it was copied into another.
unsigned long current_process_id() noexcept;

// Signals are for R's thread, where R's handlers expect them (an interrupt, the end of a child
// process): a thread of the library's own blocks those the process receives from outside, and
// keeps the ones its own faults raise; Windows sends no such signals. Called first thing on the
// library's own thread.
void leave_signals_to_other_threads() noexcept;

}  // namespace mivela::runtime
