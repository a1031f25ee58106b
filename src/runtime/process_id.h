// The id of the running process: a child made by fork() has its own, so state that belongs to
// the threads of one process can tell that it was copied into another. One implementation per
// OS family (posix/, windows/), chosen by the build.
#pragma once

namespace mivela::runtime {

unsigned long current_process_id() noexcept;

}  // namespace mivela::runtime
