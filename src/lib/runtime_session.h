// Loading a model into a runtime session and reading what the runtime reports about it.
#pragma once

#include <memory>
#include <string>

#include "lib/session_builder.h"

namespace mivela {

struct RuntimeSession;

// `path` is used as given (relative paths against the working directory). Throws SessionError
// (ModelLoad) when the model cannot be loaded, InternalFault when the runtime's default
// allocator cannot be had.
std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const std::string& path);

}  // namespace mivela
