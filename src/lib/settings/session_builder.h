// What every session is created from: the shared runtime environment and session options, with
// the fixed settings of from_path or the settings onnx_session() chose.
#pragma once

#include <memory>

#include "lib/settings/session_settings.h"
#include "runtime/owners.h"

namespace mivela {

struct SessionBuilder {
    std::shared_ptr<runtime::Environment> environment;
    runtime::SessionOptions options;
};

// Throws SessionError (ModelLoad) with the setting that the runtime refused.
SessionBuilder make_session_builder();
SessionBuilder make_session_builder(const SessionSettings& settings);

}  // namespace mivela
