/*
 * Takes the id from getpid(), which differs in a forked child.
 */
#include "runtime/process_id.h"

#include <unistd.h>

namespace mivela::runtime {

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace mivela::runtime
