// Reading the environment variables that steer the runtime bootstrap.
#pragma once

#include <optional>
#include <string>

namespace mivela::runtime {

// The variable's value when it is set and is valid UTF-8 text; nothing otherwise. A value that
// is not valid text counts as unset, like a variable that is missing.
std::optional<std::string> text_variable(const char* name);

}  // namespace mivela::runtime
