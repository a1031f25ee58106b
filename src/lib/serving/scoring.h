// One POST /predict body answered on a thread of the native server: read into the model's
// inputs, run with run options that the pool's watchdog may terminate at the time limit, and
// written as JSON; every failure is an answer (status, JSON), never an exception.
#pragma once

#ifdef MIVELA_NATIVE_SERVER

#include <simdjson.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/serving/served_model.h"

namespace mivela {

struct RuntimeSession;

struct Answer {
    int status = 200;
    std::string body;
};

// Where a run's options are shown to the watchdog while it runs (scoring_pool.h).
class RunWatch {
public:
    virtual ~RunWatch() = default;
    // The run with these options may be terminated from now on, once `deadline` has passed.
    virtual void watch(runtime::ort::OrtRunOptions* options, std::chrono::steady_clock::time_point deadline) = 0;
    // No more; true when the watchdog terminated it.
    virtual bool unwatch() = 0;
};

// `body` is followed by simdjson's padding. `arrived` starts the request's time limit. With
// `cut_at`, the run is stopped there too, and a run stopped by it (before the time limit) gives
// an answer of status 0: not scored, to be scored again where it may run long.
Answer score_body(simdjson::dom::parser& parser, const std::string& body, const RuntimeSession& session,
                  const ServedModel& model, std::chrono::steady_clock::time_point arrived, RunWatch& watch,
                  std::optional<std::chrono::steady_clock::time_point> cut_at = std::nullopt);

// The answer of a refusal.
Answer refusal_answer(const Refusal& refusal);
// The 503 of a request that reached the time limit, `what` saying where.
Answer timeout_answer(const ServedModel& model, const std::string& what);
// The 503 of a request the server stopped under.
Answer stopping_answer();
// The 500 of a failure of the server's own, which says nothing of it.
Answer server_failure_answer();

}  // namespace mivela

#endif
