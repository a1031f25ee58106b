// Provisional: no location rules, warnings or version checks yet.
#include "runtime/bootstrap.h"

#include <cstdlib>

namespace mivela::runtime {

std::string locate_runtime_library() { return {}; }

void initialize_runtime(const std::string&) {}

std::shared_ptr<Environment> acquire_environment() {
    static std::shared_ptr<Environment> shared;
    if (!shared) {
        shared = std::make_shared<Environment>(
            create<Environment, ort::member::CreateEnv>("environment", 3, "default"));
    }
    return shared;
}

}  // namespace mivela::runtime
