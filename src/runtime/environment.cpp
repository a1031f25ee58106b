// acquire_environment: the one runtime environment that every session shares.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/bootstrap.h"
#include "runtime/environment_variables.h"
#include "runtime/status.h"

namespace mivela::runtime {

namespace {

// SharedEnvironment with its lock. Deliberately never destroyed: sessions that R finalizes at
// exit still need the environment, and the runtime must not be asked to tear it down while
// the process is ending.
struct SharedEnvironment {
    std::mutex lock;
    std::shared_ptr<Environment> environment;
};

SharedEnvironment& shared_environment() {
    static auto* shared = new SharedEnvironment;
    return *shared;
}

// ORT_LOG, compared exactly and case-sensitively; anything else (also "error") is error.
int log_severity_from_environment() {
    std::optional<std::string> value = text_variable("ORT_LOG");
    if (value == "verbose") return 0;
    if (value == "info") return 1;
    if (value == "warning") return 2;
    if (value == "fatal") return 4;
    return 3;
}

// The runtime's telemetry is off unless the user asks for it, compared exactly as ORT_LOG is.
bool telemetry_wanted() { return text_variable("MIVELA_TELEMETRY") == "on"; }

}  // namespace

std::shared_ptr<Environment> acquire_environment() {
    SharedEnvironment& shared = shared_environment();
    // A failure below leaves the slot empty and releases the lock on the way out, so the next
    // caller simply tries again; there is no half-made state that would call for poisoning.
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.environment) return shared.environment;

    bool telemetry = telemetry_wanted();
    // Disabling the events alone is not enough: making the environment starts the library's
    // telemetry, which writes a device id and a database under the home folder and two files
    // into TMPDIR, unless ORT_DISABLE_TELEMETRY is set by then. Set for the whole process, so
    // that the processes it starts (parallel workers) make theirs without telemetry too.
    if (!telemetry) set_text_variable("ORT_DISABLE_TELEMETRY", "1");
    Environment environment =
        create<Environment, ort::member::CreateEnv>("environment", log_severity_from_environment(), "default");
    // On failure the owner releases the new environment before the status travels on.
    check(telemetry ? api().call<ort::member::EnableTelemetryEvents>(environment.get())
                    : api().call<ort::member::DisableTelemetryEvents>(environment.get()));

    shared.environment = std::make_shared<Environment>(std::move(environment));
    return shared.environment;
}

}  // namespace mivela::runtime
