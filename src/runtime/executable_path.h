// The full path of the running process's executable file (for R, R's own binary): one
// implementation per OS family (posix/, windows/), chosen by the build.
#pragma once

#include <string>

namespace mivela::runtime {

// UTF-8 on Windows; the OS's own bytes elsewhere. Throws the InternalFault "could not get
// current executable path" when the OS cannot tell.
std::string executable_path();

}  // namespace mivela::runtime
