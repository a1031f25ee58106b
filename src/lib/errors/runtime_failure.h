// A runtime failure is reported as a failure of the stage it happened in: the stage's own text,
// then the runtime's message.
#pragma once

#include <string>
#include <utility>

#include "lib/errors/session_error.h"
#include "runtime/fault.h"
#include "runtime/status.h"

namespace mivela {

// A session error keeps the runtime's code, so that R's condition carries it.
inline void keep_runtime_code(SessionError& error, int code) { error.set_code(code); }
inline void keep_runtime_code(InternalFault&, int) {}

// Runs `step`; a RuntimeStatus it throws is replaced by `reworded(message)`. Every other
// failure passes through unchanged.
template <typename Reworded, typename Step>
auto rewording_runtime_failures(const Reworded& reworded, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const runtime::RuntimeStatus& failure) {
        auto error = reworded(failure.message());
        keep_runtime_code(error, failure.code());
        throw error;
    }
}

inline auto as_session_error(SessionErrorKind kind, std::string context) {
    return [kind, context = std::move(context)](const std::string& message) { return SessionError(kind, context + message); };
}

inline auto as_internal_fault(std::string context) {
    return [context = std::move(context)](const std::string& message) { return InternalFault(context + message); };
}

}  // namespace mivela
