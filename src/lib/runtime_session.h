// Loading a model into a runtime session and reading what the runtime reports about it.
#pragma once

#include <cstddef>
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

// The same from the model's bytes, which the runtime reads during the call; `origin` says in
// errors where they came from.
std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const void* bytes,
                                                     std::size_t size, const std::string& origin);

}  // namespace mivela
