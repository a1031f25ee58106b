#include "lib/settings/session_builder.h"

#include "lib/errors/runtime_failure.h"
#include "runtime/bootstrap.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::api;
using runtime::check;

namespace {

constexpr const char* builder_failure = "Failed to create session builder: ";
constexpr int intra_op_threads = 1;

// The selection policy is a preference: a runtime that cannot honour it builds the session the
// same way, so its answer is not read, only released.
void release_unread(ort::OrtStatus* status) {
    if (status != nullptr) api().call<member::ReleaseStatus>(status);
}

// The CPU provider without its memory arena. It is registered in tolerant mode: if the runtime
// refuses, the session still runs on the runtime's default CPU setup, so the refusal is dropped.
void register_cpu_provider(ort::OrtSessionOptions* options) {
    try {
        check(api().call<member::DisableCpuMemArena>(options));
    } catch (const runtime::RuntimeStatus&) {
    }
}

SessionBuilder empty_session_builder() {
    auto environment = rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, builder_failure),
                                                  [] { return runtime::acquire_environment(); });
    auto options = rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, builder_failure), [] {
        return runtime::create<runtime::SessionOptions, member::CreateSessionOptions>("session_options_ptr");
    });
    return SessionBuilder{std::move(environment), std::move(options)};
}

}  // namespace

SessionBuilder make_session_builder() {
    SessionBuilder builder = empty_session_builder();
    runtime::ort::OrtSessionOptions* options = builder.options.get();
    release_unread(api().call<member::SessionOptionsSetEpSelectionPolicy>(options, ort::max_efficiency_policy));
    rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, "Failed to set optimization level: "), [&] {
        check(api().call<member::SetSessionGraphOptimizationLevel>(options, ort::basic_graph_optimization));
    });
    rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, "Failed to set intra threads: "), [&] {
        check(api().call<member::SetIntraOpNumThreads>(options, intra_op_threads));
    });
    register_cpu_provider(options);
    return builder;
}

// No selection policy and no provider list: the runtime's own CPU setup, as the other
// bindings have it, with only what the caller chose changed.
SessionBuilder make_session_builder(const SessionSettings& settings) {
    SessionBuilder builder = empty_session_builder();
    apply_settings(builder.options.get(), settings);
    return builder;
}

}  // namespace mivela
