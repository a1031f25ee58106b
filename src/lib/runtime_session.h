// Loading a model into a runtime session and reading what the runtime reports about it.
#pragma once

#include <memory>
#include <string>

#include "lib/session_builder.h"

namespace mivela {

struct RuntimeSession;

// Opens `file_name` (relative paths against the working directory); errors show `path`, the
// path as the user gave it. Throws SessionError (ModelLoad) when the model cannot be loaded,
// InternalFault when the runtime's default allocator cannot be had.
std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const std::string& path,
                                                     const std::string& file_name);

}  // namespace mivela
