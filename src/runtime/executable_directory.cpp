/*
 * Strips the last component from the running executable's path, asking for that path afresh on
 * every call.
 */
#include "runtime/executable_directory.h"

#include "runtime/executable_path.h"
#include "runtime/fault.h"
#include "runtime/file_metadata.h"

namespace mivela::runtime {

std::filesystem::path executable_directory() {
    std::filesystem::path executable = path_from_text(executable_path());
    // The root "/" counts as its own parent, so has_relative_path() rejects it; a bare "R" fails
    // has_parent_path().
    if (!executable.has_relative_path() || !executable.has_parent_path()) throw InternalFault("executable is root?");
    return executable.parent_path();
}

}  // namespace mivela::runtime
