// What every session is created from: the shared runtime environment and session options with
// the fixed settings.
#pragma once

#include <memory>

#include "runtime/owners.h"

namespace mivela {

struct SessionBuilder {
    std::shared_ptr<runtime::Environment> environment;
    runtime::SessionOptions options;
};

// Throws SessionError (ModelLoad) with the setting that the runtime refused.
SessionBuilder make_session_builder();

}  // namespace mivela
