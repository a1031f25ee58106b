/*
 * Turns one body into an Answer: checks the deadline, reads the inputs, runs the model under a
 * watch and writes the outputs as JSON. score_body catches what the reading, running and writing
 * throw and returns it as an answer with a fitting status. Refusals, timeouts and failures all
 * pass through refusal_answer, which gives them the same JSON form.
 */
#ifdef MIVELA_NATIVE_SERVER

#include "lib/serving/scoring.h"

#include <algorithm>

#include "lib/errors/session_error.h"
#include "lib/execution/execution.h"
#include "lib/loading/runtime_session.h"
#include "lib/serving/answer_json.h"
#include "lib/serving/body_inputs.h"
#include "runtime/owners.h"

namespace mivela {

Answer refusal_answer(const Refusal& refusal) { return Answer{refusal.status, error_json(refusal)}; }

Answer timeout_answer(const ServedModel& model, const std::string& what) {
    return refusal_answer(Refusal(503, "mivela_timeout_error",
                                  "The request reached this API's time limit of " + model.timeout_text + " s (timeout): " + what +
                                      ". The API serves on; send fewer rows."));
}

Answer server_failure_answer() {
    return refusal_answer(Refusal(500, "mivela_server_error", "The server failed while scoring the request."));
}

Answer stopping_answer() {
    return refusal_answer(Refusal(503, "mivela_server_stopped_error", "The server was stopped before the request was scored."));
}

namespace {

// Bad input is the client's error and a time limit is temporary; other kinds count as the server's
// failure.
int status_of(SessionErrorKind kind) {
    switch (kind) {
        case SessionErrorKind::InputValidation: return 400;
        case SessionErrorKind::TimeLimit: return 503;
        default: return 500;
    }
}

std::vector<std::string> output_names(const ServedModel& model) {
    std::vector<std::string> names;
    for (const ServedOutput& output : model.outputs) names.push_back(output.name);
    return names;
}

}  // namespace

Answer score_body(simdjson::dom::parser& parser, const std::string& body, const RuntimeSession& session,
                  const ServedModel& model, std::chrono::steady_clock::time_point arrived, RunWatch& watch,
                  std::optional<std::chrono::steady_clock::time_point> cut_at) {
    const bool limited = model.timeout > 0;
    // Counted from the arrival, not from the start of the run: with a limit of 2 s and 1.5 s spent
    // waiting, 0.5 s remains. With a timeout of 0 it equals the arrival and is read only behind
    // limited.
    const auto deadline = arrived + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(model.timeout));
    if (limited && std::chrono::steady_clock::now() >= deadline) {
        return timeout_answer(model, "it waited that long for a worker and was not scored");
    }
    bool watched = false;
    try {
        InputValues inputs = body_inputs(parser, body.data(), body.size(), model, session.allocator);
        RunControl control;
        runtime::RunOptions options = new_run_options(control);
        control.options = options.get();
        // Watched without a time limit too, so that stopping the server stops the run.
        auto stop_at = limited ? deadline : std::chrono::steady_clock::time_point::max();
        // The earlier time wins, so a cut never extends the limit.
        if (cut_at) stop_at = std::min(stop_at, *cut_at);
        watch.watch(options.get(), stop_at);
        watched = true;
        std::vector<OutputValue> outputs;
        try {
            outputs = execute_model(session, std::move(inputs), output_names(model), OutputFacts::every, RunMode::uninterruptible, control);
        } catch (...) {
            // True means that the watch ended the run, and the clock tells why. The limit is asked
            // first, since a request past it would gain nothing from a second run. If the watch
            // did not end it, the error is the run's own and goes to the handlers below.
            if (watched && watch.unwatch()) {
                const auto now = std::chrono::steady_clock::now();
                if (limited && now >= deadline) return timeout_answer(model, "its run was stopped");
                if (cut_at && now >= *cut_at) return Answer{0, {}};
                return stopping_answer();
            }
            throw;
        }
        // Ended before the options are released, so that the watch is not left with a pointer to
        // them.
        watch.unwatch();
        return Answer{200, answer_json(outputs, model)};
    } catch (const Refusal& refusal) {
        return refusal_answer(refusal);
    } catch (const SessionError& error) {
        return refusal_answer(Refusal(status_of(error.kind()), error.condition_class(), error.to_text()));
    } catch (...) {
        // Its own text may name files of the server: the client gets none of it (print(server)
        // counts the failures).
        return server_failure_answer();
    }
}

}  // namespace mivela

#endif
