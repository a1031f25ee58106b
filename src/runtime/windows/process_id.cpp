/*
 * Returns the calling process's Windows id as a plain unsigned long.
 */
#include "runtime/process_id.h"

#include <windows.h>

namespace mivela::runtime {

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::GetCurrentProcessId()); }

}  // namespace mivela::runtime
