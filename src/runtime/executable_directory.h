// The directory of the host executable, against which relative runtime paths are tried first.
#pragma once

#include <filesystem>

namespace mivela::runtime {

// The full path of the running process's executable without its last component (for R, the
// directory of R's own binary). Throws the InternalFault "could not get current executable
// path" when the path cannot be obtained, and "executable is root?" when it has no parent.
std::filesystem::path executable_directory();

}  // namespace mivela::runtime
