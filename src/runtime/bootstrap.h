// Finding, opening and checking the runtime library, and the one environment all sessions share.
#pragma once

#include <memory>
#include <string>

#include "runtime/owners.h"

namespace mivela::runtime {

// The runtime library's path, chosen afresh on every call from the environment.
// Throws the library-not-found BindingError when the candidate does not exist.
std::string locate_runtime_library();

// Opens and checks the library at `located_path` once per process. Failures are printed as
// console warnings and do not stop the caller.
void initialize_runtime(const std::string& located_path);

// The shared runtime environment, created on first use. Throws RuntimeStatus.
std::shared_ptr<Environment> acquire_environment();

}  // namespace mivela::runtime
