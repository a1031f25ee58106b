#include "lib/execution/interruptible_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "binding/frame/interrupt.h"
#include "lib/errors/session_error.h"
#include "lib/loading/runtime_session.h"
#include "runtime/environment_variables.h"
#include "runtime/library_thread.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds poll_interval{50};
constexpr milliseconds default_limit{10};

// Read once: the reliability targets set it to 0, so that every run crosses threads.
milliseconds inline_limit() {
    static const milliseconds limit = [] {
        std::optional<std::string> text = runtime::text_variable("MIVELA_INLINE_RUN_MS");
        if (!text || text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos) {
            return default_limit;
        }
        return milliseconds(std::stol(*text));
    }();
    return limit;
}


bool past_deadline(const RunControl& control) { return control.deadline && Clock::now() >= *control.deadline; }

[[noreturn]] void stop_at_deadline() {
    throw SessionError(SessionErrorKind::TimeLimit, "the run was stopped at the time limit given to predict()");
}

// The inline run's limit, shortened to the time left before the deadline (at least 1 ms).
milliseconds inline_cut(milliseconds limit, const RunControl& control) {
    if (!control.deadline || limit.count() == 0) return limit;
    auto left = std::chrono::ceil<milliseconds>(*control.deadline - Clock::now());
    return std::max(milliseconds{1}, std::min(limit, left));
}

// Called from either thread while the run may be going on, which the runtime allows.
void tell_to_stop(void* options) noexcept {
    try {
        runtime::check(runtime::api().call<member::RunOptionsSetTerminate>(static_cast<ort::OrtRunOptions*>(options)));
    } catch (...) {
        // The run then goes on to its end, which is waited for all the same.
    }
}

// A deadline closer than the usual poll is looked for when it comes.
milliseconds poll_for(const RunControl& control) {
    if (!control.deadline) return poll_interval;
    auto left = std::chrono::ceil<milliseconds>(*control.deadline - Clock::now());
    return std::clamp(left, milliseconds{1}, poll_interval);
}

class HandedOver final : public runtime::Job {
public:
    HandedOver(const RunCall& run, ort::OrtRunOptions* options, runtime::ValueSlots& outputs, const RunControl& control)
        : run_(run), options_(options), outputs_(outputs), control_(control) {}

    void run() override { run_(options_, outputs_); }
    bool should_stop() noexcept override {
        if (binding::interrupt_requested()) return true;
        timed_out_ = past_deadline(control_);
        return timed_out_;
    }
    void stop() noexcept override { tell_to_stop(options_); }
    bool timed_out() const noexcept { return timed_out_; }

private:
    const RunCall& run_;
    ort::OrtRunOptions* options_;
    runtime::ValueSlots& outputs_;
    const RunControl& control_;
    bool timed_out_ = false;
};

// Whether the session's runs so far show this one to be short: its inputs are no larger than
// those of a short run, or its time, scaled from that run's by their size, is well within the limit.
// A run misjudged so is cut once and the session's runs are handed over from then on.
bool begins_inline(const RunPace& pace, std::size_t input_bytes, milliseconds limit) {
    if (pace.handed_over || !pace.short_seen) return false;
    if (input_bytes <= pace.short_bytes) return true;
    if (pace.short_bytes == 0) return false;
    const double scaled = std::chrono::duration<double>(pace.short_took).count() * static_cast<double>(input_bytes) /
                          static_cast<double>(pace.short_bytes);
    return scaled < std::chrono::duration<double>(limit).count() / 2;
}

// Half the limit leaves room for a run a little slower than the one it is judged by.
void note_duration(RunPace& pace, std::size_t input_bytes, Clock::duration took, milliseconds limit) {
    if (took >= limit / 2) return;
    if (!pace.short_seen || input_bytes >= pace.short_bytes) {
        pace.short_bytes = input_bytes;
        pace.short_took = took;
    }
    pace.short_seen = true;
}

}  // namespace

constexpr int fatal_only = 4;

// A run that is told to stop fails, and a model with control flow (a Loop) then logs an error on
// the console, also for a run the library cuts at the time limit. The failure reaches the user
// in the R condition anyway, so the run logs only fatal errors, unless ORT_LOG asks for the log.
runtime::RunOptions new_run_options(const RunControl& control) {
    static const bool quiet = !runtime::text_variable("ORT_LOG").has_value();
    runtime::RunOptions options = runtime::create<runtime::RunOptions, member::CreateRunOptions>("run_options");
    if (quiet) runtime::check(runtime::api().call<member::RunOptionsSetRunLogSeverityLevel>(options.get(), fatal_only));
    if (control.tag) runtime::check(runtime::api().call<member::RunOptionsSetRunTag>(options.get(), control.tag->c_str()));
    return options;
}

runtime::ValueSlots run_interruptibly(RunPace& pace, std::size_t input_bytes, std::size_t output_count,
                                      const RunCall& run, const RunControl& control) {
    if (past_deadline(control)) stop_at_deadline();
    runtime::RunOptions options = new_run_options(control);
    runtime::LibraryThread* thread = runtime::free_library_thread();
    milliseconds limit = inline_limit();
    if (thread != nullptr && limit.count() > 0 && begins_inline(pace, input_bytes, limit)) {
        runtime::ValueSlots outputs(output_count);
        std::exception_ptr failure;
        Clock::time_point start = Clock::now();
        runtime::TimeLimit watch(*thread, tell_to_stop, options.get(), inline_cut(limit, control));
        try {
            run(options.get(), outputs);
        } catch (...) {
            failure = std::current_exception();
        }
        bool cut = watch.disarm();
        // A run that ended as it was told to stop has its outputs all the same.
        if (!cut || !failure) {
            if (failure) std::rethrow_exception(failure);
            if (!cut) note_duration(pace, input_bytes, Clock::now() - start, limit);
            return outputs;
        }
        if (past_deadline(control)) stop_at_deadline();
        pace.handed_over = true;
        if (binding::interrupt_requested()) binding::throw_stop_request();
        options = new_run_options(control);  // the first one stops every run made with it
    }
    runtime::ValueSlots outputs(output_count);
    if (thread == nullptr) {
        run(options.get(), outputs);
        return outputs;
    }
    HandedOver job(run, options.get(), outputs, control);
    Clock::time_point start = Clock::now();
    runtime::JobOutcome outcome = runtime::run_on(*thread, job, poll_for(control));
    if (outcome.stopped && job.timed_out()) stop_at_deadline();
    if (outcome.stopped) binding::throw_stop_request();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if (limit.count() > 0) note_duration(pace, input_bytes, Clock::now() - start, limit);
    return outputs;
}

}  // namespace mivela
