/*
 * Ends profiling through the runtime's API and returns the file name it reports, with a runtime
 * failure reworded as a session error.
 */
#include "lib/session/profiling.h"

#include "lib/errors/runtime_failure.h"
#include "runtime/api_table.h"
#include "runtime/owners.h"

namespace mivela {

std::string end_profiling(const RuntimeSession& session) {
    return rewording_runtime_failures(as_session_error(SessionErrorKind::Inference, "Failed to end profiling: "), [&] {
        char* name = nullptr;
        runtime::check(runtime::api().call<runtime::ort::member::SessionEndProfiling>(session.session.get(),
                                                                                      session.allocator, &name));
        // The name was allocated with session.allocator, so it is handed over together with that
        // allocator.
        return runtime::take_allocated_text(session.allocator, name);
    });
}

}  // namespace mivela
