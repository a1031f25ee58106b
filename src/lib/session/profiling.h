// The end of a session's profiling: the runtime writes its JSON file and names it.
#pragma once

#include <string>

#include "lib/loading/runtime_session.h"

namespace mivela {

// The path of the profile file. Throws SessionError (Inference) with the runtime's refusal.
std::string end_profiling(const RuntimeSession& session);

}  // namespace mivela
