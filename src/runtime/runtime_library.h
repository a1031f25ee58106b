// RuntimeLibrary: the set-once slot holding the opened runtime library for the whole process.
#pragma once

#include <string>
#include <variant>

#include "runtime/library_loader.h"

namespace mivela::runtime {

// The library in the slot, or null while the slot is empty.
const OpenedLibrary* runtime_library() noexcept;

// The library in the slot; if the slot is empty, opens `path` under the slot's own guard and
// stores it on success (the path is not used when the slot is already set). A LoaderError
// leaves the slot empty, so a later call tries again. InternalFaults from the loader pass
// through. Once set, the slot is never cleared and the library never unloaded.
std::variant<const OpenedLibrary*, LoaderError> open_runtime_library(const std::string& path);

}  // namespace mivela::runtime
