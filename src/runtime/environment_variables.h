// Reading the environment variables that steer the runtime bootstrap.
#pragma once

#include <optional>
#include <string>

namespace mivela::runtime {

// The variable's value as UTF-8 when it is set and is valid text (valid UTF-8; on Windows, valid
// UTF-16); nothing otherwise. A value that is not valid text counts as unset, like a variable
// that is missing. One implementation per OS family (posix/, windows/), chosen by the build.
std::optional<std::string> text_variable(const char* name);

// Sets the variable for this process and the processes it starts (R's Sys.getenv sees it too).
// Only for settings the runtime reads when it starts: call it before the runtime's first
// environment, while no thread of the runtime runs.
void set_text_variable(const char* name, const char* value);

}  // namespace mivela::runtime
