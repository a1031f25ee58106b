// A run of the runtime that R's interrupt can stop, as predict() makes them.
//
// Handing a run to another thread costs about 50 us, a small model's run several times over, so
// a run the session knows to be short begins on R's thread while the library's thread watches
// the clock. It knows that when a run it handed over, with inputs of at least as many bytes,
// ended within half the time limit (10 ms unless MIVELA_INLINE_RUN_MS says otherwise; 0 sends
// every run to the library's thread). Every other run (a session's first, one with larger
// inputs, every run of a profiling session) is made on the library's thread from its start,
// while R's thread waits and asks for R's interrupt every 50 ms: it is made once. On an
// interrupt R's thread tells the run to stop, waits for it to end, and throws
// binding::RInterrupted. A run begun on R's thread that outlasts the limit all the same (a model
// whose time depends on its values) is told to stop at it and made again on the library's
// thread, and its session hands over every run from then on: one such restart per session at
// most. A deadline is watched the same way: the run begun on R's thread is cut at it (or at the
// time limit, whichever comes first), and one on the library's thread is stopped once R's
// thread finds it passed. Where no thread can be had (the system gives none, or a call from R
// code that runs while another call waits), the run is made on R's thread and cannot be stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "runtime/owners.h"

namespace mivela {

// Where a session's runs begin (see above), kept with the session (runtime_session.h).
struct RunPace;

// What the caller of predict() set for its runs: a moment past which a run is stopped (the
// run then throws SessionError (TimeLimit), and a run that is not begun yet is refused so),
// and the tag the runtime's log shows for the run.
struct RunControl {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::string> tag;
    // For an uninterruptible run off R's thread (the native HTTP server's): the run options it
    // runs with, whose terminate flag another thread of the caller's may set.
    runtime::ort::OrtRunOptions* options = nullptr;
};

// Makes the run with the run options given, into the output slots given; throws RuntimeStatus
// when the runtime refuses. It may be called twice, always with empty slots.
using RunCall = std::function<void(const runtime::ort::OrtRunOptions*, runtime::ValueSlots&)>;

// Run options for a run under `control`: its tag, and the runtime's log of the run kept to
// fatal errors (a run told to stop logs an error), unless ORT_LOG asks for it.
runtime::RunOptions new_run_options(const RunControl& control);

// The outputs of the run, whose inputs hold `input_bytes`. A failure of the run is rethrown as
// `run` threw it, on R's thread.
runtime::ValueSlots run_interruptibly(RunPace& pace, std::size_t input_bytes, std::size_t output_count,
                                      const RunCall& run, const RunControl& control = {});

}  // namespace mivela
