#include "runtime/thread_signals.h"

namespace mivela::runtime {

// Windows delivers Ctrl-C to a thread of its own, and R sees Esc through its event loop.
void leave_signals_to_other_threads() noexcept {}

}  // namespace mivela::runtime
